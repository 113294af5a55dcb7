// Cost of issuing an authorization code (one authorize of the local stack's
// sign-in page) after 0 and after 20,000 earlier sign-ins whose codes were
// never redeemed, as a program that asks for the page and closes leaves
// them. Issuing looked at every code still live, so the cost grew with
// them; codes now go oldest first and only the newest few are kept.
//
// Two measures, each after 0 and after 20,000 codes: the identity
// provider's own authorize (in process: one iteration is one code issued),
// and the whole sign-in page over loopback (one iteration is one page
// request on a connection of its own; the process's CPU time per request,
// the small client's included, and a machine with 20,000 more closed
// connections in its tables). The program prints both and exits non-zero
// when the provider's authorize after 20,000 codes costs more than 1.5
// times what it costs after none.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "foundation/Crypto.hpp"
#include "services/identity/IdentityProviderServer.hpp"
#include "services/local/LocalServiceStack.hpp"

namespace {

using nimbra::services::LocalServiceStack;

std::map<long, double> cpuPerAuthorize; // the page over loopback: microseconds, by codes issued before
std::map<long, double> cpuPerIssue;     // the provider alone: microseconds, by codes issued before

const std::string challenge = nimbra::crypto::base64URLEncode(nimbra::crypto::sha256(std::string(64, 'v')));

double processCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class StackDirectory {
public:
    StackDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-codes-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~StackDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One sign-in page request on a connection of its own; whether the page
// came (the server closes after it).
bool authorize(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return reply.starts_with("HTTP/1.1 200");
}

void BM_AuthorizeAfterCodes(benchmark::State& state) {
    const StackDirectory directory;
    const LocalServiceStack stack(
        {.dataDirectory = directory.path() / "data", .configurationFile = directory.path() / "local-services.json"});
    const std::uint16_t port = stack.signInPagePort();
    const std::string request =
        "GET /oauth2/authorize?response_type=code&client_id=nimbralocal"
        "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256&code_challenge=" + challenge +
        "&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (long i = 0; i < state.range(0); ++i) {
        if (!authorize(port, request)) {
            state.SkipWithError("an earlier sign-in failed");
            return;
        }
    }
    const double start = processCPUSeconds();
    for (auto _ : state) {
        if (!authorize(port, request)) {
            state.SkipWithError("the sign-in page did not answer");
            return;
        }
    }
    const double perAuthorize = (processCPUSeconds() - start) / static_cast<double>(state.iterations()) * 1e6;
    cpuPerAuthorize[state.range(0)] = perAuthorize;
    state.counters["cpu_us_per_authorize"] = perAuthorize;
}
// A fixed count: the earlier sign-ins are made once per run, not once per
// round of the library's own calibration.
BENCHMARK(BM_AuthorizeAfterCodes)->Arg(0)->Arg(20000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_IssueCodeAfterCodes(benchmark::State& state) {
    nimbra::services::IdentityProviderServer idp({.clientID = "nimbralocal", .codeLifetime = std::chrono::minutes(5)});
    const std::string target = "/oauth2/authorize?response_type=code&client_id=nimbralocal"
                               "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256"
                               "&code_challenge=" + challenge + "&state=s";
    for (long i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(idp.authorizeLocation(target));
    const double start = processCPUSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(idp.authorizeLocation(target));
    const double perIssue = (processCPUSeconds() - start) / static_cast<double>(state.iterations()) * 1e6;
    cpuPerIssue[state.range(0)] = perIssue;
    state.counters["cpu_us_per_issue"] = perIssue;
}
BENCHMARK(BM_IssueCodeAfterCodes)->Arg(0)->Arg(20000)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (cpuPerIssue.count(0) == 0 || cpuPerIssue.count(20000) == 0) {
        std::printf("authorize: not measured after 0 and 20,000 codes\n");
        return 1;
    }
    for (const auto& [codes, microseconds] : cpuPerAuthorize) {
        std::printf("sign-in page after %ld codes: %.1f us of CPU per authorize (over loopback)\n", codes, microseconds);
    }
    for (const auto& [codes, microseconds] : cpuPerIssue) {
        std::printf("provider's authorize after %ld codes: %.2f us of CPU\n", codes, microseconds);
    }
    const double growth = cpuPerIssue[20000] / cpuPerIssue[0];
    std::printf("provider's authorize, after 20,000 / after 0 codes: %.2f (goal <= 1.5)\n", growth);
    return growth <= 1.5 ? 0 : 1;
}

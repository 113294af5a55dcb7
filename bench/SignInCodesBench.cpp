// Cost of the local stack's sign-in page (one authorize, which issues an
// authorization code) after 0 and after 20,000 earlier sign-ins whose codes
// were never redeemed, as a program that asks for the page and closes leaves
// them. Issuing looked at every code still live, so the cost grew with them;
// codes now go oldest first and only the newest few are kept.
//
// One iteration is one page request over a plain loopback connection of its
// own (the client only connects, writes and reads). The program prints the
// process's CPU time per authorize (the stack's, the small client's
// included) after 0 and after 20,000 codes, and exits non-zero when the
// second is more than 1.5 times the first.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "foundation/Crypto.hpp"
#include "services/local/LocalServiceStack.hpp"

namespace {

using nimbra::services::LocalServiceStack;

std::map<long, double> cpuPerAuthorize; // microseconds, by codes issued before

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
        "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256&code_challenge=" +
        nimbra::crypto::base64URLEncode(nimbra::crypto::sha256(std::string(64, 'v'))) +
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

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (cpuPerAuthorize.count(0) == 0 || cpuPerAuthorize.count(20000) == 0) {
        std::printf("authorize: not measured after 0 and 20,000 codes\n");
        return 1;
    }
    for (const auto& [codes, microseconds] : cpuPerAuthorize) {
        std::printf("authorize after %ld codes: %.1f us of CPU\n", codes, microseconds);
    }
    const double growth = cpuPerAuthorize[20000] / cpuPerAuthorize[0];
    std::printf("authorize, after 20,000 / after 0 codes: %.2f (goal <= 1.5)\n", growth);
    return growth <= 1.5 ? 0 : 1;
}

// Reading a 4 KiB workspace document 1,000 times through the workspace client
// (token, request object, transport on its curl engine, reply checks, base64
// and JSON validation of the document) against the same POSTs made with bare
// libcurl, in the same run, against the loopback workspace server. Two pairs:
// a connection per call (the client's default), and a kept connection (the
// client's reusable mode against one reused curl handle). Goal: the client
// adds at most 20 % to the bare calls.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "foundation/UUID.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace {

using namespace nimbra;
namespace asio = boost::asio;

constexpr int callsPerRun = 1'000;
constexpr double goal = 1.20;
const std::string token = "bench-token";
const std::string account = "bench-account";
const std::string documentID = "0b5e7f8a-3c1d-4e2f-9a6b-7c8d9e0f1a2b";

http::CurlTestingSeam seam() {
    return http::CurlTestingSeam{testing::TestCertificateAuthority::shared().certificateFile().string(), std::nullopt,
                                 std::nullopt};
}

// A JSON object of exactly `bytes` bytes.
std::string documentOf(std::size_t bytes) {
    const std::string head = R"({"meeting":{"notes":")";
    const std::string tail = R"("},"schemaVersion":1})";
    return head + std::string(bytes - head.size() - tail.size(), 'n') + tail;
}

// Everything the measurements share: the server holding the document, an
// executor thread for the clients, and one client per connection mode.
struct Fixture {
    http::CurlGlobal curl;
    testing::WorkspaceServer server{testing::WorkspaceServerOptions{.tokens = {{token, account}}}};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<testing::FakeAccountAuthenticating> accountService =
        std::make_shared<testing::FakeAccountAuthenticating>(token, account);
    std::shared_ptr<CloudWorkspaceClient> oneShot = makeClient(false);
    std::shared_ptr<CloudWorkspaceClient> reusing = makeClient(true);
    CloudWorkspaceScope oneShotScope = run(activate(oneShot));
    CloudWorkspaceScope reusingScope = run(activate(reusing));
    std::string body; // the bare calls' request body, the same the client sends

    Fixture() {
        const std::string data = documentOf(4'096);
        run(oneShot->put(CloudWorkspaceCollection::sessions, documentID, std::nullopt, UUID::random(), data, "{}",
                         false, oneShotScope, {}));
        body = R"({"action":"get","collection":"sessions","id":")" + documentID + R"(","version":1})";
    }

    ~Fixture() {
        oneShot.reset();
        reusing.reset();
        work.reset();
        thread.join();
    }

    std::shared_ptr<CloudWorkspaceClient> makeClient(bool reuse) {
        CloudWorkspaceClientSettings settings{*URL::parse(server.baseURL()), std::nullopt, reuse};
        CloudWorkspaceTransportConfiguration configuration;
        configuration.testingSeam = seam();
        return CloudWorkspaceClient::make(io.get_executor(), settings, accountService, reuse, configuration);
    }

    static asio::awaitable<CloudWorkspaceScope> activate(std::shared_ptr<CloudWorkspaceClient> client) {
        co_await client->activate(account);
        co_return co_await client->currentScope();
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        std::promise<T> promise;
        auto future = promise.get_future();
        asio::co_spawn(io, std::move(operation), [&promise](std::exception_ptr failure, T value) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value(std::move(value));
            }
        });
        return future.get();
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// One bare POST of the get request on `easy`, as a caller of libcurl alone
// would make it: same URL, headers and body; the reply is only collected.
void bareGet(CURL* easy, curl_slist* headers, std::string& reply) {
    Fixture& f = fixture();
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_URL, f.server.endpointURL().c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, f.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(f.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    http::applyCurlTestingSeam(easy, seam());
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("bare get failed");
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("bare get answered " + std::to_string(status));
}

curl_slist* bareHeaders() {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    return curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
}

// Mean seconds per call of each caller, by connection mode.
struct Means {
    double bare = 0;
    double transport = 0;
    double client = 0;
};
std::map<std::string, Means> results;

double secondsOf(const std::chrono::steady_clock::time_point& from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Each iteration makes the same get three times in turn: bare libcurl, the
// transport alone, the whole client. Interleaving keeps load changes on a
// busy machine from favouring one of them; the transport shows which layer
// adds what (client / transport is the client's own share).
void interleavedGets(benchmark::State& state, bool keptConnection) {
    Fixture& f = fixture();
    curl_slist* headers = bareHeaders();
    std::string reply;
    CURL* kept = curl_easy_init();

    CloudWorkspaceTransportConfiguration configuration;
    configuration.testingSeam = seam();
    const URL endpoint = *URL::parse(f.server.endpointURL());
    auto transport =
        CurlCloudWorkspaceTransport::make(f.io.get_executor(), endpoint, configuration, {}, keptConnection);
    const auto& client = keptConnection ? f.reusing : f.oneShot;
    const auto& scope = keptConnection ? f.reusingScope : f.oneShotScope;

    Means total;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        if (keptConnection) {
            bareGet(kept, headers, reply);
        } else {
            CURL* easy = curl_easy_init(); // a connection of its own, as the client's default
            bareGet(easy, headers, reply);
            curl_easy_cleanup(easy);
        }
        total.bare += secondsOf(started);

        started = std::chrono::steady_clock::now();
        std::vector<CloudWorkspaceHTTPHeader> fields{{"Content-Type", "application/json"},
                                                     {"Authorization", "Bearer " + token}};
        CloudWorkspaceHTTPRequest request{.url = endpoint, .body = f.body, .headers = std::move(fields)};
        CloudWorkspaceHTTPResponse response = f.run(transport->send(std::move(request), {}));
        total.transport += secondsOf(started);

        started = std::chrono::steady_clock::now();
        auto document = f.run(client->get(CloudWorkspaceCollection::sessions, documentID, scope, {}));
        total.client += secondsOf(started);

        if (response.status != 200 || !document || document->data.size() != 4'096) {
            state.SkipWithError("a get did not bring the document back");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    curl_easy_cleanup(kept);
    curl_slist_free_all(headers);

    const auto calls = static_cast<double>(state.iterations());
    Means mean{total.bare / calls, total.transport / calls, total.client / calls};
    state.counters["bare_us"] = mean.bare * 1e6;
    state.counters["transport_us"] = mean.transport * 1e6;
    state.counters["client_us"] = mean.client * 1e6;
    state.counters["xBare"] = mean.client / mean.bare;
    results[keptConnection ? "kept connection" : "connection per call"] = mean;
}

void BM_GetConnectionPerCall(benchmark::State& state) { interleavedGets(state, false); }
BENCHMARK(BM_GetConnectionPerCall)->Iterations(callsPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetKeptConnection(benchmark::State& state) { interleavedGets(state, true); }
BENCHMARK(BM_GetKeptConnection)->Iterations(callsPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture(); // the server and the document, before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool met = true;
    for (const auto& [mode, mean] : results) {
        const double ratio = mean.client / mean.bare;
        const bool ok = ratio <= goal;
        met = met && ok;
        std::printf("get of a 4 KiB document, %s: client %.0f us, bare libcurl %.0f us, ratio %.3f (goal <= %.2f) %s\n",
                    mode.c_str(), mean.client * 1e6, mean.bare * 1e6, ratio, goal, ok ? "met" : "MISSED");
        std::printf("  of which: client / transport %.3f, transport / bare libcurl %.3f\n",
                    mean.client / mean.transport, mean.transport / mean.bare);
    }
    return met ? 0 : 1;
}

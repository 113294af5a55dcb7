// Reading a 4 KiB workspace document 1,000 times through the workspace client
// (token, request object, transport on its curl engine, reply checks, base64
// and JSON validation of the document) against the same POSTs made with bare
// libcurl, in the same run, against the loopback workspace server. Two pairs:
// a connection per call (the client's default), and a kept connection (the
// client's reusable mode against one reused curl handle). Goal: the client
// adds at most 20 % to the bare calls.
//
// A third pair streams a 64 KiB reply of 4-byte server-sent events from the
// loopback server: from the start of the request to the moment the last byte
// is held, by a streaming exchange's consumer on the curl engine against bare
// curl's own write callback.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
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

#include "adapters/http/CurlEngine.hpp"
#include "adapters/http/CurlExchange.hpp"
#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "foundation/UUID.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/LoopbackHttpsServer.hpp"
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
// Every repetition's means, by case; the summary reports the median one.
std::map<std::string, std::vector<Means>> results;

double secondsOf(const std::chrono::steady_clock::time_point& from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Processor time of the calling thread. Every caller below runs on the one
// executor thread, so this is each call's own work on it, without the
// waits for the server (which runs on threads of its own): steadier than
// wall time on a busy machine, for telling which change helps.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each iteration makes the same get three times in turn: bare libcurl, the
// transport alone, the whole client. Interleaving keeps load changes on a
// busy machine from favouring one of them; the transport shows which layer
// adds what (client / transport is the client's own share).
//
// All three run on the clients' executor thread, as a caller inside the app
// would make them: the hand-over from the benchmark's own thread to that
// executor and back is no work of the client and stays out of the timings.
struct Lap {
    Means seconds;
    Means processor; // the executor thread's processor time per call
    int status = 0;
    std::size_t documentBytes = 0;
};

asio::awaitable<Lap> lap(bool keptConnection, CURL* kept, curl_slist* headers, std::string& reply,
                         std::shared_ptr<CurlCloudWorkspaceTransport> transport, URL endpoint,
                         std::shared_ptr<CloudWorkspaceClient> client, CloudWorkspaceScope scope) {
    Fixture& f = fixture();
    Lap lap;
    double cpu = threadSeconds();
    auto started = std::chrono::steady_clock::now();
    if (keptConnection) {
        bareGet(kept, headers, reply);
    } else {
        CURL* easy = curl_easy_init(); // a connection of its own, as the client's default
        bareGet(easy, headers, reply);
        curl_easy_cleanup(easy);
    }
    lap.seconds.bare = secondsOf(started);
    lap.processor.bare = threadSeconds() - cpu;

    cpu = threadSeconds();
    started = std::chrono::steady_clock::now();
    std::vector<CloudWorkspaceHTTPHeader> fields{{"Content-Type", "application/json"},
                                                 {"Authorization", "Bearer " + token}};
    // A get, as the client marks it: curl may send it again on a new connection.
    CloudWorkspaceHTTPRequest request{
        .url = endpoint, .body = f.body, .headers = std::move(fields), .replayable = true};
    // Named: a braced temporary inside a co_await is destroyed twice by g++ 12.
    const CancellationToken uncancelled;
    const CloudWorkspaceHTTPResponse response = co_await transport->send(std::move(request), uncancelled);
    lap.seconds.transport = secondsOf(started);
    lap.processor.transport = threadSeconds() - cpu;

    cpu = threadSeconds();
    started = std::chrono::steady_clock::now();
    auto document = co_await client->get(CloudWorkspaceCollection::sessions, documentID, scope, uncancelled);
    lap.seconds.client = secondsOf(started);
    lap.processor.client = threadSeconds() - cpu;

    lap.status = response.status;
    lap.documentBytes = document ? document->data.size() : 0;
    co_return lap;
}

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
    Means processor;
    for (auto _ : state) {
        const Lap one = f.run(lap(keptConnection, kept, headers, reply, transport, endpoint, client, scope));
        total.bare += one.seconds.bare;
        total.transport += one.seconds.transport;
        total.client += one.seconds.client;
        processor.bare += one.processor.bare;
        processor.transport += one.processor.transport;
        processor.client += one.processor.client;

        if (one.status != 200 || one.documentBytes != 4'096) {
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
    state.counters["bare_cpu_us"] = processor.bare / calls * 1e6;
    state.counters["transport_cpu_us"] = processor.transport / calls * 1e6;
    state.counters["client_cpu_us"] = processor.client / calls * 1e6;
    results[keptConnection ? "get of a 4 KiB document, kept connection" : "get of a 4 KiB document, connection per call"]
        .push_back(mean);
}

void BM_GetConnectionPerCall(benchmark::State& state) { interleavedGets(state, false); }
BENCHMARK(BM_GetConnectionPerCall)->Iterations(callsPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetKeptConnection(benchmark::State& state) { interleavedGets(state, true); }
BENCHMARK(BM_GetKeptConnection)->Iterations(callsPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Streaming ------------------------------------------------------------------

constexpr std::size_t streamBytes = 64 * 1024;
constexpr std::size_t eventBytes = 4;

struct StreamFixture {
    testing::LoopbackHttpsServer server;
    StreamFixture() {
        std::vector<testing::Chunk> events(streamBytes / eventBytes, testing::Chunk{"ev\n\n", {}});
        server.setHandler([events](const testing::RecordedRequest&) {
            return testing::Reply::chunked(200, events).withHeader("Content-Type", "text/event-stream");
        });
    }
};

StreamFixture& streamFixture() {
    static StreamFixture shared;
    return shared;
}

// Counts bytes and notes when the last one is held.
struct StreamSink {
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point lastByte;
    bool take(std::string_view chunk) {
        bytes += chunk.size();
        if (bytes == streamBytes) lastByte = std::chrono::steady_clock::now();
        return true;
    }
};

std::size_t bareStreamWrite(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<StreamSink*>(sink)->take(std::string_view(data, size * count));
    return size * count;
}

void BM_StreamedEvents(benchmark::State& state) {
    Fixture& f = fixture();
    StreamFixture& s = streamFixture();
    const std::string url = s.server.url("/events");
    auto engine = http::CurlEngine::make(f.io.get_executor());
    double bare = 0;
    double streamed = 0;
    for (auto _ : state) {
        StreamSink bareSink;
        auto started = std::chrono::steady_clock::now();
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bareStreamWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bareSink);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        http::applyCurlTestingSeam(easy, seam());
        const CURLcode result = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        bare += std::chrono::duration<double>(bareSink.lastByte - started).count();

        StreamSink engineSink;
        http::CurlRequest request;
        request.url = url;
        request.testingSeam = seam();
        http::CurlStreamConsumer consumer{.onChunk = [&engineSink](std::string_view chunk) {
            return engineSink.take(chunk);
        }};
        started = std::chrono::steady_clock::now();
        const http::CurlOutcome outcome =
            f.run(http::performStreamingExchange(engine, std::move(request), std::move(consumer), {}));
        streamed += std::chrono::duration<double>(engineSink.lastByte - started).count();

        if (result != CURLE_OK || outcome.kind != http::CurlOutcomeKind::reply || bareSink.bytes != streamBytes ||
            engineSink.bytes != streamBytes) {
            state.SkipWithError("a stream did not arrive whole");
            break;
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["bare_us"] = bare / runs * 1e6;
    state.counters["engine_us"] = streamed / runs * 1e6;
    state.counters["xBare"] = streamed / bare;
    results["streamed 64 KiB in 4-byte events"].push_back(Means{bare / runs, streamed / runs, streamed / runs});
}
BENCHMARK(BM_StreamedEvents)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture(); // the server and the document, before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // With --benchmark_repetitions, the repetition of median ratio: one
    // disturbed repetition on a shared machine does not decide the verdict.
    bool met = true;
    for (auto& [mode, runs] : results) {
        std::sort(runs.begin(), runs.end(),
                  [](const Means& a, const Means& b) { return a.client / a.bare < b.client / b.bare; });
        const Means& mean = runs[runs.size() / 2];
        if (runs.size() > 1) std::printf("%s: median of %zu repetitions\n", mode.c_str(), runs.size());
        const double ratio = mean.client / mean.bare;
        const bool ok = ratio <= goal;
        met = met && ok;
        std::printf("%s: ours %.0f us, bare libcurl %.0f us, ratio %.3f (goal <= %.2f) %s\n", mode.c_str(),
                    mean.client * 1e6, mean.bare * 1e6, ratio, goal, ok ? "met" : "MISSED");
        if (mean.client != mean.transport) {
            std::printf("  of which: client / transport %.3f, transport / bare libcurl %.3f\n",
                        mean.client / mean.transport, mean.transport / mean.bare);
        }
    }
    return met ? 0 : 1;
}

// An AI reply stream, from the bytes to the consumer.
//
// Decoding: a recorded 64 KiB reply (LF lines, "event:" fields, a few
// hundred text deltas of a word or two, as the Responses endpoint writes
// them) through the framer and the event decoder, against a plain memchr
// line split of the same bytes, measured in the same loop. Counters:
// `ns_per_event` (one server event framed and decoded), `ratio_to_memchr`
// (the whole decode against the line split) and, for the framer alone,
// `framer_ratio_to_memchr`. A third case frames the same reply a byte at a
// time, as the provider's request run does now.
//
// Through the provider (builds with the testing seams only): the personal-key
// provider and bare libcurl, in turn in every iteration, against the same
// loopback Responses server, its certificate trusted through the test CA. The
// bare client replays the provider's own request, byte for byte.
// - First token. The server sends the head and the events up to the content
//   part's opening, then holds the reply until the client holds them; the
//   bench then hands the server the first delta. Bare libcurl's write
//   callback sees the delta `bare_ms` later: the server's write, loopback TLS
//   and libcurl. The provider's consumer holds it `provider_ms` later.
//   `first_token_ms`, their difference, is the time from libcurl handing the
//   delta's bytes over to the consumer holding the `delta`. Medians of the
//   laps. Goal: <= 5 ms.
// - End to end: a whole reply of 64 KiB in deltas of at most 12 bytes, each
//   event its own HTTP chunk, from the call to the consumer holding the
//   completion, against bare libcurl from its call to its last byte. Both open
//   a connection of their own per call, as the provider's personal-key path
//   does. Twice: the server writing the whole reply at once (hundreds of
//   events in one socket read), and 4 KiB a millisecond. A lap whose stream
//   the provider ends with `outputLimit` (more than 128 events waiting for the
//   consumer) counts in `overflowed_laps` and not in the times;
//   `cleanup_ms` is the time from a stream's end to its flight's removal.
//
// The provider runs on an executor thread of its own; its consumer runs on
// another, as the main actor does in the app. The process exits non-zero when
// the first token misses its goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/provider/OpenAIReplyFixture.hpp"
#include "adapters/provider/OpenAISSEDecoder.hpp"

#if defined(NIMBRA_TESTING_SEAMS)
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/provider/NimbraKeyringCredentialStore.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantFixtures.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/provider/AssistantStreamServer.hpp"
#endif

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

constexpr std::size_t replyBytes = 64 * 1024;

struct RecordedReply {
    std::string body;
    std::string crBody; // the same events with every line ended by CR alone
    std::size_t events = 0;
    std::size_t deltas = 0;
};

// The words of the recorded replies, in turn.
constexpr std::string_view replyWords[] = {
    "The",    " meeting", " agreed", " to",      " move", " the",      " launch",  " by",
    " two",   " weeks",   ",",       " pending", " the",  " security", " review",  ".\n\n",
    "- Dana", " owns",    " the",    " rollout", " plan", "\n",        "- Priya",  " checks",
    " the",   " budget",  " before", " Friday",  "\n",    "Open",      " question", ":",
};

// Adds words until the framed reply would pass 64 KiB, then frames it.
const RecordedReply& recordedReply() {
    static const RecordedReply reply = [] {
        testing::OpenAIReplyScript script;
        for (std::size_t i = 0;; ++i) {
            script.deltas.emplace_back(replyWords[i % std::size(replyWords)]);
            if (testing::frameOpenAIReply(testing::openAIReplyEventData(script), "\n", true).size() > replyBytes) {
                script.deltas.pop_back();
                break;
            }
        }
        RecordedReply recorded;
        recorded.body = testing::frameOpenAIReply(testing::openAIReplyEventData(script), "\n", true);
        recorded.crBody = testing::frameOpenAIReply(testing::openAIReplyEventData(script), "\r", true);
        recorded.events = testing::openAIReplyEventData(script).size();
        recorded.deltas = script.deltas.size();
        return recorded;
    }();
    return reply;
}

// The lines of `bytes` by memchr on `lineEnd`, summed so that nothing is skipped.
std::size_t memchrLineSplit(std::string_view bytes, char lineEnd = '\n') {
    std::size_t lines = 0, lengths = 0;
    const char* at = bytes.data();
    const char* end = at + bytes.size();
    while (at < end) {
        const void* lf = std::memchr(at, lineEnd, static_cast<std::size_t>(end - at));
        const char* lineEnd = lf != nullptr ? static_cast<const char*>(lf) : end;
        lengths += static_cast<std::size_t>(lineEnd - at);
        ++lines;
        at = lineEnd + 1;
    }
    return lines + lengths;
}

// How a decoding case frames the reply: whole chunks with the events decoded,
// whole chunks alone, or one byte at a time with the events decoded (as the
// provider's request run frames it now); last, whole chunks alone of the
// reply whose lines end in CR only (a framer that looked for the other line
// end through the rest of the chunk at every line was quadratic there).
enum class Framing { chunks, chunksWithoutEvents, bytes, crChunksWithoutEvents };

// Frames and decodes the reply in 16 KiB chunks (the transport's usual
// hand-over). Returns the number of provider events (for the framer alone,
// the bytes of event data).
std::size_t decodeReply(std::string_view body, Framing framing) {
    BoundedSSEDecoder framer;
    OpenAIEventDecoder decoder(true);
    std::size_t events = 0;
    auto decode = [&](std::string_view data) {
        if (std::optional<AssistantProviderEvent> event = decoder.decode(data)) {
            benchmark::DoNotOptimize(*event);
            ++events;
        }
    };
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
        std::string_view chunk = body.substr(at, 16 * 1024);
        if (framing == Framing::bytes) {
            for (char byte : chunk) {
                if (std::optional<std::string> data = framer.append(byte)) decode(*data);
            }
            continue;
        }
        while (std::optional<std::string_view> data = framer.next(chunk)) {
            if (framing == Framing::chunksWithoutEvents || framing == Framing::crChunksWithoutEvents) {
                events += data->size();
            } else {
                decode(*data);
            }
        }
    }
    return events;
}

// One run of a decoding case: nanoseconds per event, ours and memchr's. The
// library also runs a case to choose its iteration count; the summary keeps
// the runs of the chosen count only, one per repetition.
struct Decoding {
    double nsPerEvent = 0;
    double memchrNsPerEvent = 0;
    benchmark::IterationCount iterations = 0;
};
std::map<std::string, std::vector<Decoding>> decodingResults;

void BM_DecodeRecordedReply(benchmark::State& state, Framing framing) {
    const RecordedReply& reply = recordedReply();
    if (decodeReply(reply.body, Framing::chunks) != reply.deltas + 2 ||
        decodeReply(reply.body, Framing::bytes) != reply.deltas + 2) {
        state.SkipWithError("the recorded reply does not decode");
        return;
    }
    const bool crOnly = framing == Framing::crChunksWithoutEvents;
    const std::string& body = crOnly ? reply.crBody : reply.body;
    // Only the framer-alone cases count bytes of event data, so only the CR case
    // can be held against the LF one.
    if (crOnly && decodeReply(body, framing) != decodeReply(reply.body, Framing::chunksWithoutEvents)) {
        state.SkipWithError("the CR-ended reply frames other data");
        return;
    }
    double decoding = 0, splitting = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(decodeReply(body, framing));
        decoding += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        benchmark::DoNotOptimize(memchrLineSplit(body, crOnly ? '\r' : '\n'));
        benchmark::ClobberMemory();
        splitting += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.body.size()));
    state.counters["reply_bytes"] = static_cast<double>(reply.body.size());
    state.counters["events"] = static_cast<double>(reply.events);
    state.counters["ns_per_event"] = decoding / iterations / static_cast<double>(reply.events) * 1e9;
    state.counters["memchr_ns_per_event"] = splitting / iterations / static_cast<double>(reply.events) * 1e9;
    const bool framerAlone = framing == Framing::chunksWithoutEvents || crOnly;
    state.counters[framerAlone ? "framer_ratio_to_memchr" : "ratio_to_memchr"] = decoding / splitting;
    static constexpr const char* names[] = {"decoding, framer and events", "decoding, framer alone",
                                            "decoding, a byte at a time with events",
                                            "decoding, framer alone, lines ended by CR"};
    decodingResults[names[static_cast<int>(framing)]].push_back(
        Decoding{state.counters["ns_per_event"], state.counters["memchr_ns_per_event"], state.iterations()});
}

// The repetition of median ratio for each decoding case.
void printDecodingSummary() {
    for (auto& [name, runs] : decodingResults) {
        const auto chosen = std::max_element(runs.begin(), runs.end(), [](const Decoding& a, const Decoding& b) {
                                return a.iterations < b.iterations;
                            })->iterations;
        std::erase_if(runs, [chosen](const Decoding& run) { return run.iterations != chosen; });
        std::sort(runs.begin(), runs.end(), [](const Decoding& a, const Decoding& b) {
            return a.nsPerEvent / a.memchrNsPerEvent < b.nsPerEvent / b.memchrNsPerEvent;
        });
        const Decoding& median = runs[runs.size() / 2];
        if (runs.size() > 1) std::printf("%s: median of %zu repetitions\n", name.c_str(), runs.size());
        std::printf("%s: %.0f ns per event, memchr line split %.0f ns, ratio %.1f\n", name.c_str(),
                    median.nsPerEvent, median.memchrNsPerEvent, median.nsPerEvent / median.memchrNsPerEvent);
    }
}
BENCHMARK_CAPTURE(BM_DecodeRecordedReply, framerAndEvents, Framing::chunks)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeRecordedReply, framerOnly, Framing::chunksWithoutEvents)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeRecordedReply, byteAtATimeWithEvents, Framing::bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeRecordedReply, framerOnlyCRLines, Framing::crChunksWithoutEvents)
    ->Unit(benchmark::kMicrosecond);

#if defined(NIMBRA_TESTING_SEAMS)

// ---- Through the provider ----------------------------------------------------------

namespace asio = boost::asio;
namespace Events = testing::AssistantEvents;

const std::string personalKey = "sk-bench_0123456789abcdefXYZ";
constexpr double firstTokenGoalMs = 5.0;
constexpr auto waitLimit = std::chrono::seconds(10);

http::CurlTestingSeam seam() {
    return http::CurlTestingSeam{testing::TestCertificateAuthority::shared().certificateFile().string(),
                                 std::chrono::seconds(30), std::nullopt};
}

// The personal key held in memory: the desktop keyring is no part of what is
// measured. Read only on the provider's thread.
class MemoryKeyring final : public OpenAIKeyringBackend {
public:
    asio::awaitable<AssistantCredentialStatus> status(OpenAICredentialAccess access) override {
        access.validate();
        co_return key_.empty() ? AssistantCredentialStatus::notConfigured : AssistantCredentialStatus::available;
    }
    asio::awaitable<std::optional<AssistantPersonalKey>> readOpenAIKey(OpenAICredentialAccess access) override {
        access.validate();
        if (key_.empty()) co_return std::nullopt;
        co_return key_;
    }
    asio::awaitable<void> saveOpenAIKey(AssistantPersonalKey key, OpenAICredentialAccess access) override {
        access.validate();
        key_ = std::move(key);
        co_return;
    }
    asio::awaitable<void> removeOpenAIKey(OpenAICredentialAccess access) override {
        access.validate();
        key_.wipe();
        co_return;
    }

private:
    AssistantPersonalKey key_{std::string(personalKey)};
};

AssistantModelConfiguration benchModel() {
    return AssistantModelConfiguration{AssistantProviderKind::openAI, "gpt-6.1-sol", 2048, 60};
}

// Tells the bench's thread that a client holds the reply's opening, or its
// first delta. Each is told once.
struct Progress {
    std::promise<void> opened;
    std::promise<void> delta;
    std::future<void> openedHeld = opened.get_future();
    std::future<void> deltaHeld = delta.get_future();
};

void await(std::future<void>& future, const char* what) {
    if (future.wait_for(waitLimit) != std::future_status::ready) throw std::runtime_error(what);
    future.get();
}

// What the provider's consumer saw of one stream, and when.
struct Consumed {
    Clock::time_point called;
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> firstDelta;
    std::optional<Clock::time_point> completed;
    std::size_t deltas = 0;
    std::string text;
    std::optional<AssistantFailureCode> failure;
};

// The consumer: asks for the stream and holds every event as it comes.
asio::awaitable<void> consume(std::shared_ptr<OpenAIAssistantProvider> provider, AssistantContextSnapshot context,
                              Consumed& seen, Progress* progress) {
    const AssistantModelConfiguration configuration = benchModel();
    const CancellationToken uncancelled;
    try {
        seen.called = Clock::now();
        AssistantProviderEventStream events = co_await provider->stream(std::move(context), configuration, uncancelled);
        while (std::optional<AssistantProviderEvent> event = co_await events.next()) {
            const Clock::time_point now = Clock::now();
            if (std::holds_alternative<AssistantProviderEvent::Started>(event->value)) {
                seen.started = now;
                if (progress != nullptr) progress->opened.set_value();
            } else if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event->value)) {
                if (!seen.firstDelta) {
                    seen.firstDelta = now;
                    if (progress != nullptr) progress->delta.set_value();
                }
                ++seen.deltas;
                seen.text += delta->text;
            } else if (std::holds_alternative<AssistantProviderEvent::Completed>(event->value)) {
                seen.completed = now;
            }
        }
    } catch (const AssistantProviderFailure& failure) {
        seen.failure = failure.code();
    }
}

// Everything the provider's measurements share: the server, the provider on
// its executor thread, the consumer's thread, and the provider's own request
// (recorded by the server) for the bare client to replay.
struct ProviderFixture {
    http::CurlGlobal curl;
    testing::ResponsesServer server{std::map<std::string, std::string>{{personalKey, "bench-account"}}};
    asio::io_context providerIO;
    asio::io_context consumerIO;
    asio::executor_work_guard<asio::io_context::executor_type> providerWork = asio::make_work_guard(providerIO);
    asio::executor_work_guard<asio::io_context::executor_type> consumerWork = asio::make_work_guard(consumerIO);
    std::thread providerThread{[this] { providerIO.run(); }};
    std::thread consumerThread{[this] { consumerIO.run(); }};
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
    std::shared_ptr<NimbraKeyringCredentialStore> store =
        std::make_shared<NimbraKeyringCredentialStore>(gate, keyring, keyring);
    std::shared_ptr<OpenAIAssistantProvider> provider =
        OpenAIAssistantProvider::make(providerIO.get_executor(), store, gate, std::nullopt, nullptr, environment());
    testing::RecordedRequest request;
    std::string failure; // why the first request failed; nothing can be measured then

    ProviderFixture() {
        // One whole default reply: warms every path up and records the request.
        Consumed seen;
        std::future<void> finished = run(seen, nullptr);
        if (finished.wait_for(waitLimit) != std::future_status::ready) {
            failure = "the provider's first request did not end";
            return;
        }
        const auto exchanges = server.exchanges();
        if (seen.failure || !seen.completed || exchanges.empty() || exchanges.back().status != 200) {
            failure = "the provider's first request failed: " +
                      (seen.failure ? std::string(rawValue(*seen.failure)) : std::string("no completion")) +
                      (exchanges.empty() ? std::string(", nothing reached the server")
                                         : ", status " + std::to_string(exchanges.back().status) + " " +
                                               exchanges.back().breach);
            return;
        }
        request = exchanges.back().request;
    }

    ~ProviderFixture() {
        provider.reset();
        providerWork.reset();
        consumerWork.reset();
        providerThread.join();
        consumerThread.join();
    }

    OpenAIAssistantProviderEnvironment environment() const {
        OpenAIAssistantProviderEnvironment environment;
        environment.transport.testingSeam = seam();
        environment.responsesURLForTesting = *URL::parse(server.responsesURL());
        return environment;
    }

    // One stream consumed on the consumer's thread, under a request id of its own.
    std::future<void> run(Consumed& seen, Progress* progress) {
        AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
        context = context.retry(RequestID::make(), context.createdAt);
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        asio::co_spawn(consumerIO, consume(provider, std::move(context), seen, progress),
                       [done](std::exception_ptr failure) {
                           if (failure) {
                               done->set_exception(failure);
                           } else {
                               done->set_value();
                           }
                       });
        return finished;
    }
};

ProviderFixture& providerFixture() {
    static ProviderFixture shared;
    if (!shared.failure.empty()) throw std::runtime_error(shared.failure);
    return shared;
}

// One bare libcurl call, and what its write callback saw when.
struct BareCall {
    Progress* progress = nullptr; // told of the opening and the first delta
    std::size_t expectedBytes = 0;
    std::string received;
    Clock::time_point called;
    bool opened = false;
    std::optional<Clock::time_point> firstDelta;
    std::optional<Clock::time_point> lastByte;
};

std::size_t bareWrite(char* data, std::size_t size, std::size_t count, void* target) {
    const Clock::time_point now = Clock::now();
    static constexpr std::string_view opening = "\"response.created\"";
    static constexpr std::string_view delta = "\"response.output_text.delta\"";
    BareCall& call = *static_cast<BareCall*>(target);
    const std::size_t from = call.received.size() > delta.size() ? call.received.size() - delta.size() : 0;
    call.received.append(data, size * count);
    if (call.progress != nullptr) {
        const std::string_view seen(call.received);
        if (!call.opened && seen.find(opening, from) != std::string_view::npos) {
            call.opened = true;
            call.progress->opened.set_value();
        }
        if (!call.firstDelta && seen.find(delta, from) != std::string_view::npos) {
            call.firstDelta = now;
            call.progress->delta.set_value();
        }
    }
    if (call.received.size() == call.expectedBytes) call.lastByte = now;
    return size * count;
}

// The provider's recorded request made with bare libcurl, on a connection of
// its own: the same URL, body and headers in the same order, and nothing of
// curl's own but what HTTP needs (Host, Content-Length).
void bareCall(const testing::RecordedRequest& request, const std::string& url, BareCall& call) {
    call.called = Clock::now();
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    bool acceptGiven = false;
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == "host" || lower == "content-length") continue;
        acceptGiven = acceptGiven || lower == "accept";
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    if (!acceptGiven) headers = curl_slist_append(headers, "Accept:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bareWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    http::applyCurlTestingSeam(easy, seam());
    const CURLcode result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (result != CURLE_OK || status != 200) {
        throw std::runtime_error("the bare call failed: " + std::string(curl_easy_strerror(result)) + ", status " +
                                 std::to_string(status));
    }
}

// One repetition of a provider case: mean seconds of each caller over the
// laps that completed, how many laps the provider's stream refused with
// `outputLimit`, and the mean time from a stream's end to its flight's removal.
struct Repetition {
    double bare = 0;
    double provider = 0;
    std::size_t laps = 0;
    std::size_t overflowed = 0;
    double cleanup = 0;
};
// Every repetition, by case; the summary reports the median one.
std::map<std::string, std::vector<Repetition>> providerResults;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Waits until the provider holds no flight (polling every 0.1 ms); returns
// how long that took. A lap starts only then: a flight ends a little after
// its stream, and two left over would refuse the next request.
double drainFlights(ProviderFixture& f) {
    const Clock::time_point from = Clock::now();
    for (;;) {
        auto counted = std::make_shared<std::promise<std::size_t>>();
        std::future<std::size_t> count = counted->get_future();
        asio::co_spawn(f.consumerIO, f.provider->flightCount(), [counted](std::exception_ptr failure, std::size_t n) {
            if (failure) {
                counted->set_exception(failure);
            } else {
                counted->set_value(n);
            }
        });
        if (count.wait_for(waitLimit) != std::future_status::ready) throw std::runtime_error("the provider is stuck");
        if (count.get() == 0) return secondsBetween(from, Clock::now());
        if (Clock::now() - from > waitLimit) throw std::runtime_error("a finished flight was never cleaned up");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void finish(std::future<void>& stream) {
    if (stream.wait_for(waitLimit) != std::future_status::ready) throw std::runtime_error("the stream did not end");
    stream.get();
}

// ---- First token ---------------------------------------------------------------------

// A short reply cut in three: the opening up to the content part (the
// script), the first delta, and the rest (both written by the bench).
struct FirstTokenReply {
    std::vector<testing::ServerEvent> opening;
    std::string delta;
    std::string rest;
    std::string text;
};

const FirstTokenReply& firstTokenReply() {
    static const FirstTokenReply reply = [] {
        FirstTokenReply cut;
        cut.text = "The launch moves by two weeks, pending the security review.";
        const std::vector<testing::ServerEvent> events = Events::reply("resp_first", cut.text, 16);
        // created, in_progress, output_item.added, content_part.added; then the deltas.
        constexpr std::size_t openingEvents = 4;
        const testing::AssistantReplyScript framing;
        cut.opening.assign(events.begin(), events.begin() + openingEvents);
        cut.delta = testing::framedBody(framing, {events[openingEvents]});
        cut.rest = testing::framedBody(framing, {events.begin() + openingEvents + 1, events.end()});
        return cut;
    }();
    return reply;
}

testing::AssistantReplyScript openingScript(std::shared_ptr<testing::ChunkStream> stream) {
    testing::AssistantReplyScript script = testing::AssistantReplyScript::given(firstTokenReply().opening);
    script.stream = std::move(stream);
    return script;
}

// Once a client holds the opening, the bench lets the reply rest a moment
// (every client is then waiting on its socket), hands the server the first
// delta, and returns when the client's consumer holds it. The delta's time
// from the hand-over, and the rest of the reply follows.
double deltaAfterHandOver(testing::ChunkStream& stream, Progress& progress, const std::optional<Clock::time_point>& held) {
    try {
        await(progress.openedHeld, "the reply's opening did not arrive");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Clock::time_point handedOver = Clock::now();
        stream.write(firstTokenReply().delta);
        await(progress.deltaHeld, "the first delta did not arrive");
        stream.write(firstTokenReply().rest);
        stream.finish();
        return secondsBetween(handedOver, *held);
    } catch (...) {
        stream.cut();
        throw;
    }
}

struct FirstTokenLap {
    double bare = 0;
    double provider = 0;
};

FirstTokenLap firstTokenLap(ProviderFixture& f) {
    FirstTokenLap lap;
    const std::string url = f.server.responsesURL();

    auto bareStream = std::make_shared<testing::ChunkStream>();
    f.server.scriptReplies({openingScript(bareStream)});
    Progress bareProgress;
    BareCall bare;
    bare.progress = &bareProgress;
    auto bareDone = std::async(std::launch::async, [&] { bareCall(f.request, url, bare); });
    lap.bare = deltaAfterHandOver(*bareStream, bareProgress, bare.firstDelta);
    bareDone.get();

    drainFlights(f);
    auto providerStream = std::make_shared<testing::ChunkStream>();
    f.server.scriptReplies({openingScript(providerStream)});
    Progress progress;
    Consumed seen;
    std::future<void> finished = f.run(seen, &progress);
    try {
        lap.provider = deltaAfterHandOver(*providerStream, progress, seen.firstDelta);
    } catch (...) {
        finished.wait_for(waitLimit); // the consumer writes to `seen` until it ends
        throw;
    }
    finish(finished);
    if (seen.failure || !seen.completed || seen.text != firstTokenReply().text) {
        throw std::runtime_error("the provider's reply did not arrive whole");
    }
    return lap;
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Medians of the laps: a lap's wake-ups on a busy machine can take longer than
// the whole path being measured, and one such lap would move a mean.
void BM_ProviderFirstToken(benchmark::State& state) {
    std::vector<double> bare, provider;
    try {
        ProviderFixture& f = providerFixture();
        for (auto _ : state) {
            const FirstTokenLap lap = firstTokenLap(f);
            bare.push_back(lap.bare);
            provider.push_back(lap.provider);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const Repetition median{medianOf(bare), medianOf(provider), bare.size(), 0, 0};
    state.counters["bare_ms"] = median.bare * 1e3;
    state.counters["provider_ms"] = median.provider * 1e3;
    state.counters["first_token_ms"] = (median.provider - median.bare) * 1e3;
    state.counters["xBare"] = median.provider / median.bare;
    providerResults["first token"].push_back(median);
}
BENCHMARK(BM_ProviderFirstToken)->Iterations(41)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- End to end ------------------------------------------------------------------------

constexpr std::size_t wholeDeltaBytes = 12;

struct WholeReply {
    testing::AssistantReplyScript script;
    std::string text;
    std::size_t bodyBytes = 0;
    std::size_t deltas = 0;
};

// The words of the recorded reply until the framed reply would pass 64 KiB,
// in deltas of at most 12 bytes, each event its own HTTP chunk.
const WholeReply& wholeReply() {
    static const WholeReply reply = [] {
        WholeReply whole;
        testing::AssistantReplyScript framing;
        auto bodyOf = [&](const std::string& text) {
            return testing::framedBody(framing, Events::reply("resp_whole", text, wholeDeltaBytes));
        };
        for (std::size_t i = 0;; ++i) {
            const std::string longer = whole.text + std::string(replyWords[i % std::size(replyWords)]);
            if (bodyOf(longer).size() > replyBytes) break;
            whole.text = longer;
        }
        const std::vector<testing::ServerEvent> events = Events::reply("resp_whole", whole.text, wholeDeltaBytes);
        whole.bodyBytes = testing::framedBody(framing, events).size();
        whole.deltas = events.size() - 8; // four events before the deltas, four after
        whole.script = testing::AssistantReplyScript::given(events);
        whole.script.chunking = testing::AssistantReplyScript::Chunking::perEvent;
        return whole;
    }();
    return reply;
}

// How the server writes the whole reply: all at once, as after a stall on the
// way, so that hundreds of events reach the client in one socket read; or
// 4 KiB every millisecond (about thirty events).
enum class Pace { burst, paced };

testing::AssistantReplyScript wholeScript(Pace pace) {
    testing::AssistantReplyScript script = wholeReply().script;
    if (pace == Pace::paced) {
        script.chunking = testing::AssistantReplyScript::Chunking::fixedSize;
        script.chunkSize = 4'096;
        script.drip = std::chrono::milliseconds(1);
    }
    return script;
}

struct EndToEndLap {
    double bare = 0;
    double provider = 0;
    bool overflowed = false; // the provider's stream ended with outputLimit
    double cleanup = 0;
};

EndToEndLap endToEndLap(ProviderFixture& f, Pace pace) {
    const WholeReply& reply = wholeReply();
    const testing::AssistantReplyScript script = wholeScript(pace);
    EndToEndLap lap;

    f.server.scriptReplies({script});
    BareCall bare;
    bare.expectedBytes = reply.bodyBytes;
    bareCall(f.request, f.server.responsesURL(), bare);
    if (!bare.lastByte) throw std::runtime_error("the bare reply did not arrive whole");
    lap.bare = secondsBetween(bare.called, *bare.lastByte);

    drainFlights(f);
    f.server.scriptReplies({script});
    Consumed seen;
    std::future<void> finished = f.run(seen, nullptr);
    finish(finished);
    lap.cleanup = drainFlights(f);
    if (seen.failure == AssistantFailureCode::outputLimit) {
        lap.overflowed = true;
        return lap;
    }
    if (seen.failure) {
        throw std::runtime_error("the provider's stream failed: " + std::string(rawValue(*seen.failure)));
    }
    if (!seen.completed || seen.text != reply.text || seen.deltas != reply.deltas) {
        throw std::runtime_error("the provider's reply did not arrive whole");
    }
    lap.provider = secondsBetween(seen.called, *seen.completed);
    return lap;
}

void BM_ProviderEndToEnd(benchmark::State& state, Pace pace) {
    Repetition total;
    std::size_t completed = 0;
    try {
        ProviderFixture& f = providerFixture();
        for (auto _ : state) {
            const EndToEndLap lap = endToEndLap(f, pace);
            ++total.laps;
            total.cleanup += lap.cleanup;
            if (lap.overflowed) {
                ++total.overflowed;
                continue;
            }
            ++completed;
            total.bare += lap.bare;
            total.provider += lap.provider;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const auto laps = static_cast<double>(total.laps);
    const auto whole = static_cast<double>(completed);
    const Repetition mean{completed > 0 ? total.bare / whole : 0, completed > 0 ? total.provider / whole : 0,
                          total.laps, total.overflowed, total.cleanup / laps};
    state.counters["reply_bytes"] = static_cast<double>(wholeReply().bodyBytes);
    state.counters["deltas"] = static_cast<double>(wholeReply().deltas);
    state.counters["overflowed_laps"] = static_cast<double>(total.overflowed);
    state.counters["cleanup_ms"] = mean.cleanup * 1e3;
    if (completed > 0) {
        state.counters["bare_ms"] = mean.bare * 1e3;
        state.counters["provider_ms"] = mean.provider * 1e3;
        state.counters["xBare"] = mean.provider / mean.bare;
    }
    providerResults[pace == Pace::burst ? "64 KiB reply end to end, written at once"
                                        : "64 KiB reply end to end, 4 KiB a millisecond"]
        .push_back(mean);
}
BENCHMARK_CAPTURE(BM_ProviderEndToEnd, burst, Pace::burst)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProviderEndToEnd, paced, Pace::paced)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The repetition of median ratio for each case (of those with a completed
// lap), and the first token's verdict.
bool printProviderSummary() {
    bool met = true;
    for (auto& [name, all] : providerResults) {
        std::size_t laps = 0, overflowed = 0;
        std::vector<Repetition> runs;
        for (const Repetition& run : all) {
            laps += run.laps;
            overflowed += run.overflowed;
            if (run.bare > 0) runs.push_back(run);
        }
        if (runs.empty()) {
            std::printf("%s: no lap completed\n", name.c_str());
        } else {
            std::sort(runs.begin(), runs.end(),
                      [](const Repetition& a, const Repetition& b) { return a.provider / a.bare < b.provider / b.bare; });
            const Repetition& mean = runs[runs.size() / 2];
            if (runs.size() > 1) std::printf("%s: median of %zu repetitions\n", name.c_str(), runs.size());
            const double ratio = mean.provider / mean.bare;
            if (name == "first token") {
                const double firstToken = (mean.provider - mean.bare) * 1e3;
                const bool ok = firstToken <= firstTokenGoalMs;
                met = met && ok;
                std::printf("%s: the consumer holds the delta %.3f ms after libcurl hands its bytes over "
                            "(goal <= %.0f ms) %s\n  after the server is handed the delta: provider %.3f ms, "
                            "bare libcurl %.3f ms, ratio %.2f\n",
                            name.c_str(), firstToken, firstTokenGoalMs, ok ? "met" : "MISSED", mean.provider * 1e3,
                            mean.bare * 1e3, ratio);
            } else {
                std::printf("%s: provider %.3f ms, bare libcurl %.3f ms, ratio %.3f; the flight is gone %.3f ms "
                            "after its stream\n",
                            name.c_str(), mean.provider * 1e3, mean.bare * 1e3, ratio, mean.cleanup * 1e3);
            }
        }
        if (overflowed > 0) {
            std::printf("  %zu of %zu laps: the provider ended the reply with outputLimit (more than 128 events "
                        "waited for the consumer)\n",
                        overflowed, laps);
        }
    }
    return met;
}

#endif // NIMBRA_TESTING_SEAMS

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printDecodingSummary();
    bool met = true;
#if defined(NIMBRA_TESTING_SEAMS)
    met = printProviderSummary();
#endif
    return met ? 0 : 1;
}

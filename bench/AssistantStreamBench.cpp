// Decoding an AI reply stream: a recorded 64 KiB reply (LF lines, "event:"
// fields, a few hundred text deltas of a word or two, as the Responses
// endpoint writes them) through the framer and the event decoder, against a
// plain memchr line split of the same bytes, measured in the same loop.
//
// Counters: `ns_per_event` (one server event framed and decoded),
// `ratio_to_memchr` (the whole decode against the line split) and, for the
// framer alone, `framer_ratio_to_memchr`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/provider/OpenAIReplyFixture.hpp"
#include "adapters/provider/OpenAISSEDecoder.hpp"

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

constexpr std::size_t replyBytes = 64 * 1024;

struct RecordedReply {
    std::string body;
    std::size_t events = 0;
    std::size_t deltas = 0;
};

// Adds words until the framed reply would pass 64 KiB, then frames it.
const RecordedReply& recordedReply() {
    static const RecordedReply reply = [] {
        static constexpr std::string_view words[] = {
            "The",     " meeting", " agreed", " to",     " move",   " the",     " launch", " by",
            " two",    " weeks",   ",",       " pending", " the",    " security", " review", ".\n\n",
            "- Dana",  " owns",    " the",    " rollout", " plan",   "\n",       "- Priya", " checks",
            " the",    " budget",  " before", " Friday",  "\n",      "Open",     " question", ":",
        };
        testing::OpenAIReplyScript script;
        for (std::size_t i = 0;; ++i) {
            script.deltas.emplace_back(words[i % std::size(words)]);
            if (testing::frameOpenAIReply(testing::openAIReplyEventData(script), "\n", true).size() > replyBytes) {
                script.deltas.pop_back();
                break;
            }
        }
        RecordedReply recorded;
        recorded.body = testing::frameOpenAIReply(testing::openAIReplyEventData(script), "\n", true);
        recorded.events = testing::openAIReplyEventData(script).size();
        recorded.deltas = script.deltas.size();
        return recorded;
    }();
    return reply;
}

// The lines of `bytes` by memchr on LF, summed so that nothing is skipped.
std::size_t memchrLineSplit(std::string_view bytes) {
    std::size_t lines = 0, lengths = 0;
    const char* at = bytes.data();
    const char* end = at + bytes.size();
    while (at < end) {
        const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        const char* lineEnd = lf != nullptr ? static_cast<const char*>(lf) : end;
        lengths += static_cast<std::size_t>(lineEnd - at);
        ++lines;
        at = lineEnd + 1;
    }
    return lines + lengths;
}

// Frames and decodes the reply as a request run does, in 16 KiB chunks (the
// transport's usual hand-over). Returns the number of provider events.
std::size_t decodeReply(std::string_view body, bool withEvents) {
    BoundedSSEDecoder framer;
    OpenAIEventDecoder decoder(true);
    std::size_t events = 0;
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
        std::string_view chunk = body.substr(at, 16 * 1024);
        while (std::optional<std::string_view> data = framer.next(chunk)) {
            if (!withEvents) {
                events += data->size();
                continue;
            }
            if (std::optional<AssistantProviderEvent> event = decoder.decode(*data)) {
                benchmark::DoNotOptimize(*event);
                ++events;
            }
        }
    }
    return events;
}

void BM_DecodeRecordedReply(benchmark::State& state, bool withEvents) {
    const RecordedReply& reply = recordedReply();
    if (decodeReply(reply.body, true) != reply.deltas + 2) {
        state.SkipWithError("the recorded reply does not decode");
        return;
    }
    double decoding = 0, splitting = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(decodeReply(reply.body, withEvents));
        decoding += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        benchmark::DoNotOptimize(memchrLineSplit(reply.body));
        benchmark::ClobberMemory();
        splitting += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.body.size()));
    state.counters["reply_bytes"] = static_cast<double>(reply.body.size());
    state.counters["events"] = static_cast<double>(reply.events);
    state.counters["ns_per_event"] = decoding / iterations / static_cast<double>(reply.events) * 1e9;
    state.counters["memchr_ns_per_event"] = splitting / iterations / static_cast<double>(reply.events) * 1e9;
    state.counters[withEvents ? "ratio_to_memchr" : "framer_ratio_to_memchr"] = decoding / splitting;
}
BENCHMARK_CAPTURE(BM_DecodeRecordedReply, framerAndEvents, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeRecordedReply, framerOnly, false)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

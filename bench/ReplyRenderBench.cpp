// Costs of rendering a streaming assistant reply.
//
// Render cache: a 64 KiB reply of 64 copies of one 1 KiB section (a heading,
// a styled paragraph, a fenced code block and a three-column table of four
// rows; 960 table cells in all, within the reply's budget), fed from empty in
// 4-byte deltas. Printed: ns per update while the last section streams,
// against the first (goal: ratio at most 1.5, the cost follows the tail, not
// the reply), and the bytes parsed per update in each.
//
// Highlighter: one open code block growing by one 60-byte line per call,
// each call resuming from the previous checkpoint; ns per call near 24 KiB
// against near 1 KiB (goal: ratio at most 1.5).
//
// Inline styles: repeated unmatched `*a`, `_b`, `[` and backtick runs;
// ns per byte at 64 KiB against 8 KiB (goal: ratio at most 1.5, linear time).
//
// Each pair is measured in the same iteration. The inline pair is timed on
// the thread's processor clock (wall time printed beside it): on a machine
// shared with other work, wall time over milliseconds says more about the
// neighbours than about the parser.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "appcore/reply/AssistantResponseRenderCache.hpp"
#include "appcore/reply/CodeSyntaxHighlighter.hpp"

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

double nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double threadNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// One section of exactly 1,024 bytes.
std::string section(int n) {
    std::string s = "## Section " + std::to_string(1000 + n) + "\n";
    s += "The *quick* brown **fox** jumps over the `lazy` dog, and ~~then~~ it rests; "
         "see [the notes](https://example.com/notes) for more.\n\n";
    s += "```python\n";
    s += "def compute(values, factor=2):\n"
         "    total = 0\n"
         "    for value in values:\n"
         "        total += value * factor  # scale each value\n"
         "    return total\n";
    s += "```\n\n";
    s += "| Name | Count | Note |\n|:---|---:|:---:|\n";
    s += "| alpha | 1 | first *row* |\n| beta | 22 | `code` cell |\n| gamma | 333 | plain |\n| delta | 4444 | last |\n\n";
    std::string filler = "Closing words of this section. ";
    while (s.size() + filler.size() + 1 < 1024) s += filler;
    s += std::string(1023 - s.size(), '.') + "\n";
    if (s.size() != 1024) throw std::logic_error("section is not 1 KiB");
    return s;
}

void BM_RenderCacheStreaming(benchmark::State& state) {
    std::string reply;
    for (int n = 0; n < 64; ++n) reply += section(n);
    constexpr std::size_t sectionBytes = 1024;
    double firstNanoseconds = 0, lastNanoseconds = 0;
    double firstParsed = 0, lastParsed = 0;
    std::size_t firstUpdates = 0, lastUpdates = 0;
    for (auto _ : state) {
        AssistantResponseRenderCache cache;
        for (std::size_t at = 4; at <= reply.size(); at += 4) {
            const bool first = at <= sectionBytes;
            const bool last = at > reply.size() - sectionBytes;
            const std::size_t parsedBefore = cache.parsedUTF8Bytes();
            const auto start = Clock::now();
            const auto update = cache.blocks(std::string_view(reply).substr(0, at));
            const double ns = nanosecondsSince(start);
            benchmark::DoNotOptimize(update.firstChanged);
            const double parsed = static_cast<double>(cache.parsedUTF8Bytes() - parsedBefore);
            if (first) firstNanoseconds += ns, firstParsed += parsed, ++firstUpdates;
            if (last) lastNanoseconds += ns, lastParsed += parsed, ++lastUpdates;
        }
        if (cache.parsePasses() != reply.size() / 4) state.SkipWithError("an update was not parsed");
    }
    const double firstPerUpdate = firstNanoseconds / static_cast<double>(firstUpdates);
    const double lastPerUpdate = lastNanoseconds / static_cast<double>(lastUpdates);
    state.counters["ns_per_update_first_section"] = firstPerUpdate;
    state.counters["ns_per_update_last_section"] = lastPerUpdate;
    state.counters["ratio_last_to_first"] = lastPerUpdate / firstPerUpdate;
    state.counters["parsedUTF8Bytes_per_update_first"] = firstParsed / static_cast<double>(firstUpdates);
    state.counters["parsedUTF8Bytes_per_update_last"] = lastParsed / static_cast<double>(lastUpdates);
}
BENCHMARK(BM_RenderCacheStreaming)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_HighlighterResuming(benchmark::State& state) {
    std::string line = "    value = compute(values, 'text', 42) + total  # note";
    line += std::string(59 - line.size(), ' ') + "\n";
    std::string code;
    while (code.size() + line.size() <= CodeSyntaxHighlighter::maxHighlightedUTF8Bytes) code += line;
    const std::optional<std::string> language = "python";
    double nearSmall = 0, nearLarge = 0;
    std::size_t smallCalls = 0, largeCalls = 0;
    for (auto _ : state) {
        std::optional<CodeSyntaxHighlighter::Checkpoint> checkpoint;
        for (std::size_t at = line.size(); at <= code.size(); at += line.size()) {
            const auto start = Clock::now();
            auto coloured = CodeSyntaxHighlighter::highlighted(std::string_view(code).substr(0, at), language, checkpoint);
            const double ns = nanosecondsSince(start);
            checkpoint = std::move(coloured->checkpoint);
            if (at >= 512 && at <= 1536) nearSmall += ns, ++smallCalls;
            if (at >= code.size() - 1024) nearLarge += ns, ++largeCalls;
        }
    }
    const double small = nearSmall / static_cast<double>(smallCalls);
    const double large = nearLarge / static_cast<double>(largeCalls);
    state.counters["ns_per_call_near_1KiB"] = small;
    state.counters["ns_per_call_near_24KiB"] = large;
    state.counters["ratio_24KiB_to_1KiB"] = large / small;
}
BENCHMARK(BM_HighlighterResuming)->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_InlineTextLinear(benchmark::State& state) {
    const auto adversarial = [](std::size_t bytes) {
        std::string text;
        for (std::size_t k = 0; text.size() < bytes; ++k) {
            text += "*a _b [ ";
            text += std::string(1 + k % 7, '`');
            text += ' ';
        }
        text.resize(bytes);
        return text;
    };
    const std::string small = adversarial(8 * 1024);
    const std::string large = adversarial(64 * 1024);
    double smallNs = 0, largeNs = 0, smallWall = 0, largeWall = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        double cpu = threadNanoseconds();
        benchmark::DoNotOptimize(AssistantResponseParser::inlineText(small));
        smallNs += threadNanoseconds() - cpu;
        smallWall += nanosecondsSince(start);
        start = Clock::now();
        cpu = threadNanoseconds();
        benchmark::DoNotOptimize(AssistantResponseParser::inlineText(large));
        largeNs += threadNanoseconds() - cpu;
        largeWall += nanosecondsSince(start);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double smallPerByte = smallNs / iterations / static_cast<double>(small.size());
    const double largePerByte = largeNs / iterations / static_cast<double>(large.size());
    state.counters["ns_per_byte_8KiB"] = smallPerByte;
    state.counters["ns_per_byte_64KiB"] = largePerByte;
    state.counters["ratio_64KiB_to_8KiB"] = largePerByte / smallPerByte;
    state.counters["wall_ratio_64KiB_to_8KiB"] =
        (largeWall / static_cast<double>(large.size())) / (smallWall / static_cast<double>(small.size()));
}
BENCHMARK(BM_InlineTextLinear)->Unit(benchmark::kMicrosecond)->MinTime(2);

} // namespace

BENCHMARK_MAIN();

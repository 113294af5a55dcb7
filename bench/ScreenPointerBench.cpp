// Costs of on-screen guidance on the reply stream.
//
// Delta path: per 16-byte delta of a reply without tags, the tag filter plus
// the session's `resolveNewTags`, once the reply is 64 KiB long, as a ratio to
// the same when it is 1 KiB long, measured in one run (goal: at most 1.5; the
// work of a delta must not grow with the reply).
//
// Matching: one query against 400 recognised lines of 30–80 characters
// through lines normalised once (what the session holds), as a ratio to a
// bare two-row edit distance over the same word-start windows, written here
// (goal: at most 3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "adapters/guidance/ScreenPointerMatcher.hpp"
#include "adapters/guidance/ScreenPointerSession.hpp"

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

const char* const words[] = {"the",     "meeting", "notes",  "open",   "settings", "window", "select", "export",
                             "project", "budget",  "review", "action", "items",    "save",   "cancel", "report"};

std::string replyText(std::size_t bytes, std::mt19937& random) {
    std::string text;
    std::size_t line = 0;
    while (text.size() < bytes) {
        const std::string word = words[random() % std::size(words)];
        text += word;
        line += word.size() + 1;
        if (line > 70) {
            text += '\n';
            line = 0;
        } else {
            text += ' ';
        }
    }
    text.resize(bytes);
    return text;
}

std::vector<ScreenTextLine> screenLines(std::mt19937& random) {
    std::vector<ScreenTextLine> lines;
    for (int i = 0; i < 400; ++i) {
        const std::size_t target = 30 + random() % 51;
        std::string text;
        while (text.size() < target) text += std::string(words[random() % std::size(words)]) + " ";
        text.resize(target);
        lines.push_back(ScreenTextLine{text, ScreenRect{0.1, 0.002 * i, 0.5, 0.002}});
    }
    return lines;
}

ScreenPointerSession sessionAfter(const std::string& prefix, const std::vector<ScreenTextLine>& lines) {
    ScreenPointerSession session(RequestID{}, 1, lines, {}, ScreenSize{1920, 1080});
    for (std::size_t at = 0; at < prefix.size(); at += 16) {
        benchmark::DoNotOptimize(session.filter.consume(std::string_view(prefix).substr(at, 16)));
        session.resolveNewTags();
    }
    return session;
}

// Seconds per delta for `count` 16-byte deltas.
double perDelta(ScreenPointerSession& session, const std::string& more) {
    const auto start = Clock::now();
    for (std::size_t at = 0; at + 16 <= more.size(); at += 16) {
        benchmark::DoNotOptimize(session.filter.consume(std::string_view(more).substr(at, 16)));
        benchmark::DoNotOptimize(session.resolveNewTags());
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(more.size() / 16);
}

void BM_DeltaPath(benchmark::State& state) {
    std::mt19937 random(1);
    const auto lines = screenLines(random);
    const std::string small = replyText(1024, random), large = replyText(64 * 1024, random);
    const std::string more = replyText(4096, random);
    double smallSeconds = 0, largeSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ScreenPointerSession a = sessionAfter(small, lines);
        ScreenPointerSession b = sessionAfter(large, lines);
        state.ResumeTiming();
        smallSeconds += perDelta(a, more);
        largeSeconds += perDelta(b, more);
    }
    state.counters["ns_per_delta_1KiB"] = smallSeconds / static_cast<double>(state.iterations()) * 1e9;
    state.counters["ns_per_delta_64KiB"] = largeSeconds / static_cast<double>(state.iterations()) * 1e9;
    state.counters["ratio_64KiB_to_1KiB"] = largeSeconds / smallSeconds;
}
BENCHMARK(BM_DeltaPath)->Unit(benchmark::kMillisecond)->Iterations(20);

// The baseline: for each line, a two-row edit distance of the query against
// every word-start window of the query's length.
int bareWindows(const std::vector<std::uint32_t>& q, const std::vector<std::vector<std::uint32_t>>& lines) {
    std::vector<int> previous(q.size() + 1), current(q.size() + 1);
    int best = 1 << 30;
    for (const auto& l : lines) {
        const std::size_t n = q.size(), m = l.size();
        for (std::size_t s = 0; s <= (m > n ? m - n : 0); ++s) {
            if (s > 0 && l[s - 1] != U' ') continue;
            const std::size_t w = std::min(s + n, m) - s;
            for (std::size_t j = 0; j <= n; ++j) previous[j] = static_cast<int>(j);
            for (std::size_t i = 1; i <= w; ++i) {
                current[0] = static_cast<int>(i);
                for (std::size_t j = 1; j <= n; ++j)
                    current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                           previous[j - 1] + (l[s + i - 1] == q[j - 1] ? 0 : 1)});
                std::swap(previous, current);
            }
            best = std::min(best, previous[n]);
        }
    }
    return best;
}

void BM_MatchAgainstBareDistance(benchmark::State& state) {
    std::mt19937 random(2);
    const auto lines = screenLines(random);
    std::vector<ScreenNormalizedText> normalized;
    std::vector<std::vector<std::uint32_t>> bare;
    for (const auto& line : lines) {
        normalized.push_back(ScreenPointerMatcher::normalized(line.text));
        bare.push_back(normalized.back().text);
    }
    const std::string query = "Export settings";
    const auto q = ScreenPointerMatcher::normalized(query).text;
    double matchSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        benchmark::DoNotOptimize(ScreenPointerMatcher::match(query, lines, normalized));
        const auto b = Clock::now();
        benchmark::DoNotOptimize(bareWindows(q, bare));
        const auto c = Clock::now();
        matchSeconds += std::chrono::duration<double>(b - a).count();
        bareSeconds += std::chrono::duration<double>(c - b).count();
    }
    state.counters["us_per_match"] = matchSeconds / static_cast<double>(state.iterations()) * 1e6;
    state.counters["us_per_bare"] = bareSeconds / static_cast<double>(state.iterations()) * 1e6;
    state.counters["ratio_to_bare_distance"] = matchSeconds / bareSeconds;
}
BENCHMARK(BM_MatchAgainstBareDistance)->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

BENCHMARK_MAIN();

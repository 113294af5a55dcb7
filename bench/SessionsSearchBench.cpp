// The Sessions page's search as the user types: 1,000 one-hour meetings of
// 1,400 final lines each (about 120 bytes a line, words with and without
// accents), a query typed one character at a time. Measured in the same
// run, over the same folded texts:
//   - cached: `SessionsSearch::matches` with its cache warm (folds the query,
//     scans each meeting's folded title, then its folded text, checks the
//     match's character boundaries, sorts what it keeps);
//   - memmem: the folded query found with memmem in the same folded titles
//     and texts, nothing else;
//   - uncached: the filter that folds every text at every keystroke (three
//     keystrokes only: it is slow), for reference.
// Prints cached/memmem (goal: at most 1.5) and exits non-zero when missed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "appcore/console/SessionsSearch.hpp"
#include "foundation/TextSearch.hpp"

namespace {

using namespace nimbra;
using Stopwatch = std::chrono::steady_clock;

constexpr std::size_t meetingCount = 1'000;
constexpr std::size_t linesPerMeeting = 1'400;
constexpr std::size_t lineBytes = 120;
constexpr const char* locale = "fr_FR";
// Typed one character at a time.
const std::u16string typed = u"décision budgétaire à Zürich";

const std::vector<std::string> vocabulary{
    "réunion", "budget",  "équipe", "décision", "Zürich", "naïve",    "Straße",  "café",    "projet", "mañana",
    "façade",  "the",     "and",    "we",       "agreed", "on",       "next",    "quarter", "Friday", "ship",
    "review",  "design",  "pilot",  "customer", "Renée",  "résumé",   "Ωmega",   "über",    "coöperate", "fiancée",
    "plan",    "roadmap", "hiring", "numbers",  "budgétaire", "crème", "brûlée", "déjà",    "vu",     "okay"};

struct Fixture {
    MeetingPresentationList sessions;
    std::size_t textBytes = 0;
};

std::string randomLine(std::mt19937& random) {
    std::string text;
    while (text.size() < lineBytes) {
        if (!text.empty()) text.push_back(' ');
        text += vocabulary[random() % vocabulary.size()];
    }
    return text;
}

const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture f;
        std::mt19937 random(20261215);
        MeetingPresentationList::Items items;
        for (std::size_t m = 0; m < meetingCount; ++m) {
            auto meeting = std::make_shared<MeetingPresentation>();
            meeting->id = SessionID(UUID::random());
            meeting->title = "Meeting " + std::to_string(m) + " " + vocabulary[random() % vocabulary.size()];
            meeting->createdAt = Date{800'000'000.0 - 3'600.0 * static_cast<double>(m)};
            meeting->phase = CapturePhase::completed;
            meeting->elapsed = 3'600;
            std::vector<TimelineEntry> lines;
            lines.reserve(linesPerMeeting);
            for (std::size_t i = 0; i < linesPerMeeting; ++i) {
                lines.push_back(TimelineEntry{std::to_string(i), static_cast<double>(i) * 2.5, randomLine(random),
                                              TimelineEntry::Kind::speech("Microphone", false)});
                f.textBytes += lines.back().text.size() + 1;
            }
            meeting->timeline = std::move(lines);
            items.push_back(std::move(meeting));
        }
        f.sessions = MeetingPresentationList(std::move(items));
        return f;
    }();
    return built;
}

std::vector<std::string> keystrokes() {
    std::vector<std::string> queries;
    std::u16string prefix;
    for (char16_t c : typed) {
        prefix.push_back(c);
        // UTF-16 to UTF-8 for the characters used here (all in the BMP).
        std::string utf8;
        for (char16_t u : prefix) {
            if (u < 0x80) {
                utf8.push_back(static_cast<char>(u));
            } else if (u < 0x800) {
                utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
            } else {
                utf8.push_back(static_cast<char>(0xE0 | (u >> 12)));
                utf8.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
            }
        }
        queries.push_back(utf8);
    }
    return queries;
}

SessionsSearch& warmSearch() {
    static SessionsSearch search = [] {
        SessionsSearch made(locale);
        // The first non-empty search builds the cache; a query found nowhere
        // makes every meeting's joined text.
        (void)made.matches(fixture().sessions, "\u2603\u2603", true);
        return made;
    }();
    return search;
}

std::map<std::string, double> secondsPerKeystroke;
std::size_t keptTotal = 0;
std::size_t baselineKept = 0;

void record(const std::string& name, double total, std::size_t keystrokeCount, benchmark::State& state) {
    secondsPerKeystroke[name] = total / static_cast<double>(state.iterations()) / static_cast<double>(keystrokeCount);
}

void BM_Cached(benchmark::State& state) {
    SessionsSearch& search = warmSearch();
    const std::vector<std::string> queries = keystrokes();
    double total = 0;
    for (auto _ : state) {
        std::size_t kept = 0;
        const auto start = Stopwatch::now();
        for (const std::string& query : queries) kept += search.matches(fixture().sessions, query, true).size();
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        keptTotal = kept;
        benchmark::DoNotOptimize(kept);
    }
    record("cached", total, queries.size(), state);
}

void BM_Memmem(benchmark::State& state) {
    SessionsSearch& search = warmSearch();
    const MeetingPresentationList& sessions = fixture().sessions;
    // The same folded texts the cached filter scans, gathered beforehand.
    std::vector<std::pair<const std::string*, const std::string*>> texts;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        texts.emplace_back(&search.foldedTitle(sessions[i]).folded(), &search.foldedText(sessions[i]).folded());
    const std::vector<std::string> queries = keystrokes();
    double total = 0;
    for (auto _ : state) {
        std::size_t kept = 0;
        const auto start = Stopwatch::now();
        for (const std::string& query : queries) {
            const std::string folded = text::LocalizedQuery(query, locale).folded();
            for (const auto& [title, body] : texts) {
                if (::memmem(title->data(), title->size(), folded.data(), folded.size()) ||
                    ::memmem(body->data(), body->size(), folded.data(), folded.size()))
                    ++kept;
            }
        }
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        baselineKept = kept;
        benchmark::DoNotOptimize(kept);
    }
    record("memmem", total, queries.size(), state);
}

void BM_Uncached(benchmark::State& state) {
    const std::vector<std::string> all = keystrokes();
    const std::vector<std::string> queries{all.front(), all[all.size() / 2], all.back()};
    double total = 0;
    for (auto _ : state) {
        std::size_t kept = 0;
        const auto start = Stopwatch::now();
        for (const std::string& query : queries)
            kept += SessionsSearchPolicy::uncachedMatches(fixture().sessions, query, true, locale).size();
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        benchmark::DoNotOptimize(kept);
    }
    record("uncached", total, queries.size(), state);
}

BENCHMARK(BM_Cached)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Memmem)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Uncached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)fixture();
    (void)warmSearch();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double cached = secondsPerKeystroke["cached"];
    const double memmem = secondsPerKeystroke["memmem"];
    const double uncached = secondsPerKeystroke["uncached"];
    if (!(cached > 0) || !(memmem > 0)) {
        std::printf("a run is missing (filtered out?): no ratios\n");
        return 1;
    }
    std::printf("%zu meetings of %zu lines, %.1f MB of final text; %zu keystrokes of \"%s\"\n", meetingCount,
                linesPerMeeting, static_cast<double>(fixture().textBytes) / 1e6, keystrokes().size(),
                keystrokes().back().c_str());
    std::printf("per keystroke: cached %.2f ms, memmem %.2f ms", cached * 1e3, memmem * 1e3);
    if (uncached > 0) std::printf(", uncached %.1f ms", uncached * 1e3);
    std::printf("\nmeetings kept over the whole query: cached %zu, memmem %zu\n", keptTotal, baselineKept);
    const double ratio = cached / memmem;
    std::printf("cached / memmem: %.3f (goal <= 1.5)\n", ratio);
    if (uncached > 0) std::printf("uncached / memmem: %.1f (reference)\n", uncached / memmem);
    const bool met = ratio <= 1.5;
    std::printf("%s\n", met ? "goal met" : "GOAL MISSED");
    return met ? 0 : 1;
}

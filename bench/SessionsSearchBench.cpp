// The Sessions page's search as the user types: 1,000 one-hour meetings of
// 1,400 final lines each (about 120 bytes a line, words with and without
// accents), a query typed one character at a time, against the same typing
// over 10 of those meetings. The search index folds the meetings off the
// calling thread (its build time is reported, not timed per key); a
// keystroke only reads it. Measured in the same run:
//   - filter: `SessionsSearch::matches` for each prefix of the query, with a
//     new search over the ready index for each pass (as a newly opened page);
//   - page: the same keys typed into the Sessions page (the key event, the
//     filter, the list's rows, and the events and paint that follow);
//   - first: the first keystroke of a newly opened page over the index and
//     the turn of the event loop that follows, which paints the rows the key
//     listed (the key searches the first meetings in the order shown; the
//     rest is searched a slice per later turn, and the time until the whole
//     list was searched is reported beside it, as is the key's own handling
//     before that turn);
//   - building: the first keystroke of a page opened over an index that was
//     just handed the 1,000 meetings and folds them meanwhile (the first
//     visit after start-up): the key must not wait for the folding;
//   - memmem: the folded query found with memmem in the same folded titles
//     and texts at every keystroke, nothing else, for reference.
//   - fold: the index's entries of the first 100 meetings made one after
//     the other (what its worker does for each meeting), against a plain
//     case fold (`text::caseFolded`) of the same titles and joined texts.
// Goals: a page keystroke at 1,000 meetings at most 10 ms and at most 1.5
// times one at 10 meetings; the first keystroke likewise; the fold at most
// twice the plain case fold. Prints each with MET or MISSED and exits
// non-zero when one is missed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "appcore/console/SessionsSearch.hpp"
#include "foundation/Text.hpp"
#include "foundation/TextSearch.hpp"
#include "gui/console/SessionsView.hpp"
#include "GuiBenchMain.hpp"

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

// The first `count` meetings of the fixture.
MeetingPresentationList firstMeetings(std::size_t count) {
    MeetingPresentationList::Items items;
    for (std::size_t i = 0; i < count; ++i) items.push_back(fixture().sessions.shared(i));
    return MeetingPresentationList(std::move(items));
}

struct Lists {
    MeetingPresentationList few = firstMeetings(10);
    MeetingPresentationList all = fixture().sessions;
};

const Lists& lists() {
    static const Lists made;
    return made;
}

// The index the console keeps for each list, folded once off this thread
// (an index keeps the meetings of the list it was last given).
std::shared_ptr<SessionsSearchIndex> index(const MeetingPresentationList& sessions) {
    static std::map<std::size_t, std::shared_ptr<SessionsSearchIndex>> built;
    auto& kept = built[sessions.size()];
    if (!kept) {
        kept = std::make_shared<SessionsSearchIndex>(locale);
        kept->update(sessions);
        kept->waitUntilBuilt();
    }
    return kept;
}

std::map<std::string, double> secondsPerKeystroke;
std::size_t keptTotal = 0;
std::size_t baselineKept = 0;

void record(const std::string& name, double total, std::size_t keystrokeCount, benchmark::State& state) {
    secondsPerKeystroke[name] = total / static_cast<double>(state.iterations()) / static_cast<double>(keystrokeCount);
}

const MeetingPresentationList& listFor(const benchmark::State& state) {
    return state.range(0) == 10 ? lists().few : lists().all;
}
std::string suffix(const benchmark::State& state) { return state.range(0) == 10 ? "10" : "1000"; }

void BM_Filter(benchmark::State& state) {
    const MeetingPresentationList& sessions = listFor(state);
    const std::vector<std::string> queries = keystrokes();
    double total = 0;
    for (auto _ : state) {
        SessionsSearch search(index(sessions));
        std::size_t kept = 0;
        const auto start = Stopwatch::now();
        for (const std::string& query : queries) kept += search.matches(sessions, query, true).size();
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        if (search.incomplete()) state.SkipWithError("the index was not ready");
        if (state.range(0) != 10) keptTotal = kept;
        benchmark::DoNotOptimize(kept);
    }
    record("filter" + suffix(state), total, queries.size(), state);
}

void press(QWidget* target, const QString& text) {
    QKeyEvent down(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(target, &up);
}

std::unique_ptr<gui::SessionsView> openPage(const MeetingPresentationList& sessions) {
    auto page = std::make_unique<gui::SessionsView>(
        ConsoleDateFormatter(TitleDateFormat::fixed("fr_FR", "Europe/Paris")), std::function<void(SessionID)>{},
        nullptr, index(sessions));
    page->resize(1100, 740);
    page->show();
    page->apply(sessions);
    QApplication::processEvents();
    page->searchField()->setFocus();
    return page;
}

void BM_Page(benchmark::State& state) {
    const MeetingPresentationList& sessions = listFor(state);
    const QString typedText = QString::fromStdU16String(typed);
    double total = 0;
    for (auto _ : state) {
        std::unique_ptr<gui::SessionsView> page = openPage(sessions);
        const auto start = Stopwatch::now();
        for (QChar c : typedText) {
            press(page->searchField(), QString(c));
            QApplication::processEvents();
        }
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        if (page->searchField()->text() != typedText) state.SkipWithError("the keys did not reach the field");
    }
    record("page" + suffix(state), total, static_cast<std::size_t>(typedText.size()), state);
}

void BM_FirstKeystroke(benchmark::State& state) {
    const MeetingPresentationList& sessions = listFor(state);
    const QString first = QString::fromStdU16String(typed.substr(0, 1));
    double total = 0;
    double whole = 0;
    double key = 0;
    for (auto _ : state) {
        std::unique_ptr<gui::SessionsView> page = openPage(sessions);
        const auto start = Stopwatch::now();
        press(page->searchField(), first);
        key += std::chrono::duration<double>(Stopwatch::now() - start).count();
        QApplication::processEvents();
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        // The rest of the list is searched in slices, the window free between them.
        while (page->searching()) QApplication::processEvents();
        whole += std::chrono::duration<double>(Stopwatch::now() - start).count();
    }
    record("first" + suffix(state), total, 1, state);
    record("key" + suffix(state), key, 1, state);
    record("listed" + suffix(state), whole, 1, state);
}

void BM_FirstKeystrokeWhileBuilding(benchmark::State& state) {
    const MeetingPresentationList& sessions = lists().all;
    const QString first = QString::fromStdU16String(typed.substr(0, 1));
    double total = 0;
    std::size_t ready = 0;
    for (auto _ : state) {
        auto fresh = std::make_shared<SessionsSearchIndex>(locale);
        auto page = std::make_unique<gui::SessionsView>(
            ConsoleDateFormatter(TitleDateFormat::fixed("fr_FR", "Europe/Paris")), std::function<void(SessionID)>{},
            nullptr, fresh);
        page->resize(1100, 740);
        page->show();
        page->apply(sessions);
        QApplication::processEvents();
        page->searchField()->setFocus();
        const auto start = Stopwatch::now();
        press(page->searchField(), first);
        QApplication::processEvents();
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        ready += fresh->entryCount();
        if (page->searchField()->text() != first) state.SkipWithError("the key did not reach the field");
    }
    record("building", total, 1, state);
    state.counters["meetings_ready_at_key"] = static_cast<double>(ready) / static_cast<double>(state.iterations());
}

void BM_Memmem(benchmark::State& state) {
    const MeetingPresentationList& sessions = lists().all;
    SessionsSearch search(index(sessions));
    // The same folded texts the filter scans, gathered beforehand.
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

constexpr std::size_t foldedMeetings = 100;
constexpr double foldGoal = 2.0;

void BM_IndexFold(benchmark::State& state) {
    const MeetingPresentationList& sessions = lists().all;
    double total = 0;
    for (auto _ : state) {
        std::size_t bytes = 0;
        const auto start = Stopwatch::now();
        for (std::size_t i = 0; i < foldedMeetings; ++i)
            bytes += SessionsSearchEntry::make(sessions[i], locale)->foldedText.folded().size();
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        benchmark::DoNotOptimize(bytes);
    }
    secondsPerKeystroke["fold"] = total / static_cast<double>(state.iterations());
}

void BM_PlainCaseFold(benchmark::State& state) {
    const MeetingPresentationList& sessions = lists().all;
    double total = 0;
    for (auto _ : state) {
        std::size_t bytes = 0;
        const auto start = Stopwatch::now();
        for (std::size_t i = 0; i < foldedMeetings; ++i) {
            bytes += text::caseFolded(sessions[i].title, locale).size();
            bytes += text::caseFolded(SessionsSearchPolicy::joinedFinalText(sessions[i]), locale).size();
        }
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        benchmark::DoNotOptimize(bytes);
    }
    secondsPerKeystroke["plainFold"] = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Filter)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Page)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstKeystroke)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstKeystrokeWhileBuilding)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Memmem)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexFold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainCaseFold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

bool goal(const char* what, double atFew, double atAll) {
    const double ratio = atFew > 0 ? atAll / atFew : 0;
    const bool met = atAll <= 10e-3 && ratio <= 1.5;
    std::printf("%s: %.3f ms at 1,000 meetings (goal <= 10 ms), %.3f ms at 10: %.2f (goal <= 1.5) %s\n", what,
                atAll * 1e3, atFew * 1e3, ratio, met ? "MET" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char** argv) {
    nimbra::gui::PinnedFonts fonts;
    nimbra::bench::previousMessageHandler() = qInstallMessageHandler(nimbra::bench::quietOffscreenWarnings);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    nimbra::gui::NimbraTheme::applyTo(application);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)fixture();
    (void)index(lists().few);
    const auto buildStart = Stopwatch::now();
    (void)index(lists().all);
    const double buildSeconds = std::chrono::duration<double>(Stopwatch::now() - buildStart).count();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("%zu meetings of %zu lines, %.1f MB of final text; %zu keystrokes of \"%s\"\n", meetingCount,
                linesPerMeeting, static_cast<double>(fixture().textBytes) / 1e6, keystrokes().size(),
                keystrokes().back().c_str());
    std::printf("index folded off the GUI thread in %.1f s (one worker thread)\n", buildSeconds);
    auto& at = secondsPerKeystroke;
    bool folding = true;
    if (at["fold"] > 0 && at["plainFold"] > 0) {
        const double ratio = at["fold"] / at["plainFold"];
        folding = ratio <= foldGoal;
        std::printf("index fold of %zu meetings: %.1f ms against a plain case fold of the same text %.1f ms; ratio "
                    "%.2f (goal <= %.1f) %s\n",
                    foldedMeetings, at["fold"] * 1e3, at["plainFold"] * 1e3, ratio, foldGoal,
                    folding ? "MET" : "MISSED");
    }
    if (!(at["page1000"] > 0) || !(at["page10"] > 0) || !(at["first1000"] > 0) || !(at["first10"] > 0)) {
        std::printf("a run is missing (filtered out?): no goals\n");
        return 1;
    }
    std::printf("per keystroke: filter %.3f ms at 10, %.3f ms at 1,000; memmem over every text %.2f ms\n",
                at["filter10"] * 1e3, at["filter1000"] * 1e3, at["memmem"] * 1e3);
    std::printf("meetings kept over the whole query: filter %zu, memmem %zu\n", keptTotal, baselineKept);
    std::printf("the whole list searched after the first keystroke: %.3f ms at 1,000 meetings, %.3f ms at 10\n",
                at["listed1000"] * 1e3, at["listed10"] * 1e3);
    std::printf("the first key's own handling, before the turn that lays out and paints its rows: %.3f ms at "
                "1,000 meetings, %.3f ms at 10\n",
                at["key1000"] * 1e3, at["key10"] * 1e3);
    const bool typing = goal("page keystroke", at["page10"], at["page1000"]);
    const bool first = goal("first keystroke after opening", at["first10"], at["first1000"]);
    const bool building =
        at["building"] > 0 ? goal("first keystroke while the index is folded", at["first10"], at["building"]) : true;
    return typing && first && building && folding ? 0 : 1;
}

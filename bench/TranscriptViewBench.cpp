// Cost of one new line in the transcript of a followed, active meeting: the
// final line replaces the provisional tail and a new provisional line
// follows, as the recogniser delivers them. One iteration is the new
// timeline (built on the old one's storage, as the meeting's presentation
// grows), its hand-over to the view (the blocks from the first changed line,
// their heights and the running offsets, the scroll range), the scroll to
// the newest line and the repaint of what is in view. The meeting of 5,600
// lines reports its ratio to the one of 100 ("x100", goal ≤ 1.5).

#include <chrono>
#include <string>

#include <QtWidgets/QScrollBar>

#include "GuiBenchMain.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"
#include "gui/meeting/TranscriptListArea.hpp"
#include "gui/meeting/TranscriptView.hpp"

namespace nimbra {
namespace {

// About 120 bytes of speech.
std::string sentence(int index) {
    std::string text = "Line " + std::to_string(index) +
                       ": we went through the budget, the hiring plan and the open questions for next week";
    while (text.size() < 120) text += " again";
    return text;
}

TimelineEntry entry(int index, bool provisional) {
    return {"L" + std::to_string(index) + (provisional ? "P" : ""), index * 2.5, sentence(index),
            TimelineEntry::Kind::speech(index % 5 == 0 ? "Computer audio" : "Microphone", provisional)};
}

double shortMeetingSeconds = 0;

void BM_AppendFinalLine(benchmark::State& state) {
    const auto lines = static_cast<int>(state.range(0));
    SharedList<TimelineEntry> timeline;
    for (int index = 0; index < lines; ++index) timeline.push_back(entry(index, false));
    timeline.push_back(entry(lines, true));

    gui::TranscriptView view(nullptr, nullptr, SessionID{UUID::random()}, gui::MeetingPageOptions{});
    view.resize(900, 700);
    view.QWidget::show();
    view.show(timeline, CapturePhase::recording);

    double total = 0;
    int next = lines;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        SharedList<TimelineEntry> grown = timeline.prefix(timeline.size() - 1);
        grown.push_back(entry(next, false));
        grown.push_back(entry(next + 1, true));
        view.show(grown, CapturePhase::recording);
        view.list()->viewport()->repaint();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
        timeline = std::move(grown);
        ++next;
    }
    if (view.list()->verticalScrollBar()->value() != view.list()->verticalScrollBar()->maximum()) {
        state.SkipWithError("the followed list left its newest line");
    }
    const double perLine = total / static_cast<double>(state.iterations());
    if (lines == 100) {
        shortMeetingSeconds = perLine;
    } else if (shortMeetingSeconds > 0) {
        state.counters["x100"] = perLine / shortMeetingSeconds;
    }
    state.counters["blocks"] = static_cast<double>(view.list()->blocks().size());
}

// The short meeting first: benchmarks run in registration order. A few
// hundred lines keep the short meeting short while it grows.
BENCHMARK(BM_AppendFinalLine)->Arg(100)->Arg(5600)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace nimbra

NIMBRA_GUI_BENCHMARK_MAIN();

// Cost of one streaming frame of the reply view: a word appended to the
// reply's last paragraph, handed to the view, and the frame that shows it
// (render cache, the changed block's lines laid out, the column's layout).
// A frame touches only the blocks from the first changed one, so the frame
// at the end of a long reply must cost about what it costs at the end of a
// short one. The long reply's run reports its ratio to the short one's
// ("xShort", goal ≤ 1.5) with MET or MISSED. Every section holds a table
// (its delimiter cells have three hyphens, as the parser requires); the run
// fails when the view shows fewer tables than sections.
//
// One iteration is one frame; the time is measured around the hand-over
// and the frame only (building the text is not timed).

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/Clock.hpp"
#include "gui/reply/AssistantResponseView.hpp"
#include "gui/reply/AssistantTableView.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"
#include "GuiBenchMain.hpp"

namespace nimbra {
namespace {

// About 1 KiB: a heading, a styled paragraph, a closed code block, a table.
std::string section(int index) {
    std::string text = "## Section " + std::to_string(index) + "\n\n";
    text += "The *plan* for this part is **simple**: keep `state` small, write it down, and check it twice. ";
    text += "Nothing here is urgent, but all of it matters to the people who read it later.\n\n";
    text += "```python\ndef step(items):\n    total = 0\n    for item in items:\n        total += item.size  # bytes\n"
            "    return total\n```\n\n";
    text += "| Item | Owner | Budget |\n|:---|:---:|---:|\n| Plan | Dana | 1,200 |\n| Hiring | Lee | 15,000 |\n"
            "| Research | Sam | 300 |\n| Tools | Kim | 80 |\n\n";
    while (text.size() < 1000) text += "More words follow here. ";
    return text + "\n\n";
}

double shortReplySeconds = 0;

void BM_StreamingFrame(benchmark::State& state) {
    const auto sections = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < sections; ++i) text += section(i);
    text += "The last paragraph grows:";

    ManualClock clock;
    gui::ReplyFrameTimer frames(gui::ReplyFrameTimer::Mode::manual);
    gui::AssistantResponseView view(clock, frames);
    view.resize(800, 600);
    view.show();
    view.setText(text);

    double total = 0;
    int words = 0;
    for (auto _ : state) {
        text += ++words % 10 == 0 ? "\nword" : " word";
        std::string handed = text;
        clock.advance(std::chrono::milliseconds(17));
        const auto start = std::chrono::steady_clock::now();
        view.setText(std::move(handed));
        frames.tick();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    const double perFrame = total / static_cast<double>(state.iterations());
    int tables = 0;
    for (std::size_t index = 0; index < view.blockCount(); ++index) {
        if (qobject_cast<gui::AssistantTableView*>(view.blockWidget(index))) ++tables;
    }
    state.counters["tables"] = tables;
    if (tables < sections) {
        state.SkipWithError("the reply's tables were not shown as tables");
        return;
    }
    if (sections == 1) {
        shortReplySeconds = perFrame;
    } else if (shortReplySeconds > 0) {
        const double ratio = perFrame / shortReplySeconds;
        state.counters["xShort"] = ratio;
        std::printf("%d sections (%d tables) / 1: %.2f per frame (goal <= 1.5) %s\n", sections, tables, ratio,
                    ratio <= 1.5 ? "MET" : "MISSED");
    }
    state.counters["blocks"] = static_cast<double>(view.blockCount());
    state.counters["evaluations"] = static_cast<double>(view.evaluationCount());
}

// The short reply first: benchmarks run in registration order. A fixed
// number of frames keeps both replies' last paragraphs the same length.
BENCHMARK(BM_StreamingFrame)->Arg(1)->Arg(48)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace nimbra

NIMBRA_GUI_BENCHMARK_MAIN();

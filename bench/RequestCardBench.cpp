// Main-thread cost of a request card that follows a streaming reply: the
// card is handed the record after each of 16,384 four-byte deltas of a
// 64 KiB structured reply (building the records is not timed); a manual
// clock advances 1 ms per delta, and each 1/60 s frame evaluates the card's
// reply and then processes the events the program's loop would: layout
// requests, the chat list's after-layout step (it lays the card out at 720
// pixels and scrolls to the end once) and a paint into the backing store of
// the overlay's chat list, 600 pixels high. The baseline, in the same run,
// is the bare render cache over the texts those frames evaluated. Goals,
// each printed with MET or MISSED: the card's time at most 3 times the
// baseline's ("xCache"); the last 10 % of frames at most 1.5 times the first
// 10 % (a frame's cost is everything since the frame before); a frame at
// most 4 ms at the 95th percentile. Also reported: the per-frame median, the
// reply's evaluations, the frames, and the cost of painting the last state
// at 720 × 600 and of showing the finished reply at once in a new card (no
// goal for either). One card of every block kind is shown before the timed
// part, so the process-wide first use of fonts is not counted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QScrollBar>

#include "appcore/reply/AssistantResponseRenderCache.hpp"
#include "foundation/Clock.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/reply/AssistantResponseView.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"
#include "GuiBenchMain.hpp"

namespace nimbra {
namespace {

constexpr std::size_t replyBytes = 65536;
constexpr std::size_t deltaBytes = 4;
constexpr int cardWidth = 720;

// About 400 bytes per section: a heading, a styled paragraph, a code block,
// a table (its delimiter cells need three hyphens).
std::string structuredReply() {
    std::string text;
    for (int index = 0; text.size() < replyBytes; ++index) {
        text += "## Section " + std::to_string(index) + "\n\n";
        text += "The *plan* for this part is **simple**: keep `state` small, write it down, and check it twice. ";
        text += "Nothing here is urgent, but all of it matters to the people who read it later.\n\n";
        text += "```python\ndef step(items):\n    total = 0\n    for item in items:\n        total += item.size\n"
                "    return total\n```\n\n";
        text += "| Item | Owner | Budget |\n|:---|:---:|---:|\n| Plan | Dana | 1,200 |\n| Hiring | Lee | 15,000 |\n\n";
    }
    text.resize(replyBytes);
    return text;
}

AssistantRequestRecord baseRecord() {
    AssistantContextSnapshot context;
    context.requestID = RequestID::make();
    AssistantConversationContext scope;
    scope.conversationID = ConversationID{UUID::random()};
    scope.logicalRootRequestID = context.requestID;
    context.scope = AssistantContextScope{scope};
    context.question = AssistantQuestion{"Write the plan"};
    AssistantRequestRecord record(std::move(context), AssistantModelConfiguration{}, std::nullopt, std::nullopt);
    record.state = AssistantRequestState::streaming;
    return record;
}

// Loads, once per process, what any first card pays for: the fonts of each
// block kind (headings, styled runs, code) and their shaping tables. That is
// not a cost of following one reply, so it stays out of the timed part.
void warmUp(const AssistantRequestRecord& base) {
    ManualClock clock;
    gui::ReplyFrameTimer frames(gui::ReplyFrameTimer::Mode::manual);
    gui::AssistantRequestCard card({}, {.compact = true, .showsQuestion = true, .clock = &clock, .frames = &frames});
    card.resize(cardWidth, 600);
    card.show();
    const std::string reply = "# Title\n\n## Section\n\n### Part\n\nA *short* **styled** `reply`.\n\n"
                              "```python\ndef step(items):\n    return 0\n```\n\n"
                              "| Item | Owner |\n|:---|---:|\n| Plan | Dana |\n";
    // Through the states the timed card goes through: streaming, then completed.
    for (const AssistantRequestState state : {AssistantRequestState::streaming, AssistantRequestState::completed}) {
        auto record = std::make_shared<AssistantRequestRecord>(base);
        record->outputText = reply;
        record->revision = state == AssistantRequestState::streaming ? 1 : 2;
        record->state = state;
        card.setRecord(std::move(record));
        clock.advance(std::chrono::milliseconds(20));
        frames.tick();
        card.layout()->activate();
        card.resize(cardWidth, card.heightForWidth(cardWidth));
    }
}

void BM_RequestCardStream(benchmark::State& state) {
    const std::string reply = structuredReply();
    const AssistantRequestRecord base = baseRecord();
    warmUp(base);
    using Seconds = std::chrono::duration<double>;
    for (auto _ : state) {
        ManualClock clock;
        gui::ReplyFrameTimer frames(gui::ReplyFrameTimer::Mode::manual);
        // In the overlay's chat list, 600 pixels high, following the end: a
        // frame lays the list out, scrolls it once and paints what the view
        // shows, as the program does.
        gui::AssistantRequestCard* made = nullptr;
        gui::AssistantChatList list(
            [&](QWidget* parent) -> gui::AssistantChatRow* {
                made = new gui::AssistantRequestCard(
                    {}, {.compact = true, .showsQuestion = true, .clock = &clock, .frames = &frames}, parent);
                return made;
            },
            gui::AssistantChatList::Follow::latest, UUID::random(),
            {.spacing = 16, .padding = QMargins(4, 4, 4, 4), .bottomID = QStringLiteral("chat-bottom")});
        // On the window's ground, as both chats show it.
        list.setGround(gui::NimbraTheme::background());
        list.resize(cardWidth + 8 + list.verticalScrollBar()->sizeHint().width(), 600);
        list.show();
        std::vector<std::string> frameTexts;
        std::vector<double> frameSeconds;
        double sinceFrame = 0;
        double cardSeconds = 0;
        const auto frameLength = std::chrono::microseconds(16667);
        auto nextFrame = clock.continuousTime() + frameLength;
        std::uint64_t revision = 0;
        for (std::size_t end = deltaBytes; end <= reply.size(); end += deltaBytes) {
            // Building the record is not timed.
            auto record = std::make_shared<AssistantRequestRecord>(base);
            record->outputText.assign(reply, 0, end);
            record->revision = ++revision;
            if (end == reply.size()) record->state = AssistantRequestState::completed;
            clock.advance(std::chrono::milliseconds(1));
            const bool frameDue = clock.continuousTime() >= nextFrame || end == reply.size();
            if (frameDue) {
                frameTexts.push_back(record->outputText);
                nextFrame = clock.continuousTime() + frameLength;
            }
            std::vector<gui::AssistantRecordPointer> records{std::move(record)};
            const auto start = std::chrono::steady_clock::now();
            list.setRecords(std::move(records));
            if (frameDue) {
                frames.tick();
                // What the event loop does next: layout requests, the
                // list's after-layout step (its one scroll to the end), a paint.
                QApplication::processEvents();
            }
            const double took = Seconds(std::chrono::steady_clock::now() - start).count();
            cardSeconds += took;
            sinceFrame += took;
            if (frameDue) {
                frameSeconds.push_back(sinceFrame);
                sinceFrame = 0;
            }
        }
        gui::AssistantRequestCard& card = *made;
        // The last text is always shown, even between frames.
        frames.tick();

        // The baseline: the render cache alone over the same texts.
        AssistantResponseRenderCache cache;
        const auto cacheStart = std::chrono::steady_clock::now();
        std::size_t blocks = 0;
        for (const std::string& text : frameTexts) blocks += cache.blocks(text).blocks.size();
        const double cacheSeconds = Seconds(std::chrono::steady_clock::now() - cacheStart).count();
        benchmark::DoNotOptimize(blocks);

        // Painting the last state.
        card.resize(cardWidth, 600);
        QPixmap target(cardWidth, 600);
        const auto paintStart = std::chrono::steady_clock::now();
        card.render(&target);
        const double paintSeconds = Seconds(std::chrono::steady_clock::now() - paintStart).count();

        // The finished reply shown at once in a new card: what opening a
        // chat on a stored reply costs, and the least any card following the
        // stream must spend too, since it ends up showing the same blocks.
        double wholeSeconds = 0;
        {
            gui::AssistantRequestCard whole({}, {.compact = true, .showsQuestion = true, .clock = &clock, .frames = &frames});
            whole.resize(cardWidth, 600);
            whole.show();
            auto record = std::make_shared<AssistantRequestRecord>(base);
            record->outputText = reply;
            record->revision = 1;
            record->state = AssistantRequestState::completed;
            const auto wholeStart = std::chrono::steady_clock::now();
            whole.setRecord(std::move(record));
            whole.layout()->activate();
            whole.resize(cardWidth, whole.heightForWidth(cardWidth));
            wholeSeconds = Seconds(std::chrono::steady_clock::now() - wholeStart).count();
        }

        std::vector<double> sorted = frameSeconds;
        std::sort(sorted.begin(), sorted.end());
        const auto percentile = [&](double p) {
            return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
        };
        const std::size_t tenth = std::max<std::size_t>(1, frameSeconds.size() / 10);
        const double firstTenth =
            std::accumulate(frameSeconds.begin(), frameSeconds.begin() + static_cast<std::ptrdiff_t>(tenth), 0.0);
        const double lastTenth =
            std::accumulate(frameSeconds.end() - static_cast<std::ptrdiff_t>(tenth), frameSeconds.end(), 0.0);
        const double xCache = cacheSeconds > 0 ? cardSeconds / cacheSeconds : 0;
        const double growth = firstTenth > 0 ? lastTenth / firstTenth : 0;
        const double p95 = percentile(0.95);
        std::printf("card %.1f ms over the stream, bare render cache %.1f ms: %.2f (goal <= 3) %s\n",
                    cardSeconds * 1e3, cacheSeconds * 1e3, xCache, xCache <= 3 ? "MET" : "MISSED");
        std::printf("last 10%% of frames / first 10%%: %.2f (goal <= 1.5) %s\n", growth,
                    growth <= 1.5 ? "MET" : "MISSED");
        std::printf("per frame: median %.2f ms, 95th percentile %.2f ms (goal <= 4 ms) %s\n",
                    percentile(0.5) * 1e3, p95 * 1e3, p95 <= 4e-3 ? "MET" : "MISSED");

        state.SetIterationTime(cardSeconds);
        state.counters["frameMedianMs"] = percentile(0.5) * 1e3;
        state.counters["frameP95Ms"] = p95 * 1e3;
        state.counters["lastOverFirst"] = growth;
        state.counters["cardMs"] = cardSeconds * 1e3;
        state.counters["cacheMs"] = cacheSeconds * 1e3;
        state.counters["xCache"] = xCache;
        state.counters["evaluations"] = static_cast<double>(card.replyView()->evaluationCount());
        state.counters["frames"] = static_cast<double>(frameTexts.size());
        state.counters["paintMs"] = paintSeconds * 1e3;
        state.counters["wholeMs"] = wholeSeconds * 1e3;
    }
}

BENCHMARK(BM_RequestCardStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace nimbra

NIMBRA_GUI_BENCHMARK_MAIN();

#include <gtest/gtest.h>

#include <functional>

#include <QtCore/QPointer>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include "appcore/reply/AssistantTablePolicy.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/reply/AssistantCodeBlock.hpp"
#include "gui/reply/AssistantTableGrid.hpp"
#include "gui/reply/AssistantTableView.hpp"
#include "gui/reply/ReplyColumnLayout.hpp"
#include "gui/reply/ReplyTextLines.hpp"
#include "gui/reply/SidewaysScrollArea.hpp"
#include "ReplyWidgetTestSupport.hpp"

namespace nimbra::gui {
namespace {

using replytest::PacedView;

// How much one block widget has been laid out: the lines of text widgets,
// the cells of tables (a code block counts its code lines).
std::size_t layoutWork(QWidget* widget) {
    if (auto* lines = qobject_cast<ReplyTextLines*>(widget)) return lines->lineLayoutsForTesting();
    if (auto* code = qobject_cast<AssistantCodeBlock*>(widget)) return code->codeLines()->lineLayoutsForTesting();
    if (auto* table = qobject_cast<AssistantTableView*>(widget)) return table->grid()->cellLayoutsForTesting();
    return 0;
}

// How many times a block widget was handed content.
std::size_t contentUpdates(QWidget* widget) {
    if (auto* lines = qobject_cast<ReplyTextLines*>(widget)) return lines->contentUpdatesForTesting();
    if (auto* code = qobject_cast<AssistantCodeBlock*>(widget)) return code->contentUpdatesForTesting();
    if (auto* table = qobject_cast<AssistantTableView*>(widget)) return table->contentUpdatesForTesting();
    return 0;
}

struct StreamingCase {
    const char* name;
    std::string start;
    std::vector<std::string> deltas;
    std::size_t blocks; // at the end
};

void PrintTo(const StreamingCase& c, std::ostream* out) { *out << c.name; }

class AssistantResponseViewStreaming : public ::testing::TestWithParam<StreamingCase> {};

// While a reply streams, only the last block is touched: the widgets above it
// stay the same objects and are not laid out again, and every frame that
// changed something emits exactly one content change.
TEST_P(AssistantResponseViewStreaming, OnlyTheLastBlockWidgetChanges) {
    const StreamingCase& c = GetParam();
    PacedView paced;
    std::string text = c.start;
    paced.view->setText(text);
    ASSERT_EQ(paced.view->blockCount(), c.blocks);
    std::vector<QPointer<QWidget>> earlier;
    std::vector<std::size_t> work;
    std::vector<std::size_t> updates;
    for (std::size_t i = 0; i + 1 < c.blocks; ++i) {
        earlier.emplace_back(paced.view->blockWidget(i));
        work.push_back(layoutWork(paced.view->blockWidget(i)));
        updates.push_back(contentUpdates(paced.view->blockWidget(i)));
    }
    QPointer<QWidget> last = paced.view->blockWidget(c.blocks - 1);
    const std::size_t lastWork = layoutWork(last);
    const std::size_t lastUpdates = contentUpdates(last);
    const int changesBefore = paced.contentChanges;

    for (const std::string& delta : c.deltas) {
        text += delta;
        paced.view->setText(text);
        paced.nextFrame();
    }

    ASSERT_EQ(paced.view->blockCount(), c.blocks);
    for (std::size_t i = 0; i + 1 < c.blocks; ++i) {
        EXPECT_EQ(paced.view->blockWidget(i), earlier[i].data()) << "block " << i << " was replaced";
        EXPECT_EQ(layoutWork(earlier[i]), work[i]) << "block " << i << " was laid out again";
        EXPECT_EQ(contentUpdates(earlier[i]), updates[i]) << "block " << i << " was touched";
    }
    EXPECT_EQ(paced.view->blockWidget(c.blocks - 1), last.data());
    EXPECT_GT(layoutWork(last), lastWork);
    EXPECT_EQ(contentUpdates(last), lastUpdates + c.deltas.size()) << "one update per frame";
    EXPECT_EQ(paced.contentChanges - changesBefore, static_cast<int>(c.deltas.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssistantResponseViewStreaming,
    ::testing::Values(
        StreamingCase{"paragraphAfterHeading", "# Plan\n\nFirst *step*", {" and", " the **second**", "\nthird line"}, 2},
        StreamingCase{"openCodeAfterText",
                      "Intro text.\n\n## Code\n```python\ndef f():\n",
                      {"    return 1\n", "print(f", "())\n"},
                      3},
        StreamingCase{"tableGrowsByRows",
                      "Numbers:\n\n| a | b |\n|---|---:|\n| 1 | 2 |\n",
                      {"| 3 | 4 |\n", "| 5 | 6 |\n"},
                      2}),
    [](const ::testing::TestParamInfo<StreamingCase>& info) { return std::string(info.param.name); });

TEST(AssistantResponseViewStreamingTable, ANewRowIsTheOnlyOneLaidOut) {
    PacedView paced;
    std::string text = "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |\n";
    paced.view->setText(text);
    auto* table = qobject_cast<AssistantTableView*>(paced.view->blockWidget(0));
    ASSERT_NE(table, nullptr);
    const std::size_t before = table->grid()->cellLayoutsForTesting();
    text += "| 4 | 5 | 6 |\n";
    paced.view->setText(text);
    paced.nextFrame();
    EXPECT_EQ(table->grid()->rowCount(), 2u);
    EXPECT_EQ(table->grid()->cellLayoutsForTesting() - before, 3u);
}

TEST(AssistantResponseViewPacing, OneEvaluationPerFrameAndTheLastTextIsShown) {
    PacedView paced;
    paced.view->setText("First");
    EXPECT_EQ(paced.view->evaluationCount(), 1u) << "a new view shows its first text at once";

    paced.view->setText("First words");
    paced.view->setText("First words arrive");
    EXPECT_EQ(paced.view->evaluationCount(), 1u) << "later texts wait for a frame";
    paced.frames.tick(); // no time has passed since the first evaluation
    EXPECT_EQ(paced.view->evaluationCount(), 1u);

    paced.nextFrame();
    EXPECT_EQ(paced.view->evaluationCount(), 2u);
    auto* lines = qobject_cast<ReplyTextLines*>(paced.view->blockWidget(0));
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->text(), QStringLiteral("First words arrive")) << "the newest text replaced the pending one";

    paced.nextFrame();
    EXPECT_EQ(paced.view->evaluationCount(), 2u) << "nothing waits";
    EXPECT_EQ(paced.frames.waitingCount(), 0u);
}

TEST(AssistantResponseViewPacing, ASlowEvaluationKeepsTheNextThreeTimesItsDurationAway) {
    PacedView paced;
    // Every evaluation that changes the blocks takes 20 ms of the clock.
    QObject::connect(paced.view.get(), &AssistantResponseView::contentChanged,
                     [&] { paced.clock.advance(std::chrono::milliseconds(20)); });
    paced.view->setText("One");
    paced.view->setText("One two");
    paced.nextFrame(); // 17 ms after the end: too early
    EXPECT_EQ(paced.view->evaluationCount(), 1u);
    paced.clock.advance(std::chrono::milliseconds(40));
    paced.frames.tick(); // 57 ms after the end: still too early
    EXPECT_EQ(paced.view->evaluationCount(), 1u);
    paced.clock.advance(std::chrono::milliseconds(4));
    paced.frames.tick();
    EXPECT_EQ(paced.view->evaluationCount(), 2u);
    auto* lines = qobject_cast<ReplyTextLines*>(paced.view->blockWidget(0));
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->text(), QStringLiteral("One two"));
}

TEST(AssistantResponseViewPacing, TheSharedTimerRunsOnlyWhileAViewWaits) {
    ReplyFrameTimer frames(ReplyFrameTimer::Mode::automatic);
    ManualClock clock;
    AssistantResponseView view(clock, frames);
    view.setText("a");
    EXPECT_FALSE(frames.isRunning());
    view.setText("ab");
    EXPECT_TRUE(frames.isRunning());
    clock.advance(std::chrono::milliseconds(17));
    frames.tick();
    EXPECT_EQ(view.evaluationCount(), 2u);
    EXPECT_FALSE(frames.isRunning());
    view.setText("abc");
    EXPECT_TRUE(frames.isRunning());
}

TEST(AssistantResponseViewPacing, AViewGoneBeforeItsFrameIsNotCalled) {
    PacedView paced;
    ManualClock clock;
    auto other = std::make_unique<AssistantResponseView>(clock, paced.frames);
    other->setText("x");
    // The first view's evaluation deletes the second one mid-tick.
    paced.view->setText("a");
    paced.view->setText("ab");
    other->setText("xy");
    ASSERT_EQ(paced.frames.waitingCount(), 2u);
    QObject::connect(paced.view.get(), &AssistantResponseView::contentChanged, [&] { other.reset(); });
    clock.advance(std::chrono::milliseconds(17));
    paced.nextFrame();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(paced.frames.waitingCount(), 0u);
}

TEST(AssistantResponseViewLayout, BlocksAreFourteenPixelsApartAndFillTheWidth) {
    PacedView paced(500);
    paced.view->setText("Paragraph one.\n# Heading\n```\ncode\n```\n| h |\n|---|\n| c |\n\nLast.");
    ASSERT_EQ(paced.view->blockCount(), 5u);
    for (std::size_t i = 1; i < paced.view->blockCount(); ++i) {
        const QRect above = paced.view->blockWidget(i - 1)->geometry();
        const QRect below = paced.view->blockWidget(i)->geometry();
        EXPECT_EQ(below.top() - above.bottom() - 1, AssistantResponseView::blockSpacing) << "block " << i;
        EXPECT_EQ(below.left(), 0);
        EXPECT_EQ(below.width(), 500) << "block " << i;
    }
}

struct HeadingCase {
    int level;
    TextStyle style;
    QFont::Weight weight;
};

TEST(AssistantResponseViewHeadings, LevelsOneAndTwoShareOneStyleThreeToSixTheOther) {
    const HeadingCase cases[] = {
        {1, TextStyle::title3, QFont::DemiBold},   {2, TextStyle::title3, QFont::DemiBold},
        {3, TextStyle::headline, QFont::DemiBold}, {4, TextStyle::headline, QFont::DemiBold},
        {5, TextStyle::headline, QFont::DemiBold}, {6, TextStyle::headline, QFont::DemiBold},
    };
    for (const HeadingCase& c : cases) {
        SCOPED_TRACE(c.level);
        PacedView paced;
        paced.view->setText(std::string(static_cast<std::size_t>(c.level), '#') + " Title *here*");
        auto* heading = qobject_cast<ReplyTextLines*>(paced.view->blockWidget(0));
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->font().pixelSize(), TextStyles::metrics(c.style).pixelSize);
        EXPECT_EQ(heading->font().weight(), c.weight);
        EXPECT_EQ(heading->text(), QStringLiteral("Title here"));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(heading);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Heading);
        EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Title here"));
    }
}

// A block that changes kind (a paragraph line becomes a fence) gets a new
// widget; a shorter reply drops the widgets it no longer has.
TEST(AssistantResponseViewStreamingKinds, ChangedKindsAndFewerBlocksReplaceAndDropWidgets) {
    PacedView paced;
    paced.view->setText("Intro\n\n``");
    ASSERT_EQ(paced.view->blockCount(), 1u);
    paced.view->setText("Intro\n\n```js\nlet a");
    paced.nextFrame();
    ASSERT_EQ(paced.view->blockCount(), 2u);
    auto* code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(1));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->languageLabel()->text(), QStringLiteral("js"));
    paced.view->setText("Another reply");
    paced.nextFrame();
    ASSERT_EQ(paced.view->blockCount(), 1u);
    auto* lines = qobject_cast<ReplyTextLines*>(paced.view->blockWidget(0));
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->text(), QStringLiteral("Another reply"));
}

// A streamed frame measures and places only the blocks from the first one
// whose height changed; the blocks stay stacked 14 pixels apart, each as
// high as it asks to be at the view's width, whatever changed.
TEST(AssistantResponseViewLayout, AFrameMeasuresAndPlacesOnlyFromTheFirstBlockThatChanged) {
    PacedView paced(500);
    std::string text;
    // Thirty headings (a block each), then a paragraph.
    for (int i = 0; i < 30; ++i) text += "# Heading " + std::to_string(i) + "\n";
    text += "The last one";
    paced.view->setText(text);
    const std::size_t blocks = paced.view->blockCount();
    ASSERT_EQ(blocks, 31u);
    const ReplyColumnLayout* column = paced.view->columnForTesting();
    const std::string words = " and then some more words that wrap onto another line of the paragraph";

    struct Step {
        const char* name;
        std::function<void(std::string&)> change;
        int width;
        std::size_t fewest; // blocks measured (and placed) anew
        std::size_t most;
    };
    const Step steps[] = {
        {"a word added to the last block: its height stays", [](std::string& t) { t += " more"; }, 500, 0, 2},
        {"the last block wraps onto more lines", [&](std::string& t) { t += words + words; }, 500, 1, 2},
        {"the first block grows: every block moves", [&](std::string& t) { t.insert(t.find("\n"), words + words); },
         500, blocks, 2 * blocks},
        {"an unchanged text on a narrower view", [](std::string&) {}, 300, blocks, 2 * blocks},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t measured = column->measurementsForTesting();
        const std::size_t placed = column->placementsForTesting();
        step.change(text);
        paced.view->resize(step.width, 400);
        paced.view->setText(text);
        paced.nextFrame();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_GE(column->measurementsForTesting() - measured, step.fewest);
        EXPECT_LE(column->measurementsForTesting() - measured, step.most);
        EXPECT_GE(column->placementsForTesting() - placed, step.fewest);
        EXPECT_LE(column->placementsForTesting() - placed, step.most);
        ASSERT_EQ(paced.view->blockCount(), blocks);
        for (std::size_t i = 0; i < blocks; ++i) {
            QWidget* block = paced.view->blockWidget(i);
            EXPECT_EQ(block->width(), step.width) << "block " << i;
            EXPECT_EQ(block->height(), block->heightForWidth(step.width)) << "block " << i;
            if (i > 0) {
                EXPECT_EQ(block->y(), paced.view->blockWidget(i - 1)->geometry().bottom() + 1 +
                                          AssistantResponseView::blockSpacing)
                    << "block " << i;
            }
        }
    }
}


// A frame's check for blocks that changed size asks only the blocks that
// may have: the one the stream changed, not every block of a long reply.
// A settled block that changes size on its own (its font) is still heard
// of: it and the blocks below it are placed again.
TEST(AssistantResponseViewLayout, AFramesSizeCheckAsksOnlyTheBlocksThatMayHaveChanged) {
    PacedView paced(500);
    std::string text;
    for (int i = 0; i < 60; ++i) text += "# Heading " + std::to_string(i) + "\n";
    text += "The last one";
    paced.view->setText(text);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ASSERT_EQ(paced.view->blockCount(), 61u);
    const ReplyColumnLayout* column = paced.view->columnForTesting();
    for (int frame = 0; frame < 5; ++frame) {
        const std::size_t checked = column->checksForTesting();
        text += " and a few more words of the last paragraph";
        paced.view->setText(text);
        paced.nextFrame();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_LE(column->checksForTesting() - checked, 4u) << "frame " << frame;
    }

    QWidget* settled = paced.view->blockWidget(3);
    const int before = settled->height();
    QFont larger = settled->font();
    larger.setPixelSize(40);
    settled->setFont(larger);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_GT(settled->height(), before);
    EXPECT_EQ(settled->height(), settled->heightForWidth(500));
    for (std::size_t i = 4; i < paced.view->blockCount(); ++i) {
        EXPECT_EQ(paced.view->blockWidget(i)->y(), paced.view->blockWidget(i - 1)->geometry().bottom() + 1 +
                                                        AssistantResponseView::blockSpacing)
            << "block " << i;
    }
    EXPECT_EQ(paced.view->heightForWidth(500), paced.view->blockWidget(60)->geometry().bottom() + 1);
}

// The column keeps each block's height for the width and text it measured:
// a narrower view, a longer text and a shorter one each give every block the
// height it asks for then, stacked 14 pixels apart, and the view as high as
// its column (a paragraph wraps; a code block grows by whole lines).
TEST(AssistantResponseViewLayout, ABlocksHeightFollowsItsWidthAndItsText) {
    // +1: taller than at the step before, -1: lower, 0: the same.
    struct Step {
        const char* name;
        std::string text;
        int width;
        int paragraph;
        int code;
    };
    const std::string words = "words that wrap onto another line of the paragraph when the view is narrow enough ";
    const std::string shortCode = "```\nlet a = 1\n```\n\n";
    const std::string longCode = "```\nlet a = 1\nlet b = 2\nlet c = 3\n```\n\n";
    const Step steps[] = {
        {"first text", "First paragraph.\n\n" + shortCode + "Last paragraph.", 600, 0, 0},
        {"a longer paragraph", "First paragraph, " + words + words + "\n\n" + shortCode + "Last.", 600, 1, 0},
        {"the same text narrower", "First paragraph, " + words + words + "\n\n" + shortCode + "Last.", 220, 1, 0},
        {"more code lines", "First paragraph, " + words + words + "\n\n" + longCode + "Last.", 220, 0, 1},
        {"short text, wider", "First.\n\n" + shortCode + "Last.", 500, -1, -1},
    };
    PacedView paced(600);
    std::vector<int> before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        paced.view->resize(step.width, 400);
        paced.view->setText(step.text);
        paced.nextFrame();
        ASSERT_EQ(paced.view->blockCount(), 3u);
        ASSERT_NE(qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(1)), nullptr);
        std::vector<int> heights;
        int bottom = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            QWidget* block = paced.view->blockWidget(i);
            EXPECT_EQ(block->width(), step.width) << "block " << i;
            EXPECT_EQ(block->height(), block->heightForWidth(step.width)) << "block " << i;
            EXPECT_GT(block->height(), 0) << "block " << i;
            EXPECT_EQ(block->y(), i == 0 ? 0 : bottom + AssistantResponseView::blockSpacing) << "block " << i;
            bottom = block->geometry().bottom() + 1;
            heights.push_back(block->height());
        }
        EXPECT_EQ(paced.view->heightForWidth(step.width), bottom);
        if (!before.empty()) {
            const auto compare = [](int now, int was) { return now > was ? 1 : now < was ? -1 : 0; };
            EXPECT_EQ(compare(heights[0], before[0]), step.paragraph);
            EXPECT_EQ(compare(heights[1], before[1]), step.code);
        }
        before = heights;
    }
}

// A finished reply handed to a new view (a card opened on a stored reply)
// arrives before the layout above has given the view its width. Its blocks
// are laid out once, at the width they show at: never first at Qt's default
// width or at a guessed one, which would shape a long reply twice.
TEST(AssistantResponseViewLayout, AReplyGivenBeforeTheViewIsPlacedIsLaidOutOnceAtItsWidth) {
    std::string text = "# Plan\n\n";
    const std::string sentence = "Keep the state small, write it down and check it twice before anyone reads it. ";
    for (int i = 0; i < 6; ++i) text += sentence + sentence + sentence + "\n\n";
    text += "```python\ndef step(items):\n    return 0\n```\n\nThe end.";

    // A card that is already on the screen, and one made with its reply
    // before it is shown (a chat opening on stored replies).
    for (const bool shownFirst : {true, false}) {
        SCOPED_TRACE(shownFirst ? "card shown first" : "card shown after");
        ManualClock clock;
        ReplyFrameTimer frames(ReplyFrameTimer::Mode::manual);
        QWidget card;
        auto* column = new QVBoxLayout(&card);
        column->setContentsMargins(12, 12, 12, 12);
        // Top-aligned, as a card's column is: Qt then bounds the column by
        // its size hint, which must not be a guess made before the width.
        column->setAlignment(Qt::AlignTop);
        column->addWidget(new QLabel(QStringLiteral("Question")));
        if (shownFirst) {
            card.resize(720, 600);
            card.show();
            QApplication::processEvents();
        }
        auto* view = new AssistantResponseView(clock, frames, &card);
        column->insertWidget(1, view);
        view->setText(text);
        if (!shownFirst) {
            card.resize(720, 600);
            card.show();
        }
        QApplication::processEvents();

        ASSERT_EQ(view->width(), 720 - 24);
        EXPECT_EQ(view->height(), view->heightForWidth(view->width())) << "the layout above gives it its whole height";
        ASSERT_EQ(view->blockCount(), 4u) << "heading, prose, code, prose";
        for (std::size_t i = 0; i < view->blockCount(); ++i) {
            auto* lines = qobject_cast<ReplyTextLines*>(view->blockWidget(i));
            if (lines == nullptr) continue;
            SCOPED_TRACE("block " + std::to_string(i));
            EXPECT_EQ(lines->width(), view->width());
            EXPECT_EQ(lines->lineLayoutsForTesting(), lines->lineCount()) << "each line laid out once";
            // The text joins its lines with line breaks, which are not shaped.
            EXPECT_EQ(lines->shapedCharactersForTesting(),
                      static_cast<std::size_t>(lines->text().size()) - (lines->lineCount() - 1))
                << "each character shaped once";
            EXPECT_EQ(lines->height(), lines->heightForWidth(view->width()));
        }
        EXPECT_GT(qobject_cast<ReplyTextLines*>(view->blockWidget(1))->visualLinesForTesting().size(), 1u)
            << "the paragraphs wrap at the view's width";
    }
}

} // namespace
} // namespace nimbra::gui

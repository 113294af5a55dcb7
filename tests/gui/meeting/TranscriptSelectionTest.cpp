// Selecting transcript text with the mouse and copying it: a drag across two
// blocks, a double-clicked word, Shift+click, Ctrl+C and the lines' "Copy"
// item (a live line too), the selection painted in the highlight colour, kept
// when lines are appended and dropped when its lines leave the timeline.

#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>

#include "gui/meeting/TranscriptListArea.hpp"

namespace nimbra::gui::transcriptselectiontest {
namespace {

TimelineEntry finalLine(const char* id, double offset, const char* source, const char* text) {
    return {id, offset, text, TimelineEntry::Kind::speech(source, false)};
}

// Blocks: [A, B] from the microphone, [C] from the computer, [D] live.
SharedList<TimelineEntry> meeting() {
    return SharedList<TimelineEntry>({
        finalLine("A", 0, "Microphone", "Good morning everyone."),
        finalLine("B", 2, "Microphone", "Let us start with the budget."),
        finalLine("C", 5, "Computer audio", "Thanks, the numbers are ready."),
        {"D", 6, "still talking about", TimelineEntry::Kind::speech("Computer audio", true)},
    });
}

class NeverQuiet final : public TranscriptQuietTimer {
public:
    void restart(std::function<void()>) override {}
    void stop() override {}
};

class TranscriptSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        list = std::make_unique<TranscriptListArea>(std::make_unique<NeverQuiet>());
        QPalette palette = list->palette();
        palette.setColor(QPalette::Highlight, highlight);
        list->setPalette(palette);
        list->resize(700, 400);
        list->show();
        list->setTimeline(timeline, CapturePhase::recording);
        QGuiApplication::clipboard()->clear();
    }

    QPoint at(const char* line, int offset) {
        const auto point = list->pointOfText(line, offset);
        EXPECT_TRUE(point) << line << " " << offset;
        return point.value_or(QPoint());
    }
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, from);
        QTest::mouseMove(list->viewport(), (from + to) / 2);
        QTest::mouseMove(list->viewport(), to);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, to);
    }
    void copy() { QTest::keyClick(list.get(), Qt::Key_C, Qt::ControlModifier); }
    static std::string clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }
    // How many pixels of the viewport show the highlight colour.
    int highlighted() {
        const QImage image = list->viewport()->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y) == highlight ? 1 : 0;
        }
        return count;
    }

    const QColor highlight{255, 0, 200};
    SharedList<TimelineEntry> timeline = meeting();
    std::unique_ptr<TranscriptListArea> list;
};

TEST_F(TranscriptSelectionTest, ADragAcrossTwoBlocksCopiesTheTextBetween) {
    EXPECT_EQ(highlighted(), 0);
    drag(at("B", 7), at("C", 6));
    EXPECT_EQ(list->selectedText().toStdString(), "start with the budget.\nThanks");
    EXPECT_GT(highlighted(), 0) << "the selection is not painted in the highlight colour";
    copy();
    EXPECT_EQ(clipboard(), "start with the budget.\nThanks");

    // Dragged backwards: the same text.
    drag(at("C", 6), at("B", 7));
    EXPECT_EQ(list->selectedText().toStdString(), "start with the budget.\nThanks");

    // A plain click leaves no selection, and copying then keeps the clipboard.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at("A", 3));
    EXPECT_FALSE(list->hasSelection());
    EXPECT_EQ(highlighted(), 0);
    copy();
    EXPECT_EQ(clipboard(), "start with the budget.\nThanks");
}

TEST_F(TranscriptSelectionTest, ADoubleClickSelectsAWordAndShiftClickExtends) {
    struct Case {
        const char* line;
        int offset;
        const char* word;
    };
    // "Let us start with the budget.": inside a word, at its first and at its last letter.
    for (const Case& c : {Case{"B", 24, "budget"}, Case{"B", 7, "start"}, Case{"B", 12, "start"},
                          Case{"C", 2, "Thanks"}}) {
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at(c.line, c.offset));
        EXPECT_EQ(list->selectedText().toStdString(), c.word) << c.line << " " << c.offset;
    }

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at("A", 5));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier, at("B", 6));
    EXPECT_EQ(list->selectedText().toStdString(), "morning everyone.\nLet us");
    // Extending again moves the same end; the anchor stays.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier, at("A", 12));
    EXPECT_EQ(list->selectedText().toStdString(), "morning");
}

TEST_F(TranscriptSelectionTest, ALiveLineIsCopiedWholeOrInPart) {
    // Nothing selected: "Copy" takes the whole line under the pointer.
    {
        std::unique_ptr<QMenu> menu(list->menuAt(at("D", 2), nullptr));
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Copy"));
        menu->actions()[0]->trigger();
        EXPECT_EQ(clipboard(), "still talking about");
    }
    // Part of it selected: "Copy" and Ctrl+C take the selection.
    drag(at("D", 6), at("D", 13));
    std::unique_ptr<QMenu> menu(list->menuAt(at("D", 2), nullptr));
    menu->actions()[0]->trigger();
    EXPECT_EQ(clipboard(), "talking");
    QGuiApplication::clipboard()->clear();
    copy();
    EXPECT_EQ(clipboard(), "talking");

    // Ctrl+A takes every speech line.
    QTest::keyClick(list.get(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(list->selectedText().toStdString(),
              "Good morning everyone.\nLet us start with the budget.\nThanks, the numbers are ready.\nstill talking about");
}

TEST_F(TranscriptSelectionTest, TheSelectionStaysWhileLinesAreAddedAndGoesWithItsLines) {
    // "numbers" in C, whose block the next final line joins and regroups.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at("C", 14));
    ASSERT_EQ(list->selectedText().toStdString(), "numbers");

    // The live tail becomes final and a new live line follows.
    SharedList<TimelineEntry> next = timeline.prefix(3);
    next.push_back(finalLine("E", 6, "Computer audio", "We spent less than planned."));
    next.push_back({"F", 9, "and next", TimelineEntry::Kind::speech("Computer audio", true)});
    list->setTimeline(next, CapturePhase::recording);
    ASSERT_EQ(list->blocks().size(), 3u);
    ASSERT_EQ(list->blocks()[1].entries.size(), 2u) << "E joined C's block";
    EXPECT_EQ(list->selectedText().toStdString(), "numbers");
    EXPECT_GT(highlighted(), 0);

    // A selection from B into the live line F goes when F turns final (a new line).
    drag(at("B", 22), at("F", 3));
    ASSERT_EQ(list->selectedText().toStdString(),
              "budget.\nThanks, the numbers are ready.\nWe spent less than planned.\nand");
    SharedList<TimelineEntry> later = next.prefix(4);
    later.push_back(finalLine("G", 9, "Computer audio", "And next quarter too."));
    list->setTimeline(later, CapturePhase::recording);
    EXPECT_FALSE(list->hasSelection());
    EXPECT_EQ(highlighted(), 0);
}

} // namespace
} // namespace nimbra::gui::transcriptselectiontest

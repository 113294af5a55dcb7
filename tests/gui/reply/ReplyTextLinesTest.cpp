#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "gui/reply/ReplyTextLines.hpp"
#include "ReplyWidgetTestSupport.hpp"

namespace nimbra::gui {

// Laid-out lines read as text in a failure.
void PrintTo(const ReplyTextLines::VisualLine& line, std::ostream* out) {
    *out << "{line " << line.line << " from " << line.start << " length " << line.length << " top " << line.top << "}";
}

namespace {

// A shown wrapping text widget with `text`, 400 pixels wide.
std::unique_ptr<ReplyTextLines> shownLines(std::string_view text) {
    auto lines = std::make_unique<ReplyTextLines>(ReplyTextLines::Wrapping::wrap);
    lines->setPlainText(text);
    lines->resize(400, lines->heightForWidth(400));
    lines->show();
    return lines;
}

int lineHeight(const ReplyTextLines& lines) { return QFontMetrics(lines.font()).height(); }

TEST(ReplyTextLinesSelection, ADragAcrossTwoLinesCopiesTheirExactText) {
    auto lines = shownLines("first line, with  two spaces\nsecond line ✓\nthird");
    const int h = lineHeight(*lines);
    replytest::fillClipboardWithRichData();
    replytest::drag(lines.get(), QPointF(0, h / 2.0), QPointF(399, h * 1.5));
    EXPECT_EQ(lines->selectedText(), QStringLiteral("first line, with  two spaces\nsecond line ✓"));

    QTest::keyClick(lines.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first line, with  two spaces\nsecond line ✓"));
    EXPECT_EQ(replytest::clipboardFormats(), QStringList{QStringLiteral("text/plain")});
}

TEST(ReplyTextLinesSelection, ADragUpwardsSelectsTheSameText) {
    auto lines = shownLines("alpha\nbeta\ngamma");
    const int h = lineHeight(*lines);
    replytest::drag(lines.get(), QPointF(399, h * 1.5), QPointF(0, h / 2.0));
    EXPECT_EQ(lines->selectedText(), QStringLiteral("alpha\nbeta"));
}

TEST(ReplyTextLinesSelection, TheKeyboardExtendsTheSelectionAcrossLines) {
    auto lines = shownLines("ab\ncd");
    lines->setFocus();
    QTest::keyClick(lines.get(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(lines.get(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(lines->selectedText(), QStringLiteral("ab\nc"));
    QTest::keyClick(lines.get(), Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(lines->selectedText(), QStringLiteral("ab\ncd"));
    QTest::keyClick(lines.get(), Qt::Key_Left);
    EXPECT_FALSE(lines->hasSelection());
    QTest::keyClick(lines.get(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(lines->selectedText(), QStringLiteral("ab\ncd"));
}

// A selection over text that is replaced keeps only what still exists.
TEST(ReplyTextLinesSelection, ASelectionShrinksWithItsText) {
    auto lines = shownLines("first line\nsecond line");
    lines->selectAll();
    lines->setPlainText("first\nsec");
    EXPECT_EQ(lines->selectedText(), QStringLiteral("first\nsec"));
    lines->setPlainText("fir");
    EXPECT_EQ(lines->selectedText(), QStringLiteral("fir"));
}

// The context menu's "Copy" copies the selection through the clipboard as
// one plain string; without a selection it is disabled.
TEST(ReplyTextLinesContextMenu, CopyPutsTheSelectionOnTheClipboard) {
    auto lines = shownLines("one *two*\nthree");
    QTest::keyClick(lines.get(), Qt::Key_A, Qt::ControlModifier);
    replytest::fillClipboardWithRichData();

    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), lines->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(lines.get(), &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    QAction* copy = menu->actions().front();
    EXPECT_EQ(copy->text(), QStringLiteral("Copy"));
    ASSERT_TRUE(copy->isEnabled());
    copy->trigger();
    menu->close();

    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("one *two*\nthree"));
    EXPECT_EQ(replytest::clipboardFormats(), QStringList{QStringLiteral("text/plain")});

    lines->clearSelection();
    QApplication::sendEvent(lines.get(), &event);
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_FALSE(menu->actions().front()->isEnabled());
    menu->close();
}

// Only lines whose text or runs changed are laid out again; a new width lays
// out every line (wrapping depends on it).
TEST(ReplyTextLinesLayout, OnlyChangedLinesAreLaidOutAgain) {
    auto lines = shownLines("one\ntwo\nthree");
    const std::size_t start = lines->lineLayoutsForTesting();
    lines->setPlainText("one\ntwo\nthree");
    EXPECT_EQ(lines->lineLayoutsForTesting(), start);
    lines->setPlainText("one\ntwo\nthree and more\nfour");
    EXPECT_EQ(lines->lineLayoutsForTesting(), start + 2);
    // The same characters with a style are a changed line.
    lines->setStyledText(ChunkedStyledText(AssistantResponseParser::inlineText("one\n**two**\nthree and more\nfour")));
    EXPECT_EQ(lines->lineLayoutsForTesting(), start + 3);
    EXPECT_EQ(lines->text(), QStringLiteral("one\ntwo\nthree and more\nfour"));
    lines->resize(200, lines->heightForWidth(200));
    EXPECT_EQ(lines->lineLayoutsForTesting(), start + 7);
}

TEST(ReplyTextLinesLayout, TextWrapsToTheWidthAndBlankLinesKeepTheirHeight) {
    auto lines = shownLines("word word word word word word word word word word word word word word word word");
    const int h = lineHeight(*lines);
    EXPECT_GE(lines->heightForWidth(100), 4 * h);
    EXPECT_LE(lines->heightForWidth(100000), h + 2);
    auto spaced = shownLines("a\n\n\nb");
    EXPECT_GE(spaced->heightForWidth(400), 4 * h - 2);
}

// A paragraph streamed a few bytes at a time (styled runs opening and
// closing on the way, so some updates are not appends) against a fresh
// widget given the same text: the same lines, breaks and tops at every step
// and at several widths, and the same pixels at the end, selected or not. Words
// written right to left (whose digits resolve by what comes before them)
// are laid out whole each time.
struct StreamedParagraphCase {
    int width;
    bool rightToLeftWords;
};

class ReplyTextLinesStreaming : public ::testing::TestWithParam<StreamedParagraphCase> {};

TEST_P(ReplyTextLinesStreaming, AGrowingParagraphBreaksAsAFreshLayout) {
    const int width = GetParam().width;
    std::string paragraph;
    for (int i = 0; paragraph.size() < 1500; ++i) {
        paragraph += "The *plan* for part " + std::to_string(i) + " is **simple**: keep `state` small, ";
        paragraph += i % 3 == 0 ? "Verschlüsselungsschlüsselverwaltungssystemübersicht, " : "write it down ✓. ";
        if (GetParam().rightToLeftWords && i % 4 == 1) paragraph += "שלום עולם 123 مرحبا 45, ";
    }
    auto streamed = std::make_unique<ReplyTextLines>(ReplyTextLines::Wrapping::wrap);
    streamed->resize(width, 10);
    streamed->show();
    std::size_t wholeShaping = 0;
    for (std::size_t end = 3; end < paragraph.size() + 3; end += 3) {
        end = std::min(end, paragraph.size());
        // Never cut a UTF-8 sequence: the render cache hands over whole characters.
        while (end < paragraph.size() && (static_cast<unsigned char>(paragraph[end]) & 0xC0) == 0x80) ++end;
        const auto text = ChunkedStyledText(AssistantResponseParser::inlineText(paragraph.substr(0, end)));
        streamed->setStyledText(text);
        ReplyTextLines fresh(ReplyTextLines::Wrapping::wrap);
        fresh.setStyledText(text);
        fresh.resize(width, 10);
        ASSERT_EQ(streamed->visualLinesForTesting(), fresh.visualLinesForTesting()) << "after " << end << " bytes";
        ASSERT_EQ(streamed->heightForWidth(width), fresh.heightForWidth(width)) << "after " << end << " bytes";
        wholeShaping += fresh.shapedCharactersForTesting();
    }
    // Appending shapes the last line again, not the whole paragraph (a
    // closing style marker changes the text before: that step shapes all).
    if (!GetParam().rightToLeftWords) {
        EXPECT_LT(streamed->shapedCharactersForTesting() * 3, wholeShaping);
    }

    ReplyTextLines fresh(ReplyTextLines::Wrapping::wrap);
    fresh.setStyledText(ChunkedStyledText(AssistantResponseParser::inlineText(paragraph)));
    const int height = fresh.heightForWidth(width);
    fresh.resize(width, height);
    streamed->resize(width, height);
    EXPECT_EQ(streamed->grab().toImage(), fresh.grab().toImage());
    streamed->selectAll();
    fresh.selectAll();
    EXPECT_EQ(streamed->grab().toImage(), fresh.grab().toImage());
}

INSTANTIATE_TEST_SUITE_P(Widths, ReplyTextLinesStreaming,
                         ::testing::Values(StreamedParagraphCase{97, false}, StreamedParagraphCase{260, false},
                                           StreamedParagraphCase{413, false}, StreamedParagraphCase{696, false},
                                           StreamedParagraphCase{260, true}, StreamedParagraphCase{696, true}));

// Selection, keyboard steps and copying cross the places where a streamed
// paragraph keeps its settled lines apart from its last one.
TEST(ReplyTextLinesStreamingSelection, SelectionAndCopyCrossSettledLines) {
    auto lines = std::make_unique<ReplyTextLines>(ReplyTextLines::Wrapping::wrap);
    lines->resize(200, 10);
    lines->show();
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "word" + std::to_string(i) + " ";
        lines->setPlainText(text + "tail");
    }
    const QString whole = QString::fromStdString(text + "tail");
    const std::vector<ReplyTextLines::VisualLine> visual = lines->visualLinesForTesting();
    ASSERT_GE(visual.size(), 4U);
    lines->resize(200, lines->heightForWidth(200));

    replytest::fillClipboardWithRichData();
    const qreal top = visual[1].top + 2;
    const qreal bottom = visual[visual.size() - 1].top + 2;
    replytest::drag(lines.get(), QPointF(0, top), QPointF(199, bottom));
    EXPECT_EQ(lines->selectedText(), whole.mid(visual[1].start));
    QTest::keyClick(lines.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), whole.mid(visual[1].start));

    // Stepping one character back and forth across each line start.
    for (std::size_t n = 1; n < visual.size(); ++n) {
        replytest::drag(lines.get(), QPointF(0, visual[n].top + 2), QPointF(0, visual[n].top + 2));
        lines->setFocus();
        QTest::keyClick(lines.get(), Qt::Key_Left, Qt::ShiftModifier);
        EXPECT_EQ(lines->selectedText(), whole.mid(visual[n].start - 1, 1)) << "line " << n;
        QTest::keyClick(lines.get(), Qt::Key_Right);
        QTest::keyClick(lines.get(), Qt::Key_Right, Qt::ShiftModifier);
        EXPECT_EQ(lines->selectedText(), whole.mid(visual[n].start, 1)) << "line " << n;
    }
}

// A text widget that notes the area of each paint.
class PaintCountingLines : public ReplyTextLines {
public:
    using ReplyTextLines::ReplyTextLines;
    std::vector<QRect> painted;

protected:
    void paintEvent(QPaintEvent* event) override {
        painted.push_back(event->rect());
        ReplyTextLines::paintEvent(event);
    }
};

// A streamed update that appends to the last line repaints that line, not
// the lines above it, whether it stays as high or gains a line.
TEST(ReplyTextLinesPainting, AppendingRepaintsOnlyFromTheLastLine) {
    // Inside a window, as in a reply (a window repaints whole when resized).
    QWidget window;
    window.resize(300, 600);
    auto& lines = *new PaintCountingLines(ReplyTextLines::Wrapping::wrap, &window);
    std::string text = "A first line that stays.\n";
    for (int i = 0; i < 30; ++i) text += "word ";
    text += "end";
    lines.setPlainText(text);
    lines.resize(300, lines.heightForWidth(300));
    window.show();
    QApplication::processEvents();
    for (const std::string& added : {std::string(" x"), std::string(" and some more words to wrap the line onto another")}) {
        const std::vector<ReplyTextLines::VisualLine> before = lines.visualLinesForTesting();
        ASSERT_GE(before.size(), 3U);
        lines.painted.clear();
        text += added;
        lines.setPlainText(text);
        lines.resize(300, lines.heightForWidth(300));
        QApplication::processEvents();
        ASSERT_FALSE(lines.painted.empty()) << added;
        for (const QRect& rect : lines.painted) {
            EXPECT_GE(rect.top(), static_cast<int>(before.back().top)) << added;
            EXPECT_EQ(rect.width(), 300) << added;
        }
    }
}

} // namespace
} // namespace nimbra::gui

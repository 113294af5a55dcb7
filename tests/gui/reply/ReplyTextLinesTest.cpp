#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QMenu>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "gui/reply/ReplyTextLines.hpp"
#include "ReplyWidgetTestSupport.hpp"

namespace nimbra::gui {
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

} // namespace
} // namespace nimbra::gui

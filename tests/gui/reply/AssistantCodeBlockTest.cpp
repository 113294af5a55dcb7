/*
 * Checks how a code block of a reply shows, scrolls and copies its code, always through the view
 * that builds it from Markdown text. A test sets text on a PacedView, casts the block widget to
 * AssistantCodeBlock and then reads its header, lines and scroll area or sends them clicks, keys
 * and wheel turns. The first text shows at once; a later one waits until nextFrame(). Geometry is
 * read only after processEvents() has let pending layout run.
 */
#include <gtest/gtest.h>

#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include "gui/reply/AssistantCodeBlock.hpp"
#include "gui/reply/ReplyTextLines.hpp"
#include "gui/reply/SidewaysScrollArea.hpp"
#include "ReplyWidgetTestSupport.hpp"

namespace nimbra::gui {
namespace {

using replytest::PacedView;

// One reply and what its first code block must give: label is the header's text, copied the
// clipboard's text after the click. The reply is UTF-8 and the expectations are QStrings, so the
// non-ASCII case also covers the conversion, with an emoji that takes two UTF-16 units.
struct CopyCodeCase {
    const char* name;
    std::string reply;
    QString label;
    QString copied;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CopyCodeCase; a failure then prints the case's name instead of the object's bytes.
void PrintTo(const CopyCodeCase& c, std::ostream* out) { *out << c.name; }

class AssistantCodeBlockCopy : public ::testing::TestWithParam<CopyCodeCase> {};

// "Copy code" leaves exactly the parsed code on the clipboard, as its only
// (plain text) value: no fences, no language, no colours.
TEST_P(AssistantCodeBlockCopy, CopiesTheCodeAsParsedAsOnePlainString) {
    const CopyCodeCase& c = GetParam();
    PacedView paced;
    paced.view->setText(c.reply);
    AssistantCodeBlock* code = nullptr;
    // The code is not always block 0: in "closedWithLanguage" the paragraph "Run:" comes first.
    // The cast gives null for other widgets, so the loop stops at the first code block.
    for (std::size_t i = 0; i < paced.view->blockCount() && code == nullptr; ++i) {
        code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(i));
    }
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->languageLabel()->text(), c.label);
    // Puts several formats on the clipboard before the click, so that the format check below fails
    // if the button leaves them there or only adds its text to them.
    replytest::fillClipboardWithRichData();

    QTest::mouseClick(code->copyButton(), Qt::LeftButton);

    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied);
    EXPECT_EQ(replytest::clipboardFormats(), QStringList{QStringLiteral("text/plain")});
}

// The label is the first word after the fence ("Python3 extra" gives "Python3"), or "Code" without
// one. A closed fence keeps the line break before it, while an unclosed one ends where the text
// ends. A fence indented by two spaces takes up to two from its lines: three before "b = 2" leave
// one, four before "c" leave two. Case names become test names, so they must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssistantCodeBlockCopy,
    ::testing::Values(
        CopyCodeCase{"closedWithLanguage", "Run:\n\n```sql\nSELECT 1;\nSELECT 2;\n```\nDone.", "sql",
                     "SELECT 1;\nSELECT 2;\n"},
        CopyCodeCase{"unclosedWithoutLanguage", "```\nline one\n  line two", "Code", "line one\n  line two"},
        CopyCodeCase{"indentedFenceLosesItsIndentation", "  ~~~ Python3 extra\n  a = 1\n   b = 2\n    c\n  ~~~",
                     "Python3", "a = 1\n b = 2\n  c\n"},
        CopyCodeCase{"nonAsciiCode", "```js\nconst s = \"héllo ✓ 😀\";\n```", "js",
                     QStringLiteral("const s = \"héllo ✓ 😀\";\n")}),
    [](const ::testing::TestParamInfo<CopyCodeCase>& info) { return std::string(info.param.name); });

TEST(AssistantCodeBlockCopyStreaming, CopiesWhatIsShownAtTheClick) {
    PacedView paced;
    std::string text = "```py\nprint(1)\n";
    paced.view->setText(text);
    auto* code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(0));
    ASSERT_NE(code, nullptr);
    // The fence is still open, so the copied code ends at "print(2)" without a line break. The
    // widget pointer taken above is used again after the frame: the block must be updated in
    // place, not replaced.
    text += "print(2)";
    paced.view->setText(text);
    paced.nextFrame();
    QTest::mouseClick(code->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("print(1)\nprint(2)"));
}

TEST(AssistantCodeBlockEmpty, ShowsItsHeaderWithTheCopyButtonDisabled) {
    PacedView paced;
    paced.view->setText("```rust\n");
    auto* code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(0));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->languageLabel()->text(), QStringLiteral("rust"));
    EXPECT_FALSE(code->copyButton()->isEnabled());
    EXPECT_EQ(code->copyButton()->text(), QStringLiteral("Copy code"));
    EXPECT_FALSE(code->copyButton()->icon().isNull());
    // The clipboard needs a known text beforehand; without it, an unchanged clipboard could not be
    // told from one the click had overwritten.
    replytest::fillClipboardWithRichData();
    QTest::mouseClick(code->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("old")) << "a disabled button copies nothing";
}

// A long line scrolls sideways: the code keeps one line and its natural
// width, the block keeps the view's width.
TEST(AssistantCodeBlockLongLine, ScrollsInsteadOfWrapping) {
    PacedView paced(400);
    const std::string longLine(300, 'x');
    paced.view->setText("```\n" + longLine + "\nshort\n```");
    auto* code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(0));
    ASSERT_NE(code, nullptr);
    // Widths, heights and the bar's range are settled by the layout, which may still be pending
    // after setText().
    QApplication::processEvents();
    EXPECT_EQ(code->width(), 400);
    ReplyTextLines* lines = code->codeLines();
    EXPECT_EQ(lines->lineCount(), 2u) << "the closed fence's final line break shows no empty line";
    const QFontMetrics metrics(lines->font());
    EXPECT_GE(lines->width(), metrics.horizontalAdvance(QString(300, QLatin1Char('x'))));
    // One wrap of the long line would add at least a third line's height; the 2 pixels only allow
    // for rounding.
    EXPECT_LE(lines->height(), 2 * metrics.lineSpacing() + 2) << "two lines, unwrapped";
    QScrollBar* bar = code->codeScrollArea()->horizontalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_TRUE(bar->isVisible());
    // Not an equality as in the short case, since the visible scroll bar may take height of its
    // own.
    EXPECT_GE(code->codeScrollArea()->height(), lines->height()) << "the whole code shows: no height limit";
}

TEST(AssistantCodeBlockShortCode, NeitherScrollsNorWraps) {
    PacedView paced(600);
    paced.view->setText("```go\nfmt.Println(\"hi\")\n```");
    auto* code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(0));
    ASSERT_NE(code, nullptr);
    QApplication::processEvents();
    EXPECT_EQ(code->codeScrollArea()->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(code->codeScrollArea()->height(), code->codeLines()->height());
}

// The header follows its language word as the fence line streams in: the
// word is shown whole, and "Copy code" stays at the block's right edge.
TEST(AssistantCodeBlockHeader, TheLanguageWordShowsWholeAsItStreams) {
    PacedView paced(400);
    AssistantCodeBlock* code = nullptr;
    // The steps are one fence line growing, and substr(3) drops the backticks: "```types" must
    // show "types". The bare fence has no word and shows "Code".
    for (const std::string fence : {"```", "```t", "```types", "```typescript"}) {
        SCOPED_TRACE(fence);
        paced.view->setText(fence + "\nlet a = 1\n");
        paced.nextFrame();
        QApplication::processEvents();
        if (code == nullptr) code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(0));
        ASSERT_EQ(paced.view->blockWidget(0), code) << "one block all along";
        QLabel* label = code->languageLabel();
        EXPECT_EQ(label->text(), fence == "```" ? QStringLiteral("Code") : QString::fromStdString(fence.substr(3)));
        EXPECT_GE(label->width(), label->sizeHint().width());
        // QRect::right() is the last pixel inside, hence the 1: in a block 400 wide, a margin of
        // 12 puts the button's right edge at 387.
        EXPECT_EQ(code->copyButton()->geometry().right(), code->width() - 1 - 12);
        EXPECT_LT(label->geometry().right(), code->copyButton()->x());
    }
}

// The code's area scrolls by the user's hand: a sideways wheel turn and the
// arrow, Home and End keys move the code under its edge; an upright turn is
// not the area's and goes on to the chat around it. Code that fits takes no
// keyboard focus and ignores both.
TEST(AssistantCodeBlockLongLine, SidewaysWheelAndKeysScrollAndAnUprightTurnGoesOn) {
    PacedView paced(400);
    paced.view->setText("```\n" + std::string(300, 'x') + "\n```");
    auto* code = qobject_cast<AssistantCodeBlock*>(paced.view->blockWidget(0));
    ASSERT_NE(code, nullptr);
    QApplication::processEvents();
    SidewaysScrollArea* area = code->codeScrollArea();
    QScrollBar* bar = area->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(area->focusPolicy(), Qt::TabFocus);
    // Sends one turn straight to the area and returns whether it was accepted. Qt passes an
    // ignored wheel event on to the parent widget, so false means the turn was left for the
    // surroundings. The delta is the angle delta; the pixel delta stays null.
    const auto wheel = [&](QPoint delta) {
        QWheelEvent event(QPointF(20, 10), area->mapToGlobal(QPointF(20, 10)), QPoint(), delta, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(area, &event);
        return event.isAccepted();
    };

    EXPECT_FALSE(wheel(QPoint(0, -120))) << "an upright turn goes on to the view around";
    EXPECT_EQ(bar->value(), 0);
    // A negative sideways delta moves towards the line's end, so the bar's value grows from 0.
    EXPECT_TRUE(wheel(QPoint(-120, 0)));
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(code->codeLines()->x(), -bar->value()) << "the code moves with the bar";

    QTest::keyClick(area, Qt::Key_End);
    EXPECT_EQ(bar->value(), bar->maximum());
    // At the bar's maximum the last pixel of the code lies on the area's last pixel, width() - 1.
    EXPECT_EQ(code->codeLines()->geometry().right(), area->width() - 1) << "its end shows at the area's edge";
    QTest::keyClick(area, Qt::Key_Left);
    EXPECT_LT(bar->value(), bar->maximum());
    QTest::keyClick(area, Qt::Key_Home);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(code->codeLines()->x(), 0);

    // The same block with code that fits.
    paced.view->setText("```\nshort\n```");
    paced.nextFrame();
    QApplication::processEvents();
    // area and bar belong to this block, so the checks below hold only while the view keeps the
    // same widget for the shorter code.
    ASSERT_EQ(paced.view->blockWidget(0), code);
    EXPECT_EQ(area->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(code->codeLines()->x(), 0);
    EXPECT_FALSE(wheel(QPoint(-120, 0))) << "nothing to scroll: the turn goes on";
    EXPECT_EQ(area->height(), code->codeLines()->height());
}

} // namespace
} // namespace nimbra::gui

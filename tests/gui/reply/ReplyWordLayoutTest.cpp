/*
 * Holds ReplyWordLayout to what QTextLayout does with the same text, formats and font. Markdown
 * goes through AssistantResponseParser::inlineText, StyledTextFormats::splitLines and
 * StyledTextFormats::formats, so both layouts start from the same styled line. The table test
 * compares breaks, line geometry and cursor places, the drawing test compares rendered pixels, and
 * both take their reference from fullLayout. The growth test needs no QTextLayout: its reference
 * is a ReplyWordLayout made afresh from the same prefix of the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/reply/ReplyWordLayout.hpp"
#include "gui/reply/StyledTextFormats.hpp"

namespace nimbra::gui {
namespace {

// The same text laid out by QTextLayout as the reply widget lays it out.
struct FullLayout {
    QString text;
    // Held by pointer because a QTextLayout can be neither copied nor moved, while the struct is
    // returned by value.
    std::unique_ptr<QTextLayout> layout;
};

// Builds the reference layout. Lines are stacked from y = 0 with no gap, so a line's top is the
// sum of the heights above it: three lines of 20 have their tops at 0, 20 and 40.
FullLayout fullLayout(const QString& text, const QList<QTextLayout::FormatRange>& formats, const QFont& font,
                      qreal width) {
    FullLayout result{text, std::make_unique<QTextLayout>(text, font)};
    QTextOption option;
    // Breaks between words where it can and inside a word where it must, so a word wider than the
    // line still gets laid out here.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    result.layout->setTextOption(option);
    result.layout->setFormats(formats);
    result.layout->beginLayout();
    qreal y = 0;
    for (QTextLine line = result.layout->createLine(); line.isValid(); line = result.layout->createLine()) {
        // The width comes first: it decides how much text the line takes, and the height read
        // below depends on that text. createLine gives an invalid line once the text is used up,
        // which ends the loop.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    result.layout->endLayout();
    return result;
}

struct WordLayoutCase {
    // Also becomes the test's name suffix through the lambda at the end of the table, so it has to
    // be unique and made of ASCII letters and digits.
    const char* name;
    const char* markdown; // through the reply's inline styling
    bool fast;            // laid out from words, else left to QTextLayout
};

class ReplyWordLayoutAgrees : public ::testing::TestWithParam<WordLayoutCase> {};

// Every text of the table, at several widths and in the body and heading
// fonts: laid out from words it breaks its lines where QTextLayout breaks
// them, with the same tops and heights, and puts every cursor place within
// a pixel of QTextLayout's; texts that need more than words are refused.
TEST_P(ReplyWordLayoutAgrees, WithQTextLayout) {
    const WordLayoutCase& param = GetParam();
    const StyledText styled = AssistantResponseParser::inlineText(param.markdown);
    const std::vector<StyledLine> lines = StyledTextFormats::splitLines(styled);
    // Only lines[0] is laid out below, so a case whose markdown held a line break would leave the
    // rest of its text untested.
    ASSERT_EQ(lines.size(), 1U);
    const QString text = QString::fromStdString(lines[0].text);
    const QList<QTextLayout::FormatRange> formats = StyledTextFormats::formats(lines[0], text);
    for (const QFont& font : {QApplication::font(), TextStyles::font(TextStyle::title3, QFont::DemiBold),
                              TextStyles::fixedFont(TextStyle::body)}) {
        auto words = ReplyWordLayout::make(text, formats, font);
        // A refusal comes from make, before a width is given, so for these texts one check per
        // font is enough.
        if (!param.fast) {
            EXPECT_TRUE(words == nullptr) << param.name;
            continue;
        }
        ASSERT_TRUE(words != nullptr) << param.name;
        for (const qreal width : {90.0, 173.0, 260.0, 413.0, 720.0}) {
            const FullLayout full = fullLayout(text, formats, font, width);
            // Even an accepted text may be turned down at a given width. The comparison is then
            // skipped, but the refusal has to be justified by the reference layout.
            if (!words->layOut(width)) {
                // Only a word wider than the line may send it back.
                bool wide = false;
                for (int n = 0; n < full.layout->lineCount(); ++n) {
                    // Allows 20 pixels of slack: at width 90 a refusal passes if some reference
                    // line is wider than 70. Without this check a layOut that refused everything
                    // would pass the whole table.
                    wide = wide || full.layout->lineAt(n).naturalTextWidth() > width - 20;
                }
                EXPECT_TRUE(wide) << param.name << " refused at " << width;
                continue;
            }
            // Text for the failure message: the line starts of the word layout, a slash, then
            // those of QTextLayout. Something like " 0 18 / 0 17" shows at once which line broke
            // differently.
            const auto starts = [&] {
                std::string result;
                for (int n = 0; n < words->lineCount(); ++n) result += " " + std::to_string(words->lineAt(n).start);
                result += " /";
                for (int n = 0; n < full.layout->lineCount(); ++n) {
                    result += " " + std::to_string(full.layout->lineAt(n).textStart());
                }
                return result;
            };
            // Asserted rather than expected, because the loop below uses the same index in both
            // layouts and would run past the end of the shorter one.
            ASSERT_EQ(words->lineCount(), full.layout->lineCount()) << param.name << " at " << width << ":" << starts();
            for (int n = 0; n < words->lineCount(); ++n) {
                const ReplyWordLayout::Line& mine = words->lineAt(n);
                const QTextLine theirs = full.layout->lineAt(n);
                EXPECT_EQ(mine.start, theirs.textStart()) << param.name << " line " << n << " at " << width;
                EXPECT_EQ(mine.length, theirs.textLength()) << param.name << " line " << n << " at " << width;
                // Tops, heights and ascents must be equal, while widths and cursor places may
                // differ by a pixel. A height that was off by a fraction would add up over the
                // lines below it.
                EXPECT_EQ(mine.top, theirs.y()) << param.name << " line " << n;
                EXPECT_EQ(mine.height, theirs.height()) << param.name << " line " << n;
                EXPECT_EQ(mine.ascent, theirs.ascent()) << param.name << " line " << n;
                EXPECT_NEAR(mine.naturalWidth, theirs.naturalTextWidth(), 1.0) << param.name << " line " << n;
                // Stops before the end of the line. The word layout's cursorToX takes an offset
                // without a line, and at a wrap the end offset of one line is also the start of
                // the next.
                for (int offset = theirs.textStart(); offset < theirs.textStart() + theirs.textLength(); ++offset) {
                    EXPECT_NEAR(words->cursorToX(offset), theirs.cursorToX(offset), 1.0)
                        << param.name << " offset " << offset << " at " << width;
                }
            }
        }
    }
}

// The cases marked false hold right-to-left scripts, combining marks, tabs, a no-break space or an
// emoji, and make has to return null for them. A case moved from one group to the other changes
// which half of the test it runs.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReplyWordLayoutAgrees,
    ::testing::Values(
        WordLayoutCase{"Ascii",
                       "The plan for this part is simple: keep state small, write it down, and check it twice. "
                       "Nothing here is urgent (see item 4/5), but all of it matters -- e.g. to Tom, AV, Ty.",
                       true},
        WordLayoutCase{"Styled",
                       "The *plan* for this part is **simple**: keep `state` small, ~~write~~ it down, "
                       "and check **it** twice; *Wave* `f(x)` **VA** done.",
                       true},
        WordLayoutCase{"LatinAccents",
                       "Größere Änderungen für café, naïve façade, Søren Kierkegaard, Ærøskøbing, łódź, "
                       "žluťoučký kůň — «guillemets» and “quotes” … ✓",
                       true},
        WordLayoutCase{"Hyphens", "well-known state-of-the-art co-operation and a very-long-hyphenated-word-list here",
                       true},
        WordLayoutCase{"Cjk",
                       "会议纪要：本周完成了数据迁移，下周开始性能测试。日本語の文章も、句読点で正しく折り返されます。",
                       true},
        WordLayoutCase{"LeadingSpaces", "    indented code-like text with  two  spaces between words", true},
        WordLayoutCase{"ArabicAndHebrew", "The word مرحبا بالعالم and שלום עולם 123 in a line", false},
        WordLayoutCase{"CombiningMarks", "Cafe\u0301 and n\u0303 with marks that combine", false},
        WordLayoutCase{"Tabs", "name\tvalue\tmore", false},
        WordLayoutCase{"NoBreakSpace", "100\u00A0km of road", false},
        WordLayoutCase{"Emoji", "done \U0001F389 and more", false}),
    [](const ::testing::TestParamInfo<WordLayoutCase>& info) { return std::string(info.param.name); });

// A text grown a few characters at a time breaks its lines as the same text
// laid out at once, and re-breaks only its last line.
TEST(ReplyWordLayoutGrowth, AGrownTextBreaksAsAFreshOne) {
    std::string markdown;
    // The text is pure ASCII, so cutting it at an arbitrary byte never splits a character. The
    // running number keeps the sentences from being identical.
    for (int i = 0; markdown.size() < 1200; ++i) {
        markdown += "Part " + std::to_string(i) + " is *simple*: keep `state` small, write it down. ";
    }
    const QFont font = QApplication::font();
    // Parses the prefix from scratch, as a reply that has arrived up to there. A prefix may end
    // inside a styled word, as in "*sim", so the styling near its end can change with the next
    // step.
    const auto layoutOf = [&](std::size_t end) {
        const std::vector<StyledLine> lines =
            StyledTextFormats::splitLines(AssistantResponseParser::inlineText(markdown.substr(0, end)));
        const QString text = QString::fromStdString(lines[0].text);
        return std::make_pair(text, StyledTextFormats::formats(lines[0], text));
    };
    auto [first, firstFormats] = layoutOf(5);
    auto grown = ReplyWordLayout::make(first, firstFormats, font);
    ASSERT_NE(grown, nullptr);
    ASSERT_TRUE(grown->layOut(300));
    int grownSteps = 0;
    int rebroken = 0;
    int wholeText = 0;
    // Steps of four bytes, from "Part 0 is" on, give about 300 prefixes that end at all sorts of
    // places in words and markers.
    for (std::size_t end = 9; end <= markdown.size(); end += 4) {
        const auto [text, formats] = layoutOf(end);
        // A growth may be refused. The layout is then made anew, so that it holds the current text
        // before the comparison and the next step, and the round is left out of the counts.
        if (grown->grow(text, formats, 300)) {
            ++grownSteps;
            rebroken += grown->brokenCharacters();
            wholeText += static_cast<int>(text.size());
        } else {
            grown = ReplyWordLayout::make(text, formats, font);
            ASSERT_NE(grown, nullptr);
            ASSERT_TRUE(grown->layOut(300));
        }
        auto fresh = ReplyWordLayout::make(text, formats, font);
        ASSERT_NE(fresh, nullptr);
        ASSERT_TRUE(fresh->layOut(300));
        ASSERT_EQ(grown->lineCount(), fresh->lineCount()) << "after " << end;
        for (int n = 0; n < fresh->lineCount(); ++n) {
            ASSERT_EQ(grown->lineAt(n).start, fresh->lineAt(n).start) << "after " << end << " line " << n;
            ASSERT_EQ(grown->lineAt(n).top, fresh->lineAt(n).top) << "after " << end << " line " << n;
        }
    }
    // Guards the test against passing by the fallback alone: of the roughly 300 steps, more than
    // 100 must have grown in place.
    EXPECT_GT(grownSteps, 100);
    // The characters broken again, summed over the grown steps, must stay under a fifth of the
    // characters those texts held. Re-breaking the whole text at each step would make both sums
    // equal and fail.
    EXPECT_LT(rebroken * 5, wholeText);
}

// Drawn from words, a styled line looks as QTextLayout draws it: the same
// pixels but for a few at glyph edges (subpixel placement rounding).
TEST(ReplyWordLayoutDrawing, PixelsMatchQTextLayout) {
    const std::vector<StyledLine> lines = StyledTextFormats::splitLines(AssistantResponseParser::inlineText(
        "The *plan* for this part is **simple**: keep `state` small, write it down, and check it twice. "
        "Größere Änderungen für café — 会议纪要：本周完成了数据迁移。"));
    const QString text = QString::fromStdString(lines[0].text);
    const QList<QTextLayout::FormatRange> formats = StyledTextFormats::formats(lines[0], text);
    const QFont font = QApplication::font();
    for (const qreal scale : {1.0, 2.0}) {
        const qreal width = 300;
        auto words = ReplyWordLayout::make(text, formats, font);
        ASSERT_NE(words, nullptr);
        ASSERT_TRUE(words->layOut(width));
        const FullLayout full = fullLayout(text, formats, font, width);
        const QSize size(static_cast<int>(width), static_cast<int>(full.layout->boundingRect().height()) + 4);
        // Both layouts are drawn on the same white image with the same black pen, so a difference
        // in the pixels comes from the layouts.
        const auto render = [&](const std::function<void(QPainter&)>& draw) {
            QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
            // Keeps the drawing coordinates logical: at scale 2 the 300 wide layout fills 600
            // pixels, and neither draw call has to know the scale.
            image.setDevicePixelRatio(scale);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.setPen(Qt::black);
            draw(painter);
            return image;
        };
        const QImage mine = render([&](QPainter& painter) {
            // The selection is given here by its two ends, 5 and 40. The format range below takes
            // a start and a length, 5 and 35, for the same characters.
            words->draw(&painter, QPointF(0, 0), 5, 40, QColor(Qt::yellow), QRectF(QPointF(0, 0), size));
        });
        QTextCharFormat selected;
        selected.setBackground(QColor(Qt::yellow));
        const QImage theirs = render([&](QPainter& painter) {
            full.layout->draw(&painter, QPointF(0, 0), {QTextLayout::FormatRange{5, 35, selected}});
        });
        int differing = 0;
        int inked = 0;
        for (int y = 0; y < mine.height(); ++y) {
            for (int x = 0; x < mine.width(); ++x) {
                // Counted on the reference, and the yellow selection counts as ink along with the
                // glyphs.
                if (theirs.pixel(x, y) != qRgb(255, 255, 255)) ++inked;
                const QColor a = mine.pixelColor(x, y);
                const QColor b = theirs.pixelColor(x, y);
                // The sum over three channels runs from 0 to 765. Three channels off by 32 each
                // make 96 and still pass; yellow against white differs by 255 in blue and counts.
                if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 96) {
                    ++differing;
                }
            }
        }
        EXPECT_GT(inked, 1000) << "scale " << scale;
        // Fewer than one in fifty inked pixels may differ: with 10000 inked, 199 pass and 200
        // fail. The check before it keeps a blank reference from being compared at all usefully.
        EXPECT_LT(differing * 50, inked) << "scale " << scale << ": " << differing << " of " << inked;
    }
}

} // namespace
} // namespace nimbra::gui

/*
 * One test runs the whole path on a real picture: Tesseract reads the fixture, its lines and range
 * locator feed a pointer session, and the tags of a reply must resolve to boxes over the drawn
 * text. It ties recognition and matching together, so failures print the recognised text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../screen/ScreenTestSupport.hpp"
#include "adapters/guidance/ScreenPointerSession.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"

namespace nimbra::screenpointerocrtest {
namespace {

// The fixture is 1000 × 600 pixels; its rectangles are drawn in pixels from
// the top-left corner.
constexpr double fixtureWidth = 1000, fixtureHeight = 600;

// A normalised box (origin bottom-left) lies inside a drawn pixel rectangle.
void expectInside(const ScreenRect& box, double left, double top, double right, double bottom) {
    // Boxes count y from the bottom and the drawing from the top, so the upper edge comes from
    // maxY: 0.75 becomes (1 - 0.75) × 600 = 150. One pixel of slack allows for rounding.
    const double minX = box.minX() * fixtureWidth, maxX = box.maxX() * fixtureWidth;
    const double minY = (1 - box.maxY()) * fixtureHeight, maxY = (1 - box.minY()) * fixtureHeight;
    EXPECT_GE(minX, left - 1);
    EXPECT_LE(maxX, right + 1);
    EXPECT_GE(minY, top - 1);
    EXPECT_LE(maxY, bottom + 1);
}

TEST(ScreenPointerOCRTest, TagsResolveOnRecognisedFixtureText) {
    const ScreenBitmap screen = screentest::loadFixture("pointer.png");
    const TesseractScreenOCRResult read =
        TesseractScreenOCR::recognizeNow(screen, TestingScreenOCRMode::accurate, CancellationToken{});
    ASSERT_FALSE(read.lines.empty()) << read.text;
    ASSERT_TRUE(read.rangeLocator);
    const auto locator = read.rangeLocator;
    const std::vector<ScreenTextLine> lines = read.lines;
    // The lambda owns copies of the locator and lines, so it does not depend on the result object.
    // The index is checked for a negative value before the cast, which would turn it into a huge
    // number.
    ScreenSubrangeBox subrange = [locator, lines](int line, ScreenCharacterRange range) -> std::optional<ScreenRect> {
        if (line < 0 || static_cast<std::size_t>(line) >= lines.size()) return std::nullopt;
        return locator->box(line, lines[static_cast<std::size_t>(line)].text, range.lower, range.upper);
    };
    ScreenPointerSession session(RequestID{}, 1, read.lines, subrange, ScreenSize{fixtureWidth, fixtureHeight});
    (void)session.filter.consume("1. [[click:Save]]\n2. [[click:OK]]\n3. [[mark:budget]]\n4. [[click@500,300:there]]\n");
    (void)session.filter.finish();
    // Tags are resolved after the filter has taken in the whole reply.
    ASSERT_TRUE(session.resolveNewTags());
    ASSERT_EQ(session.targets.size(), 4u) << read.text << "\nunresolved: " << session.unresolved;
    expectInside(session.targets[0].box, 100, 100, 220, 150);
    EXPECT_FALSE(session.targets[0].approximate);
    expectInside(session.targets[1].box, 600, 190, 700, 240); // the upper of the two
    expectInside(session.targets[2].box, 465, 276, 565, 310); // the word, not its line
    const ScreenRect located = session.targets[3].box;
    // A position given in the tag counts as approximate, even though its centre must lie within
    // half a pixel of (500, 300).
    EXPECT_TRUE(session.targets[3].approximate);
    EXPECT_NEAR(located.midX() * fixtureWidth, 500, 0.5);
    EXPECT_NEAR((1 - located.midY()) * fixtureHeight, 300, 0.5);
}

} // namespace
} // namespace nimbra::screenpointerocrtest

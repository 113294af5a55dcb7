// Reading a desktop window by window: the layout rules, and real desktops
// (rendered fixtures) through the capture's JPEG, its decoding and the
// recognition a request or the guidance runs, with the layout the capture
// makes of the windows it saw.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenTextLayout.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"

namespace nimbra::screentextregionstest {
namespace {

using namespace screentest;
using Mode = TestingScreenOCRMode;

// ---- Layout rules ----------------------------------------------------------------

std::vector<ScreenRect> sorted(std::vector<ScreenRect> rects) {
    std::sort(rects.begin(), rects.end(), [](const ScreenRect& a, const ScreenRect& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return rects;
}

double area(const std::vector<ScreenRect>& rects) {
    double sum = 0;
    for (const ScreenRect& r : rects) sum += r.width * r.height;
    return sum;
}

TEST(ScreenTextLayoutTest, SubtractingLeavesTheDisjointRest) {
    struct Row {
        const char* name;
        ScreenRect cut;
        std::vector<ScreenRect> rest;
    };
    const ScreenRect rect{0, 0, 100, 50};
    const std::vector<Row> rows{
        {"apart", {200, 0, 10, 10}, {rect}},
        {"touching", {100, 0, 10, 50}, {rect}},
        {"all of it", {-5, -5, 200, 200}, {}},
        {"the right half", {50, -10, 100, 100}, {{0, 0, 50, 50}}},
        {"a hole", {10, 10, 20, 20}, {{0, 0, 100, 10}, {0, 10, 10, 20}, {30, 10, 70, 20}, {0, 30, 100, 20}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<ScreenRect> rest = ScreenTextLayoutPolicy::subtract(rect, row.cut);
        EXPECT_EQ(sorted(rest), sorted(row.rest));
        EXPECT_DOUBLE_EQ(area(rest), area(row.rest));
    }
}

TEST(ScreenTextLayoutTest, WindowsShowWhatIsNotCoveredFromTheTopOfTheStackDown) {
    // A 2000 x 1000 root grabbed at (0, 0) into a 1000 x 500 image; windows
    // bottom to top: 1 big, 2 overlapping its right half, 3 partly off the
    // screen; our panel lies on window 1.
    const std::vector<ScreenTextWindow> windows{
        {1, {100, 100, 1000, 600}}, {2, {800, 200, 600, 400}}, {3, {1800, 800, 600, 600}}};
    const std::vector<ScreenRect> ours{{100, 600, 200, 100}};
    const ScreenTextLayout layout =
        ScreenTextLayoutPolicy::layout(windows, ours, {}, {0, 0, 2000, 1000}, 1000, 500, ScreenPoint{500, 300});

    ASSERT_EQ(layout.regions.size(), 4u);
    EXPECT_EQ(layout.regions[0].windowID, 3u);
    EXPECT_EQ(layout.regions[0].visible, (std::vector<ScreenRect>{{900, 400, 100, 100}})); // clipped to the screen
    EXPECT_EQ(layout.regions[1].windowID, 2u);
    EXPECT_EQ(layout.regions[1].visible, (std::vector<ScreenRect>{{400, 100, 300, 200}}));
    EXPECT_EQ(layout.regions[2].windowID, 1u);
    // Window 1 less window 2's frame and our panel.
    EXPECT_DOUBLE_EQ(area(layout.regions[2].visible), 500.0 * 300 - 150.0 * 200 - 100.0 * 50);
    for (const ScreenRect& piece : layout.regions[2].visible) {
        EXPECT_FALSE(piece.intersects({400, 100, 300, 200}));
        EXPECT_FALSE(piece.intersects({50, 300, 100, 50}));
    }
    // The desktop: everything else but our panel.
    EXPECT_EQ(layout.regions[3].windowID, 0u);
    EXPECT_DOUBLE_EQ(area(layout.regions[3].visible),
                     1000.0 * 500 - 500.0 * 300 - (300.0 * 200 - 150.0 * 200) - 100.0 * 100);
    // The pointer (root 500, 300) is over window 1.
    EXPECT_EQ(layout.first, 2u);
}

TEST(ScreenTextLayoutTest, TheFirstRegionIsTheWindowUnderThePointerElseTheTopOne) {
    const std::vector<ScreenTextWindow> windows{{1, {0, 0, 400, 400}}, {2, {500, 0, 400, 400}}};
    struct Row {
        const char* name;
        std::optional<ScreenPoint> pointer;
        std::optional<std::size_t> first;
    };
    const std::vector<Row> rows{
        {"over the lower window", ScreenPoint{100, 100}, 1},
        {"over the top window", ScreenPoint{600, 100}, 0},
        {"over the desktop", ScreenPoint{450, 700}, 0},
        {"unknown", std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ScreenTextLayoutPolicy::layout(windows, {}, {}, {0, 0, 1000, 800}, 1000, 800, row.pointer).first,
                  row.first);
    }
    // Windows hidden whole, too small to hold a line, or with no size show nothing.
    const ScreenTextLayout hidden = ScreenTextLayoutPolicy::layout(
        {{7, {10, 10, 100, 100}}, {8, {0, 0, 500, 500}}, {9, {600, 600, 5, 300}}, {10, {700, 0, 0, 0}}}, {}, {},
        {0, 0, 1000, 1000}, 1000, 1000, std::nullopt);
    ASSERT_EQ(hidden.regions.size(), 2u);
    EXPECT_EQ(hidden.regions[0].windowID, 8u);
    EXPECT_EQ(hidden.regions[1].windowID, 0u);
}

TEST(ScreenTextLayoutTest, OurDrawingIsPaintedOutNeverCutOut) {
    // A mark around a line as the guidance panel reports it: its outline
    // as one-pixel rows (a rounded stroke comes as thousands of them) and a
    // callout; a window of ours covered whole beside it. The root is
    // grabbed at half size.
    const std::vector<ScreenTextWindow> windows{{1, {200, 200, 1200, 600}}};
    std::vector<ScreenRect> drawing;
    for (double y = 380; y < 480; ++y) {
        const bool edge = y < 384 || y >= 476;
        if (edge) {
            drawing.push_back({300, y, 800, 1});
        } else {
            drawing.push_back({300, y, 4, 1});
            drawing.push_back({1096, y, 4, 1});
        }
    }
    drawing.push_back({1000, 700, 500, 200});
    const std::vector<ScreenRect> ours{{1500, 100, 300, 300}};
    const ScreenTextLayout layout =
        ScreenTextLayoutPolicy::layout(windows, ours, drawing, {0, 0, 2000, 1000}, 1000, 500, std::nullopt);

    // The drawing cuts nothing: the window, with the band of the marked
    // line, is whole; our window is cut out of the desktop.
    ASSERT_EQ(layout.regions.size(), 2u);
    EXPECT_EQ(layout.regions[0].windowID, 1u);
    EXPECT_EQ(layout.regions[0].visible, (std::vector<ScreenRect>{{100, 100, 600, 300}}));
    EXPECT_EQ(layout.regions[1].windowID, 0u);
    EXPECT_DOUBLE_EQ(area(layout.regions[1].visible), 1000.0 * 500 - 600.0 * 300 - 150.0 * 150);
    // Every piece of the drawing is to be painted out, in image pixels,
    // rounded outwards.
    ASSERT_EQ(layout.paintedOut.size(), drawing.size());
    EXPECT_EQ(layout.paintedOut.front(), (ScreenRect{150, 190, 400, 1}));
    EXPECT_EQ(layout.paintedOut[4], (ScreenRect{150, 192, 2, 1}));
    EXPECT_EQ(layout.paintedOut.back(), (ScreenRect{500, 350, 250, 100}));
}

// ---- Real desktops -----------------------------------------------------------------

// Words of `expected` found in order in `actual` (longest common subsequence).
std::size_t wordsInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    std::vector<std::size_t> row(actual.size() + 1, 0), previous(actual.size() + 1, 0);
    for (const std::string& e : expected) {
        for (std::size_t j = 1; j <= actual.size(); ++j)
            row[j] = e == actual[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
        std::swap(row, previous);
    }
    return previous[actual.size()];
}

struct FixtureWindow {
    std::uint32_t id;
    ScreenRect frame; // image pixels: the fixtures are grabbed whole
    const char* text; // the committed text drawn in it
};

struct Desktop {
    const char* fixture;
    std::vector<FixtureWindow> bottomToTop;
    std::vector<ScreenRect> drawing; // our drawing, black in the capture
};

// The mark's four strokes around the second line and the callout over the
// window's corner, as the fixtures draw them.
const std::vector<ScreenRect> markAndCallout{
    {366, 286, 215, 4}, {366, 313, 215, 4}, {366, 286, 4, 31}, {577, 286, 4, 31}, {800, 380, 321, 121}};

const std::vector<Desktop> desktops{
    {"desktop-terminal.png", {{11, {200, 120, 760, 420}, "terminal.txt"}}, {}},
    {"desktop-side.png", {{21, {650, 60, 590, 560}, "page.txt"}, {22, {40, 60, 580, 560}, "editor.txt"}}, {}},
    {"desktop-sparse-grey.png", {{31, {360, 200, 560, 240}, "sparse.txt"}}, {}},
    {"desktop-sparse-grey-marked.png", {{31, {360, 200, 560, 240}, "sparse.txt"}}, markAndCallout},
    {"desktop-sparse-dark.png", {{41, {360, 200, 560, 240}, "sparse.txt"}}, {}},
    {"desktop-sparse-dark-marked.png", {{41, {360, 200, 560, 240}, "sparse.txt"}}, markAndCallout},
};

// What the capture hands the recognition: the fixture as its JPEG decodes.
ScreenBitmap captured(const std::string& fixture) {
    const EncodedScreenImage jpeg = ScreenImageCodec::encode(loadFixture(fixture));
    std::optional<ScreenBitmap> decoded = ScreenImageCodec::decodeBounded(jpeg.data);
    if (!decoded) throw std::runtime_error("the JPEG of " + fixture + " does not decode");
    return std::move(*decoded);
}

ScreenTextLayout layoutOf(const Desktop& desktop, const ScreenBitmap& image) {
    std::vector<ScreenTextWindow> windows;
    for (const FixtureWindow& w : desktop.bottomToTop) windows.push_back({w.id, w.frame});
    const double width = image.width, height = image.height;
    return ScreenTextLayoutPolicy::layout(windows, {}, desktop.drawing, {0, 0, width, height}, image.width,
                                          image.height, std::nullopt);
}

TEST(ScreenTextRegionsTest, EachWindowOfARealDesktopIsReadWholeAndInItsPlace) {
    // Each window's words must be read (at least 90 % of them) and in
    // order, the windows one after another from the top of the stack
    // down: a dark terminal on a light wallpaper, two windows side by side
    // whose lines stand level, one light window on a mid-grey or a dark
    // wallpaper with and without our mark and callout blacked out.
    for (const Desktop& desktop : desktops) {
        SCOPED_TRACE(desktop.fixture);
        const ScreenBitmap image = captured(desktop.fixture);
        const ScreenTextLayout layout = layoutOf(desktop, image);
        TesseractScreenOCROptions options;
        options.layout = &layout;
        const TesseractScreenOCRResult r = TesseractScreenOCR::recognizeNow(image, Mode::accurate, {}, options);

        std::vector<std::string> expected;
        for (auto w = desktop.bottomToTop.rbegin(); w != desktop.bottomToTop.rend(); ++w) {
            const std::vector<std::string> words = wordsOf(fixtureText(w->text));
            // Each window's own lines, found by where their boxes lie.
            std::string own;
            for (const ScreenTextLine& line : r.lines) {
                const ScreenPoint centre{line.box.midX() * image.width, (1 - line.box.midY()) * image.height};
                if (w->frame.contains(centre)) own += line.text + "\n";
            }
            const double recall =
                static_cast<double>(wordsInOrder(words, wordsOf(own))) / static_cast<double>(words.size());
            std::printf("[ recall ] %s, window %u: %.0f %%\n", desktop.fixture, w->id, 100 * recall);
            EXPECT_GE(recall, 0.9) << "window " << w->id << " read as:\n" << own;
            expected.insert(expected.end(), words.begin(), words.end());
        }
        const std::vector<std::string> read = wordsOf(r.text);
        std::printf("[ recall ] %s, whole screen in order: %.0f %%\n", desktop.fixture,
                    100.0 * static_cast<double>(wordsInOrder(expected, read)) / static_cast<double>(expected.size()));
        EXPECT_GE(static_cast<double>(wordsInOrder(expected, read)), 0.9 * static_cast<double>(expected.size()))
            << "the screen read as:\n"
            << r.text;
        EXPECT_EQ(r.lines.size(), static_cast<std::size_t>(r.lineCount));
    }
}

TEST(ScreenTextRegionsTest, TheFirstRegionIsHandedOverBeforeTheRestAndMatchesTheWholeReading) {
    // The window under the pointer (the page, lower in the stack) is read
    // first and handed over on its own, while the editor is still to come.
    const Desktop& side = desktops[1];
    const ScreenBitmap image = captured(side.fixture);
    std::vector<ScreenTextWindow> windows;
    for (const FixtureWindow& w : side.bottomToTop) windows.push_back({w.id, w.frame});
    const double width = image.width, height = image.height;
    const ScreenTextLayout layout = ScreenTextLayoutPolicy::layout(windows, {}, {}, {0, 0, width, height},
                                                                   image.width, image.height, ScreenPoint{900, 300});
    ASSERT_EQ(layout.first, 1u);
    ASSERT_EQ(layout.regions[1].windowID, 21u);

    std::vector<std::vector<ScreenTextLine>> handed;
    TesseractScreenOCROptions options;
    options.layout = &layout;
    options.engines = 1; // one engine: the first region must then be read before any other
    options.firstRegionRead = [&](const std::vector<ScreenTextLine>& lines) { handed.push_back(lines); };
    const TesseractScreenOCRResult r = TesseractScreenOCR::recognizeNow(image, Mode::accurate, {}, options);

    ASSERT_EQ(handed.size(), 1u);
    std::string first;
    for (const ScreenTextLine& line : handed.front()) {
        EXPECT_TRUE(side.bottomToTop[0].frame.contains(
            ScreenPoint{line.box.midX() * image.width, (1 - line.box.midY()) * image.height}))
            << line.text;
        first += line.text + "\n";
    }
    const std::vector<std::string> page = wordsOf(fixtureText("page.txt"));
    EXPECT_GE(static_cast<double>(wordsInOrder(page, wordsOf(first))), 0.9 * static_cast<double>(page.size()));
    // The whole reading lists the editor (top of the stack) first, then the
    // very lines handed over, together.
    ASSERT_FALSE(handed.front().empty());
    const auto at = std::search(r.lines.begin(), r.lines.end(), handed.front().begin(), handed.front().end());
    ASSERT_NE(at, r.lines.end());
    std::string before;
    for (auto line = r.lines.begin(); line != at; ++line) before += line->text + "\n";
    const std::vector<std::string> editor = wordsOf(fixtureText("editor.txt"));
    EXPECT_GE(static_cast<double>(wordsInOrder(editor, wordsOf(before))), 0.9 * static_cast<double>(editor.size()));

    // Pointing measures a word inside its window: "checklist" lies in the
    // page's first line, right of the editor.
    const auto line = std::find_if(r.lines.begin(), r.lines.end(), [](const ScreenTextLine& l) {
        return l.text.find("Quarterly close checklist") != std::string::npos;
    });
    ASSERT_NE(line, r.lines.end());
    const auto index = static_cast<std::int64_t>(line - r.lines.begin());
    const auto start = static_cast<std::int64_t>(line->text.find("checklist"));
    const std::optional<ScreenRect> word = r.rangeLocator->box(index, line->text, start, start + 9);
    ASSERT_TRUE(word);
    const ScreenRect inPixels{word->x * image.width, (1 - word->maxY()) * image.height, word->width * image.width,
                              word->height * image.height};
    EXPECT_TRUE(ScreenRect(760, 60, 200, 50).contains(inPixels)) << inPixels.x << ", " << inPixels.y;
}

} // namespace
} // namespace nimbra::screentextregionstest

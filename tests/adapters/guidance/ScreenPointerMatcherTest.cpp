/*
 * The tests follow text from a query to a box on the screen. Both sides are normalised, each line
 * is scored by its best matching range, ties and close rivals are settled, and the range becomes a
 * box, either measured by a callback or estimated from character positions. The last two tests
 * cover the coordinate changes and rectangle rules on which the boxes depend.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerMatcher.hpp"

namespace nimbra::screenpointermatchertest {
namespace {

namespace M = ScreenPointerMatcher;

// Larger y means higher on the screen, because normalised boxes count from the bottom; the tie
// rows rely on this.
ScreenTextLine textLine(std::string text, double y, double x = 0.1, double width = 0.3) {
    return ScreenTextLine{std::move(text), ScreenRect{x, y, width, 0.02}};
}

// Copying unit by unit into char32_t lets the result be compared with U"" literals, whatever
// character type the matcher stores.
std::u32string folded(const std::string& s) {
    const auto n = M::normalized(s);
    std::u32string out;
    for (auto c : n.text) out.push_back(static_cast<char32_t>(c));
    return out;
}

TEST(ScreenPointerMatcherTest, NormalisationFoldsCaseAndAccentsPerCharacter) {
    struct Row {
        std::string raw;
        std::u32string text;
        std::vector<int> map;
    };
    // The map gives, for each folded character, the index of the raw character it came from. One
    // letter may yield two entries, as ß does with 4, 4, and a run of blanks yields one space
    // mapped to the first blank. Quotes, ellipses and periods are trimmed at the end, but a
    // leading period stays.
    const Row rows[] = {
        {"Stra\u00dfe", U"strasse", {0, 1, 2, 3, 4, 4, 5}},
        {"\u00c9t\u00e9", U"ete", {0, 1, 2}},
        {"E\u0301t\u00e9", U"ete", {0, 1, 2}}, // a decomposed accent is one character with its letter
        {"  \u00ab Save \u00bb  ", U"save", {4, 5, 6, 7}},
        {"Export\u2026", U"export", {0, 1, 2, 3, 4, 5}},
        {"Done.", U"done", {0, 1, 2, 3}},
        {".Done", U".done", {0, 1, 2, 3, 4}},
        {"a \t\n b", U"a b", {0, 1, 5}},
        {"\"\u2019:*", U"", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(folded(row.raw), row.text);
        EXPECT_EQ(M::normalized(row.raw).map, row.map);
    }
}

TEST(ScreenPointerMatcherTest, ScoresAndTiesDecideTheLine) {
    struct Row {
        const char* name;
        std::string query;
        std::vector<ScreenTextLine> lines;
        std::optional<int> line;
        double score;
    };
    // The exact line is the lowest of the three, so it has to win by score and not by position.
    const std::vector<ScreenTextLine> saveLines = {textLine("Save As\u2026", 0.5), textLine("Autosave", 0.4),
                                                   textLine("Save", 0.3)};
    // Equal text scores 1.0, plus 0.04 when the letter case agrees too; trimmed punctuation does
    // not cost that bonus. Of two equal lines the upper wins, then the left, but four equal lines
    // give no answer. A near tie does the same: "Settings" scores 0.86 + 0.12 × 8 / 14 = 0.929 in
    // one line and 0.86 + 0.12 × 8 / 13 = 0.934 in the other, before bonuses. Queries over 80
    // characters are refused.
    const Row rows[] = {
        {"identical with bonus wins", "Save", saveLines, 2, 1.04},
        {"case differs: no bonus", "save", {textLine("Save", 0.3)}, 0, 1.0},
        // The fuzzy window (0.86) beats the exact run touching a letter (0.796);
        // its raw text equals the query, so the bonus is added.
        {"fuzzy word start beats touching exact", "Save", {textLine("Saved", 0.3)}, 0, 0.78 + 0.1 * 4 / 5 + 0.04},
        {"upper of two equal lines", "OK", {textLine("OK", 0.2), textLine("OK", 0.6)}, 1, 1.04},
        {"left of two at the same height", "OK", {textLine("OK", 0.6, 0.5), textLine("OK", 0.6, 0.1)}, 1, 1.04},
        {"four equal lines", "OK", {textLine("OK", 0.1), textLine("OK", 0.2), textLine("OK", 0.3), textLine("OK", 0.4)},
         std::nullopt, 0},
        {"trailing ellipsis trimmed", "Export\u2026", {textLine("Export", 0.3)}, 0, 1.04},
        {"trailing period trimmed", "Export.", {textLine("Export", 0.3)}, 0, 1.04},
        {"leading period: line inside query", ".Done", {textLine("Done", 0.3)}, 0, 0.62 + 0.3 * 4 / 5},
        {"close second on another line is ambiguous", "Settings",
         {textLine("Settings panel", 0.3), textLine("Settings pane", 0.5)}, std::nullopt, 0},
        {"weak", "Zebra", {textLine("Apple", 0.3)}, std::nullopt, 0},
        {"blank query", " \u2026 ", {textLine("Apple", 0.3)}, std::nullopt, 0},
        {"too long", std::string(81, 'a'), {textLine(std::string(81, 'a'), 0.3)}, std::nullopt, 0},
        {"eighty is fine", std::string(80, 'a'), {textLine(std::string(80, 'a'), 0.3)}, 0, 1.04},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = M::match(row.query, row.lines);
        // Refusing is a proper outcome: an ambiguous or weak query must give nothing instead of
        // the best guess.
        ASSERT_EQ(found.has_value(), row.line.has_value());
        if (!found) continue;
        EXPECT_EQ(found->lineIndex, *row.line);
        EXPECT_NEAR(found->score, row.score, 1e-9);
    }
}

TEST(ScreenPointerMatcherTest, ExactOccurrenceEdgesScoreAsDescribed) {
    // "Save" inside "Save As…" (7 normalised characters, no letter next to it).
    const auto r = M::bestRange(M::normalized("Save").text, M::normalized("Save As\u2026").text);
    ASSERT_TRUE(r);
    // A clean edge starts from 0.86 and gains up to 0.12 for the share of the line covered: 4 of 7
    // characters gives about 0.929.
    EXPECT_NEAR(r->score, 0.86 + 0.12 * 4 / 7, 1e-9);
    // The range is half-open, so 0 to 4 covers the four letters.
    EXPECT_EQ(r->range, (ScreenCharacterRange{0, 4}));
    const auto inside = M::bestRange(M::normalized("Save").text, M::normalized("Autosave").text);
    ASSERT_TRUE(inside);
    // Here a letter stands directly before the match, so the base drops to 0.7 and the score is
    // 0.76.
    EXPECT_NEAR(inside->score, 0.7 + 0.12 * 4 / 8, 1e-9);
    // A null pointer is allowed with length zero; the distance is then the length of the other
    // text.
    EXPECT_EQ(M::distance(nullptr, 0, M::normalized("abc").text.data(), 3), 3);
    const auto a = M::normalized("kitten").text, b = M::normalized("sitting").text;
    // Two replacements and one added letter make 3.
    EXPECT_EQ(M::distance(a.data(), a.size(), b.data(), b.size()), 3);
}

TEST(ScreenPointerMatcherTest, SubrangeBoxIsUsedOnlyWhenPlausible) {
    const std::vector<ScreenTextLine> lines = {ScreenTextLine{"Open Settings now", ScreenRect{0.1, 0.5, 0.34, 0.02}}};
    struct Row {
        const char* name;
        std::optional<ScreenRect> measured;
        bool used;
    };
    // A measured box is accepted when it fits its line. One centred 0.1 above, one wider than the
    // line's 0.34 and one without height are refused, and then the estimate stands in.
    const Row rows[] = {
        {"inside", ScreenRect{0.2, 0.5, 0.16, 0.02}, true},
        {"centre far above", ScreenRect{0.2, 0.6, 0.16, 0.02}, false},
        {"too wide", ScreenRect{0.1, 0.5, 0.40, 0.02}, false},
        {"zero height", ScreenRect{0.2, 0.5, 0.16, 0}, false},
        {"none", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int calls = 0;
        // The callback gets the line index and the half-open character range: "Settings" occupies
        // 5 to 13 in this line.
        const auto found = M::match("Settings", lines, [&](int line, ScreenCharacterRange range) {
            ++calls;
            EXPECT_EQ(line, 0);
            EXPECT_EQ(range, (ScreenCharacterRange{5, 13}));
            return row.measured;
        });
        ASSERT_TRUE(found);
        // Even a refused measurement is asked for once and not retried.
        EXPECT_EQ(calls, 1);
        // The estimate treats the 17 characters as equally wide: the start is 0.1 + 0.34 × 5 / 17
        // = 0.2 and the width 0.34 × 8 / 17 = 0.16.
        const ScreenRect estimate{0.1 + 0.34 * 5 / 17, 0.5, 0.34 * 8 / 17, 0.02};
        const ScreenRect expected = row.used ? *row.measured : estimate;
        EXPECT_NEAR(found->box.x, expected.x, 1e-12);
        EXPECT_NEAR(found->box.width, expected.width, 1e-12);
        EXPECT_NEAR(found->box.y, expected.y, 1e-12);
    }
    // A whole-line hit never asks.
    int calls = 0;
    // If the query covers the whole line, there is no part to measure.
    ASSERT_TRUE(M::match("Open Settings now", lines, [&](int, ScreenCharacterRange) {
        ++calls;
        return std::optional<ScreenRect>{};
    }));
    EXPECT_EQ(calls, 0);
}

void expectNear(const ScreenRect& actual, const ScreenRect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(ScreenPointerMatcherTest, GeometryBetweenTheSpaces) {
    namespace G = ScreenPointerGeometry;
    // A pixel becomes a 0.002 box around it, moved inward at an edge. Pixel y counts from the top,
    // so the top-left pixel lands at y = 1 - 0.002 = 0.998.
    const auto origin = G::normalizedPoint({0, 0}, ScreenSize{1000, 500});
    ASSERT_TRUE(origin);
    EXPECT_NEAR(origin->x, 0, 1e-12);
    EXPECT_NEAR(origin->y, 0.998, 1e-12);
    EXPECT_NEAR(origin->width, 0.002, 1e-12);
    // A point outside the image, a missing size and a size below one pixel each give no box.
    EXPECT_EQ(G::normalizedPoint({1001, 10}, ScreenSize{1000, 500}), std::nullopt);
    EXPECT_EQ(G::normalizedPoint({10, 10}, std::nullopt), std::nullopt);
    EXPECT_EQ(G::normalizedPoint({0, 0}, ScreenSize{0.5, 10}), std::nullopt);
    const ScreenRect frame{100, 50, 1000, 500};
    EXPECT_TRUE(G::screenRect({1.5, 1.5, 0.2, 0.2}, frame).isNull());
    EXPECT_TRUE(G::screenRect({1, 0, 0.2, 0.2}, frame).isNull()); // touches the edge only
    // Screen coordinates still count y upward here: 50 + 0.5 × 500 = 300.
    expectNear(G::screenRect({0.5, 0.5, 0.25, 0.5}, frame), ScreenRect{600, 300, 250, 250});
    // The negative height is turned round first, giving y from 0 to 0.5; then the width of 200 is
    // cut to the 100 left in the frame.
    expectNear(G::screenRect({0.9, 0.5, 0.2, -0.5}, frame), ScreenRect{1000, 50, 100, 250});
    // The view counts from the top, so y is the frame's upper edge minus the box's: 550 - 550 = 0.
    EXPECT_EQ(G::viewRect({600, 300, 250, 250}, frame), (ScreenRect{500, 0, 250, 250}));
}

TEST(ScreenRectTest, NullIntersectionUnionAndContainment) {
    const ScreenRect a{0, 0, 10, 10}, b{10, 0, 5, 5}, c{5, 5, 10, 10};
    EXPECT_FALSE(a.intersects(b)); // touching
    EXPECT_TRUE(a.intersection(b).isNull());
    EXPECT_EQ(a.intersection(c), (ScreenRect{5, 5, 5, 5}));
    // Null is neutral in a union, while a rectangle without size still counts as a place: two such
    // points span the area between them.
    EXPECT_EQ(ScreenRect::null().united(ScreenRect{3, 4, 0, 0}), (ScreenRect{3, 4, 0, 0}));
    EXPECT_EQ((ScreenRect{3, 4, 0, 0}).united(ScreenRect{5, 1, 0, 0}), (ScreenRect{3, 1, 2, 3}));
    EXPECT_EQ(a.united(ScreenRect::null()), a);
    EXPECT_EQ((ScreenRect{10, 10, -4, -6}).standardized(), (ScreenRect{6, 4, 4, 6}));
    // A point on the left or top edge is inside and one on the right edge is not, whereas a
    // rectangle may share all the edges of the one containing it.
    EXPECT_TRUE(a.contains(ScreenPoint{0, 0}));
    EXPECT_FALSE(a.contains(ScreenPoint{10, 5}));
    EXPECT_TRUE(a.contains(ScreenRect{0, 0, 10, 10}));
    EXPECT_FALSE(a.contains(ScreenRect{0, 0, 10.5, 10}));
    EXPECT_FALSE(a.contains(ScreenRect::null()));
    EXPECT_TRUE(ScreenRect::null().isEmpty());
}

} // namespace
} // namespace nimbra::screenpointermatchertest

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/screen/ScreenChangeProbe.hpp"

namespace nimbra::screenchangeprobetest {
namespace {

namespace P = ScreenChangeProbe;
using Sample = P::Sample;

constexpr int probeWidth = 160, probeHeight = 100;

Sample flat(std::uint8_t grey) { return Sample(probeWidth * probeHeight, grey); }

// `base` with the first `share` of its pixels raised by 100.
Sample changedShare(const Sample& base, double share) {
    Sample s = base;
    const auto n = static_cast<std::size_t>(share * static_cast<double>(s.size()));
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(s[i] + 100);
    return s;
}

Sample withBlock(const Sample& base, int x0, int y0, int w, int h) {
    Sample s = base;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) s[static_cast<std::size_t>(y * probeWidth + x)] = 200;
    return s;
}

TEST(ScreenChangeProbeTest, WholeScreenChangedAndSettled) {
    const Sample A = flat(10), B = changedShare(A, 0.10), C = changedShare(A, 0.02);
    struct Row {
        const char* name;
        std::vector<Sample> samples;
        bool expected;
    };
    const Row rows[] = {
        {"A A B B", {A, A, B, B}, true},
        {"A B A A: changed and went back", {A, B, A, A}, false},
        {"A A A B: only the newest", {A, A, A, B}, false},
        {"two samples", {A, B}, false},
        {"A B B: settled at once", {A, B, B}, true},
        {"small change", {A, C, C}, false},
        {"empty sample counts as changed, pair passed over", {A, Sample{}, B, B}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(P::changedAndSettled(row.samples), row.expected);
    }
}

TEST(ScreenChangeProbeTest, PixelThresholdAndRegions) {
    EXPECT_EQ(P::difference(flat(10), flat(34)), 0.0);
    EXPECT_EQ(P::difference(flat(10), flat(35)), 1.0);
    EXPECT_EQ(P::difference(flat(10), Sample{}), 1.0);
    const Sample A = flat(0), B = withBlock(A, 10, 10, 10, 10);
    EXPECT_EQ(P::difference(A, B, probeWidth, ScreenRect{10, 10, 10, 10}), 1.0);
    EXPECT_EQ(P::difference(A, B, probeWidth, ScreenRect{10, 10, 20, 10}), 0.5);
    EXPECT_EQ(P::difference(A, B, probeWidth, ScreenRect{9.5, 9.5, 10, 10}), 100.0 / 121.0); // widened to whole pixels
    EXPECT_EQ(P::difference(A, B, probeWidth, ScreenRect{500, 500, 10, 10}), 0.0);
    EXPECT_EQ(P::difference(A, B, 0, ScreenRect{0, 0, 10, 10}), 1.0);
    EXPECT_EQ(P::difference(A, B, 7, ScreenRect{0, 0, 10, 10}), 1.0); // not whole rows
}

TEST(ScreenChangeProbeTest, FieldChangedAndSettled) {
    const Sample A = flat(0), B = withBlock(A, 10, 10, 10, 10);
    const ScreenRect field{8, 8, 14, 14};
    EXPECT_TRUE(P::fieldChangedAndSettled({A, B, B, B}, probeWidth, field, 3, 0.04));
    EXPECT_FALSE(P::fieldChangedAndSettled({A, B, B}, probeWidth, field, 3, 0.04)); // too few
    EXPECT_FALSE(P::fieldChangedAndSettled({A, A, A, A}, probeWidth, field, 3, 0.04));
    EXPECT_TRUE(P::fieldChangedAndSettled({A, B}, probeWidth, field, 1, 0.04)); // no pairs to settle
    EXPECT_FALSE(P::fieldChangedAndSettled({A, B, A, B}, probeWidth, field, 3, 0.04));
    EXPECT_FALSE(P::fieldChangedAndSettled({A, B, B, B}, probeWidth, ScreenRect{100, 50, 10, 10}, 3, 0.04));
}

TEST(ScreenChangeProbeTest, TilesCountTheirOwnAreaAtTheEdges) {
    const Sample A = flat(0);
    // 160 wide, 12-pixel tiles: 14 a row; the last column is 4 pixels wide.
    const Sample edge = withBlock(A, 156, 0, 4, 4); // 16 of 48 pixels of tile 13
    EXPECT_EQ(P::changedTiles(A, edge, probeWidth, 12), (std::set<int>{13}));
    const Sample quarter = withBlock(A, 156, 0, 4, 3); // exactly a quarter: not more
    EXPECT_TRUE(P::changedTiles(A, quarter, probeWidth, 12).empty());
    const Sample second = withBlock(A, 0, 12, 12, 12);
    EXPECT_EQ(P::changedTiles(A, second, probeWidth, 12), (std::set<int>{14}));
    EXPECT_TRUE(P::changedTiles(A, second, probeWidth, 0).empty());
}

TEST(ScreenChangeProbeTest, AnyPartChangedAndSettled) {
    const Sample A = flat(0), B = withBlock(A, 0, 0, 12, 12), C = withBlock(B, 24, 24, 12, 12);
    EXPECT_TRUE(P::tilesChangedAndSettled({A, B, B}, probeWidth, 2));
    EXPECT_FALSE(P::tilesChangedAndSettled({A, A, B}, probeWidth, 2)); // changed during the window
    EXPECT_FALSE(P::tilesChangedAndSettled({A, B, C}, probeWidth, 2));
    EXPECT_FALSE(P::tilesChangedAndSettled({A, A, A}, probeWidth, 2));
    EXPECT_FALSE(P::tilesChangedAndSettled({A, B}, probeWidth, 2)); // too few
    EXPECT_TRUE(P::tilesChangedAndSettled({A, B}, probeWidth, 1));
}

TEST(ScreenChangeProbeTest, KeyPressAfterTheStepBegan) {
    EXPECT_FALSE(P::keyPressedSinceStepBegan(1.0, 1.04));
    EXPECT_TRUE(P::keyPressedSinceStepBegan(1.0, 1.06));
    EXPECT_FALSE(P::keyPressedSinceStepBegan(std::numeric_limits<double>::infinity(), 10));
    EXPECT_FALSE(P::keyPressedSinceStepBegan(std::numeric_limits<double>::quiet_NaN(), 10));
    EXPECT_FALSE(P::keyPressedSinceStepBegan(-1, 10));
}

// A bright 10 × 10 square at (x, y): our pointer.
Sample withPointer(const Sample& base, int x, int y) {
    Sample s = base;
    for (int dy = 0; dy < 10; ++dy)
        for (int dx = 0; dx < 10; ++dx) s[std::size_t((y + dy) * probeWidth + x + dx)] = 250;
    return s;
}

// Each sample is masked where our drawing lay when it was taken, and two
// samples are compared only where neither was masked: the pointer moving
// across a field never counts, and what it covered once still counts later.
TEST(ScreenChangeProbe, MaskedSamplesCompareOnlyWhatNeitherSampleHid) {
    // The field: columns 10 to 90, rows 10 to 20 (800 pixels).
    const ScreenRect field{10, 10, 80, 10};
    const Sample blank = flat(90);
    // Typed text: half of the field's pixels, spread over all of it.
    Sample typed = blank;
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 90; x += 2) typed[std::size_t(y * probeWidth + x)] = 10;
    struct Row {
        const char* name;
        // Per sample: the screen, and where the pointer lay (none: x < 0).
        std::vector<std::pair<Sample, int>> samples;
        bool field;
        bool tiles;
    };
    auto pointer = [&](const Sample& under, int x) { return std::pair{x < 0 ? under : withPointer(under, x, 10), x}; };
    const Row rows[] = {
        // The pointer traced the whole field before the typing: a mask held
        // over the whole watch would have hidden all of it.
        {"the pointer traced the field, then the user typed",
         {pointer(blank, 10), pointer(blank, 20), pointer(blank, 30), pointer(blank, 40), pointer(blank, 50),
          pointer(blank, 60), pointer(blank, 70), pointer(typed, 80), pointer(typed, 80), pointer(typed, 80)},
         true, true},
        {"the pointer moved over an unchanged field",
         {pointer(blank, 10), pointer(blank, 30), pointer(blank, 50), pointer(blank, 70), pointer(blank, 80),
          pointer(blank, 80)},
         false, false},
        {"typed while the pointer rests on it",
         {pointer(blank, 40), pointer(blank, 40), pointer(typed, 40), pointer(typed, 40), pointer(typed, 40)},
         true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        P::MaskedSamples series(probeWidth);
        for (const auto& [sample, x] : r.samples)
            series.add(sample, x < 0 ? std::vector<ScreenRect>{} : std::vector<ScreenRect>{ScreenRect{double(x), 10, 10, 10}});
        EXPECT_EQ(series.fieldChangedAndSettled(field, 3, P::fieldChangedThreshold), r.field);
        EXPECT_EQ(series.tilesChangedAndSettled(2), r.tiles);
        // Unmasked, the moving pointer is a change of its own.
        std::vector<Sample> plain;
        for (const auto& [sample, x] : r.samples) plain.push_back(sample);
        if (!r.field) {
            EXPECT_TRUE(P::difference(plain.front(), plain.back(), probeWidth, field) > P::fieldChangedThreshold);
        }
    }
}

// Where our drawing covered most of a region in either sample, too little
// is left to tell the two apart: nothing there counts as changed. Above a
// quarter of the region, the share is of the pixels compared.
TEST(ScreenChangeProbe, AMostlyMaskedRegionIsNotToldApart) {
    const ScreenRect region{0, 0, 20, 10}; // 200 pixels
    const Sample a = flat(90);
    const Sample b = withBlock(a, 0, 0, 20, 10); // all of it changed
    struct Row {
        const char* name;
        ScreenRect mask; // in the second sample
        double expected;
    };
    const Row rows[] = {
        {"nothing masked", {}, 1.0},
        {"three quarters masked", {0, 0, 15, 10}, 1.0},
        {"more than three quarters masked", {0, 0, 16, 10}, 0.0},
        {"all of it masked", {0, 0, 20, 10}, 0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        P::MaskedSamples series(probeWidth);
        series.add(a, {});
        series.add(b, r.mask.width > 0 ? std::vector<ScreenRect>{r.mask} : std::vector<ScreenRect>{});
        EXPECT_DOUBLE_EQ(series.difference(0, 1, region), r.expected);
    }
    // Half of the compared pixels changed: a half, not a quarter of the region.
    P::MaskedSamples half(probeWidth);
    half.add(a, {ScreenRect{0, 0, 10, 10}});
    half.add(withBlock(a, 10, 0, 5, 10), {});
    EXPECT_DOUBLE_EQ(half.difference(0, 1, region), 0.5);
}

// A watch holds the first sample and the newest few; the tests answer as
// they do over every sample, and a sample of another size starts over.
TEST(ScreenChangeProbe, MaskedSamplesHoldTheFirstAndTheNewest) {
    const ScreenRect field{10, 10, 20, 10};
    P::MaskedSamples series(probeWidth, 3);
    for (int i = 0; i < 40; ++i) series.add(flat(90), {ScreenRect{0, 0, 5, 5}});
    EXPECT_EQ(series.held(), 4u);
    EXPECT_EQ(series.count(), 40u);
    EXPECT_FALSE(series.fieldChangedAndSettled(field, 3, P::fieldChangedThreshold));
    for (int i = 0; i < 3; ++i) series.add(withBlock(flat(90), 10, 10, 20, 10), {});
    EXPECT_TRUE(series.fieldChangedAndSettled(field, 3, P::fieldChangedThreshold));
    series.add(Sample(10 * probeWidth, 1), {});
    EXPECT_EQ(series.held(), 1u);
    EXPECT_FALSE(series.fieldChangedAndSettled(field, 3, P::fieldChangedThreshold));
}

} // namespace
} // namespace nimbra::screenchangeprobetest

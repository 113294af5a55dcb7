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

// What is masked in one sample is masked in all of them, the ones before
// included, and our own drawing moving from sample to sample never differs.
TEST(ScreenChangeProbe, MaskedSamplesBlackOutTheUnionOfTheMasksInEverySample) {
    P::MaskedSamples series(probeWidth);
    // A pointer that moves: a bright square at another place in each sample,
    // masked where it lies.
    for (int i = 0; i < 4; ++i) {
        Sample s = flat(90);
        const int x = 10 + i * 20;
        for (int y = 10; y < 20; ++y)
            for (int dx = 0; dx < 10; ++dx) s[std::size_t(y * probeWidth + x + dx)] = 250;
        series.add(std::move(s), {ScreenRect{double(x), 10, 10, 10}});
    }
    ASSERT_EQ(series.samples().size(), 4u);
    for (const Sample& s : series.samples()) EXPECT_EQ(s, series.samples().front());
    EXPECT_EQ(P::difference(series.samples().front(), series.samples().back()), 0);
    EXPECT_EQ(series.samples().front()[std::size_t(15 * probeWidth + 75)], 0) << "the last mask reaches the first sample";
    EXPECT_EQ(series.samples().front()[std::size_t(15 * probeWidth + 95)], 90) << "outside every mask";
    // Outside the masks a change still shows.
    series.add(changedShare(flat(90), 0.5), {});
    EXPECT_GT(P::difference(series.samples().front(), series.samples().back()), 0.3);
    // A sample of another size starts over.
    series.add(Sample(10 * probeWidth, 1), {});
    EXPECT_EQ(series.samples().size(), 1u);
}

// A watch of 75 samples whose mask stays the same masks each sample once:
// 75 times the mask's area, not once per sample held for every new one.
TEST(ScreenChangeProbe, MaskedSamplesBlackOutEachPixelOfEachSampleOnce) {
    P::MaskedSamples series(probeWidth);
    const std::vector<ScreenRect> mask{ScreenRect{20, 20, 40, 30}, ScreenRect{40, 30, 40, 30}};
    const std::size_t area = 40 * 30 * 2 - 20 * 20;
    for (int i = 0; i < 75; ++i) series.add(flat(90), mask);
    EXPECT_EQ(series.blackedOutForTesting(), 75 * area);
}

} // namespace
} // namespace nimbra::screenchangeprobetest

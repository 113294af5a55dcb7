/*
 * The tests feed synthetic bitmaps to the screenshot encoder and crop maker, then decode the JPEG
 * results and sample pixels to see what was really drawn. Fitting picks a size, encoding works
 * down a ladder of sizes and qualities until the byte budget is met, and a crop is cut around a
 * normalised centre. Pixel comparisons use wide margins because JPEG alters values. Helpers build
 * noise, decode and read grey levels.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerImage.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"

namespace nimbra::screenpointerimagetest {
namespace {

namespace I = ScreenPointerImage;

// Random grey-level noise: JPEG cannot compress it much.
ScreenBitmap noise(int width, int height, unsigned seed) {
    // The fixed seed matters: std::mt19937 yields the same sequence on every platform, so the
    // noise compresses alike on each run. The cast keeps the low byte of each 32-bit draw.
    ScreenBitmap bitmap = ScreenBitmap::filled(width, height, 0);
    std::mt19937 random(seed);
    for (auto& byte : bitmap.pixels) byte = static_cast<std::uint8_t>(random());
    return bitmap;
}

ScreenBitmap decoded(const std::vector<std::uint8_t>& jpeg) {
    // A failed decode is recorded as a test failure but still returns an empty bitmap, so a caller
    // should check the size before it reads pixels.
    auto bitmap = ScreenImageCodec::decodeBounded(jpeg);
    EXPECT_TRUE(bitmap);
    return bitmap.value_or(ScreenBitmap{});
}

int greyAt(const ScreenBitmap& b, int x, int y) {
    const std::uint32_t rgb = b.rgbAt(x, y);
    // The cast comes before the division, so this is an integer mean rounded down: white is 765 /
    // 3 = 255.
    return static_cast<int>(((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff)) / 3;
}

TEST(ScreenPointerImageTest, FittingOnlyShrinks) {
    struct Row {
        int width, height;
        std::optional<I::PixelSize> fitted;
    };
    // Two bounds apply. A long side of 1568 alone would let 3024 × 1964 become about 1568 × 1018,
    // so the smaller 1330 × 864 comes from the limit on the pixel count. For 4000 × 100 the side
    // decides: 100 × 1568 / 4000 = 39.2, cut to 39. A side that would shrink below one pixel stays
    // at 1, and a zero or negative side gives no size.
    const Row rows[] = {
        {3024, 1964, I::PixelSize{1330, 864}}, // the pixel bound decides
        {1200, 800, I::PixelSize{1200, 800}},
        {4000, 100, I::PixelSize{1568, 39}},
        {20000, 1, I::PixelSize{1568, 1}},
        {0, 100, std::nullopt},
        {100, -1, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
        EXPECT_EQ(I::fittedSize(row.width, row.height), row.fitted);
    }
}

TEST(ScreenPointerImageTest, BudgetAndTheShrinkingLadder) {
    const ScreenBitmap white = ScreenBitmap::filled(300, 200, 0xffffff);
    // The budget has a floor: 4096 bytes gives no image even for plain white, while 4097 gives one
    // that stays within it.
    EXPECT_FALSE(I::encode(white, 4096, true));
    const auto small = I::encode(white, 4097, false);
    ASSERT_TRUE(small);
    EXPECT_LE(small->jpeg.size(), 4097u);

    std::vector<std::tuple<int, int, int>> attempts;
    const ScreenBitmap shot = noise(3024, 1964, 7);
    // The callback sees each size and quality tried. Noise cannot reach 20,000 bytes at any rung,
    // so the whole ladder runs before encode gives up.
    EXPECT_FALSE(I::encode(shot, 20'000, false, [&](int w, int h, int q) { attempts.emplace_back(w, h, q); }));
    // Each size is four fifths of the previous one, rounded down: 864 → 691 → 552 → 441. Scaling
    // from the first size instead would end at 442.
    const std::vector<std::pair<int, int>> sizes = {{1330, 864}, {1064, 691}, {851, 552}, {680, 441}};
    ASSERT_EQ(attempts.size(), 12u);
    // Four sizes with three qualities each make twelve attempts. Quality changes fastest, so i / 3
    // selects the size and i % 3 the quality.
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(std::get<0>(attempts[i]), sizes[i / 3].first);
        EXPECT_EQ(std::get<1>(attempts[i]), sizes[i / 3].second);
        EXPECT_EQ(std::get<2>(attempts[i]), I::qualities[i % 3]);
    }
    // A budget that the second size meets: the returned size is that size.
    const auto second = I::encode(noise(1330, 864, 8), 700'000, false);
    ASSERT_TRUE(second);
    EXPECT_LE(second->jpeg.size(), 700'000u);
    // The reported width has to be that of the JPEG itself, since positions are later given in
    // those pixels.
    EXPECT_EQ(decoded(second->jpeg).width, second->width);
}

TEST(ScreenPointerImageTest, GridLinesAndNumbersAreDrawn) {
    const ScreenBitmap white = ScreenBitmap::filled(400, 300, 0xffffff);
    const auto withGrid = I::encode(white, 1'000'000, true);
    const auto plain = I::encode(white, 1'000'000, false);
    ASSERT_TRUE(withGrid && plain);
    const ScreenBitmap g = decoded(withGrid->jpeg), p = decoded(plain->jpeg);
    // This image fits without scaling, so the 100-pixel grid can be sampled at its own
    // coordinates.
    ASSERT_EQ(g.width, 400);
    // The dark line at x = 100 and y = 100 (from the top), away from the numbers.
    EXPECT_LT(greyAt(g, 100, 250), greyAt(p, 100, 250) - 20);
    // The line for y = 100 is sampled in row 99, while the one for x = 100 was sampled in column
    // 100. Comparing with the plain image cancels what the encoding does to white.
    EXPECT_LT(greyAt(g, 250, 99), greyAt(p, 250, 99) - 20);
    EXPECT_GT(greyAt(g, 150, 250), 240);
    // Red-purple numbers along the top edge after x = 100.
    int coloured = 0;
    // The columns start at 102 to skip the grid line itself. A grey line has equal red and green,
    // so it would not pass the colour test below.
    for (int y = 0; y < 14; ++y)
        for (int x = 102; x < 125; ++x) {
            const std::uint32_t rgb = g.rgbAt(x, y);
            coloured += ((rgb >> 16) & 0xff) > 150 && ((rgb >> 8) & 0xff) < 150 ? 1 : 0;
        }
    EXPECT_GT(coloured, 5);
}

TEST(ScreenPointerImageTest, CropsAndCaptions) {
    // The crop covers two fifths of each side, here 400 × 240. A centre at a corner would start at
    // (-200, -120) or end past the image; the region is moved inward at full size, not cut.
    EXPECT_EQ(I::cropRegion({0, 0}, {1000, 600}), (ScreenRect{0, 0, 400, 240}));
    EXPECT_EQ(I::cropRegion({1, 1}, {1000, 600}), (ScreenRect{600, 360, 400, 240}));
    EXPECT_EQ(I::cropRegion({0.5, 0.5}, {1000, 600}), (ScreenRect{300, 180, 400, 240}));
    // The detail factor is the crop's width over the region's width, with one decimal: 1000 / 400
    // = 2.5, and below 700 / 300 = 2.3.
    EXPECT_EQ(I::cropLabel(ScreenRect{300, 180, 400, 240}, 1000),
              "Zoomed crop for screen pointing: shows the screenshot region x 300\u2013700, y 180\u2013420 (screenshot "
              "pixels) at 2.5\u00d7 detail. Give every position in screenshot pixels, not crop pixels.");
    EXPECT_NE(I::cropLabel(ScreenRect{0, 0, 400, 240}, 800).find(" at 2.0\u00d7 detail."), std::string::npos);
    EXPECT_NE(I::cropLabel(ScreenRect{0, 0, 300, 240}, 700).find(" at 2.3\u00d7 detail."), std::string::npos);
    EXPECT_EQ(I::label(1330, 864, false),
              "Current screenshot for screen pointing (the same screen as the current OCR evidence): JPEG, 1330x864 "
              "pixels; x from the left edge, y from the top edge.");
    EXPECT_EQ(I::label(1330, 864, true),
              I::label(1330, 864, false) +
                  " Faint grid lines are drawn every 100 pixels and numbered with their x or y value.");

    // A 3024 × 1964 source sent at 1330 × 864: the crop shows two fifths of it
    // at the source's own resolution.
    ScreenBitmap source = ScreenBitmap::filled(3024, 1964, 0x000000);
    // The white half starts exactly at the crop's centre, so a correctly centred crop is black on
    // its left and white on its right.
    source.fillRect(1512, 0, 1512, 1964, 0xffffff);
    const auto crop = I::crop(source, {0.5, 0.5}, {1330, 864}, 1'000'000);
    ASSERT_TRUE(crop);
    // Two fifths of 864 is 345.6, rounded to 346; the start is (1330 - 532) / 2 = 399 and (864 -
    // 346) / 2 = 259.
    EXPECT_EQ(crop->region, (ScreenRect{399, 259, 532, 346}));
    // The region is 532 pixels wide in the sent image but about 1210 in the source, so a width
    // above 1000 proves that the crop was cut from the source.
    EXPECT_GT(crop->width, 1000);
    const ScreenBitmap shown = decoded(crop->jpeg);
    EXPECT_LT(greyAt(shown, 10, 10), 30);
    EXPECT_GT(greyAt(shown, shown.width - 10, 10), 220);
    // Ordered comparisons with NaN are false, so clamping alone cannot be relied on to catch it; a
    // centre that is not finite gives no crop.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(I::crop(source, {nan, 0.5}, {1330, 864}, 1'000'000));
    EXPECT_FALSE(I::crop(source, {0.5, std::numeric_limits<double>::infinity()}, {1330, 864}, 1'000'000));
}

} // namespace
} // namespace nimbra::screenpointerimagetest

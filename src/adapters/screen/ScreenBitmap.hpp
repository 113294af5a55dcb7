#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbra {

// A decoded screen image: `width` × `height` pixels, rows top to bottom, four
// bytes a pixel in the order blue, green, red and one unused byte (the layout
// of an X server's 24-bit visuals on little-endian machines). Rows are packed:
// the stride is 4 × width bytes.
//
//     ScreenBitmap shot = ScreenBitmap::filled(1920, 1080, 0xffffff);
//     ScreenBitmap small = fittedBitmap(shot, 960, 540);
//
// Plain value; copies are independent and may pass between threads.
struct ScreenBitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // 4 × width × height bytes

    std::size_t stride() const noexcept { return static_cast<std::size_t>(width) * 4; }
    bool isValid() const noexcept {
        return width > 0 && height > 0 &&
               pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    }

    // A bitmap of one colour, given as 0xRRGGBB.
    static ScreenBitmap filled(int width, int height, std::uint32_t rgb);

    // The colour at (x, y) as 0xRRGGBB; the caller keeps (x, y) inside.
    std::uint32_t rgbAt(int x, int y) const noexcept;
    void setRGB(int x, int y, std::uint32_t rgb) noexcept;
    // Paints the part of the rectangle that lies inside the bitmap.
    void fillRect(int x, int y, int w, int h, std::uint32_t rgb) noexcept;

    bool operator==(const ScreenBitmap&) const = default;
};

// `source` scaled to exactly `width` × `height` with smoothing (area mapping
// when shrinking, interpolation otherwise), for images that people or text
// recognition read. The same size gives a copy. Nothing for an invalid source
// or size.
std::optional<ScreenBitmap> fittedBitmap(const ScreenBitmap& source, int width, int height);

// `source` reduced to `width` × `height` grey bytes (one a pixel, rows top to
// bottom) by picking the nearest source pixel: cheap, for change detection.
// Nothing for an invalid source or size.
std::optional<std::vector<std::uint8_t>> sampledGrey(const ScreenBitmap& source, int width, int height);

// Peak signal-to-noise ratio of two bitmaps of one size over the three colour
// channels, in decibels; infinity for identical ones, nothing for different
// sizes. For checking what a lossy round trip kept.
std::optional<double> peakSignalToNoise(const ScreenBitmap& a, const ScreenBitmap& b);

} // namespace nimbra

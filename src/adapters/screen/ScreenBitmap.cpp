/*
 * Creates, paints, scales and compares packed four-byte bitmaps, leaving the resampling to
 * Leptonica. Smooth scaling copies the source into a PIX in Leptonica's colour order, scales it
 * and copies the result back, while grey sampling lends Leptonica the source buffer and converts
 * just the few pixels picked. Both check source and target size first and report failure as an
 * empty optional. PIX objects are held by an owning pointer, so early returns release them.
 */
#include "adapters/screen/ScreenBitmap.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <leptonica/allheaders.h>

namespace nimbra {
namespace {

// pixDestroy takes the address of a pointer and nulls it; the by-value parameter gives it one to
// clear.
struct PixDeleter {
    void operator()(PIX* pix) const noexcept { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// The product is taken in 64 bits, as two large ints could overflow before the comparison. The
// limit of INT_MAX / 4 pixels keeps the byte count, four a pixel, within an int.
bool validSize(int width, int height) noexcept {
    return width > 0 && height > 0 &&
           static_cast<std::int64_t>(width) * height <= std::numeric_limits<int>::max() / 4;
}

// Leptonica keeps a 32-bit pixel as one native word 0xRRGGBBAA; its
// smoothing scalers read the three colour bytes by position and drop the
// last. Our bytes B, G, R, X read on a little-endian machine as 0xXXRRGGBB,
// so colour scaling converts both ways.
PixPtr toColourPix(const ScreenBitmap& bitmap) {
    PixPtr pix(pixCreate(bitmap.width, bitmap.height, 32));
    if (!pix) return nullptr;
    l_uint32* data = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < bitmap.height; ++y) {
        const std::uint8_t* row = bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.stride();
        l_uint32* line = data + static_cast<std::size_t>(y) * wpl;
        for (int x = 0; x < bitmap.width; ++x) {
            const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
            // Shifting values instead of copying bytes gives the word Leptonica expects: B, G, R
            // of 0x10, 0x20, 0x30 become 0x30201000. The low byte stays zero and our fourth byte
            // is not carried over.
            line[x] = (l_uint32{p[2]} << 24) | (l_uint32{p[1]} << 16) | (l_uint32{p[0]} << 8);
        }
    }
    return pix;
}

// Borrows `pix`, which the caller still owns and which must be 32 bits deep, since each pixel is
// read as one whole word.
ScreenBitmap fromColourPix(PIX* pix) {
    ScreenBitmap bitmap;
    bitmap.width = static_cast<int>(pixGetWidth(pix));
    bitmap.height = static_cast<int>(pixGetHeight(pix));
    bitmap.pixels.resize(bitmap.stride() * static_cast<std::size_t>(bitmap.height));
    const l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < bitmap.height; ++y) {
        std::uint8_t* row = bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.stride();
        const l_uint32* line = data + static_cast<std::size_t>(y) * wpl;
        for (int x = 0; x < bitmap.width; ++x) {
            std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
            p[0] = static_cast<std::uint8_t>(line[x] >> 8);
            p[1] = static_cast<std::uint8_t>(line[x] >> 16);
            p[2] = static_cast<std::uint8_t>(line[x] >> 24);
            // The same filler that setRGB writes; bitmap equality compares this byte too, so it
            // must not vary between equal colours.
            p[3] = 0xff;
        }
    }
    return bitmap;
}

} // namespace

ScreenBitmap ScreenBitmap::filled(int width, int height, std::uint32_t rgb) {
    ScreenBitmap bitmap;
    // A refused size yields the empty 0 × 0 bitmap, which isValid() rejects, so callers can detect
    // it there.
    if (!validSize(width, height)) return bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.resize(bitmap.stride() * static_cast<std::size_t>(height));
    bitmap.fillRect(0, 0, width, height, rgb);
    return bitmap;
}

std::uint32_t ScreenBitmap::rgbAt(int x, int y) const noexcept {
    const std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

void ScreenBitmap::setRGB(int x, int y, std::uint32_t rgb) noexcept {
    std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
    p[0] = static_cast<std::uint8_t>(rgb);
    p[1] = static_cast<std::uint8_t>(rgb >> 8);
    p[2] = static_cast<std::uint8_t>(rgb >> 16);
    p[3] = 0xff;
}

void ScreenBitmap::fillRect(int x, int y, int w, int h, std::uint32_t rgb) noexcept {
    // Clipping in 64 bits keeps x + w from overflowing. With x = -5 and w = 20, columns 0 to 14
    // are painted; a rectangle wholly outside, or with a negative side, leaves an empty range and
    // paints nothing.
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, height);
    for (std::int64_t row = y0; row < y1; ++row)
        for (std::int64_t col = x0; col < x1; ++col) setRGB(static_cast<int>(col), static_cast<int>(row), rgb);
}

std::optional<ScreenBitmap> fittedBitmap(const ScreenBitmap& source, int width, int height) {
    if (!source.isValid() || !validSize(width, height)) return std::nullopt;
    // Returning early spares two conversions and keeps every byte, the unused one included.
    if (source.width == width && source.height == height) return source;
    PixPtr pix = toColourPix(source);
    if (!pix) return std::nullopt;
    PixPtr scaled(pixScaleToSize(pix.get(), width, height));
    // The size is promised to be exact, and fromColourPix needs 32-bit words, so any other result
    // counts as a failure.
    if (!scaled || static_cast<int>(pixGetWidth(scaled.get())) != width ||
        static_cast<int>(pixGetHeight(scaled.get())) != height || pixGetDepth(scaled.get()) != 32)
        return std::nullopt;
    return fromColourPix(scaled.get());
}

std::optional<std::vector<std::uint8_t>> sampledGrey(const ScreenBitmap& source, int width, int height) {
    if (!source.isValid() || !validSize(width, height)) return std::nullopt;
    // Sampling copies whole pixel words, so Leptonica may read our buffer in
    // place, whatever the byte order: no conversion of the full frame.
    PixPtr header(pixCreateHeader(source.width, source.height, 32));
    if (!header) return std::nullopt;
    // Leptonica counts row length in 32-bit words; packed rows of four-byte pixels make that
    // exactly the width.
    pixSetWpl(header.get(), source.width);
    pixSetData(header.get(), reinterpret_cast<l_uint32*>(const_cast<std::uint8_t*>(source.pixels.data())));
    PixPtr sampled(pixScaleBySamplingToSize(header.get(), width, height));
    // Detach before any return: destroying the header with the data still attached would free
    // memory that the source's vector owns.
    pixSetData(header.get(), nullptr); // the buffer stays ours
    if (!sampled || static_cast<int>(pixGetWidth(sampled.get())) != width ||
        static_cast<int>(pixGetHeight(sampled.get())) != height)
        return std::nullopt;

    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const l_uint32* data = pixGetData(sampled.get());
    const int wpl = pixGetWpl(sampled.get());
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const std::uint8_t*>(data + static_cast<std::size_t>(y) * wpl);
        std::uint8_t* out = grey.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = line + static_cast<std::size_t>(x) * 4; // our B, G, R, X bytes, copied as words
            // Rec. 601 luma in integers: (77 R + 150 G + 29 B) / 256.
            out[x] = static_cast<std::uint8_t>((77u * p[2] + 150u * p[1] + 29u * p[0]) >> 8);
        }
    }
    return grey;
}

std::optional<double> peakSignalToNoise(const ScreenBitmap& a, const ScreenBitmap& b) {
    if (!a.isValid() || !b.isValid() || a.width != b.width || a.height != b.height) return std::nullopt;
    double squared = 0;
    const std::size_t n = a.pixels.size();
    // Steps by whole pixels and reads three channels, so a differing fourth byte does not count as
    // noise. Valid bitmaps have at least one pixel, which keeps the divisor below above zero.
    for (std::size_t i = 0; i < n; i += 4)
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = static_cast<double>(a.pixels[i + c]) - static_cast<double>(b.pixels[i + c]);
            squared += d * d;
        }
    const double mean = squared / (static_cast<double>(n / 4) * 3);
    // Identical colours would divide by zero in the next line. When every channel is off by one,
    // the mean is 1 and the result about 48.1 dB.
    if (mean == 0) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(255.0 * 255.0 / mean);
}

} // namespace nimbra

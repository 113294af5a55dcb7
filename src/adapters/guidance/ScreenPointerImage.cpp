/*
 * Produces the JPEGs of a pointing request by trading quality first and size second against a byte
 * budget. encode() scales the source, draws the grid on the scaled copy and compresses it until a
 * result fits; crop() cuts a region from the full-resolution source and sends it through the same
 * loop. Any failing step gives no image rather than a partial one.
 */
#include "adapters/guidance/ScreenPointerImage.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <cairo.h>

#include "adapters/screen/ScreenImageCodec.hpp"

namespace nimbra::ScreenPointerImage {

namespace {

// The numbers' font: DejaVu Sans Bold stands in for the grid's Helvetica Bold.
constexpr const char* gridFontFamily = "DejaVu Sans";
constexpr double gridFontSize = 11;
constexpr double gridLineOpacity = 0.22;

// Draws the numbered grid on the bitmap's BGRX pixels, which are Cairo's RGB24
// layout on little-endian machines. Cairo's origin is the top-left corner, so
// a line y pixels below the top edge is drawn at y − 0.5.
bool drawGrid(ScreenBitmap& bitmap) {
    const int W = bitmap.width, H = bitmap.height;
    // Cairo draws straight into the bitmap's memory, so both must agree on the bytes per row;
    // otherwise the rows would be read skewed. The pixels must also outlive the surface.
    if (cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, W) != static_cast<int>(bitmap.stride())) return false;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(bitmap.pixels.data(), CAIRO_FORMAT_RGB24, W, H,
                                                                   static_cast<int>(bitmap.stride()));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_width(cr, 1);
    // A dark pass and a light pass one pixel apart, so the lines show on any background.
    const struct {
        double grey, offset;
    } passes[] = {{0, 0.5}, {1, 1.5}};
    // Half-pixel offsets centre a line of width 1 on whole pixels, so it stays sharp. At x = 100
    // the dark pass fills column 100 and the light pass column 101.
    for (const auto& pass : passes) {
        cairo_set_source_rgba(cr, pass.grey, pass.grey, pass.grey, gridLineOpacity);
        for (int x = gridSpacing; x < W; x += gridSpacing) {
            cairo_move_to(cr, x + pass.offset, 0);
            cairo_line_to(cr, x + pass.offset, H);
        }
        for (int y = gridSpacing; y < H; y += gridSpacing) {
            cairo_move_to(cr, 0, y - pass.offset);
            cairo_line_to(cr, W, y - pass.offset);
        }
        // One stroke for the whole pass, so crossings are not blended twice. It has to come before
        // the next pass changes the colour.
        cairo_stroke(cr);
    }
    cairo_select_font_face(cr, gridFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, gridFontSize);
    cairo_set_source_rgba(cr, 0.9, 0.1, 0.5, 0.85);
    if (W > gridSpacing) {
        for (int x = gridSpacing; x < W; x += gridSpacing) {
            cairo_move_to(cr, x + 2, 12);
            cairo_show_text(cr, std::to_string(x).c_str());
        }
    }
    if (H > gridSpacing) {
        for (int y = gridSpacing; y < H; y += gridSpacing) {
            cairo_move_to(cr, 2, y - 2);
            cairo_show_text(cr, std::to_string(y).c_str());
        }
    }
    // A Cairo context keeps its first error, so one check covers all the drawing above. It must be
    // read before the context is destroyed.
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return drawn;
}

} // namespace

std::optional<Encoded> encode(const ScreenBitmap& source, std::size_t maximumBytes, bool grid,
                              const std::function<void(int width, int height, int quality)>& attemptObserver) {
    if (maximumBytes <= minimumBytes || !source.isValid()) return std::nullopt;
    const auto fitted = fittedSize(source.width, source.height);
    if (!fitted) return std::nullopt;
    int width = fitted->width, height = fitted->height;
    // Size drops only after all the qualities have failed: 1000 by 600 is followed by 800 by 480,
    // 640 by 384 and 512 by 307.
    for (int size = 0; size < maximumSizes; ++size) {
        // Each size is made from the source again, so blur does not build up and no old grid is
        // scaled along. The grid goes on after scaling, so its numbers are pixels of the image
        // sent. With equal sizes this is a copy, which leaves the caller's bitmap untouched.
        std::optional<ScreenBitmap> bitmap =
            width == source.width && height == source.height ? source : fittedBitmap(source, width, height);
        if (!bitmap) return std::nullopt;
        if (grid && !drawGrid(*bitmap)) return std::nullopt;
        for (const int quality : qualities) {
            if (attemptObserver) attemptObserver(width, height, quality);
            auto jpeg = ScreenImageCodec::encodeJPEG(*bitmap, quality);
            // An encoder failure ends the whole attempt; only a result that is too large leads to
            // another try.
            if (!jpeg) return std::nullopt;
            if (jpeg->size() <= maximumBytes) return Encoded{std::move(*jpeg), width, height};
        }
        // Four fifths of each side; a side of 1 stays 1.
        width = std::max(1, width * 4 / 5);
        height = std::max(1, height * 4 / 5);
    }
    return std::nullopt;
}

std::optional<Crop> crop(const ScreenBitmap& source, ScreenPoint center, ScreenSize fullSize,
                         std::size_t maximumBytes) {
    // The negated comparisons also turn away NaN sizes.
    if (!std::isfinite(center.x) || !std::isfinite(center.y) || !source.isValid() || !(fullSize.width >= 1) ||
        !(fullSize.height >= 1))
        return std::nullopt;
    const ScreenRect region = cropRegion(center, fullSize);
    // The region in source pixels, rounded outwards and kept inside.
    const double sx = source.width / fullSize.width, sy = source.height / fullSize.height;
    // With a source 3000 wide and fullSize 1500 wide, sx is 2, so a region from x = 450 to 1050
    // becomes columns 900 to 2100.
    const int x0 = std::clamp(static_cast<int>(std::floor(region.minX() * sx)), 0, source.width);
    const int y0 = std::clamp(static_cast<int>(std::floor(region.minY() * sy)), 0, source.height);
    const int x1 = std::clamp(static_cast<int>(std::ceil(region.maxX() * sx)), 0, source.width);
    const int y1 = std::clamp(static_cast<int>(std::ceil(region.maxY() * sy)), 0, source.height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    ScreenBitmap cut;
    cut.width = x1 - x0;
    cut.height = y1 - y0;
    cut.pixels.resize(static_cast<std::size_t>(cut.width) * static_cast<std::size_t>(cut.height) * 4);
    for (int y = 0; y < cut.height; ++y) {
        // Copied row by row, because a source row is usually longer than a row of the cut.
        const auto from = source.pixels.begin() +
                          static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y0 + y) * source.stride() +
                                                      static_cast<std::size_t>(x0) * 4);
        std::copy(from, from + static_cast<std::ptrdiff_t>(cut.stride()),
                  cut.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * cut.stride()));
    }
    // No grid here: its numbers would count crop pixels, while region and the caption use
    // screenshot pixels. The crop may be shrunk too, so its size is taken from the result.
    auto encoded = encode(cut, maximumBytes, false);
    if (!encoded) return std::nullopt;
    return Crop{std::move(encoded->jpeg), encoded->width, encoded->height, region};
}

} // namespace nimbra::ScreenPointerImage

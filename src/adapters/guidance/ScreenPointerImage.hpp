#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenGeometry.hpp"

// The screenshot a pointing request sends the AI: fitted into a pixel budget,
// optionally with a numbered 100-pixel grid, encoded as JPEG under a byte
// budget, with the captions that tell the AI its size and coordinate origin;
// and a zoomed crop around a point of interest. Pure functions; callable from
// any thread (the provider runs them on the image worker pool).
namespace nimbra::ScreenPointerImage {

inline constexpr double maximumLongEdge = 1568;
inline constexpr double maximumPixels = 1'150'000;
inline constexpr int gridSpacing = 100;
// A byte budget of this much or less gives no image.
inline constexpr std::size_t minimumBytes = 4096;
// The JPEG qualities tried per size, and how many sizes are tried.
inline constexpr int qualities[] = {70, 55, 40};
inline constexpr int maximumSizes = 4;

struct Options {
    bool grid = true;
    bool crop = false;

    // Grid on, crop off.
    static Options preferred() noexcept { return Options{true, false}; }
    // "grid", "crop", "grid+crop" or "plain".
    std::string name() const;

    bool operator==(const Options&) const = default;
};

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct Encoded {
    std::vector<std::uint8_t> jpeg;
    int width = 0;
    int height = 0;
};

struct Crop {
    std::vector<std::uint8_t> jpeg;
    int width = 0;
    int height = 0;
    ScreenRect region; // screenshot pixels, origin top-left
};

// The size the screenshot is sent at: it only ever shrinks.
std::optional<PixelSize> fittedSize(int width, int height);
// The fitted screenshot (with the grid when asked) as JPEG of at most
// `maximumBytes` bytes: qualities 70, 55 and 40 at each of up to four sizes,
// each four fifths of the one before. `attemptObserver` (tests) sees every
// size and quality tried.
std::optional<Encoded> encode(const ScreenBitmap& source, std::size_t maximumBytes, bool grid,
                              const std::function<void(int width, int height, int quality)>& attemptObserver = {});
std::string label(int width, int height, bool grid);
// Two fifths of each side of the encoded screenshot around `center`
// (normalised, y from the top), moved inside the edges.
ScreenRect cropRegion(ScreenPoint center, ScreenSize fullSize);
// The region around `center` (see cropRegion) cut from the full-resolution
// source and encoded without grid under `maximumBytes`; nothing for a centre
// that is not finite or a crop that does not fit.
std::optional<Crop> crop(const ScreenBitmap& source, ScreenPoint center, ScreenSize fullSize,
                         std::size_t maximumBytes);
std::string cropLabel(const ScreenRect& region, int width);

} // namespace nimbra::ScreenPointerImage

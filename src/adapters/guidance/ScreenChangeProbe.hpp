#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "adapters/screen/ScreenBitmap.hpp"

namespace nimbra {

// Small grey samples of the screen, for noticing that the user acted: one
// byte a pixel, rows top to bottom. Pure functions; callable from any thread.
namespace ScreenChangeProbe {

inline constexpr int width = 160;
inline constexpr int height = 100;
// Grey values this far apart or more count as a changed pixel.
inline constexpr int pixelDifferenceThreshold = 25;

// `image` scaled into `width` × `height` grey bytes by sampling (cheap, low
// quality); nothing when the image or the size cannot be used.
std::optional<std::vector<std::uint8_t>> sample(const ScreenBitmap& image, int width, int height);

// The share of pixels that differ between two samples; 1 when either is
// empty or their lengths differ.
double difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) noexcept;

} // namespace ScreenChangeProbe
} // namespace nimbra

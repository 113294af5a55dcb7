/*
 * Reduces screen images to grey samples and measures how much two of them differ.
 */
#include "adapters/guidance/ScreenChangeProbe.hpp"

#include <cstdlib>

namespace nimbra::ScreenChangeProbe {

std::optional<std::vector<std::uint8_t>> sample(const ScreenBitmap& image, int width, int height) {
    return sampledGrey(image, width, height);
}

double difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) noexcept {
    // Samples that cannot be compared count as fully changed; the empty check also keeps the
    // division below from being 0 / 0.
    if (a.empty() || a.size() != b.size()) return 1.0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differing += std::abs(int{a[i]} - int{b[i]}) >= pixelDifferenceThreshold ? 1 : 0;
    return static_cast<double>(differing) / static_cast<double>(a.size());
}

} // namespace nimbra::ScreenChangeProbe

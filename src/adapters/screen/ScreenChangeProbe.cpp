#include "adapters/screen/ScreenChangeProbe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nimbra::ScreenChangeProbe {

namespace {

bool differs(std::uint8_t a, std::uint8_t b) noexcept { return std::abs(int{a} - int{b}) >= pixelDifferenceThreshold; }

// Both samples hold whole rows of `rowWidth` pixels.
bool comparable(const Sample& a, const Sample& b, int rowWidth) noexcept {
    return a.size() == b.size() && rowWidth > 0 && a.size() % static_cast<std::size_t>(rowWidth) == 0;
}

} // namespace

std::optional<Sample> sample(const ScreenBitmap& image, int sampleWidth, int sampleHeight) {
    return sampledGrey(image, sampleWidth, sampleHeight);
}

double difference(const Sample& a, const Sample& b) noexcept {
    if (a.empty() || a.size() != b.size()) return 1.0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += differs(a[i], b[i]) ? 1 : 0;
    return static_cast<double>(differing) / static_cast<double>(a.size());
}

double difference(const Sample& a, const Sample& b, int rowWidth, const ScreenRect& region) noexcept {
    if (!comparable(a, b, rowWidth)) return 1.0;
    const auto rows = static_cast<double>(a.size() / static_cast<std::size_t>(rowWidth));
    const double x0 = std::max(std::floor(region.minX()), 0.0), x1 = std::min(std::ceil(region.maxX()), double(rowWidth));
    const double y0 = std::max(std::floor(region.minY()), 0.0), y1 = std::min(std::ceil(region.maxY()), rows);
    if (!(x0 < x1) || !(y0 < y1)) return 0.0;
    const auto left = static_cast<std::size_t>(x0), right = static_cast<std::size_t>(x1);
    const auto top = static_cast<std::size_t>(y0), bottom = static_cast<std::size_t>(y1);
    const auto stride = static_cast<std::size_t>(rowWidth);
    std::size_t differing = 0;
    for (std::size_t y = top; y < bottom; ++y)
        for (std::size_t x = left; x < right; ++x) differing += differs(a[y * stride + x], b[y * stride + x]) ? 1 : 0;
    return static_cast<double>(differing) / static_cast<double>((right - left) * (bottom - top));
}

std::set<int> changedTiles(const Sample& a, const Sample& b, int rowWidth, int tile) {
    std::set<int> changed;
    if (!comparable(a, b, rowWidth) || tile <= 0) return changed;
    const int rows = static_cast<int>(a.size() / static_cast<std::size_t>(rowWidth));
    const int tilesPerRow = (rowWidth + tile - 1) / tile;
    // Tile by tile, so no count per tile is kept.
    for (int tileRow = 0; tileRow * tile < rows; ++tileRow) {
        for (int tileColumn = 0; tileColumn < tilesPerRow; ++tileColumn) {
            const int x0 = tileColumn * tile, y0 = tileRow * tile;
            const int w = std::min(tile, rowWidth - x0), h = std::min(tile, rows - y0);
            int differing = 0;
            for (int y = y0; y < y0 + h; ++y) {
                const auto rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(rowWidth);
                for (int x = x0; x < x0 + w; ++x)
                    differing += differs(a[rowStart + static_cast<std::size_t>(x)], b[rowStart + static_cast<std::size_t>(x)]) ? 1 : 0;
            }
            // More than a quarter of the tile's own area.
            if (4 * differing > w * h) changed.insert(tileRow * tilesPerRow + tileColumn);
        }
    }
    return changed;
}

bool changedAndSettled(const std::vector<Sample>& samples) {
    const std::size_t count = samples.size();
    if (count < 3) return false;
    std::size_t c = 0;
    for (std::size_t i = 1; i + 1 < count; ++i) {
        if (difference(samples[0], samples[i]) >= changedThreshold) {
            c = i;
            break;
        }
    }
    if (c == 0) return false;
    for (std::size_t i = c + 1; i < count; ++i) {
        const Sample& previous = samples[i - 1];
        const Sample& current = samples[i];
        if (previous.empty() || previous.size() != current.size()) continue;
        if (difference(previous, current) < settledThreshold)
            return difference(samples[0], current) >= changedThreshold;
    }
    return false;
}

bool fieldChangedAndSettled(const std::vector<Sample>& samples, int rowWidth, const ScreenRect& region,
                            int settleSamples, double changed) {
    const auto settle = static_cast<std::size_t>(std::max(settleSamples, 1));
    if (samples.empty() || samples.size() < settle + 1) return false;
    if (difference(samples.front(), samples.back(), rowWidth, region) < changed) return false;
    for (std::size_t i = samples.size() - settle + 1; i < samples.size(); ++i)
        if (difference(samples[i - 1], samples[i], rowWidth, region) >= fieldStableThreshold) return false;
    return true;
}

bool tilesChangedAndSettled(const std::vector<Sample>& samples, int rowWidth, int settleSamples) {
    const auto settle = static_cast<std::size_t>(std::max(settleSamples, 1));
    if (samples.empty() || samples.size() < settle + 1) return false;
    const Sample& windowFirst = samples[samples.size() - settle];
    const std::set<int> changed = changedTiles(samples.front(), samples.back(), rowWidth, tileSize);
    if (changed.empty() || changed.size() > maximumChangedTiles) return false;
    const std::set<int> before = changedTiles(samples.front(), windowFirst, rowWidth, tileSize);
    if (!std::includes(before.begin(), before.end(), changed.begin(), changed.end())) return false;
    return changedTiles(windowFirst, samples.back(), rowWidth, tileSize).empty();
}

void MaskedSamples::add(Sample sample, const std::vector<ScreenRect>& mask) {
    if (rowWidth_ <= 0) {
        samples_.push_back(std::move(sample));
        return;
    }
    if (!samples_.empty() && samples_.front().size() != sample.size()) {
        samples_.clear();
        maskedPixels_.clear();
    }
    if (masked_.size() != sample.size()) {
        masked_.assign(sample.size(), 0);
        maskedPixels_.clear();
    }
    const int height = static_cast<int>(sample.size()) / rowWidth_;
    // The pixels this mask adds to the union.
    const std::size_t before = maskedPixels_.size();
    for (const ScreenRect& r : mask) {
        const int x0 = std::max(0, static_cast<int>(std::floor(r.minX())));
        const int x1 = std::min(rowWidth_, static_cast<int>(std::ceil(r.maxX())));
        const int y0 = std::max(0, static_cast<int>(std::floor(r.minY())));
        const int y1 = std::min(height, static_cast<int>(std::ceil(r.maxY())));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const auto i = static_cast<std::uint32_t>(y * rowWidth_ + x);
                if (masked_[i]) continue;
                masked_[i] = 1;
                maskedPixels_.push_back(i);
            }
    }
    for (Sample& held : samples_)
        for (std::size_t k = before; k < maskedPixels_.size(); ++k) held[maskedPixels_[k]] = 0;
    blackedOut_ += (maskedPixels_.size() - before) * samples_.size();
    for (const std::uint32_t i : maskedPixels_) sample[i] = 0;
    blackedOut_ += maskedPixels_.size();
    samples_.push_back(std::move(sample));
}

bool keyPressedSinceStepBegan(double secondsSinceLastKey, double elapsed) noexcept {
    return std::isfinite(secondsSinceLastKey) && secondsSinceLastKey >= 0 &&
           secondsSinceLastKey + keyPressMargin < elapsed;
}

} // namespace nimbra::ScreenChangeProbe

/*
 * Decides from grey screen samples whether the user acted, by counting differing pixels and asking
 * whether a change then held still. Two counting templates, for a rectangle and for tiles, take a
 * predicate saying which pixels may be compared, so plain and masked samples share the same
 * arithmetic. Three series templates hold the timing rules and reach samples only through
 * callbacks taking two indexes. Index 0 is the baseline, so samples must be added oldest first.
 */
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

namespace {

// Every pixel compared: plain samples.
struct AllShown {
    bool operator()(std::size_t) const noexcept { return true; }
};

// Pixels our drawing covered in either sample are not compared.
struct BothShown {
    // References, so the masks must outlive the predicate. An empty mask means nothing was covered
    // and must be tested before indexing it.
    const std::vector<std::uint8_t>& a;
    const std::vector<std::uint8_t>& b;
    bool operator()(std::size_t i) const noexcept { return !(!a.empty() && a[i]) && !(!b.empty() && b[i]); }
};

// The share of differing pixels in the rectangle of columns [x0, x1) and
// rows [y0, y1), of those shown; 0 when fewer than `minimumShown` of its
// area were.
template <class Shown>
double shareDiffering(const Sample& a, const Sample& b, std::size_t stride, std::size_t x0, std::size_t x1,
                      std::size_t y0, std::size_t y1, Shown shown, double minimumShown) noexcept {
    std::size_t differing = 0, compared = 0;
    for (std::size_t y = y0; y < y1; ++y)
        for (std::size_t x = x0; x < x1; ++x) {
            const std::size_t i = y * stride + x;
            if (!shown(i)) continue;
            ++compared;
            differing += differs(a[i], b[i]) ? 1 : 0;
        }
    const auto area = static_cast<double>((x1 - x0) * (y1 - y0));
    // The zero test also guards the division when `minimumShown` is 0. For a 10 by 10 region at
    // 0.25, 24 compared pixels give 0, while 25 with 5 differing give 0.2.
    if (compared == 0 || static_cast<double>(compared) < minimumShown * area) return 0.0;
    return static_cast<double>(differing) / static_cast<double>(compared);
}

template <class Shown>
double regionDifference(const Sample& a, const Sample& b, int rowWidth, const ScreenRect& region, Shown shown,
                        double minimumShown) noexcept {
    if (!comparable(a, b, rowWidth)) return 1.0;
    const auto rows = static_cast<double>(a.size() / static_cast<std::size_t>(rowWidth));
    // Rounded outwards, then clipped to the sample: columns 2.3 to 5.1 become [2, 6). Clipping
    // comes before the casts to size_t, which cannot hold a negative edge.
    const double x0 = std::max(std::floor(region.minX()), 0.0), x1 = std::min(std::ceil(region.maxX()), double(rowWidth));
    const double y0 = std::max(std::floor(region.minY()), 0.0), y1 = std::min(std::ceil(region.maxY()), rows);
    // Negated comparisons, so that a NaN edge also ends here; the null rectangle, at infinity,
    // does too.
    if (!(x0 < x1) || !(y0 < y1)) return 0.0;
    return shareDiffering(a, b, static_cast<std::size_t>(rowWidth), static_cast<std::size_t>(x0),
                          static_cast<std::size_t>(x1), static_cast<std::size_t>(y0), static_cast<std::size_t>(y1),
                          shown, minimumShown);
}

template <class Shown>
std::set<int> tilesChanged(const Sample& a, const Sample& b, int rowWidth, int tile, Shown shown, double minimumShown) {
    std::set<int> changed;
    if (!comparable(a, b, rowWidth) || tile <= 0) return changed;
    const int rows = static_cast<int>(a.size() / static_cast<std::size_t>(rowWidth));
    // Rounded up so a narrower last column still gets tiles: width 160 with tile 12 gives 14
    // columns, the last 4 pixels wide. Tile indices depend on this count.
    const int tilesPerRow = (rowWidth + tile - 1) / tile;
    // Tile by tile, so no count per tile is kept.
    for (int tileRow = 0; tileRow * tile < rows; ++tileRow) {
        for (int tileColumn = 0; tileColumn < tilesPerRow; ++tileColumn) {
            const int x0 = tileColumn * tile, y0 = tileRow * tile;
            const int w = std::min(tile, rowWidth - x0), h = std::min(tile, rows - y0);
            int differing = 0, compared = 0;
            for (int y = y0; y < y0 + h; ++y) {
                const auto rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(rowWidth);
                for (int x = x0; x < x0 + w; ++x) {
                    const std::size_t i = rowStart + static_cast<std::size_t>(x);
                    if (!shown(i)) continue;
                    ++compared;
                    differing += differs(a[i], b[i]) ? 1 : 0;
                }
            }
            // `w * h` is the clipped size, so edge tiles are judged by their own area. A full 12
            // by 12 tile at 0.25 needs 36 pixels compared; with all 144 compared, 37 must differ.
            if (compared == 0 || static_cast<double>(compared) < minimumShown * static_cast<double>(w * h)) continue;
            // More than a quarter of the tile's pixels compared.
            if (4 * differing > compared) changed.insert(tileRow * tilesPerRow + tileColumn);
        }
    }
    return changed;
}

// The tests over `count` samples, the first taken when the step began:
// `whole(i, j)`, `region(i, j)` and `tiles(i, j)` compare two of them,
// `comparable(i, j)` tells whether they can be.
template <class Whole, class Comparable>
bool changedAndSettledBy(std::size_t count, Whole whole, Comparable comparable) {
    if (count < 3) return false;
    std::size_t c = 0;
    // Finds the first changed sample. The newest is left out since nothing follows it to show
    // settling; 0 can mean "not found" because index 0 is the baseline.
    for (std::size_t i = 1; i + 1 < count; ++i) {
        if (whole(0, i) >= changedThreshold) {
            c = i;
            break;
        }
    }
    if (c == 0) return false;
    for (std::size_t i = c + 1; i < count; ++i) {
        if (!comparable(i - 1, i)) continue;
        // The first quiet pair after the change decides. Shares of 0.10 and 0.102 against the
        // baseline, with 0.005 between the two, give true; a screen that settled back to its first
        // look gives false, whatever follows.
        if (whole(i - 1, i) < settledThreshold) return whole(0, i) >= changedThreshold;
    }
    return false;
}

template <class Region>
bool fieldChangedAndSettledBy(std::size_t count, Region region, int settleSamples, double changed) {
    const auto settle = static_cast<std::size_t>(std::max(settleSamples, 1));
    if (count == 0 || count < settle + 1) return false;
    if (region(0, count - 1) < changed) return false;
    // A window of n samples has n - 1 neighbouring pairs: with 6 samples and `settle` 3, pairs 3-4
    // and 4-5 are checked. With `settle` 1 the loop does not run and only the change against the
    // first sample counts.
    for (std::size_t i = count - settle + 1; i < count; ++i)
        if (region(i - 1, i) >= fieldStableThreshold) return false;
    return true;
}

template <class Tiles>
bool tilesChangedAndSettledBy(std::size_t count, Tiles tiles, int settleSamples) {
    const auto settle = static_cast<std::size_t>(std::max(settleSamples, 1));
    if (count == 0 || count < settle + 1) return false;
    const std::size_t windowFirst = count - settle;
    const std::set<int> changed = tiles(0, count - 1);
    if (changed.empty() || changed.size() > maximumChangedTiles) return false;
    const std::set<int> before = tiles(0, windowFirst);
    // Tiles changed now must already have been changed at the window's start. The check below
    // cannot replace this: a tile going from 30 to 40 differing pixels of 144 crosses the quarter
    // mark though only 10 changed within the window. std::includes needs sorted ranges, which
    // std::set provides.
    if (!std::includes(before.begin(), before.end(), changed.begin(), changed.end())) return false;
    return tiles(windowFirst, count - 1).empty();
}

} // namespace

double difference(const Sample& a, const Sample& b) noexcept {
    if (a.empty() || a.size() != b.size()) return 1.0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += differs(a[i], b[i]) ? 1 : 0;
    return static_cast<double>(differing) / static_cast<double>(a.size());
}

double difference(const Sample& a, const Sample& b, int rowWidth, const ScreenRect& region) noexcept {
    return regionDifference(a, b, rowWidth, region, AllShown{}, 0);
}

std::set<int> changedTiles(const Sample& a, const Sample& b, int rowWidth, int tile) {
    return tilesChanged(a, b, rowWidth, tile, AllShown{}, 0);
}

bool changedAndSettled(const std::vector<Sample>& samples) {
    return changedAndSettledBy(
        samples.size(), [&](std::size_t i, std::size_t j) { return difference(samples[i], samples[j]); },
        [&](std::size_t i, std::size_t j) { return !samples[i].empty() && samples[i].size() == samples[j].size(); });
}

bool fieldChangedAndSettled(const std::vector<Sample>& samples, int rowWidth, const ScreenRect& region,
                            int settleSamples, double changed) {
    return fieldChangedAndSettledBy(
        samples.size(),
        [&](std::size_t i, std::size_t j) { return difference(samples[i], samples[j], rowWidth, region); },
        settleSamples, changed);
}

bool tilesChangedAndSettled(const std::vector<Sample>& samples, int rowWidth, int settleSamples) {
    return tilesChangedAndSettledBy(
        samples.size(),
        [&](std::size_t i, std::size_t j) { return changedTiles(samples[i], samples[j], rowWidth, tileSize); },
        settleSamples);
}

void MaskedSamples::add(Sample sample, const std::vector<ScreenRect>& mask) {
    // Checked before the move below empties `sample`. The new sample becomes the baseline, while
    // `taken_` keeps running, so count() can exceed held().
    if (!samples_.empty() && samples_.front().grey.size() != sample.size()) samples_.clear();
    ++taken_;
    Held held{std::move(sample), {}};
    if (rowWidth_ > 0 && !mask.empty()) {
        const int height = static_cast<int>(held.grey.size()) / rowWidth_;
        for (const ScreenRect& r : mask) {
            const int x0 = std::max(0, static_cast<int>(std::floor(r.minX())));
            const int x1 = std::min(rowWidth_, static_cast<int>(std::ceil(r.maxX())));
            const int y0 = std::max(0, static_cast<int>(std::floor(r.minY())));
            const int y1 = std::min(height, static_cast<int>(std::ceil(r.maxY())));
            if (x0 >= x1 || y0 >= y1) continue;
            if (held.hidden.empty()) held.hidden.assign(held.grey.size(), 0);
            for (int y = y0; y < y1; ++y)
                std::fill_n(held.hidden.begin() + static_cast<std::ptrdiff_t>(y) * rowWidth_ + x0, x1 - x0, std::uint8_t{1});
        }
    }
    // With `keepNewest_` 4, the sixth sample pushes out index 1, leaving the first and the newest
    // four. A nonzero `keepNewest_` must be at least `settleSamples`, or the field and tile tests
    // never hold enough samples and stay false.
    samples_.push_back(std::move(held));
    // The first stays: every test compares with it.
    if (keepNewest_ > 0 && samples_.size() > keepNewest_ + 1) samples_.erase(samples_.begin() + 1);
}

double MaskedSamples::difference(std::size_t a, std::size_t b, const ScreenRect& region) const {
    const Held& x = samples_.at(a);
    const Held& y = samples_.at(b);
    return regionDifference(x.grey, y.grey, rowWidth_, region, BothShown{x.hidden, y.hidden}, minimumVisibleShare);
}

std::set<int> MaskedSamples::changedTiles(std::size_t a, std::size_t b) const {
    const Held& x = samples_[a];
    const Held& y = samples_[b];
    return tilesChanged(x.grey, y.grey, rowWidth_, tileSize, BothShown{x.hidden, y.hidden}, minimumVisibleShare);
}

bool MaskedSamples::changedAndSettled() const {
    // Spans the full sample, so the masked region comparison serves for the whole screen. With a
    // row width of 0 or less, regionDifference returns 1 for each pair and nothing settles.
    const ScreenRect whole{0, 0, double(std::max(rowWidth_, 0)),
                           rowWidth_ > 0 && !samples_.empty() ? double(samples_.front().grey.size() / std::size_t(rowWidth_)) : 0};
    return changedAndSettledBy(
        samples_.size(), [&](std::size_t i, std::size_t j) { return difference(i, j, whole); },
        [&](std::size_t i, std::size_t) { return !samples_[i].grey.empty(); });
}

bool MaskedSamples::fieldChangedAndSettled(const ScreenRect& region, int settleSamples, double changed) const {
    // A field with under a quarter visible in both compared samples scores 0: no change against
    // the first sample for a positive `changed`, and stable between neighbours.
    return fieldChangedAndSettledBy(
        samples_.size(), [&](std::size_t i, std::size_t j) { return difference(i, j, region); }, settleSamples, changed);
}

bool MaskedSamples::tilesChangedAndSettled(int settleSamples) const {
    return tilesChangedAndSettledBy(
        samples_.size(), [&](std::size_t i, std::size_t j) { return changedTiles(i, j); }, settleSamples);
}

bool keyPressedSinceStepBegan(double secondsSinceLastKey, double elapsed) noexcept {
    // The press came `elapsed - secondsSinceLastKey` after the start, which must exceed the
    // margin: with 2.0 s elapsed, a key 1.9 s ago gives true, 1.97 s ago false. Infinity and NaN
    // are refused.
    return std::isfinite(secondsSinceLastKey) && secondsSinceLastKey >= 0 &&
           secondsSinceLastKey + keyPressMargin < elapsed;
}

} // namespace nimbra::ScreenChangeProbe

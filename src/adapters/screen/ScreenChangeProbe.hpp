#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// Small grey samples of the screen, for noticing that the user acted: one
// byte a pixel, rows top to bottom. In every list of samples the first was
// taken when the step began and the last is the newest. The tests count
// bytes with integers and allocate nothing per pixel, so a watch repeats
// them after every sample. Pure functions; callable from any thread.
namespace ScreenChangeProbe {

inline constexpr int width = 160;
inline constexpr int height = 100;
// Grey values this far apart or more count as a changed pixel.
inline constexpr int pixelDifferenceThreshold = 25;
inline constexpr double changedThreshold = 0.04;
inline constexpr double settledThreshold = 0.01;
inline constexpr double fieldChangedThreshold = 0.04;
inline constexpr double fieldStableThreshold = 0.02;
inline constexpr int maximumChecks = 15;
inline constexpr double interval = 0.8; // seconds between whole-screen samples
inline constexpr int tileSize = 12;
// More changed tiles than this is a whole new screen, not a part of one.
inline constexpr std::size_t maximumChangedTiles = 1999;
// A key press counts only when it came this much after the step began.
inline constexpr double keyPressMargin = 0.05;

using Sample = std::vector<std::uint8_t>;

// `image` scaled into `sampleWidth` × `sampleHeight` grey bytes by sampling
// (cheap, low quality); nothing when the image or the size cannot be used.
std::optional<Sample> sample(const ScreenBitmap& image, int sampleWidth, int sampleHeight);

// The share of pixels that differ between two samples; 1 when either is
// empty or their lengths differ.
double difference(const Sample& a, const Sample& b) noexcept;
// The share of differing pixels inside `region` (sample pixels, y from the
// top row); 1 for samples that cannot be compared, 0 for an empty region.
double difference(const Sample& a, const Sample& b, int rowWidth, const ScreenRect& region) noexcept;
// The tiles (row-major indices) in which more than a quarter of the pixels
// differ; empty for samples that cannot be compared.
std::set<int> changedTiles(const Sample& a, const Sample& b, int rowWidth, int tile);

// The whole screen changed after the first sample and then settled, still changed.
bool changedAndSettled(const std::vector<Sample>& samples);
// One field changed and its newest `settleSamples` samples are stable.
bool fieldChangedAndSettled(const std::vector<Sample>& samples, int rowWidth, const ScreenRect& region,
                            int settleSamples, double changed);
// Some part changed, and nothing new changed during the newest `settleSamples`.
bool tilesChangedAndSettled(const std::vector<Sample>& samples, int rowWidth, int settleSamples);
bool keyPressedSinceStepBegan(double secondsSinceLastKey, double elapsed) noexcept;

// The samples of one watch, each with the pixels our own drawing covered
// when it was taken. Two samples are compared only where neither was
// covered, so the pointer moving from sample to sample never counts as a
// change, while what lies beneath it in one sample still counts in the
// others (a mask held over the whole watch would hide, in the end, most of
// a small field the pointer traced). A share is of the pixels compared;
// where fewer than `minimumVisibleShare` of a region or a tile could be
// compared, nothing there counts as changed. The tests are those of the
// free functions above, on these comparisons.
class MaskedSamples {
public:
    // Where fewer of a region's pixels were visible in both samples, the
    // two are not told apart there.
    static constexpr double minimumVisibleShare = 0.25;

    // `keepNewest`: how many of the newest samples to hold beside the first
    // (the field and tile tests look only at those); 0 holds all.
    explicit MaskedSamples(int rowWidth, std::size_t keepNewest = 0) : rowWidth_(rowWidth), keepNewest_(keepNewest) {}

    // `mask` in sample pixels, rounded outwards. A sample of another length
    // than those before starts the series again.
    void add(Sample sample, const std::vector<ScreenRect>& mask);
    // Samples taken, the ones let go included.
    std::size_t count() const { return taken_; }

    bool changedAndSettled() const;
    bool fieldChangedAndSettled(const ScreenRect& region, int settleSamples, double changed) const;
    bool tilesChangedAndSettled(int settleSamples) const;

    // The share of pixels inside `region` that differ between held samples
    // `a` and `b` (0 the first, the last the newest), of those visible in
    // both.
    double difference(std::size_t a, std::size_t b, const ScreenRect& region) const;
    std::size_t held() const { return samples_.size(); }

private:
    struct Held {
        Sample grey;
        // 1 where our drawing lay; empty when nothing did.
        std::vector<std::uint8_t> hidden;
    };
    std::set<int> changedTiles(std::size_t a, std::size_t b) const;

    int rowWidth_;
    std::size_t keepNewest_;
    std::size_t taken_ = 0;
    std::vector<Held> samples_;
};

} // namespace ScreenChangeProbe
} // namespace nimbra

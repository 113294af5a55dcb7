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

// The samples of one watch with our own drawing blacked out of all of them
// alike: what was masked in any sample is masked in every one, so it never
// counts as a change. The union of the masks is kept, so a new sample is
// masked once with it and the samples before only where the union grew:
// each pixel of each sample is blacked out at most once.
class MaskedSamples {
public:
    explicit MaskedSamples(int rowWidth) : rowWidth_(rowWidth) {}

    // `mask` in sample pixels, rounded outwards. A sample of another length
    // than those before starts the series again.
    void add(Sample sample, const std::vector<ScreenRect>& mask);
    const std::vector<Sample>& samples() const { return samples_; }
#if defined(NIMBRA_TESTING_SEAMS)
    // How many pixels were blacked out so far, over all samples.
    std::size_t blackedOutForTesting() const { return blackedOut_; }
#endif

private:
    int rowWidth_;
    std::vector<Sample> samples_;
    // 1 where some mask lay, per pixel; and those pixels, in order.
    std::vector<std::uint8_t> masked_;
    std::vector<std::uint32_t> maskedPixels_;
    std::size_t blackedOut_ = 0;
};

} // namespace ScreenChangeProbe
} // namespace nimbra

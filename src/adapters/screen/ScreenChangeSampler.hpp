#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/ScreenTextLine.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/X11KeyPressClock.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {

class X11Screen;

// The pointer overlay's view of the screen between requests: small grey
// samples of a monitor for noticing change, the text lines of a monitor for
// following a scroll, and the time since the last key press. It keeps only
// the last text reading of each monitor (so that the next reading reads
// only what changed), answers nothing instead of failing, and takes no part
// in the capture service's one-at-a-time rule. This process's own windows
// (matched by process) are painted black before anything is read, but for
// those the guidance's drawing reader exempts, of which only what they show
// opaque is.
//
//     auto sampler = ScreenChangeSampler::make(main, ownDrawing);
//     auto grey = co_await sampler.sample(displayID, ScreenChangeSampler::fieldWidth, ScreenChangeSampler::fieldHeight);
//
// Thread-safety: `sample` and `readLines` may be awaited from any executor;
// they hop onto the main executor, grab on the capture thread (the only
// user of the sampler's X connection), and recognition runs on the image
// worker pool. `secondsSinceLastKeyPress` and `lastKeyPressTime` may
// be called from any thread. Hold it by shared_ptr while operations run.
class ScreenChangeSampler : public std::enable_shared_from_this<ScreenChangeSampler> {
public:
    static constexpr int fieldWidth = 480;
    static constexpr int fieldHeight = 300;

    static std::shared_ptr<ScreenChangeSampler> make(MainExecutor& main,
                                                     std::shared_ptr<const OwnDrawingReader> ownDrawing = {},
                                                     std::string display = {});
    ~ScreenChangeSampler();

    // Seconds since the last key press on the display; infinity before any.
    double secondsSinceLastKeyPress() const { return keys_.secondsSinceLastKeyPress(); }
    // The X server's time of the last key press; none before any.
    std::optional<std::uint32_t> lastKeyPressTime() const { return keys_.lastKeyPressServerTime(); }

    // `width` × `height` grey bytes of monitor `displayID`; nothing for an
    // unknown monitor, a refused grab or a size that cannot be sampled.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> sample(std::uint32_t displayID, int width,
                                                                            int height);

    // The same sample with the rectangles (in sample pixels) that were
    // blacked out because the guidance panel shows something there.
    struct MaskedSample {
        std::vector<std::uint8_t> grey;
        std::vector<ScreenRect> mask;
    };
    boost::asio::awaitable<std::optional<MaskedSample>> sampleMasked(std::uint32_t displayID, int width, int height);

    // The text lines of monitor `displayID`, read with the accurate profile
    // from the grab fitted to the recognition bounds, window by window (the
    // one under the pointer read first); nothing when the monitor, the grab
    // or the recognition fails.
    boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>> readLines(std::uint32_t displayID,
                                                                                CancellationToken token = {});

private:
    ScreenChangeSampler(MainExecutor& main, std::shared_ptr<const OwnDrawingReader> ownDrawing, std::string display);
    boost::asio::awaitable<std::optional<MaskedSample>> sampleOnMain(std::uint32_t displayID, int width, int height);
    boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>> readOnMain(std::uint32_t displayID,
                                                                                 CancellationToken token);
    struct Grab;
    std::optional<Grab> grabMonitor(std::uint32_t displayID); // capture thread only

    MainExecutor& main_;
    std::shared_ptr<const OwnDrawingReader> ownDrawing_;
    std::string display_;
    std::unique_ptr<X11Screen> screen_; // capture thread only
    // The last text reading of each monitor, by number; main executor only.
    std::map<std::uint32_t, std::shared_ptr<ScreenTextReuse>> reuse_;
    X11KeyPressClock keys_;
};

} // namespace nimbra

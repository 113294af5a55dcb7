#include "adapters/screen/ScreenChangeSampler.hpp"

#include <unistd.h>

#include <boost/asio/strand.hpp>

#include "adapters/guidance/ScreenChangeProbe.hpp"
#include "adapters/screen/ScreenCapturePolicy.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "foundation/async/Actor.hpp"

namespace nimbra {

struct ScreenChangeSampler::Grab {
    ScreenBitmap bitmap;
};

std::shared_ptr<ScreenChangeSampler> ScreenChangeSampler::make(MainExecutor& main, std::string display) {
    return std::shared_ptr<ScreenChangeSampler>(new ScreenChangeSampler(main, std::move(display)));
}

ScreenChangeSampler::ScreenChangeSampler(MainExecutor& main, std::string display)
    : main_(main), display_(std::move(display)), keys_(display_) {}

ScreenChangeSampler::~ScreenChangeSampler() = default;

std::optional<ScreenChangeSampler::Grab> ScreenChangeSampler::grabMonitor(std::uint32_t displayID) {
    // 1. The display, reconnecting after a lost connection.
    if (!screen_ || screen_->isBroken()) {
        screen_.reset();
        std::optional<X11Screen> opened = X11Screen::open(display_.empty() ? nullptr : display_.c_str());
        if (!opened) return std::nullopt;
        screen_ = std::make_unique<X11Screen>(std::move(*opened));
    }
    // 2. The monitor.
    for (const X11Monitor& monitor : screen_->monitors()) {
        if (monitor.number != displayID) continue;
        // 3. and 4. The grab, with this process's windows covered.
        std::optional<ScreenBitmap> bitmap = screen_->grab(monitor.frame);
        if (!bitmap) return std::nullopt;
        const ScreenRect origin{std::max(monitor.frame.x, 0.0), std::max(monitor.frame.y, 0.0),
                                static_cast<double>(bitmap->width), static_cast<double>(bitmap->height)};
        blackOut(*bitmap, origin, screen_->ownTopLevelFrames(static_cast<std::int32_t>(getpid()), std::string()));
        return Grab{std::move(*bitmap)};
    }
    return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> ScreenChangeSampler::sample(std::uint32_t displayID,
                                                                                            int width, int height) {
    auto body = [self = shared_from_this(), displayID, width, height] {
        return self->sampleOnMain(displayID, width, height);
    };
    co_return co_await callOnActor(boost::asio::make_strand(main_.executor()), std::move(body));
}

boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>>
ScreenChangeSampler::readLines(std::uint32_t displayID, CancellationToken token) {
    auto body = [self = shared_from_this(), displayID, token] { return self->readOnMain(displayID, token); };
    co_return co_await callOnActor(boost::asio::make_strand(main_.executor()), std::move(body));
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
ScreenChangeSampler::sampleOnMain(std::uint32_t displayID, int width, int height) {
    // The grab has the monitor's native pixels, never fewer than the
    // 320 × 200 a tiny screenshot would have; sampling reduces it directly.
    std::optional<Grab> grab = grabMonitor(displayID);
    if (!grab) co_return std::nullopt;
    co_return ScreenChangeProbe::sample(grab->bitmap, width, height);
}

boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>>
ScreenChangeSampler::readOnMain(std::uint32_t displayID, CancellationToken token) {
    std::optional<Grab> grab = grabMonitor(displayID);
    if (!grab) co_return std::nullopt;
    // Recognition refuses anything over 1920 a side or 2,073,600 pixels, so
    // a large monitor is fitted first; boxes are normalised either way.
    std::optional<ScreenBitmap> fitted;
    try {
        const ScreenImageSize size = ScreenCapturePolicy::fittedSize(grab->bitmap.width, grab->bitmap.height);
        fitted = fittedBitmap(grab->bitmap, size.width, size.height);
    } catch (const Error&) {
        co_return std::nullopt;
    }
    if (!fitted) co_return std::nullopt;
    grab.reset();
    try {
        TesseractScreenOCRResult result =
            co_await TesseractScreenOCR::recognize(std::move(*fitted), TestingScreenOCRMode::accurate, token);
        co_return std::move(result.lines);
    } catch (const TesseractScreenOCRFailure&) {
        co_return std::nullopt;
    }
}

} // namespace nimbra

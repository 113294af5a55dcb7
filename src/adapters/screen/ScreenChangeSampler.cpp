#include "adapters/screen/ScreenChangeSampler.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/strand.hpp>

#include "adapters/screen/ScreenCapturePolicy.hpp"
#include "adapters/screen/ScreenChangeProbe.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "foundation/async/Actor.hpp"

namespace nimbra {

struct ScreenChangeSampler::Grab {
    const ScreenBitmap* bitmap = nullptr; // the screen's own, until its next grab
    ScreenRect origin;              // the grabbed root rectangle
    std::vector<ScreenRect> masked; // blacked-out painted regions, root pixels
    std::vector<ScreenRect> ours;   // blacked-out windows of ours, root pixels
    std::vector<std::uint32_t> exempt; // our windows that only their drawing masks
};

std::shared_ptr<ScreenChangeSampler> ScreenChangeSampler::make(MainExecutor& main,
                                                               std::shared_ptr<const OwnDrawingReader> ownDrawing,
                                                               std::string display) {
    return std::shared_ptr<ScreenChangeSampler>(new ScreenChangeSampler(main, std::move(ownDrawing), std::move(display)));
}

ScreenChangeSampler::ScreenChangeSampler(MainExecutor& main, std::shared_ptr<const OwnDrawingReader> ownDrawing,
                                         std::string display)
    : main_(main), ownDrawing_(std::move(ownDrawing)), display_(std::move(display)), keys_(display_) {}

ScreenChangeSampler::~ScreenChangeSampler() = default;

std::optional<ScreenChangeSampler::Grab> ScreenChangeSampler::grabMonitor(std::uint32_t displayID) {
    // The display, reconnecting after a lost connection.
    if (!screen_ || screen_->isBroken()) {
        screen_.reset();
        std::optional<X11Screen> opened = X11Screen::open(display_.empty() ? nullptr : display_.c_str());
        if (!opened) return std::nullopt;
        screen_ = std::make_unique<X11Screen>(std::move(*opened));
    }
    // The monitor.
    for (const X11Monitor& monitor : screen_->monitors()) {
        if (monitor.number != displayID) continue;
        // The grab of what lies on the screen, with this
        // process's windows covered.
        const ScreenRect visible = screen_->visiblePart(monitor.frame);
        // Our drawing as the screen showed it when the frame was taken, not
        // as it is once the grab is back: a grab on a loaded machine can
        // take longer than what we showed before lingers.
        const HostInstant taken = SystemClock::shared().hostTime();
        ScreenBitmap* bitmap = screen_->grab(visible);
        if (!bitmap) return std::nullopt;
        // The guidance windows are not covered whole; what they show opaque is.
        const OwnDrawingSnapshot own = ownDrawing_ ? ownDrawing_->snapshot(taken) : OwnDrawingSnapshot{};
        std::vector<ScreenRect> ours =
            screen_->ownTopLevelFrames(static_cast<std::int32_t>(getpid()), std::string(), own.exempt);
        blackOut(*bitmap, visible, ours);
        std::vector<ScreenRect> masked;
        for (const ScreenRect& r : own.painted)
            if (r.intersects(visible)) masked.push_back(r.intersection(visible));
        blackOut(*bitmap, visible, masked);
        return Grab{bitmap, visible, std::move(masked), std::move(ours), own.exempt};
    }
    return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> ScreenChangeSampler::sample(std::uint32_t displayID,
                                                                                            int width, int height) {
    std::optional<MaskedSample> masked = co_await sampleMasked(displayID, width, height);
    if (!masked) co_return std::nullopt;
    co_return std::move(masked->grey);
}

boost::asio::awaitable<std::optional<ScreenChangeSampler::MaskedSample>>
ScreenChangeSampler::sampleMasked(std::uint32_t displayID, int width, int height) {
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

boost::asio::awaitable<std::optional<ScreenChangeSampler::MaskedSample>>
ScreenChangeSampler::sampleOnMain(std::uint32_t displayID, int width, int height) {
    // The grab has the monitor's native pixels, never fewer than the
    // 320 × 200 a tiny screenshot would have; sampling reduces it directly.
    // Both on the capture thread, the only user of the connection.
    auto job = [self = shared_from_this(), displayID, width, height](const CancellationToken&) {
        std::optional<Grab> grab = self->grabMonitor(displayID);
        if (!grab) return std::optional<MaskedSample>();
        auto grey = ScreenChangeProbe::sample(*grab->bitmap, width, height);
        if (!grey) return std::optional<MaskedSample>();
        // The blacked-out rectangles in sample pixels, rounded outwards.
        const double sx = width / grab->origin.width, sy = height / grab->origin.height;
        MaskedSample sample{std::move(*grey), {}};
        for (const ScreenRect& r : grab->masked) {
            const double x0 = std::floor((r.minX() - grab->origin.minX()) * sx);
            const double y0 = std::floor((r.minY() - grab->origin.minY()) * sy);
            const double x1 = std::ceil((r.maxX() - grab->origin.minX()) * sx);
            const double y1 = std::ceil((r.maxY() - grab->origin.minY()) * sy);
            sample.mask.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        return std::optional<MaskedSample>(std::move(sample));
    };
    CancellationToken never;
    co_return co_await ScreenImageProcessing::runOn(ScreenImageProcessing::captureExecutor(), std::move(job), never);
}

boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>>
ScreenChangeSampler::readOnMain(std::uint32_t displayID, CancellationToken token) {
    // The grab, fitted on the capture thread: recognition refuses anything
    // over 1920 a side or 2,073,600 pixels, so a large monitor is fitted
    // first; boxes are normalised either way.
    // The windows shown, ours left out (blacked out, read as nobody's), so
    // that the text is read window by window, the one under the pointer
    // first.
    struct Fitted {
        ScreenBitmap bitmap;
        std::shared_ptr<const ScreenTextLayout> layout;
    };
    auto grabJob = [self = shared_from_this(), displayID](const CancellationToken&) {
        std::optional<Fitted> fitted;
        std::optional<Grab> grab = self->grabMonitor(displayID);
        if (!grab) return fitted;
        try {
            const ScreenImageSize size = ScreenCapturePolicy::fittedSize(grab->bitmap->width, grab->bitmap->height);
            std::optional<ScreenBitmap> bitmap = fittedBitmap(*grab->bitmap, size.width, size.height);
            if (!bitmap) return fitted;
            // Notifications and menus lie above the window manager's windows.
            std::vector<ScreenTextWindow> others;
            for (const std::vector<X11Window>& list : {self->screen_->windows(), self->screen_->unmanagedWindows()})
                for (const X11Window& window : list)
                    if (window.id != 0 && window.viewable && window.processID != static_cast<std::int32_t>(getpid()) &&
                        std::find(grab->exempt.begin(), grab->exempt.end(), window.id) == grab->exempt.end())
                        others.push_back(ScreenTextWindow{window.id, window.frame});
            auto layout = std::make_shared<const ScreenTextLayout>(ScreenTextLayoutPolicy::layout(
                others, grab->ours, grab->masked, grab->origin, size.width, size.height, self->screen_->pointer()));
            fitted.emplace(Fitted{std::move(*bitmap), std::move(layout)});
        } catch (const Error&) {
        }
        return fitted;
    };
    std::optional<Fitted> fitted =
        co_await ScreenImageProcessing::runOn(ScreenImageProcessing::captureExecutor(), std::move(grabJob), token);
    if (!fitted) co_return std::nullopt;
    // What the last reading of this monitor read is reused where its pixels
    // have not changed, so that reading a screen full of text again fits
    // the watcher's sampling interval.
    std::shared_ptr<ScreenTextReuse>& reuse = reuse_[displayID];
    if (!reuse) reuse = std::make_shared<ScreenTextReuse>();
    try {
        TesseractScreenOCRResult result =
            co_await TesseractScreenOCR::recognize(std::move(fitted->bitmap), TestingScreenOCRMode::accurate, token,
                                                   reuse, std::move(fitted->layout));
        co_return std::move(result.lines);
    } catch (const TesseractScreenOCRFailure&) {
        co_return std::nullopt;
    }
}

} // namespace nimbra

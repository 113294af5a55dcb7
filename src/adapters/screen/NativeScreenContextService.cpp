#include "adapters/screen/NativeScreenContextService.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/screen/ScreenCapturePolicy.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/ScreenTextLayout.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "foundation/async/Actor.hpp"

namespace nimbra {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Code = ScreenContextFailure::Code;
using Phase = TestingNativeLatencyMetric::Phase;

[[noreturn]] void fail(Code code) { throw ScreenContextFailure(code); }

// Runs `body` (a callable returning an awaitable) on the main executor and
// resumes the caller on its own executor afterwards.
template <class Body>
auto onMainExecutor(const boost::asio::any_io_executor& main, Body body) {
    return callOnActor(boost::asio::make_strand(main), std::move(body));
}

std::string displayLabel(std::uint32_t number) {
    return "Display " + std::to_string(number) + " \u2014 entire selected display";
}

std::string windowLabel(const std::string& application, const std::optional<std::string>& title) {
    return ScreenCapturePolicy::boundedLabel(ScreenCapturePolicy::boundedLabel(application) + " \u2014 " +
                                             ScreenCapturePolicy::boundedLabel(title.value_or("Untitled window")));
}

} // namespace

struct NativeScreenContextService::Content {
    std::vector<X11Monitor> monitors;
    std::vector<X11Window> windows;   // the window manager's, bottom to top
    std::vector<X11Window> unmanaged; // notifications, menus and tooltips above them
};

struct NativeScreenContextService::Held {
    std::uint32_t display = 0;
    ScreenRect visible;                   // the part of the display grabbed, root pixels
    std::shared_ptr<ScreenBitmap> bitmap; // as grabbed: ours are covered when it is used
    OwnDrawingSnapshot own;
    std::vector<ScreenRect> ours;
    std::optional<ScreenPoint> pointer;
    Date capturedAt;
    ContinuousInstant heldAt;
};

std::shared_ptr<NativeScreenContextService> NativeScreenContextService::make(MainExecutor& main, Options options) {
    return std::shared_ptr<NativeScreenContextService>(new NativeScreenContextService(main, std::move(options)));
}

NativeScreenContextService::NativeScreenContextService(MainExecutor& main, Options options)
    : main_(main), options_(std::move(options)) {
    if (options_.ownProcessID == 0) options_.ownProcessID = static_cast<std::int32_t>(getpid());
    if (!options_.clock) options_.clock = &SystemClock::shared();
}

NativeScreenContextService::~NativeScreenContextService() = default;

// ---- Entry points: hop onto the main executor --------------------------------

awaitable<std::vector<ScreenContextSource>> NativeScreenContextService::availableSources(CancellationToken cancellation) {
    auto body = [self = shared_from_this(), cancellation] { return self->listOnMain(cancellation); };
    co_return co_await onMainExecutor(main_.executor(), std::move(body));
}

awaitable<ScreenContextImage> NativeScreenContextService::capture(ScreenContextSource source, AssistantOwner owner,
                                                                  CancellationToken cancellation) {
    auto body = [self = shared_from_this(), source = std::move(source), owner, cancellation] {
        return self->captureOnMain(source, owner, cancellation);
    };
    co_return co_await onMainExecutor(main_.executor(), std::move(body));
}

awaitable<ScreenContextImage> NativeScreenContextService::captureCurrentDisplay(AssistantOwner owner,
                                                                                CancellationToken cancellation) {
    auto body = [self = shared_from_this(), owner, cancellation] { return self->captureCurrentOnMain(owner, cancellation); };
    co_return co_await onMainExecutor(main_.executor(), std::move(body));
}

// ---- Helpers -------------------------------------------------------------------

X11Screen& NativeScreenContextService::screen() {
    if (!screen_ || screen_->isBroken()) {
        screen_.reset();
        std::optional<X11Screen> opened =
            X11Screen::open(options_.display.empty() ? nullptr : options_.display.c_str());
        if (!opened) fail(Code::permissionUnavailable);
        screen_ = std::make_unique<X11Screen>(std::move(*opened));
    }
    return *screen_;
}

NativeScreenContextService::Content NativeScreenContextService::shareableContent() {
    X11Screen& x = screen();
    Content content{x.monitors(), x.windows(), x.unmanagedWindows()};
    // A connection lost midway answers nothing trustworthy.
    if (x.isBroken()) fail(Code::permissionUnavailable);
    return content;
}

bool NativeScreenContextService::isOwn(const std::optional<std::int32_t>& pid,
                                       const std::optional<std::string>& windowClass) const {
    return pid == options_.ownProcessID || (windowClass && *windowClass == options_.ownWindowClass);
}

void NativeScreenContextService::report(Phase phase, ContinuousInstant since) const {
    if (!options_.latencyMetrics) return;
    options_.latencyMetrics(TestingNativeLatencyMetric{
        phase, TestingNativeLatencyMetric::millisecondsOf(options_.clock->continuousTime() - since)});
}

// ---- Listing -------------------------------------------------------------------

awaitable<std::vector<ScreenContextSource>> NativeScreenContextService::listOnMain(CancellationToken token) {
    // One screen operation at a time.
    if (busy_) fail(Code::busy);
    busy_ = true;
    try {
        token.throwIfCancelled();
        Content content = shareableContent();
        token.throwIfCancelled();

        std::vector<Choice> list;
        // Displays by number, the first 32.
        std::stable_sort(content.monitors.begin(), content.monitors.end(),
                         [](const X11Monitor& a, const X11Monitor& b) { return a.number < b.number; });
        for (std::size_t i = 0; i < content.monitors.size() && i < maximumDisplays; ++i)
            if (content.monitors[i].number != 0)
                list.push_back(Choice{ScreenContextSource{ScreenContextSourceKind::display, content.monitors[i].number,
                                                          displayLabel(content.monitors[i].number)},
                                      std::nullopt, std::nullopt});
        // Windows by number, never ours, up to 256 sources in all.
        std::stable_sort(content.windows.begin(), content.windows.end(),
                         [](const X11Window& a, const X11Window& b) { return a.id < b.id; });
        for (const X11Window& window : content.windows) {
            if (list.size() >= maximumSources) break;
            if (window.id == 0 || !window.viewable || !window.windowClass) continue;
            if (isOwn(window.processID, window.windowClass)) continue;
            list.push_back(Choice{ScreenContextSource{ScreenContextSourceKind::window, window.id,
                                                      windowLabel(*window.windowClass, window.title)},
                                  window.processID, window.windowClass});
        }
        // The first of two equal ids stays.
        std::map<std::string, Choice> choices;
        std::vector<ScreenContextSource> sources;
        for (const Choice& choice : list) {
            choices.emplace(choice.source.id(), choice);
            sources.push_back(choice.source);
        }
        choices_ = std::move(choices);
        busy_ = false;
        co_return sources;
    } catch (...) {
        busy_ = false;
        throw;
    }
}

// ---- Captures -------------------------------------------------------------------

awaitable<ScreenContextImage> NativeScreenContextService::captureOnMain(ScreenContextSource source,
                                                                        AssistantOwner owner, CancellationToken token) {
    // One screen operation at a time.
    if (busy_) fail(Code::busy);
    // Only a source of the last listing, exactly as listed.
    const auto found = choices_.find(source.id());
    if (found == choices_.end() || !(found->second.source == source)) fail(Code::sourceUnavailable);
    co_return co_await pipeline(found->second, owner, false, token);
}

std::uint32_t NativeScreenContextService::currentDisplay(X11Screen& x) const {
    // The monitors and the pointer, both in root pixels.
    const std::vector<X11Monitor> monitors = x.monitors();
    const ScreenPoint pointer = x.pointer().value_or(ScreenPoint{std::nan(""), std::nan("")});
    std::vector<ScreenDisplaySelection> displays;
    std::uint32_t mainDisplay = monitors.empty() ? 0 : monitors.front().number;
    for (const X11Monitor& monitor : monitors) {
        displays.push_back(ScreenDisplaySelection{monitor.number, monitor.frame});
        if (monitor.primary) mainDisplay = monitor.number;
    }
    // The display under the pointer, else the main one.
    return ScreenCapturePolicy::currentDisplayID(pointer, displays, mainDisplay);
}

void NativeScreenContextService::holdCurrentDisplay() {
    held_.reset();
    // The capture thread owns the connection while a capture reads pixels.
    if (busy_) return;
    try {
        X11Screen& x = screen();
        const std::uint32_t chosen = currentDisplay(x);
        const std::vector<X11Monitor> monitors = x.monitors();
        const auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                          [&](const X11Monitor& m) { return m.number == chosen; });
        if (monitor == monitors.end()) return;
        const ScreenRect visible = x.visiblePart(monitor->frame);
        if (!(visible.width > 0) || !(visible.height > 0)) return;
        // Here, on the main executor, before the press is answered: nothing
        // of ours has changed yet. Our windows are read as they were with the
        // pixels, and covered only when the capture uses them.
        auto held = std::make_shared<Held>();
        held->display = chosen;
        held->visible = visible;
        held->capturedAt = options_.clock->now();
        held->heldAt = options_.clock->continuousTime();
        const HostInstant taken = SystemClock::shared().hostTime();
        const ScreenBitmap* grabbed = x.grab(visible);
        if (!grabbed) return;
        held->bitmap = std::make_shared<ScreenBitmap>(*grabbed);
        held->own = options_.ownDrawing ? options_.ownDrawing->snapshot(taken) : OwnDrawingSnapshot{};
        held->ours = x.ownTopLevelFrames(options_.ownProcessID, options_.ownWindowClass, held->own.exempt);
        held->pointer = x.pointer();
        if (x.isBroken()) return;
        held_ = std::move(held);
    } catch (const ScreenContextFailure&) {
        // No display, or none to choose: the capture says so when it runs.
    }
}

void NativeScreenContextService::releaseHeldDisplay() { held_.reset(); }

awaitable<ScreenContextImage> NativeScreenContextService::captureCurrentOnMain(AssistantOwner owner,
                                                                               CancellationToken token) {
    // One screen operation at a time.
    if (busy_) fail(Code::busy);
    token.throwIfCancelled();
    // The display as it was at the press, when one was held lately; else
    // the one under the pointer now.
    std::shared_ptr<Held> held = std::exchange(held_, nullptr);
    if (held && options_.clock->continuousTime() - held->heldAt > heldDisplayLifetime) held.reset();
    const std::uint32_t chosen = held ? held->display : currentDisplay(screen());
    Choice choice{ScreenContextSource{ScreenContextSourceKind::display, chosen, "Current display"}, std::nullopt,
                  std::nullopt};
    co_return co_await pipeline(std::move(choice), owner, true, token, std::move(held));
}

awaitable<ScreenContextImage> NativeScreenContextService::pipeline(Choice choice, AssistantOwner owner,
                                                                   bool retainsBitmapForOCR, CancellationToken token,
                                                                   std::shared_ptr<Held> held) {
    // One screen operation at a time.
    if (busy_) fail(Code::busy);
    busy_ = true;
    const Clock& clock = *options_.clock;
    const ContinuousInstant start = clock.continuousTime();
    // A new generation makes older handed-off images stale.
    std::optional<UUID> generation;
    try {
        if (options_.imageHandoff) generation = options_.imageHandoff->beginGeneration();

        token.throwIfCancelled();
        const Content content = shareableContent();
        token.throwIfCancelled();
        report(Phase::captureEnumeration, start);

        // What to grab.
        ScreenRect rect;
        if (choice.source.kind == ScreenContextSourceKind::window) {
            const auto window = std::find_if(content.windows.begin(), content.windows.end(),
                                             [&](const X11Window& w) { return w.id == choice.source.sourceID; });
            if (window == content.windows.end() || !window->viewable || !window->windowClass)
                fail(Code::sourceUnavailable);
            if (isOwn(window->processID, window->windowClass)) fail(Code::ownWindow);
            if (choice.processID != window->processID || choice.windowClass != window->windowClass)
                fail(Code::sourceUnavailable);
            rect = window->frame;
        } else {
            const auto monitor = std::find_if(content.monitors.begin(), content.monitors.end(),
                                              [&](const X11Monitor& m) { return m.number == choice.source.sourceID; });
            if (monitor == content.monitors.end()) fail(Code::sourceUnavailable);
            rect = monitor->frame;
        }

        // Only the part of the source that lies on the screen can be
        // grabbed; the image is sized from that part, so a window partly
        // off the screen is shown as much as is visible, never stretched
        // to its whole frame. Nothing visible: nothing to capture.
        X11Screen& x = screen();
        const ScreenRect visible = x.visiblePart(rect);
        if (!(visible.width > 0) || !(visible.height > 0)) fail(Code::sourceUnavailable);
        const ScreenImageSize size = ScreenCapturePolicy::fittedSize(visible.width, visible.height);
        // A held display serves only while its monitor still has that place.
        if (held && !(held->visible == visible)) held.reset();

        // The grab in native pixels, our own windows covered, then
        // fitted; on the capture thread, since a large grab and its
        // fitting take tens of milliseconds. The connection is not used
        // here meanwhile: the service is busy until this returns. A
        // display's image goes with where it shows which window (ours
        // left out: they are blacked out and read as nobody's), so that
        // its text can be read window by window. A notification or a menu
        // is a window of its own above the others, not a part of each
        // window it lies over.
        std::vector<ScreenTextWindow> others;
        if (choice.source.kind == ScreenContextSourceKind::display)
            for (const auto* list : {&content.windows, &content.unmanaged})
                for (const X11Window& window : *list)
                    if (window.id != 0 && window.viewable && !isOwn(window.processID, window.windowClass))
                        others.push_back(ScreenTextWindow{window.id, window.frame});
        token.throwIfCancelled();
        const Date capturedAt = held ? held->capturedAt : clock.now();
        const ContinuousInstant pixelsStart = clock.continuousTime();
        struct Grabbed {
            std::shared_ptr<const ScreenBitmap> bitmap;
            std::shared_ptr<const ScreenTextLayout> layout;
        };
        const bool display = choice.source.kind == ScreenContextSourceKind::display;
        auto grab = [screen = &x, visible, size, pid = options_.ownProcessID, windowClass = options_.ownWindowClass,
                     drawing = options_.ownDrawing, others = std::move(others), display,
                     held = std::move(held)](const CancellationToken& jobToken) {
            ScreenBitmap* grabbed = nullptr;
            OwnDrawingSnapshot own;
            std::vector<ScreenRect> ours;
            std::optional<ScreenPoint> pointer;
            if (held) {
                // Pixels and our windows as they were at the press.
                grabbed = held->bitmap.get();
                own = held->own;
                ours = held->ours;
                pointer = held->pointer;
            } else {
                // Our drawing as it was on screen when the frame was taken.
                const HostInstant taken = SystemClock::shared().hostTime();
                grabbed = screen->grab(visible); // the screen's own, until its next grab
                if (!grabbed) fail(Code::permissionUnavailable);
                // The guidance windows are not covered whole; what they show opaque is.
                own = drawing ? drawing->snapshot(taken) : OwnDrawingSnapshot{};
                ours = screen->ownTopLevelFrames(pid, windowClass, own.exempt);
                // The pointer is asked here, off the main executor: a server
                // that is slow to answer must not hold it.
                if (display) pointer = screen->pointer();
            }
            // The guidance panel is ours even where it does not say so.
            std::vector<ScreenTextWindow> windows = others;
            std::erase_if(windows, [&](const ScreenTextWindow& w) {
                return std::find(own.exempt.begin(), own.exempt.end(), w.id) != own.exempt.end();
            });
            blackOut(*grabbed, visible, ours);
            blackOut(*grabbed, visible, own.painted);
            jobToken.throwIfCancelled();
            std::optional<ScreenBitmap> fitted = fittedBitmap(*grabbed, size.width, size.height);
            if (!fitted) fail(Code::invalidImage);
            Grabbed out{std::make_shared<const ScreenBitmap>(std::move(*fitted)), nullptr};
            if (display) {
                out.layout = std::make_shared<const ScreenTextLayout>(ScreenTextLayoutPolicy::layout(
                    windows, ours, own.painted, visible, size.width, size.height, pointer));
            }
            return out;
        };
        Grabbed grabbed =
            co_await ScreenImageProcessing::runOn(ScreenImageProcessing::captureExecutor(), std::move(grab), token);
        std::shared_ptr<const ScreenBitmap> fitted = std::move(grabbed.bitmap);
        report(Phase::capturePixels, pixelsStart);
        if (fitted->width < 1 || fitted->height < 1 || fitted->width > ScreenContextLimits::maximumPixelDimension ||
            fitted->height > ScreenContextLimits::maximumPixelDimension ||
            static_cast<std::int64_t>(fitted->width) * fitted->height > ScreenContextLimits::maximumPixelCount)
            fail(Code::limitExceeded);

        // Encoding and validation on the worker pool.
        const ContinuousInstant codecStart = clock.continuousTime();
        auto job = [bitmap = std::move(fitted), layout = std::move(grabbed.layout), owner, capturedAt,
                    source = choice.source, &clock](const CancellationToken& jobToken) {
            EncodedScreenImage encoded = ScreenImageCodec::encode(*bitmap, jobToken);
            const std::int64_t byteCount = static_cast<std::int64_t>(encoded.data.size());
            std::string digest = ScreenImageCodec::digest(encoded.data);
            ScreenContextImage image{
                ScreenContextImageMetadata(ScreenContextImageMetadata::currentSchemaVersion, UUID::random(), owner,
                                           capturedAt, source, encoded.size.width, encoded.size.height, byteCount,
                                           std::move(digest)),
                std::move(encoded.data), layout};
            return ScreenImageCodec::validated(image, owner, clock.now());
        };
        ValidatedScreenImage validated = co_await ScreenImageProcessing::run(std::move(job), token);
        report(Phase::captureCodec, codecStart);

        // A bitmap that the text reader will use is handed off, unless the read was cancelled.
        token.throwIfCancelled();
        if (retainsBitmapForOCR && generation) options_.imageHandoff->publish(validated, *generation, token);

        // The bitmap lives on only in the hand-off; the layout travels
        // with the image, hand-off or not.
        token.throwIfCancelled();
        busy_ = false;
        report(Phase::captureTotal, start);
        co_return validated.image();
    } catch (...) {
        // A failure never resets a newer generation begun by another capture.
        if (options_.imageHandoff && generation) options_.imageHandoff->abandon(*generation);
        busy_ = false;
        throw;
    }
}

} // namespace nimbra

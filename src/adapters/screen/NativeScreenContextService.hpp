#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/TestingNativeLatencyMetric.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "application/context/ScreenContextService.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {

class X11Screen;

// Screen capture for request context on X11: lists the monitors and windows
// the user may attach, captures one of them (or the monitor under the
// pointer) and returns a fitted, JPEG-encoded and validated image for one
// owner. This program's own windows are never listed, a window of ours
// cannot be captured, and in a display capture they are painted black: X11
// has no capture filter, and unmapping windows around a grab would flicker.
//
//     auto service = NativeScreenContextService::make(main, {});
//     auto sources = co_await service->availableSources(token);
//     ScreenContextImage image = co_await service->capture(sources.front(), owner, token);
//
// One listing or capture at a time: a second call fails with `busy` at once.
// No X display, or a server whose pixels cannot be read, is
// `permissionUnavailable`.
//
// Runs on the main executor: every member hops onto it and returns to the
// caller's executor; the grab and its fitting run on the capture thread,
// encoding and validation on the image worker pool.
// The service must be held by a shared_ptr (its operations keep it alive).
class NativeScreenContextService final : public ScreenContextService,
                                         public std::enable_shared_from_this<NativeScreenContextService> {
public:
    struct Options {
        // Present only when the rollout profile switches the hand-off on.
        std::shared_ptr<TestingScreenImageHandoff> imageHandoff;
        TestingNativeLatencySink latencyMetrics;
        const Clock* clock = &SystemClock::shared();
        // Windows of this process or of this WM_CLASS class are ours.
        std::int32_t ownProcessID = 0; // 0: this process
        std::string ownWindowClass = "Nimbra";
        // The X display to use; empty: $DISPLAY.
        std::string display;
        // The guidance's drawing, blacked out in place of its windows; none:
        // every window of ours is covered whole.
        std::shared_ptr<const OwnDrawingReader> ownDrawing;
    };

    static std::shared_ptr<NativeScreenContextService> make(MainExecutor& main, Options options);
    ~NativeScreenContextService() override;

    boost::asio::awaitable<std::vector<ScreenContextSource>> availableSources(CancellationToken cancellation) override;
    boost::asio::awaitable<ScreenContextImage> capture(ScreenContextSource source, AssistantOwner owner,
                                                       CancellationToken cancellation) override;
    boost::asio::awaitable<ScreenContextImage> captureCurrentDisplay(AssistantOwner owner,
                                                                     CancellationToken cancellation) override;

    // The display as it shows now, for the next current-display capture
    // (main executor only). Nothing is held while another capture reads
    // the screen, nor without a display: that capture then reads the screen
    // as it is when it runs.
    void holdCurrentDisplay() override;
    void releaseHeldDisplay() override;
    // A held display older than this is dropped by the capture: it no
    // longer shows what the user is asking about.
    static constexpr std::chrono::seconds heldDisplayLifetime{10};

    static constexpr std::size_t maximumDisplays = 32;
    static constexpr std::size_t maximumSources = 256;

private:
    struct Choice {
        ScreenContextSource source;
        std::optional<std::int32_t> processID;
        std::optional<std::string> windowClass;
    };
    struct Content; // monitors and windows, as read from the server
    struct Held;    // a display as it showed at a press

    NativeScreenContextService(MainExecutor& main, Options options);

    boost::asio::awaitable<std::vector<ScreenContextSource>> listOnMain(CancellationToken token);
    boost::asio::awaitable<ScreenContextImage> captureOnMain(ScreenContextSource source, AssistantOwner owner,
                                                             CancellationToken token);
    boost::asio::awaitable<ScreenContextImage> captureCurrentOnMain(AssistantOwner owner, CancellationToken token);
    boost::asio::awaitable<ScreenContextImage> pipeline(Choice choice, AssistantOwner owner, bool retainsBitmapForOCR,
                                                        CancellationToken token, std::shared_ptr<Held> held = nullptr);

    X11Screen& screen();     // opens or reopens the connection; throws permissionUnavailable
    std::uint32_t currentDisplay(X11Screen& x) const; // under the pointer, else the main one
    Content shareableContent();
    bool isOwn(const std::optional<std::int32_t>& pid, const std::optional<std::string>& windowClass) const;
    void report(TestingNativeLatencyMetric::Phase phase, ContinuousInstant since) const;

    MainExecutor& main_;
    Options options_;
    // Main executor only (the capture thread uses `screen_` for a grab while
    // `busy_` keeps the main executor off it):
    std::unique_ptr<X11Screen> screen_;
    std::map<std::string, Choice> choices_;
    bool busy_ = false;
    std::shared_ptr<Held> held_;
};

} // namespace nimbra

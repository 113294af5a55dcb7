/*
 * Runs the screen pointer overlay without a real screen, input device or passing time. SetUp hands
 * the fakes to the controller as its ports and keeps a pointer to each, so a test sets what the
 * controller will read and later looks at what it was told. A test usually arms a request,
 * delivers an update for it, then clicks or lets time pass, and reads the markers, status or
 * callout. Arming and updates share one request id, and clicks, keys and sleeps share one clock.
 */
#pragma once

// The pointer overlay over recording fake ports, a manual main executor and
// a manual clock. Every call into the controller runs as a main turn.

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerSession.hpp"
#include "appcore/guidance/ScreenPointerOverlayController.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra::guidancetest {

using Controller = guidance::ScreenPointerOverlayController;
using Kind = ScreenPointerActionKind;
using Status = ScreenPointerMarkersModel::Status;

// Keeps the frames in the order they were shown and counts each hide, even one that finds the
// panel already hidden, so a test can notice repeated calls.
struct FakePanel final : ScreenPointerPanel {
    std::vector<ScreenRect> shows;
    int hides = 0;
    bool visible = false;
    void show(const ScreenRect& frame) override {
        shows.push_back(frame);
        visible = true;
    }
    void hide() override {
        ++hides;
        visible = false;
    }
    bool isVisible() const override { return visible; }
};

// The frame doubles as the visible state: it is empty while the card is hidden. A test calls the
// stored handler to act as the person using the card.
struct FakeCard final : ScreenDiagramCard {
    std::optional<ScreenRect> shownFrame;
    std::function<void(const ScreenDiagramCardAction&)> onAction;
    void show(const ScreenRect& frame, const ScreenRect&) override { shownFrame = frame; }
    void hide() override { shownFrame.reset(); }
    void setOnAction(std::function<void(const ScreenDiagramCardAction&)> handler) override {
        onAction = std::move(handler);
    }
};

// Both values are read anew on each call, so a test can change the displays or move the mouse
// between two turns.
struct FakeDisplays final : GuidanceDisplays {
    std::vector<GuidanceDisplay> list;
    std::optional<ScreenPoint> mouse;
    std::vector<GuidanceDisplay> displays() const override { return list; }
    std::optional<ScreenPoint> mouseLocation() const override { return mouse; }
};

// Handlers stay callable while their token lives.
struct FakeInput final : GuidanceInputMonitors {
    // Holds the token weakly, so the watch ends when the caller lets go of it. The entry stays in
    // the list, and the senders and counters below skip it.
    template <class E>
    struct Watch {
        std::weak_ptr<void> token;
        std::function<void(const E&)> handler;
    };
    std::vector<Watch<GuidanceMouseEvent>> mouse;
    std::vector<Watch<GuidanceScrollEvent>> scroll;

    std::shared_ptr<void> watchMouse(std::function<void(const GuidanceMouseEvent&)> handler) override {
        auto token = std::make_shared<int>(0);
        mouse.push_back({token, std::move(handler)});
        // The caller gets the only lasting hold on the token; the list keeps just the weak one.
        return token;
    }
    std::shared_ptr<void> watchScroll(std::function<void(const GuidanceScrollEvent&)> handler) override {
        auto token = std::make_shared<int>(0);
        scroll.push_back({token, std::move(handler)});
        return token;
    }
    // Every point asked about has a window (global coordinates).
    struct WindowWatch {
        std::weak_ptr<void> token;
        ScreenPoint at;
        std::function<void()> handler;
    };
    std::vector<WindowWatch> windows;
    std::shared_ptr<void> watchWindowAt(ScreenPoint at, std::function<void()> handler) override {
        auto token = std::make_shared<int>(0);
        windows.push_back({token, at, std::move(handler)});
        return token;
    }
    int windowWatches() const {
        int n = 0;
        for (const auto& w : windows) n += !w.token.expired();
        return n;
    }
    // The window of the newest live watch moves.
    bool moveWatchedWindow() {
        // Goes from the newest watch back and stops at the first live one. False means that no
        // window was being watched, which a test can check.
        for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
            if (w->token.expired()) continue;
            w->handler();
            return true;
        }
        return false;
    }
    // Ended watches are never erased, so the size of the list counts the watches ever made, and
    // this counts those still held.
    template <class E>
    static int live(const std::vector<Watch<E>>& watches) {
        int n = 0;
        for (const auto& w : watches) n += !w.token.expired();
        return n;
    }
    int mouseWatches() const { return live(mouse); }
    int scrollWatches() const { return live(scroll); }
    // The handlers run directly inside this call. Work they post waits until the main executor
    // runs, which click() sees to.
    void send(const GuidanceMouseEvent& event) {
        for (auto& w : mouse)
            if (!w.token.expired()) w.handler(event);
    }
    void send(const GuidanceScrollEvent& event) {
        for (auto& w : scroll)
            if (!w.token.expired()) w.handler(event);
    }
};

// Samples come from `next` (none: a failed capture); lines from `lines`.
struct FakeSampling final : GuidanceScreenSampling {
    std::function<std::optional<GuidanceScreenSample>(int width, int height)> next;
    std::optional<std::vector<ScreenTextLine>> lines;
    // Not owned: SetUp points it at the fixture's clock. It must be set before a key press is,
    // because the time since that key is measured against it.
    const Clock* clock = nullptr;
    std::optional<double> keyAt; // host seconds of the last key press
    std::optional<std::uint32_t> keyTime; // its server time
    int samples = 0;
    int reads = 0;

    boost::asio::awaitable<std::optional<GuidanceScreenSample>> sample(std::uint32_t, int width, int height) override {
        // Counted before the outcome is known, so failed captures are included.
        ++samples;
        co_return next ? next(width, height) : std::nullopt;
    }
    boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>> readLines(std::uint32_t) override {
        ++reads;
        co_return lines;
    }
    double secondsSinceLastKeyPress() const override {
        // Without a key press the answer is infinite, longer than any quiet time it could be
        // compared with. With a key at 2.0 seconds and the clock at 2.5 it is 0.5.
        return keyAt ? clock->hostTime().seconds() - *keyAt : INFINITY;
    }
    std::optional<std::uint32_t> lastKeyPressTime() const override { return keyTime; }
};

// Needs no font, so layouts are the same on each machine. The width grows with the bytes of the
// text: five bytes at size 10 give 27.5.
inline double measureText(std::string_view text, double size, bool) { return 0.55 * size * double(text.size()); }

// A 1000 × 800 display at the origin (number 1) and a second one to its right (number 2).
inline const ScreenRect displayFrame{0, 0, 1000, 800};
// Touches the first display along x = 1000 and is 200 lower in height, so a point beside the top
// of the first can lie on neither.
inline const ScreenRect secondFrame{1000, 0, 800, 600};

class GuidanceTest : public ::testing::Test {
public:
    ManualMainExecutor main;
    ManualClock clock;
    std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
    std::shared_ptr<FakeSampling> sampling = std::make_shared<FakeSampling>();
    std::vector<ScreenRect> ownWindows;
    bool reduceMotion = false;
    std::vector<bool> visibility;
    std::vector<std::string> continuations;
    bool acceptContinuation = true;
    std::shared_ptr<Controller> overlay;
    RequestID request = RequestID::make();

    // Posts the step and runs the executor until nothing is left, so whatever the step set going
    // without a delay is finished too when this returns.
    template <class F>
    auto on(F step) {
        using R = decltype(step());
        if constexpr (std::is_void_v<R>) {
            boost::asio::post(main.executor(), step);
            main.runUntilIdle();
        } else {
            // An optional lets the result be of a type without a default value. The step captures
            // it by reference, which works because the step has run before this function returns.
            std::optional<R> result;
            boost::asio::post(main.executor(), [&] { result.emplace(step()); });
            main.runUntilIdle();
            return std::move(*result);
        }
    }
    void SetUp() override {
        sampling->clock = &clock;
        displays->list = {{1, displayFrame, ScreenRect{0, 0, 1000, 770}}, {2, secondFrame, std::nullopt}};
        ScreenPointerOverlayPorts ports;
        // The same panel is returned however often one is asked for, so its record covers the
        // whole test.
        ports.makePanel = [this](std::shared_ptr<ScreenPointerMarkersModel>) { return panel; };
        ports.diagramCard = card;
        ports.displays = displays;
        // This and reduceMotion read the fixture's field when called, so a test can change the
        // value after SetUp.
        ports.ownWindows = [this] { return ownWindows; };
        ports.reduceMotion = [this] { return reduceMotion; };
        ports.input = input;
        ports.sampling = sampling;
        ports.measure = measureText;
        on([&] {
            overlay = Controller::make(main, clock, std::move(ports), [this](bool v) { visibility.push_back(v); });
            overlay->setOnContinue([this](const std::string& question) {
                // The question is recorded even when the fixture is set to refuse it.
                continuations.push_back(question);
                return acceptContinuation;
            });
        });
    }
    void TearDown() override {
        // The controller is let go in a main turn, while the executor, the clock and the fakes
        // still exist.
        on([&] { overlay.reset(); });
    }

    // Time passing in small steps, so chained sleeps each get their turn.
    void advance(double seconds, double step = 0.05) {
        // Pending work runs first, so that its sleeps start from the present time and not from
        // after the first step.
        main.runUntilIdle();
        double left = seconds;
        // Repeated subtraction leaves a tiny rest, which the tolerance ignores. A call with 0.12
        // moves the clock by 0.05, 0.05 and 0.02.
        while (left > 1e-9) {
            const double d = std::min(step, left);
            clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(d)));
            main.runUntilIdle();
            left -= d;
        }
    }

    // A target whose box is given in view coordinates of the 1000 × 800 display.
    static ScreenPointerTarget target(int step, std::string label, ScreenRect view, Kind kind,
                                      bool approximate = false) {
        // The view counts down from the top, the normalized box up from the bottom. A box at x
        // 100, y 200, 50 wide and 40 high ends at 240, so its y becomes (800 - 240) / 800 = 0.7,
        // with x 0.1 and both sizes 0.05.
        const ScreenRect normalized{view.x / 1000, (800 - view.maxY()) / 800, view.width / 1000, view.height / 800};
        return ScreenPointerTarget::make(step, std::move(label), normalized, approximate, std::nullopt, kind);
    }
    ScreenPointerUpdate update(std::vector<ScreenPointerTarget> targets, bool finished, int highest = 0) const {
        ScreenPointerUpdate u;
        u.requestID = request;
        // Updates are for display 1 even when arm() was given another one, so a test about the
        // second display changes this field itself.
        u.displayID = 1;
        u.targets = std::move(targets);
        u.finished = finished;
        u.highestStep = highest;
        return u;
    }
    void arm(bool continuing = false, std::uint32_t display = 1) {
        on([&] { overlay->arm(request, display, "export the report", continuing); });
    }
    void receive(const ScreenPointerUpdate& u) {
        on([&] { overlay->receive(u); });
    }
    // Armed, then a finished reply with these targets.
    void answer(std::vector<ScreenPointerTarget> targets, int highest = 0) {
        arm();
        receive(update(std::move(targets), true, highest));
    }
    std::vector<ScreenPointerMarker> items() {
        return on([&] { return overlay->markers()->items(); });
    }
    int current() {
        return on([&] { return overlay->markers()->current(); });
    }
    Status status() {
        return on([&] { return overlay->markers()->status(); });
    }
    bool armed() {
        return on([&] { return overlay->isArmed(); });
    }
    std::optional<ScreenPointerCallout> callout() {
        return on([&] { return overlay->markers()->callout(); });
    }
    int finished() {
        // -1 means there is no walkthrough, which differs from one with no step finished yet.
        return on([&] { return overlay->walkthrough() ? overlay->walkthrough()->finishedCount() : -1; });
    }
    double now() const { return clock.hostTime().seconds(); }
    // The display server's event time now: milliseconds of the clock.
    std::uint32_t serverTime() const { return static_cast<std::uint32_t>(std::llround(now() * 1000)); }
    void click(ScreenPoint view, GuidanceMouseEvent::Type type = GuidanceMouseEvent::Type::leftDown, int count = 1) {
        // View (top-left) to the global bottom-left space of display 1.
        input->send(GuidanceMouseEvent{type, count, {view.x, 800 - view.y}, serverTime()});
        main.runUntilIdle();
    }
    // A key goes down somewhere on the display.
    void pressKey() {
        // The host time and the server time are taken at the same moment, so the two ways of
        // asking about the key agree. No event is sent; the key is noticed only when the sampling
        // port is asked.
        sampling->keyAt = now();
        sampling->keyTime = serverTime();
    }
};

} // namespace nimbra::guidancetest

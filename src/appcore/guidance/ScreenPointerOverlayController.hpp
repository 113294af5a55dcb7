#pragma once

// The application's side of on-screen guidance: armed for one assistant
// request on one display, it turns that request's pointer updates into
// markers on a click-through panel over the display, walks the user through
// the steps they describe (noticing the user's own clicks, typing, scrolling,
// drags and key presses, or the next-step command), asks the AI for the next
// screen when the reply announced more, or shows look-at marks one after
// another that follow scrolled content; a drawn diagram gets a floating card.
// Everything is removed again when the guidance is finished, abandoned or
// timed out.
//
//     auto overlay = guidance::ScreenPointerOverlayController::make(main, clock, ports, onVisibilityChanged);
//     overlay->arm(requestID, displayNumber, question, /*continuing=*/false);
//     overlay->receive(update);             // for every update of the channel
//
// Coordinates: displays, window frames and mouse locations arrive in global
// screen coordinates (origin bottom-left, y up); markers, obstacles and the
// pointer live in view coordinates of the armed display (origin top-left,
// y down).
//
// Every timer and watcher is a `Task` with its own token that holds the
// controller weakly and, after every suspension, checks that it was not
// cancelled, that the controller still exists and that what it was started
// for still holds. At most one task of each kind runs: starting one cancels
// the one before. Sleeps wait on the injected clock.
//
// Thread-safety: main executor only; the ports' handlers are posted there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "adapters/guidance/ScreenPointerSession.hpp"
#include "adapters/guidance/ScreenPointerWalkthrough.hpp"
#include "appcore/areas/AppModelPorts.hpp"
#include "appcore/guidance/ScreenPointerMarkersModel.hpp"
#include "appcore/guidance/ScreenPointerOverlayPorts.hpp"
#include "appcore/guidance/TypedFieldWatch.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {
class Clock;
} // namespace nimbra

namespace nimbra::guidance {

class ScreenPointerOverlayController final : public nimbra::ScreenPointerOverlayController,
                                             public std::enable_shared_from_this<ScreenPointerOverlayController> {
public:
    // Idle timeout while steps are shown, and in look mode.
    static constexpr double stepTimeout = 45;
    static constexpr double lookTimeout = 600;
    // A finished walkthrough shows "Done" this long.
    static constexpr double doneTimeout = 1.6;
    static constexpr double continuationAnswerWait = 30;
    static constexpr double lookPause = 2.6;
    static constexpr double manualSettle = 0.2;
    static constexpr double mouseSettle = 0.4;
    static constexpr double quickSettle = 0.15;
    static constexpr double scrollQuietTime = 0.5;
    static constexpr double sampleSpacing = 0.4;
    // The step watchers' grey field (the sampler's field size).
    static constexpr int sampleFieldWidth = 480;
    static constexpr int sampleFieldHeight = 300;
    static constexpr int maximumFieldSamples = 75;
    static constexpr double fieldMargin = 2;
    static constexpr int fieldSettleSamples = 3;
    static constexpr int tileSettleSamples = 2;
    // After our drawing stops moving, before a screen watch takes its first
    // sample: time for the screen to show the finished frame.
    static constexpr double drawnSettle = 0.3;
    static constexpr int maximumKeyPolls = 300;
    static constexpr double keyPollSpacing = 0.2;
    static constexpr double keyEffectWait = 0.45;
    static constexpr double reanchorDelay = 0.6;
    static constexpr double lineScrollScale = 10;
    static constexpr double obstacleWidthShare = 0.98;

    static constexpr std::string_view nextLookNote = "Ctrl+Alt+Enter for the next one";
    static constexpr std::string_view pressNextNote = "Press Ctrl+Alt+Enter for the next step";
    static constexpr std::string_view moveOnNote = "Ctrl+Alt+Enter to move on";

    static std::shared_ptr<ScreenPointerOverlayController> make(MainExecutor& main, const Clock& clock,
                                                                ScreenPointerOverlayPorts ports,
                                                                std::function<void(bool visible)> onVisibilityChanged);
    ~ScreenPointerOverlayController() override;

    // ---- What the application model calls ----
    void setOnContinue(std::function<bool(const std::string& continuation)> onContinue) override;
    bool autoAdvance() const override { return autoAdvance_; }
    void setAutoAdvance(bool autoAdvance) override;
    bool switchedOff() const override { return switchedOff_; }
    void setSwitchedOff(bool switchedOff) override;
    bool hiddenWithOverlay() const override { return hiddenWithOverlay_; }
    void pause() override;
    void unpause() override;
    void stopWatching() override;
    void refreshCallout() override;
    void clear() override { clear(std::source_location::current()); }
    void clear(std::source_location caller);
    void receive(const ScreenPointerUpdate& update) override;
    bool hideWithOverlay() override;
    void showWithOverlay() override;
    bool manualNext() override;
    bool walkthroughWaitingForNextScreen() const override;
    void arm(RequestID requestID, std::uint32_t displayID, const std::string& goal, bool continuing) override;

    // ---- Read by views and tests ----
    const std::shared_ptr<ScreenPointerMarkersModel>& markers() const { return markers_; }
    const std::optional<ScreenPointerWalkthrough>& walkthrough() const { return walkthrough_; }
    bool isArmed() const { return armed_.has_value(); }
    std::optional<int> diagramIndex() const;
#if defined(NIMBRA_TESTING_SEAMS)
    // Samples the current screen watch has taken, its first included.
    int watchSamplesForTesting() const { return watchSamples_; }
    // In place of the desktop's reduce-motion setting, from the next reply on.
    void setReduceMotionForTesting(std::function<bool()> reduceMotion) { ports_.reduceMotion = std::move(reduceMotion); }
#endif

    // ---- Parts of the driving, also called by the watchers ----
    void perform(ScreenPointerWalkthrough::Action action, double settle);
    void handleMouse(const GuidanceMouseEvent& event);
    void noteScroll();
    void followScroll(double dx, double dy, bool precise, ScreenPoint at);
    void reanchor(const std::vector<ScreenTextLine>& lines);
    void handleCard(const ScreenDiagramCardAction& action);

    // The marker of a target on the display at `frame` (global), or none.
    static std::optional<ScreenPointerMarker> marker(const ScreenPointerTarget& target, const ScreenRect& frame,
                                                     const std::optional<ScreenRect>& visible,
                                                     const std::vector<ScreenRect>& obstacles,
                                                     const ScreenTextMeasure& measure);

private:
    struct Armed {
        RequestID requestID;
        std::uint32_t displayID = 0;
        ScreenRect frame;
        std::optional<ScreenRect> visible{};
    };
    struct Unfocused {
        ScreenRect frame;
        double scale = 1;
    };
    using Slot = std::optional<Task<void>>;

    ScreenPointerOverlayController(MainExecutor& main, const Clock& clock, ScreenPointerOverlayPorts ports,
                                   std::function<void(bool visible)> onVisibilityChanged);

    void show(const ScreenRect& frame);
    void restartTimeout(double seconds);
    std::vector<ScreenRect> overlayObstacles(const ScreenRect& frame) const;
    ScreenRect displayBounds() const;
    bool reduceMotion() const;

    void finishWalkthrough();
    void presentLookMarks();
    void scheduleNextLook();
    bool advanceLook();

    void startWatching();
    void startWatchingScreen(std::optional<ScreenRect> region, bool fine, bool keepExisting);
    void startWatchingKeyPress();
    // Global mouse presses, to `handleMouse`.
    void watchMousePresses();
    // The window under the current step's target: when it moves or goes,
    // the target is no longer where the pointer shows it.
    void watchTargetWindow();
    void targetWindowChanged();
    // Seconds until the current mark is drawn and the pointer rests.
    double drawingRemaining() const;
    void applyWalkthrough(ScreenPointerWalkthrough::Action (ScreenPointerWalkthrough::*event)(), double settle);

    void startFollowingScroll();
    void stopFollowingScroll();
    void startReanchor(bool delayed);
    void syncDiagramCard();

    // Replaces the task in `slot` with `body` run on the main executor.
    template <class Body>
    void start(Slot& slot, Body body);
    static void cancel(Slot& slot);

    MainExecutor& main_;
    const Clock& clock_;
    ScreenPointerOverlayPorts ports_;

    // main executor only, all of them
    std::shared_ptr<ScreenPointerMarkersModel> markers_;
    std::shared_ptr<ScreenPointerPanel> panel_;
    std::optional<Armed> armed_;
    Slot timeout_;
    std::function<void(bool)> onVisibilityChanged_;
    std::function<bool(const std::string&)> onContinue_;
    std::optional<ScreenPointerWalkthrough> walkthrough_;
    bool autoAdvance_ = true;
    std::shared_ptr<void> mouseMonitor_;
    std::shared_ptr<void> targetWindowMonitor_;
    std::shared_ptr<void> scrollMonitor_;
    Slot scrollQuietTask_;
    Slot continuation_;
    Slot watcher_;
    std::optional<ScreenPoint> pendingStart_;
    std::shared_ptr<ScreenDiagramCard> diagramCard_;
    std::optional<Unfocused> unfocused_;
    bool switchedOff_ = false;
    bool hiddenWithOverlay_ = false;
    Slot lookTask_;
    std::shared_ptr<void> followMonitor_;
    Slot reanchorTask_;
    Slot secondWatcher_;
    // The type step's field watch, shared with its task: clicks inside the
    // field take its baseline again.
    std::shared_ptr<TypedFieldWatch> fieldWatch_;
    int watchSamples_ = 0;
};

} // namespace nimbra::guidance

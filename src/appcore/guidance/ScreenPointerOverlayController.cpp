/*
 * Drives the drawn pointer for one request at a time. arm picks the display and starts or
 * continues a walkthrough; receive turns each update's targets into markers and, on the last
 * update, either presents a look-through or hands steps to the walkthrough; clear ends it all.
 * Being switched off and being hidden with the overlay are separate reasons to pause, and both
 * have to be gone before the marks return. Waits run as tasks kept in slots, which pausing and
 * clearing cancel.
 */
#include "appcore/guidance/ScreenPointerOverlayController.hpp"

#include <algorithm>

#include "adapters/guidance/ScreenPointerMatcher.hpp"
#include "appcore/guidance/ScreenPointerOverlayInternal.hpp"

namespace nimbra::guidance {

std::shared_ptr<ScreenPointerOverlayController> ScreenPointerOverlayController::make(
    MainExecutor& main, const Clock& clock, ScreenPointerOverlayPorts ports,
    std::function<void(bool visible)> onVisibilityChanged) {
    std::shared_ptr<ScreenPointerOverlayController> controller(
        new ScreenPointerOverlayController(main, clock, std::move(ports), std::move(onVisibilityChanged)));
    // Wired here and not in the constructor, where no weak pointer to the controller can be had
    // yet. The callback has to stay weak, or the card would keep the controller alive.
    if (controller->diagramCard_) {
        controller->diagramCard_->setOnAction(
            [weak = std::weak_ptr<ScreenPointerOverlayController>(controller)](const ScreenDiagramCardAction& action) {
                if (auto self = weak.lock()) self->handleCard(action);
            });
    }
    return controller;
}

// diagramCard_ is read from the member ports_, since the parameter has been moved from, so ports_
// has to be declared before it.
ScreenPointerOverlayController::ScreenPointerOverlayController(MainExecutor& main, const Clock& clock,
                                                               ScreenPointerOverlayPorts ports,
                                                               std::function<void(bool visible)> onVisibilityChanged)
    : main_(main), clock_(clock), ports_(std::move(ports)), markers_(ScreenPointerMarkersModel::make(main, clock)),
      onVisibilityChanged_(std::move(onVisibilityChanged)), diagramCard_(ports_.diagramCard) {}

ScreenPointerOverlayController::~ScreenPointerOverlayController() {
    // The tasks would end by themselves on finding the controller gone; this
    // takes their alarms off the clock at once.
    for (Slot* slot : {&timeout_, &scrollQuietTask_, &continuation_, &watcher_, &lookTask_, &reanchorTask_,
                       &secondWatcher_})
        cancel(*slot);
    if (diagramCard_) diagramCard_->setOnAction({});
}

// Empties the slot too, because a filled slot stands for a wait under way: hideWithOverlay reads
// continuation_ that way.
void ScreenPointerOverlayController::cancel(Slot& slot) {
    if (slot) slot->cancel();
    slot.reset();
}

void ScreenPointerOverlayController::setOnContinue(std::function<bool(const std::string&)> onContinue) {
    onContinue_ = std::move(onContinue);
}

void ScreenPointerOverlayController::setAutoAdvance(bool autoAdvance) {
    autoAdvance_ = autoAdvance;
    if (!autoAdvance) stopWatching();
    refreshCallout();
}

void ScreenPointerOverlayController::setSwitchedOff(bool switchedOff) {
    if (switchedOff == switchedOff_) return;
    // Stored even while hidden, since showWithOverlay looks at it to decide whether the marks may
    // return.
    switchedOff_ = switchedOff;
    // Hidden with the overlay, the controller is paused already and resumes
    // only when both reasons are gone.
    if (hiddenWithOverlay_) return;
    if (switchedOff) {
        pause();
    } else {
        unpause();
    }
}

bool ScreenPointerOverlayController::walkthroughWaitingForNextScreen() const {
    return walkthrough_ && walkthrough_->waitingForNextScreen();
}

ScreenRect ScreenPointerOverlayController::displayBounds() const {
    const ScreenSize size = markers_->displaySize();
    return {0, 0, size.width, size.height};
}

bool ScreenPointerOverlayController::reduceMotion() const { return ports_.reduceMotion && ports_.reduceMotion(); }

std::optional<ScreenPointerMarker> ScreenPointerOverlayController::marker(const ScreenPointerTarget& target,
                                                                          const ScreenRect& frame,
                                                                          const std::optional<ScreenRect>& visible,
                                                                          const std::vector<ScreenRect>& obstacles,
                                                                          const ScreenTextMeasure& measure) {
    return ScreenPointerMarkerPlacement::marker(target, frame, visible, obstacles, measure);
}

// ---- Arming and receiving ----------------------------------------------------------------

void ScreenPointerOverlayController::arm(RequestID requestID, std::uint32_t displayID, const std::string& goal,
                                         bool continuing) {
    std::optional<GuidanceDisplay> display;
    if (ports_.displays) {
        for (const GuidanceDisplay& d : ports_.displays->displays()) {
            if (d.number == displayID) {
                display = d;
                break;
            }
        }
    }
    // Without a display of this number there is nowhere to draw, and whatever was armed before
    // ends too.
    if (!display) {
        clear(std::source_location::current());
        return;
    }
    std::optional<ScreenRect> visible;
    if (display->visibleFrame) visible = ScreenPointerGeometry::viewRect(*display->visibleFrame, display->frame);
    // A continuation counts only on the same display and while the walkthrough waits for the next
    // screen; anything else starts afresh below.
    if (continuing && walkthrough_ && walkthrough_->waitingForNextScreen() && armed_ &&
        armed_->displayID == displayID) {
        // The walkthrough and the panel stay; the "looking" bubble too.
        pendingStart_ = markers_->currentPointer();
        // With the markers emptied, receive takes the next answer as a first list and lets the
        // pointer set out from pendingStart_, not from the mouse.
        markers_->reset(true);
        armed_ = Armed{requestID, displayID, display->frame, visible};
        return;
    }
    // Has to come first, as clear drops both armed_ and walkthrough_.
    clear(std::source_location::current());
    armed_ = Armed{requestID, displayID, display->frame, visible};
    walkthrough_.emplace(goal);
}

void ScreenPointerOverlayController::receive(const ScreenPointerUpdate& update) {
    // Only the armed request on the armed display.
    if (!armed_ || update.requestID != armed_->requestID || update.displayID != armed_->displayID) return;
    const Armed armed = *armed_;

    // Obstacles, then the markers of every target that maps.
    std::vector<ScreenRect> obstacles = overlayObstacles(armed.frame);
    markers_->setObstacles(obstacles);
    std::vector<ScreenPointerMarker> mapped;
    for (const ScreenPointerTarget& target : update.targets) {
        if (auto m = marker(target, armed.frame, armed.visible, obstacles, ports_.measure)) mapped.push_back(*m);
    }
    // The model places rest points by obstacles and display size, so both are set before append.
    markers_->setDisplaySize({armed.frame.width, armed.frame.height});

    // New markers.
    if (!mapped.empty()) {
        if (markers_->items().empty()) {
            // Without a kept position or a mouse on this display the pointer starts low in the
            // middle: {960, 864} on 1920 by 1080.
            ScreenPoint start{armed.frame.width * 0.5, armed.frame.height * 0.8};
            if (pendingStart_) {
                start = *pendingStart_;
            } else if (ports_.displays) {
                // Mouse and frame share coordinates with y growing upwards, so y is flipped: on a
                // frame spanning x 1920 to 3840 and y 0 to 1080, a mouse at {2000, 1000} starts
                // the pointer at {80, 80}.
                const auto mouse = ports_.displays->mouseLocation();
                if (mouse && armed.frame.contains(*mouse))
                    start = {mouse->x - armed.frame.minX(), armed.frame.maxY() - mouse->y};
            }
            pendingStart_.reset();
            markers_->begin(start, reduceMotion());
            // With two steps finished, the badge goes on at 3.
            markers_->setNumber(walkthrough_ ? walkthrough_->finishedCount() + 1 : 1);
            markers_->setStatus(ScreenPointerMarkersModel::Status::none);
            // The answer the continuation waited for has arrived.
            cancel(continuation_);
        }
        // Every update repeats the targets so far: append only the new ones.
        const std::size_t shown = markers_->items().size();
        // Told apart by count alone, so mapped has to keep its earlier order: with 2 shown and 3
        // mapped, only the third is appended.
        if (mapped.size() > shown) {
            markers_->append(std::vector<ScreenPointerMarker>(mapped.begin() + static_cast<std::ptrdiff_t>(shown),
                                                              mapped.end()));
        }
        show(armed.frame);
        restartTimeout(stepTimeout);
    }

    // The request's last update.
    if (!update.finished) return;
    std::vector<ScreenPointerMarker> items = markers_->items();
    const auto lookAt = [](const ScreenPointerMarker& m) { return ScreenPointerActionKinds::isLookAt(m.kind); };
    // An answer without markers is no look-through: it goes to the
    // walkthrough, which ends a continued walkthrough with "Done".
    if (!items.empty() && std::all_of(items.begin(), items.end(), lookAt)) {
        presentLookMarks();
        return;
    }
    // Mixed with steps, look-at marks are dropped.
    if (std::any_of(items.begin(), items.end(), lookAt)) {
        // Read before the reset, which drops the timeline that tells where the pointer is. After
        // it the remaining markers count as a first list, so append animates again.
        const ScreenPoint position = markers_->currentPointer();
        const int number = markers_->number();
        markers_->reset(false);
        std::erase_if(items, lookAt);
        if (!items.empty()) {
            markers_->begin(position, reduceMotion());
            markers_->setNumber(number);
            markers_->append(items);
        }
    }
    // One step per marker.
    std::vector<ScreenPointerWalkthrough::Step> steps;
    for (const ScreenPointerMarker& m : markers_->items()) {
        // For these kinds, when exact, the step's rectangle reaches 5 further on each side: 40 by
        // 20 becomes 50 by 30.
        const bool grown = !m.approximate && (m.kind == ScreenPointerActionKind::click ||
                                              m.kind == ScreenPointerActionKind::doubleClick ||
                                              m.kind == ScreenPointerActionKind::rightClick ||
                                              m.kind == ScreenPointerActionKind::type ||
                                              m.kind == ScreenPointerActionKind::drag ||
                                              m.kind == ScreenPointerActionKind::mark);
        const ScreenRect rect = grown ? m.rect.insetBy(-5, -5) : m.rect;
        steps.push_back({ScreenPointerChoreography::Target{rect, m.approximate, {}, std::nullopt, std::nullopt},
                         m.label, m.hint, m.kind, m.destination});
    }
    // A walkthrough takes the answer's steps; a completed one ends.
    if (walkthrough_) {
        const auto answer = walkthrough_->answered(std::move(steps), update.hasStepsAfterMarkers());
        // Has to return: a completing answer may carry no markers, and the code below would then
        // clear at once.
        if (answer.kind == ScreenPointerWalkthrough::Action::Kind::complete) {
            finishWalkthrough();
            return;
        }
    }
    // Markers on screen are watched, and the callout follows them.
    if (!markers_->items().empty()) {
        startWatching();
        refreshCallout();
    } else {
        clear(std::source_location::current());
    }
}

// ---- The panel, obstacles, pausing and the timeout ----------------------------------------

void ScreenPointerOverlayController::show(const ScreenRect& frame) {
    // While paused for either reason, markers still gather in the model, and unpause shows them.
    if (switchedOff_ || hiddenWithOverlay_) return;
    // Made at the first show and kept: pause and clear only hide it.
    if (!panel_ && ports_.makePanel) panel_ = ports_.makePanel(markers_);
    // Capture privacy cannot be applied to X11 windows: nothing is set or claimed.
    if (panel_) panel_->show(frame);
    // Runs for each update with markers, so the listener has to bear repeated true.
    if (onVisibilityChanged_) onVisibilityChanged_(true);
}

// Own windows count only when they touch the display and are narrower than obstacleWidthShare of
// it. The result is in view coordinates, as the markers are.
std::vector<ScreenRect> ScreenPointerOverlayController::overlayObstacles(const ScreenRect& frame) const {
    std::vector<ScreenRect> obstacles;
    if (!ports_.ownWindows) return obstacles;
    for (const ScreenRect& window : ports_.ownWindows()) {
        if (!window.intersects(frame) || !(window.width < obstacleWidthShare * frame.width)) continue;
        obstacles.push_back(ScreenPointerGeometry::viewRect(window, frame));
    }
    return obstacles;
}

bool ScreenPointerOverlayController::hideWithOverlay() {
    if (hiddenWithOverlay_) return true;
    // Refused while nothing is shown or an answer is awaited; pause would cancel the continuation.
    // The result tells whether the controller is now hidden with the overlay.
    if (!armed_ || markers_->items().empty() || walkthroughWaitingForNextScreen() || continuation_) return false;
    hiddenWithOverlay_ = true;
    if (!switchedOff_) pause();
    return true;
}

void ScreenPointerOverlayController::showWithOverlay() {
    if (!hiddenWithOverlay_) return;
    // Cleared before unpause, since show does nothing while it is set.
    hiddenWithOverlay_ = false;
    if (switchedOff_) return;
    unpause();
    // The content may have moved while the marks were hidden.
    if (markers_->lookMode() && armed_) startReanchor(false);
}

// Stops the tasks and hides the windows but keeps armed_, the walkthrough and the markers for
// unpause, which starts the timeout again in full.
void ScreenPointerOverlayController::pause() {
    stopWatching();
    stopFollowingScroll();
    cancel(lookTask_);
    cancel(continuation_);
    cancel(timeout_);
    if (panel_) panel_->hide();
    if (diagramCard_) diagramCard_->hide();
    if (onVisibilityChanged_) onVisibilityChanged_(false);
}

void ScreenPointerOverlayController::unpause() {
    // The request may have been cleared in the meantime, which leaves nothing to bring back.
    if (!armed_ || markers_->items().empty()) return;
    show(armed_->frame);
    if (markers_->lookMode()) {
        scheduleNextLook();
        startFollowingScroll();
        restartTimeout(lookTimeout);
        syncDiagramCard();
    } else {
        startWatching();
        restartTimeout(stepTimeout);
    }
    refreshCallout();
}

void ScreenPointerOverlayController::restartTimeout(double seconds) {
    start(timeout_, [weak = weak_from_this(), &clock = clock_, seconds](CancellationToken token)
                        -> boost::asio::awaitable<void> {
        if (!co_await restFor(clock, seconds, token)) co_return;
        // clear empties timeout_, the slot of this very task, so it stays the last step.
        if (auto self = weak.lock()) self->clear(std::source_location::current());
    });
}

// Ends the request from any state, also when nothing is armed. The caller's place is only logged.
void ScreenPointerOverlayController::clear(std::source_location caller) {
    overlayLog.debug("clear", {{"file", caller.file_name()}, {"line", static_cast<std::int64_t>(caller.line())}});
    cancel(timeout_);
    cancel(continuation_);
    stopWatching();
    if (walkthrough_) walkthrough_->stop();
    walkthrough_.reset();
    cancel(lookTask_);
    stopFollowingScroll();
    pendingStart_.reset();
    armed_.reset();
    unfocused_.reset();
    // The next request starts unhidden, while switchedOff_ is left alone and goes on holding back
    // the panel.
    hiddenWithOverlay_ = false;
    markers_->reset(false);
    if (panel_) panel_->hide();
    if (diagramCard_) diagramCard_->hide();
    if (onVisibilityChanged_) onVisibilityChanged_(false);
}

} // namespace nimbra::guidance

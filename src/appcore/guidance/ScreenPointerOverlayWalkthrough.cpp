// Walkthrough driving, look mode and the next-step callout.

#include <string>

#include "appcore/guidance/ScreenPointerOverlayInternal.hpp"

namespace nimbra::guidance {

using Action = ScreenPointerWalkthrough::Action;

// Returns whether the press had an effect. Look marks are handled first and never reach the
// walkthrough; otherwise a press does nothing while the walkthrough waits for the next screen, so
// it cannot skip that wait.
bool ScreenPointerOverlayController::manualNext() {
    if (markers_->lookMode()) {
        // A drawing still in progress is finished first; the next mark follows on schedule.
        if (markers_->completeCurrentDrawing()) {
            scheduleNextLook();
            return true;
        }
        return advanceLook();
    }
    if (!walkthrough_ || !walkthrough_->isActive() || walkthrough_->waitingForNextScreen()) return false;
    const Action answer = walkthrough_->manualNext();
    if (answer.kind == Action::Kind::none) return false;
    perform(answer, manualSettle);
    return true;
}

// Carries out the walkthrough's answer to an event. `settle` matters only for continueOnNewScreen,
// where it is the rest before the question is asked; the other kinds ignore it.
void ScreenPointerOverlayController::perform(Action action, double settle) {
    switch (action.kind) {
    case Action::Kind::advance:
        // The number shown counts finished steps, not the item's index: after two finished steps
        // it is 3. Without a walkthrough the zero-based index plus one stands in.
        markers_->show(action.index, walkthrough_ ? walkthrough_->finishedCount() + 1 : action.index + 1);
        restartTimeout(stepTimeout);
        // Must follow show(): the watchers read the current item from the markers to find the
        // window and field to watch.
        startWatching();
        refreshCallout();
        return;
    case Action::Kind::none:
        return;
    case Action::Kind::continueOnNewScreen: {
        stopWatching();
        markers_->finishAll();
        markers_->setStatus(ScreenPointerMarkersModel::Status::looking);
        restartTimeout(stepTimeout);
        if (walkthrough_) {
            std::string question = walkthrough_->continuationQuestion();
            // The task holds the controller only weakly and owns its copy of the question, so a
            // long wait neither keeps the controller alive nor depends on the walkthrough still
            // existing.
            start(continuation_, [weak = weak_from_this(), &clock = clock_, settle,
                                  question = std::move(question)](CancellationToken token)
                                     -> boost::asio::awaitable<void> {
                // Lets the screen show the effect of the user's last action, then goes
                // on only while the walkthrough still waits for the next screen.
                if (!co_await restFor(clock, settle, token)) co_return;
                std::function<bool(const std::string&)> onContinue;
                {
                    auto self = weak.lock();
                    if (!self || !self->walkthrough_ || !self->walkthrough_->waitingForNextScreen()) co_return;
                    // The callback is copied out so that the strong reference ends with this block
                    // and is not held while the callback runs.
                    onContinue = self->onContinue_;
                }
                // Submitted: the follow-up's first markers end this task.
                if (onContinue && onContinue(question)) {
                    // A submitted question still has a limit: if the walkthrough is waiting for
                    // the next screen after this rest, the guidance is cleared.
                    if (!co_await restFor(clock, continuationAnswerWait, token)) co_return;
                    auto self = weak.lock();
                    if (self && self->walkthrough_ && self->walkthrough_->waitingForNextScreen())
                        self->clear(std::source_location::current());
                    co_return;
                }
                // Not submitted: the guidance ends.
                if (token.isCancelled()) co_return;
                // Reached only if the token is still live after the callback, which may itself
                // have ended this task; clearing then would wipe whatever took its place.
                if (auto self = weak.lock()) self->clear(std::source_location::current());
            });
            refreshCallout();
        }
        return;
    }
    case Action::Kind::complete:
        finishWalkthrough();
        refreshCallout();
        return;
    // Unlike complete, this sets neither the done status nor a new timeout, so the timeout already
    // running stays in force.
    case Action::Kind::stopAtCap:
        markers_->finishAll();
        stopWatching();
        refreshCallout();
        return;
    }
}

void ScreenPointerOverlayController::finishWalkthrough() {
    stopWatching();
    markers_->finishAll();
    markers_->setStatus(ScreenPointerMarkersModel::Status::done);
    if (armed_) show(armed_->frame);
    // "Done" stays briefly, then everything goes.
    restartTimeout(doneTimeout);
}

// Switches from a walkthrough to look marks, which advance by time or by manualNext() instead of
// by watched user actions.
void ScreenPointerOverlayController::presentLookMarks() {
    stopWatching();
    // A continuation left running could still reach its final clear() and remove the new marks.
    cancel(continuation_);
    if (walkthrough_) walkthrough_->stop();
    walkthrough_.reset();
    // Set before the calls below, because refreshCallout() chooses its branch by this flag and
    // advanceLook() refuses to move without it.
    markers_->setLookMode(true);
    markers_->setStatus(ScreenPointerMarkersModel::Status::none);
    if (armed_) show(armed_->frame);
    refreshCallout();
    scheduleNextLook();
    startFollowingScroll();
    restartTimeout(lookTimeout);
    syncDiagramCard();
}

// Keeps at most one pending advance. The old one is cancelled before the checks, so none survives
// when the overlay is off or hidden, or the last mark is showing: with 3 marks, index 2 gives 3 >=
// 3 and nothing is scheduled.
void ScreenPointerOverlayController::scheduleNextLook() {
    cancel(lookTask_);
    const int count = static_cast<int>(markers_->items().size());
    if (switchedOff_ || hiddenWithOverlay_ || markers_->current() + 1 >= count) return;
    double remaining = 0;
    if (!markers_->reduceMotion()) {
        // Drawing time still to run, never negative: a finish time of 2.0 with 0.5 elapsed leaves
        // 1.5, and with 3.0 elapsed leaves 0. The pause is added on top, so it starts once the
        // mark is drawn.
        remaining = std::max(markers_->choreography().finishTime() - (markers_->now() - markers_->origin()), 0.0);
    }
    start(lookTask_, [weak = weak_from_this(), &clock = clock_, wait = remaining + lookPause](
                         CancellationToken token) -> boost::asio::awaitable<void> {
        if (!co_await restFor(clock, wait, token)) co_return;
        // advanceLook() schedules into the same slot and so cancels this very task; it has to stay
        // the last step here.
        if (auto self = weak.lock()) self->advanceLook();
    });
}

// Moves to the next mark and schedules the one after it, which keeps the sequence going until the
// last mark, where it returns false.
bool ScreenPointerOverlayController::advanceLook() {
    const int current = markers_->current();
    if (!markers_->lookMode() || current + 1 >= static_cast<int>(markers_->items().size())) return false;
    // The index is zero-based and the number one-based: from mark 0 this shows index 1 as number
    // 2.
    markers_->show(current + 1, current + 2);
    if (armed_) show(armed_->frame);
    syncDiagramCard();
    refreshCallout();
    restartTimeout(lookTimeout);
    scheduleNextLook();
    return true;
}

void ScreenPointerOverlayController::refreshCallout() {
    if (markers_->lookMode()) {
        const auto item = markers_->currentItem();
        const int count = static_cast<int>(markers_->items().size());
        const int current = markers_->current();
        const bool last = current + 1 >= count;
        // The last mark's diagram has its card instead.
        if (!item || (item->diagram && last)) {
            markers_->clearCallout();
            return;
        }
        // A lone mark gets 0 instead of 1, as there is no sequence to count.
        const int number = count >= 2 ? current + 1 : 0;
        markers_->setNumber(number);
        std::optional<std::string> note;
        if (!last) note = std::string(nextLookNote);
        markers_->setCallout(ScreenPointerCallout{number, item->hint.empty() ? item->label : item->hint, note});
        return;
    }
    const auto step = walkthrough_ ? walkthrough_->currentStep() : std::nullopt;
    // Without a walkthrough there is no step, so the test after || runs only when walkthrough_ is
    // set.
    if (!step || walkthrough_->waitingForNextScreen()) {
        markers_->clearCallout();
        return;
    }
    const int number = walkthrough_->finishedCount() + 1;
    markers_->setNumber(number);
    // A blocked repeat asks for the manual press even when automatic advance is on.
    const std::string_view note = walkthrough_->repeatBlocked() ? pressNextNote
                                  : autoAdvance_               ? moveOnNote
                                                               : pressNextNote;
    markers_->setCallout(ScreenPointerCallout{number, step->hint, std::string(note)});
}

} // namespace nimbra::guidance

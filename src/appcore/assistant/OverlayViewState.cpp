#include "appcore/assistant/OverlayViewState.hpp"

#include <memory>
#include <utility>

namespace nimbra {

OverlayViewState::OverlayViewState(Ports ports)
    : ports_(std::move(ports)), self_(std::make_shared<OverlayViewState*>(this)) {}

OverlayViewState::~OverlayViewState() { *self_ = nullptr; }

bool OverlayViewState::submit(AssistantAction action) {
    // A refused submission changes nothing here: the model says why.
    if (!ports_.dispatch || !ports_.dispatch(action)) return false;
    openAndFollow();
    return true;
}

void OverlayViewState::openAndFollow() {
    // A new scroll token follows the latest answer; the response opens if closed.
    scrollToLatest_ = UUID::random();
    if (showResponse_) return;
    showResponse_ = true;
    if (ports_.setExpanded) ports_.setExpanded(true);
}

void OverlayViewState::toggleExpanded() {
    showResponse_ = !showResponse_;
    if (ports_.setExpanded) ports_.setExpanded(showResponse_);
}

void OverlayViewState::observe(const OverlayObservation& now) {
    const std::optional<OverlayObservation> before = std::exchange(last_, now);
    const auto prepare = [&] {
        if (ports_.prepareConversation) ports_.prepareConversation();
    };
    // The focus run is tied to the request's value, from the first showing on.
    if (!before || before->focusRequest != now.focusRequest) startFocusRun(now.focusRequest);
    // Visibility: at the first showing and on every change.
    if (!before || before->visibilityEpoch != now.visibilityEpoch) prepare();
    if (before && before->canMutateConversations != now.canMutateConversations && now.canMutateConversations) {
        prepare();
    }
    if (before && before->targetEpoch != now.targetEpoch) {
        // Another target: its chat starts collapsed, and the field is ready
        // for its first question.
        showResponse_ = false;
        if (ports_.setExpanded) ports_.setExpanded(false);
        prepare();
        if (now.target && now.overlayVisible && ports_.setFocus) ports_.setFocus(true);
    }
    if (before && before->keyboardAskEvent != now.keyboardAskEvent) {
        (void)keyboardAskEvent(now.keyboardAskEvent, now.target, now.targetEpoch, now.visibilityEpoch);
    }
}

bool OverlayViewState::keyboardAskEvent(const std::optional<OverlayKeyboardAskEvent>& event,
                                        const std::optional<AssistantOwner>& target, const UUID& targetEpoch,
                                        const UUID& visibilityEpoch) {
    // Only the first event of a press, for this target, this target
    // epoch and this showing of the overlay, moves it.
    if (!event) return false;
    if (event->identity) return false;
    if (event->owner != target || !target) return false;
    if (event->targetEpoch != targetEpoch) return false;
    if (event->visibilityEpoch != visibilityEpoch) return false;
    openAndFollow();
    return true;
}

void OverlayViewState::startFocusRun(const std::optional<UUID>& request) {
    // A new request value cancels the run in progress.
    const std::uint64_t generation = ++focusGeneration_;
    focusPending_ = false;
    // Only a field that can take the focus now is focused.
    if (!request || !ports_.focusCheck || !ports_.setFocus || !ports_.nextTurn) return;
    const OverlayFocusCheck first = ports_.focusCheck();
    if (!first.canFocus) return;
    // Clearing first makes the field take the focus again even when
    // it already holds it.
    ports_.setFocus(false);
    focusPending_ = true;
    ports_.nextTurn([self = self_, generation, first] {
        OverlayViewState* state = *self;
        if (!state || state->focusGeneration_ != generation) return;
        state->focusPending_ = false;
        // The overlay was hidden or shown again, the target changed, or
        // something now blocks the composer: the request is dropped.
        const OverlayFocusCheck now = state->ports_.focusCheck();
        if (!now.canFocus || now.visibilityEpoch != first.visibilityEpoch || now.targetEpoch != first.targetEpoch) {
            return;
        }
        state->ports_.setFocus(true);
    });
}

} // namespace nimbra

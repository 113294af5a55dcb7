#pragma once

// The overlay view's own state and its reactions, apart from any widget:
// whether the chat is expanded (`showResponse`), the scroll request token
// (`scrollToLatest`: every new value asks the chat to jump to its end), the
// submit step, the expand button, the reactions to the model's visibility
// epoch, the conversation library's `canMutate`, the target epoch and the
// keyboard Assist event, and the composer focus run. What it does to the
// world goes through its ports: the panel's size, the question field's
// focus, the model's submission and new overlay chat, and one turn of the
// main executor for the focus run.
//
//     OverlayViewState state(ports);
//     state.observe(observation);              // on every change of the model
//     state.submit(AssistantAction::ask);      // Return in the question field
//
// The focus run: clear the focus, wait one main-executor turn, check the
// epochs and whether the composer may take focus again, then focus. A
// newer request, or the view going away, cancels it.
//
// Thread-safety: main executor only.

#include <cstdint>
#include <functional>
#include <optional>

#include "appcore/areas/AppOverlay.hpp"
#include "domain/AssistantOwnership.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

// What the overlay view reads from the model at one moment.
struct OverlayObservation {
    UUID visibilityEpoch;
    UUID targetEpoch;
    std::optional<AssistantOwner> target;
    bool overlayVisible = false;
    bool canMutateConversations = false;
    std::optional<UUID> focusRequest;
    std::optional<OverlayKeyboardAskEvent> keyboardAskEvent;
};

// The checks a focus run repeats after its turn.
struct OverlayFocusCheck {
    bool canFocus = false;
    UUID visibilityEpoch;
    UUID targetEpoch;
};

class OverlayViewState {
public:
    struct Ports {
        // Grows or shrinks the panel; none without a panel controller.
        std::function<void(bool expanded)> setExpanded;
        // Gives or takes the question field's focus.
        std::function<void(bool focused)> setFocus;
        // The model's overlay submission; whether it was accepted.
        std::function<bool(AssistantAction)> dispatch;
        // The model's `prepareOverlayConversationIfNeeded()`.
        std::function<void()> prepareConversation;
        // Runs the function on a later turn of the main executor.
        std::function<void(std::function<void()>)> nextTurn;
        // What the focus run checks, read at the moment it asks.
        std::function<OverlayFocusCheck()> focusCheck;
    };

    explicit OverlayViewState(Ports ports);
    ~OverlayViewState();
    OverlayViewState(const OverlayViewState&) = delete;
    OverlayViewState& operator=(const OverlayViewState&) = delete;

    bool showResponse() const noexcept { return showResponse_; }
    const UUID& scrollToLatest() const noexcept { return scrollToLatest_; }

    // Asks the model to submit `action`; when it accepts, asks the chat to
    // scroll to its end and expands it. True when accepted.
    bool submit(AssistantAction action);
    // The expand or collapse button.
    void toggleExpanded();

    // Runs the reactions to the values of `now` that changed since the last
    // call, in the view's order; the first call is the view's first showing.
    void observe(const OverlayObservation& now);

    // The keyboard Assist handler; true when the event moved the overlay.
    bool keyboardAskEvent(const std::optional<OverlayKeyboardAskEvent>& event,
                          const std::optional<AssistantOwner>& target, const UUID& targetEpoch,
                          const UUID& visibilityEpoch);

    // The view goes away: a focus run in progress does nothing more.
    void cancelFocusRun() noexcept {
        ++focusGeneration_;
        focusPending_ = false;
    }
    // A focus run waits for its turn.
    bool focusRunPending() const noexcept { return focusPending_; }

private:
    void openAndFollow();
    void startFocusRun(const std::optional<UUID>& request);

    Ports ports_;
    bool showResponse_ = false;
    UUID scrollToLatest_ = UUID::random();
    std::optional<OverlayObservation> last_;
    std::uint64_t focusGeneration_ = 0;
    bool focusPending_ = false;
    // Lets a queued focus run see that the state is gone.
    std::shared_ptr<OverlayViewState*> self_;
};

} // namespace nimbra

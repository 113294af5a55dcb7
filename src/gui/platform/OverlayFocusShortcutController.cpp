/*
 * Holds the Tab hot key only while the overlay is enabled and the pointer is inside it, and runs
 * the action once per press. Both setters feed apply, which drops the old registration and starts
 * a new one if both conditions hold. The backend's callback carries the epoch of its registration,
 * and receive ignores it once that epoch is replaced.
 */
#include "gui/platform/OverlayFocusShortcutController.hpp"

#include <utility>

namespace nimbra::gui {

X11OverlayFocusShortcutBackend::X11OverlayFocusShortcutBackend(HotKeyRouting& routing)
    : routing_(routing), grabber_(routing) {}

X11OverlayFocusShortcutBackend::~X11OverlayFocusShortcutBackend() { stop(); }

KeyboardShortcutRegistrationState X11OverlayFocusShortcutBackend::start(Receiver onEvent) {
    stop();
    const std::optional<std::uint32_t> id = routing_.takeID();
    // The id is taken before the grabber opens, so a failed open uses up an id.
    if (!id || !grabber_.open()) return KeyboardShortcutRegistrationState::unavailable;
    const KeyboardShortcutRegistrationState state =
        grabber_.grab(*id, OverlayFocusShortcutController::tabKeyCode, KeyboardShortcutModifiers::none());
    if (state != KeyboardShortcutRegistrationState::registered) return state;
    // Stored only after a successful grab, so stop has nothing to release after a failed start.
    registrationID_ = id;
    routing_.route(*id, [onEvent = std::move(onEvent)](HotKeyEvent event) { onEvent(event.pressed, event.time); });
    return state;
}

void X11OverlayFocusShortcutBackend::stop() {
    if (!registrationID_) return;
    routing_.unroute(*registrationID_);
    grabber_.ungrab(*registrationID_);
    registrationID_.reset();
}

OverlayFocusShortcutController::OverlayFocusShortcutController(Action action)
    : OverlayFocusShortcutController(std::make_unique<X11OverlayFocusShortcutBackend>(), std::move(action)) {}

OverlayFocusShortcutController::OverlayFocusShortcutController(std::unique_ptr<OverlayFocusShortcutBackend> backend,
                                                               Action action)
    : backend_(std::move(backend)), action_(std::move(action)) {}

OverlayFocusShortcutController::~OverlayFocusShortcutController() { shutdown(); }

void OverlayFocusShortcutController::setEnabled(bool enabled) {
    // An unchanged value returns early, so repeated calls neither release and grab Tab again nor
    // clear pressed_ during a hold.
    if (shutDown_ || enabled == enabled_) return;
    enabled_ = enabled;
    apply();
}

void OverlayFocusShortcutController::setPointerInside(bool inside) {
    if (shutDown_ || inside == pointerInside_) return;
    pointerInside_ = inside;
    apply();
}

void OverlayFocusShortcutController::shutdown() {
    if (shutDown_) return;
    epoch_ = UUID::random();
    enabled_ = false;
    shutDown_ = true;
    pressed_ = false;
    state_.reset();
    backend_->stop();
}

void OverlayFocusShortcutController::apply() {
    // Renewed before start, because the callback captures this new value.
    epoch_ = UUID::random();
    pressed_ = false;
    state_.reset();
    backend_->stop();
    if (!enabled_ || !pointerInside_) return;

    std::weak_ptr<OverlayFocusShortcutController*> weak = self_;
    // state_ stays empty until start returns, so receive would drop an event delivered from within
    // start.
    state_ = backend_->start([weak, epoch = epoch_](bool pressed, std::uint32_t time) {
        if (auto self = weak.lock()) (*self)->receive(pressed, time, epoch);
    });
    if (state_ != KeyboardShortcutRegistrationState::registered) backend_->stop();
}

void OverlayFocusShortcutController::receive(bool pressed, std::uint32_t time, UUID epoch) {
    if (shutDown_ || !enabled_ || !pointerInside_ || state_ != KeyboardShortcutRegistrationState::registered ||
        epoch != epoch_) {
        return;
    }
    if (!pressed) {
        pressed_ = false;
        return;
    }
    if (pressed_) return; // held, or a repeat
    pressed_ = true;
    action_(time);
}

} // namespace nimbra::gui

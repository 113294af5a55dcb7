#include "gui/platform/X11GlobalHotKeyBackend.hpp"

#include <QtCore/QtGlobal>

namespace nimbra::gui {

X11GlobalHotKeyBackend::X11GlobalHotKeyBackend(HotKeyRouting& routing) : routing_(routing), grabber_(routing) {}

X11GlobalHotKeyBackend::~X11GlobalHotKeyBackend() { removeHandler(); }

bool X11GlobalHotKeyBackend::install(HotKeyRouting::Receiver onEvent) {
    // Under XWayland the grabs succeed but a Wayland compositor hands the
    // keys of its native windows to them, never to an X grab: the shortcuts
    // would read as registered and never fire.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return false;
    if (installed_ || !grabber_.open()) return false;
    installed_ = true;
    receiver_ = std::move(onEvent);
    return true;
}

KeyboardShortcutRegistrationState X11GlobalHotKeyBackend::registerBinding(const KeyboardShortcutBinding& binding,
                                                                          std::uint32_t registrationID) {
    if (!installed_ || !receiver_ || grabber_.holds(registrationID)) {
        return KeyboardShortcutRegistrationState::unavailable;
    }
    const KeyboardShortcutRegistrationState state = grabber_.grab(registrationID, binding.keyCode, binding.modifiers);
    if (state == KeyboardShortcutRegistrationState::registered) routing_.route(registrationID, receiver_);
    return state;
}

void X11GlobalHotKeyBackend::unregisterBinding(std::uint32_t registrationID) {
    routing_.unroute(registrationID);
    grabber_.ungrab(registrationID);
}

void X11GlobalHotKeyBackend::removeHandler() {
    for (const std::uint32_t id : grabber_.registrationIDs()) unregisterBinding(id);
    receiver_ = nullptr;
    installed_ = false;
}

} // namespace nimbra::gui

#pragma once

// The global hot keys' backend on X11: key grabs on a connection of its own
// (X11HotKeyGrabber), routed through the global shortcuts' routing. It does
// not install in a Wayland session, even where Qt runs on XWayland.
//
// Thread-safety: GUI thread only.

#include "gui/platform/NativeGlobalKeyboardShortcutService.hpp"
#include "gui/platform/X11HotKeyGrabber.hpp"

namespace nimbra::gui {

class X11GlobalHotKeyBackend final : public NativeGlobalHotKeyBackend {
public:
    explicit X11GlobalHotKeyBackend(HotKeyRouting& routing);
    ~X11GlobalHotKeyBackend() override;

    bool install(HotKeyRouting::Receiver onEvent) override;
    KeyboardShortcutRegistrationState registerBinding(const KeyboardShortcutBinding& binding,
                                                      std::uint32_t registrationID) override;
    bool held(std::uint32_t registrationID) override { return grabber_.held(registrationID); }
    void unregisterBinding(std::uint32_t registrationID) override;
    void removeHandler() override;

private:
    HotKeyRouting& routing_;
    X11HotKeyGrabber grabber_;
    bool installed_ = false;
    HotKeyRouting::Receiver receiver_;
};

} // namespace nimbra::gui

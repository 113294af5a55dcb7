#pragma once

// Key grabs on an X connection of our own, for one hot-key user. A chord is
// grabbed on every root window four times, with and without Caps Lock and
// Num Lock, so it fires whatever locks are on; a press matches on the keycode
// and the state without the lock bits. The connection asks XKB for
// detectable auto-repeat, so a held key arrives as presses without releases
// between them (Qt's connection keeps the server's default). Every press and
// release of a grabbed key is offered to the routing's mailbox under the id
// it was grabbed for.
//
// The grabber remembers the keys whose press it took and whose release has
// not come yet, across ungrab and grab: a chord grabbed again while its key
// is still held (the overlay's toggle re-registers every shortcut) is
// `held`, so its next auto-repeat is not taken for a fresh press. The press
// made the grab active on this connection, so its release comes here too.
//
//     X11HotKeyGrabber grabber(HotKeyRouting::globalShortcuts());
//     if (!grabber.open()) return unavailable;                       // not an X11 session
//     auto state = grabber.grab(id, KeyboardShortcutKeyCode::backslash, KeyboardShortcutModifiers::command());
//
// Thread-safety: GUI thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "application/context/GlobalKeyboardShortcutService.hpp"
#include "gui/platform/HotKeyRouting.hpp"
#include "gui/platform/X11Keymap.hpp"
#include "gui/platform/XcbConnection.hpp"

namespace nimbra::gui {

class X11HotKeyGrabber {
public:
    explicit X11HotKeyGrabber(HotKeyRouting& routing);
    ~X11HotKeyGrabber();

    X11HotKeyGrabber(const X11HotKeyGrabber&) = delete;
    X11HotKeyGrabber& operator=(const X11HotKeyGrabber&) = delete;

    // Connects once (when Qt runs on X11) and reads the keymap again; false
    // outside an X11 session.
    bool open();

    // BadAccess (another client holds the chord) is `conflict`, any other
    // failure `unavailable`; a failed grab leaves none of its variants behind.
    KeyboardShortcutRegistrationState grab(std::uint32_t registrationID, std::uint32_t storedCode,
                                           KeyboardShortcutModifiers modifiers);
    void ungrab(std::uint32_t registrationID);
    bool holds(std::uint32_t registrationID) const { return grabs_.contains(registrationID); }
    // Whether the id's key was pressed through one of our grabs and is still
    // down (the server is asked, so a lost release cannot keep it held).
    bool held(std::uint32_t registrationID);
    std::vector<std::uint32_t> registrationIDs() const;

private:
    struct Variant {
        std::uint32_t root = 0;
        std::uint16_t modifiers = 0;
    };
    struct Grab {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;
        std::uint16_t locks = 0;        // the lock bits when it was made
        std::vector<Variant> variants;  // what to release, whatever the keymap says later
    };

    std::vector<std::uint16_t> lockVariants() const;
    void release(const Grab& grab);
    void handle(const xcb_generic_event_t& event);

    HotKeyRouting& routing_;
    std::unique_ptr<XcbConnection> connection_;
    std::optional<X11Keymap> keymap_;
    std::map<std::uint32_t, Grab> grabs_;
    std::set<std::uint8_t> heldKeycodes_; // pressed through a grab, not yet released
};

} // namespace nimbra::gui

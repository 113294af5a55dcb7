/*
 * Grabs key chords on the X server and offers their presses and releases to routing_. The open
 * method must succeed first, since grab needs both the connection and the keymap; grab then stores
 * under its id what ungrab later gives back. Events of the connection reach handle, which updates
 * heldKeycodes_ and looks for the key in grabs_. The held method combines both records with the
 * server's own view of the keyboard.
 */
#include "gui/platform/X11HotKeyGrabber.hpp"

#include <QtGui/QGuiApplication>

// xkb.h names a struct member `explicit`, a C++ keyword (docs/TRAPS.md).
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace nimbra::gui {

namespace {

constexpr std::uint8_t badAccess = 10;
// The modifier bits of a key event's state (the rest are pointer buttons).
constexpr std::uint16_t keyModifierBits = 0xff;

bool runsOnX11() {
    return QGuiApplication::instance() != nullptr && QGuiApplication::platformName() == QLatin1String("xcb");
}

// Held keys then repeat as presses alone; without it every repeat is a
// release and a press, which would read as a fresh press.
void enableDetectableAutoRepeat(XcbConnection& connection) {
    xcb_connection_t* c = connection.get();
    // This has to come first: the server refuses other XKB requests from a client that has not
    // announced its use of the extension.
    auto use = connection.afterReply(
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (!use || use->supported == 0) return;
    // The flag is passed twice, once as the mask of what to change and once as its new value.
    const auto cookie = xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD,
                                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
    connection.afterReply(xcb_xkb_per_client_flags_reply(c, cookie, nullptr));
}

} // namespace

X11HotKeyGrabber::X11HotKeyGrabber(HotKeyRouting& routing) : routing_(routing) {}

X11HotKeyGrabber::~X11HotKeyGrabber() {
    // Runs while connection_ still exists, as members are destroyed after this body.
    for (const std::uint32_t id : registrationIDs()) ungrab(id);
}

bool X11HotKeyGrabber::open() {
    if (!connection_) {
        if (!runsOnX11()) return false;
        auto connection = std::make_unique<XcbConnection>([this](const xcb_generic_event_t& event) { handle(event); });
        if (!connection->isConnected()) return false;
        enableDetectableAutoRepeat(*connection);
        // Stored only once it is connected, so a failed open leaves connection_ empty and a later
        // call can try again.
        connection_ = std::move(connection);
    }
    // Read on every call, so opening again picks up a changed layout. Grabs already made keep
    // their old keycodes.
    keymap_ = X11Keymap::read(*connection_);
    return true;
}

// The server matches a grab's modifiers exactly, so each combination of locks needs a grab of its
// own. With Caps Lock at 0x02 and Num Lock at 0x10 the variants are 0x00, 0x02, 0x10 and 0x12;
// without a Num Lock bit only the first two remain.
std::vector<std::uint16_t> X11HotKeyGrabber::lockVariants() const {
    const std::uint16_t numLock = keymap_ ? keymap_->numLockMask() : 0;
    std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
    if (numLock != 0 && numLock != XCB_MOD_MASK_LOCK) {
        variants.push_back(numLock);
        variants.push_back(static_cast<std::uint16_t>(numLock | XCB_MOD_MASK_LOCK));
    }
    return variants;
}

KeyboardShortcutRegistrationState X11HotKeyGrabber::grab(std::uint32_t registrationID, std::uint32_t storedCode,
                                                          KeyboardShortcutModifiers modifiers) {
    // An id already in use is refused, so a chord is changed by ungrab followed by grab.
    if (!connection_ || !keymap_ || grabs_.contains(registrationID)) {
        return KeyboardShortcutRegistrationState::unavailable;
    }
    const std::optional<std::uint8_t> keycode = keymap_->keycode(storedCode);
    if (!keycode) return KeyboardShortcutRegistrationState::unavailable;
    // The variant list starts empty and grows with each grab the server accepts, so release after
    // a failure undoes just those.
    Grab grab{*keycode, keymap_->modifierMask(modifiers),
              static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | keymap_->numLockMask()), {}};

    for (xcb_screen_t* screen : connection_->screens()) {
        for (const std::uint16_t locks : lockVariants()) {
            // For Control, 0x04, and Num Lock at 0x10 this gives 0x04, 0x06, 0x14 and 0x16 in
            // turn.
            const auto variantModifiers = static_cast<std::uint16_t>(grab.modifiers | locks);
            auto error = connection_->check(xcb_grab_key_checked(connection_->get(), 0, screen->root,
                                                                 variantModifiers, grab.keycode,
                                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            if (error) {
                // Half a grab would fire only under some lock states.
                release(grab);
                return error->error_code == badAccess ? KeyboardShortcutRegistrationState::conflict
                                                      : KeyboardShortcutRegistrationState::unavailable;
            }
            grab.variants.push_back({screen->root, variantModifiers});
        }
    }
    grabs_.emplace(registrationID, std::move(grab));
    return KeyboardShortcutRegistrationState::registered;
}

void X11HotKeyGrabber::ungrab(std::uint32_t registrationID) {
    const auto found = grabs_.find(registrationID);
    if (found == grabs_.end()) return;
    const Grab grab = std::move(found->second);
    // Erased before the requests go out, so handle can no longer match this id. heldKeycodes_ is
    // left alone, which lets held recognise the key after a new grab.
    grabs_.erase(found);
    release(grab);
}

bool X11HotKeyGrabber::held(std::uint32_t registrationID) {
    const auto found = grabs_.find(registrationID);
    if (found == grabs_.end() || !connection_) return false;
    const std::uint8_t keycode = found->second.keycode;
    // A key that is down but whose press did not come through a grab does not count, and the
    // server is not asked.
    if (!heldKeycodes_.contains(keycode)) return false;
    xcb_connection_t* c = connection_->get();
    const auto keys = connection_->afterReply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    // The reply is a bitmap with one bit per keycode: keycode 38 is bit 6 of byte 4. A missing
    // reply counts as released.
    const bool down = keys && (keys->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
    if (!down) heldKeycodes_.erase(keycode);
    return down;
}

// Returns a copy of the ids, so a caller can ungrab while looping over it; looping over grabs_
// itself would lose its iterator.
std::vector<std::uint32_t> X11HotKeyGrabber::registrationIDs() const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, grab] : grabs_) ids.push_back(id);
    return ids;
}

void X11HotKeyGrabber::release(const Grab& grab) {
    if (!connection_) return;
    for (const Variant& variant : grab.variants) {
        connection_->check(xcb_ungrab_key_checked(connection_->get(), grab.keycode, variant.root, variant.modifiers));
    }
}

void X11HotKeyGrabber::handle(const xcb_generic_event_t& event) {
    // The top bit marks events sent by another client and is not part of the type.
    const std::uint8_t type = event.response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    // Press and release events share one layout in xcb, so this cast serves both.
    const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
    // Only our grabs bring keys here, so a press seen is a press we hold the
    // keyboard for until its release.
    if (type == XCB_KEY_PRESS) {
        heldKeycodes_.insert(key.detail);
    } else {
        heldKeycodes_.erase(key.detail);
    }
    for (const auto& [id, grab] : grabs_) {
        if (grab.keycode != key.detail) continue;
        if (type == XCB_KEY_PRESS) {
            // Drops pointer buttons and the lock bits noted at grab time. State 0x114, which is
            // button 1, Num Lock and Control, becomes 0x14 and then 0x04, and matches a Control
            // chord.
            const auto state = static_cast<std::uint16_t>(key.state & keyModifierBits & ~grab.locks);
            if (state == grab.modifiers) routing_.offer({id, true, key.time});
        } else {
            // Modifiers may be let go before the key: a release matches on the key alone.
            routing_.offer({id, false, key.time});
        }
    }
}

} // namespace nimbra::gui

#pragma once

// The global hot keys behind the application's `GlobalKeyboardShortcutService`
// port: each enabled binding of scope global becomes a system-wide key grab,
// and each press reaches the application's handler on the GUI thread.
//
//     NativeGlobalKeyboardShortcutService hotKeys;           // over the X11 backend
//     auto states = hotKeys.configure(config.bindings, UUID::random(), handler);
//
// The service numbers the registrations from its routing's id counter, drops
// events of an earlier `configure` or `unregisterAll` (epochs and ids are
// never reused) and reports a held key once, also across a new `configure`
// while it is held; only the four moves repeat. The
// backend grabs the keys and offers their events to the routing's mailbox.
// Outside an X11 session the backend cannot install, and every global
// binding is `unavailable` (the settings page shows `x11RequiredText`).
//
// Thread-safety: GUI thread only; handlers run there.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "application/context/GlobalKeyboardShortcutService.hpp"
#include "gui/platform/HotKeyRouting.hpp"

namespace nimbra::gui {

using NativeGlobalHotKeyEvent = HotKeyEvent;

// The service's only view of the key grabs; GUI thread only.
class NativeGlobalHotKeyBackend {
public:
    virtual ~NativeGlobalHotKeyBackend() = default;
    // Starts listening and keeps `onEvent` as the receiver of every later
    // registration; false when it cannot (already installed, no X11 session).
    virtual bool install(HotKeyRouting::Receiver onEvent) = 0;
    // Grabs one binding's chord under `registrationID` and routes the id to
    // the installed receiver when it succeeds.
    virtual KeyboardShortcutRegistrationState registerBinding(const KeyboardShortcutBinding& binding,
                                                              std::uint32_t registrationID) = 0;
    // Whether the id's chord was grabbed while its key is still held from a
    // press under an earlier registration: its next press is a repeat.
    virtual bool held(std::uint32_t /*registrationID*/) { return false; }
    // Forgets the id's route and releases its grab, when there is one.
    virtual void unregisterBinding(std::uint32_t registrationID) = 0;
    // Releases every grab, forgets the receiver and stops listening.
    virtual void removeHandler() = 0;
};

class NativeGlobalKeyboardShortcutService final : public GlobalKeyboardShortcutService {
public:
    static constexpr std::string_view x11RequiredText = "Global shortcuts need an X11 session.";

    // Over the X11 backend and the process-wide routing.
    NativeGlobalKeyboardShortcutService();
    NativeGlobalKeyboardShortcutService(std::unique_ptr<NativeGlobalHotKeyBackend> backend, HotKeyRouting& routing);
    ~NativeGlobalKeyboardShortcutService() override;

    NativeGlobalKeyboardShortcutService(const NativeGlobalKeyboardShortcutService&) = delete;
    NativeGlobalKeyboardShortcutService& operator=(const NativeGlobalKeyboardShortcutService&) = delete;

    std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> configure(
        const std::vector<KeyboardShortcutBinding>& bindings, UUID configurationID,
        std::function<void(GlobalKeyboardShortcutEvent)> onEvent) override;

    void unregisterAll() override;

private:
    void receive(NativeGlobalHotKeyEvent event, UUID epoch, UUID configurationID);

    std::unique_ptr<NativeGlobalHotKeyBackend> backend_;
    HotKeyRouting& routing_;
    bool installed_ = false;
    UUID epoch_ = UUID::random();
    std::optional<UUID> configurationID_;
    std::map<std::uint32_t, KeyboardShortcutBinding> registrations_;
    std::set<std::uint32_t> pressedIDs_;
    std::function<void(GlobalKeyboardShortcutEvent)> receiver_;
    // Route callbacks hold this weakly: they may be queued past the service.
    std::shared_ptr<NativeGlobalKeyboardShortcutService*> self_ =
        std::make_shared<NativeGlobalKeyboardShortcutService*>(this);
};

} // namespace nimbra::gui

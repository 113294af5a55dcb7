/*
 * Turns enabled global bindings into registered hot keys and passes their presses to one handler.
 * Each configure first tears down the previous registration, then validates, installs the backend
 * and registers the bindings one by one under fresh ids. Events come back through receive, which
 * checks epoch, configuration and id before it filters repeats and calls the handler. The pressed
 * ids are shared by configure and receive, so a key held across a reconfiguration counts as
 * already pressed.
 */
#include "gui/platform/NativeGlobalKeyboardShortcutService.hpp"

#include <utility>

#include "application/context/KeyboardShortcutPolicy.hpp"
#include "gui/platform/X11GlobalHotKeyBackend.hpp"

namespace nimbra::gui {

// The backend and the service must share one routing: the service takes the ids from it and the
// backend routes events under those same ids.
NativeGlobalKeyboardShortcutService::NativeGlobalKeyboardShortcutService()
    : NativeGlobalKeyboardShortcutService(std::make_unique<X11GlobalHotKeyBackend>(HotKeyRouting::globalShortcuts()),
                                          HotKeyRouting::globalShortcuts()) {}

NativeGlobalKeyboardShortcutService::NativeGlobalKeyboardShortcutService(
    std::unique_ptr<NativeGlobalHotKeyBackend> backend, HotKeyRouting& routing)
    : backend_(std::move(backend)), routing_(routing) {}

NativeGlobalKeyboardShortcutService::~NativeGlobalKeyboardShortcutService() { unregisterAll(); }

std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> NativeGlobalKeyboardShortcutService::configure(
    const std::vector<KeyboardShortcutBinding>& bindings, UUID configurationID,
    std::function<void(GlobalKeyboardShortcutEvent)> onEvent) {
    // Must come first: it releases the old grabs before new ones are tried and renews the epoch
    // that the route below captures.
    unregisterAll();

    std::vector<KeyboardShortcutBinding> globals;
    std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> states;
    for (const KeyboardShortcutBinding& binding : bindings) {
        if (binding.scope != KeyboardShortcutScope::global || !binding.enabled) continue;
        globals.push_back(binding);
        // Set before anything can fail, so every early return below still reports each enabled
        // global binding.
        states[binding.action] = KeyboardShortcutRegistrationState::unavailable;
    }

    // A refused binding set registers nothing at all.
    KeyboardShortcutConfiguration configuration;
    configuration.schemaVersion = 1;
    // The full list is validated, including disabled and non-global bindings, so one of those can
    // also cause the refusal.
    configuration.bindings = bindings;
    try {
        KeyboardShortcutPolicy::validate(configuration);
    } catch (const KeyboardShortcutPolicyError&) {
        return states;
    }
    if (globals.empty()) return states;

    configurationID_ = configurationID;
    receiver_ = std::move(onEvent);

    // Captured now: events routed under this registration are dropped once a
    // later unregisterAll has renewed the epoch.
    std::weak_ptr<NativeGlobalKeyboardShortcutService*> weak = self_;
    HotKeyRouting::Receiver route = [weak, epoch = epoch_, configurationID](NativeGlobalHotKeyEvent event) {
        if (auto self = weak.lock()) (*self)->receive(event, epoch, configurationID);
    };
    if (!backend_->install(std::move(route))) {
        configurationID_.reset();
        receiver_ = nullptr;
        return states;
    }
    // Set before the loop, so that unregisterAll removes the handler even when no binding
    // registers.
    installed_ = true;

    for (const KeyboardShortcutBinding& binding : globals) {
        const std::optional<std::uint32_t> id = routing_.takeID();
        if (!id) continue; // ids ran out: stays unavailable
        const KeyboardShortcutRegistrationState state = backend_->registerBinding(binding, *id);
        states[binding.action] = state;
        if (state != KeyboardShortcutRegistrationState::registered) continue;
        registrations_.emplace(*id, binding);
        // The chord that made this configure happen is usually still down:
        // its auto-repeat must not read as a new press under the new id.
        if (backend_->held(*id)) pressedIDs_.insert(*id);
    }
    if (registrations_.empty()) unregisterAll();
    return states;
}

void NativeGlobalKeyboardShortcutService::unregisterAll() {
    epoch_ = UUID::random();
    configurationID_.reset();
    receiver_ = nullptr;
    pressedIDs_.clear();

    // The map is emptied before the backend is called, and the loop runs over the moved-out copy.
    const std::map<std::uint32_t, KeyboardShortcutBinding> registered = std::exchange(registrations_, {});
    for (const auto& [id, binding] : registered) backend_->unregisterBinding(id);
    if (installed_) backend_->removeHandler();
    installed_ = false;
}

void NativeGlobalKeyboardShortcutService::receive(NativeGlobalHotKeyEvent event, UUID epoch, UUID configurationID) {
    if (epoch != epoch_ || configurationID_ != configurationID) return;
    const auto found = registrations_.find(event.registrationID);
    if (found == registrations_.end() || !receiver_) return;

    if (!event.pressed) {
        pressedIDs_.erase(event.registrationID);
        return;
    }
    // A held key repeats its press; only the moves act on every one.
    const bool firstPress = pressedIDs_.insert(event.registrationID).second;
    // For a held key that sends three presses, a movement action fires three times and any other
    // action once, until a release erases the id.
    if (!firstPress && !isMovement(found->second.action)) return;
    // A copy: the handler may reconfigure, which replaces receiver_.
    const auto receiver = receiver_;
    // Keep this call last: if the handler reconfigures, registrations_ is replaced and found no
    // longer points to a valid entry.
    receiver(GlobalKeyboardShortcutEvent(found->second.action, configurationID));
}

} // namespace nimbra::gui

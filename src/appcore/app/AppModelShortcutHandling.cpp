// Shortcut handling and overlay submission as an application without them
// answers: no key is consumed and no submission is accepted. The overlay
// and shortcut handlers take this file's place when they are built.

#include "appcore/app/AppModel.hpp"

namespace nimbra {

bool AppModel::handleLocalShortcut(std::uint32_t, KeyboardShortcutModifiers, bool, bool) { return false; }

void AppModel::receiveGlobalShortcut(GlobalKeyboardShortcutEvent event) {
    // A press of an earlier registration is dropped; the others have no
    // action to run yet.
    if (event.configurationID != shortcutConfigurationID_.get()) return;
}

bool AppModel::dispatchOverlaySubmission(AssistantAction) { return false; }

} // namespace nimbra

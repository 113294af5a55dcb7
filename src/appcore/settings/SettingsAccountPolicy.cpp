/*
 * Turns account, cloud and update state into plain values for a page to draw. The functions
 * neither call one another nor keep state, so they can run in any order. Titles and labels in the
 * results are views of constants or literals and outlive the call, while names, details and
 * notices are owned strings.
 */
#include "appcore/settings/SettingsAccountPolicy.hpp"

#include <type_traits>
#include <variant>

namespace nimbra::SettingsAccountPolicy {

SettingsAccountIdentity identity(const AccountState& state, const std::string& statusDescription) {
    const AccountProfile* profile = state.profile();
    // Without a profile the status description takes the second line, and the text is marked as
    // not selectable.
    if (!profile) return {std::string(fallbackName), statusDescription, false};
    // With no display name the email is the name and, again, the second line.
    const std::string name = profile->displayName ? *profile->displayName
                             : profile->email     ? *profile->email
                                                  : std::string(fallbackName);
    return {name, profile->email, true};
}

SettingsAccountAction accountAction(const SettingsAccountActionInput& input) {
    SettingsAccountAction action;
    action.spinner = input.isBusy;
    // Only a running sign-in can be ended; a sign-out runs to its end.
    action.offersCancel = input.isBusy && !input.signedIn;
    // Being signed in wins over offering a sign-in. When neither holds, the defaults stand: no
    // button, an empty title, disabled.
    if (input.signedIn) {
        action.button = SettingsAccountAction::Button::signOut;
        action.title = signOutTitle;
        action.enabled = input.canSignOut;
    } else if (input.offersConsoleSignIn) {
        action.button = SettingsAccountAction::Button::signIn;
        action.title =
            input.identityProvider == ManagedIdentityProvider::cognito ? testingSignInTitle : googleSignInTitle;
        action.enabled = input.canSignIn;
    }
    return action;
}

std::optional<SettingsCloudRecovery> cloudRecovery(const SettingsCloudRecoveryInput& input) {
    if (!input.notice) return std::nullopt;
    SettingsCloudRecovery recovery;
    recovery.notice = *input.notice;
    recovery.showsRetryConnection = !input.storageReady;
    // Set independently of whether the button shows, so it can be true while storage is ready and
    // the button is hidden.
    recovery.retryConnectionEnabled = !input.cloudWorkspaceChanging;
    // A required reload suppresses the save retry, so the two are never offered together: failed
    // and requiring a reload shows the reload alone.
    recovery.showsRetrySave =
        input.hasPreferences && input.preferencesFailed && !input.preferencesRequireReload && !input.preferencesWriting;
    recovery.showsReload = input.hasPreferences && input.preferencesRequireReload;
    return recovery;
}

std::string_view changeLabel(const PreparedSessionMutation::Change& change) {
    return std::visit(
        [](const auto& kind) -> std::string_view {
            using Kind = std::decay_t<decltype(kind)>;
            // The final branch takes every remaining alternative, so a new kind of change needs
            // its own branch or it is labelled a deletion.
            if constexpr (std::is_same_v<Kind, PreparedSessionMutation::Rename>)
                return "Meeting title";
            else if constexpr (std::is_same_v<Kind, PreparedSessionMutation::Correction>)
                return "Transcript correction";
            else
                return "Meeting deletion";
        },
        change);
}

std::optional<std::string> versionLine(const json::Object& info) {
    const json::Value* shortVersion = info.find(shortVersionKey);
    const json::Value* build = info.find(buildVersionKey);
    if (!shortVersion || !build || !shortVersion->isString() || !build->isString()) return std::nullopt;
    return "Version " + shortVersion->asString() + " (" + build->asString() + ")";
}

std::string platformLine(std::string_view architecture) {
    return "Debian 12 or later \u00B7 X11 session \u00B7 " + std::string(architecture);
}

std::string_view buildArchitecture() noexcept {
#if defined(__aarch64__)
    return "ARM64";
#else
    return "x86-64";
#endif
}

SettingsUpdateButton updateButton(bool hasUpdater, bool isBusy, bool hasReservation, bool cycleFailed) {
    const bool retry = hasReservation && cycleFailed;
    // A reservation blocks the button until its cycle fails, which then enables it as a retry,
    // provided an updater exists and is not busy.
    const bool enabled = hasUpdater && !isBusy && !(hasReservation && !cycleFailed);
    return {retry ? retryUpdateTitle : checkForUpdatesTitle, enabled};
}

} // namespace nimbra::SettingsAccountPolicy

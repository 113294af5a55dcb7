#pragma once

// What the account page shows, decided without a widget: who is signed in,
// the one account action that fits the state, the cloud repairs on offer,
// the labels of unconfirmed meeting edits, the version and platform lines,
// and the software update button.
//
//     const auto identity = SettingsAccountPolicy::identity(account.state(), account.statusDescription());
//     const auto version = SettingsAccountPolicy::versionLine(readBundleInfo());   // "Version 1.4 (212)"
//
// Thread-safety: pure functions over values.

#include <optional>
#include <string>
#include <string_view>

#include "application/session/SessionMutation.hpp"
#include "domain/Account.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The name lines beside the account symbol.
struct SettingsAccountIdentity {
    std::string name;
    std::optional<std::string> detail{};
    bool selectable = false; // the lines come from the signed-in profile
    bool operator==(const SettingsAccountIdentity&) const = default;
};

struct SettingsAccountActionInput {
    bool signedIn = false;
    bool isBusy = false;
    bool canSignIn = false;
    bool canSignOut = false;
    bool offersConsoleSignIn = true;
    ManagedIdentityProvider identityProvider = ManagedIdentityProvider::google;
};

// The spinner, the Cancel beside it and the one account button.
struct SettingsAccountAction {
    enum class Button { none, signIn, signOut };
    bool spinner = false;
    bool offersCancel = false; // ends a running sign-in
    Button button = Button::none;
    std::string_view title;
    bool enabled = false;
    bool operator==(const SettingsAccountAction&) const = default;
};

struct SettingsCloudRecoveryInput {
    std::optional<std::string> notice{};
    bool storageReady = false;
    bool cloudWorkspaceChanging = false;
    bool hasPreferences = false;
    bool preferencesFailed = false;
    bool preferencesRequireReload = false;
    bool preferencesWriting = false;
};

// The repairs under the cloud workspace notice; none without a notice.
struct SettingsCloudRecovery {
    std::string notice;
    bool showsRetryConnection = false;
    bool retryConnectionEnabled = false;
    bool showsRetrySave = false;
    bool showsReload = false;
    bool operator==(const SettingsCloudRecovery&) const = default;
};

// The update control's one button.
struct SettingsUpdateButton {
    std::string_view title;
    bool enabled = false;
    bool operator==(const SettingsUpdateButton&) const = default;
};

namespace SettingsAccountPolicy {

inline constexpr std::string_view pageTitle = "Account";
inline constexpr std::string_view fallbackName = "Your account";
inline constexpr std::string_view testingLine = "Separate testing account and cloud workspace.";
inline constexpr std::string_view temporaryLine = "For this test build, sign in again after quitting.";
inline constexpr std::string_view signOutTitle = "Sign out";
inline constexpr std::string_view googleSignInTitle = "Continue with Google";
inline constexpr std::string_view testingSignInTitle = "Sign in with testing email";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view retryConnectionTitle = "Retry cloud connection";
inline constexpr std::string_view retrySaveTitle = "Retry settings save";
inline constexpr std::string_view reloadTitle = "Reload saved settings";
inline constexpr std::string_view reloadQuestion =
    "Replace your unsaved settings with the version saved in your account?";
inline constexpr std::string_view keepChangesTitle = "Keep my changes";
inline constexpr std::string_view reviewHeading = "Changes need review";
inline constexpr std::string_view reviewExplanation =
    "A meeting change could not be confirmed. Review the saved session before clearing its warning.";
inline constexpr std::string_view reviewSessionTitle = "Review session";
inline constexpr std::string_view markReviewedTitle = "Mark reviewed";
inline constexpr std::string_view markReviewedQuestion = "Mark this change reviewed?";
inline constexpr std::string_view markReviewedMessage =
    "This clears the unresolved-save warning. It does not retry or undo the change, or discard your current draft.";
inline constexpr std::string_view aboutHeading = "About";
inline constexpr std::string_view productName = "Nimbra";
inline constexpr std::string_view updatesDisabledLine = "Software updates are disabled in this testing build.";
inline constexpr std::string_view checkForUpdatesTitle = "Check for Updates\u2026";
inline constexpr std::string_view retryUpdateTitle = "Retry Update";
inline constexpr std::string_view shortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view buildVersionKey = "CFBundleVersion";

SettingsAccountIdentity identity(const AccountState& state, const std::string& statusDescription);
SettingsAccountAction accountAction(const SettingsAccountActionInput& input);
std::optional<SettingsCloudRecovery> cloudRecovery(const SettingsCloudRecoveryInput& input);
std::string_view changeLabel(const PreparedSessionMutation::Change& change);

// "Version " short " (" build ")"; none unless both keys hold strings.
std::optional<std::string> versionLine(const json::Object& info);
// "Debian 12 or later · X11 session · " and the architecture's name.
std::string platformLine(std::string_view architecture);
// "x86-64" or "ARM64" for the build's processor.
std::string_view buildArchitecture() noexcept;

SettingsUpdateButton updateButton(bool hasUpdater, bool isBusy, bool hasReservation, bool cycleFailed);

} // namespace SettingsAccountPolicy

} // namespace nimbra

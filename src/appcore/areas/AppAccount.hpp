#pragma once

// The account and its cloud workspace: sign-in and sign-out, the workspace's
// notice and retry, the synced preferences' model and the update controller.
// The workspace opening or closing changes what every area can do, so
// `accountWillChange()` also announces on every other area's signal.
//
// Thread-safety: main executor only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/Account.hpp"
#include "foundation/Error.hpp"

namespace nimbra {

class AccountWorkspaceModel;
class CloudAccountPreferencesModel;
class ObjectWillChange;
class SoftwareUpdateController;

// Sign-out refused before anything changed: an edit is still unsaved.
class CloudAccountTransitionError final : public Error {
public:
    // What is unsaved: an edit the user has to save or discard, or writes
    // cloud storage has not confirmed (a meeting's transcript, a meeting edit,
    // other recent changes).
    enum class Code { unsavedDraft, unconfirmedTranscript, unconfirmedEdit, unconfirmedChanges };
    static constexpr std::string_view unsavedDraftText =
        "Save or discard the edited mode or AI notes before signing out.";
    static constexpr std::string_view unconfirmedTranscriptText =
        "A meeting's latest transcript is not confirmed saved yet. Sign out again once cloud storage can be reached.";
    static constexpr std::string_view unconfirmedEditText =
        "A meeting edit is not confirmed saved yet. Sign out again once cloud storage can be reached.";
    static constexpr std::string_view unconfirmedChangesText =
        "Recent changes are not confirmed saved yet. Sign out again once cloud storage can be reached.";

    explicit CloudAccountTransitionError(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override {
        switch (code_) {
        case Code::unsavedDraft: break;
        case Code::unconfirmedTranscript: return std::string(unconfirmedTranscriptText);
        case Code::unconfirmedEdit: return std::string(unconfirmedEditText);
        case Code::unconfirmedChanges: return std::string(unconfirmedChangesText);
        }
        return std::string(unsavedDraftText);
    }
    bool operator==(const CloudAccountTransitionError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

class AppAccount {
public:
    virtual ~AppAccount() = default;

    virtual ObjectWillChange& accountWillChange() = 0;

    virtual const std::shared_ptr<AccountWorkspaceModel>& accountWorkspace() const = 0;
    virtual bool showsSignInLanding() const = 0;
    virtual bool offersConsoleSignIn() const = 0;
    virtual void signOutAccount() = 0;

    virtual const std::optional<std::string>& cloudWorkspaceNotice() const = 0;
    virtual bool cloudWorkspaceChanging() const = 0;
    virtual void retryCloudWorkspace() = 0;
    // The signed-in workspace's service configuration; none signed out.
    virtual const std::optional<ManagedServiceConfiguration>& cloudConfiguration() const = 0;

    // The signed-in account's synced preferences; none while signed out.
    virtual const std::shared_ptr<CloudAccountPreferencesModel>& cloudPreferences() const = 0;
    virtual void retryCloudPreferences() = 0;
    virtual void reloadCloudPreferencesDiscardingChanges() = 0;

    virtual std::shared_ptr<SoftwareUpdateController> softwareUpdateController() const = 0;
};

} // namespace nimbra

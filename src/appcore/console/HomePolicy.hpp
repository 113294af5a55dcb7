#pragma once

// What the Home page shows, decided without a widget: the start button and
// the preparation actions beside it, the sources line, and the sign-in
// section's description, button, progress row and links. The page reads the
// model into the inputs and shows the answers; every action stays one call
// into the model.
//
//     const StartControls controls = HomePolicy::startControls(StartControlsInput::of(*capture, *account));
//     start->setText(controls.startTitle);
//     cancel->setVisible(controls.cancelShown);
//
// Thread-safety: pure functions over values.

#include <optional>
#include <string>
#include <string_view>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "application/session/CoordinatorOperation.hpp"
#include "domain/Account.hpp"

namespace nimbra {

class AppAccount;
class AppCapture;
class AppMeetingList;

// What the start controls read of the application model.
struct StartControlsInput {
    bool canStartSession = false;
    CoordinatorOperation captureOperation = CoordinatorOperation::idle;
    bool cancellationRequested = false;
    bool isBusy = false;
    bool canCancelPreparation = false;
    bool phaseIsActive = false;
    // An account service is configured and no account is signed in: nothing
    // can start until someone signs in.
    bool signedOut = false;

    static StartControlsInput of(const AppCapture& capture, const AppAccount& account);
};

// The start button and the preparation actions as shown.
struct StartControls {
    std::string startTitle;
    // A disabled start button is drawn faded by the look's primary button.
    bool startEnabled = false;
    bool progressShown = false;
    std::string progressLabel; // the indicator's accessible name
    bool cancelShown = false;
    bool cancelEnabled = false;
    bool openActiveShown = false;
    // Why the start button is off, shown beside it; empty when it says
    // nothing (a disabled button without a reason reads as broken).
    std::string startReason{};
    bool operator==(const StartControls&) const = default;
};

// What the sign-in section reads of the account model.
struct HomeSignInInput {
    AccountState::Kind state = AccountState::Kind::signedOut;
    bool isTestingEnvironment = false;
    ManagedIdentityProvider identityProvider = ManagedIdentityProvider::google;
    std::string statusDescription;
};

// Everything Home shows, read from the model at once.
struct HomeInput {
    bool signedIn = false;
    std::optional<std::string> cloudNotice;
    bool storageReady = false;
    bool cloudWorkspaceChanging = false;
    bool computerAudioIncluded = true;
    StartControlsInput start;
    bool offersConsoleSignIn = false;
    HomeSignInInput signIn;
    bool canSignIn = false;
    bool isSessionTemporary = false;
    bool accountBusy = false;
    std::optional<std::string> accountNotice;
    MeetingPresentationList sessions;

    static HomeInput of(const AppCapture& capture, const AppAccount& account, const AppMeetingList& meetings);
};

namespace HomePolicy {

inline constexpr std::string_view startMeeting = "Start meeting";
inline constexpr std::string_view preparing = "Preparing…";
inline constexpr std::string_view cancelling = "Cancelling…";
inline constexpr std::string_view preparingMeeting = "Preparing meeting";
inline constexpr std::string_view loadingWorkspace = "Loading workspace";
inline constexpr std::string_view startHint = "Starts a meeting after preparing the selected audio sources.";
inline constexpr std::string_view signedOutStartReason = "Sign in to start a meeting and open your saved sessions.";
inline constexpr std::string_view bothSources = "Microphone + computer audio";
inline constexpr std::string_view microphoneOnly = "Microphone only";
inline constexpr std::string_view testingGoogleDescription =
    "Sign in with your testing account to sync transcripts and notes.";
inline constexpr std::string_view releaseDescription = "Sign in to sync transcripts and notes across your devices.";
inline constexpr std::string_view googleButton = "Continue with Google";
inline constexpr std::string_view testingEmailButton = "Sign in with testing email";
inline constexpr std::string_view signingIn = "Signing in…";
inline constexpr std::string_view temporarySessionLine = "For this test build, sign in again after quitting.";
// The recent list's length.
inline constexpr std::size_t recentCount = 4;

StartControls startControls(const StartControlsInput& input);
std::string_view sourcesLabel(bool computerAudioIncluded);
std::string signInDescription(const HomeSignInInput& input);
std::string_view signInButtonLabel(ManagedIdentityProvider provider);

} // namespace HomePolicy

} // namespace nimbra

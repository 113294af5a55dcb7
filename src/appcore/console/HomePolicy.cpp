/*
 * Reads the capture, account and meeting-list models into plain input structs, and turns such
 * structs into the texts and flags Home shows. The two `of` functions are the only code here that
 * touches the models; the HomePolicy functions decide from their arguments alone. HomeInput::of
 * takes its start part from StartControlsInput::of, so both readings derive the start controls the
 * same way.
 */
#include "appcore/console/HomePolicy.hpp"

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"

namespace nimbra {

// Only the kind signedOut sets `signedOut`; an account service that is not configured leaves it
// false, and startControls then gives no sign-in reason. The account workspace must exist, as it
// is dereferenced here.
StartControlsInput StartControlsInput::of(const AppCapture& capture, const AppAccount& account) {
    return StartControlsInput{
        .canStartSession = capture.canStartSession(),
        .captureOperation = capture.captureOperation(),
        .cancellationRequested = capture.sessionPreparationCancellationRequested(),
        .isBusy = capture.isBusy(),
        .canCancelPreparation = capture.canCancelSessionPreparation(),
        .phaseIsActive = isActive(capture.phase()),
        .signedOut = account.accountWorkspace()->state().kind() == AccountState::Kind::signedOut,
    };
}

HomeInput HomeInput::of(const AppCapture& capture, const AppAccount& model, const AppMeetingList& meetings) {
    const AccountWorkspaceModel& account = *model.accountWorkspace();
    return HomeInput{
        .signedIn = account.state().isSignedIn(),
        .cloudNotice = model.cloudWorkspaceNotice(),
        .storageReady = capture.storageReady(),
        .cloudWorkspaceChanging = model.cloudWorkspaceChanging(),
        .computerAudioIncluded = capture.includeComputerAudio(),
        .start = StartControlsInput::of(capture, model),
        .offersConsoleSignIn = model.offersConsoleSignIn(),
        .signIn =
            HomeSignInInput{
                .state = account.state().kind(),
                .isTestingEnvironment = account.isTestingEnvironment(),
                .identityProvider = account.identityProvider(),
                .statusDescription = account.statusDescription(),
            },
        .canSignIn = account.canSignIn(),
        .isSessionTemporary = account.isSessionTemporary(),
        .accountBusy = account.isBusy(),
        .accountNotice = account.notice(),
        .sessions = meetings.sessions(),
    };
}

namespace HomePolicy {

StartControls startControls(const StartControlsInput& input) {
    const bool preparingNow = input.captureOperation == CoordinatorOperation::preparing;
    StartControls controls;
    if (preparingNow) {
        // A cancellation request changes the title only during preparation; a flag still set in
        // another operation leaves "Start meeting".
        controls.startTitle = std::string(input.cancellationRequested ? cancelling : preparing);
    } else {
        controls.startTitle = std::string(startMeeting);
    }
    controls.startEnabled = input.canStartSession;
    controls.progressShown = input.isBusy || preparingNow;
    // Preparing wins over loading when both hold. With isBusy alone the label is "Loading
    // workspace" while the button keeps its "Start meeting" title.
    if (controls.progressShown) controls.progressLabel = std::string(preparingNow ? preparingMeeting : loadingWorkspace);
    controls.cancelShown = preparingNow;
    controls.cancelEnabled = preparingNow && input.canCancelPreparation;
    controls.openActiveShown = input.phaseIsActive || preparingNow;
    // The reason appears only when a sign-in is what is missing. During preparation or an active
    // phase openActiveShown is set instead, and asking for a sign-in would mislead.
    if (input.signedOut && !input.canStartSession && !preparingNow && !input.phaseIsActive)
        controls.startReason = std::string(signedOutStartReason);
    return controls;
}

std::string_view sourcesLabel(bool computerAudioIncluded) {
    return computerAudioIncluded ? bothSources : microphoneOnly;
}

std::string signInDescription(const HomeSignInInput& input) {
    // This case comes first so that an unconfigured service shows its status even in the testing
    // environment with Google, where the third case would ask for a sign-in.
    if (input.state == AccountState::Kind::notConfigured) return input.statusDescription;
    if (input.isTestingEnvironment && input.identityProvider == ManagedIdentityProvider::cognito)
        return input.statusDescription;
    if (input.isTestingEnvironment) return std::string(testingGoogleDescription);
    return std::string(releaseDescription);
}

std::string_view signInButtonLabel(ManagedIdentityProvider provider) {
    // Any provider other than google gets the testing email label.
    return provider == ManagedIdentityProvider::google ? googleButton : testingEmailButton;
}

} // namespace HomePolicy

} // namespace nimbra

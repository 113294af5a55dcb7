/*
 * Gathers the sidebar's state from the application areas into plain input values, then derives row
 * selection, account button texts, the capture dot and the overlay toggle from values alone. Only
 * the two gathering functions touch the models, so the rules below them can be exercised with
 * hand-made inputs. The account button builds on the name and description rules, and reuses their
 * results for its accessible texts and tooltip.
 */
#include "appcore/console/ConsoleSidebarPolicy.hpp"

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppOverlay.hpp"

namespace nimbra {

AccountButtonInput AccountButtonInput::of(const AppAccount& model, const AppCapture& capture) {
    // The workspace is dereferenced without a check, so it must exist before the sidebar's input
    // is gathered.
    const AccountWorkspaceModel& account = *model.accountWorkspace();
    return AccountButtonInput{
        .state = account.state(),
        .isBusy = account.isBusy(),
        .isTestingEnvironment = account.isTestingEnvironment(),
        .canSignIn = account.canSignIn(),
        .captureStatusLabel = capture.captureStatusLabel(),
    };
}

SidebarInput SidebarInput::of(const AppNavigation& navigation, const AppAccount& account, const AppCapture& capture,
                              const AppOverlay& overlay) {
    return SidebarInput{
        .destination = navigation.destination(),
        .account = AccountButtonInput::of(account, capture),
        .phase = capture.phase(),
        .overlayIsVisible = overlay.overlayIsVisible(),
    };
}

namespace ConsoleSidebarPolicy {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Its order is the order of the returned rows.
const std::array<ConsoleNavigationItem, 5>& rows() {
    static const std::array<ConsoleNavigationItem, 5> items{{
        {"Home", "house", ConsoleDestination::home()},
        {"Sessions", "folder", ConsoleDestination::sessions()},
        {"Active session", "waveform", ConsoleDestination::active()},
        {"AI Modes", "slider.horizontal.3", ConsoleDestination::modes()},
        {"Settings", "gearshape", ConsoleDestination::settings()},
    }};
    return items;
}

// A destination that carries a meeting ID has no row of its own, so it counts as Sessions and
// keeps that row selected while a meeting is open.
ConsoleDestination sidebarDestination(const ConsoleDestination& destination) {
    return destination.meetingID() ? ConsoleDestination::sessions() : destination;
}

bool isSelected(const ConsoleNavigationItem& row, const ConsoleDestination& destination) {
    return row.destination == sidebarDestination(destination);
}

std::string accountName(const AccountState& state, bool isBusy, bool isTestingEnvironment) {
    // Busy wins over every state.
    if (isBusy) return std::string(connectingName);
    // Signed in: the name, else the e-mail, else a generic name.
    if (const AccountProfile* profile = state.profile()) {
        if (profile->displayName) return *profile->displayName;
        if (profile->email) return *profile->email;
        return std::string(unnamedAccount);
    }
    // Signed out or not configured.
    return std::string(isTestingEnvironment ? signInTestingName : signInName);
}

// The busy flag plays no part here, unlike in the name. A profile with only an e-mail shows it as
// both name and description; a profile without one gets the same text as a signed-out user.
std::string accountDescription(const AccountState& state, bool isTestingEnvironment) {
    if (const AccountProfile* profile = state.profile(); profile && profile->email) return *profile->email;
    return std::string(isTestingEnvironment ? testingDescription : googleDescription);
}

AccountButton accountButton(const AccountButtonInput& input) {
    AccountButton button;
    const bool signedIn = input.state.isSignedIn();
    button.name = accountName(input.state, input.isBusy, input.isTestingEnvironment);
    button.description = accountDescription(input.state, input.isTestingEnvironment);
    // Being signed in is enough to keep the button usable when canSignIn is false; a signed-out
    // user needs canSignIn, and busy disables it for both.
    button.enabled = !input.isBusy && (signedIn || input.canSignIn);
    button.showsProgress = input.isBusy;
    // The openSettings prefixes are added only when signed in; otherwise the accessible name and
    // tooltip are the plain name and description.
    button.accessibleName = signedIn ? std::string(openSettingsNamePrefix) + button.name : button.name;
    button.accessibleValue = button.description + std::string(captureValueInfix) + input.captureStatusLabel;
    button.tooltip = signedIn ? std::string(openSettingsTooltipPrefix) + button.description : button.description;
    return button;
}

// Interrupted and failed captures share the warning colour with a paused one, so the dot alone
// does not tell them apart. Listing each phase without a default lets compilers warn when a new
// one is added.
CaptureDotColor captureDotColor(CapturePhase phase) {
    switch (phase) {
    case CapturePhase::recording:
        return CaptureDotColor::accent;
    case CapturePhase::paused:
    case CapturePhase::interrupted:
    case CapturePhase::failed:
        return CaptureDotColor::warning;
    case CapturePhase::idle:
    case CapturePhase::preparing:
    case CapturePhase::stopping:
    case CapturePhase::completed:
        break;
    }
    return CaptureDotColor::secondary;
}

std::string_view overlayToggleName(bool overlayIsVisible) {
    return overlayIsVisible ? hideOverlay : showOverlay;
}

} // namespace ConsoleSidebarPolicy

} // namespace nimbra

// The console's own pages from fixture values: Home signed in with recent
// meetings, Home signed out while a sign-in runs, the Sessions page with a
// search typed, each beside the sidebar; the Active page while a meeting is
// prepared; and the sign-in landing, idle, busy and after a sign-out.
#include <optional>
#include <string>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLineEdit>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/console/ConsoleSidebarPolicy.hpp"
#include "appcore/console/HomePolicy.hpp"
#include "gui/account/SignInLandingView.hpp"
#include "gui/console/ConsoleNoticeBanner.hpp"
#include "gui/console/ConsolePreparationPanel.hpp"
#include "gui/console/ConsoleSidebar.hpp"
#include "gui/console/HomeView.hpp"
#include "gui/console/SessionsView.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

// Language and time zone are fixed, so the dates read the same whatever the settings of the
// machine that makes the pictures.
ConsoleDateFormatter consolePictureDates() {
    return ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "Europe/Berlin"));
}

// 2026-12-15 09:00 in Berlin, and earlier meetings counted back from it.
Date consoleAt(double hoursBefore) {
    // The base is 08:00 UTC, which is 09:00 in Berlin in winter. An hoursBefore of 26 gives 07:00
    // Berlin time on 14 December, and 0.5 gives 08:30 on the 15th.
    return Date::fromUnixSeconds(1797321600 - hoursBefore * 3600);
}

// The index serves both as the entry's id and as its number: index 2 gives "2" and 2.0. It should
// therefore differ between the lines of one meeting, while other meetings can start at 1 again.
TimelineEntry consoleLine(int index, std::string text, bool provisional = false) {
    return TimelineEntry{std::to_string(index), static_cast<double>(index), std::move(text),
                         TimelineEntry::Kind::speech("Microphone", provisional)};
}

std::shared_ptr<const MeetingPresentation> consoleMeeting(std::string title, double hoursBefore, CapturePhase phase,
                                                   double elapsed, std::vector<TimelineEntry> lines) {
    auto made = std::make_shared<MeetingPresentation>();
    // A new id on each call, so two lists from consoleFixtureMeetings hold equal texts but
    // different meetings. Do not match meetings between lists by id.
    made->id = SessionID(UUID::random());
    made->title = std::move(title);
    made->createdAt = consoleAt(hoursBefore);
    made->phase = phase;
    made->elapsed = elapsed;
    made->timeline = std::move(lines);
    return made;
}

// The flag changes only the newest meeting, which is recording when live and completed otherwise.
// Meetings run from newest to oldest. The word "budget" occurs in the lines of the first three and
// in no title, which the search page depends on; changing these texts changes its result.
MeetingPresentationList consoleFixtureMeetings(bool live) {
    return MeetingPresentationList(MeetingPresentationList::Items{
        consoleMeeting("Design review: onboarding flow", 0.5, live ? CapturePhase::recording : CapturePhase::completed, 1834,
                {consoleLine(1, "Let's walk through the first screen again."), consoleLine(2, "The budget for the pilot is fixed.")}),
        consoleMeeting("Weekly sync", 26, CapturePhase::completed, 2712,
                {consoleLine(1, "We agreed on the budget for next quarter."), consoleLine(2, "Ship on Friday.")}),
        consoleMeeting("Café planning with the Zürich team and the people from the new office in Lyon", 50,
                CapturePhase::completed, 3960,
                {consoleLine(1, "The café order goes out on Monday."),
                 consoleLine(2, "Budget questions go to Renée; she keeps the résumé of every decision we made this month "
                         "and sends it around before the next meeting so nobody is surprised.")}),
        consoleMeeting("Customer call: Northwind", 75, CapturePhase::interrupted, 612, {consoleLine(1, "Can you hear me now?")}),
        consoleMeeting("Retrospective", 120, CapturePhase::completed, 1500, {consoleLine(1, "What went well this sprint?")}),
    });
}

// Signing in is offered only when signed out and not busy. While a sign-in runs, signedIn is false
// and busy is true, so canSignIn is false.
AccountButtonInput consoleAccountInput(bool signedIn, bool busy, std::string capture) {
    return AccountButtonInput{
        .state = signedIn ? AccountState::signedIn(AccountProfile{"s", "ada@example.com", "Ada Lovelace"})
                          : AccountState::signedOut(),
        .isBusy = busy,
        .isTestingEnvironment = false,
        .canSignIn = !signedIn && !busy,
        .captureStatusLabel = std::move(capture),
    };
}

// The sidebar beside the detail area, as the console shows them.
std::unique_ptr<QWidget> consoleSplit(const SidebarInput& sidebarInput, QWidget* page,
                               std::optional<std::string> notice = std::nullopt) {
    // The page comes in as a raw pointer without a parent, and the window made here becomes its
    // owner. The caller must not delete it or put it in a second window.
    auto window = std::make_unique<QWidget>();
    window->setAutoFillBackground(true);
    QPalette ground = window->palette();
    ground.setColor(QPalette::Window, gui::NimbraTheme::background());
    window->setPalette(ground);
    auto* columns = new QHBoxLayout(window.get());
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    auto* sidebar = new gui::ConsoleSidebar(false, {}, window.get());
    sidebar->apply(sidebarInput);
    columns->addWidget(sidebar);
    auto* detail = new QVBoxLayout;
    detail->setSpacing(0);
    auto* banner = new gui::ConsoleNoticeBanner({}, window.get());
    // The banner is always part of the column and is told about a missing notice too, so callers
    // without one simply leave the argument out.
    banner->apply(notice);
    detail->addWidget(banner);
    // Gives the page its owner at once. The detail layout is not attached to the window yet, so
    // adding the page to it would not set a parent until addLayout below.
    page->setParent(window.get());
    // The stretch of 1 gives the page the height the banner leaves; the same value on the detail
    // column gives it the width beside the sidebar.
    detail->addWidget(page, 1);
    columns->addLayout(detail, 1);
    return window;
}

// One flag drives all the signed-in values, so storage, start controls, sign-in state and meetings
// cannot contradict each other. signingIn is meant for the signed-out case; the account is then
// busy and canSignIn is false, although the sign-in offer stays.
HomeInput consoleHomeInput(bool signedIn, bool signingIn) {
    HomeInput input;
    input.signedIn = signedIn;
    input.storageReady = signedIn;
    input.computerAudioIncluded = true;
    input.start = StartControlsInput{.canStartSession = signedIn,
                                     .captureOperation = CoordinatorOperation::idle,
                                     .cancellationRequested = false,
                                     .isBusy = false,
                                     .canCancelPreparation = false,
                                     .phaseIsActive = false,
                                     .signedOut = !signedIn};
    input.offersConsoleSignIn = !signedIn;
    input.signIn = HomeSignInInput{.state = signedIn ? AccountState::Kind::signedIn : AccountState::Kind::signedOut,
                                   .isTestingEnvironment = false,
                                   .identityProvider = ManagedIdentityProvider::google,
                                   .statusDescription = "Sign in to use Nimbra AI."};
    input.canSignIn = !signedIn && !signingIn;
    input.accountBusy = signingIn;
    // Signed out means an empty list, not a hidden one.
    input.sessions = signedIn ? consoleFixtureMeetings(false) : MeetingPresentationList();
    return input;
}

std::unique_ptr<QWidget> consoleHomePage(bool signedIn, bool signingIn) {
    // Created without a parent because consoleSplit adopts it. Both flags go to the home input and
    // to the account button, so the two halves of the picture show the same account state.
    auto* home = new gui::HomeView(consolePictureDates(),
                                   PolicyLinks::fromOrigin("https://nimbra.example"), {}, nullptr);
    home->apply(consoleHomeInput(signedIn, signingIn));
    return consoleSplit(SidebarInput{.destination = ConsoleDestination::home(),
                              .account = consoleAccountInput(signedIn, signingIn, "Idle"),
                              .phase = CapturePhase::idle,
                              .overlayIsVisible = false},
                 home);
}

// The landing stands alone, without sidebar or banner, so its notice is part of its own input.
// Busy turns signing in off.
std::unique_ptr<QWidget> consoleLandingPage(bool busy, std::optional<std::string> notice = std::nullopt) {
    auto landing = std::make_unique<gui::SignInLandingView>(gui::SignInLandingActions{});
    landing->apply(LandingInput{.canSignIn = !busy,
                                .isBusy = busy,
                                .notice = std::move(notice),
                                .identityProvider = ManagedIdentityProvider::google});
    return landing;
}

} // namespace

std::unique_ptr<QWidget> makeConsoleHomePage() { return consoleHomePage(true, false); }
std::unique_ptr<QWidget> makeConsoleHomeSigningInPage() { return consoleHomePage(false, true); }

std::unique_ptr<QWidget> makeConsoleSessionsSearchPage() {
    // Folded in place: the picture shows the search's whole result at once.
    const auto dates = consolePictureDates();
    // The index gets its locale from the same formatter that writes the dates, so text folding and
    // dates follow one language.
    auto* sessions = new gui::SessionsView(
        dates, {}, nullptr,
        std::make_shared<SessionsSearchIndex>(dates.localeIdentifier(), SessionsSearchIndex::Build::inPlace));
    // The live list is used because the sidebar below reports a recording; the two have to be
    // changed together.
    sessions->apply(consoleFixtureMeetings(true));
    // setText emits textChanged but not textEdited, so it starts a search just as typing does only
    // for a field watched through textChanged. It comes after apply, when the meetings are already
    // in the view.
    sessions->searchField()->setText(QStringLiteral("budget"));
    return consoleSplit(SidebarInput{.destination = ConsoleDestination::sessions(),
                              .account = consoleAccountInput(true, false, "Recording"),
                              .phase = CapturePhase::recording,
                              .overlayIsVisible = true},
                 sessions, "The change could not be saved. Your edit remains available. The connection was lost.");
}

std::unique_ptr<QWidget> makeConsolePreparingPage() {
    auto* panel = new gui::ConsolePreparationPanel({});
    panel->apply(false, true);
    // The phase stays idle while the account label says a meeting is being prepared. Neither is
    // worked out from the other, so both are set by hand here.
    return consoleSplit(SidebarInput{.destination = ConsoleDestination::active(),
                              .account = consoleAccountInput(true, false, "Preparing\u2026"),
                              .phase = CapturePhase::idle,
                              .overlayIsVisible = false},
                 panel);
}

std::unique_ptr<QWidget> makeSignInLandingPage() { return consoleLandingPage(false); }
std::unique_ptr<QWidget> makeSignInLandingBusyPage() { return consoleLandingPage(true); }
// After a sign-out whose revocation was not confirmed: a notice of three lines.
std::unique_ptr<QWidget> makeSignInLandingSignedOutPage() {
    // The wording comes from the account model's constant, so the picture follows any change to
    // it. It is copied into a string that the landing input can own.
    return consoleLandingPage(false, std::string(AccountWorkspaceModel::unconfirmedSignOutNotice));
}

} // namespace nimbra::screenshots

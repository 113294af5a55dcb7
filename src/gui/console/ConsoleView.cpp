/*
 * Keeps the console's content in step with the model. The constructor builds the lasting frame and
 * then runs reads_, whose callback is refresh. That method chooses between landing and split,
 * updates sidebar and banner, and compares page keys to decide whether replacePage must build a
 * page before applyPage hands it values. Commands go the other way: callbacks wrapped by withModel
 * lock the weakly held areas and call the model, and the view itself changes in a later refresh.
 * registerConsolePanes puts the view into the pane registry as the root pane.
 */
#include "gui/console/ConsoleView.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>

#include "adapters/account/BundleConfiguration.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "appcore/console/ConsoleSidebarPolicy.hpp"
#include "appcore/console/HomePolicy.hpp"
#include "appcore/console/SignInLandingPolicy.hpp"
#include "gui/account/SignInLandingView.hpp"
#include "gui/console/ConsoleNoticeBanner.hpp"
#include "gui/console/ConsolePreparationPanel.hpp"
#include "gui/console/ConsoleSidebar.hpp"
#include "gui/console/HomeView.hpp"
#include "gui/console/SessionsView.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PageScroll.hpp"
#include "gui/platform/CompositorCheck.hpp"

namespace nimbra::gui {

namespace {

// The detail area's ground, under every page.
class DetailArea final : public QWidget {
public:
    explicit DetailArea(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("consoleDetail")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), NimbraTheme::background());
    }
};

// Clears the model's notice. g++ 12 at -O1 with the sanitizers reports the
// string inside the disengaged std::optional that `setNotice` moves as
// maybe uninitialized (a false positive, docs/TRAPS.md): the warning is
// off for this one function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
[[gnu::noinline]] void dismissNotice(const AppAreas& model) {
    model.navigation->setNotice(std::nullopt);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Wraps an action so that it runs only while every area is alive. The returned callback owns
// copies of the weak pointers, so storing it in a widget keeps no area alive; a call locks them
// for as long as the action runs and does nothing if one is gone. The caller's arguments follow
// the model, so the same wrapper serves callbacks without arguments and those that pass a
// destination or a meeting id.
template <class Weak, class Action>
auto withModel(Weak weak, Action action) {
    return [weak = std::move(weak), action = std::move(action)](auto&&... arguments) {
        if (auto model = weak.lock()) action(*model, std::forward<decltype(arguments)>(arguments)...);
    };
}

} // namespace

std::optional<AppAreas> ConsoleView::Areas::lock() const {
    AppAreas areas;
    areas.navigation = navigation.lock();
    areas.meetings = meetings.lock();
    areas.capture = capture.lock();
    areas.overlay = overlay.lock();
    areas.account = account.lock();
    // All or nothing lets callers use each of the five areas after a single check. The strong
    // pointers in the result keep them alive until the caller drops it.
    if (!areas.navigation || !areas.meetings || !areas.capture || !areas.overlay || !areas.account) return std::nullopt;
    return areas;
}

ConsoleView::ConsoleView(const AppAreas& model, const ConsolePanes& panes, ConsoleViewOptions options,
                         QWidget* parent)
    : QWidget(parent),
      areas_{model.navigation, model.meetings, model.capture, model.overlay, model.account},
      panes_(panes),
      options_(std::move(options)) {
    setObjectName(QStringLiteral("consoleView"));
    setMinimumSize(900, 620);
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    root_->setSpacing(0);

    // One widget holds both columns, so refresh can hide them together when the landing takes the
    // whole window.
    split_ = new QWidget(this);
    split_->setObjectName(QStringLiteral("consoleSplit"));
    auto* columns = new QHBoxLayout(split_);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    // Read once, because the sidebar builds its testing line only at construction. The null checks
    // cover an empty `model` and an account without a workspace, which both count as not testing.
    const bool testing = model.account && model.account->accountWorkspace() &&
                         model.account->accountWorkspace()->isTestingEnvironment();
    sidebar_ = new ConsoleSidebar(testing,
                                  ConsoleSidebarActions{
                                      .navigate = withModel(areas_,
                                                            [](const AppAreas& m, const ConsoleDestination& destination) {
                                                                m.navigation->setDestination(destination);
                                                            }),
                                      .openAccount = withModel(areas_,
                                                               [](const AppAreas& m) {
                                                                   // Set before the destination, so the section is
                                                                   // already the account's when the change of page is
                                                                   // announced.
                                                                   m.navigation->setSettingsSection(
                                                                       SettingsSection::account);
                                                                   m.navigation->setDestination(
                                                                       ConsoleDestination::settings());
                                                                   // Settings open in either case; the same click also
                                                                   // starts signing in when the account offers it.
                                                                   if (m.account->offersConsoleSignIn())
                                                                       m.account->accountWorkspace()->signIn();
                                                               }),
                                      .toggleOverlay = withModel(areas_, [](const AppAreas& m) { m.overlay->toggleOverlay(); }),
                                  },
                                  split_);
    columns->addWidget(sidebar_);
    auto* detail = new DetailArea(split_);
    detail_ = new QVBoxLayout(detail);
    detail_->setContentsMargins(0, 0, 0, 0);
    detail_->setSpacing(0);
    banner_ = new ConsoleNoticeBanner(withModel(areas_, dismissNotice), detail);
    detail_->addWidget(banner_);
    // Each page fills the area, yet never gets less than it needs: on a
    // small or scaled screen a page too tall for the area keeps its size
    // and scrolls (pages that scroll by themselves never need this).
    pageScroll_ = new QScrollArea(detail);
    pageScroll_->setObjectName(QStringLiteral("consolePageScroll"));
    pageScroll_->setFrameShape(QFrame::NoFrame);
    // Without this the scroll area would leave the page at its own size instead of stretching it
    // to the viewport.
    pageScroll_->setWidgetResizable(true);
    PageScroll::apply(*pageScroll_);
    // The viewport paints no ground of its own, so that of DetailArea shows through.
    pageScroll_->viewport()->setAutoFillBackground(false);
    detail_->addWidget(pageScroll_, 1);
    columns->addWidget(detail, 1);
    root_->addWidget(split_);

    // Has to come last: refresh uses the sidebar, the banner, the split and the scroll area
    // without null checks.
    reads_.run();
}

ConsoleView::~ConsoleView() = default;

// Reduces the model to what decides the page; as long as the key stays equal, refresh keeps the
// page. Only the active destination needs more than itself: it leaves the switch and is settled by
// the meeting list and the capture operation. So when preparation ends in an active session the
// key goes from preparing to activeMeeting and the page is replaced, although the destination
// never changed.
ConsoleView::PageKey ConsoleView::pageKeyFor(const AppNavigation& navigation, const AppMeetingList& meetings,
                                             const AppCapture& capture) {
    using Kind = PageKey::Kind;
    const ConsoleDestination& destination = navigation.destination();
    switch (destination.page()) {
    case ConsoleDestination::Page::home:
        return {Kind::home, std::nullopt};
    case ConsoleDestination::Page::sessions:
        return {Kind::sessions, std::nullopt};
    case ConsoleDestination::Page::meeting:
        return {Kind::meeting, destination.meetingID()};
    case ConsoleDestination::Page::modes:
        return {Kind::modes, std::nullopt};
    case ConsoleDestination::Page::settings:
        return {Kind::settings, std::nullopt};
    case ConsoleDestination::Page::active:
        break;
    }
    // An active session wins over a preparation that runs at the same time. Its kind differs from
    // a plain meeting's, so going from one to the other makes a new page even for the same id.
    if (const auto& active = meetings.activeSessionID()) return {Kind::activeMeeting, *active};
    if (capture.captureOperation() == CoordinatorOperation::preparing) return {Kind::preparing, std::nullopt};
    return {Kind::ready, std::nullopt};
}

void ConsoleView::refresh() {
    const auto model = areas_.lock();
    // With an area gone the view stays as it last was.
    if (!model) return;
    // Done before the branch below, so the landing is disabled as well.
    setEnabled(!model->account->cloudWorkspaceChanging());

    if (model->account->showsSignInLanding()) {
        // Made at the first need and reused by each refresh until the model stops asking for it.
        if (!landing_) {
            landing_ = new SignInLandingView(
                SignInLandingActions{
                    .signIn = withModel(areas_, [](const AppAreas& m) { m.account->accountWorkspace()->signIn(); }),
                    .cancelSignIn =
                        withModel(areas_, [](const AppAreas& m) { m.account->accountWorkspace()->cancelSignIn(); }),
                },
                this);
            if (options_.compositor) landing_->followCompositor(*options_.compositor);
            root_->addWidget(landing_);
        }
        // The split is hidden, not torn down. Its sidebar, banner and page get no values while the
        // landing shows, and the page comes back with its state if the key is still the same
        // afterwards.
        split_->hide();
        landing_->apply(LandingInput::of(*model->account->accountWorkspace()));
        landing_->show();
        return;
    }
    if (landing_) {
        delete landing_;
        // Null is what tells a later refresh to build a new landing.
        landing_ = nullptr;
    }
    split_->show();
    sidebar_->apply(SidebarInput::of(*model->navigation, *model->account, *model->capture, *model->overlay));
    banner_->apply(model->navigation->notice());
    const PageKey key = pageKeyFor(*model->navigation, *model->meetings, *model->capture);
    // The null check is needed for the first refresh: pageKey_ starts out equal to the key of
    // Home, so comparing keys alone would never make the Home page.
    if (!page_ || !(key == pageKey_)) replacePage(key, *model);
    // Runs right after replacePage too, since Home, Sessions and the preparation panel are built
    // without their current values.
    applyPage(*model);
}

// Swaps the page for a new one made for `key` and records that key for the next comparison. It
// fills in no running values; applyPage has to follow.
void ConsoleView::replacePage(const PageKey& key, const AppAreas& model) {
    using Kind = PageKey::Kind;
    // The old page goes before the new one is built, so the two never exist side by side. On the
    // first call the pointer is null and the delete does nothing.
    delete page_;
    page_ = nullptr;
    pageKey_ = key;
    // The detail area, which is the banner's parent, is the page's parent while it is built;
    // setWidget below moves the page into the scroll area's viewport.
    QWidget* host = banner_->parentWidget();
    switch (key.kind) {
    case Kind::home: {
        // A local copy, so the move into the actions leaves options_.openLink in place for the
        // next visit of Home.
        auto openLink = options_.openLink ? options_.openLink : [](const std::string& url) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        };
        // The actions command the model and touch no widget. The audio repair pane comes from the
        // registry, so without a registered factory Home receives the placeholder in its place.
        page_ = new HomeView(
            options_.dates, options_.links,
            HomeActions{
                .retryCloud = withModel(areas_, [](const AppAreas& m) { m.account->retryCloudWorkspace(); }),
                .start = withModel(areas_, [](const AppAreas& m) { m.capture->dispatchStartSession(); }),
                .cancelPreparation =
                    withModel(areas_, [](const AppAreas& m) { m.capture->dispatchStopSession(false); }),
                .openActive = withModel(areas_,
                                        [](const AppAreas& m) {
                                            m.navigation->setDestination(ConsoleDestination::active());
                                        }),
                .signIn = withModel(areas_, [](const AppAreas& m) { m.account->accountWorkspace()->signIn(); }),
                .cancelSignIn =
                    withModel(areas_, [](const AppAreas& m) { m.account->accountWorkspace()->cancelSignIn(); }),
                .viewAll = withModel(areas_,
                                     [](const AppAreas& m) {
                                         m.navigation->setDestination(ConsoleDestination::sessions());
                                     }),
                .openMeeting = withModel(areas_,
                                         [](const AppAreas& m, SessionID id) {
                                             m.navigation->setDestination(ConsoleDestination::meeting(id));
                                         }),
                .openLink = std::move(openLink),
            },
            panes_.make(std::string(ConsolePaneKeys::audioSetupRepair), nullptr), host);
        break;
    }
    case Kind::sessions:
        // One index for every visit of the page: opening it again finds the
        // meetings folded.
        if (!searchIndex_) searchIndex_ = std::make_shared<SessionsSearchIndex>(options_.dates.localeIdentifier());
        // The view keeps its own share of the index, which therefore survives the deletion of this
        // page.
        page_ = new SessionsView(options_.dates,
                                 withModel(areas_,
                                           [](const AppAreas& m, SessionID id) {
                                               m.navigation->setDestination(ConsoleDestination::meeting(id));
                                           }),
                                 host, searchIndex_);
        break;
    case Kind::meeting:
    // Both kinds rely on pageKeyFor having put an id into the key, which is read here without a
    // check.
    case Kind::activeMeeting: {
        // Null when the list does not hold the meeting. The pane then gets a presentation with
        // default values and just the id filled in, so it still knows which meeting it stands for.
        const MeetingPresentation* listed = model.meetings->sessions().find(*key.meeting);
        MeetingPresentation missing;
        missing.id = *key.meeting;
        page_ = panes_.makeForMeeting(std::string(ConsolePaneKeys::meetingDetail), listed ? *listed : missing, host);
        break;
    }
    case Kind::preparing:
        page_ = new ConsolePreparationPanel(
            withModel(areas_, [](const AppAreas& m) { m.capture->dispatchStopSession(false); }), host);
        break;
    case Kind::ready:
        page_ = new EmptyState("waveform", QStringLiteral("Ready when you are"),
                               QStringLiteral("Start a meeting from Home. Audio capture begins only after you "
                                              "choose Start."),
                               host);
        break;
    case Kind::modes:
        page_ = panes_.make(std::string(ConsolePaneKeys::modes), host);
        break;
    case Kind::settings:
        page_ = panes_.make(std::string(ConsolePaneKeys::settings), host);
        break;
    }
    // From here on the scroll area owns the page, and page_ is a plain pointer to it.
    pageScroll_->setWidget(page_);
    // Shown now, not on the event loop's next turn, so the page never misses
    // a frame (a child added to a shown widget is otherwise shown later).
    page_->show();
}

// Picks the values by the page's actual type. A page of another type, such as the ready state,
// matches no branch and gets nothing from here after it is made.
void ConsoleView::applyPage(const AppAreas& model) {
    if (auto* home = qobject_cast<HomeView*>(page_)) {
        home->apply(HomeInput::of(*model.capture, *model.account, *model.meetings));
    } else if (auto* sessions = qobject_cast<SessionsView*>(page_)) {
        sessions->apply(model.meetings->sessions());
    } else if (auto* preparation = qobject_cast<ConsolePreparationPanel*>(page_)) {
        preparation->apply(model.capture->sessionPreparationCancellationRequested(),
                           model.capture->canCancelSessionPreparation());
    }
}

// Sets the links and the compositor check; dates and openLink keep their defaults.
ConsoleViewOptions ConsoleViewOptions::forProgram(QObject* owner) {
    ConsoleViewOptions options;
    options.links = PolicyLinks::fromBundle(readBundleInfo());
    // Copies of the options share this plain pointer, so `owner` must outlive the views that use
    // them.
    options.compositor = new CompositorCheck(owner);
    return options;
}

// The factory refers to `panes` but holds `areas` and the options by value. Its copy of the areas
// has strong pointers, so the registry keeps them alive, while each view made from it holds them
// weakly. The options are copied for each view, so the factory can run more than once.
void registerConsolePanes(ConsolePanes& panes, const AppAreas& areas, ConsoleViewOptions options) {
    panes.registerPane(std::string(ConsolePanes::rootKey),
                       [&panes, areas, options = std::move(options)](QWidget* parent) -> QWidget* {
                           return new ConsoleView(areas, panes, options, parent);
                       });
}

} // namespace nimbra::gui

#include "gui/console/ConsoleView.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>

#include "adapters/account/BundleConfiguration.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/app/AppModel.hpp"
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
[[gnu::noinline]] void dismissNotice(AppModel& model) {
    model.setNotice(std::nullopt);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <class Action>
auto withModel(std::weak_ptr<AppModel> weak, Action action) {
    return [weak = std::move(weak), action = std::move(action)](auto&&... arguments) {
        if (auto model = weak.lock()) action(*model, std::forward<decltype(arguments)>(arguments)...);
    };
}

} // namespace

ConsoleView::ConsoleView(std::shared_ptr<AppModel> model, const ConsolePanes& panes, ConsoleViewOptions options,
                         QWidget* parent)
    : QWidget(parent), model_(model), panes_(panes), options_(std::move(options)) {
    setObjectName(QStringLiteral("consoleView"));
    setMinimumSize(900, 620);
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    root_->setSpacing(0);

    split_ = new QWidget(this);
    split_->setObjectName(QStringLiteral("consoleSplit"));
    auto* columns = new QHBoxLayout(split_);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    const bool testing = model && model->accountWorkspace() && model->accountWorkspace()->isTestingEnvironment();
    sidebar_ = new ConsoleSidebar(testing,
                                  ConsoleSidebarActions{
                                      .navigate = withModel(model_,
                                                            [](AppModel& m, const ConsoleDestination& destination) {
                                                                m.setDestination(destination);
                                                            }),
                                      .openAccount = withModel(model_,
                                                               [](AppModel& m) {
                                                                   m.setSettingsSection(SettingsSection::account);
                                                                   m.setDestination(ConsoleDestination::settings());
                                                                   if (m.offersConsoleSignIn())
                                                                       m.accountWorkspace()->signIn();
                                                               }),
                                      .toggleOverlay = withModel(model_, [](AppModel& m) { m.toggleOverlay(); }),
                                  },
                                  split_);
    columns->addWidget(sidebar_);
    auto* detail = new DetailArea(split_);
    detail_ = new QVBoxLayout(detail);
    detail_->setContentsMargins(0, 0, 0, 0);
    detail_->setSpacing(0);
    banner_ = new ConsoleNoticeBanner(withModel(model_, dismissNotice), detail);
    detail_->addWidget(banner_);
    columns->addWidget(detail, 1);
    root_->addWidget(split_);

    if (model) subscription_ = model->objectWillChange().subscribe([this] { refresh(); });
    refresh();
}

ConsoleView::~ConsoleView() = default;

ConsoleView::PageKey ConsoleView::pageKeyFor(const AppModel& model) {
    using Kind = PageKey::Kind;
    const ConsoleDestination& destination = model.destination();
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
    if (const auto& active = model.activeSessionID()) return {Kind::activeMeeting, *active};
    if (model.captureOperation() == CoordinatorOperation::preparing) return {Kind::preparing, std::nullopt};
    return {Kind::ready, std::nullopt};
}

void ConsoleView::refresh() {
    const auto model = model_.lock();
    if (!model) return;
    setEnabled(!model->cloudWorkspaceChanging());

    if (model->showsSignInLanding()) {
        if (!landing_) {
            landing_ = new SignInLandingView(
                SignInLandingActions{
                    .signIn = withModel(model_, [](AppModel& m) { m.accountWorkspace()->signIn(); }),
                    .cancelSignIn = withModel(model_, [](AppModel& m) { m.accountWorkspace()->cancelSignIn(); }),
                },
                this);
            if (options_.compositor) landing_->followCompositor(*options_.compositor);
            root_->addWidget(landing_);
        }
        split_->hide();
        landing_->apply(LandingInput::of(*model->accountWorkspace()));
        landing_->show();
        return;
    }
    if (landing_) {
        delete landing_;
        landing_ = nullptr;
    }
    split_->show();
    sidebar_->apply(SidebarInput::of(*model));
    banner_->apply(model->notice());
    const PageKey key = pageKeyFor(*model);
    if (!page_ || !(key == pageKey_)) replacePage(key, *model);
    applyPage(*model);
}

void ConsoleView::replacePage(const PageKey& key, AppModel& model) {
    using Kind = PageKey::Kind;
    delete page_;
    page_ = nullptr;
    pageKey_ = key;
    QWidget* host = banner_->parentWidget();
    switch (key.kind) {
    case Kind::home: {
        auto openLink = options_.openLink ? options_.openLink : [](const std::string& url) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        };
        page_ = new HomeView(
            options_.dates, options_.links,
            HomeActions{
                .retryCloud = withModel(model_, [](AppModel& m) { m.retryCloudWorkspace(); }),
                .start = withModel(model_, [](AppModel& m) { m.dispatchStartSession(); }),
                .cancelPreparation = withModel(model_, [](AppModel& m) { m.dispatchStopSession(false); }),
                .openActive = withModel(model_, [](AppModel& m) { m.setDestination(ConsoleDestination::active()); }),
                .signIn = withModel(model_, [](AppModel& m) { m.accountWorkspace()->signIn(); }),
                .cancelSignIn = withModel(model_, [](AppModel& m) { m.accountWorkspace()->cancelSignIn(); }),
                .viewAll = withModel(model_, [](AppModel& m) { m.setDestination(ConsoleDestination::sessions()); }),
                .openMeeting = withModel(model_,
                                         [](AppModel& m, SessionID id) {
                                             m.setDestination(ConsoleDestination::meeting(id));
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
        page_ = new SessionsView(options_.dates,
                                 withModel(model_,
                                           [](AppModel& m, SessionID id) {
                                               m.setDestination(ConsoleDestination::meeting(id));
                                           }),
                                 host, searchIndex_);
        break;
    case Kind::meeting:
    case Kind::activeMeeting: {
        const MeetingPresentation* listed = model.sessions().find(*key.meeting);
        MeetingPresentation missing;
        missing.id = *key.meeting;
        page_ = panes_.makeForMeeting(std::string(ConsolePaneKeys::meetingDetail), listed ? *listed : missing, host);
        break;
    }
    case Kind::preparing:
        page_ = new ConsolePreparationPanel(withModel(model_, [](AppModel& m) { m.dispatchStopSession(false); }),
                                            host);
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
    detail_->addWidget(page_, 1);
    // Shown now, not on the event loop's next turn, so the page never misses
    // a frame (a child added to a shown widget is otherwise shown later).
    page_->show();
}

void ConsoleView::applyPage(AppModel& model) {
    if (auto* home = qobject_cast<HomeView*>(page_)) {
        home->apply(HomeInput::of(model));
    } else if (auto* sessions = qobject_cast<SessionsView*>(page_)) {
        sessions->apply(model.sessions());
    } else if (auto* preparation = qobject_cast<ConsolePreparationPanel*>(page_)) {
        preparation->apply(model.sessionPreparationCancellationRequested(), model.canCancelSessionPreparation());
    }
}

ConsoleViewOptions ConsoleViewOptions::forProgram(QObject* owner) {
    ConsoleViewOptions options;
    options.links = PolicyLinks::fromBundle(readBundleInfo());
    options.compositor = new CompositorCheck(owner);
    return options;
}

void registerConsolePanes(ConsolePanes& panes, std::shared_ptr<AppModel> model, ConsoleViewOptions options) {
    panes.registerPane(std::string(ConsolePanes::rootKey),
                       [&panes, model = std::move(model), options = std::move(options)](QWidget* parent) -> QWidget* {
                           return new ConsoleView(model, panes, options, parent);
                       });
}

} // namespace nimbra::gui

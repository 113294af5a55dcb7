#include "gui/settings/SettingsAccountPage.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/settings/SettingsAccountPolicy.hpp"
#include "appcore/update/SoftwareUpdateController.hpp"
#include "gui/console/ActivitySpinner.hpp"
#include "gui/console/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {

namespace Policy = SettingsAccountPolicy;
constexpr int nameSize = 15;
constexpr int detailSize = 13;
constexpr int aboutSize = 16;
constexpr int symbolSize = 22;
constexpr int symbolFrame = 44;

QString qtext(std::string_view text) { return ConsoleLook::text(text); }

QLabel* caption(const QString& text, bool orange, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(TextStyle::caption));
    if (orange) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, SettingsPieces::noticeColour());
        label->setPalette(palette);
    } else {
        label->setPalette(NimbraTheme::secondaryTextPalette(label->palette()));
    }
    return label;
}

QPushButton* borderless(std::string_view title, QWidget* parent) {
    auto* button = new QPushButton(qtext(title), parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 0; text-align: left; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(NimbraTheme::accent().name(), NimbraTheme::secondaryText().name()));
    return button;
}

void show(QWidget* widget, bool visible) {
    if (widget->isHidden() == visible) widget->setVisible(visible);
}

void setText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

} // namespace

SettingsAccountPage::SettingsAccountPage(std::shared_ptr<AppModel> model, SettingsPageOptions options,
                                         QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    setObjectName(QStringLiteral("settingsAccountPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(28);

    // 1. Title.
    column->addWidget(new SettingsPageTitle(qtext(Policy::pageTitle), this));

    // 2. Profile row: the identity, then the account action.
    auto* profile = new QWidget(this);
    auto* profileRow = new QHBoxLayout(profile);
    profileRow->setContentsMargins(0, 6, 0, 6);
    profileRow->setSpacing(15);
    auto* symbol = new QLabel(profile);
    symbol->setFixedSize(symbolFrame, symbolFrame);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(SymbolIcons::icon("person.fill", NimbraTheme::accent(), symbolSize).pixmap(symbolSize, symbolSize));
    symbol->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: %2px; }")
                              .arg(ConsoleLook::withOpacity(NimbraTheme::accent(), 0.12).name(QColor::HexArgb))
                              .arg(symbolFrame / 2));
    profileRow->addWidget(symbol);
    auto* names = new QVBoxLayout();
    names->setSpacing(5);
    name_ = SettingsPieces::label(QString(), nameSize, false, profile, QFont::Medium);
    name_->setObjectName(QStringLiteral("accountName"));
    names->addWidget(name_);
    detail_ = SettingsPieces::label(QString(), detailSize, true, profile);
    detail_->setObjectName(QStringLiteral("accountDetail"));
    names->addWidget(detail_);
    profileRow->addLayout(names, 1);
    profileRow->addSpacing(20);
    spinner_ = new ActivitySpinner(ActivitySpinner::small, profile);
    spinner_->setObjectName(QStringLiteral("accountSpinner"));
    profileRow->addWidget(spinner_);
    cancelSignIn_ = borderless(Policy::cancelTitle, profile);
    cancelSignIn_->setObjectName(QStringLiteral("cancelSignIn"));
    profileRow->addWidget(cancelSignIn_);
    accountButton_ = new SettingsOutlineButton(QString(), profile);
    accountButton_->setObjectName(QStringLiteral("accountAction"));
    profileRow->addWidget(accountButton_);
    column->addWidget(profile);
    connect(cancelSignIn_, &QPushButton::clicked, this, [this] {
        if (auto bound = model_.lock()) bound->accountWorkspace()->cancelSignIn();
    });
    connect(accountButton_, &QPushButton::clicked, this, [this] {
        auto bound = model_.lock();
        if (!bound) return;
        if (bound->accountWorkspace()->state().isSignedIn()) bound->signOutAccount();
        else bound->accountWorkspace()->signIn();
    });

    // 3 to 5. Testing notes and the account's notice.
    testing_ = caption(qtext(Policy::testingLine), true, this);
    column->addWidget(testing_);
    temporary_ = caption(qtext(Policy::temporaryLine), false, this);
    column->addWidget(temporary_);
    accountNotice_ = caption(QString(), true, this);
    accountNotice_->setObjectName(QStringLiteral("accountNotice"));
    accountNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(accountNotice_);

    // 6. Cloud recovery.
    cloud_ = new QWidget(this);
    cloud_->setObjectName(QStringLiteral("cloudRecovery"));
    auto* cloudColumn = new QVBoxLayout(cloud_);
    cloudColumn->setContentsMargins(0, 0, 0, 0);
    cloudColumn->setSpacing(10);
    cloudNotice_ = caption(QString(), true, cloud_);
    cloudNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cloudColumn->addWidget(cloudNotice_);
    retryConnection_ = borderless(Policy::retryConnectionTitle, cloud_);
    retryConnection_->setObjectName(QStringLiteral("retryCloudConnection"));
    cloudColumn->addWidget(retryConnection_, 0, Qt::AlignLeft);
    retrySave_ = borderless(Policy::retrySaveTitle, cloud_);
    retrySave_->setObjectName(QStringLiteral("retrySettingsSave"));
    cloudColumn->addWidget(retrySave_, 0, Qt::AlignLeft);
    reload_ = borderless(Policy::reloadTitle, cloud_);
    reload_->setObjectName(QStringLiteral("reloadSavedSettings"));
    cloudColumn->addWidget(reload_, 0, Qt::AlignLeft);
    column->addWidget(cloud_);
    connect(retryConnection_, &QPushButton::clicked, this, [this] {
        if (auto bound = model_.lock()) bound->retryCloudWorkspace();
    });
    connect(retrySave_, &QPushButton::clicked, this, [this] {
        if (auto bound = model_.lock()) bound->retryCloudPreferences();
    });
    connect(reload_, &QPushButton::clicked, this, [this] { confirmReload(); });

    // 7. Changes review.
    review_ = new QWidget(this);
    review_->setObjectName(QStringLiteral("changesReview"));
    auto* reviewColumn = new QVBoxLayout(review_);
    reviewColumn->setContentsMargins(0, 0, 0, 0);
    reviewColumn->setSpacing(12);
    auto* reviewHeading = new QLabel(qtext(Policy::reviewHeading), review_);
    reviewHeading->setFont(TextStyles::font(TextStyle::headline));
    reviewColumn->addWidget(reviewHeading);
    reviewColumn->addWidget(caption(qtext(Policy::reviewExplanation), false, review_));
    reviewEntries_ = new QVBoxLayout();
    reviewEntries_->setSpacing(12);
    reviewColumn->addLayout(reviewEntries_);
    review_->hide();
    column->addWidget(review_);

    // 8 and 9. About.
    column->addWidget(new SettingsDivider(this));
    auto* about = new QWidget(this);
    auto* aboutColumn = new QVBoxLayout(about);
    aboutColumn->setContentsMargins(0, 0, 0, 0);
    aboutColumn->setSpacing(18);
    auto* aboutHeading = SettingsPieces::label(qtext(Policy::aboutHeading), aboutSize, false, about, QFont::DemiBold);
    aboutColumn->addWidget(aboutHeading);
    auto* aboutRow = new QHBoxLayout();
    aboutRow->setSpacing(24);
    auto* details = new QVBoxLayout();
    details->setSpacing(5);
    details->addWidget(SettingsPieces::label(qtext(Policy::productName), nameSize, false, about, QFont::Medium));
    const std::optional<std::string> version = Policy::versionLine(options_.bundleInfo);
    version_ = SettingsPieces::label(version ? QString::fromStdString(*version) : QString(), detailSize, true, about);
    version_->setObjectName(QStringLiteral("versionLine"));
    version_->setVisible(version.has_value());
    details->addWidget(version_);
    details->addSpacing(10);
    platform_ = SettingsPieces::label(QString::fromStdString(Policy::platformLine(Policy::buildArchitecture())),
                                      detailSize, true, about);
    platform_->setObjectName(QStringLiteral("platformLine"));
    details->addWidget(platform_);
    aboutRow->addLayout(details, 1);
    updateRow_ = new QWidget(about);
    auto* updateControls = new QHBoxLayout(updateRow_);
    updateControls->setContentsMargins(0, 0, 0, 0);
    updateControls->setSpacing(10);
    updateSpinner_ = new ActivitySpinner(ActivitySpinner::small, updateRow_);
    updateControls->addWidget(updateSpinner_);
    update_ = new SettingsOutlineButton(QString(), updateRow_);
    update_->setObjectName(QStringLiteral("checkForUpdates"));
    updateControls->addWidget(update_);
    aboutRow->addWidget(updateRow_, 0, Qt::AlignTop);
    aboutColumn->addLayout(aboutRow);
    updateStatus_ = caption(QString(), false, about);
    updateStatus_->setObjectName(QStringLiteral("updateStatus"));
    aboutColumn->addWidget(updateStatus_);
    updatesDisabled_ = caption(qtext(Policy::updatesDisabledLine), false, about);
    aboutColumn->addWidget(updatesDisabled_);
    column->addWidget(about);
    connect(update_, &QPushButton::clicked, this, [this] {
        auto bound = model_.lock();
        if (auto controller = bound ? bound->softwareUpdateController() : nullptr) controller->checkForUpdates();
    });

    // 10 and 11.
    column->addWidget(new SettingsDivider(this));
    auto* links = new SettingsPolicyLinks(options_.links, options_.openLink, this);
    links->setContentsMargins(0, 6, 0, 0);
    column->addWidget(links);

    if (model) subscription_ = model->objectWillChange().subscribe([this] { refresh(); });
    refresh();
}

SettingsAccountPage::~SettingsAccountPage() {
    subscription_.cancel();
    updateSubscription_.cancel();
    if (alert_) alert_->deleteLater();
}

void SettingsAccountPage::refresh() {
    auto model = model_.lock();
    if (!model) return;
    const AccountWorkspaceModel& account = *model->accountWorkspace();

    const SettingsAccountIdentity identity = Policy::identity(account.state(), account.statusDescription());
    setText(name_, QString::fromStdString(identity.name));
    setText(detail_, identity.detail ? QString::fromStdString(*identity.detail) : QString());
    show(detail_, identity.detail.has_value());
    const auto selectable = identity.selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction;
    name_->setTextInteractionFlags(selectable);
    detail_->setTextInteractionFlags(selectable);

    const SettingsAccountAction action = Policy::accountAction(SettingsAccountActionInput{
        .signedIn = account.state().isSignedIn(),
        .isBusy = account.isBusy(),
        .canSignIn = account.canSignIn(),
        .canSignOut = account.canSignOut(),
        .offersConsoleSignIn = model->offersConsoleSignIn(),
        .identityProvider = account.identityProvider(),
    });
    show(spinner_, action.spinner);
    show(cancelSignIn_, action.offersCancel);
    show(accountButton_, action.button != SettingsAccountAction::Button::none);
    if (accountButton_->text() != qtext(action.title)) {
        accountButton_->setText(qtext(action.title));
        accountButton_->updateGeometry();
    }
    if (accountButton_->isEnabled() != action.enabled) accountButton_->setEnabled(action.enabled);

    show(testing_, account.isTestingEnvironment());
    show(temporary_, account.isSessionTemporary());
    if (account.notice()) setText(accountNotice_, QString::fromStdString(*account.notice()));
    show(accountNotice_, account.notice().has_value());

    const auto& preferences = model->cloudPreferences();
    const std::optional<SettingsCloudRecovery> recovery = Policy::cloudRecovery(SettingsCloudRecoveryInput{
        .notice = model->cloudWorkspaceNotice(),
        .storageReady = model->storageReady(),
        .cloudWorkspaceChanging = model->cloudWorkspaceChanging(),
        .hasPreferences = preferences != nullptr,
        .preferencesFailed = preferences && preferences->failed(),
        .preferencesRequireReload = preferences && preferences->requiresReload(),
        .preferencesWriting = preferences && preferences->isWriting(),
    });
    show(cloud_, recovery.has_value());
    if (recovery) {
        setText(cloudNotice_, QString::fromStdString(recovery->notice));
        show(retryConnection_, recovery->showsRetryConnection);
        if (retryConnection_->isEnabled() != recovery->retryConnectionEnabled) {
            retryConnection_->setEnabled(recovery->retryConnectionEnabled);
        }
        show(retrySave_, recovery->showsRetrySave);
        show(reload_, recovery->showsReload);
    }

    refreshReview(*model);

    const auto controller = model->softwareUpdateController();
    if (controller && observedUpdate_.lock() != std::static_pointer_cast<void>(controller)) {
        observedUpdate_ = controller;
        updateSubscription_ = controller->objectWillChange().subscribe([this] { refresh(); });
    }
    show(updateRow_, controller != nullptr);
    show(updateStatus_, controller != nullptr);
    show(updatesDisabled_, !controller && account.isTestingEnvironment());
    if (controller) {
        const SettingsUpdateButton button = Policy::updateButton(controller->hasUpdater(), controller->isBusy(),
                                                                 controller->hasReservation(), controller->cycleFailed());
        if (update_->text() != qtext(button.title)) {
            update_->setText(qtext(button.title));
            update_->updateGeometry();
        }
        if (update_->isEnabled() != button.enabled) update_->setEnabled(button.enabled);
        show(updateSpinner_, controller->isBusy());
        setText(updateStatus_, QString::fromStdString(controller->status()));
    }
}

void SettingsAccountPage::refreshReview(AppModel& model) {
    const auto& issues = model.sessionMutationIssues();
    show(review_, !issues.empty());
    if (issues == reviewShown_) return;
    reviewShown_ = issues;
    while (QLayoutItem* item = reviewEntries_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& issue : issues) {
        auto* entry = new QWidget(review_);
        entry->setObjectName(QStringLiteral("reviewEntry"));
        auto* entryColumn = new QVBoxLayout(entry);
        entryColumn->setContentsMargins(0, 0, 0, 0);
        entryColumn->setSpacing(8);
        auto* label = new QLabel(qtext(Policy::changeLabel(issue->change())), entry);
        label->setTextFormat(Qt::PlainText);
        entryColumn->addWidget(label);
        auto* actions = new QHBoxLayout();
        auto* open = new QPushButton(qtext(Policy::reviewSessionTitle), entry);
        open->setObjectName(QStringLiteral("reviewSession"));
        open->setAutoDefault(false);
        auto* mark = new QPushButton(qtext(Policy::markReviewedTitle), entry);
        mark->setObjectName(QStringLiteral("markReviewed"));
        mark->setAutoDefault(false);
        actions->addWidget(open);
        actions->addWidget(mark);
        actions->addStretch(1);
        entryColumn->addLayout(actions);
        reviewEntries_->addWidget(entry);
        const std::weak_ptr<PreparedSessionMutation> weakIssue = issue;
        connect(open, &QPushButton::clicked, this, [this, weakIssue] {
            auto bound = model_.lock();
            auto change = weakIssue.lock();
            if (bound && change) bound->setDestination(ConsoleDestination::meeting(change->sessionID()));
        });
        connect(mark, &QPushButton::clicked, this, [this, weakIssue] {
            if (auto change = weakIssue.lock()) confirmReviewed(change);
        });
    }
}

void SettingsAccountPage::confirmReload() {
    if (alert_) return;
    alert_ = new QMessageBox(QMessageBox::Warning, QString(), qtext(Policy::reloadQuestion), QMessageBox::NoButton,
                             window());
    alert_->setObjectName(QStringLiteral("reloadConfirmation"));
    alert_->setWindowModality(Qt::WindowModal);
    alert_->setTextFormat(Qt::PlainText);
    auto* reload = alert_->addButton(qtext(Policy::reloadTitle), QMessageBox::DestructiveRole);
    auto* keep = alert_->addButton(qtext(Policy::keepChangesTitle), QMessageBox::RejectRole);
    alert_->setDefaultButton(keep);
    alert_->setEscapeButton(keep);
    connect(alert_, &QMessageBox::finished, this, [this, reload] {
        const bool confirmed = alert_ && alert_->clickedButton() == reload;
        if (alert_) alert_->deleteLater();
        alert_ = nullptr;
        if (!confirmed) return;
        if (auto bound = model_.lock()) bound->reloadCloudPreferencesDiscardingChanges();
    });
    alert_->open();
}

void SettingsAccountPage::confirmReviewed(std::shared_ptr<PreparedSessionMutation> change) {
    if (alert_) return;
    alert_ = new QMessageBox(QMessageBox::Question, QString(), qtext(Policy::markReviewedQuestion),
                             QMessageBox::NoButton, window());
    alert_->setObjectName(QStringLiteral("markReviewedConfirmation"));
    alert_->setWindowModality(Qt::WindowModal);
    alert_->setTextFormat(Qt::PlainText);
    alert_->setInformativeText(qtext(Policy::markReviewedMessage));
    auto* mark = alert_->addButton(qtext(Policy::markReviewedTitle), QMessageBox::AcceptRole);
    auto* cancel = alert_->addButton(qtext(Policy::cancelTitle), QMessageBox::RejectRole);
    alert_->setEscapeButton(cancel);
    // The held change stays alive until the answer, even if it left the list.
    connect(alert_, &QMessageBox::finished, this, [this, mark, change] {
        const bool confirmed = alert_ && alert_->clickedButton() == mark;
        if (alert_) alert_->deleteLater();
        alert_ = nullptr;
        if (!confirmed) return;
        if (auto bound = model_.lock()) (void)bound->resolveSessionMutationIssue(change);
    });
    alert_->open();
}

} // namespace nimbra::gui

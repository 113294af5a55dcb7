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

namespace AccountPolicy = SettingsAccountPolicy;
constexpr int accountNameSize = 15;
constexpr int accountDetailSize = 13;
constexpr int accountAboutSize = 16;
constexpr int accountSymbolSize = 22;
constexpr int accountSymbolFrame = 44;

QString accountQtext(std::string_view text) { return ConsoleLook::text(text); }

QLabel* accountCaption(const QString& text, bool orange, QWidget* parent) {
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

QPushButton* accountBorderless(std::string_view title, QWidget* parent) {
    auto* button = new QPushButton(accountQtext(title), parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 0; text-align: left; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(NimbraTheme::accent().name(), NimbraTheme::secondaryText().name()));
    return button;
}

void accountShowIf(QWidget* widget, bool visible) {
    if (widget->isHidden() == visible) widget->setVisible(visible);
}

void accountSetText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

} // namespace

SettingsAccountPage::SettingsAccountPage(std::shared_ptr<AppModel> model, SettingsPageOptions options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    setObjectName(QStringLiteral("settingsAccountPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(28);

    // 1. Title.
    column->addWidget(new SettingsPageTitle(accountQtext(AccountPolicy::pageTitle), this));

    // 2. Profile row: the identity, then the account action.
    auto* profile = new QWidget(this);
    auto* profileRow = new QHBoxLayout(profile);
    profileRow->setContentsMargins(0, 6, 0, 6);
    profileRow->setSpacing(15);
    auto* symbol = new QLabel(profile);
    symbol->setFixedSize(accountSymbolFrame, accountSymbolFrame);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(SymbolIcons::icon("person.fill", NimbraTheme::accent(), accountSymbolSize)
                          .pixmap(accountSymbolSize, accountSymbolSize));
    symbol->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: %2px; }")
                              .arg(ConsoleLook::withOpacity(NimbraTheme::accent(), 0.12).name(QColor::HexArgb))
                              .arg(accountSymbolFrame / 2));
    profileRow->addWidget(symbol);
    auto* names = new QVBoxLayout();
    names->setSpacing(5);
    name_ = SettingsPieces::label(QString(), accountNameSize, false, profile, QFont::Medium);
    name_->setObjectName(QStringLiteral("accountName"));
    names->addWidget(name_);
    detail_ = SettingsPieces::label(QString(), accountDetailSize, true, profile);
    detail_->setObjectName(QStringLiteral("accountDetail"));
    names->addWidget(detail_);
    profileRow->addLayout(names, 1);
    profileRow->addSpacing(20);
    spinner_ = new ActivitySpinner(ActivitySpinner::small, profile);
    spinner_->setObjectName(QStringLiteral("accountSpinner"));
    profileRow->addWidget(spinner_);
    cancelSignIn_ = accountBorderless(AccountPolicy::cancelTitle, profile);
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
        if (bound->accountWorkspace()->state().isSignedIn())
            bound->signOutAccount();
        else
            bound->accountWorkspace()->signIn();
    });

    // 3 to 5. Testing notes and the account's notice.
    testing_ = accountCaption(accountQtext(AccountPolicy::testingLine), true, this);
    column->addWidget(testing_);
    temporary_ = accountCaption(accountQtext(AccountPolicy::temporaryLine), false, this);
    column->addWidget(temporary_);
    accountNotice_ = accountCaption(QString(), true, this);
    accountNotice_->setObjectName(QStringLiteral("accountNotice"));
    accountNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(accountNotice_);

    // 6. Cloud recovery.
    cloud_ = new QWidget(this);
    cloud_->setObjectName(QStringLiteral("cloudRecovery"));
    auto* cloudColumn = new QVBoxLayout(cloud_);
    cloudColumn->setContentsMargins(0, 0, 0, 0);
    cloudColumn->setSpacing(10);
    cloudNotice_ = accountCaption(QString(), true, cloud_);
    cloudNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cloudColumn->addWidget(cloudNotice_);
    retryConnection_ = accountBorderless(AccountPolicy::retryConnectionTitle, cloud_);
    retryConnection_->setObjectName(QStringLiteral("retryCloudConnection"));
    cloudColumn->addWidget(retryConnection_, 0, Qt::AlignLeft);
    retrySave_ = accountBorderless(AccountPolicy::retrySaveTitle, cloud_);
    retrySave_->setObjectName(QStringLiteral("retrySettingsSave"));
    cloudColumn->addWidget(retrySave_, 0, Qt::AlignLeft);
    reload_ = accountBorderless(AccountPolicy::reloadTitle, cloud_);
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
    auto* reviewHeading = new QLabel(accountQtext(AccountPolicy::reviewHeading), review_);
    reviewHeading->setFont(TextStyles::font(TextStyle::headline));
    reviewColumn->addWidget(reviewHeading);
    reviewColumn->addWidget(accountCaption(accountQtext(AccountPolicy::reviewExplanation), false, review_));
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
    auto* aboutHeading = SettingsPieces::label(accountQtext(AccountPolicy::aboutHeading), accountAboutSize, false,
                                               about, QFont::DemiBold);
    aboutColumn->addWidget(aboutHeading);
    auto* aboutRow = new QHBoxLayout();
    aboutRow->setSpacing(24);
    auto* details = new QVBoxLayout();
    details->setSpacing(5);
    details->addWidget(
        SettingsPieces::label(accountQtext(AccountPolicy::productName), accountNameSize, false, about, QFont::Medium));
    const std::optional<std::string> version = AccountPolicy::versionLine(options_.bundleInfo);
    version_ =
        SettingsPieces::label(version ? QString::fromStdString(*version) : QString(), accountDetailSize, true, about);
    version_->setObjectName(QStringLiteral("versionLine"));
    version_->setVisible(version.has_value());
    details->addWidget(version_);
    details->addSpacing(10);
    platform_ =
        SettingsPieces::label(QString::fromStdString(AccountPolicy::platformLine(AccountPolicy::buildArchitecture())),
                              accountDetailSize, true, about);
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
    updateStatus_ = accountCaption(QString(), false, about);
    updateStatus_->setObjectName(QStringLiteral("updateStatus"));
    aboutColumn->addWidget(updateStatus_);
    updatesDisabled_ = accountCaption(accountQtext(AccountPolicy::updatesDisabledLine), false, about);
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

    const SettingsAccountIdentity identity = AccountPolicy::identity(account.state(), account.statusDescription());
    accountSetText(name_, QString::fromStdString(identity.name));
    accountSetText(detail_, identity.detail ? QString::fromStdString(*identity.detail) : QString());
    accountShowIf(detail_, identity.detail.has_value());
    const auto selectable = identity.selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction;
    name_->setTextInteractionFlags(selectable);
    detail_->setTextInteractionFlags(selectable);

    const SettingsAccountAction action = AccountPolicy::accountAction(SettingsAccountActionInput{
        .signedIn = account.state().isSignedIn(),
        .isBusy = account.isBusy(),
        .canSignIn = account.canSignIn(),
        .canSignOut = account.canSignOut(),
        .offersConsoleSignIn = model->offersConsoleSignIn(),
        .identityProvider = account.identityProvider(),
    });
    accountShowIf(spinner_, action.spinner);
    accountShowIf(cancelSignIn_, action.offersCancel);
    accountShowIf(accountButton_, action.button != SettingsAccountAction::Button::none);
    if (accountButton_->text() != accountQtext(action.title)) {
        accountButton_->setText(accountQtext(action.title));
        accountButton_->updateGeometry();
    }
    if (accountButton_->isEnabled() != action.enabled) accountButton_->setEnabled(action.enabled);

    accountShowIf(testing_, account.isTestingEnvironment());
    accountShowIf(temporary_, account.isSessionTemporary());
    if (account.notice()) accountSetText(accountNotice_, QString::fromStdString(*account.notice()));
    accountShowIf(accountNotice_, account.notice().has_value());

    const auto& preferences = model->cloudPreferences();
    const std::optional<SettingsCloudRecovery> recovery = AccountPolicy::cloudRecovery(SettingsCloudRecoveryInput{
        .notice = model->cloudWorkspaceNotice(),
        .storageReady = model->storageReady(),
        .cloudWorkspaceChanging = model->cloudWorkspaceChanging(),
        .hasPreferences = preferences != nullptr,
        .preferencesFailed = preferences && preferences->failed(),
        .preferencesRequireReload = preferences && preferences->requiresReload(),
        .preferencesWriting = preferences && preferences->isWriting(),
    });
    accountShowIf(cloud_, recovery.has_value());
    if (recovery) {
        accountSetText(cloudNotice_, QString::fromStdString(recovery->notice));
        accountShowIf(retryConnection_, recovery->showsRetryConnection);
        if (retryConnection_->isEnabled() != recovery->retryConnectionEnabled) {
            retryConnection_->setEnabled(recovery->retryConnectionEnabled);
        }
        accountShowIf(retrySave_, recovery->showsRetrySave);
        accountShowIf(reload_, recovery->showsReload);
    }

    refreshReview(*model);

    const auto controller = model->softwareUpdateController();
    if (controller && observedUpdate_.lock() != std::static_pointer_cast<void>(controller)) {
        observedUpdate_ = controller;
        updateSubscription_ = controller->objectWillChange().subscribe([this] { refresh(); });
    }
    accountShowIf(updateRow_, controller != nullptr);
    accountShowIf(updateStatus_, controller != nullptr);
    accountShowIf(updatesDisabled_, !controller && account.isTestingEnvironment());
    if (controller) {
        const SettingsUpdateButton button = AccountPolicy::updateButton(
            controller->hasUpdater(), controller->isBusy(), controller->hasReservation(), controller->cycleFailed());
        if (update_->text() != accountQtext(button.title)) {
            update_->setText(accountQtext(button.title));
            update_->updateGeometry();
        }
        if (update_->isEnabled() != button.enabled) update_->setEnabled(button.enabled);
        accountShowIf(updateSpinner_, controller->isBusy());
        accountSetText(updateStatus_, QString::fromStdString(controller->status()));
    }
}

void SettingsAccountPage::refreshReview(AppModel& model) {
    const auto& issues = model.sessionMutationIssues();
    accountShowIf(review_, !issues.empty());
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
        auto* label = new QLabel(accountQtext(AccountPolicy::changeLabel(issue->change())), entry);
        label->setTextFormat(Qt::PlainText);
        entryColumn->addWidget(label);
        auto* actions = new QHBoxLayout();
        auto* open = new QPushButton(accountQtext(AccountPolicy::reviewSessionTitle), entry);
        open->setObjectName(QStringLiteral("reviewSession"));
        open->setAutoDefault(false);
        auto* mark = new QPushButton(accountQtext(AccountPolicy::markReviewedTitle), entry);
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
    alert_ = new QMessageBox(QMessageBox::Warning, QString(), accountQtext(AccountPolicy::reloadQuestion),
                             QMessageBox::NoButton, window());
    alert_->setObjectName(QStringLiteral("reloadConfirmation"));
    alert_->setWindowModality(Qt::WindowModal);
    alert_->setTextFormat(Qt::PlainText);
    auto* reload = alert_->addButton(accountQtext(AccountPolicy::reloadTitle), QMessageBox::DestructiveRole);
    auto* keep = alert_->addButton(accountQtext(AccountPolicy::keepChangesTitle), QMessageBox::RejectRole);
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
    alert_ = new QMessageBox(QMessageBox::Question, QString(), accountQtext(AccountPolicy::markReviewedQuestion),
                             QMessageBox::NoButton, window());
    alert_->setObjectName(QStringLiteral("markReviewedConfirmation"));
    alert_->setWindowModality(Qt::WindowModal);
    alert_->setTextFormat(Qt::PlainText);
    alert_->setInformativeText(accountQtext(AccountPolicy::markReviewedMessage));
    auto* mark = alert_->addButton(accountQtext(AccountPolicy::markReviewedTitle), QMessageBox::AcceptRole);
    auto* cancel = alert_->addButton(accountQtext(AccountPolicy::cancelTitle), QMessageBox::RejectRole);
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

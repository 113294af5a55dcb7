/*
 * Builds the account settings page once, then keeps it in step with the models behind it.
 * refresh() locks the weakly held areas, has AccountPolicy functions turn their state into plain
 * display values, and writes those into the widgets, mostly only where a value differs. Clicks
 * travel the other way: a handler locks its area, calls it, and leaves the display to a later
 * refresh. Reloading settings and marking a change reviewed ask first, through an alert whose
 * single pointer allows one open question at a time. The profile and about rows choose between
 * side by side and stacked on their own.
 */
#include "gui/settings/SettingsAccountPage.hpp"

#include <algorithm>
#include <functional>

#include <QtGui/QFontMetrics>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/SoftwareUpdateController.hpp"
#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/settings/SettingsAccountPolicy.hpp"
#include "gui/look/ActivitySpinner.hpp"
#include "gui/look/ConsoleLook.hpp"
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
constexpr int accountIdentitySpacing = 14;
constexpr int accountActionSpacing = 10;
// Spacing 15 on both sides of a flexible space of at least 20.
constexpr int accountProfileGap = 15 + 20 + 15;
constexpr int accountProfileStackSpacing = 16;
// Spacing 24 on both sides of a flexible space of at least 12.
constexpr int accountAboutGap = 24 + 12 + 24;
constexpr int accountAboutStackSpacing = 16;

QString accountQtext(std::string_view text) { return ConsoleLook::text(text); }

// The text format is fixed to plain because QLabel would otherwise guess it, and a model's notice
// containing markup would be rendered instead of shown as written. `orange` picks the notice
// colour; otherwise the secondary text colour is used.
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
    // An auto-default button inside a QDialog can be triggered by Enter; a link-like action should
    // need a click or its own focus.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    // %1 is the normal text colour and %2 the disabled one. The disabled rule must be spelled out,
    // since a style sheet colour replaces the palette's greying.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; padding: 2px 0; "
                                         "text-align: left; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(NimbraTheme::accent().name(), NimbraTheme::secondaryText().name()));
    return button;
}

// Compares with isHidden(), the widget's own flag, because isVisible() is also false whenever an
// ancestor is not shown. Equal values mean the widget is in the wrong state: hidden (true) while
// `visible` is true leads to a show.
void accountShowIf(QWidget* widget, bool visible) {
    if (widget->isHidden() == visible) widget->setVisible(visible);
}

// An equal text is not set again, so a refresh that brings nothing new leaves the label as it is.
void accountSetText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// The width a label's text takes on one line; none while hidden.
int accountLineWidth(const QLabel* label) {
    if (label->isHidden() || label->text().isEmpty()) return 0;
    // The margin lies on both sides of the text: an advance of 120 with a margin of 2 gives 124.
    return QFontMetrics(label->font()).horizontalAdvance(label->text()) + 2 * label->margin();
}

} // namespace

// Two parts side by side, the trailing one at its ideal size beyond at least
// `rowGap`, while both fit at their ideal widths; else the trailing part
// stacked below the leading one, leading-aligned. The leading part's ideal
// width is measured by the page: its labels wrap, so their size hints do not
// tell it.
class SettingsAccountFitRow final : public QWidget {
public:
    // Takes both widgets over as children and starts as a row, matching stacked_ = false. The
    // width callback is only stored here; its first call comes from fit().
    SettingsAccountFitRow(QWidget* leading, QWidget* trailing, int rowGap, int columnSpacing,
                          Qt::Alignment rowAlignment, std::function<int()> leadingIdealWidth, QWidget* parent)
        : QWidget(parent),
          leading_(leading),
          trailing_(trailing),
          rowGap_(rowGap),
          columnSpacing_(columnSpacing),
          rowAlignment_(rowAlignment),
          leadingIdealWidth_(std::move(leadingIdealWidth)) {
        layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(rowGap_);
        leading_->setParent(this);
        trailing_->setParent(this);
        // Stretch 1 gives the spare width to the leading part, while the trailing part at stretch
        // 0 stays at its own size on the far side.
        layout_->addWidget(leading_, 1);
        layout_->addWidget(trailing_, 0, rowAlignment_);
    }

    bool stacked() const { return stacked_; }

    // Stacks when the row is narrower than both parts plus the gap. With a leading width of 238, a
    // gap of 50 and a trailing hint of 110, 398 is needed: at 397 the parts stack, at 398 they
    // stand side by side. A hidden trailing part takes no room, so the row then returns to its
    // unstacked form.
    void fit() {
        const int needed = leadingIdealWidth_() + rowGap_ + trailing_->sizeHint().width();
        const bool stacked = !trailing_->isHidden() && width() < needed;
        // Stops here while the arrangement is right. Changing the layout can cause another resize,
        // which calls fit() again, so an unconditional change could keep the two going.
        if (stacked == stacked_) return;
        stacked_ = stacked;
        layout_->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        layout_->setSpacing(stacked ? columnSpacing_ : rowGap_);
        // Left alignment keeps the trailing part at its ideal width in the column; without an
        // alignment it would be stretched across.
        layout_->setAlignment(trailing_, stacked ? Qt::AlignLeft : rowAlignment_);
        // In a column the stretch would act on height and push the trailing part down, so it is
        // dropped there and restored for the row.
        layout_->setStretchFactor(leading_, stacked ? 0 : 1);
    }

protected:
    // Covers changes of size alone. A longer text at the same width need not cause a resize, which
    // is why the page's refresh() calls fit() as well.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        fit();
    }

private:
    QWidget* leading_;
    QWidget* trailing_;
    QBoxLayout* layout_ = nullptr;
    // Serves both as the layout's spacing in a row and as the least gap in the fit calculation, so
    // the two cannot drift apart.
    int rowGap_;
    int columnSpacing_;
    Qt::Alignment rowAlignment_;
    // Called on every fit(), so whatever it captures must live as long as the row. The page passes
    // lambdas that read its own labels.
    std::function<int()> leadingIdealWidth_;
    // Mirrors the layout's present direction. fit() trusts it to skip work, so direction, spacing,
    // alignment and stretch must not be changed elsewhere.
    bool stacked_ = false;
};

// The areas arrive as shared pointers but are kept as weak ones, so the page does not keep them
// alive; each handler locks again and does nothing once its area is gone. Blocks are added to
// `column` as they are made, so the order of the code is the order on the page.
SettingsAccountPage::SettingsAccountPage(std::shared_ptr<AppAccount> account, std::shared_ptr<AppCapture> capture,
                                         std::shared_ptr<AppMeetingRecords> records,
                                         std::shared_ptr<AppNavigation> navigation, SettingsPageOptions options,
                                         QWidget* parent)
    : QWidget(parent), account_(account), capture_(capture), records_(records), navigation_(navigation),
      options_(std::move(options)) {
    setObjectName(QStringLiteral("settingsAccountPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(28);

    // Title.
    column->addWidget(new SettingsPageTitle(accountQtext(AccountPolicy::pageTitle), this));

    // Profile row: the identity, then the account action (below it when
    // the two do not fit side by side).
    auto* identity = new QWidget(this);
    auto* identityRow = new QHBoxLayout(identity);
    identityRow->setContentsMargins(0, 0, 0, 0);
    identityRow->setSpacing(accountIdentitySpacing);
    auto* symbol = new QLabel(identity);
    symbol->setFixedSize(accountSymbolFrame, accountSymbolFrame);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(SymbolIcons::icon("person.fill", NimbraTheme::accent(), accountSymbolSize)
                          .pixmap(accountSymbolSize, accountSymbolSize));
    // Half the frame of 44 gives a corner radius of 22, which turns the tinted square into a full
    // circle.
    symbol->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: %2px; }")
                              .arg(ConsoleLook::withOpacity(NimbraTheme::accent(), 0.12).name(QColor::HexArgb))
                              .arg(accountSymbolFrame / 2));
    identityRow->addWidget(symbol);
    auto* names = new QVBoxLayout();
    names->setSpacing(5);
    // The name, the detail and the button titles start empty; the first refresh fills them in.
    name_ = SettingsPieces::label(QString(), accountNameSize, false, identity, QFont::Medium);
    name_->setObjectName(QStringLiteral("accountName"));
    names->addWidget(name_);
    detail_ = SettingsPieces::label(QString(), accountDetailSize, true, identity);
    detail_->setObjectName(QStringLiteral("accountDetail"));
    names->addWidget(detail_);
    identityRow->addLayout(names, 1);
    // Holds the spinner, the cancel button and the main button, so that the fit row can measure
    // and move them as one trailing part.
    auto* action = new QWidget(this);
    auto* actionRow = new QHBoxLayout(action);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(accountActionSpacing);
    spinner_ = new ActivitySpinner(ActivitySpinner::small, action);
    spinner_->setObjectName(QStringLiteral("accountSpinner"));
    actionRow->addWidget(spinner_);
    cancelSignIn_ = accountBorderless(AccountPolicy::cancelTitle, action);
    cancelSignIn_->setObjectName(QStringLiteral("cancelSignIn"));
    actionRow->addWidget(cancelSignIn_);
    accountButton_ = new SettingsOutlineButton(QString(), action);
    accountButton_->setObjectName(QStringLiteral("accountAction"));
    actionRow->addWidget(accountButton_);
    profile_ = new SettingsAccountFitRow(
        identity, action, accountProfileGap, accountProfileStackSpacing, Qt::AlignVCenter,
        [this] {
            // The symbol, the spacing and the longer of the two lines: with a name of 120 and a
            // detail of 180 this is 44 + 14 + 180 = 238. A hidden detail counts as 0, leaving 178.
            return accountSymbolFrame + accountIdentitySpacing +
                   std::max(accountLineWidth(name_), accountLineWidth(detail_));
        },
        this);
    profile_->setObjectName(QStringLiteral("accountProfile"));
    // Only vertical margins are set. fit() compares against the row's full width(), so a
    // horizontal margin would be counted as room the parts can use.
    profile_->setContentsMargins(0, 6, 0, 6);
    column->addWidget(profile_);
    connect(cancelSignIn_, &QPushButton::clicked, this, [this] {
        if (auto bound = account_.lock()) bound->accountWorkspace()->cancelSignIn();
    });
    connect(accountButton_, &QPushButton::clicked, this, [this] {
        auto bound = account_.lock();
        if (!bound) return;
        // Decided from the model at the moment of the click, not from the title on the button, so
        // the click acts on the present state even if the display has not caught up.
        if (bound->accountWorkspace()->state().isSignedIn())
            bound->signOutAccount();
        else
            bound->accountWorkspace()->signIn();
    });

    // The testing and temporary-account notes, then the account's notice.
    testing_ = accountCaption(accountQtext(AccountPolicy::testingLine), true, this);
    column->addWidget(testing_);
    temporary_ = accountCaption(accountQtext(AccountPolicy::temporaryLine), false, this);
    column->addWidget(temporary_);
    accountNotice_ = accountCaption(QString(), true, this);
    accountNotice_->setObjectName(QStringLiteral("accountNotice"));
    accountNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(accountNotice_);

    // Cloud recovery.
    cloud_ = new QWidget(this);
    // Groups the notice with its repair buttons, so that one call hides them all.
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
        if (auto bound = account_.lock()) bound->retryCloudWorkspace();
    });
    connect(retrySave_, &QPushButton::clicked, this, [this] {
        if (auto bound = account_.lock()) bound->retryCloudPreferences();
    });
    // Unlike the two retries, which act at once, a reload discards unsaved changes and therefore
    // asks first.
    connect(reload_, &QPushButton::clicked, this, [this] { confirmReload(); });

    // Changes review.
    review_ = new QWidget(this);
    review_->setObjectName(QStringLiteral("changesReview"));
    auto* reviewColumn = new QVBoxLayout(review_);
    reviewColumn->setContentsMargins(0, 0, 0, 0);
    reviewColumn->setSpacing(12);
    auto* reviewHeading = new QLabel(accountQtext(AccountPolicy::reviewHeading), review_);
    reviewHeading->setFont(TextStyles::font(TextStyle::headline));
    reviewColumn->addWidget(reviewHeading);
    reviewColumn->addWidget(accountCaption(accountQtext(AccountPolicy::reviewExplanation), false, review_));
    // A layout of its own for the entries, so that refreshReview() can empty it completely without
    // touching the heading and explanation above.
    reviewEntries_ = new QVBoxLayout();
    reviewEntries_->setSpacing(12);
    reviewColumn->addLayout(reviewEntries_);
    // Stays hidden until refreshReview() finds an issue. A refresh that returns early for a
    // missing area thus leaves no bare heading on the page.
    review_->hide();
    column->addWidget(review_);

    // About, below a divider: the product, its version and platform beside
    // the update check, and the update's status.
    column->addWidget(new SettingsDivider(this));
    auto* about = new QWidget(this);
    auto* aboutColumn = new QVBoxLayout(about);
    aboutColumn->setContentsMargins(0, 0, 0, 0);
    aboutColumn->setSpacing(18);
    auto* aboutHeading = SettingsPieces::label(accountQtext(AccountPolicy::aboutHeading), accountAboutSize, false,
                                               about, QFont::DemiBold);
    aboutColumn->addWidget(aboutHeading);
    auto* details = new QWidget(about);
    auto* detailsColumn = new QVBoxLayout(details);
    detailsColumn->setContentsMargins(0, 0, 0, 0);
    detailsColumn->setSpacing(5);
    auto* product = SettingsPieces::label(accountQtext(AccountPolicy::productName), accountNameSize, false, details,
                                          QFont::Medium);
    detailsColumn->addWidget(product);
    // Read once, because the bundle information comes with the options and refresh() does not look
    // at it again. Without a version the label is hidden, which also makes it count as 0 in the
    // row's width.
    const std::optional<std::string> version = AccountPolicy::versionLine(options_.bundleInfo);
    version_ = SettingsPieces::label(version ? QString::fromStdString(*version) : QString(), accountDetailSize, true,
                                     details);
    version_->setObjectName(QStringLiteral("versionLine"));
    version_->setVisible(version.has_value());
    detailsColumn->addWidget(version_);
    detailsColumn->addSpacing(10);
    platform_ =
        SettingsPieces::label(QString::fromStdString(AccountPolicy::platformLine(AccountPolicy::buildArchitecture())),
                              accountDetailSize, true, details);
    platform_->setObjectName(QStringLiteral("platformLine"));
    detailsColumn->addWidget(platform_);
    // Holds the update control so that it can be hidden as a whole; fit() checks exactly this
    // widget's hidden flag.
    updateRow_ = new QWidget(about);
    auto* updateControls = new QHBoxLayout(updateRow_);
    updateControls->setContentsMargins(0, 0, 0, 0);
    updateControls->setSpacing(10);
    updateSpinner_ = new ActivitySpinner(ActivitySpinner::small, updateRow_);
    updateControls->addWidget(updateSpinner_);
    update_ = new SettingsOutlineButton(QString(), updateRow_);
    update_->setObjectName(QStringLiteral("checkForUpdates"));
    updateControls->addWidget(update_);
    // `product` is a local pointer copied into the lambda. Its label is a child of `details`,
    // which the row takes over, so it lives until the row itself is destroyed.
    aboutRow_ = new SettingsAccountFitRow(
        details, updateRow_, accountAboutGap, accountAboutStackSpacing, Qt::AlignTop,
        [this, product] {
            return std::max({accountLineWidth(product), accountLineWidth(version_), accountLineWidth(platform_)});
        },
        about);
    aboutRow_->setObjectName(QStringLiteral("aboutRow"));
    aboutColumn->addWidget(aboutRow_);
    updateStatus_ = accountCaption(QString(), false, about);
    updateStatus_->setObjectName(QStringLiteral("updateStatus"));
    aboutColumn->addWidget(updateStatus_);
    updatesDisabled_ = accountCaption(accountQtext(AccountPolicy::updatesDisabledLine), false, about);
    aboutColumn->addWidget(updatesDisabled_);
    column->addWidget(about);
    connect(update_, &QPushButton::clicked, this, [this] {
        auto bound = account_.lock();
        // A missing area yields a null controller, so the one test covers both a vanished area and
        // one without an update controller.
        if (auto controller = bound ? bound->softwareUpdateController() : nullptr) controller->checkForUpdates();
    });

    // The policy links, below a divider.
    column->addWidget(new SettingsDivider(this));
    auto* links = new SettingsPolicyLinks(options_.links, options_.openLink, this);
    links->setContentsMargins(0, 6, 0, 0);
    column->addWidget(links);

    // Must stay last: the run leads into refresh(), which writes through the widget pointers
    // assigned above without checking them for null.
    reads_.run();
}

SettingsAccountPage::~SettingsAccountPage() {
    // Comes first, so that no announcement leads to a refresh() while the page is being torn down.
    reads_.cancel();
    // The alert's parent is the window, not the page, so deleting the page's children does not
    // reach it. If the window has already deleted it, the QPointer is null.
    if (alert_) alert_->deleteLater();
}

// Reads the whole state anew each time, whichever announcement caused it. If the account, capture
// or records area is gone it returns before touching a widget, and the last display stays.
// navigation_ is not needed here, only when a review entry is opened. The two fit() calls have to
// end the method, since they measure the texts, hidden flags and size hints set before them.
void SettingsAccountPage::refresh() {
    auto area = account_.lock();
    auto capture = capture_.lock();
    auto records = records_.lock();
    if (!area || !capture || !records) return;
    const AccountWorkspaceModel& account = *area->accountWorkspace();

    const SettingsAccountIdentity identity = AccountPolicy::identity(account.state(), account.statusDescription());
    accountSetText(name_, QString::fromStdString(identity.name));
    // A missing detail clears the text as well as hiding the label, so no line of an earlier
    // account is left behind.
    accountSetText(detail_, identity.detail ? QString::fromStdString(*identity.detail) : QString());
    accountShowIf(detail_, identity.detail.has_value());
    const auto selectable = identity.selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction;
    name_->setTextInteractionFlags(selectable);
    detail_->setTextInteractionFlags(selectable);

    // One policy call settles the spinner, the cancel button and the main button together, so the
    // three cannot contradict each other.
    const SettingsAccountAction action = AccountPolicy::accountAction(SettingsAccountActionInput{
        .signedIn = account.state().isSignedIn(),
        .isBusy = account.isBusy(),
        .canSignIn = account.canSignIn(),
        .canSignOut = account.canSignOut(),
        .offersConsoleSignIn = area->offersConsoleSignIn(),
        .identityProvider = account.identityProvider(),
    });
    accountShowIf(spinner_, action.spinner);
    accountShowIf(cancelSignIn_, action.offersCancel);
    accountShowIf(accountButton_, action.button != SettingsAccountAction::Button::none);
    if (accountButton_->text() != accountQtext(action.title)) {
        accountButton_->setText(accountQtext(action.title));
        // Announces that the button's size hint may have changed. fit() reads it through the
        // action holder's hint, so a longer title can tip the row into stacking.
        accountButton_->updateGeometry();
    }
    if (accountButton_->isEnabled() != action.enabled) accountButton_->setEnabled(action.enabled);

    accountShowIf(testing_, account.isTestingEnvironment());
    accountShowIf(temporary_, account.isSessionTemporary());
    // Without a notice the old text stays in the label, which the next line hides.
    if (account.notice()) accountSetText(accountNotice_, QString::fromStdString(*account.notice()));
    accountShowIf(accountNotice_, account.notice().has_value());

    // Can be null. The `preferences &&` guards below then make each flag false, and hasPreferences
    // lets the policy tell that case from preferences that are present and have not failed.
    const auto& preferences = area->cloudPreferences();
    const std::optional<SettingsCloudRecovery> recovery = AccountPolicy::cloudRecovery(SettingsCloudRecoveryInput{
        .notice = area->cloudWorkspaceNotice(),
        .storageReady = capture->storageReady(),
        .cloudWorkspaceChanging = area->cloudWorkspaceChanging(),
        .hasPreferences = preferences != nullptr,
        .preferencesFailed = preferences && preferences->failed(),
        .preferencesRequireReload = preferences && preferences->requiresReload(),
        .preferencesWriting = preferences && preferences->isWriting(),
    });
    accountShowIf(cloud_, recovery.has_value());
    // Without a recovery the inner widgets keep their last state unseen inside the hidden block.
    // The next recovery sets the notice and all three buttons again, so nothing stale appears.
    if (recovery) {
        accountSetText(cloudNotice_, QString::fromStdString(recovery->notice));
        accountShowIf(retryConnection_, recovery->showsRetryConnection);
        if (retryConnection_->isEnabled() != recovery->retryConnectionEnabled) {
            retryConnection_->setEnabled(recovery->retryConnectionEnabled);
        }
        accountShowIf(retrySave_, recovery->showsRetrySave);
        accountShowIf(reload_, recovery->showsReload);
    }

    refreshReview(*records);

    const auto controller = area->softwareUpdateController();
    // The control and its status need a controller. Without one, the line about disabled updates
    // appears in a testing environment only; elsewhere all three are hidden.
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
    // Texts and buttons shown may have changed what fits.
    profile_->fit();
    aboutRow_->fit();
}

bool SettingsAccountPage::accountActionStacked() const { return profile_->stacked(); }

bool SettingsAccountPage::updateControlStacked() const { return aboutRow_->stacked(); }

// Rebuilds the list only when it differs from the one on show, so an unrelated refresh does not
// replace buttons the user may be pressing. The comparison is by pointer: going from [A, B] to [B]
// removes both entries and builds one for B, while a change inside the same object does not redraw
// its label.
void SettingsAccountPage::refreshReview(const AppMeetingRecords& records) {
    const auto& issues = records.sessionMutationIssues();
    // Set before the early return below, so visibility is settled on every refresh, even when the
    // list is unchanged.
    accountShowIf(review_, !issues.empty());
    if (issues == reviewShown_) return;
    // These shared pointers keep the listed changes alive, so the weak pointers in the click
    // handlers can be locked for as long as their entries are on show.
    reviewShown_ = issues;
    // takeAt() hands over only the layout item, not the widget in it, so both are deleted.
    // Deleting the entry also removes its label and buttons, and with them their connections.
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
        // Captured weakly, so that a button's connection does not itself prolong the life of the
        // change.
        const std::weak_ptr<PreparedSessionMutation> weakIssue = issue;
        // Only navigates to the change's meeting; nothing here marks the change as reviewed.
        connect(open, &QPushButton::clicked, this, [this, weakIssue] {
            auto bound = navigation_.lock();
            auto change = weakIssue.lock();
            if (bound && change) bound->setDestination(ConsoleDestination::meeting(change->sessionID()));
        });
        connect(mark, &QPushButton::clicked, this, [this, weakIssue] {
            if (auto change = weakIssue.lock()) confirmReviewed(change);
        });
    }
}

// Returns at once after opening the question; the answer arrives later through finished(). While
// an alert of either kind is open a further request is ignored, because alert_ can track only one.
void SettingsAccountPage::confirmReload() {
    if (alert_) return;
    alert_ = new NimbraAlert(accountQtext(AccountPolicy::reloadQuestion), QString(), window());
    alert_->setObjectName(QStringLiteral("reloadConfirmation"));
    auto* reload = alert_->addButton(accountQtext(AccountPolicy::reloadTitle), QDialogButtonBox::DestructiveRole);
    auto* keep = alert_->addButton(accountQtext(AccountPolicy::keepChangesTitle), QDialogButtonBox::RejectRole);
    // Enter and Escape both keep the changes, so discarding them takes a deliberate choice of the
    // other button.
    alert_->setDefaultButton(keep);
    alert_->setEscapeButton(keep);
    // With the page as context object, the connection ends with the page, and a late answer cannot
    // reach a destroyed one.
    connect(alert_, &QDialog::finished, this, [this, reload] {
        // The clicked button has to be read before alert_ is cleared. Closing the alert in some
        // other way does not match `reload` and counts as a refusal.
        const bool confirmed = alert_ && alert_->clickedButton() == reload;
        // The alert is still emitting finished() at this point, so it is deleted later, not at
        // once.
        if (alert_) alert_->deleteLater();
        // Cleared by hand because the QPointer resets itself only on the actual deletion; until
        // then a new question would be turned away.
        alert_ = nullptr;
        if (!confirmed) return;
        // Locked only now, since the area may have gone while the question was open.
        if (auto bound = account_.lock()) bound->reloadCloudPreferencesDiscardingChanges();
    });
    alert_->open();
}

// Follows the same course as confirmReload(), but the caller passes a shared pointer it has
// already locked, and Escape leads to Cancel.
void SettingsAccountPage::confirmReviewed(std::shared_ptr<PreparedSessionMutation> change) {
    if (alert_) return;
    alert_ = new NimbraAlert(accountQtext(AccountPolicy::markReviewedQuestion),
                             accountQtext(AccountPolicy::markReviewedMessage), window());
    alert_->setObjectName(QStringLiteral("markReviewedConfirmation"));
    auto* mark = alert_->addButton(accountQtext(AccountPolicy::markReviewedTitle), QDialogButtonBox::AcceptRole);
    auto* cancel = alert_->addButton(accountQtext(AccountPolicy::cancelTitle), QDialogButtonBox::RejectRole);
    alert_->setEscapeButton(cancel);
    // The held change stays alive until the answer, even if it left the list.
    connect(alert_, &QDialog::finished, this, [this, mark, change] {
        const bool confirmed = alert_ && alert_->clickedButton() == mark;
        if (alert_) alert_->deleteLater();
        alert_ = nullptr;
        if (!confirmed) return;
        // The result is dropped on purpose; the entry disappears when a later refresh finds the
        // issue gone from the records' list.
        if (auto bound = records_.lock()) (void)bound->resolveSessionMutationIssue(change);
    });
    alert_->open();
}

} // namespace nimbra::gui

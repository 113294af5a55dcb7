/*
 * Builds a scrolling page once in its constructor and afterwards only updates it: apply() takes a
 * complete input and sets texts, visibility and enabled states on the widgets kept as members.
 * Optional parts are made hidden and carry their own gaps where they can, so showing or hiding one
 * moves the rest without further layout work. Clicks leave through the callbacks in actions_, and
 * an empty callback makes its click do nothing. The recent meetings are the one part whose widgets
 * come and go, in applyRecent(). fitArrangements() runs after each apply() and each resize,
 * because both the contents and the viewport's width decide whether two of the rows lie side by
 * side or stack.
 */
#include "gui/console/HomeView.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "gui/console/HomeRecentMeetingRow.hpp"
#include "gui/look/ActivitySpinner.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PageScroll.hpp"
#include "gui/look/PrimaryButton.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int homeSideInset = 32;
constexpr int homeTopInset = 30;
constexpr int homeBaseSize = 14;
constexpr int homeTitleSize = 27;
constexpr int homeTitleGap = 40;
constexpr int homeCloudSpacing = 10;
constexpr int homeCloudGap = 24;
constexpr int homeCardTitleSize = 22;
constexpr int homeCardSubtitleGap = 8;
constexpr int homeSourcesSize = 13;
constexpr int homeSourcesAbove = 23;
constexpr int homeSourcesBelow = 24;
// The start controls have two spacings: this one side by side, homeStartColumnSpacing when
// fitArrangements() stacks them.
constexpr int homeStartRowSpacing = 16;
constexpr int homeStartReasonGap = 10;
constexpr int homeStartColumnSpacing = 12;
constexpr int homeStartLabelSize = 14;
constexpr int homeStartLabelInset = 7;
constexpr int homeDividerGap = 30;
constexpr int homeSignInDividerAbove = 28;
constexpr int homeSignInSpacing = 22;
constexpr int homeEntryRowSpacing = 24;
constexpr int homeEntryColumnSpacing = 18;
// Added to homeEntryRowSpacing both in the width test and in the real spacing of
// fitArrangements(); the two uses have to agree, or the row would be judged by a gap it does not
// have.
constexpr int homeEntryMinimumGap = 16;
constexpr int homeDescriptionSpacing = 8;
constexpr int homeSectionTitleSize = 17;
constexpr int homeDescriptionSize = 13;
constexpr int homeDetailsSpacing = 10;
constexpr int homeDetailSize = 12;
constexpr int homeLinksSpacing = 12;
constexpr int homeBusySpacing = 8;
constexpr int homeRecentSpacing = 16;
constexpr int homeViewAllSize = 13;
constexpr int homeEmptySymbolSize = 31;
constexpr int homeEmptySpacing = 12;
constexpr int homeEmptyInset = 18;
constexpr int homeEmptyMinimumHeight = 140;
constexpr int homeEmptyTitleSize = 16;

QLabel* homeLabel(const QString& content, const QFont& font, QWidget* parent, bool secondary = false) {
    auto* made = new QLabel(content, parent);
    made->setFont(font);
    if (secondary) made->setPalette(NimbraTheme::secondaryTextPalette(made->palette()));
    return made;
}

// The accessible description tells assistive technology that the label is a heading, which its
// font alone cannot convey.
QLabel* homeHeading(const QString& content, const QFont& font, QWidget* parent) {
    QLabel* made = homeLabel(content, font, parent);
    made->setAccessibleName(content);
    made->setAccessibleDescription(QStringLiteral("heading"));
    return made;
}

QWidget* homeDivider(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    // A plain widget does not paint its palette's Window colour by itself; without this the
    // one-pixel line would be invisible.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, NimbraTheme::stroke());
    line->setPalette(palette);
    line->setAccessibleName(QString());
    return line;
}

// Changes only the text colour of the label's own palette, so its font and its other colours stay
// as they were.
void homeSetOrange(QLabel* homeLabel) {
    QPalette palette = homeLabel->palette();
    palette.setColor(QPalette::WindowText, NimbraTheme::warning());
    homeLabel->setPalette(palette);
}

// The width a row of the visible widgets of `layout` needs side by side.
int homeRowWidth(QBoxLayout* layout, int spacing) {
    // Hidden widgets take no room in the layout and are left out, as are stretches, which have no
    // widget. Visible widgets of 120, 20 and 140 pixels with a spacing of 16 need 280 + 2 × 16 =
    // 312. isHidden() is asked rather than isVisible(), which is false for all of them until the
    // page itself is on screen.
    int width = 0;
    int shown = 0;
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        if (!widget || widget->isHidden()) continue;
        width += widget->sizeHint().width();
        ++shown;
    }
    // With nothing shown the count of gaps would be -1; the lower bound of 0 keeps the result at
    // 0.
    return width + std::max(0, shown - 1) * spacing;
}

void homeCall(const std::function<void()>& action) {
    if (action) action();
}

} // namespace

// Takes the formatter, links and callbacks into the view, since rows and click handlers use them
// long after construction. audioRepair may be null; otherwise it becomes a child of the page. The
// texts and states that depend on input stay at their defaults until the first apply().
HomeView::HomeView(ConsoleDateFormatter dates, std::optional<PolicyLinks> links, HomeActions actions,
                   QWidget* audioRepair, QWidget* parent)
    : QScrollArea(parent), dates_(std::move(dates)), links_(std::move(links)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("homePage"));
    // The content follows the viewport's width, which is what lets the wrapping labels wrap
    // instead of running off to the side.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    PageScroll::apply(*this);
    QPalette ground = viewport()->palette();
    ground.setColor(QPalette::Window, NimbraTheme::background());
    viewport()->setPalette(ground);
    viewport()->setAutoFillBackground(true);

    content_ = new QWidget;
    // Children that set no font of their own, such as the plain buttons, inherit this one.
    content_->setFont(ConsoleLook::font(homeBaseSize));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(homeSideInset, homeTopInset, homeSideInset, homeSideInset);
    column->setSpacing(0);

    // 1. The title.
    QLabel* title = homeHeading(QStringLiteral("Home"), ConsoleLook::font(homeTitleSize, QFont::Bold), content_);
    title->setObjectName(QStringLiteral("homeTitle"));
    column->addWidget(title);
    column->addSpacing(homeTitleGap);

    // 2. The cloud notice.
    cloud_ = new QWidget(content_);
    auto* cloud = new QVBoxLayout(cloud_);
    // The gap below the notice is the container's own bottom margin, so hiding cloud_ removes the
    // gap with it.
    cloud->setContentsMargins(0, 0, 0, homeCloudGap);
    cloud->setSpacing(homeCloudSpacing);
    cloudNotice_ = homeLabel(QString(), TextStyles::font(TextStyle::callout), cloud_);
    cloudNotice_->setObjectName(QStringLiteral("cloudNotice"));
    cloudNotice_->setTextFormat(Qt::PlainText);
    cloudNotice_->setWordWrap(true);
    cloudNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    homeSetOrange(cloudNotice_);
    cloud->addWidget(cloudNotice_);
    retry_ = new QPushButton(QStringLiteral("Retry cloud connection"), cloud_);
    retry_->setObjectName(QStringLiteral("retryCloud"));
    // The callback is looked up in actions_ at the moment of the click, and homeCall() ignores an
    // empty one. The other buttons are wired the same way.
    connect(retry_, &QPushButton::clicked, this, [this] { homeCall(actions_.retryCloud); });
    cloud->addWidget(retry_, 0, Qt::AlignLeft);
    cloud_->hide();
    column->addWidget(cloud_);

    // 3. The start card.
    column->addWidget(homeHeading(QStringLiteral("Start a meeting"), ConsoleLook::font(homeCardTitleSize, QFont::DemiBold),
                              content_));
    column->addSpacing(homeCardSubtitleGap);
    column->addWidget(homeLabel(QStringLiteral("Capture your conversation and keep your notes together."),
                            ConsoleLook::font(homeBaseSize), content_, true));
    column->addSpacing(homeSourcesAbove);
    auto* sourcesRow = new QHBoxLayout;
    sourcesRow->setSpacing(6);
    auto* mic = new QLabel(content_);
    mic->setPixmap(SymbolIcons::icon("mic", NimbraTheme::secondaryText(), homeSourcesSize).pixmap(homeSourcesSize, homeSourcesSize));
    sourcesRow->addWidget(mic);
    sources_ = homeLabel(QString(), ConsoleLook::font(homeSourcesSize), content_, true);
    sources_->setObjectName(QStringLiteral("sourcesLabel"));
    sourcesRow->addWidget(sources_);
    sourcesRow->addStretch(1);
    column->addLayout(sourcesRow);
    column->addSpacing(homeSourcesBelow);

    startControls_ = new QWidget(content_);
    // A QBoxLayout with an explicit direction, because fitArrangements() turns this row into a
    // column when the page is too narrow.
    startRow_ = new QBoxLayout(QBoxLayout::LeftToRight, startControls_);
    startRow_->setContentsMargins(0, 0, 0, 0);
    startRow_->setSpacing(homeStartRowSpacing);
    start_ = new PrimaryButton(ConsoleLook::text(HomePolicy::startMeeting), startControls_);
    start_->setObjectName(QStringLiteral("startButton"));
    QFont startFont = ConsoleLook::font(homeStartLabelSize, QFont::DemiBold);
    start_->setFont(startFont);
    start_->setIcon(SymbolIcons::icon("record.circle", NimbraTheme::background(), homeStartLabelSize));
    start_->setIconSize(QSize(homeStartLabelSize, homeStartLabelSize));
    start_->setContentsMargins(homeStartLabelInset, 0, homeStartLabelInset, 0);
    start_->setAccessibleDescription(ConsoleLook::text(HomePolicy::startHint));
    start_->setToolTip(ConsoleLook::text(HomePolicy::startHint));
    connect(start_, &QPushButton::clicked, this, [this] { homeCall(actions_.start); });
    startRow_->addWidget(start_);
    preparing_ = new ActivitySpinner(ActivitySpinner::small, startControls_);
    preparing_->setObjectName(QStringLiteral("preparationSpinner"));
    // The spinner and the two buttons after it start hidden, so before the first apply() only the
    // start button shows. homeRowWidth() skips hidden widgets, so they do not push the row into a
    // column either.
    preparing_->hide();
    startRow_->addWidget(preparing_);
    cancelPreparation_ = new QPushButton(QStringLiteral("Cancel preparation"), startControls_);
    cancelPreparation_->setObjectName(QStringLiteral("cancelPreparation"));
    cancelPreparation_->hide();
    connect(cancelPreparation_, &QPushButton::clicked, this, [this] { homeCall(actions_.cancelPreparation); });
    startRow_->addWidget(cancelPreparation_);
    openActive_ = new QPushButton(QStringLiteral("Open active session"), startControls_);
    openActive_->setObjectName(QStringLiteral("openActiveSession"));
    openActive_->hide();
    connect(openActive_, &QPushButton::clicked, this, [this] { homeCall(actions_.openActive); });
    startRow_->addWidget(openActive_);
    // Takes up the spare width at the end, so the controls stay together at the left instead of
    // spreading across the page.
    startRow_->addStretch(1);
    column->addWidget(startControls_);
    startReason_ = homeLabel(QString(), ConsoleLook::font(homeSourcesSize), content_, true);
    startReason_->setObjectName(QStringLiteral("startReason"));
    startReason_->setWordWrap(true);
    startReason_->hide();
    // The gap above belongs to the label, so a hidden one leaves none.
    startReason_->setContentsMargins(0, homeStartReasonGap, 0, 0);
    column->addWidget(startReason_);
    if (audioRepair) {
        // Reparenting hands the widget to the page, which deletes it along with its other
        // children; the caller must not delete it after the view is gone.
        audioRepair->setParent(content_);
        column->addWidget(audioRepair);
    }

    // 4. The homeDivider.
    column->addSpacing(homeDividerGap);
    column->addWidget(homeDivider(content_));
    column->addSpacing(homeDividerGap);

    // 5. The sign-in section, with its own homeDivider.
    signInSection_ = new QWidget(content_);
    // The sign-in texts, the closing divider and the gap after it all sit inside this one widget.
    // Hiding it leaves just the divider above between the start card and the recent meetings.
    signInSection_->setObjectName(QStringLiteral("signInSection"));
    auto* section = new QVBoxLayout(signInSection_);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(0);
    entry_ = new QWidget(signInSection_);
    // Like the start row, this one changes direction in fitArrangements(): description and button
    // side by side, or the button underneath.
    entryRow_ = new QBoxLayout(QBoxLayout::LeftToRight, entry_);
    entryRow_->setContentsMargins(0, 0, 0, 0);
    entryRow_->setSpacing(homeEntryRowSpacing);
    auto* description = new QWidget(entry_);
    auto* descriptionColumn = new QVBoxLayout(description);
    descriptionColumn->setContentsMargins(0, 0, 0, 0);
    descriptionColumn->setSpacing(homeDescriptionSpacing);
    descriptionColumn->addWidget(homeHeading(QStringLiteral("Keep your meetings across devices"),
                                         ConsoleLook::font(homeSectionTitleSize, QFont::DemiBold), description));
    signInDescription_ = homeLabel(QString(), ConsoleLook::font(homeDescriptionSize), description, true);
    signInDescription_->setObjectName(QStringLiteral("signInDescription"));
    signInDescription_->setTextFormat(Qt::PlainText);
    signInDescription_->setWordWrap(true);
    descriptionColumn->addWidget(signInDescription_);
    // The stretch of 1 gives the description the spare width, while the button keeps the width it
    // asks for.
    entryRow_->addWidget(description, 1, Qt::AlignTop);
    signIn_ = new QPushButton(entry_);
    signIn_->setObjectName(QStringLiteral("signInButton"));
    signIn_->setIcon(SymbolIcons::icon("person.crop.circle", NimbraTheme::primaryText(), 16));
    connect(signIn_, &QPushButton::clicked, this, [this] { homeCall(actions_.signIn); });
    entryRow_->addWidget(signIn_, 0, Qt::AlignTop);
    section->addWidget(entry_);
    section->addSpacing(homeSignInSpacing);

    auto* details = new QVBoxLayout;
    details->setSpacing(homeDetailsSpacing);
    temporary_ = homeLabel(ConsoleLook::text(HomePolicy::temporarySessionLine), ConsoleLook::font(homeDetailSize), signInSection_, true);
    temporary_->setObjectName(QStringLiteral("temporarySession"));
    temporary_->hide();
    details->addWidget(temporary_);
    if (links_) {
        // Rich text draws anchors in the palette's link colour, not its text colour, so the
        // secondary ink has to be written into each anchor's style.
        const QString ink = NimbraTheme::secondaryText().name(QColor::HexArgb);
        auto* linksRow = new QLabel(signInSection_);
        linksRow->setObjectName(QStringLiteral("policyLinks"));
        linksRow->setTextFormat(Qt::RichText);
        linksRow->setFont(ConsoleLook::font(homeDetailSize));
        linksRow->setPalette(NimbraTheme::secondaryTextPalette(linksRow->palette()));
        linksRow->setText(QStringLiteral("<a href=\"privacy\" style=\"color:%1\">Privacy</a>"
                                         "&nbsp;&nbsp;&nbsp;·&nbsp;&nbsp;&nbsp;"
                                         "<a href=\"terms\" style=\"color:%1\">Terms</a>")
                              .arg(ink));
        linksRow->setAccessibleName(QStringLiteral("Privacy, Terms"));
        linksRow->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // The label only reports the anchor's href and opens nothing itself. "privacy" selects the
        // privacy link and any other value the terms, so a third anchor would need a case of its
        // own here.
        connect(linksRow, &QLabel::linkActivated, this, [this](const QString& which) {
            if (!actions_.openLink || !links_) return;
            actions_.openLink(which == QStringLiteral("privacy") ? links_->privacy : links_->terms);
        });
        details->addWidget(linksRow, 0, Qt::AlignLeft);
    }
    // Holds the spinner, its text and the cancel button together, so that apply() can show or hide
    // the waiting state with one call.
    signingIn_ = new QWidget(signInSection_);
    signingIn_->setObjectName(QStringLiteral("signingInRow"));
    auto* busyRow = new QHBoxLayout(signingIn_);
    busyRow->setContentsMargins(0, 0, 0, 0);
    busyRow->setSpacing(homeBusySpacing);
    auto* busySpinner = new ActivitySpinner(ActivitySpinner::small, signingIn_);
    busySpinner->setAccessibleName(ConsoleLook::text(HomePolicy::signingIn));
    busyRow->addWidget(busySpinner);
    busyRow->addWidget(homeLabel(ConsoleLook::text(HomePolicy::signingIn), TextStyles::font(TextStyle::caption), signingIn_, true));
    // Nothing tells us that the browser's sign-in was abandoned: the user
    // ends the wait here.
    auto* cancelSignIn = new QPushButton(QStringLiteral("Cancel"), signingIn_);
    cancelSignIn->setObjectName(QStringLiteral("cancelSignIn"));
    cancelSignIn->setFlat(true);
    cancelSignIn->setCursor(Qt::PointingHandCursor);
    cancelSignIn->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; }")
                                    .arg(NimbraTheme::accent().name()));
    connect(cancelSignIn, &QPushButton::clicked, this, [this] { homeCall(actions_.cancelSignIn); });
    busyRow->addWidget(cancelSignIn);
    busyRow->addStretch(1);
    signingIn_->hide();
    details->addWidget(signingIn_);
    accountNotice_ = homeLabel(QString(), TextStyles::font(TextStyle::caption), signInSection_);
    accountNotice_->setObjectName(QStringLiteral("accountNotice"));
    accountNotice_->setTextFormat(Qt::PlainText);
    accountNotice_->setWordWrap(true);
    accountNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    homeSetOrange(accountNotice_);
    accountNotice_->hide();
    details->addWidget(accountNotice_);
    section->addLayout(details);
    section->addSpacing(homeSignInDividerAbove);
    section->addWidget(homeDivider(signInSection_));
    section->addSpacing(homeDividerGap);
    signInSection_->hide();
    column->addWidget(signInSection_);

    // 6. Recent meetings.
    auto* recentHeader = new QHBoxLayout;
    recentHeader->setSpacing(homeRecentSpacing);
    recentHeader->addWidget(homeHeading(QStringLiteral("Recent meetings"),
                                    ConsoleLook::font(homeSectionTitleSize, QFont::DemiBold), content_));
    recentHeader->addStretch(1);
    auto* viewAll = new QPushButton(QStringLiteral("View all"), content_);
    viewAll->setObjectName(QStringLiteral("viewAll"));
    viewAll->setFlat(true);
    viewAll->setCursor(Qt::PointingHandCursor);
    viewAll->setFont(ConsoleLook::font(homeViewAllSize));
    viewAll->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; }")
                               .arg(NimbraTheme::accent().name()));
    connect(viewAll, &QPushButton::clicked, this, [this] { homeCall(actions_.viewAll); });
    recentHeader->addWidget(viewAll);
    column->addLayout(recentHeader);
    column->addSpacing(homeRecentSpacing);
    // Holds the placeholder, the rows and the dividers between them. It has no spacing of its own
    // because the rows bring their own vertical insets.
    recentList_ = new QVBoxLayout;
    recentList_->setSpacing(0);
    column->addLayout(recentList_);

    recentEmpty_ = new QWidget(content_);
    recentEmpty_->setObjectName(QStringLiteral("recentEmpty"));
    recentEmpty_->setMinimumHeight(homeEmptyMinimumHeight);
    auto* empty = new QVBoxLayout(recentEmpty_);
    empty->setContentsMargins(0, homeEmptyInset, 0, homeEmptyInset);
    empty->setSpacing(homeEmptySpacing);
    empty->addStretch(1);
    auto* doc = new QLabel(recentEmpty_);
    doc->setPixmap(SymbolIcons::icon("doc", NimbraTheme::secondaryText(), homeEmptySymbolSize)
                       .pixmap(homeEmptySymbolSize, homeEmptySymbolSize));
    empty->addWidget(doc, 0, Qt::AlignHCenter);
    empty->addWidget(homeLabel(QStringLiteral("No meetings yet"), ConsoleLook::font(homeEmptyTitleSize, QFont::Medium),
                           recentEmpty_),
                     0, Qt::AlignHCenter);
    QLabel* emptyDetail =
        homeLabel(QStringLiteral("Your transcripts and notes will appear here after your first meeting."),
              ConsoleLook::font(homeDescriptionSize), recentEmpty_, true);
    emptyDetail->setWordWrap(true);
    emptyDetail->setAlignment(Qt::AlignHCenter);
    empty->addWidget(emptyDetail);
    empty->addStretch(1);
    // The placeholder is the first item and stays in the list for good; rows are added after it,
    // and applyRecent() hides it as soon as there is one.
    recentList_->addWidget(recentEmpty_);
    // Absorbs the height left over in a tall window; without it the sections would be spread
    // apart.
    column->addStretch(1);

    // content_ was made without a parent; from here on the scroll area owns it and deletes it.
    setWidget(content_);
}

HomeView::~HomeView() = default;

// Brings the page in line with input, which describes the full state rather than a change. The
// order matters at the end: fitArrangements() measures visible widgets and their texts, so it has
// to come after the updates above it.
void HomeView::apply(const HomeInput& input) {
    // The cloud notice: signed in, with a problem to show.
    const bool cloudShown = input.signedIn && input.cloudNotice.has_value();
    if (cloudShown) {
        const QString notice = QString::fromStdString(*input.cloudNotice);
        if (cloudNotice_->text() != notice) cloudNotice_->setText(notice);
        // Retrying is offered only while storage is not ready; a notice that arrives with storage
        // ready is shown as text alone. During a workspace change the button stays in place but
        // cannot be pressed.
        retry_->setVisible(!input.storageReady);
        retry_->setEnabled(!input.cloudWorkspaceChanging);
    }
    // The text is not cleared when the notice goes away: the container is hidden, and the next
    // notice overwrites it.
    cloud_->setVisible(cloudShown);

    sources_->setText(ConsoleLook::text(HomePolicy::sourcesLabel(input.computerAudioIncluded)));

    // Which controls are shown and enabled is decided by HomePolicy alone; the lines below copy
    // its answer to the widgets. A rule about starting belongs there, not here.
    const StartControls controls = HomePolicy::startControls(input.start);
    const QString startTitle = QString::fromStdString(controls.startTitle);
    if (start_->text() != startTitle) {
        start_->setText(startTitle);
        start_->setAccessibleName(startTitle);
    }
    start_->setEnabled(controls.startEnabled);
    preparing_->setVisible(controls.progressShown);
    preparing_->setAccessibleName(QString::fromStdString(controls.progressLabel));
    cancelPreparation_->setVisible(controls.cancelShown);
    cancelPreparation_->setEnabled(controls.cancelEnabled);
    openActive_->setVisible(controls.openActiveShown);
    const QString reason = QString::fromStdString(controls.startReason);
    if (startReason_->text() != reason) startReason_->setText(reason);
    startReason_->setVisible(!reason.isEmpty());
    // A screen reader hears the reason on the button itself when there is one. The else branch
    // restores the usual hint, as the old reason would otherwise stay after it no longer applies.
    // The tooltip keeps the hint in both cases.
    if (!reason.isEmpty()) start_->setAccessibleDescription(reason);
    else start_->setAccessibleDescription(ConsoleLook::text(HomePolicy::startHint));

    signInSection_->setVisible(input.offersConsoleSignIn);
    // While sign-in is not offered the hidden widgets keep their old contents. That does no harm,
    // because each call that shows the section refills it first or hides the parts that do not
    // apply.
    if (input.offersConsoleSignIn) {
        const QString description = QString::fromStdString(HomePolicy::signInDescription(input.signIn));
        if (signInDescription_->text() != description) signInDescription_->setText(description);
        signIn_->setText(ConsoleLook::text(HomePolicy::signInButtonLabel(input.signIn.identityProvider)));
        signIn_->setEnabled(input.canSignIn);
        temporary_->setVisible(input.isSessionTemporary);
        // The waiting row, with its cancel button, follows accountBusy alone; the sign-in button
        // above it is governed separately by canSignIn.
        signingIn_->setVisible(input.accountBusy);
        if (input.accountNotice) {
            const QString notice = QString::fromStdString(*input.accountNotice);
            if (accountNotice_->text() != notice) accountNotice_->setText(notice);
        }
        // Set outside the check above so that a notice which has gone is hidden, even though its
        // text remains in the label.
        accountNotice_->setVisible(input.accountNotice.has_value());
    }

    applyRecent(input.sessions);
    fitArrangements();
}

// Shows the first sessions of the list in the order given, at most HomePolicy::recentCount of
// them. First surplus rows and dividers go, then missing ones are added, then the remaining rows
// are refilled; an update with the same number of sessions creates and deletes no widgets.
void HomeView::applyRecent(const MeetingPresentationList& sessions) {
    const std::size_t count = std::min(HomePolicy::recentCount, sessions.size());
    recentEmpty_->setVisible(count == 0);
    // Rows are kept and refilled in place; only their number changes the list.
    while (recent_.size() > count) {
        // Deleting a widget also takes it out of its layout, so only the pointer kept in recent_
        // has to be dropped afterwards.
        delete recent_.back();
        recent_.pop_back();
    }
    // Keeps one divider fewer than rows, and none for an empty list. The 1 is added on the left
    // because count - 1 would wrap around for an unsigned 0. Going from three rows to one, two
    // dividers give 3 > 1 and then 2 > 1, so both are deleted, and the loop ends at 1 > 1.
    while (recentDividers_.size() + 1 > std::max<std::size_t>(count, 1)) {
        delete recentDividers_.back();
        recentDividers_.pop_back();
    }
    while (recent_.size() < count) {
        // A divider goes in before each row except the first. Growing from one row to three
        // appends divider, row, divider, row, so the list never ends in a line.
        if (!recent_.empty()) {
            QWidget* line = homeDivider(content_);
            recentList_->addWidget(line);
            // A child created under a parent that is already on screen starts out hidden, hence
            // the explicit show() here and for the row below.
            line->show();
            recentDividers_.push_back(line);
        }
        auto* row = new HomeRecentMeetingRow(dates_, content_);
        // The row is captured, not its meeting: rows are refilled in place, so the ID has to be
        // read at the click to open what the row shows by then. The row sends the signal itself,
        // so the pointer is valid whenever this runs.
        connect(row, &QAbstractButton::clicked, this, [this, row] {
            if (actions_.openMeeting) actions_.openMeeting(row->meetingID());
        });
        recentList_->addWidget(row);
        row->show();
        recent_.push_back(row);
    }
    // Row i takes session i, so a new meeting at the front shifts the others down by one row each.
    // A row that already holds the same object returns at once.
    for (std::size_t i = 0; i < count; ++i) recent_[i]->apply(sessions.shared(i));
}

// The base class goes first so that the scroll area has settled its content before the rows are
// measured against the viewport.
void HomeView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    fitArrangements();
}

void HomeView::fitArrangements() {
    // The horizontal arrangement when it fits, else the column.
    const int available = viewport()->width() - 2 * homeSideInset;
    // A viewport of 800 leaves 800 - 2 × 32 = 736 for the row. Controls needing 312 stay side by
    // side; below a viewport of 376 they would stack. An exact fit still counts as fitting.
    const bool startFits = homeRowWidth(startRow_, homeStartRowSpacing) <= available;
    startRow_->setDirection(startFits ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    startRow_->setSpacing(startFits ? homeStartRowSpacing : homeStartColumnSpacing);
    startRow_->setAlignment(startFits ? Qt::AlignVCenter : Qt::AlignLeft);
    // Alignment is stored per widget, so each one needs changing along with the direction; the
    // trailing stretch has no widget and is skipped.
    for (int i = 0; i < startRow_->count(); ++i) {
        if (QWidget* widget = startRow_->itemAt(i)->widget())
            startRow_->setAlignment(widget, startFits ? Qt::AlignVCenter : Qt::AlignLeft);
    }
    // Half of the description's one-line width is asked for, because the label wraps and may use
    // about two lines beside the button. A text of 600 and a button of 160 need 300 + 24 + 16 +
    // 160 = 500: they share a row when 736 is available and stack at 476.
    const int entryNeeds = signInDescription_->fontMetrics().horizontalAdvance(signInDescription_->text()) / 2 +
                           homeEntryRowSpacing + homeEntryMinimumGap + signIn_->sizeHint().width();
    const bool entryFits = entryNeeds <= available;
    entryRow_->setDirection(entryFits ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    entryRow_->setSpacing(entryFits ? homeEntryRowSpacing + homeEntryMinimumGap : homeEntryColumnSpacing);
    // Only the button's alignment changes: level with the top of the description in the row, at
    // the left edge in the column.
    entryRow_->setAlignment(signIn_, entryFits ? Qt::AlignTop : Qt::AlignLeft);
}

} // namespace nimbra::gui

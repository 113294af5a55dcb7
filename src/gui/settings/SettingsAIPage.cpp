/*
 * Builds the page's widgets once and afterwards only brings them up to date from the models.
 * reads_ runs refresh(), which reads the assistant, preferences and account areas and hands the
 * open recoveries to rebuildHistory(). A switch writes its preference and then runs the reads
 * again, so it ends up showing what is stored. A recovery's button leads through confirm() to the
 * workspace's resolve(), and leaving the screen or a provider change leads to discardKeyDraft().
 * The models are held weakly and locked for each use, so the page does nothing with one that is
 * gone.
 */
#include "gui/settings/SettingsAIPage.hpp"

#include <algorithm>

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "appcore/settings/SettingsAIPagePolicy.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"
#include "gui/guidance/GuidanceOverlayFactory.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {

namespace AIPolicy = SettingsAIPagePolicy;

constexpr int aiPageSpacing = 24;
constexpr int aiTitleGap = 14;
constexpr int aiRowSpacing = 20;
constexpr int aiServiceStackSpacing = 10;
constexpr int aiModeStackSpacing = 14;
constexpr int aiStatusSpacing = 9;
constexpr int aiDotSize = 7;
constexpr int aiModeTextSpacing = 7;
constexpr int aiButtonSpacing = 10;
constexpr int aiNotesHeadingGap = 12;
constexpr int aiNoteAbove = 6;
constexpr int aiNoteBelow = 20;
constexpr int aiHistorySpacing = 12;
constexpr int aiBlockSpacing = 8;
constexpr int aiFinalGap = 50;
constexpr int aiIconSize = 14;
constexpr int aiMinimumLabels = 160;
constexpr int aiStatusMaximumWidth = 360;

// The length is passed along because a string_view need not end in a null character.
QString aiText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Compares with isHidden(), the widget's own flag, and not with isVisible(), which is also false
// while a parent is hidden. That way the rows are set correctly before the page is first shown.
// Equal values mean that the state is the opposite of the wanted one.
void aiPutShown(QWidget* widget, bool shown) {
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

} // namespace

SettingsAIPage::SettingsAIPage(std::shared_ptr<AppAssistantViews> assistant,
                               std::shared_ptr<AppPreferences> preferences, std::shared_ptr<AppAccount> account,
                               std::shared_ptr<AppNavigation> navigation, QWidget* parent)
    : QWidget(parent), assistant_(assistant), preferences_(preferences), account_(account), navigation_(navigation) {
    setObjectName(QStringLiteral("settingsAIPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(aiPageSpacing);

    QLabel* title = new SettingsPageTitle(aiText(AIPolicy::pageTitle), this);
    // The margin adds to the column's spacing: 14 + 24 leaves 38 pixels below the title.
    title->setContentsMargins(0, 0, 0, aiTitleGap);
    column->addWidget(title);

    // The AI service: its name beside (or above) the status dot and text.
    auto* statusGroup = new QWidget();
    auto* statusRow = new QHBoxLayout(statusGroup);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(aiStatusSpacing);
    dot_ = new QWidget(statusGroup);
    dot_->setObjectName(QStringLiteral("statusDot"));
    dot_->setFixedSize(aiDotSize, aiDotSize);
    statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
    status_ = SettingsPieces::label(QString(), SettingsPieces::detailSize, true, statusGroup);
    status_->setObjectName(QStringLiteral("assistantStatus"));
    statusRow->addWidget(status_, 1);
    column->addWidget(new SettingsAdaptiveRow(
        SettingsPieces::lineLabel(aiText(AIPolicy::serviceTitle), SettingsPieces::bodySize, false, nullptr),
        statusGroup, aiRowSpacing, aiServiceStackSpacing, aiMinimumLabels, this));
    column->addWidget(new SettingsDivider(this));

    // The active mode and the way to the modes page.
    auto* modeTexts = new QWidget();
    auto* texts = new QVBoxLayout(modeTexts);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(aiModeTextSpacing);
    texts->addWidget(
        SettingsPieces::lineLabel(aiText(AIPolicy::activeModeTitle), SettingsPieces::bodySize, false, modeTexts));
    mode_ = SettingsPieces::lineLabel(QString(), SettingsPieces::controlSize, true, modeTexts);
    mode_->setObjectName(QStringLiteral("activeModeName"));
    texts->addWidget(mode_);
    manageModes_ = SettingsPieces::linkButton(aiText(AIPolicy::manageModesTitle), nullptr);
    manageModes_->setObjectName(QStringLiteral("manageModes"));
    manageModes_->setFont(SettingsPieces::font(SettingsPieces::controlSize));
    // A button draws its icon before its text; the reversed direction puts the chevron after it.
    manageModes_->setLayoutDirection(Qt::RightToLeft);
    manageModes_->setIcon(SymbolIcons::icon("chevron.right", NimbraTheme::primaryText(), aiIconSize));
    manageModes_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    connect(manageModes_, &QPushButton::clicked, this, [this] {
        if (auto bound = navigation_.lock()) bound->setDestination(ConsoleDestination::modes());
    });
    column->addWidget(
        new SettingsAdaptiveRow(modeTexts, manageModes_, aiRowSpacing, aiModeStackSpacing, aiMinimumLabels, this));
    column->addWidget(new SettingsDivider(this));

    // On-screen guidance, where the build offers it.
    guidanceGroup_ = new QWidget(this);
    auto* guidance = new QVBoxLayout(guidanceGroup_);
    guidance->setContentsMargins(0, 0, 0, 0);
    guidance->setSpacing(0);
    guidance_ =
        new SettingsToggleRow(aiText(AIPolicy::guidanceTitle), aiText(AIPolicy::guidanceDetail), guidanceGroup_);
    guidance_->setObjectName(QStringLiteral("guidance"));
    // Running the reads after the write also updates the auto-advance row, whose visibility
    // depends on the guidance state. The same write-then-read order serves the other switches.
    connect(guidance_, &SettingsToggleRow::toggledByUser, this, [this](bool on) {
        if (auto bound = preferences_.lock()) bound->setScreenPointerEnabled(on);
        reads_.run();
    });
    guidance->addWidget(guidance_);
    // Kept as a member because refresh() hides this divider together with the auto-advance row;
    // otherwise two dividers would follow each other.
    autoAdvanceRule_ = new SettingsDivider(guidanceGroup_);
    guidance->addWidget(autoAdvanceRule_);
    autoAdvance_ =
        new SettingsToggleRow(aiText(AIPolicy::autoAdvanceTitle), aiText(AIPolicy::autoAdvanceDetail), guidanceGroup_);
    autoAdvance_->setObjectName(QStringLiteral("autoAdvance"));
    connect(autoAdvance_, &SettingsToggleRow::toggledByUser, this, [this](bool on) {
        if (auto bound = preferences_.lock()) bound->setScreenPointerAutoAdvance(on);
        reads_.run();
    });
    guidance->addWidget(autoAdvance_);
    // The closing divider belongs to the group, so it disappears with the group when no guidance
    // is offered.
    guidance->addWidget(new SettingsDivider(guidanceGroup_));
    column->addWidget(guidanceGroup_);

    // The notes preferences saved to the account.
    auto* notes = new QWidget(this);
    auto* notesColumn = new QVBoxLayout(notes);
    notesColumn->setContentsMargins(0, 0, 0, 0);
    notesColumn->setSpacing(0);
    QLabel* heading = SettingsPieces::lineLabel(aiText(AIPolicy::notesHeading), SettingsPieces::bodySize, true, notes);
    heading->setContentsMargins(0, 0, 0, aiNotesHeadingGap);
    notesColumn->addWidget(heading);
    cloudNotes_ = new SettingsToggleRow(aiText(AIPolicy::cloudNotesTitle), aiText(AIPolicy::cloudNotesDetail), notes);
    cloudNotes_->setObjectName(QStringLiteral("cloudNotes"));
    connect(cloudNotes_, &SettingsToggleRow::toggledByUser, this, [this](bool on) {
        if (auto bound = preferences_.lock()) bound->setCloudNotesEnabled(on);
        // A refused change publishes nothing: the switch takes the stored value back.
        reads_.run();
    });
    notesColumn->addWidget(cloudNotes_);
    notesColumn->addWidget(new SettingsDivider(notes));
    notesContext_ =
        new SettingsToggleRow(aiText(AIPolicy::notesContextTitle), aiText(AIPolicy::notesContextDetail), notes);
    notesContext_->setObjectName(QStringLiteral("notesContext"));
    connect(notesContext_, &SettingsToggleRow::toggledByUser, this, [this](bool on) {
        if (auto bound = preferences_.lock()) bound->setNotesContextEnabled(on);
        reads_.run();
    });
    notesColumn->addWidget(notesContext_);
    QLabel* review =
        SettingsPieces::label(aiText(AIPolicy::reviewContextNote), SettingsPieces::detailSize, true, notes);
    review->setContentsMargins(0, aiNoteAbove, 0, aiNoteBelow);
    notesColumn->addWidget(review);
    notesColumn->addWidget(new SettingsDivider(notes));
    column->addWidget(notes);

    // The assistant's notice.
    noticeRow_ = new QWidget(this);
    auto* noticeLine = new QHBoxLayout(noticeRow_);
    noticeLine->setContentsMargins(0, 0, 0, 0);
    noticeLine->setSpacing(aiBlockSpacing);
    auto* noticeSymbol = new QLabel(noticeRow_);
    noticeSymbol->setPixmap(SymbolIcons::icon("info.circle", NimbraTheme::warning(), aiIconSize).pixmap(aiIconSize));
    noticeLine->addWidget(noticeSymbol, 0, Qt::AlignTop);
    notice_ = SettingsPieces::label(QString(), SettingsPieces::detailSize, false, noticeRow_);
    notice_->setObjectName(QStringLiteral("assistantNotice"));
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    SettingsPieces::setTextColour(notice_, SettingsPieces::noticeColour());
    noticeLine->addWidget(notice_, 1);
    column->addWidget(noticeRow_);

    // History recoveries awaiting review.
    history_ = new QWidget(this);
    history_->setObjectName(QStringLiteral("historyReview"));
    historyBlocks_ = new QVBoxLayout(history_);
    historyBlocks_->setContentsMargins(0, 0, 0, 0);
    historyBlocks_->setSpacing(aiHistorySpacing);
    // The heading must stay the first item of this layout: rebuildHistory() removes everything
    // after index 0.
    historyBlocks_->addWidget(SettingsPieces::lineLabel(aiText(AIPolicy::historyReviewHeading),
                                                        SettingsPieces::controlSize, false, history_, QFont::DemiBold));
    column->addWidget(history_);

    QLabel* independence =
        SettingsPieces::label(aiText(AIPolicy::independenceNote), SettingsPieces::detailSize, true, this);
    column->addWidget(independence);
    QLabel* saves = SettingsPieces::label(aiText(AIPolicy::savesToAccountNote), SettingsPieces::detailSize, true, this);
    // The column already puts 24 pixels above this label, so a margin of 50 - 24 = 26 makes the
    // whole gap 50.
    saves->setContentsMargins(0, aiFinalGap - aiPageSpacing, 0, 0);
    column->addWidget(saves);
    column->addStretch(1);

    // The baseline for noticing a provider change. Without a workspace it stays empty, and the
    // first refresh that finds one records its provider without discarding anything.
    if (assistant && assistant->assistantWorkspace()) provider_ = assistant->assistantWorkspace()->selectedProvider();
    reads_.run();
}

// The reads are cancelled first, so that discarding the draft below does not lead back into
// refresh() on a page being destroyed.
SettingsAIPage::~SettingsAIPage() {
    reads_.cancel();
    for (auto* row : {guidance_, autoAdvance_, cloudNotes_, notesContext_}) {
        // The rows are child widgets and are destroyed by QWidget's destructor, after this class's
        // members are gone. A signal sent that late would otherwise run a lambda that uses those
        // members.
        QObject::disconnect(row, nullptr, this, nullptr);
    }
    // Needed here because a hide event sent from QWidget's destructor no longer reaches this
    // class's override.
    leave();
    if (confirmation_) confirmation_->deleteLater();
}

void SettingsAIPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    onScreen_ = true;
}

void SettingsAIPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    leave();
}

void SettingsAIPage::leave() {
    // Once per time on screen: a page hidden and then destroyed discards once.
    if (!onScreen_) return;
    // Cleared before the discard, so that a nested call finds the work already done.
    onScreen_ = false;
    discardKeyDraft();
}

void SettingsAIPage::discardKeyDraft() {
    auto assistant = assistant_.lock();
    if (!assistant || !assistant->assistantWorkspace()) return;
    // Counts only the requests that reach a workspace, whether or not the draft accepts them.
    ++discards_;
    // A refusal (key work still pending) is the draft model's own notice.
    (void)assistant->assistantWorkspace()->credentialDraft()->discard();
}

// Needs all three areas. If one is gone, the page keeps what it last showed. The method may run at
// every announcement, so most setters are guarded by a comparison with the present state.
void SettingsAIPage::refresh() {
    auto assistant = assistant_.lock();
    auto preferences = preferences_.lock();
    auto account = account_.lock();
    if (!assistant || !preferences || !account) return;
    const auto& workspace = assistant->assistantWorkspace();

    const QString status = QString::fromStdString(assistant->assistantStatusDescription());
    // The minimum width follows the text: a status 200 pixels wide gets 202, while one of 500 is
    // held at 360, so that a long status cannot force the page wider.
    if (status_->text() != status) {
        status_->setText(status);
        // Beside the name it keeps to one line while the row has room.
        status_->setMinimumWidth(std::min(status_->fontMetrics().horizontalAdvance(status) + 2, aiStatusMaximumWidth));
    }
    // Without a workspace the dot takes the warning colour, as it does for a readiness the policy
    // does not accent.
    const bool accent = workspace && AIPolicy::statusDotIsAccent(workspace->readiness());
    const QColor dot = accent ? NimbraTheme::accent() : NimbraTheme::warning();
    // The radius is an integer division: 7 / 2 gives 3 pixels.
    dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(dot.name()).arg(aiDotSize / 2));
    dot_->setProperty("accent", accent);

    const QString mode =
        assistant->modeLibrary() ? QString::fromStdString(assistant->modeLibrary()->activeModeName()) : QString();
    if (mode_->text() != mode) mode_->setText(mode);

    // One value decides the whole group: none hides it, unavailable leaves the guidance row
    // visible but disabled with a different detail text, and only guidanceAndAutoAdvance adds the
    // second row and its divider.
    const SettingsGuidanceRows rows = AIPolicy::guidanceRows(SettingsGuidanceInput::of(*account, *preferences));
    aiPutShown(guidanceGroup_, rows != SettingsGuidanceRows::none);
    const bool unavailable = rows == SettingsGuidanceRows::unavailable;
    guidance_->setDetail(aiText(unavailable ? guidance::unavailableText : AIPolicy::guidanceDetail));
    // The toggle is wrong exactly when enabled equals unavailable: both true means it must be
    // disabled, both false that it must be enabled.
    if (guidance_->toggle()->isEnabled() == unavailable) guidance_->toggle()->setEnabled(!unavailable);
    // While guidance is unavailable the switch shows off, whatever the stored preference says.
    guidance_->setOn(!unavailable && preferences->screenPointerEnabled());
    const bool autoAdvance = rows == SettingsGuidanceRows::guidanceAndAutoAdvance;
    aiPutShown(autoAdvanceRule_, autoAdvance);
    aiPutShown(autoAdvance_, autoAdvance);
    autoAdvance_->setOn(preferences->screenPointerAutoAdvance());

    cloudNotes_->setOn(preferences->cloudNotesEnabled());
    notesContext_->setOn(preferences->notesContextEnabled());

    const std::optional<std::string> notice = workspace ? workspace->globalNotice() : std::nullopt;
    // When the notice ends only the row is hidden; the label keeps its old text until a different
    // notice arrives.
    aiPutShown(noticeRow_, notice.has_value());
    if (notice && notice_->text() != QString::fromStdString(*notice)) notice_->setText(QString::fromStdString(*notice));

    // No workspace counts as no recoveries, which empties and hides the history.
    const auto issues =
        workspace ? workspace->unresolvedRecoveryIssues() : std::vector<std::shared_ptr<AssistantWriteIssue>>{};
    rebuildHistory(issues);

    // A provider change while the page is shown drops the key draft typed for the old one.
    if (workspace) {
        const AssistantProviderKind provider = workspace->selectedProvider();
        // A change made while the page is off screen is only recorded, since the draft was already
        // discarded on leaving. Recording it also keeps the next refresh on screen from taking the
        // old difference for a new change.
        if (provider_ && *provider_ != provider && onScreen_) discardKeyDraft();
        provider_ = provider;
    }
}

// Visibility is settled before the early return, and the blocks are rebuilt only if the ordered
// ids differ: going from a, b to b rebuilds, as does b, a, while the same list keeps its buttons.
void SettingsAIPage::rebuildHistory(const std::vector<std::shared_ptr<AssistantWriteIssue>>& issues) {
    std::vector<std::string> ids;
    for (const auto& issue : issues)
        ids.push_back(issue->id().description());
    aiPutShown(history_, !issues.empty());
    if (ids == historyIDs_) return;
    historyIDs_ = ids;
    // The list changes rarely (a recovery resolved or found): its blocks are made anew.
    while (historyBlocks_->count() > 1) {
        // takeAt() shifts the later items down, so index 1 is the next block each time and the
        // loop ends with the heading alone. It hands over the layout item but not the widget, so
        // both are disposed of. The widget goes through deleteLater() because a rebuild may run
        // while one of its signals is being handled.
        QLayoutItem* item = historyBlocks_->takeAt(1);
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // These pointers lead into the blocks just scheduled for deletion, so they must go before the
    // new ones are added.
    markButtons_.clear();
    for (const auto& issue : issues) {
        auto* block = new QWidget(history_);
        auto* stack = new QVBoxLayout(block);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(aiBlockSpacing);
        QLabel* sentence =
            SettingsPieces::label(QString::fromStdString(AIPolicy::recoverySentence(issue->recoveryKind())),
                                  SettingsPieces::detailSize, false, block);
        SettingsPieces::setTextColour(sentence, SettingsPieces::noticeColour());
        stack->addWidget(sentence);
        auto* mark = new QPushButton(aiText(AIPolicy::markReviewedTitle), block);
        mark->setObjectName(QStringLiteral("markReviewed"));
        mark->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The lambda holds a shared reference, so the issue lives at least as long as its button's
        // connection.
        connect(mark, &QPushButton::clicked, this, [this, issue] { confirm(issue); });
        stack->addWidget(mark, 0, Qt::AlignLeft);
        markButtons_.push_back(mark);
        historyBlocks_->addWidget(block);
        // A child created under a parent that is already visible starts hidden. This matters for
        // blocks made by a later refresh, not for those made in the constructor.
        block->show();
    }
}

// One confirmation at a time: a click while a box is open is ignored, and resolving_ keeps naming
// the issue of the open one. The outcome arrives through the two connections below, since open()
// returns at once. A null issue still gets a box, but accepting it resolves nothing.
void SettingsAIPage::confirm(const std::shared_ptr<AssistantWriteIssue>& issue) {
    if (confirmation_) return;
    resolving_ = issue;
    auto* box = new NimbraAlert(aiText(AIPolicy::confirmationTitle),
                                QString::fromStdString(AIPolicy::confirmationMessage(
                                    issue ? issue->recoveryKind() : std::nullopt,
                                    issue ? issue->id().description() : std::string())),
                                this);
    box->setObjectName(QStringLiteral("historyConfirmation"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* mark = box->addButton(aiText(AIPolicy::markReviewedTitle), QDialogButtonBox::AcceptRole);
    // Escape takes the Cancel path: the box finishes and no issue is resolved.
    box->setEscapeButton(cancel);
    // The box finishes before a button's own handlers run: the issue is
    // captured here, not read from the page's state afterwards.
    connect(mark, &QPushButton::clicked, this, [this, issue] {
        auto assistant = assistant_.lock();
        if (assistant && issue && assistant->assistantWorkspace()) {
            (void)assistant->assistantWorkspace()->resolve(issue);
        }
    });
    // finished comes for both buttons, so the page's state is reset here and not in the button's
    // handler. The box is sending this signal itself, hence deleteLater() instead of a direct
    // delete.
    connect(box, &QDialog::finished, this, [this, box] {
        resolving_.reset();
        // Clears the pointer only if it still names this box.
        if (confirmation_ == box) confirmation_ = nullptr;
        box->deleteLater();
    });
    confirmation_ = box;
    box->open();
}

} // namespace nimbra::gui

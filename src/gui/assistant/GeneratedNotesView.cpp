/*
 * Builds one meeting's notes area once, then brings it in line with each new state. A refresh
 * reads the app areas, lets the notes policy turn them into a plain state and hands that to apply,
 * which sets the fixed widgets and passes the two lists to placeChanges and placeVersions. Those
 * compare the new list with the blocks already shown, keep matching ones, build new ones and
 * delete the rest. Clicks go the other way: they send commands or write the preference and leave
 * the display to the next state. The editor sheet and the review alert are each limited to one at
 * a time.
 */
#include "gui/assistant/GeneratedNotesView.hpp"

#include <algorithm>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppMeetingRecords.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/assistant/AssistantNotesCommands.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "gui/assistant/AssistantNotesWidgets.hpp"
#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/assistant/DisclosureButton.hpp"
#include "gui/assistant/GeneratedNotesEditor.hpp"
#include "gui/assistant/GroundedNotesContent.hpp"
#include "gui/look/ButtonRow.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

namespace {

namespace NotesTexts = AssistantNotesPolicy;
using AssistantNotesWidgets::literalTitle;
using AssistantNotesWidgets::notesLabel;

// Installs the layout on the widget, which owns it from then on, so the widget must not have a
// layout yet. Margins are zero because these stacks are nested, and default margins would indent
// every level a little further.
QVBoxLayout* notesStack(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

BusyIndicator* notesProgress(QWidget* parent) {
    auto* progress = new BusyIndicator(parent);
    progress->setObjectName(QStringLiteral("notesProgress"));
    AssistantNotesWidgets::secondary(progress);
    return progress;
}

// A push button inside a dialog is auto-default unless told otherwise, and Return could then press
// it. Switching that off keeps these buttons to deliberate clicks wherever the view is placed.
QPushButton* notesButton(std::string_view title, const char* name, QWidget* parent) {
    auto* pushButton = new QPushButton(literalTitle(title), parent);
    pushButton->setObjectName(QLatin1String(name));
    pushButton->setAutoDefault(false);
    return pushButton;
}

// Without a text only the row is hidden and the label keeps its old words, so "A", then nothing,
// then "A" again never calls setText. The row may be the label itself, as it is for the hint.
void showNotesText(QLabel* label, const std::optional<std::string>& text, QWidget* row) {
    row->setVisible(text.has_value());
    if (text && label->text() != AssistantNotesWidgets::qText(*text)) label->setText(AssistantNotesWidgets::qText(*text));
}

} // namespace

// The widgets are created in the order they appear from top to bottom, with empty texts where the
// state supplies the words. The first state is applied only at the very end, because apply
// dereferences every one of these widgets.
GeneratedNotesView::GeneratedNotesView(const AppAreas& areas, MeetingPresentation meeting, QWidget* parent,
                                       TitleDateFormat format)
    : QWidget(parent), assistant_(areas.assistant), meetings_(areas.meetings), records_(areas.records),
      preferences_(areas.preferences), account_(areas.account), meeting_(std::move(meeting)),
      format_(std::move(format)) {
    setObjectName(QStringLiteral("generatedNotesView"));
    QVBoxLayout* column = notesStack(this, 18);

    // Header.
    auto* header = new QHBoxLayout();
    auto* title = new QLabel(AssistantNotesWidgets::qText(NotesTexts::title), this);
    title->setFont(TextStyles::font(TextStyle::headline));
    header->addWidget(title);
    header->addStretch(1);
    generate_ = notesButton(NotesTexts::generateTitle, "generateNotes", this);
    generate_->setIcon(SymbolIcons::icon("sparkles", NimbraTheme::accent()));
    connect(generate_, &QPushButton::clicked, this, [this] {
        if (assistant_) AssistantNotesCommands::generateNotes(*assistant_, *account_, *preferences_, meeting_.id);
    });
    header->addWidget(generate_);
    column->addLayout(header);

    // The account-wide preference, not this meeting's.
    includeNotes_ = new QCheckBox(literalTitle(NotesTexts::includeNotesTitle), this);
    includeNotes_->setObjectName(QStringLiteral("includeSavedNotes"));
    includeNotes_->setFont(TextStyles::font(TextStyle::callout));
    // The toggled signal also fires when code changes the box, so the handler writes only a value
    // that differs from the stored one. A box that merely catches up with the preference causes no
    // second write.
    connect(includeNotes_, &QCheckBox::toggled, this, [this](bool on) {
        if (preferences_ && preferences_->notesContextEnabled() != on) preferences_->setNotesContextEnabled(on);
    });
    column->addWidget(includeNotes_);

    saveNotesHint_ = notesLabel(NotesTexts::saveNotesHint, TextStyle::caption, this);
    saveNotesHint_->setObjectName(QStringLiteral("saveNotesHint"));
    AssistantNotesWidgets::secondary(saveNotesHint_);
    column->addWidget(saveNotesHint_);
    hint_ = notesLabel("", TextStyle::caption, this);
    hint_->setObjectName(QStringLiteral("notesHint"));
    AssistantNotesWidgets::secondary(hint_);
    column->addWidget(hint_);

    // Pending.
    pendingRow_ = new QWidget(this);
    pendingRow_->setObjectName(QStringLiteral("notesPendingRow"));
    auto* pendingLayout = new QHBoxLayout(pendingRow_);
    pendingLayout->setContentsMargins(0, 0, 0, 0);
    pendingLayout->addWidget(notesProgress(pendingRow_));
    QLabel* preparing = notesLabel(NotesTexts::preparingLine, TextStyle::caption, pendingRow_);
    AssistantNotesWidgets::secondary(preparing);
    pendingLayout->addWidget(preparing);
    pendingLayout->addStretch(1);
    QPushButton* cancelPending = notesButton(NotesTexts::cancelTitle, "cancelPendingNotes", pendingRow_);
    // The row is built once but the pending request changes, so the handler reads pending_ at the
    // moment of the click instead of capturing an identity. With nothing pending the click does
    // nothing.
    connect(cancelPending, &QPushButton::clicked, this, [this] {
        if (assistant_ && pending_) assistant_->dispatchCancelAssistant(*pending_);
    });
    pendingLayout->addWidget(cancelPending);
    column->addWidget(pendingRow_);

    // The meeting's notice.
    ownerNoticeRow_ = new QWidget(this);
    ownerNoticeRow_->setObjectName(QStringLiteral("notesOwnerNotice"));
    auto* ownerLayout = new QHBoxLayout(ownerNoticeRow_);
    ownerLayout->setContentsMargins(0, 0, 0, 0);
    // symbolRow returns the whole row and hands back its text label through the last argument;
    // apply later fills that label and shows or hides the outer row. The stretch of 1 gives the
    // text the spare width, and the top alignment keeps the button beside the first line when the
    // text grows taller.
    ownerLayout->addWidget(AssistantNotesWidgets::symbolRow("info.circle", "", NimbraTheme::warning(),
                                                            TextStyle::caption, ownerNoticeRow_, &ownerNotice_),
                           1, Qt::AlignTop);
    QPushButton* dismiss = notesButton(NotesTexts::dismissTitle, "dismissNotesNotice", ownerNoticeRow_);
    dismiss->setFont(TextStyles::font(TextStyle::caption));
    connect(dismiss, &QPushButton::clicked, this, [this] {
        if (assistant_) assistant_->assistantWorkspace()->dismissNotice(AssistantOwner::meeting(meeting_.id));
    });
    ownerLayout->addWidget(dismiss, 0, Qt::AlignTop);
    column->addWidget(ownerNoticeRow_);

    // The workspace's notice: this area's own refusals land here.
    globalNoticeRow_ = AssistantNotesWidgets::symbolRow("info.circle", "", NimbraTheme::warning(), TextStyle::caption,
                                                        this, &globalNotice_);
    globalNoticeRow_->setObjectName(QStringLiteral("notesGlobalNotice"));
    column->addWidget(globalNoticeRow_);

    // Unconfirmed notes changes.
    changesBox_ = new QWidget(this);
    // This stack stays empty until placeChanges fills it. That method casts the box's layout to
    // QVBoxLayout, so the box has to keep a layout of this type.
    notesStack(changesBox_, 18);
    column->addWidget(changesBox_);

    // Versions.
    currentBox_ = new QWidget(this);
    currentBox_->setObjectName(QStringLiteral("currentVersion"));
    notesStack(currentBox_, 0);
    column->addWidget(currentBox_);
    earlierBox_ = new QWidget(this);
    earlierBox_->setObjectName(QStringLiteral("earlierVersions"));
    // The 12 above the list replaces the zero margin that notesStack has just set, so the order of
    // the two calls matters. The box is made before its toggle because the toggle needs it as an
    // argument, yet the toggle is added to the column first and so sits above it.
    notesStack(earlierBox_, 20)->setContentsMargins(0, 12, 0, 0);
    earlierToggle_ = AssistantNotesWidgets::disclosure(NotesTexts::earlierVersionsTitle, earlierBox_, this);
    earlierToggle_->setObjectName(QStringLiteral("earlierVersionsToggle"));
    column->addWidget(earlierToggle_, 0, Qt::AlignLeft);
    column->addWidget(earlierBox_);
    emptyLine_ = notesLabel(NotesTexts::emptyLine, TextStyle::callout, this);
    emptyLine_->setObjectName(QStringLiteral("notesEmptyLine"));
    AssistantNotesWidgets::secondary(emptyLine_);
    column->addWidget(emptyLine_);
    // The stretch takes all spare height at the bottom, so the parts stay together at the top when
    // the area is taller than its content.
    column->addStretch(1);

    // refresh dereferences the assistant, the meeting list, the preferences and the records
    // without checking them, so it may run only with a model. Without one, a default state gives
    // the widgets a defined look until the owner calls apply.
    if (assistant_) {
        reads_.run();
    } else {
        apply(AssistantNotesAreaState{});
    }
}

// The area's own widgets go with it as Qt children. The editor sheet and the alert are given the
// window as parent instead; the alert's handlers use this view as their context, so Qt disconnects
// them when the view goes.
GeneratedNotesView::~GeneratedNotesView() = default;

// Defined here because turning the guarded pointer into a plain one needs the complete editor
// type, which the header only declares. The result is null once the sheet has deleted itself.
GeneratedNotesEditor* GeneratedNotesView::editorSheet() const { return editor_; }

// The meeting is updated before the state is computed, so the policy sees the current phase and
// revisions. When the list no longer holds the meeting, the last known copy stays in use.
void GeneratedNotesView::refresh() {
    // The meeting as the console lists it now (its phase and revisions move).
    if (const MeetingPresentation* listed = meetings_->sessions().find(meeting_.id)) meeting_ = *listed;
    apply(AssistantNotesPolicy::area(AssistantNotesAreaInput::read(*assistant_, *preferences_, *records_, meeting_)));
}

// Works through the toggle and not the box, because placeVersions reads the toggle on each pass
// and would otherwise hide the box again.
void GeneratedNotesView::expandEarlierVersions() { earlierToggle_->setChecked(true); }

// Safe to repeat with the same state: fixed parts are set to the same values and the lists keep
// their widgets. The pending identity is stored here for the cancel button, which looks it up when
// clicked.
void GeneratedNotesView::apply(const AssistantNotesAreaState& state) {
    generate_->setEnabled(state.generateEnabled);
    if (includeNotes_->isChecked() != state.notesContextEnabled) {
        // setChecked would emit toggled, and its handler would treat the new state as the user's
        // choice. For example, applying a state with the value true while the preference holds
        // false would write true into the preference. The blocker ends with this scope, so real
        // clicks are heard again.
        const QSignalBlocker quiet(includeNotes_);
        includeNotes_->setChecked(state.notesContextEnabled);
    }
    saveNotesHint_->setVisible(state.showsSaveNotesHint);
    showNotesText(hint_, state.hint, hint_);
    pending_ = state.pendingRequest;
    pendingRow_->setVisible(state.pendingRequest.has_value());
    showNotesText(ownerNotice_, state.ownerNotice, ownerNoticeRow_);
    showNotesText(globalNotice_, state.globalNotice, globalNoticeRow_);
    placeChanges(state.changes);
    placeVersions(state.versions);
    emptyLine_->setVisible(state.showsEmptyLine);
}

// Matches blocks by key. With A and B shown and a new list of B and C, B moves from changes_ to
// kept, C is built, and A, the only one left in changes_, is deleted. A key that occurs twice in
// the new list gets a second block, since its first match has already been taken out.
void GeneratedNotesView::placeChanges(const std::vector<AssistantNotesChange>& changes) {
    auto* layout = static_cast<QVBoxLayout*>(changesBox_->layout());
    std::vector<std::pair<std::string, QWidget*>> kept;
    for (const AssistantNotesChange& change : changes) {
        auto found = std::find_if(changes_.begin(), changes_.end(), [&](const auto& shown) {
            return shown.first == change.key;
        });
        QWidget* block = nullptr;
        if (found != changes_.end()) {
            // The pointer is copied out before the erase, which invalidates the iterator. Taking
            // the entry out of changes_ is also what saves the block from the deletion after the
            // loop.
            block = found->second;
            changes_.erase(found);
        } else {
            block = new QWidget(changesBox_);
            block->setObjectName(QStringLiteral("unconfirmedNotesChange"));
            QVBoxLayout* lines = notesStack(block, 8);
            lines->addWidget(AssistantNotesWidgets::symbolRow("exclamationmark.circle", NotesTexts::unconfirmedChangeLine,
                                                              NimbraTheme::warning(), TextStyle::caption, block));
            auto* row = new QHBoxLayout();
            QPushButton* repair = notesButton(NotesTexts::repairTitle, "repairNotesChange", block);
            repair->setFont(TextStyles::font(TextStyle::caption));
            QPushButton* reviewed = notesButton(NotesTexts::markReviewedTitle, "markNotesChangeReviewed", block);
            reviewed->setFont(TextStyles::font(TextStyle::caption));
            // Both handlers hold their own shared reference, so the issue lives as long as the
            // block's buttons do, even after the state that brought it is gone.
            const std::shared_ptr<AssistantWriteIssue> issue = change.issue;
            connect(repair, &QPushButton::clicked, this, [this, issue] {
                if (assistant_ && issue) AssistantNotesCommands::repair(*assistant_, issue);
            });
            connect(reviewed, &QPushButton::clicked, this, [this, issue] {
                if (issue) openReview(issue);
            });
            row->addWidget(repair);
            row->addWidget(reviewed);
            row->addStretch(1);
            lines->addLayout(row);
        }
        // Taking each block out and appending it again makes the layout follow the order of the
        // new list, whether the block is old or new. removeWidget neither deletes nor hides a
        // block, and does nothing for one not yet in the layout.
        layout->removeWidget(block);
        layout->addWidget(block);
        block->show();
        kept.emplace_back(change.key, block);
    }
    for (auto& [key, gone] : changes_) delete gone;
    changes_ = std::move(kept);
    // A hidden box takes no place in the column, so an empty list does not leave a doubled gap of
    // 18 between its neighbours.
    changesBox_->setVisible(!changes_.empty());
}

// The first version is the current one and the rest are earlier ones, and the two groups never
// share widgets. When the list goes from r1 to r2, r1, the widget of r1 is deleted from the
// current box, r2 is built there, and r1 is built anew in the earlier box, now with its time line.
void GeneratedNotesView::placeVersions(const std::vector<AssistantNotesVersion>& versions) {
    // Records are compared by address, not by content, which relies on a changed record arriving
    // as a new object. Shown holds a reference to its record, so that address cannot be reused by
    // another one while the entry exists. The sources flag is compared separately because it can
    // change while the record stays the same.
    const auto same = [](const Shown& shown, const AssistantNotesVersion& version) {
        return shown.record == version.record && shown.sourcesChanged == version.sourcesChanged;
    };
    // The current version.
    if (versions.empty()) {
        if (current_) delete current_->widget;
        current_.reset();
    } else if (!current_ || !same(*current_, versions.front())) {
        if (current_) delete current_->widget;
        const AssistantNotesVersion& version = versions.front();
        current_ = Shown{version.record->identity(), version.record, version.sourcesChanged,
                         versionWidget(version, false, currentBox_)};
        currentBox_->layout()->addWidget(current_->widget);
        // Made while the area shows: shown now, not on a later event.
        current_->widget->show();
    }
    currentBox_->setVisible(current_.has_value());

    // The earlier ones, newest first; an unchanged entry keeps its widgets.
    auto* layout = static_cast<QVBoxLayout*>(earlierBox_->layout());
    std::vector<Shown> kept;
    // Starts at 1 because entry 0 is the current version. With no version or just one the loop
    // does not run, and everything left in earlier_ is deleted below.
    for (std::size_t i = 1; i < versions.size(); ++i) {
        const AssistantNotesVersion& version = versions[i];
        auto found = std::find_if(earlier_.begin(), earlier_.end(), [&](const Shown& shown) {
            return same(shown, version);
        });
        if (found != earlier_.end()) {
            kept.push_back(*found);
            earlier_.erase(found);
        } else {
            kept.push_back(Shown{version.record->identity(), version.record, version.sourcesChanged,
                                 versionWidget(version, true, earlierBox_)});
        }
        layout->removeWidget(kept.back().widget);
        layout->addWidget(kept.back().widget);
        kept.back().widget->show();
    }
    for (const Shown& gone : earlier_) delete gone.widget;
    earlier_ = std::move(kept);
    earlierToggle_->setVisible(!earlier_.empty());
    // The box needs both an entry to show and an open toggle. The toggle keeps its checked state
    // while hidden, so a list that empties and fills again comes back as the user left it.
    earlierBox_->setVisible(!earlier_.empty() && earlierToggle_->isChecked());
}

// Builds the entry from top to bottom but does not place it; placeVersions adds it to a layout and
// shows it. The version is only borrowed during the build, so handlers copy the identity they
// need. The notes kind dereferences the record's generated notes, so it must be given only to a
// record that has them.
QWidget* GeneratedNotesView::versionWidget(const AssistantNotesVersion& version, bool earlier, QWidget* parent) {
    const AssistantRequestRecord& record = *version.record;
    auto* entry = new QWidget(parent);
    entry->setObjectName(earlier ? QStringLiteral("earlierVersion") : QStringLiteral("version"));
    QVBoxLayout* entryLines = notesStack(entry, 10);
    if (earlier) {
        QLabel* time =
            notesLabel(AssistantNotesPolicy::versionTime(record.context().createdAt, format_), TextStyle::caption, entry);
        time->setObjectName(QStringLiteral("versionTime"));
        AssistantNotesWidgets::secondary(time);
        entryLines->addWidget(time);
    }

    auto* body = new QWidget(entry);
    entryLines->addWidget(body);
    if (version.kind == AssistantNotesVersionKind::notes) {
        QVBoxLayout* lines = notesStack(body, 16);
        // Edited mark, export and edit.
        auto* row = new QHBoxLayout();
        if (version.editedText) {
            QLabel* edited = notesLabel(NotesTexts::editedNotesLabel, TextStyle::caption, body);
            edited->setFont(TextStyles::font(TextStyle::caption, QFont::Medium));
            edited->setObjectName(QStringLiteral("editedNotesLabel"));
            AssistantNotesWidgets::secondary(edited);
            row->addWidget(edited);
        }
        row->addStretch(1);
        // The button has no action of its own: with the instant popup a press opens the menu at
        // once. Its two entries call the same export and differ only in the flag, true for
        // Markdown and false for plain text.
        auto* exportButton = new QToolButton(body);
        exportButton->setObjectName(QStringLiteral("exportNotes"));
        exportButton->setText(literalTitle(NotesTexts::exportTitle));
        exportButton->setFont(TextStyles::font(TextStyle::caption));
        exportButton->setIcon(SymbolIcons::icon("square.and.arrow.up", NimbraTheme::primaryText()));
        exportButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        exportButton->setPopupMode(QToolButton::InstantPopup);
        exportButton->setAccessibleName(AssistantNotesWidgets::qText(NotesTexts::exportAccessibleName));
        auto* menu = new QMenu(exportButton);
        const AssistantRequestIdentity identity = record.identity();
        menu->addAction(literalTitle(NotesTexts::markdownTitle), this, [this, identity] {
            if (assistant_) assistant_->exportGeneratedNotes(identity, true);
        });
        menu->addAction(literalTitle(NotesTexts::plainTextTitle), this, [this, identity] {
            if (assistant_) assistant_->exportGeneratedNotes(identity, false);
        });
        exportButton->setMenu(menu);
        row->addWidget(exportButton);
        QPushButton* edit = notesButton(NotesTexts::editNotesTitle, "editNotes", body);
        edit->setFont(TextStyles::font(TextStyle::caption));
        connect(edit, &QPushButton::clicked, this, [this, identity] { openEditor(identity); });
        row->addWidget(edit);
        // A tool button and a push button get different natural heights from the style, so they
        // are evened out to sit level in the row.
        ButtonRow::matchHeights({exportButton, edit});
        lines->addLayout(row);
        if (version.sourcesChanged) {
            QWidget* changed = AssistantNotesWidgets::symbolRow("clock.arrow.circlepath", NotesTexts::sourcesChangedLine,
                                                                NimbraTheme::warning(), TextStyle::caption, body);
            changed->setObjectName(QStringLiteral("sourcesChanged"));
            lines->addWidget(changed);
        }
        // The latest edit over the notes as generated, or those directly.
        auto* grounded = new GroundedNotesContent(assistant_, record, *record.generatedNotes, body);
        // An edited version shows the user's text first and moves the generated content into a
        // separate box behind a toggle, so the original and its evidence stay reachable. An
        // unedited one puts the same widget straight into the column.
        if (version.editedText) {
            QLabel* edited = notesLabel(*version.editedText, TextStyle::body, body, true);
            edited->setObjectName(QStringLiteral("editedNotesText"));
            lines->addWidget(edited);
            auto* original = new QWidget(body);
            notesStack(original, 0)->addWidget(grounded);
            grounded->setParent(original);
            DisclosureButton* toggle = AssistantNotesWidgets::disclosure(NotesTexts::originalNotesTitle, original, body);
            toggle->setObjectName(QStringLiteral("originalNotesToggle"));
            lines->addWidget(toggle, 0, Qt::AlignLeft);
            lines->addWidget(original);
        } else {
            lines->addWidget(grounded);
        }
        return entry;
    }

    // Only versions without notes to show get here, since the notes branch has returned. Running,
    // failed and the remaining kinds differ in layout, but each names its status label
    // versionStatus, so it can be found the same way whatever the kind.
    QVBoxLayout* lines = notesStack(body, 10);
    if (version.kind == AssistantNotesVersionKind::running) {
        auto* row = new QHBoxLayout();
        row->addWidget(notesProgress(body));
        QLabel* running = notesLabel(version.statusText, TextStyle::callout, body);
        running->setObjectName(QStringLiteral("versionStatus"));
        AssistantNotesWidgets::secondary(running);
        row->addWidget(running);
        row->addStretch(1);
        QPushButton* cancel = notesButton(NotesTexts::cancelTitle, "cancelNotes", body);
        // Cancels the request of this very entry, captured by value, unlike the pending row's
        // button, which follows whatever is pending at the time.
        connect(cancel, &QPushButton::clicked, this, [this, identity = record.identity()] {
            if (assistant_) assistant_->dispatchCancelAssistant(identity);
        });
        row->addWidget(cancel);
        lines->addLayout(row);
    } else if (version.kind == AssistantNotesVersionKind::failed) {
        // symbolRow fills this pointer with the label inside the row it returns. The name is set
        // on that label and not on the row, to match the other kinds.
        QLabel* failure = nullptr;
        lines->addWidget(AssistantNotesWidgets::symbolRow("exclamationmark.circle", version.statusText,
                                                          NimbraTheme::warning(), TextStyle::callout, body, &failure));
        failure->setObjectName(QStringLiteral("versionStatus"));
    } else {
        QLabel* ended = notesLabel(version.statusText, TextStyle::callout, body);
        ended->setObjectName(QStringLiteral("versionStatus"));
        AssistantNotesWidgets::secondary(ended);
        lines->addWidget(ended);
    }
    // Added below the status whichever of these kinds it is, because an unconfirmed outcome is a
    // separate fact from how the request ended.
    if (version.outcomeUnknown) {
        QLabel* unknown = notesLabel(NotesTexts::unconfirmedOutcomeLine, TextStyle::callout, body);
        unknown->setObjectName(QStringLiteral("outcomeUnknown"));
        AssistantNotesWidgets::secondary(unknown);
        lines->addWidget(unknown);
    }
    return entry;
}

// The guarded pointer turns null when the sheet deletes itself, which is what allows the next one
// to open. While a sheet is up, a click on another version's edit button is ignored and does not
// switch the sheet to that version.
void GeneratedNotesView::openEditor(const AssistantRequestIdentity& identity) {
    if (!assistant_) return;
    // One sheet at a time; the same request's sheet is already the one shown.
    if (editor_) return;
    editor_ = new GeneratedNotesEditor(assistant_, meetings_, meeting_.id, identity, window());
    editor_->open();
}

// Asks before an issue is marked reviewed. The issue must not be null, which the calling handler
// checks, because its record supplies the message. open returns at once, so the area keeps
// following its models while the alert is up.
void GeneratedNotesView::openReview(const std::shared_ptr<AssistantWriteIssue>& issue) {
    if (review_) return;
    resolvingIssue_ = issue;
    review_ = new NimbraAlert(AssistantNotesWidgets::qText(NotesTexts::reviewTitle),
                              AssistantNotesWidgets::qText(AssistantNotesPolicy::reviewMessage(issue->record())),
                              window());
    review_->setObjectName(QStringLiteral("notesReviewAlert"));
    // Deleting the alert on close also clears review_, so a later click can open a new one.
    review_->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* cancel = review_->addButton(literalTitle(NotesTexts::cancelTitle), QDialogButtonBox::RejectRole);
    QPushButton* mark = review_->addButton(literalTitle(NotesTexts::markReviewedTitle), QDialogButtonBox::AcceptRole);
    review_->setEscapeButton(cancel);
    mark->setObjectName(QStringLiteral("confirmMarkReviewed"));
    // The box closes (and `finished` clears the held issue) before this
    // runs: the button keeps the issue it was made for.
    connect(mark, &QPushButton::clicked, this, [this, issue] {
        // The answer is the workspace's to report: a failure becomes its notice.
        if (assistant_) (void)assistant_->assistantWorkspace()->resolve(issue);
        resolvingIssue_.reset();
    });
    // finished is emitted for every way the alert can end, so the held issue is released after
    // Cancel and Escape too.
    connect(review_, &QDialog::finished, this, [this] { resolvingIssue_.reset(); });
    review_->open();
}

} // namespace nimbra::gui

/*
 * Builds one column of widgets from a set of generated notes, once, in the constructor; there is
 * no later update path. Summary, list sections and action items each end in a button from
 * evidenceButton(), which carries its own copy of that item's references. A press goes to
 * openEvidence(), which combines those references with the request identity saved at construction
 * and opens a sheet. sheet_ follows the newest sheet, and openSheet() reads it.
 */
#include "gui/assistant/GroundedNotesContent.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "gui/assistant/AssistantEvidenceSheet.hpp"
#include "gui/assistant/AssistantNotesWidgets.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

namespace {

using AssistantNotesWidgets::notesLabel;

// Passing the widget to the layout's constructor installs the layout, so the widget owns it and
// callers only add rows. Margins are zero so that nested blocks line up at the same left edge.
QVBoxLayout* groundedStack(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel* groundedHeading(const QString& title, QWidget* parent) {
    auto* label = new QLabel(title, parent);
    // Plain text keeps Qt from detecting markup: a title containing tags is shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(TextStyle::headline));
    return label;
}

// Only a missing value gets the fallback. A value that is present but empty is returned as it is.
std::string orNotEstablished(const std::optional<std::string>& value) {
    return value ? *value : std::string("Not established");
}

} // namespace

// sheet_ is a QPointer, so this gives null before the first press and again once the sheet has
// been destroyed.
AssistantEvidenceSheet* GroundedNotesContent::openSheet() const { return sheet_; }

// Neither `record` nor `notes` is kept: the identity is copied here and each button copies its
// references, so both may be destroyed after construction.
GroundedNotesContent::GroundedNotesContent(std::shared_ptr<AppAssistantViews> assistant, const AssistantRequestRecord& record,
                                           const GeneratedMeetingNotes& notes, QWidget* parent)
    : QWidget(parent), assistant_(std::move(assistant)), identity_(record.identity()) {
    setObjectName(QStringLiteral("groundedNotes"));
    QVBoxLayout* outer = groundedStack(this, 14);
    // Replaces the zero margins just set by groundedStack() with 6 pixels above the first block.
    outer->setContentsMargins(0, 6, 0, 0);

    // The summary, shown even when empty.
    outer->addWidget(item(QStringLiteral("Summary"), notes.summary, this));
    outer->addWidget(section(QStringLiteral("Discussion topics"), notes.topics, this));
    outer->addWidget(section(QStringLiteral("Decisions"), notes.decisions, this));
    // Heading and blocks sit directly in the outer stack.
    if (!notes.actionItems.empty()) {
        outer->addWidget(groundedHeading(QStringLiteral("Action items"), this));
        for (const GroundedActionItem& action : notes.actionItems) {
            auto* block = new QWidget(this);
            QVBoxLayout* lines = groundedStack(block, 6);
            // Owner and due date fall back separately: an item with owner "Design team" and no
            // date reads "Owner: Design team · Due: Not established".
            lines->addWidget(notesLabel(action.text, TextStyle::body, block, true));
            QLabel* owner = notesLabel(
                "Owner: " + orNotEstablished(action.owner) + " \u00B7 Due: " + orNotEstablished(action.dueDate),
                TextStyle::caption, block);
            owner->setObjectName(QStringLiteral("actionOwnerLine"));
            AssistantNotesWidgets::secondary(owner);
            lines->addWidget(owner);
            // Left alignment keeps the button at its own width; without it the layout would
            // stretch it across the block.
            lines->addWidget(evidenceButton(action.evidence, block), 0, Qt::AlignLeft);
            outer->addWidget(block);
        }
    }
    outer->addWidget(section(QStringLiteral("Unresolved questions"), notes.unresolvedQuestions, this));
}

GroundedNotesContent::~GroundedNotesContent() = default;

QWidget* GroundedNotesContent::item(const QString& title, const GroundedNoteItem& entry, QWidget* parent) {
    auto* block = new QWidget(parent);
    QVBoxLayout* lines = groundedStack(block, 6);
    lines->addWidget(groundedHeading(title, block));
    lines->addWidget(notesLabel(entry.text, TextStyle::body, block, true));
    lines->addWidget(evidenceButton(entry.evidence, block), 0, Qt::AlignLeft);
    return block;
}

// Always returns a widget, so callers can add the result without a check. For an empty list it is
// a hidden block with no heading, which takes no room or spacing in the outer stack.
QWidget* GroundedNotesContent::section(const QString& title, const std::vector<GroundedNoteItem>& items,
                                       QWidget* parent) {
    auto* block = new QWidget(parent);
    QVBoxLayout* lines = groundedStack(block, 10);
    if (items.empty()) {
        // An explicit hide() survives the parent being shown later; a child that was merely never
        // shown would appear with it.
        block->hide();
        return block;
    }
    lines->addWidget(groundedHeading(title, block));
    // Items are told apart by position: two equal texts both show.
    for (const GroundedNoteItem& entry : items) {
        auto* one = new QWidget(block);
        QVBoxLayout* itemLines = groundedStack(one, 6);
        itemLines->addWidget(notesLabel(entry.text, TextStyle::body, one, true));
        itemLines->addWidget(evidenceButton(entry.evidence, one), 0, Qt::AlignLeft);
        lines->addWidget(one);
    }
    return block;
}

// The click handler captures the references by value, so the button does not depend on the vector
// it was built from.
QPushButton* GroundedNotesContent::evidenceButton(const std::vector<AssistantEvidenceReference>& references,
                                                  QWidget* parent) {
    // Three references give "View evidence (3)"; an empty list gets its own wording instead of a
    // zero count.
    const QString title = references.empty()
                              ? QStringLiteral("No evidence attached")
                              : QStringLiteral("View evidence (%1)").arg(static_cast<qulonglong>(references.size()));
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QStringLiteral("evidenceButton"));
    button->setFont(TextStyles::font(TextStyle::caption));
    button->setFlat(true);
    button->setIcon(SymbolIcons::icon("text.magnifyingglass", palette().color(QPalette::ButtonText)));
    button->setAccessibleName(title);
    // Enabled without evidence too: the sheet explains an unsupported item.
    connect(button, &QPushButton::clicked, this, [this, references] { openEvidence(references); });
    return button;
}

void GroundedNotesContent::openEvidence(const std::vector<AssistantEvidenceReference>& references) {
    // The parent handed over is the top-level window, not this widget. sheet_ is set before
    // open(), so openSheet() already answers while the sheet is opening.
    if (!assistant_) return;
    // Every press shows a fresh sheet with its own copy of the references.
    sheet_ = new AssistantEvidenceSheet(assistant_, identity_, references, window());
    sheet_->open();
}

} // namespace nimbra::gui

/*
 * Shows a dialog made of a fixed header, built once in the constructor, and a body below it that
 * is replaced as a whole. Changes of the model reach refresh through reads_; it looks the record
 * up by identity, derives the content from it and the cited references, and hands that to
 * showContent. showContent then swaps body_ for a scroll area filled by buildContent, or for an
 * empty state when there is no content. Without an assistant nothing is looked up, and the body
 * appears only once a caller uses showContent.
 */
#include "gui/assistant/AssistantEvidenceSheet.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>

#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "gui/assistant/AssistantNotesWidgets.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PageScroll.hpp"
#include "gui/look/Panel.hpp"

namespace nimbra::gui {

namespace {

using AssistantNotesWidgets::notesLabel;
using AssistantNotesWidgets::secondary;

// A panel whose content is a column of `lines`.
Panel* evidencePanel(const QString& title, QWidget* column, QWidget* parent) {
    auto* panel = new Panel(title, column, parent);
    return panel;
}

// Zero margins leave the inset to whatever holds the column, so nested columns do not add up their
// insets. The callers use 16 between sections and 6 between the lines within one.
QWidget* evidenceColumn(QWidget* parent, int spacing) {
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

// Stacks the sections in a fixed order. The optional parts are checked independently, so one being
// absent does not affect another: two excerpts with no image and no saved notes give three panels,
// the identity and one per excerpt.
QWidget* buildContent(const EvidenceSheetContent& content, QWidget* parent) {
    QWidget* sections = evidenceColumn(parent, 16);
    // The cast holds because evidenceColumn installs a QVBoxLayout. The box type is needed for
    // addStretch at the end, which a plain QLayout does not have.
    auto* layout = static_cast<QVBoxLayout*>(sections->layout());

    // a. Identity.
    QWidget* identity = evidenceColumn(sections, 6);
    QLabel* headline = notesLabel(content.headline, TextStyle::headline, identity, true);
    headline->setObjectName(QStringLiteral("evidenceHeadline"));
    identity->layout()->addWidget(headline);
    QLabel* frozen = notesLabel(content.frozenLine, TextStyle::callout, identity, true);
    secondary(frozen);
    identity->layout()->addWidget(frozen);
    QLabel* ownership = notesLabel(EvidenceSheetPolicy::ownershipLine, TextStyle::caption, identity);
    secondary(ownership);
    identity->layout()->addWidget(ownership);
    layout->addWidget(evidencePanel(QString(), identity, sections));

    // b. Screen image.
    if (content.image) {
        QWidget* lines = evidenceColumn(sections, 6);
        lines->layout()->addWidget(notesLabel(content.image->sourceLabel, TextStyle::body, lines, true));
        lines->layout()->addWidget(notesLabel(content.image->capturedAt, TextStyle::body, lines));
        lines->layout()->addWidget(notesLabel(content.image->sizeLine, TextStyle::body, lines));
        QLabel* release = notesLabel(EvidenceSheetPolicy::imageReleaseLine, TextStyle::caption, lines);
        secondary(release);
        lines->layout()->addWidget(release);
        auto* panel = evidencePanel(AssistantNotesWidgets::qText(EvidenceSheetPolicy::imagePanelTitle), lines, sections);
        panel->setObjectName(QStringLiteral("evidenceImage"));
        layout->addWidget(panel);
    }

    // c. Transcript excerpts.
    for (const EvidenceSheetExcerpt& excerpt : content.excerpts) {
        // Each excerpt gets a panel of its own, in the order of the content. These panels share
        // one object name, so a lookup by that name can find several.
        QWidget* lines = evidenceColumn(sections, 6);
        QLabel* source = notesLabel(excerpt.sourceLine, TextStyle::caption, lines);
        source->setFont(TextStyles::font(TextStyle::caption, QFont::Medium));
        AssistantNotesWidgets::tint(source, NimbraTheme::accent());
        lines->layout()->addWidget(source);
        if (excerpt.correctionLine) {
            QLabel* correction = notesLabel(*excerpt.correctionLine, TextStyle::caption, lines);
            secondary(correction);
            lines->layout()->addWidget(correction);
        }
        lines->layout()->addWidget(notesLabel(excerpt.text, TextStyle::body, lines, true));
        auto* panel = evidencePanel(QString(), lines, sections);
        panel->setObjectName(QStringLiteral("evidenceExcerpt"));
        layout->addWidget(panel);
    }

    // d. Saved notes.
    if (content.savedNotes) {
        QWidget* lines = evidenceColumn(sections, 6);
        lines->layout()->addWidget(notesLabel(content.savedNotes->text, TextStyle::body, lines, true));
        auto* panel = evidencePanel(AssistantNotesWidgets::qText(content.savedNotes->title), lines, sections);
        panel->setObjectName(QStringLiteral("evidenceSavedNotes"));
        layout->addWidget(panel);
    }

    // e. An item without evidence.
    if (content.unsupported) {
        // This line goes straight into the sections without a panel, below whatever evidence
        // panels were added before it.
        QLabel* unsupported = notesLabel(EvidenceSheetPolicy::unsupportedLine, TextStyle::body, sections);
        unsupported->setObjectName(QStringLiteral("evidenceUnsupported"));
        AssistantNotesWidgets::tint(unsupported, NimbraTheme::warning());
        layout->addWidget(unsupported);
    }
    // The scroll area stretches this widget to at least the viewport's height; the stretch takes
    // the surplus, so the panels stay together at the top instead of spreading out.
    layout->addStretch(1);
    return sections;
}

} // namespace

AssistantEvidenceSheet::AssistantEvidenceSheet(std::shared_ptr<AppAssistantViews> assistant, AssistantRequestIdentity identity,
                                               std::vector<AssistantEvidenceReference> references, QWidget* parent,
                                               TitleDateFormat format)
    : QDialog(parent), assistant_(std::move(assistant)), identity_(std::move(identity)), references_(std::move(references)),
      format_(std::move(format)) {
    setObjectName(QStringLiteral("evidenceSheet"));
    setWindowTitle(AssistantNotesWidgets::qText(EvidenceSheetPolicy::title));
    setWindowModality(Qt::WindowModal);
    // Closing destroys the sheet, so it has to be created with new, and a caller must not use its
    // pointer after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(minimumWidth, minimumHeight);
    resize(idealWidth, idealHeight);
    setAutoFillBackground(true);
    // The sheet's ground, and its tint: selections, links and its button in
    // the accent.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, NimbraTheme::background());
    QColor selection = NimbraTheme::accent();
    selection.setAlphaF(0.35f);
    // Active and Inactive get the same highlight, so selected text keeps its look when the window
    // loses focus.
    palette.setColor(QPalette::Active, QPalette::Highlight, selection);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, selection);
    palette.setColor(QPalette::Link, NimbraTheme::accent());
    setPalette(palette);

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(18);
    auto* header = new QHBoxLayout();
    auto* title = new QLabel(AssistantNotesWidgets::qText(EvidenceSheetPolicy::title), this);
    title->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    auto* close = new QPushButton(AssistantNotesWidgets::literalTitle(EvidenceSheetPolicy::closeTitle), this);
    close->setObjectName(QStringLiteral("evidenceClose"));
    // Push buttons in a QDialog are auto-default, so Enter could otherwise trigger this one and
    // close the sheet.
    close->setAutoDefault(false);
    AssistantNotesWidgets::tintWithAccent(close);
    // Escape runs the dialog's reject, which closes it: the same as "Close".
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column_->addLayout(header);

    if (assistant_) {
        // This comes last because it leads to refresh, and showContent puts the body into column_,
        // which must exist by then with the header already in it.
        reads_.run();
    }
}

// Members are destroyed in reverse order of declaration, so reads_ goes before the assistant,
// identity, references and format that its callback uses. Keep it declared after them.
AssistantEvidenceSheet::~AssistantEvidenceSheet() = default;

// Reached only through reads_, which the constructor runs only with an assistant, so assistant_ is
// not null here. A missing record becomes an empty optional, which showContent turns into the
// unavailable state.
void AssistantEvidenceSheet::refresh() {
    const AssistantRequestRecord* record = assistant_->assistantWorkspace()->record(identity_);
    // Only a new record (or its loss) changes what the sheet shows.
    if (shownOnce_ && record == shownRecord_) return;
    // shownRecord_ starts as null, so a request that is already gone at the first call compares
    // equal to it. shownOnce_ keeps that call from returning early and leaving the sheet without a
    // body.
    shownRecord_ = record;
    showContent(record ? std::optional(EvidenceSheetPolicy::content(*record, references_, format_)) : std::nullopt);
}

void AssistantEvidenceSheet::showContent(const std::optional<EvidenceSheetContent>& content) {
    shownOnce_ = true;
    if (body_) {
        // The old body leaves the layout at once but is deleted only when control returns to the
        // event loop, so a call that came from one of its own events can still finish.
        column_->removeWidget(body_);
        body_->deleteLater();
        body_ = nullptr;
    }
    if (!content) {
        body_ = new EmptyState(EvidenceSheetPolicy::unavailableSymbol,
                               AssistantNotesWidgets::qText(EvidenceSheetPolicy::unavailableTitle),
                               AssistantNotesWidgets::qText(EvidenceSheetPolicy::unavailableDetail), this);
        body_->setObjectName(QStringLiteral("evidenceUnavailable"));
    } else {
        auto* scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("evidenceScroll"));
        // The content follows the viewport's width, which lets the word-wrapped labels wrap again
        // when the sheet is resized.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        PageScroll::apply(*scroll);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setWidget(buildContent(*content, scroll));
        // setWidget switches the content's background filling on, so this has to come after it;
        // set earlier, it would be undone and the content would paint over the sheet's ground.
        scroll->widget()->setAutoFillBackground(false);
        body_ = scroll;
    }
    // The stretch factor gives the body the height that the header leaves over.
    column_->addWidget(body_, 1);
    // Replaced while the sheet shows: shown now, not on a later event.
    body_->show();
}

} // namespace nimbra::gui

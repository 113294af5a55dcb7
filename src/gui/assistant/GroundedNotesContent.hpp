#pragma once

// One set of generated meeting notes with the evidence of every item one
// click away: the summary, the discussion topics, the decisions, the action
// items (with owner and due date) and the unresolved questions, each with
// a button naming its evidence count that opens the evidence sheet of
// exactly those references of the request.
//
//     layout->addWidget(new GroundedNotesContent(model, record, *record->generatedNotes, this));
//
// Thread-safety: GUI thread only.

#include <memory>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "domain/AssistantRuntime.hpp"

class QPushButton;
class QVBoxLayout;

namespace nimbra {
class AppAssistantViews;
}

namespace nimbra::gui {

class AssistantEvidenceSheet;

class GroundedNotesContent final : public QWidget {
    Q_OBJECT
public:
    // `assistant` may be null (pictures): the buttons then open nothing.
    GroundedNotesContent(std::shared_ptr<AppAssistantViews> assistant, const AssistantRequestRecord& record,
                         const GeneratedMeetingNotes& notes, QWidget* parent = nullptr);
    ~GroundedNotesContent() override;

    // The sheet opened by the last press, while it is open.
    // Out of line: the sheet's type is complete only in the source file.
    AssistantEvidenceSheet* openSheet() const;

private:
    QWidget* item(const QString& title, const GroundedNoteItem& entry, QWidget* parent);
    QWidget* section(const QString& title, const std::vector<GroundedNoteItem>& items, QWidget* parent);
    QPushButton* evidenceButton(const std::vector<AssistantEvidenceReference>& references, QWidget* parent);
    void openEvidence(const std::vector<AssistantEvidenceReference>& references);

    std::shared_ptr<AppAssistantViews> assistant_;
    AssistantRequestIdentity identity_;
    QPointer<AssistantEvidenceSheet> sheet_;
};

} // namespace nimbra::gui

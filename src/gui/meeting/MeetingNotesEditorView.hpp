#pragma once

// The editor of the user's own notes of one meeting: the meeting's draft in
// the notes draft model, its status, "Discard draft" and "Save notes", the
// running save, the notices, and the row of an earlier save whose outcome
// was not confirmed with "Retry earlier save" and "Resolve this pending
// change" (confirmed in an alert with "Mark reviewed").
//
//     auto* editor = new MeetingNotesEditorView(areas.records, areas.meetings, areas.capture, meeting, options,
//                                               parent);
//
// It re-reads the records (with the draft model), the meeting list and the
// capture state on every change of those areas, and opens the
// draft again when it is shown, when the saved revision changes and when a
// save ends, so newer saved notes reach a clean draft.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "appcore/meeting/MeetingNotesIssueResolutionIntent.hpp"
#include "appcore/meeting/NotesEditorPolicy.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/look/NimbraAlert.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace nimbra {
class AppCapture;
class AppMeetingList;
class AppMeetingRecords;
}

namespace nimbra::gui {

class MeetingNotesEditorView final : public QWidget {
    Q_OBJECT

public:
    // The draft and its saves go through `records`; the meeting's saved
    // notes come from `meetings`; a save waits while `capture` is busy.
    MeetingNotesEditorView(std::shared_ptr<AppMeetingRecords> records, std::shared_ptr<AppMeetingList> meetings,
                           std::shared_ptr<AppCapture> capture, const MeetingPresentation& meeting,
                           MeetingPageOptions options, QWidget* parent = nullptr);
    ~MeetingNotesEditorView() override;

    void refresh();

    QPlainTextEdit* editor() const { return editor_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* discardButton() const { return discard_; }
    QPushButton* saveButton() const { return save_; }
    QLabel* noticeLabel() const { return notice_; }
    QWidget* savingRow() const { return saving_; }
    QWidget* unconfirmedRow() const { return unconfirmed_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* resolveButton() const { return resolve_; }
    NimbraAlert* resolutionAlert() const { return alert_; }
    const NotesEditorState& state() const { return state_; }

    void saveNotes(bool retrying);
    void askToResolve();

private:
    std::weak_ptr<AppMeetingRecords> records_;
    std::weak_ptr<AppMeetingList> meetings_;
    std::weak_ptr<AppCapture> capture_;
    SessionID meeting_;
    MeetingPageOptions options_;
    FollowedReads reads_{[this] { refresh(); }};
    std::uint64_t seenRevision_ = 0;
    bool wasSaving_ = false;
    bool updating_ = false;
    NotesEditorState state_;
    std::optional<MeetingNotesIssueResolutionIntent> resolution_;
    QLabel* status_ = nullptr;
    QPushButton* discard_ = nullptr;
    QPushButton* save_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QWidget* saving_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* unconfirmed_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* resolve_ = nullptr;
    QPointer<NimbraAlert> alert_;
};

} // namespace nimbra::gui

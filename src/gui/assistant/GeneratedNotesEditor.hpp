#pragma once

// The sheet in which the user edits the plain text of generated notes. The
// text lives in the request's notes draft: the sheet opens the draft when it
// is made, writes every change into it and shows what the draft model
// accepted (a refused change puts the draft's text and the cursor back).
// "Save edit" (also Ctrl+Return) saves the draft as a new revision and
// closes the sheet once the save is confirmed and the draft is clean;
// "Cancel" (also Escape and the window's close) discards the draft, or just
// closes when no draft is open. Return breaks lines. The sheet closes by
// itself, keeping the draft, when its meeting is being deleted.
//
//     auto* editor = new GeneratedNotesEditor(assistant, meetings, meeting.id, identity, window());
//     editor->open();                                      // deletes itself when closed
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QDialog>

#include "appcore/assistant/AssistantNotesEditor.hpp"
#include "appcore/observation/FollowedReads.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nimbra {
class AppAssistantViews;
class AppMeetingList;
} // namespace nimbra

namespace nimbra::gui {

class GeneratedNotesEditor final : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 640;
    static constexpr int sheetHeight = 480;

    // `assistant` may be null (pictures): the state then comes from `apply`.
    // It follows the assistant (the draft, the record) and the meeting list
    // (the meeting's deletion).
    GeneratedNotesEditor(std::shared_ptr<AppAssistantViews> assistant, std::shared_ptr<AppMeetingList> meetings,
                         SessionID sessionID, AssistantRequestIdentity identity, QWidget* parent);
    ~GeneratedNotesEditor() override;

    const AssistantRequestIdentity& identity() const { return identity_; }
    bool saving() const { return saving_; }
    QPlainTextEdit* editor() const { return editor_; }

    // Shows `state` (what the models hold now).
    void apply(const AssistantNotesEditorState& state);

    // Escape and the window's close come here: they run Cancel.
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void edited();
    void save();
    void cancel();
    // Closes without touching the draft.
    void dismiss();
    void updateButtons();

    std::shared_ptr<AppAssistantViews> assistant_;
    std::shared_ptr<AppMeetingList> meetings_;
    SessionID sessionID_;
    AssistantRequestIdentity identity_;
    FollowedReads reads_{[this] { refresh(); }};
    // A pass after the first closes the sheet once its meeting is gone.
    bool followingDeletion_ = false;
    AssistantNotesEditorState state_;
    bool saving_ = false;
    bool applying_ = false;
    // Where the cursor stood in the last text the draft accepted.
    int acceptedCursor_ = 0;

    QLabel* unavailable_ = nullptr;
    QPushButton* close_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QLabel* draftNotice_ = nullptr;
    QLabel* globalNotice_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace nimbra::gui

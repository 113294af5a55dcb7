#pragma once

// The sheet in which the user corrects one final transcript line: the
// line's correction draft (kept in the application model's draft store under
// "correction-<meeting>-<line>", so unsaved text survives the sheet), "Save
// correction" through the model's meeting-record edits, and "Cancel", which
// takes the line's text back as the saved state; Escape is Cancel. While a
// save runs nothing dismisses it, and while the draft holds unsaved text
// closing the window does not either: the text would be lost from view.
//
//     auto* sheet = new TranscriptCorrectionSheet(records, navigation, meetingID, line, options, transcriptView);
//     sheet->open();
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QDialog>

#include "appcore/meeting/UpdateEditorDraft.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nimbra {
class AppMeetingRecords;
class AppNavigation;
}

namespace nimbra::gui {

class TranscriptCorrectionSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 560;
    static constexpr int sheetHeight = 300;
    static constexpr std::string_view waitingNotice = "The correction is still waiting to be saved.";

    // The draft and the edit go through `records` (none: a draft of its own,
    // pictures); a refused edit is told in the notice of `navigation`.
    TranscriptCorrectionSheet(std::shared_ptr<AppMeetingRecords> records, std::shared_ptr<AppNavigation> navigation,
                              SessionID meeting, TimelineEntry line, MeetingPageOptions options, QWidget* parent);
    ~TranscriptCorrectionSheet() override;

    const std::shared_ptr<UpdateEditorDraft<std::string>>& draft() const { return draft_; }
    bool saving() const { return saving_; }
    QPlainTextEdit* editor() const { return editor_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* noticeLabel() const { return notice_; }

    void saveCorrection();
    void cancelCorrection();
    // The list went away: the sheet closes; the draft keeps its text.
    void closeWithoutSaving();

    // Escape: Cancel, refused while a save runs. (The window's close reaches
    // it only when the sheet may be dismissed as it is.)
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool mayDismiss() const;
    void refresh();
    void finish();

    std::weak_ptr<AppMeetingRecords> records_;
    std::weak_ptr<AppNavigation> navigation_;
    SessionID meeting_;
    TimelineEntry line_;
    MeetingPageOptions options_;
    std::shared_ptr<UpdateEditorDraft<std::string>> draft_;
    std::optional<ObjectWillChange::Subscription> subscription_;
    // Shared with a running save, which outlives the sheet.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool saving_ = false;
    bool forced_ = false;
    bool updating_ = false;
    QPlainTextEdit* editor_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace nimbra::gui

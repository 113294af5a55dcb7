#pragma once

// The console's chat of one meeting: its exchanges as turns, oldest first
// (the question as a bubble above the request's card), an empty state with
// starter questions, and a composer with the AI mode menu, the question
// field and the send button, and one status line under it.
//
//     auto* chat = new MeetingChatView(areas, meeting, parent);   // one per meeting
//
// The view follows the assistant, the meeting list (whether the meeting has
// a transcript) and the meeting records (a title in generation) and touches only
// the widgets whose value changed; a streamed reply reaches only its card.
// The field sends on Return (Shift+Return breaks the line); a refused edit
// shows the draft again. The list scrolls to its end whenever a question was
// sent or the last turn's text changes, once per frame, also after the user
// scrolled up.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include "appcore/assistant/AssistantChatPolicy.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/assistant/AssistantChatRow.hpp"

class QActionGroup;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace nimbra {
class AppAccount;
class AppAssistantViews;
class AppMeetingList;
class AppMeetingRecords;
class AppPreferences;
struct AppAreas;
} // namespace nimbra

namespace nimbra::gui {

class AssistantChatList;
class AssistantRequestCard;
class FlowingSuggestions;
class ReplyFrameTimer;

// One turn: the question bubble at the trailing edge above the card.
class MeetingChatTurn final : public AssistantChatRow {
    Q_OBJECT

public:
    MeetingChatTurn(std::weak_ptr<AppAssistantViews> assistant, ReplyFrameTimer* frames, QWidget* parent = nullptr);

    void setRecord(AssistantRecordPointer record) override;
    const AssistantRecordPointer& record() const override;
    AssistantRequestCard* card() const { return card_; }
    QLabel* bubble() const { return bubble_; }

private:
    QLabel* bubble_;
    AssistantRequestCard* card_;
};

// Everything the meeting chat shows at one moment.
struct MeetingChatShown {
    AssistantRecordList turns;
    bool hasTranscript = false;
    bool canAsk = false;
    std::string draft;
    std::string modeName;
    std::vector<ModePickerOption> modeOptions;
    bool modesEnabled = false;
    MeetingChatStatus status;
};

class MeetingChatView final : public QWidget {
    Q_OBJECT

public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    static constexpr int columnWidth = 880;

    // `frames`: the reply views' frame timer (tests); none: the shared one.
    // `areas` may be empty (pictures): the view then shows what `apply` gives.
    MeetingChatView(const AppAreas& areas, const MeetingPresentation& meeting, QWidget* parent = nullptr,
                    ReplyFrameTimer* frames = nullptr);
    ~MeetingChatView() override;

    SessionID meetingID() const { return meetingID_; }
    AssistantChatList* list() const { return list_; }
    QPlainTextEdit* questionField() const { return field_; }
    QToolButton* sendButton() const { return send_; }
    QToolButton* modeButton() const { return modeButton_; }
    FlowingSuggestions* suggestions() const { return chips_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* dismissButton() const { return dismiss_; }
    const UUID& scrollToLatest() const { return scrollToLatest_; }

    // Re-reads the model now (the change signal does it on its own).
    void refresh();
    // Shows `shown` (the model's values, or fixture values for pictures).
    void apply(const MeetingChatShown& shown);
    // Runs the send, as Return and the send button do.
    void send();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void questionEdited();
    void chooseSuggestion(const std::string& text);
    void rebuildModeMenu(const std::vector<ModePickerOption>& options, bool enabled);

    std::weak_ptr<AppAssistantViews> assistant_;
    std::weak_ptr<AppMeetingList> meetings_;
    std::weak_ptr<AppMeetingRecords> records_;
    // Read by the send alone (the cloud workspace changing, notes as context).
    std::weak_ptr<AppAccount> account_;
    std::weak_ptr<AppPreferences> preferences_;
    SessionID meetingID_;
    FollowedReads reads_{[this] { refresh(); }};
    UUID scrollToLatest_ = UUID::random();

    AssistantChatList* list_;
    QWidget* emptyState_;
    QLabel* emptyDetail_;
    FlowingSuggestions* chips_;
    QToolButton* modeButton_;
    QMenu* modeMenu_;
    QActionGroup* modeGroup_;
    QPlainTextEdit* field_;
    QToolButton* send_;
    QWidget* statusRow_;
    QLabel* statusIcon_;
    QLabel* status_;
    QPushButton* dismiss_;

    std::vector<ModePickerOption> modeOptions_;
    bool modesEnabled_ = true;
    bool sendReady_ = false;
    bool writingField_ = false;
    MeetingChatStatus shownStatus_;
};

} // namespace nimbra::gui

#pragma once

// One stored assistant request as a card: the question, the reply (or a
// status line while there is none yet), the summary of finished notes, the
// failure and outcome notes, the streaming row, and Copy and Cancel. What it
// shows comes from `AssistantRequestCardPolicy`; the card only lays it out
// and touches the widgets whose value changed. A streamed reply goes to the
// card's `AssistantResponseView`, which evaluates it at most once per frame.
//
//     auto* card = new AssistantRequestCard(model, {.compact = true, .showsQuestion = true}, parent);
//     card->setRecord(record);              // each newer version of the record
//
// Copy clears the clipboard and writes one plain string; Cancel asks the
// model to cancel the request and nothing else (the card changes when the
// model publishes the cancelled record). Without a model (pictures) both
// only show.
//
// Thread-safety: GUI thread only.

#include <memory>

#include "appcore/assistant/AssistantRequestCardPolicy.hpp"
#include "gui/assistant/AssistantChatRow.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbra {
class AppAssistantViews;
class Clock;
} // namespace nimbra

namespace nimbra::gui {

class AssistantResponseView;
class BusyIndicator;
class ReplyFrameTimer;

class AssistantRequestCard final : public AssistantChatRow {
    Q_OBJECT

public:
    struct Options {
        bool compact = true;
        bool showsQuestion = true;
        // False in the overlay, whose buttons never take the keyboard focus.
        bool buttonsTakeFocus = true;
        // The reply view's clock and frames; none: the system's and the shared ones.
        const Clock* clock = nullptr;
        ReplyFrameTimer* frames = nullptr;
    };

    AssistantRequestCard(std::weak_ptr<AppAssistantViews> assistant, Options options, QWidget* parent = nullptr);
    ~AssistantRequestCard() override;

    void setRecord(AssistantRecordPointer record) override;
    const AssistantRecordPointer& record() const override { return record_; }

    const RequestCardContent& content() const { return content_; }
    // The reply view, once the card showed a reply.
    AssistantResponseView* replyView() const { return reply_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Runs Copy and Cancel as their buttons do.
    void copy();
    void cancel();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showContent(const RequestCardContent& content);
    // Hands the record's output to the reply view when it shows and differs.
    void handReplyText();

    std::weak_ptr<AppAssistantViews> assistant_;
    Options options_;
    AssistantRecordPointer record_;
    RequestCardContent content_;
    bool shown_ = false;
    // The record whose text the reply view was last handed.
    AssistantRecordPointer handed_;

    QVBoxLayout* column_;
    QLabel* question_;
    AssistantResponseView* reply_ = nullptr;
    QWidget* statusRow_;
    BusyIndicator* statusBusy_;
    QLabel* status_;
    QLabel* notesHint_;
    QWidget* failureRow_;
    QLabel* failure_;
    QLabel* unconfirmed_;
    QLabel* endNote_;
    QWidget* streamingRow_;
    QWidget* actions_;
    QPushButton* copy_;
    QPushButton* cancel_;
};

} // namespace nimbra::gui

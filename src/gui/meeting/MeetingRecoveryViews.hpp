#pragma once

// The interrupted-meeting banner with its audio review and the confirmation
// sheet of a linked session, and the links section of a meeting that
// continues, or was continued by, another. Each re-reads the application
// model on every change: enablement, reasons, the stale warning and the
// links always follow the live state.
//
//     auto* banner = new InterruptedMeetingRecoveryView(model, meetingID, options, parent);
//     auto* links = new MeetingRecoveryLinksView(model, meetingID, options, parent);
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include "appcore/app/AppModel.hpp"
#include "appcore/meeting/MeetingRecoveryPolicy.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace nimbra::gui {

// The sheet that confirms one frozen continuation.
class SessionRecoveryConfirmationView final : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 520;

    SessionRecoveryConfirmationView(std::shared_ptr<AppModel> model, SessionRecoveryIntent intent, QWidget* parent);
    ~SessionRecoveryConfirmationView() override;

    const SessionRecoveryIntent& intent() const { return intent_; }
    bool isCurrent() const;
    QPushButton* startButton() const { return start_; }
    QLabel* sourceLabel() const { return source_; }
    QLabel* warningLabel() const { return warning_; }
    void refresh();

    // Return starts only while Start is enabled.
    void accept() override;

private:
    std::weak_ptr<AppModel> model_;
    SessionRecoveryIntent intent_;
    std::optional<ObjectWillChange::Subscription> subscription_;
    QLabel* source_ = nullptr;
    QLabel* warning_ = nullptr;
    QPushButton* start_ = nullptr;
};

class InterruptedMeetingRecoveryView final : public QWidget {
    Q_OBJECT

public:
    InterruptedMeetingRecoveryView(std::shared_ptr<AppModel> model, SessionID meeting, MeetingPageOptions options,
                                   QWidget* parent = nullptr);
    ~InterruptedMeetingRecoveryView() override;

    void refresh();
    // The detail page now shows another meeting: the sheet closes, the review collapses.
    void setMeeting(SessionID meeting);

    QPushButton* startButton() const { return start_; }
    QLabel* reasonLabel() const { return reason_; }
    QLabel* checkpointLabel() const { return checkpoint_; }
    QToolButton* reviewToggle() const { return review_; }
    SessionRecoveryConfirmationView* sheet() const { return sheet_; }
    void startLinkedSession();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setReviewExpanded(bool expanded);

    std::weak_ptr<AppModel> model_;
    SessionID meeting_;
    MeetingPageOptions options_;
    std::optional<ObjectWillChange::Subscription> subscription_;
    QLabel* checkpoint_ = nullptr;
    QToolButton* review_ = nullptr;
    QScrollArea* reviewArea_ = nullptr;
    QPushButton* start_ = nullptr;
    QLabel* reason_ = nullptr;
    QPointer<SessionRecoveryConfirmationView> sheet_;
};

class MeetingRecoveryLinksView final : public QWidget {
    Q_OBJECT

public:
    MeetingRecoveryLinksView(std::shared_ptr<AppModel> model, SessionID meeting, QWidget* parent = nullptr);
    ~MeetingRecoveryLinksView() override;

    void refresh();
    const std::vector<MeetingRecoveryPolicy::LinkLine>& lines() const { return lines_; }

private:
    std::weak_ptr<AppModel> model_;
    SessionID meeting_;
    std::optional<ObjectWillChange::Subscription> subscription_;
    std::vector<MeetingRecoveryPolicy::LinkLine> lines_;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace nimbra::gui

#pragma once

// The interrupted-meeting banner with its audio review and the confirmation
// sheet of a linked session, and the links section of a meeting that
// continues, or was continued by, another. Each re-reads the areas it shows
// on every change of them (the recovery area; the banner also the capture
// phase): enablement, reasons, the stale warning and the links always follow
// the live state.
//
//     auto* banner = new InterruptedMeetingRecoveryView(areas.recovery, areas.capture, areas.navigation,
//                                                       meetingID, options, parent);
//     auto* links = new MeetingRecoveryLinksView(areas.recovery, areas.navigation, meetingID, parent);
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include "appcore/areas/AppMeetingRecovery.hpp"
#include "appcore/meeting/MeetingRecoveryPolicy.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace nimbra {
class AppCapture;
class AppNavigation;
}

namespace nimbra::gui {

// The sheet that confirms one frozen continuation.
class SessionRecoveryConfirmationView final : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 520;

    SessionRecoveryConfirmationView(std::shared_ptr<AppMeetingRecovery> recovery, SessionRecoveryIntent intent,
                                    QWidget* parent);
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
    std::weak_ptr<AppMeetingRecovery> recovery_;
    SessionRecoveryIntent intent_;
    FollowedReads reads_{[this] { refresh(); }};
    QLabel* source_ = nullptr;
    QLabel* warning_ = nullptr;
    QPushButton* start_ = nullptr;
};

class InterruptedMeetingRecoveryView final : public QWidget {
    Q_OBJECT

public:
    // Reads `recovery` and the capture phase; a refused start is told in the
    // console notice of `navigation`.
    InterruptedMeetingRecoveryView(std::shared_ptr<AppMeetingRecovery> recovery, std::shared_ptr<AppCapture> capture,
                                   std::shared_ptr<AppNavigation> navigation, SessionID meeting,
                                   MeetingPageOptions options, QWidget* parent = nullptr);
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

    std::weak_ptr<AppMeetingRecovery> recovery_;
    std::weak_ptr<AppCapture> capture_;
    std::weak_ptr<AppNavigation> navigation_;
    SessionID meeting_;
    MeetingPageOptions options_;
    FollowedReads reads_{[this] { refresh(); }};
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
    // A link opens its meeting through `navigation`.
    MeetingRecoveryLinksView(std::shared_ptr<AppMeetingRecovery> recovery, std::shared_ptr<AppNavigation> navigation,
                             SessionID meeting, QWidget* parent = nullptr);
    ~MeetingRecoveryLinksView() override;

    void refresh();
    const std::vector<MeetingRecoveryPolicy::LinkLine>& lines() const { return lines_; }

private:
    std::weak_ptr<AppMeetingRecovery> recovery_;
    std::weak_ptr<AppNavigation> navigation_;
    SessionID meeting_;
    FollowedReads reads_{[this] { refresh(); }};
    std::vector<MeetingRecoveryPolicy::LinkLine> lines_;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace nimbra::gui

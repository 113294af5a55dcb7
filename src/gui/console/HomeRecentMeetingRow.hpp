#pragma once

// One of Home's recent meetings: a document symbol, the title (two lines at
// most) over the creation time, the phase as a pill over the elapsed time,
// and a chevron, on a rounded background that shows while hovered. The
// whole row is one button whose accessible name reads "Open <title>,
// <phase>".
//
//     auto* row = new HomeRecentMeetingRow(dates);
//     row->apply(meeting);
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QAbstractButton>

#include "appcore/console/ConsoleDateFormatter.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"

class QLabel;

namespace nimbra::gui {

class StatusPill;

class HomeRecentMeetingRow final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int spacing = 14;
    static constexpr int symbolSize = 20;
    static constexpr int verticalInset = 12;
    static constexpr int horizontalInset = 8;
    static constexpr double cornerRadius = 7;
    static constexpr double hoverOpacity = 0.035;

    HomeRecentMeetingRow(const ConsoleDateFormatter& dates, QWidget* parent = nullptr);
    ~HomeRecentMeetingRow() override;

    void apply(std::shared_ptr<const MeetingPresentation> meeting);
    SessionID meetingID() const { return meeting_ ? meeting_->id : SessionID{}; }
    bool isHovering() const { return hovering_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    const ConsoleDateFormatter& dates_;
    std::shared_ptr<const MeetingPresentation> meeting_;
    QLabel* title_ = nullptr;
    QLabel* date_ = nullptr;
    StatusPill* pill_ = nullptr;
    QLabel* duration_ = nullptr;
    bool hovering_ = false;
};

} // namespace nimbra::gui

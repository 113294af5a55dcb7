#pragma once

// The transcript tab of an active meeting: the block list, or an empty state
// while there is no line yet; "Jump to latest" over the list's corner while
// the meeting is active and the list does not follow its newest line; and
// the correction sheet of a line chosen with "Edit transcript".
//
//     auto* view = new TranscriptView(areas.records, areas.navigation, meeting.id, options, parent);
//     view->show(meeting.timeline, meeting.phase);          // on every model change
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"
#include "gui/meeting/TranscriptCorrectionSheet.hpp"

class QPushButton;
class QStackedLayout;

namespace nimbra {
class AppMeetingRecords;
class AppNavigation;
}

namespace nimbra::gui {

class EmptyState;
class TranscriptCorrectionSheet;
class TranscriptListArea;

class TranscriptView final : public QWidget {
    Q_OBJECT

public:
    static constexpr std::string_view listeningTitle = "Listening for speech";
    static constexpr std::string_view listeningDetail =
        "Recognized text will appear here. A silent source is not necessarily unavailable.";
    static constexpr std::string_view noTranscriptTitle = "No transcript yet";
    static constexpr std::string_view noTranscriptDetail = "Any finalized transcript from this session will appear here.";

    // Corrections go through `records`; their refusals show in the notice of
    // `navigation`. Without `records` no line can be corrected.
    TranscriptView(std::shared_ptr<AppMeetingRecords> records, std::shared_ptr<AppNavigation> navigation,
                   SessionID meeting, MeetingPageOptions options, QWidget* parent = nullptr);
    ~TranscriptView() override;

    void show(const SharedList<TimelineEntry>& timeline, CapturePhase phase);

    TranscriptListArea* list() const { return list_; }
    QPushButton* jumpButton() const { return jump_; }
    EmptyState* emptyState() const { return empty_; }
    TranscriptCorrectionSheet* sheet() const { return sheet_; }
    // What "Edit transcript" does for `line`.
    void edit(const TimelineEntry& line);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeJumpButton();
    void refreshJumpButton();

    std::weak_ptr<AppMeetingRecords> records_;
    std::weak_ptr<AppNavigation> navigation_;
    SessionID meeting_;
    MeetingPageOptions options_;
    QStackedLayout* stack_ = nullptr;
    EmptyState* empty_ = nullptr;
    TranscriptListArea* list_ = nullptr;
    QPushButton* jump_ = nullptr;
    QPointer<TranscriptCorrectionSheet> sheet_;
    std::optional<CapturePhase> emptyPhase_;
};

} // namespace nimbra::gui

#pragma once

// The transcript's scrolling list: the blocks of one meeting's timeline,
// drawn by this scroll area itself. It keeps each block's height at the
// current width and the running offsets, so a new line costs the blocks it
// changed and a scroll paints only the blocks in view; no widget is made per
// block or line. A Qt adapter feeds the follow-latest machine: pressing the
// slider is tracking until it is released, the wheel and the keys are
// interacting until the quiet timer fires, and the list's own scrolls are
// animating.
//
//     auto* list = new TranscriptListArea(quietTimer, parent);
//     list->setTimeline(meeting.timeline, meeting.phase);
//     list->setOnEdit([](const TimelineEntry& line) { … open the correction sheet … });
//
// Each line offers "Edit transcript" in its context menu, only for final
// speech while corrections are possible.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <vector>

#include <QtWidgets/QAbstractScrollArea>

#include "appcore/app/MeetingPresentation.hpp"
#include "appcore/meeting/TranscriptBlockList.hpp"
#include "appcore/meeting/TranscriptFollowLatest.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

class QMenu;

namespace nimbra::gui {

class TranscriptListArea final : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Points, as the list lays out.
    static constexpr int blockSpacing = 24;
    static constexpr int insetTop = 12;
    static constexpr int insetBottom = 12;
    static constexpr int activeBottomInset = 42;
    static constexpr int maximumWidth = 880;
    static constexpr int timeColumn = 48;
    static constexpr int columnSpacing = 18;
    static constexpr int headerSpacing = 7;
    static constexpr int lineSpacing = 5;
    static constexpr int lineLeading = 4;
    static constexpr int sideInset = 16;

    explicit TranscriptListArea(std::unique_ptr<TranscriptQuietTimer> quietTimer, QWidget* parent = nullptr);
    ~TranscriptListArea() override;

    // A new timeline (and phase); regroups from the first changed line and
    // scrolls when following.
    void setTimeline(const SharedList<TimelineEntry>& timeline, CapturePhase phase);
    void setCanCorrect(bool canCorrect) { canCorrect_ = canCorrect; }
    void setOnEdit(std::function<void(const TimelineEntry&)> onEdit) { onEdit_ = std::move(onEdit); }

    // "Jump to latest".
    void jumpToLatest();
    const TranscriptFollowLatest& follow() const { return follow_; }
    const std::vector<TranscriptPresentationBlock>& blocks() const { return list_.blocks(); }
    // The content's height, and the top of block `index` in content coordinates.
    int contentHeight() const;
    int blockTop(std::size_t index) const;
    // How many blocks the last paint drew.
    std::size_t paintedBlocksForTesting() const { return paintedBlocks_; }

    // The line under `point` (viewport coordinates), if any.
    const TimelineEntry* lineAt(const QPoint& point) const;
    // The context menu of the line under `point` (viewport coordinates),
    // owned by the caller; an empty menu where no line offers a correction.
    QMenu* menuAt(const QPoint& point, QWidget* parent);
    // The viewport point in the middle of line `entryID`'s first row, if it is laid out.
    std::optional<QPoint> pointOfLine(const std::string& entryID) const;

Q_SIGNALS:
    // followLatest or the button's visibility may have changed.
    void followChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct LineBox {
        int top = 0; // within the block
        int height = 0;
    };

    int textWidth() const;
    int blockHeight(const TranscriptPresentationBlock& block) const;
    std::vector<LineBox> lineBoxes(const TranscriptPresentationBlock& block) const;
    void rebuildOffsets(std::size_t from);
    void relayoutAll();
    void updateScrollRange();
    void reportGeometry();
    void scrollToLatest();
    void userInteracted();
    std::size_t firstBlockAt(int y) const;
    int contentLeft() const;
    void emitFollow();

    TranscriptBlockList list_;
    CapturePhase phase_ = CapturePhase::idle;
    TranscriptFollowLatest follow_{false};
    std::unique_ptr<TranscriptQuietTimer> quietTimer_;
    std::function<void(const TimelineEntry&)> onEdit_;
    bool canCorrect_ = false;
    bool shownOnce_ = false;
    bool sliderHeld_ = false;
    bool scrollingOurselves_ = false;
    int laidOutWidth_ = -1;
    // Per block its height at the current width, and the running tops.
    std::vector<int> heights_;
    std::vector<int> tops_;
    std::size_t paintedBlocks_ = 0;
    bool lastFollow_ = true;
    bool lastButton_ = false;
};

} // namespace nimbra::gui

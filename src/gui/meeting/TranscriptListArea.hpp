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
// Each speech line offers "Copy" in its context menu, and "Edit transcript"
// only for final speech while corrections are possible.
//
// The lines' text is selectable as in a text view: a drag selects, a double
// click selects a word, Shift+click extends, Ctrl+C, Ctrl+A and "Copy" work
// on it. The selection's ends are kept as a line's identity and an offset in
// its text, so appended lines leave it in place; it goes when a line it ends
// in leaves the timeline (a live line turning final gets a new identity).
// Gaps are never selected or copied.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QtWidgets/QAbstractScrollArea>

#include "appcore/meeting/TranscriptBlockList.hpp"
#include "appcore/meeting/TranscriptFollowLatest.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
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
#if defined(NIMBRA_TESTING_SEAMS)
    // How many blocks the last paint drew.
    std::size_t paintedBlocksForTesting() const { return paintedBlocks_; }
#endif

    // The line under `point` (viewport coordinates), if any.
    const TimelineEntry* lineAt(const QPoint& point) const;
    // The context menu of the line under `point` (viewport coordinates),
    // owned by the caller; an empty menu where no line offers a correction.
    QMenu* menuAt(const QPoint& point, QWidget* parent);
    // The viewport point in the middle of line `entryID`'s first row, if it is laid out.
    std::optional<QPoint> pointOfLine(const std::string& entryID) const;
    // The viewport point before character `offset` of line `entryID`, if it is laid out.
    std::optional<QPoint> pointOfText(const std::string& entryID, int offset) const;

    // The selected text: the selected part of each speech line, one line a row.
    QString selectedText() const;
    bool hasSelection() const { return !selectedText().isEmpty(); }
    void clearSelection();
    // Puts the selected text on the clipboard; nothing without a selection.
    void copySelection() const;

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
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    struct LineBox {
        int top = 0; // within the block
        int height = 0;
    };
    // A place in the text: before character `offset` (UTF-16) of line
    // `entryID`, which sits at line `line` of block `block`.
    struct TextPlace {
        std::string entryID;
        int offset = 0;
        std::size_t block = 0;
        std::size_t line = 0;
        // Text order.
        bool operator<(const TextPlace& other) const {
            return std::tie(block, line, offset) < std::tie(other.block, other.line, other.offset);
        }
    };
    struct Selection {
        TextPlace anchor;
        TextPlace focus;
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
    std::optional<TextPlace> placeAt(const QPoint& point) const;
    TextPlace placeIn(std::size_t block, std::size_t line, int offset) const;
    // The selected range [from, to) of line `line` of block `block`, if any.
    std::optional<std::pair<int, int>> selectedRange(std::size_t block, std::size_t line, int length) const;
    // After the blocks from `first` on were grouped again: finds the
    // selection's lines anew, or drops it when one of them went.
    void keepSelection(std::size_t first);
    void select(const TextPlace& anchor, const TextPlace& focus);
    void selectWordAt(const TextPlace& place);
    void selectAll();
    // The selection goes to the X11 primary selection, as text views do.
    void offerPrimarySelection() const;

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
    std::optional<Selection> selection_;
    bool selecting_ = false;
};

} // namespace nimbra::gui

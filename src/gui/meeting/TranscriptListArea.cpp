/*
 * Draws a transcript of speech blocks and gaps directly onto a scroll area's viewport, with its
 * own text layout, hit testing and selection. New entries go through setTimeline() into list_,
 * which names the first changed block; from there heights_ and tops_ are rebuilt, and painting and
 * hit testing look blocks up in them. Scrolling is reported to follow_, which decides whether the
 * view keeps to the latest line, and scrollingOurselves_ marks the list's own moves. Measuring,
 * painting and hit testing have to use the same fonts, widths and leading, or clicks and
 * highlights miss the text.
 */
#include "gui/meeting/TranscriptListArea.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QTextBoundaryFinder>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>

#include "appcore/presentation/DisplayFormats.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int transcriptGapSymbolSize = 16;
constexpr int transcriptGapSymbolSpacing = 6;

QFont transcriptLineFont() {
    QFont font = TextStyles::font(TextStyle::body);
    font.setPixelSize(15);
    return font;
}
QFont transcriptHeaderFont() { return TextStyles::font(TextStyle::caption, QFont::DemiBold); }
QFont transcriptLiveFont() { return TextStyles::font(TextStyle::caption); }
QFont transcriptTimeFont() {
    QFont font = TextStyles::font(TextStyle::caption);
    return font;
}
QFont transcriptGapFont() { return TextStyles::font(TextStyle::callout); }

// Lays `text` out at `width` with `leading` between rows; the height it takes.
int layOutTranscriptText(QTextLayout& layout, int width, int leading) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    bool first = true;
    while (true) {
        QTextLine row = layout.createLine();
        if (!row.isValid()) break;
        // Leading goes between rows, not before the first or after the last: three rows of 20 with
        // a leading of 4 take 20 + 4 + 20 + 4 + 20 = 68.
        if (!first) y += leading;
        first = false;
        row.setLineWidth(std::max(1, width));
        row.setPosition(QPointF(0, y));
        y += row.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(y));
}

// The UTF-16 length of `text`, in which selection offsets count.
int transcriptTextLength(const std::string& text) { return static_cast<int>(QString::fromStdString(text).size()); }

// The word around `offset` of `text`: [start, end).
std::pair<int, int> transcriptWordAround(const QString& text, int offset) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(offset);
    // In "one two", offset 4 starts a word and gives [4, 7), offset 3 ends one and gives [0, 3),
    // and offset 5 lies inside one and searches both ways for [4, 7).
    const QTextBoundaryFinder::BoundaryReasons reasons =
        finder.isAtBoundary() ? finder.boundaryReasons() : QTextBoundaryFinder::BoundaryReasons();
    int start = offset;
    int end = offset;
    if (reasons.testFlag(QTextBoundaryFinder::StartOfItem)) {
        end = static_cast<int>(finder.toNextBoundary());
    } else if (reasons.testFlag(QTextBoundaryFinder::EndOfItem)) {
        start = static_cast<int>(finder.toPreviousBoundary());
    } else {
        start = static_cast<int>(finder.toPreviousBoundary());
        // The backward search moved the finder. At a boundary that neither starts nor ends a word,
        // such as between two spaces, searching on from there would stop at the offset itself.
        finder.setPosition(offset);
        end = static_cast<int>(finder.toNextBoundary());
    }
    const int length = static_cast<int>(text.size());
    // The finder returns -1 when there is no further boundary: that becomes the text's start for
    // `start` and its end for `end`.
    start = start < 0 ? 0 : std::min(start, length);
    end = end < 0 ? length : std::min(end, length);
    return {std::min(start, end), std::max(start, end)};
}

// Uses the same layout routine as paintEvent() and placeAt(), so the height reserved for a text is
// the height it is drawn and hit with.
int measureTranscriptText(const std::string& text, const QFont& font, int width, int leading) {
    QTextLayout layout(QString::fromStdString(text), font);
    return layOutTranscriptText(layout, width, leading);
}

// A single-shot countdown: restart() replaces the callback and begins the interval again, so the
// callback runs once the calls have stopped for that long.
class QtQuietTimer final : public TranscriptQuietTimer {
public:
    explicit QtQuietTimer(int milliseconds) {
        timer_.setSingleShot(true);
        timer_.setInterval(milliseconds);
        // The captured `this` stays valid because timer_ is a member, and the connection ends with
        // it.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (quiet_) quiet_();
        });
    }
    void restart(std::function<void()> quiet) override {
        quiet_ = std::move(quiet);
        timer_.start();
    }
    void stop() override { timer_.stop(); }

private:
    QTimer timer_;
    std::function<void()> quiet_;
};

} // namespace

std::unique_ptr<TranscriptQuietTimer> makeQtQuietTimer(int milliseconds) {
    return std::make_unique<QtQuietTimer>(milliseconds);
}

// A null `quietTimer` is replaced by the Qt timer; passing another one lets the caller decide when
// a scroll counts as over.
TranscriptListArea::TranscriptListArea(std::unique_ptr<TranscriptQuietTimer> quietTimer, QWidget* parent)
    : QAbstractScrollArea(parent), quietTimer_(quietTimer ? std::move(quietTimer) : makeQtQuietTimer()) {
    setObjectName(QStringLiteral("transcriptList"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    QScrollBar* bar = verticalScrollBar();
    bar->setSingleStep(24);
    // A held slider may rest for longer than the quiet interval, so the timer is stopped and the
    // tracking phase lasts until the release.
    connect(bar, &QScrollBar::sliderPressed, this, [this] {
        sliderHeld_ = true;
        quietTimer_->stop();
        follow_.scrollPhaseChanged(TranscriptFollowLatest::ScrollPhase::tracking);
    });
    // The position is reported while the phase is still tracking, so follow_ knows where the user
    // left the slider before it is told that the scroll has ended.
    connect(bar, &QScrollBar::sliderReleased, this, [this] {
        sliderHeld_ = false;
        reportGeometry();
        follow_.scrollPhaseChanged(TranscriptFollowLatest::ScrollPhase::idle);
        emitFollow();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this] { reportGeometry(); });
    connect(bar, &QScrollBar::valueChanged, this, [this] {
        // A click in the bar's track or its arrows moves it without a press
        // of the slider: that is the user's scroll too.
        if (!scrollingOurselves_ && !sliderHeld_ && !follow_.userIsScrolling()) userInteracted();
        reportGeometry();
    });
}

TranscriptListArea::~TranscriptListArea() = default;

void TranscriptListArea::setTimeline(const SharedList<TimelineEntry>& timeline, CapturePhase phase) {
    const bool phaseChanged = phase != phase_;
    phase_ = phase;
    // Set before anything is measured against the viewport, since contentHeight() adds a further
    // bottom inset while follow_ is active.
    follow_.setActive(isActive(phase));
    const TranscriptBlockList::Change change = list_.update(timeline);
    // Done as soon as the list has changed, because the selection holds block indexes that may now
    // name other lines or none.
    if (!change.empty()) keepSelection(change.first);
    if (laidOutWidth_ != textWidth()) {
        relayoutAll();
    } else if (!change.empty()) {
        // Blocks before change.first keep their measured heights: with 10 blocks and a first
        // change at 8, heights 0 to 7 stay and the rest are measured again. This keeps a growing
        // transcript from being laid out afresh on each update.
        heights_.erase(heights_.begin() + static_cast<std::ptrdiff_t>(change.first), heights_.end());
        for (std::size_t index = change.first; index < list_.blocks().size(); ++index) {
            heights_.push_back(blockHeight(list_.blocks()[index]));
        }
        rebuildOffsets(change.first);
    }
    // A change of phase alone still goes on, because it may alter the bottom inset and with it the
    // scroll range.
    if (change.empty() && !phaseChanged && shownOnce_) return;
    // Has to precede scrollToLatest(), which goes to the bar's maximum and would otherwise stop at
    // the old end.
    updateScrollRange();
    viewport()->update();
    // On the first showing an active transcript opens at its latest line and a finished one at its
    // top. Later updates move the view when follow_ asks for it.
    if (!shownOnce_) {
        shownOnce_ = true;
        if (follow_.active()) {
            scrollToLatest();
        } else {
            scrollingOurselves_ = true;
            verticalScrollBar()->setValue(0);
            scrollingOurselves_ = false;
        }
    } else if (!change.empty() && follow_.entriesChanged()) {
        scrollToLatest();
    }
    emitFollow();
}

void TranscriptListArea::jumpToLatest() {
    if (follow_.jumpToLatest()) scrollToLatest();
    emitFollow();
}

// The column is centred once the viewport is wider than it needs. If the viewport were 1000, the
// inset 20 and the maximum 760, 960 would be available and the column would begin at 20 + 100 =
// 120.
int TranscriptListArea::contentLeft() const {
    const int available = viewport()->width() - 2 * sideInset;
    const int width = std::min(available, maximumWidth);
    return sideInset + std::max(0, (available - width) / 2);
}

// The width the text is wrapped at, which heights_ depend on through laidOutWidth_. The floor of
// 40 keeps layout possible in a very narrow window, where the text may then pass the right edge.
int TranscriptListArea::textWidth() const {
    const int available = std::min(viewport()->width() - 2 * sideInset, maximumWidth);
    return std::max(40, available - timeColumn - columnSpacing);
}

// Has to add up the same parts as lineBoxes(): the header, its spacing, then the lines with
// lineSpacing between them. A gap has no header row and is as high as its symbol or its text,
// whichever is taller.
int TranscriptListArea::blockHeight(const TranscriptPresentationBlock& block) const {
    if (block.entries.empty()) return 0;
    const int width = textWidth();
    if (block.isGap()) {
        const int text = measureTranscriptText(block.entries.front().text, transcriptGapFont(), width - transcriptGapSymbolSize - transcriptGapSymbolSpacing, 0);
        return std::max(transcriptGapSymbolSize, text);
    }
    int height = QFontMetrics(transcriptHeaderFont()).height() + headerSpacing;
    const QFont font = transcriptLineFont();
    for (std::size_t index = 0; index < block.entries.size(); ++index) {
        if (index > 0) height += lineSpacing;
        height += measureTranscriptText(block.entries[index].text, font, width, lineLeading);
    }
    return height;
}

// Tops are relative to the block's top, so callers add tops_[index]. A gap gives no boxes and is
// handled separately by the callers. The texts are laid out again on each call.
std::vector<TranscriptListArea::LineBox> TranscriptListArea::lineBoxes(const TranscriptPresentationBlock& block) const {
    std::vector<LineBox> boxes;
    if (block.isGap() || block.entries.empty()) return boxes;
    int y = QFontMetrics(transcriptHeaderFont()).height() + headerSpacing;
    const QFont font = transcriptLineFont();
    const int width = textWidth();
    for (std::size_t index = 0; index < block.entries.size(); ++index) {
        if (index > 0) y += lineSpacing;
        const int height = measureTranscriptText(block.entries[index].text, font, width, lineLeading);
        boxes.push_back({y, height});
        y += height;
    }
    return boxes;
}

// Each top builds on the one before, so the entries below `from` must already be right. With an
// insetTop of 10, a blockSpacing of 8 and heights 30 and 50, the tops are 10 and 48, and a third
// block would start at 106.
void TranscriptListArea::rebuildOffsets(std::size_t from) {
    tops_.resize(heights_.size());
    for (std::size_t index = from; index < heights_.size(); ++index) {
        tops_[index] = index == 0 ? insetTop : tops_[index - 1] + heights_[index - 1] + blockSpacing;
    }
}

void TranscriptListArea::relayoutAll() {
    laidOutWidth_ = textWidth();
    heights_.clear();
    heights_.reserve(list_.blocks().size());
    for (const auto& block : list_.blocks()) heights_.push_back(blockHeight(block));
    rebuildOffsets(0);
}

int TranscriptListArea::contentHeight() const {
    int height = insetTop;
    if (!heights_.empty()) height = tops_.back() + heights_.back() + blockSpacing;
    // The "latest" marker, one point high, then the bottom insets.
    return height + 1 + insetBottom + (follow_.active() ? activeBottomInset : 0);
}

int TranscriptListArea::blockTop(std::size_t index) const { return index < tops_.size() ? tops_[index] : 0; }

void TranscriptListArea::updateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    // A range that shrinks moves the value: that is no scroll of the user's.
    scrollingOurselves_ = true;
    bar->setPageStep(viewport()->height());
    // Content shorter than the viewport gives the range 0 to 0; content of 1200 in a viewport of
    // 800 gives 0 to 400. A changed range reaches reportGeometry() through rangeChanged.
    bar->setRange(0, std::max(0, contentHeight() - viewport()->height()));
    scrollingOurselves_ = false;
}

// The content counts as at least as high as the viewport. With 300 of content in a viewport of
// 800, both the content's end and the visible bottom are then 800, so a short transcript is at its
// end.
void TranscriptListArea::reportGeometry() {
    const double viewportHeight = viewport()->height();
    const double visibleBottom = verticalScrollBar()->value() + viewportHeight;
    const bool scroll = follow_.geometryChanged(
        TranscriptScrollGeometry::of(std::max<double>(contentHeight(), viewportHeight), viewportHeight, visibleBottom));
    // This moves the bar, and valueChanged then enters this method again. A bar already at its
    // maximum emits nothing, which ends the round.
    if (scroll) scrollToLatest();
    emitFollow();
}

void TranscriptListArea::scrollToLatest() {
    // The list's own move: never counted as the user's.
    scrollingOurselves_ = true;
    // setValue() emits valueChanged before it returns, so the geometry reported from inside it
    // reaches follow_ in the animating phase. The jump is immediate, hence idle directly after it.
    follow_.scrollPhaseChanged(TranscriptFollowLatest::ScrollPhase::animating);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    follow_.scrollPhaseChanged(TranscriptFollowLatest::ScrollPhase::idle);
    scrollingOurselves_ = false;
}

// Wheel and key scrolls have no event that marks their end, so the scroll counts as over when the
// quiet timer runs out; a further interaction starts the wait again. If the slider is held by
// then, its release ends the phase instead.
void TranscriptListArea::userInteracted() {
    follow_.scrollPhaseChanged(TranscriptFollowLatest::ScrollPhase::interacting);
    quietTimer_->restart([this] {
        if (sliderHeld_) return;
        follow_.scrollPhaseChanged(TranscriptFollowLatest::ScrollPhase::idle);
        emitFollow();
    });
}

void TranscriptListArea::emitFollow() {
    if (follow_.followLatest() == lastFollow_ && follow_.showsJumpButton() == lastButton_) return;
    // Stored before the signal goes out, so a slot that calls back into the list, for instance
    // jumpToLatest(), does not cause the same change to be announced twice.
    lastFollow_ = follow_.followLatest();
    lastButton_ = follow_.showsJumpButton();
    Q_EMIT followChanged();
}

void TranscriptListArea::wheelEvent(QWheelEvent* event) {
    // Comes before the base class moves the bar, so that valueChanged already finds the user
    // scrolling. The scroll keys below keep the same order.
    userInteracted();
    QAbstractScrollArea::wheelEvent(event);
}

// The scroll keys are matched without their modifiers, so Shift+Down scrolls as Down does and
// extends no selection. Copy and Select All are matched as the platform's key sequences.
void TranscriptListArea::keyPressEvent(QKeyEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Up: userInteracted(); bar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case Qt::Key_Down: userInteracted(); bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case Qt::Key_PageUp: userInteracted(); bar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case Qt::Key_PageDown:
    case Qt::Key_Space: userInteracted(); bar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    case Qt::Key_Home: userInteracted(); bar->triggerAction(QAbstractSlider::SliderToMinimum); break;
    case Qt::Key_End: userInteracted(); bar->triggerAction(QAbstractSlider::SliderToMaximum); break;
    default:
        if (event->matches(QKeySequence::Copy)) {
            copySelection();
        } else if (event->matches(QKeySequence::SelectAll)) {
            selectAll();
        } else {
            QAbstractScrollArea::keyPressEvent(event);
            // Leaves before accept(), so the base class decides whether an unknown key travels on
            // to the parent.
            return;
        }
    }
    event->accept();
}

void TranscriptListArea::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone, or of width beyond the column's maximum, leaves the wrapping as it
    // is and needs just a new range.
    if (laidOutWidth_ != textWidth()) relayoutAll();
    updateScrollRange();
    reportGeometry();
}

// No pixels are shifted: paintEvent() subtracts the bar's value from the block tops, so a repaint
// is the whole scroll.
void TranscriptListArea::scrollContentsBy(int, int) { viewport()->update(); }

// A binary search, which works because the blocks' bottoms ascend. With tops 10 and 48 and heights
// 30 and 50, y = 45 lies between the blocks and gives index 1, so callers must compare y with the
// top themselves. Below the last block the result is tops_.size().
std::size_t TranscriptListArea::firstBlockAt(int y) const {
    // The first block whose bottom lies below `y`.
    std::size_t low = 0;
    std::size_t high = tops_.size();
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (tops_[middle] + heights_[middle] <= y) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

void TranscriptListArea::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    const int scroll = verticalScrollBar()->value();
    const int bottom = scroll + viewport()->height();
    const int left = contentLeft();
    const int textLeft = left + timeColumn + columnSpacing;
    const int width = textWidth();
    paintedBlocks_ = 0;
    // Starts at the first block that reaches into the view and stops at the first one that begins
    // below it, so the cost of painting depends on what is visible and not on the transcript's
    // length.
    for (std::size_t index = firstBlockAt(scroll); index < tops_.size() && tops_[index] < bottom; ++index) {
        const TranscriptPresentationBlock& block = list_.blocks()[index];
        if (block.entries.empty()) continue;
        ++paintedBlocks_;
        const int top = tops_[index] - scroll;
        const bool provisional = block.isProvisional();

        painter.setFont(transcriptTimeFont());
        painter.setPen(NimbraTheme::secondaryText());
        const double offset = block.entries.front().offset;
        // An offset of NaN or infinity is not a time that can be formatted and is shown as dashes.
        const QString time = QString::fromStdString(std::isfinite(offset) ? formattedDuration(offset) : "--:--");
        painter.drawText(QRect(left, top + 2, timeColumn, QFontMetrics(transcriptTimeFont()).height()),
                         Qt::AlignLeft | Qt::AlignTop, time);

        if (block.isGap()) {
            const QIcon icon = SymbolIcons::icon("pause.circle", NimbraTheme::warning(), transcriptGapSymbolSize);
            icon.paint(&painter, QRect(textLeft, top, transcriptGapSymbolSize, transcriptGapSymbolSize));
            painter.setPen(NimbraTheme::warning());
            QTextLayout layout(QString::fromStdString(block.entries.front().text), transcriptGapFont());
            // The width left beside the symbol, the same as blockHeight() measured with; another
            // value could wrap the text into more rows than were reserved.
            layOutTranscriptText(layout, width - transcriptGapSymbolSize - transcriptGapSymbolSpacing, 0);
            layout.draw(&painter, QPointF(textLeft + transcriptGapSymbolSize + transcriptGapSymbolSpacing, top));
            continue;
        }

        painter.setFont(transcriptHeaderFont());
        painter.setPen(NimbraTheme::secondaryText());
        const QString source = QString::fromStdString(block.entries.front().kind.source());
        const QFontMetrics header(transcriptHeaderFont());
        // Drawing at a point places the text's baseline there, so the ascent is added to bring the
        // header's top to the block's top.
        painter.drawText(QPoint(textLeft, top + header.ascent()), source);
        if (provisional) {
            painter.setFont(transcriptLiveFont());
            painter.drawText(QPoint(textLeft + header.horizontalAdvance(source) + 8, top + header.ascent()),
                             QStringLiteral("Live"));
        }
        const std::vector<LineBox> boxes = lineBoxes(block);
        painter.setPen(provisional ? NimbraTheme::secondaryText() : NimbraTheme::primaryText());
        for (std::size_t line = 0; line < boxes.size(); ++line) {
            QTextLayout layout(QString::fromStdString(block.entries[line].text), transcriptLineFont());
            layOutTranscriptText(layout, width, lineLeading);
            QList<QTextLayout::FormatRange> selected;
            // The range is [first, second) while the format wants a length: a selection from 3 to
            // 8 becomes start 3 and length 5.
            if (const auto range = selectedRange(index, line, static_cast<int>(layout.text().size()))) {
                QTextLayout::FormatRange format;
                format.start = range->first;
                format.length = range->second - range->first;
                format.format.setBackground(palette().brush(QPalette::Highlight));
                format.format.setForeground(palette().brush(QPalette::HighlightedText));
                selected.push_back(format);
            }
            layout.draw(&painter, QPointF(textLeft, top + boxes[line].top), selected);
        }
    }
}

// The point is in viewport coordinates, and adding the bar's value turns it into a content
// position. The time column, a block's header and the spacing between lines give null. The pointer
// leads into list_, so it must not be kept across setTimeline().
const TimelineEntry* TranscriptListArea::lineAt(const QPoint& point) const {
    const int y = point.y() + verticalScrollBar()->value();
    const std::size_t index = firstBlockAt(y);
    if (index >= tops_.size() || y < tops_[index]) return nullptr;
    const TranscriptPresentationBlock& block = list_.blocks()[index];
    const int textLeft = contentLeft() + timeColumn + columnSpacing;
    if (point.x() < textLeft || point.x() > textLeft + textWidth()) return nullptr;
    if (block.isGap()) return &block.entries.front();
    const std::vector<LineBox> boxes = lineBoxes(block);
    for (std::size_t line = 0; line < boxes.size(); ++line) {
        const int top = tops_[index] + boxes[line].top;
        if (y >= top && y < top + boxes[line].height) return &block.entries[line];
    }
    return nullptr;
}

// The counterpart of lineAt(): a point 4 pixels inside the line's box, in viewport coordinates.
// For a line that is scrolled out of view it lies outside the viewport.
std::optional<QPoint> TranscriptListArea::pointOfLine(const std::string& entryID) const {
    for (std::size_t index = 0; index < list_.blocks().size(); ++index) {
        const TranscriptPresentationBlock& block = list_.blocks()[index];
        for (std::size_t line = 0; line < block.entries.size(); ++line) {
            if (block.entries[line].id != entryID) continue;
            const int x = contentLeft() + timeColumn + columnSpacing + 4;
            if (block.isGap()) return QPoint(x, tops_[index] - verticalScrollBar()->value() + 4);
            const auto boxes = lineBoxes(block);
            return QPoint(x, tops_[index] + boxes[line].top + 4 - verticalScrollBar()->value());
        }
    }
    return std::nullopt;
}

QMenu* TranscriptListArea::menuAt(const QPoint& point, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const TimelineEntry* entry = lineAt(point);
    // Speech only: gaps hold no speech. "Copy" takes the selection, or the
    // whole line when nothing is selected.
    if (entry && entry->kind.isSpeech()) {
        QAction* copy = menu->addAction(QStringLiteral("Copy"));
        // The text is captured by value because setTimeline() may replace the entry while the menu
        // is open. Whether there is a selection is asked when the action is chosen, not when the
        // menu is built.
        connect(copy, &QAction::triggered, this, [this, text = QString::fromStdString(entry->text)] {
            if (hasSelection()) {
                copySelection();
            } else {
                QGuiApplication::clipboard()->setText(text);
            }
        });
    }
    // Final speech only: live lines may still change.
    if (entry && canCorrect_ && entry->kind.isSpeech() && !entry->kind.isProvisional()) {
        QAction* edit = menu->addAction(QStringLiteral("Edit transcript"));
        // A copy of the whole entry, again because the one in list_ may be gone by the time the
        // action is chosen.
        connect(edit, &QAction::triggered, this, [this, line = *entry] {
            if (onEdit_) onEdit_(line);
        });
    }
    return menu;
}

void TranscriptListArea::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = menuAt(event->pos(), this);
    if (menu->actions().isEmpty()) {
        delete menu;
        return;
    }
    // popup() returns at once, so the menu has to delete itself when it closes; an empty one is
    // not shown and is deleted above.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace nimbra::gui

namespace nimbra::gui {

// ---- Selection ---------------------------------------------------------------

TranscriptListArea::TextPlace TranscriptListArea::placeIn(std::size_t block, std::size_t line, int offset) const {
    // A place carries both the indexes, which order places and find them quickly, and the entry's
    // id, by which keepSelection() finds the line again after the indexes have shifted. Both
    // indexes must be in range.
    return {list_.blocks()[block].entries[line].id, offset, block, line};
}

// Unlike lineAt(), this gives the nearest place for a point beside or between the lines, so a drag
// through the time column or the spacing still selects. It is empty when there are no blocks or
// their tops do not match the list.
std::optional<TranscriptListArea::TextPlace> TranscriptListArea::placeAt(const QPoint& point) const {
    const auto& blocks = list_.blocks();
    if (blocks.empty() || tops_.size() != blocks.size()) return std::nullopt;
    const int y = point.y() + verticalScrollBar()->value();
    const std::size_t index = firstBlockAt(y);
    // Below the last block: the end of the last line, so dragging past the end takes in the rest
    // of the text.
    if (index >= blocks.size()) {
        const std::size_t last = blocks.back().entries.size() - 1;
        return placeIn(blocks.size() - 1, last, transcriptTextLength(blocks.back().entries[last].text));
    }
    const TranscriptPresentationBlock& block = blocks[index];
    if (y < tops_[index] || block.isGap()) return placeIn(index, 0, 0);
    const std::vector<LineBox> boxes = lineBoxes(block);
    const int textLeft = contentLeft() + timeColumn + columnSpacing;
    for (std::size_t line = 0; line < boxes.size(); ++line) {
        const int top = tops_[index] + boxes[line].top;
        // Above the line (its block's header, the spacing): its start.
        if (y < top) return placeIn(index, line, 0);
        // Below this line, so the next one is tried; if the point is in the spacing between them,
        // the check of that line's top gives its start.
        if (y >= top + boxes[line].height) continue;
        QTextLayout layout(QString::fromStdString(block.entries[line].text), transcriptLineFont());
        layOutTranscriptText(layout, textWidth(), lineLeading);
        const double within = y - top;
        for (int row = 0; row < layout.lineCount(); ++row) {
            const QTextLine text = layout.lineAt(row);
            // The leading under a row belongs to that row, and the last row takes what remains.
            // With rows of 20 and a leading of 4, a point 22 down is in the first row, since 22 <
            // 24, and one 24 down is in the second.
            if (within < text.y() + text.height() + lineLeading || row + 1 == layout.lineCount()) {
                // xToCursor() gives the cursor position nearest to x, so a point left of the text
                // falls at the row's start.
                return placeIn(index, line, text.xToCursor(point.x() - textLeft));
            }
        }
        return placeIn(index, line, 0);
    }
    const std::size_t last = block.entries.size() - 1;
    return placeIn(index, last, transcriptTextLength(block.entries[last].text));
}

// The counterpart of placeAt() for a text offset. The point lies halfway down the row, clear of
// its neighbours, and may be outside the viewport. Gaps have no selectable text and are passed
// over.
std::optional<QPoint> TranscriptListArea::pointOfText(const std::string& entryID, int offset) const {
    for (std::size_t index = 0; index < list_.blocks().size(); ++index) {
        const TranscriptPresentationBlock& block = list_.blocks()[index];
        if (block.isGap()) continue;
        for (std::size_t line = 0; line < block.entries.size(); ++line) {
            if (block.entries[line].id != entryID) continue;
            QTextLayout layout(QString::fromStdString(block.entries[line].text), transcriptLineFont());
            layOutTranscriptText(layout, textWidth(), lineLeading);
            const QTextLine row = layout.lineForTextPosition(offset);
            if (!row.isValid()) return std::nullopt;
            const int x = contentLeft() + timeColumn + columnSpacing + static_cast<int>(std::lround(row.cursorToX(offset)));
            const int y = tops_[index] + lineBoxes(block)[line].top + static_cast<int>(row.y() + row.height() / 2);
            return QPoint(x, y - verticalScrollBar()->value());
        }
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> TranscriptListArea::selectedRange(std::size_t block, std::size_t line,
                                                                     int length) const {
    if (!selection_) return std::nullopt;
    // After a backward drag the focus comes before the anchor, so the two are put in order first.
    const TextPlace& start = std::min(selection_->anchor, selection_->focus);
    const TextPlace& end = std::max(selection_->anchor, selection_->focus);
    const auto here = std::tie(block, line);
    if (here < std::tie(start.block, start.line) || std::tie(end.block, end.line) < here) return std::nullopt;
    const int from = here == std::tie(start.block, start.line) ? std::min(start.offset, length) : 0;
    const int to = here == std::tie(end.block, end.line) ? std::min(end.offset, length) : length;
    // A plain click leaves both ends at one place, which selects nothing.
    if (from >= to) return std::nullopt;
    return std::pair(from, to);
}

QString TranscriptListArea::selectedText() const {
    if (!selection_) return {};
    const TextPlace& start = std::min(selection_->anchor, selection_->focus);
    const TextPlace& end = std::max(selection_->anchor, selection_->focus);
    QStringList rows;
    for (std::size_t index = start.block; index <= end.block && index < list_.blocks().size(); ++index) {
        const TranscriptPresentationBlock& block = list_.blocks()[index];
        // Gaps inside a selection add no row. Neither does a line with an empty range, so a
        // selection that ends at the very start of a line gives no trailing newline.
        if (block.isGap()) continue;
        const std::size_t first = index == start.block ? start.line : 0;
        const std::size_t last = index == end.block ? end.line : block.entries.size() - 1;
        for (std::size_t line = first; line <= last && line < block.entries.size(); ++line) {
            const QString text = QString::fromStdString(block.entries[line].text);
            if (const auto range = selectedRange(index, line, static_cast<int>(text.size()))) {
                rows.push_back(text.mid(range->first, range->second - range->first));
            }
        }
    }
    return rows.join(QLatin1Char('\n'));
}

void TranscriptListArea::clearSelection() {
    if (!selection_) return;
    selection_.reset();
    viewport()->update();
}

void TranscriptListArea::copySelection() const {
    const QString text = selectedText();
    // An empty selection leaves the clipboard's present content alone.
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void TranscriptListArea::offerPrimarySelection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = selectedText();
    // The primary selection is what a middle click pastes on X11; supportsSelection() is false on
    // platforms without one.
    if (clipboard->supportsSelection() && !text.isEmpty()) clipboard->setText(text, QClipboard::Selection);
}

void TranscriptListArea::select(const TextPlace& anchor, const TextPlace& focus) {
    selection_ = Selection{anchor, focus};
    viewport()->update();
}

void TranscriptListArea::selectWordAt(const TextPlace& place) {
    const TranscriptPresentationBlock& block = list_.blocks()[place.block];
    if (block.isGap()) return;
    const auto [start, end] = transcriptWordAround(QString::fromStdString(block.entries[place.line].text), place.offset);
    select(placeIn(place.block, place.line, start), placeIn(place.block, place.line, end));
}

void TranscriptListArea::selectAll() {
    const auto& blocks = list_.blocks();
    if (blocks.empty()) return;
    const std::size_t last = blocks.back().entries.size() - 1;
    select(placeIn(0, 0, 0), placeIn(blocks.size() - 1, last, transcriptTextLength(blocks.back().entries[last].text)));
    offerPrimarySelection();
}

// Called after list_ has changed, with the first changed block. An end in that part is looked up
// again by its entry id, as its line may have moved to another block or position; the offset
// stays, and selectedRange() holds it to the new length. If either end's line is gone, the whole
// selection is dropped.
void TranscriptListArea::keepSelection(std::size_t first) {
    if (!selection_) return;
    const auto& blocks = list_.blocks();
    for (TextPlace* end : {&selection_->anchor, &selection_->focus}) {
        // Blocks before `first` are the ones the selection was made in.
        if (end->block < first) continue;
        bool found = false;
        for (std::size_t index = first; index < blocks.size() && !found; ++index) {
            for (std::size_t line = 0; line < blocks[index].entries.size(); ++line) {
                if (blocks[index].entries[line].id != end->entryID) continue;
                end->block = index;
                end->line = line;
                found = true;
                break;
            }
        }
        if (!found) {
            selection_.reset();
            return;
        }
    }
}

void TranscriptListArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const std::optional<TextPlace> place = placeAt(event->position().toPoint());
    if (!place) return;
    // Shift keeps the old anchor and moves the focus. A plain press puts both ends at the place,
    // which clears the old highlight and gives a following drag its anchor.
    if (event->modifiers().testFlag(Qt::ShiftModifier) && selection_) {
        select(selection_->anchor, *place);
    } else {
        select(*place, *place);
    }
    selecting_ = true;
    event->accept();
}

void TranscriptListArea::mouseMoveEvent(QMouseEvent* event) {
    // The selection is checked as well because an update of the timeline may drop it in the middle
    // of a drag.
    if (!selecting_ || !event->buttons().testFlag(Qt::LeftButton) || !selection_) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    // Dragging past an edge scrolls; that is the user's scroll.
    const QPoint point = event->position().toPoint();
    // Scrolls one step for each move event, and before placeAt(), which reads the bar's new value,
    // so the selection reaches the text that has just come into view.
    if (point.y() < 0) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    } else if (point.y() > viewport()->height()) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    }
    if (const std::optional<TextPlace> place = placeAt(point)) select(selection_->anchor, *place);
    event->accept();
}

void TranscriptListArea::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !selecting_) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    selecting_ = false;
    // Offered once the drag is over, not on each move, so the system's selection is not rewritten
    // while the range still changes.
    offerPrimarySelection();
    event->accept();
}

void TranscriptListArea::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    // The press that came before left an empty selection here; the word now replaces it.
    if (const std::optional<TextPlace> place = placeAt(event->position().toPoint())) selectWordAt(*place);
    // The release that follows ends no drag.
    selecting_ = false;
    offerPrimarySelection();
    event->accept();
}

} // namespace nimbra::gui

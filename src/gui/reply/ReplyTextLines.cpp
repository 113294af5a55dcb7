/*
 * Shows text as a stack of source lines that can be selected and copied but not edited. New
 * content goes through `setLines`, which keeps the layouts of unchanged lines, lets `growLine`
 * extend a line that only got longer, and builds the others anew. `ensureLaidOut` brings every
 * line to one width: `layOutLine` tries a `ReplyWordLayout` first and falls back to `QTextLayout`
 * parts, so a laid out line has one or the other. Painting, hit testing, key handling and height
 * queries call it first, then rely on the cached line heights. A selection is the span between
 * `anchor_` and `cursor_`, each a source line and a UTF-16 offset in it.
 */
#include "gui/reply/ReplyTextLines.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QAccessibleWidget>

#include "gui/reply/ReplyCopy.hpp"

namespace nimbra::gui {

namespace {

// Code never wraps: its lines are laid out once, as wide as they are.
constexpr qreal unwrappedWidth = 1.0e6;

class ReplyTextLinesAccessible final : public QAccessibleWidget {
public:
    explicit ReplyTextLinesAccessible(ReplyTextLines* widget) : QAccessibleWidget(widget) {}

    QAccessible::Role role() const override { return lines()->accessibleRole(); }
    // An accessible name set on the widget wins; without one the whole text serves as the name, so
    // a screen reader has something to read.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && lines()->accessibleName().isEmpty()) return lines()->text();
        return QAccessibleWidget::text(kind);
    }

private:
    // The cast holds because the constructor takes nothing but a `ReplyTextLines`.
    ReplyTextLines* lines() const { return static_cast<ReplyTextLines*>(widget()); }
};

// Returns null for objects of other classes, which lets Qt go on to its other accessibility
// factories.
QAccessibleInterface* headingAccessibleFactory(const QString&, QObject* object) {
    if (auto* lines = qobject_cast<ReplyTextLines*>(object)) return new ReplyTextLinesAccessible(lines);
    return nullptr;
}

} // namespace

ReplyTextLines::ReplyTextLines(Wrapping wrapping, QWidget* parent) : QWidget(parent), wrapping_(wrapping) {
    // A function-local static is initialised once, so the factory is installed with the first
    // widget and not again for later ones.
    static const bool installed = (QAccessible::installFactory(headingAccessibleFactory), true);
    (void)installed;
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    // A growing text repaints what it added, not all of itself.
    setAttribute(Qt::WA_StaticContents);
    QSizePolicy policy(wrapping == Wrapping::wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed,
                       QSizePolicy::Preferred);
    // Wrapped text tells the parent layout that its height follows from its width; unwrapped text
    // has one fixed size instead.
    policy.setHeightForWidth(wrapping == Wrapping::wrap);
    setSizePolicy(policy);
    // Starts with one empty line. `lines_` must not become empty afterwards, since `clamped` and
    // the key handling compute `lines_.size() - 1`.
    setLines({StyledLine{}});
}

ReplyTextLines::~ReplyTextLines() = default;

void ReplyTextLines::setStyledText(const ChunkedStyledText& styled) { setLines(StyledTextFormats::splitLines(styled)); }

void ReplyTextLines::setPlainText(std::string_view text) { setLines(StyledTextFormats::splitLines(text)); }

// Compares old and new lines index by index and carries over what it can. A line inserted near the
// top therefore shifts the ones below it, and these are then compared with a different old line.
void ReplyTextLines::setLines(std::vector<StyledLine> lines) {
    ++contentUpdates_;
    if (lines.empty()) lines.emplace_back();
    // A differing count is a change in itself: when only trailing lines go, the loop below finds
    // every remaining line equal.
    bool changed = lines.size() != lines_.size();
    // Where the drawing changes: below the lines that stay, and below the
    // settled lines of a grown one. Only known while every line is laid out.
    const bool measured = laidOutWidth_ > 0 && std::none_of(lines_.begin(), lines_.end(), [this](const Line& line) {
                              return needsLayout(line, laidOutWidth_);
                          });
    // Height of the unchanged lines seen so far; it stops growing at the first line that differs.
    qreal top = 0;
    std::optional<qreal> dirtyTop;
    std::vector<Line> next(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i < lines_.size() && lines_[i].source == lines[i]) {
            next[i] = std::move(lines_[i]);
            if (!dirtyTop) top += next[i].height;
            continue;
        }
        changed = true;
        if (!dirtyTop) dirtyTop = top;
        if (i < lines_.size()) {
            const ReplyWordLayout* words = lines_[i].words.get();
            // Read before `growLine`, which updates the word layout in place.
            const qreal settled = words && words->lineCount() > 0 ? words->lineAt(words->lineCount() - 1).top : 0;
            // `growLine` moves from `lines[i]` only when it succeeds. After a refusal the new
            // source is still whole for the code below, and the old line is dropped with its
            // layout.
            if (growLine(lines_[i], lines[i])) {
                if (*dirtyTop == top && words) *dirtyTop += settled;
                next[i] = std::move(lines_[i]);
                continue;
            }
        }
        next[i].source = std::move(lines[i]);
        next[i].text = QString::fromUtf8(next[i].source.text.data(), static_cast<qsizetype>(next[i].source.text.size()));
    }
    // No line differed, but trailing ones may have been removed: the repaint then starts right
    // below the lines that stay.
    if (!dirtyTop) dirtyTop = top;
    // Has to come before the early return, because unchanged lines were already moved out of
    // `lines_` into `next`.
    lines_ = std::move(next);
    if (!changed) return;
    // The selection may point past the new text: keep what still exists.
    anchor_ = clamped(anchor_);
    cursor_ = clamped(cursor_);
    // Laid out before `updateGeometry`, so that the size asked for next comes from the new text.
    // Before any width is known this waits for the first query.
    if (laidOutWidth_ > 0) ensureLaidOut(laidOutWidth_);
    updateGeometry();
    if (measured) {
        const int from = static_cast<int>(std::floor(*dirtyTop));
        // The widget still has its old size here, so the first changed row may lie below its
        // bottom; the height is kept from going negative.
        update(QRect(0, from, width(), std::max(0, height() - from)));
    } else {
        update();
    }
}

QString ReplyTextLines::text() const {
    QStringList parts;
    parts.reserve(static_cast<qsizetype>(lines_.size()));
    for (const Line& line : lines_) parts.append(line.text);
    return parts.join(QLatin1Char('\n'));
}

bool ReplyTextLines::hasSelection() const noexcept { return anchor_ != cursor_; }

QString ReplyTextLines::selectedText() const {
    if (!hasSelection()) return {};
    const Position from = std::min(anchor_, cursor_);
    const Position to = std::max(anchor_, cursor_);
    QString result;
    for (std::size_t i = from.line; i <= to.line; ++i) {
        const QString& text = lines_[i].text;
        const int start = i == from.line ? from.offset : 0;
        const int end = i == to.line ? to.offset : static_cast<int>(text.size());
        result += text.mid(start, end - start);
        if (i != to.line) result += QLatin1Char('\n');
    }
    return result;
}

void ReplyTextLines::selectAll() {
    anchor_ = Position{};
    cursor_ = endOfText();
    update();
    Q_EMIT selectionChanged();
}

// Collapses the selection onto the cursor, so later Shift movements extend from there. Without a
// selection it neither repaints nor signals.
void ReplyTextLines::clearSelection() {
    if (!hasSelection()) return;
    anchor_ = cursor_;
    update();
    Q_EMIT selectionChanged();
}

void ReplyTextLines::copySelection() const {
    // The check protects the clipboard: `copyPlainText` clears it first, so copying an empty
    // selection would lose what was there.
    if (hasSelection()) ReplyCopy::copyPlainText(selectedText());
}

// Wrapped text gets at least 1, because a width of 0 or less stands for "not laid out" elsewhere.
// Unwrapped text gets the same constant at every widget width, so resizing does not invalidate its
// lines.
qreal ReplyTextLines::layoutWidthFor(int width) const {
    return wrapping_ == Wrapping::wrap ? std::max<qreal>(width, 1) : unwrappedWidth;
}

// A word layout is stale only at another width. A line in parts is also stale when a part has no
// layout, which is how `growLine` marks the piece still to be shaped.
bool ReplyTextLines::needsLayout(const Line& line, qreal width) {
    if (line.words) return line.laidOutWidth != width;
    if (line.laidOutWidth != width || line.parts.empty()) return true;
    return std::any_of(line.parts.begin(), line.parts.end(), [](const Part& part) { return !part.layout; });
}

// A part stores only its start; its end is the next part's start, or the end of the text. Parts
// starting at 0 and 30 in a text of 50 end at 30 and 50.
int ReplyTextLines::partEnd(const Line& line, std::size_t index) {
    return index + 1 < line.parts.size() ? line.parts[index + 1].start : static_cast<int>(line.text.size());
}

// Searches from the back, so an offset on a boundary belongs to the later part: with parts
// starting at 0 and 30, offset 30 is in the second. The line must have at least one part.
const ReplyTextLines::Part& ReplyTextLines::partAt(const Line& line, int offset) {
    for (std::size_t i = line.parts.size(); i-- > 1;) {
        if (offset >= line.parts[i].start) return line.parts[i];
    }
    return line.parts.front();
}

// A count of 0 or more is set by `growLine` when a later part takes over the last row; a negative
// one means that all rows show.
int ReplyTextLines::shownLineCount(const Part& part) {
    return part.shownLines >= 0 ? part.shownLines : part.layout->lineCount();
}

// Shapes the part's text only if it has no layout yet, but breaks it into rows on every call. A
// new width thus reuses the existing `QTextLayout` object with its text and formats.
void ReplyTextLines::layOutPart(Line& line, std::size_t index, qreal width) const {
    Part& part = line.parts[index];
    const int start = part.start;
    const int end = partEnd(line, index);
    const bool whole = line.parts.size() == 1;
    if (!part.layout) {
        part.layout = std::make_unique<QTextLayout>(whole ? line.text : line.text.mid(start, end - start), font());
        part.layout->setCacheEnabled(true);
        QTextOption option;
        option.setWrapMode(wrapping_ == Wrapping::wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                                       : QTextOption::NoWrap);
        // Only text that runs left to right throughout is split in parts.
        if (!whole) option.setTextDirection(Qt::LeftToRight);
        part.layout->setTextOption(option);
        QList<QTextLayout::FormatRange> formats = StyledTextFormats::formats(line.source, line.text);
        if (!whole) {
            QList<QTextLayout::FormatRange> clipped;
            for (const QTextLayout::FormatRange& range : formats) {
                // Formats cover the whole line, so each is cut to the part and shifted to its
                // start. For a part from 30 to 50, a format from 25 to 40 becomes start 0, length
                // 10.
                const int from = std::max(range.start, start);
                const int to = std::min(range.start + range.length, end);
                if (from < to) clipped.append(QTextLayout::FormatRange{from - start, to - from, range.format});
            }
            formats = std::move(clipped);
        }
        part.layout->setFormats(formats);
        shapedCharacters_ += static_cast<std::size_t>(end - start);
    }
    // Rows are placed relative to the source line, not the part, so painting and hit testing add
    // only the line's own top for every part.
    qreal y = part.top;
    part.layout->beginLayout();
    for (QTextLine textLine = part.layout->createLine(); textLine.isValid(); textLine = part.layout->createLine()) {
        // The width comes first: the row's content, and with it the height added below, is not
        // known before.
        textLine.setLineWidth(width);
        textLine.setPosition(QPointF(0, y));
        y += textLine.height();
    }
    part.layout->endLayout();
    ++lineLayouts_;
}

// Returns false when the line has to be laid out in parts instead. A refusal is remembered in
// `wordsRefused`, so the attempt is not repeated at each width; `invalidateAllLayouts` lifts it.
bool ReplyTextLines::layOutWords(Line& line, qreal width) const {
    if (line.wordsRefused) return false;
    if (!line.words) {
        line.words = ReplyWordLayout::make(line.text, StyledTextFormats::formats(line.source, line.text), font());
    }
    if (!line.words || !line.words->layOut(width)) {
        line.words.reset();
        line.wordsRefused = true;
        return false;
    }
    ++lineLayouts_;
    shapedCharacters_ += static_cast<std::size_t>(line.words->brokenCharacters());
    // Painting and hit testing look at both `words` and `parts`, so leftover parts would be drawn
    // over the words.
    line.parts.clear();
    measureWords(line, width);
    return true;
}

// Needs at least one row. The height is rounded up so that source lines stack at whole pixels: a
// last row at 38.4 that is 19.2 high ends at 57.6 and gives 58.
void ReplyTextLines::measureWords(Line& line, qreal width) {
    const ReplyWordLayout& words = *line.words;
    const ReplyWordLayout::Line& last = words.lineAt(words.lineCount() - 1);
    qreal natural = 0;
    for (int n = 0; n < words.lineCount(); ++n) natural = std::max(natural, words.lineAt(n).naturalWidth);
    line.height = std::ceil(last.top + last.height);
    line.naturalWidth = std::ceil(natural);
    line.laidOutWidth = width;
}

void ReplyTextLines::layOutLine(Line& line, qreal width) const {
    if (layOutWords(line, width)) return;
    // Parts are only kept for the width they were split at: at another
    // width the line is laid out whole again.
    if (line.parts.empty() || (line.laidOutWidth != width && line.parts.size() > 1)) {
        // The split points are places where rows began at the old width, and mean nothing at
        // another one.
        line.parts.clear();
        line.parts.push_back(Part{});
    }
    if (line.laidOutWidth != width) {
        layOutPart(line, 0, width);
    } else if (!line.parts.back().layout) {
        // Only the last part is ever laid out anew; it starts below the
        // settled lines.
        const std::size_t last = line.parts.size() - 1;
        // The new part goes under the last row still shown above it. If that row sits at 20 and is
        // 20 high, the part starts at 40; the hidden row after it is ignored.
        if (last > 0) {
            const Part& above = line.parts[last - 1];
            const QTextLine bottom = above.layout->lineAt(shownLineCount(above) - 1);
            line.parts[last].top = bottom.y() + bottom.height();
        }
        layOutPart(line, last, width);
    }
    qreal height = 0;
    qreal natural = 0;
    for (const Part& part : line.parts) {
        // Rows hidden by `growLine` are left out, as the next part shows their text again and they
        // would otherwise affect the natural width.
        for (int n = 0; n < shownLineCount(part); ++n) {
            const QTextLine textLine = part.layout->lineAt(n);
            height = std::max(height, textLine.y() + textLine.height());
            natural = std::max(natural, textLine.naturalTextWidth());
        }
    }
    line.height = std::ceil(height);
    line.naturalWidth = std::ceil(natural);
    line.laidOutWidth = width;
}

namespace {

// The styled runs of `runs` that draw anything, clipped to the first `end` bytes.
std::vector<StyledRun> drawnRunsBefore(const std::vector<StyledRun>& runs, std::size_t end) {
    std::vector<StyledRun> result;
    for (const StyledRun& run : runs) {
        // Runs without style or token look like plain text, so they must not make two otherwise
        // equal texts compare as different.
        if ((!run.styles.any() && !run.token) || run.begin >= end) continue;
        StyledRun clipped = run;
        // Clipping lets a run that grew along with the text compare equal: with `end` at 10, an
        // old run from 5 to 10 and a new one from 5 to 14 both become 5 to 10.
        clipped.end = std::min(run.end, end);
        if (clipped.begin < clipped.end) result.push_back(clipped);
    }
    return result;
}

// Whether `text` is laid out left to right throughout, with no character
// that the bidirectional algorithm resolves with help from its neighbours
// (which a line laid out apart from the text before it would not see).
bool leftToRightOnly(const QString& text) {
    for (const QChar c : text) {
        // The first right-to-left block, Hebrew, begins at U+0590; skipping lower characters
        // spares ordinary Latin text the direction lookup.
        if (c.unicode() < 0x0590) continue;
        switch (c.direction()) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI: return false;
        default: break;
        }
    }
    return true;
}

} // namespace

// Tries to turn a laid out line into its longer version without shaping the settled rows again.
// With a word layout the line is finished on return; with parts, the last part is left without a
// layout and `layOutLine` completes it. Before returning false it leaves `grown` untouched, which
// `setLines` counts on.
bool ReplyTextLines::growLine(Line& line, StyledLine& grown) const {
    if (line.words) {
        if (line.laidOutWidth <= 0) return false;
        QString text = QString::fromUtf8(grown.text.data(), static_cast<qsizetype>(grown.text.size()));
        if (!line.words->grow(text, StyledTextFormats::formats(grown, text), line.laidOutWidth)) return false;
        ++lineLayouts_;
        shapedCharacters_ += static_cast<std::size_t>(line.words->brokenCharacters());
        line.source = std::move(grown);
        line.text = std::move(text);
        measureWords(line, line.laidOutWidth);
        return true;
    }
    if (wrapping_ != Wrapping::wrap || line.laidOutWidth <= 0 || needsLayout(line, line.laidOutWidth)) return false;
    const std::string& before = line.source.text;
    // The old text must be a true prefix, byte for byte. An equal text with other runs is refused
    // too, since its formats have to be applied anew.
    if (grown.text.size() <= before.size() || grown.text.compare(0, before.size(), before) != 0) return false;
    // Settled rows keep the formats they were shaped with, so the old text must not have been
    // restyled.
    if (drawnRunsBefore(line.source.runs, before.size()) != drawnRunsBefore(grown.runs, before.size())) return false;
    // The last part's last line starts where the settled text ends. It
    // must start after a space and with a character of the old text: then
    // appending changes neither that break opportunity nor the width of
    // the word that did not fit above it.
    Part& tail = line.parts.back();
    const int lines = tail.layout->lineCount();
    QString text = QString::fromUtf8(grown.text.data(), static_cast<qsizetype>(grown.text.size()));
    if (!leftToRightOnly(text)) return false;
    if (lines >= 2) {
        // `textStart` counts from the part, so the part's start is added. If the tail starts at 62
        // and its last row at 28 within it, the text is settled up to 90.
        const int settledEnd = tail.start + tail.layout->lineAt(lines - 1).textStart();
        // Also refuses a last row that is empty or does not start beyond the part's own start, as
        // there would be nothing to split off.
        if (settledEnd <= tail.start || settledEnd >= line.text.size() || !line.text.at(settledEnd - 1).isSpace() ||
            line.text.at(settledEnd).isSpace()) {
            return false;
        }
        // The settled lines keep their shaping; the layout's last line
        // (made for the shorter text) no longer shows.
        tail.shownLines = lines - 1;
        Part rest;
        rest.start = settledEnd;
        // May reallocate `parts` and leave `tail` dangling, so `tail` has to be finished before
        // this. The new part's top is set later by `layOutLine`.
        line.parts.push_back(std::move(rest));
    } else {
        // With a single row nothing is settled yet, so this part is shaped again from its start;
        // earlier parts stay as they are.
        tail.layout.reset();
    }
    line.source = std::move(grown);
    line.text = std::move(text);
    return true;
}

// Works on the mutable cache, hence const, and costs little when every line is current. Only one
// width is kept: asking for the height at another width breaks all lines again, and the next paint
// at the real width breaks them back.
void ReplyTextLines::ensureLaidOut(qreal width) const {
    for (Line& line : lines_) {
        if (needsLayout(line, width)) layOutLine(line, width);
    }
    laidOutWidth_ = width;
}

// Layouts hold the font they were made with, so a new font needs them dropped, not just broken
// again. Words refused under the old font get another try.
void ReplyTextLines::invalidateAllLayouts() {
    for (Line& line : lines_) {
        line.words.reset();
        line.wordsRefused = false;
        line.parts.clear();
        line.laidOutWidth = -1;
    }
    if (laidOutWidth_ > 0) ensureLaidOut(laidOutWidth_);
    updateGeometry();
    update();
}

QSize ReplyTextLines::sizeHint() const {
    if (wrapping_ == Wrapping::none) return minimumSizeHint();
    if (laidOutWidth_ > 0) return QSize(static_cast<int>(laidOutWidth_), heightForWidth(static_cast<int>(laidOutWidth_)));
    // Not laid out yet: a layout asks for the height at the width it gives
    // (heightForWidth), so the hint does not lay the text out for a width
    // it may never get; a long reply would be shaped twice.
    return QSize(400, static_cast<int>(lines_.size()) * fontMetrics().lineSpacing());
}

QSize ReplyTextLines::minimumSizeHint() const {
    // Wrapped text accepts any width, so it sets no minimum of its own.
    if (wrapping_ == Wrapping::wrap) return QSize(0, 0);
    ensureLaidOut(unwrappedWidth);
    qreal width = 0;
    qreal height = 0;
    for (const Line& line : lines_) {
        width = std::max(width, line.naturalWidth);
        height += line.height;
    }
    // One pixel wider than the widest line: natural widths of 120 and 87 give 121.
    return QSize(static_cast<int>(width) + 1, static_cast<int>(height));
}

bool ReplyTextLines::hasHeightForWidth() const { return wrapping_ == Wrapping::wrap; }

int ReplyTextLines::heightForWidth(int width) const {
    ensureLaidOut(layoutWidthFor(width));
    qreal height = 0;
    for (const Line& line : lines_) height += line.height;
    // Each line's height is already rounded up to a whole number, so the cast cuts nothing off.
    return static_cast<int>(height);
}

void ReplyTextLines::paintEvent(QPaintEvent* event) {
    ensureLaidOut(layoutWidthFor(width()));
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const Position from = std::min(anchor_, cursor_);
    const Position to = std::max(anchor_, cursor_);
    QTextCharFormat selected;
    selected.setBackground(palette().color(QPalette::Highlight));
    const QRect area = event->rect();
    qreal y = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        // Lines are stacked downwards, so the first one below the exposed area ends the work;
        // lines above it only add their height.
        if (y > area.bottom()) break;
        if (y + line.height >= area.top()) {
            // Equal bounds mean that nothing in this line is selected.
            int start = 0;
            int end = 0;
            if (hasSelection() && i >= from.line && i <= to.line) {
                start = i == from.line ? from.offset : 0;
                end = i == to.line ? to.offset : static_cast<int>(line.text.size());
            }
            if (line.words) {
                line.words->draw(&painter, QPointF(0, y), start, end, selected.background().color(), QRectF(area));
            }
            for (std::size_t p = 0; p < line.parts.size(); ++p) {
                const Part& part = line.parts[p];
                QList<QTextLayout::FormatRange> selections;
                // The selection is intersected with the part and made relative to it: a selection
                // from 20 to 40 in a part from 30 to 50 highlights start 0, length 10.
                const int partStart = std::max(start, part.start);
                const int partStop = std::min(end, partEnd(line, p));
                if (partStop > partStart) {
                    selections.append(QTextLayout::FormatRange{partStart - part.start, partStop - partStart, selected});
                }
                QRectF clip(area);
                if (part.shownLines >= 0) {
                    // Lines that start below the clip are not drawn: the
                    // settled part's hidden last line starts at its bottom.
                    const QTextLine hidden = part.layout->lineAt(part.shownLines);
                    clip.setBottom(std::min(clip.bottom(), y + hidden.y() - 0.5));
                }
                part.layout->draw(&painter, QPointF(0, y), selections, clip);
            }
        }
        y += line.height;
    }
}

void ReplyTextLines::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (wrapping_ == Wrapping::wrap) ensureLaidOut(layoutWidthFor(width()));
    // The text is drawn from the top left (static contents): a new height
    // shows or hides lines below, a new width wraps them all again.
    if (event->size().width() != event->oldSize().width()) update();
}

void ReplyTextLines::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours from the palette are read at each paint, so only a font change makes the layouts
    // stale.
    if (event->type() == QEvent::FontChange) invalidateAllLayouts();
}

#if defined(NIMBRA_TESTING_SEAMS)
// Offsets count from the source line's start, and tops from the widget's top; rows hidden by a
// later part are left out.
std::vector<ReplyTextLines::VisualLine> ReplyTextLines::visualLinesForTesting() const {
    ensureLaidOut(layoutWidthFor(width()));
    std::vector<VisualLine> result;
    qreal y = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (const ReplyWordLayout* words = lines_[i].words.get()) {
            for (int n = 0; n < words->lineCount(); ++n) {
                const ReplyWordLayout::Line& shown = words->lineAt(n);
                result.push_back(VisualLine{i, shown.start, shown.length, y + shown.top});
            }
        }
        for (const Part& part : lines_[i].parts) {
            for (int n = 0; n < shownLineCount(part); ++n) {
                const QTextLine textLine = part.layout->lineAt(n);
                result.push_back(
                    VisualLine{i, part.start + textLine.textStart(), textLine.textLength(), y + textLine.y()});
            }
        }
        y += lines_[i].height;
    }
    return result;
}
#endif

ReplyTextLines::Position ReplyTextLines::clamped(Position position) const {
    const std::size_t line = std::min(position.line, lines_.size() - 1);
    const int length = static_cast<int>(lines_[line].text.size());
    return Position{line, line < position.line ? length : std::min(position.offset, length)};
}

ReplyTextLines::Position ReplyTextLines::endOfText() const {
    const std::size_t last = lines_.empty() ? 0 : lines_.size() - 1;
    return Position{last, lines_.empty() ? 0 : static_cast<int>(lines_[last].text.size())};
}

// Points above the text give its start and points below it the end, so a drag that leaves the
// widget still selects sensibly.
ReplyTextLines::Position ReplyTextLines::positionAt(QPointF point) const {
    ensureLaidOut(layoutWidthFor(width()));
    if (point.y() < 0) return Position{};
    qreal y = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (point.y() < y + line.height) {
            const qreal local = point.y() - y;
            if (const ReplyWordLayout* words = line.words.get()) {
                for (int n = 0; n < words->lineCount(); ++n) {
                    const ReplyWordLayout::Line& shown = words->lineAt(n);
                    // The last row takes whatever is left of the line, because the line's height
                    // was rounded up: at a height of 58 for rows ending at 57.6, a click at 57.8
                    // still finds a row.
                    if (local < shown.top + shown.height || n + 1 == words->lineCount()) {
                        return Position{i, words->xToCursor(n, point.x())};
                    }
                }
            }
            for (std::size_t p = 0; p < line.parts.size(); ++p) {
                const QTextLayout& layout = *line.parts[p].layout;
                const bool lastPart = p + 1 == line.parts.size();
                const int shown = shownLineCount(line.parts[p]);
                for (int n = 0; n < shown; ++n) {
                    const QTextLine textLine = layout.lineAt(n);
                    if (local < textLine.y() + textLine.height() || (lastPart && n + 1 == shown)) {
                        return Position{i, line.parts[p].start + textLine.xToCursor(point.x())};
                    }
                }
            }
            return Position{i, 0};
        }
        y += line.height;
    }
    return endOfText();
}

// Moves one cursor position forward or back, crossing to the neighbouring line at either end and
// staying put at the ends of the text. Lines in parts ask `QTextLayout`, which steps over a
// surrogate pair as one; its positions count from the part, hence the conversions.
ReplyTextLines::Position ReplyTextLines::stepped(Position from, int direction) const {
    const Line& line = lines_[from.line];
    const int length = static_cast<int>(line.text.size());
    if (direction > 0) {
        if (from.offset < length) {
            if (line.parts.empty() || !line.parts.back().layout) return Position{from.line, from.offset + 1};
            const Part& part = partAt(line, from.offset);
            return Position{from.line, part.start + part.layout->nextCursorPosition(from.offset - part.start)};
        }
        return from.line + 1 < lines_.size() ? Position{from.line + 1, 0} : from;
    }
    if (from.offset > 0) {
        if (line.parts.empty() || !line.parts.back().layout) return Position{from.line, from.offset - 1};
        // The part holding the character before the cursor.
        const Part& part = partAt(line, from.offset - 1);
        return Position{from.line, part.start + part.layout->previousCursorPosition(from.offset - part.start)};
    }
    if (from.line == 0) return from;
    return Position{from.line - 1, static_cast<int>(lines_[from.line - 1].text.size())};
}

// Without `extend` the anchor follows and the selection is gone. The signal is sent if there was
// or is a selection, so moving a bare cursor stays silent.
void ReplyTextLines::moveCursor(Position to, bool extend) {
    const bool had = hasSelection();
    cursor_ = to;
    if (!extend) anchor_ = to;
    update();
    if (had || hasSelection()) Q_EMIT selectionChanged();
}

void ReplyTextLines::mousePressEvent(QMouseEvent* event) {
    // Other buttons leave the selection alone, so a right click can still open a menu that copies
    // it.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Taking the focus with this reason makes another text that had it drop its selection in
    // `focusOutEvent`.
    setFocus(Qt::MouseFocusReason);
    moveCursor(positionAt(event->position()), event->modifiers().testFlag(Qt::ShiftModifier));
}

void ReplyTextLines::mouseMoveEvent(QMouseEvent* event) {
    // Move events carry no button of their own, so the held buttons are tested.
    if (!(event->buttons() & Qt::LeftButton)) return;
    moveCursor(positionAt(event->position()), true);
}

void ReplyTextLines::keyPressEvent(QKeyEvent* event) {
    // `stepped` uses the parts' layouts, so they must be up to date before the cursor moves.
    ensureLaidOut(layoutWidthFor(width()));
    const auto lineEnd = [this](std::size_t line) { return static_cast<int>(lines_[line].text.size()); };
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
    } else if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::SelectNextChar) || event->matches(QKeySequence::MoveToNextChar)) {
        moveCursor(stepped(cursor_, 1), event->matches(QKeySequence::SelectNextChar));
    } else if (event->matches(QKeySequence::SelectPreviousChar) ||
               event->matches(QKeySequence::MoveToPreviousChar)) {
        moveCursor(stepped(cursor_, -1), event->matches(QKeySequence::SelectPreviousChar));
    } else if (event->matches(QKeySequence::SelectNextLine) || event->matches(QKeySequence::MoveToNextLine)) {
        // Up and down go by source line, not by wrapped row, and cut the offset to the line
        // reached: from offset 12 to a line of 5 characters gives 5. On the last line, down goes
        // to its end.
        const std::size_t line = std::min(cursor_.line + 1, lines_.size() - 1);
        const Position to = line == cursor_.line ? Position{line, lineEnd(line)}
                                                 : Position{line, std::min(cursor_.offset, lineEnd(line))};
        moveCursor(to, event->matches(QKeySequence::SelectNextLine));
    } else if (event->matches(QKeySequence::SelectPreviousLine) ||
               event->matches(QKeySequence::MoveToPreviousLine)) {
        // On the first line, up goes to the start of the text.
        const Position to = cursor_.line == 0
                                ? Position{}
                                : Position{cursor_.line - 1, std::min(cursor_.offset, lineEnd(cursor_.line - 1))};
        moveCursor(to, event->matches(QKeySequence::SelectPreviousLine));
    } else if (event->matches(QKeySequence::SelectStartOfLine) || event->matches(QKeySequence::MoveToStartOfLine)) {
        moveCursor(Position{cursor_.line, 0}, event->matches(QKeySequence::SelectStartOfLine));
    } else if (event->matches(QKeySequence::SelectEndOfLine) || event->matches(QKeySequence::MoveToEndOfLine)) {
        moveCursor(Position{cursor_.line, lineEnd(cursor_.line)}, event->matches(QKeySequence::SelectEndOfLine));
    } else if (event->matches(QKeySequence::SelectStartOfDocument)) {
        moveCursor(Position{}, true);
    } else if (event->matches(QKeySequence::SelectEndOfDocument)) {
        moveCursor(endOfText(), true);
    } else {
        // Keys not handled here, including plain moves to the start or end of the document, go to
        // the base class, and the return skips `accept` so that a parent can still get them.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void ReplyTextLines::contextMenuEvent(QContextMenuEvent* event) {
    // Whether the action is enabled is settled when the menu opens, but the text is read when it
    // is triggered.
    ReplyCopy::popUpMenu(this, event->globalPos(), hasSelection(), [this] { copySelection(); });
}

void ReplyTextLines::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // One selection at a time: another text took the focus.
    if (ReplyCopy::endsSelection(event->reason())) clearSelection();
}

} // namespace nimbra::gui

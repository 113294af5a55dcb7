#include "gui/reply/ReplyTextLines.hpp"

#include <algorithm>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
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
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && lines()->accessibleName().isEmpty()) return lines()->text();
        return QAccessibleWidget::text(kind);
    }

private:
    ReplyTextLines* lines() const { return static_cast<ReplyTextLines*>(widget()); }
};

QAccessibleInterface* headingAccessibleFactory(const QString&, QObject* object) {
    if (auto* lines = qobject_cast<ReplyTextLines*>(object)) return new ReplyTextLinesAccessible(lines);
    return nullptr;
}

} // namespace

ReplyTextLines::ReplyTextLines(Wrapping wrapping, QWidget* parent) : QWidget(parent), wrapping_(wrapping) {
    static const bool installed = (QAccessible::installFactory(headingAccessibleFactory), true);
    (void)installed;
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    QSizePolicy policy(wrapping == Wrapping::wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed,
                       QSizePolicy::Preferred);
    policy.setHeightForWidth(wrapping == Wrapping::wrap);
    setSizePolicy(policy);
    setLines({StyledLine{}});
}

ReplyTextLines::~ReplyTextLines() = default;

void ReplyTextLines::setStyledText(const ChunkedStyledText& styled) { setLines(StyledTextFormats::splitLines(styled)); }

void ReplyTextLines::setPlainText(std::string_view text) { setLines(StyledTextFormats::splitLines(text)); }

void ReplyTextLines::setLines(std::vector<StyledLine> lines) {
    ++contentUpdates_;
    if (lines.empty()) lines.emplace_back();
    bool changed = lines.size() != lines_.size();
    std::vector<Line> next(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i < lines_.size() && lines_[i].source == lines[i]) {
            next[i] = std::move(lines_[i]);
            continue;
        }
        changed = true;
        next[i].source = std::move(lines[i]);
        next[i].text = QString::fromUtf8(next[i].source.text.data(), static_cast<qsizetype>(next[i].source.text.size()));
    }
    lines_ = std::move(next);
    if (!changed) return;
    // The selection may point past the new text: keep what still exists.
    anchor_ = clamped(anchor_);
    cursor_ = clamped(cursor_);
    if (laidOutWidth_ > 0) ensureLaidOut(laidOutWidth_);
    updateGeometry();
    update();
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

void ReplyTextLines::clearSelection() {
    if (!hasSelection()) return;
    anchor_ = cursor_;
    update();
    Q_EMIT selectionChanged();
}

void ReplyTextLines::copySelection() const {
    if (hasSelection()) ReplyCopy::copyPlainText(selectedText());
}

qreal ReplyTextLines::layoutWidthFor(int width) const {
    return wrapping_ == Wrapping::wrap ? std::max<qreal>(width, 1) : unwrappedWidth;
}

void ReplyTextLines::layOutLine(Line& line, qreal width) const {
    if (!line.layout) {
        line.layout = std::make_unique<QTextLayout>(line.text, font());
        line.layout->setCacheEnabled(true);
        QTextOption option;
        option.setWrapMode(wrapping_ == Wrapping::wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                                       : QTextOption::NoWrap);
        line.layout->setTextOption(option);
        line.layout->setFormats(StyledTextFormats::formats(line.source, line.text));
    }
    qreal y = 0;
    qreal natural = 0;
    line.layout->beginLayout();
    for (QTextLine textLine = line.layout->createLine(); textLine.isValid();
         textLine = line.layout->createLine()) {
        textLine.setLineWidth(width);
        textLine.setPosition(QPointF(0, y));
        y += textLine.height();
        natural = std::max(natural, textLine.naturalTextWidth());
    }
    line.layout->endLayout();
    line.height = std::ceil(y);
    line.naturalWidth = std::ceil(natural);
    line.laidOutWidth = width;
    ++lineLayouts_;
}

void ReplyTextLines::ensureLaidOut(qreal width) const {
    for (Line& line : lines_) {
        if (line.laidOutWidth != width || !line.layout) layOutLine(line, width);
    }
    laidOutWidth_ = width;
}

void ReplyTextLines::invalidateAllLayouts() {
    for (Line& line : lines_) {
        line.layout.reset();
        line.laidOutWidth = -1;
    }
    if (laidOutWidth_ > 0) ensureLaidOut(laidOutWidth_);
    updateGeometry();
    update();
}

QSize ReplyTextLines::sizeHint() const {
    if (wrapping_ == Wrapping::none) return minimumSizeHint();
    const qreal width = laidOutWidth_ > 0 ? laidOutWidth_ : 400;
    return QSize(static_cast<int>(width), heightForWidth(static_cast<int>(width)));
}

QSize ReplyTextLines::minimumSizeHint() const {
    if (wrapping_ == Wrapping::wrap) return QSize(0, 0);
    ensureLaidOut(unwrappedWidth);
    qreal width = 0;
    qreal height = 0;
    for (const Line& line : lines_) {
        width = std::max(width, line.naturalWidth);
        height += line.height;
    }
    return QSize(static_cast<int>(width) + 1, static_cast<int>(height));
}

bool ReplyTextLines::hasHeightForWidth() const { return wrapping_ == Wrapping::wrap; }

int ReplyTextLines::heightForWidth(int width) const {
    ensureLaidOut(layoutWidthFor(width));
    qreal height = 0;
    for (const Line& line : lines_) height += line.height;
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
        if (y > area.bottom()) break;
        if (y + line.height >= area.top()) {
            QList<QTextLayout::FormatRange> selections;
            if (hasSelection() && i >= from.line && i <= to.line) {
                const int start = i == from.line ? from.offset : 0;
                const int end = i == to.line ? to.offset : static_cast<int>(line.text.size());
                if (end > start) selections.append(QTextLayout::FormatRange{start, end - start, selected});
            }
            line.layout->draw(&painter, QPointF(0, y), selections, area);
        }
        y += line.height;
    }
}

void ReplyTextLines::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (wrapping_ == Wrapping::wrap) ensureLaidOut(layoutWidthFor(width()));
}

void ReplyTextLines::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) invalidateAllLayouts();
}

ReplyTextLines::Position ReplyTextLines::clamped(Position position) const {
    const std::size_t line = std::min(position.line, lines_.size() - 1);
    const int length = static_cast<int>(lines_[line].text.size());
    return Position{line, line < position.line ? length : std::min(position.offset, length)};
}

ReplyTextLines::Position ReplyTextLines::endOfText() const {
    const std::size_t last = lines_.empty() ? 0 : lines_.size() - 1;
    return Position{last, lines_.empty() ? 0 : static_cast<int>(lines_[last].text.size())};
}

ReplyTextLines::Position ReplyTextLines::positionAt(QPointF point) const {
    ensureLaidOut(layoutWidthFor(width()));
    if (point.y() < 0) return Position{};
    qreal y = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (point.y() < y + line.height) {
            const qreal local = point.y() - y;
            for (int n = 0; n < line.layout->lineCount(); ++n) {
                const QTextLine textLine = line.layout->lineAt(n);
                if (local < textLine.y() + textLine.height() || n + 1 == line.layout->lineCount()) {
                    return Position{i, textLine.xToCursor(point.x())};
                }
            }
            return Position{i, 0};
        }
        y += line.height;
    }
    return endOfText();
}

ReplyTextLines::Position ReplyTextLines::stepped(Position from, int direction) const {
    const Line& line = lines_[from.line];
    const int length = static_cast<int>(line.text.size());
    if (direction > 0) {
        if (from.offset < length) {
            return Position{from.line, line.layout ? line.layout->nextCursorPosition(from.offset) : from.offset + 1};
        }
        return from.line + 1 < lines_.size() ? Position{from.line + 1, 0} : from;
    }
    if (from.offset > 0) {
        return Position{from.line, line.layout ? line.layout->previousCursorPosition(from.offset) : from.offset - 1};
    }
    if (from.line == 0) return from;
    return Position{from.line - 1, static_cast<int>(lines_[from.line - 1].text.size())};
}

void ReplyTextLines::moveCursor(Position to, bool extend) {
    const bool had = hasSelection();
    cursor_ = to;
    if (!extend) anchor_ = to;
    update();
    if (had || hasSelection()) Q_EMIT selectionChanged();
}

void ReplyTextLines::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    moveCursor(positionAt(event->position()), event->modifiers().testFlag(Qt::ShiftModifier));
}

void ReplyTextLines::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    moveCursor(positionAt(event->position()), true);
}

void ReplyTextLines::keyPressEvent(QKeyEvent* event) {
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
        const std::size_t line = std::min(cursor_.line + 1, lines_.size() - 1);
        const Position to = line == cursor_.line ? Position{line, lineEnd(line)}
                                                 : Position{line, std::min(cursor_.offset, lineEnd(line))};
        moveCursor(to, event->matches(QKeySequence::SelectNextLine));
    } else if (event->matches(QKeySequence::SelectPreviousLine) ||
               event->matches(QKeySequence::MoveToPreviousLine)) {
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
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void ReplyTextLines::contextMenuEvent(QContextMenuEvent* event) {
    ReplyCopy::popUpMenu(this, event->globalPos(), hasSelection(), [this] { copySelection(); });
}

void ReplyTextLines::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // One selection at a time: another text took the focus.
    if (ReplyCopy::endsSelection(event->reason())) clearSelection();
}

} // namespace nimbra::gui

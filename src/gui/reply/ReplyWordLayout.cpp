#include "gui/reply/ReplyWordLayout.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QHash>
#include <QtCore/QTextBoundaryFinder>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGlyphRun>
#include <QtGui/QPainter>

namespace nimbra::gui {

struct ReplyWordLayout::Shape {
    qreal wordWidth = 0; // without the trailing spaces
    qreal advance = 0;   // with them
    qreal overhang = 0;  // ink of the last glyph past its advance
    qreal ascent = 0;
    qreal descent = 0;
    std::vector<qreal> cursorX; // the x of each UTF-16 offset, 0 to the length
    QList<QGlyphRun> glyphs;    // on a baseline at y 0
};

namespace {

constexpr qreal unbrokenWidth = 1.0e6;
// The cache forgets everything past this many pieces: a reply's words
// repeat, so it fills again from the text on screen.
constexpr qsizetype cacheLimit = 50'000;

// Whether `c` is laid out on its own, left to right, as one cursor step,
// with line breaks that QTextBoundaryFinder finds as QTextLayout does.
bool simpleCharacter(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 0x20 && u < 0x7F) return true;
    if (u < 0xA0 || c.isSurrogate()) return false;
    // Conjoining jamo form syllables of several characters.
    if ((u >= 0x1100 && u <= 0x11FF) || (u >= 0xA960 && u <= 0xA97F) || (u >= 0xD7B0 && u <= 0xD7FF)) return false;
    switch (c.category()) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    // Spaces other than U+0020 (no-break, wide) have break rules of their own.
    case QChar::Separator_Space: return false;
    default: break;
    }
    switch (c.direction()) {
    case QChar::DirL:
    case QChar::DirEN:
    case QChar::DirES:
    case QChar::DirET:
    case QChar::DirCS:
    case QChar::DirON: return true;
    default: return false;
    }
}

std::shared_ptr<const ReplyWordLayout::Shape> shapeOf(const QString& piece, const QFont& font) {
    auto shape = std::make_shared<ReplyWordLayout::Shape>();
    QTextLayout layout(piece, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(unbrokenWidth);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
    const int length = static_cast<int>(piece.size());
    int wordEnd = length;
    while (wordEnd > 0 && piece.at(wordEnd - 1) == QLatin1Char(' ')) --wordEnd;
    shape->cursorX.resize(static_cast<std::size_t>(length) + 1);
    for (int i = 0; i <= length; ++i) shape->cursorX[static_cast<std::size_t>(i)] = line.cursorToX(i);
    shape->advance = shape->cursorX.back();
    shape->wordWidth = shape->cursorX[static_cast<std::size_t>(wordEnd)];
    shape->ascent = line.ascent();
    shape->descent = line.descent();
    if (wordEnd > 0) {
        shape->overhang = std::max<qreal>(0, -QFontMetricsF(font).rightBearing(piece.at(wordEnd - 1)));
    }
    shape->glyphs = layout.glyphRuns();
    for (QGlyphRun& run : shape->glyphs) {
        // Decorations are drawn by the layout, across whole pieces.
        run.setStrikeOut(false);
        run.setUnderline(false);
        run.setOverline(false);
        QList<QPointF> positions = run.positions();
        for (QPointF& position : positions) position.ry() -= shape->ascent;
        run.setPositions(positions);
    }
    return shape;
}

// The pieces shaped so far, by font and text.
std::shared_ptr<const ReplyWordLayout::Shape> cachedShape(const QString& fontKey, const QFont& font,
                                                          const QString& piece) {
    static QHash<QString, QHash<QString, std::shared_ptr<const ReplyWordLayout::Shape>>> cache;
    static qsizetype size = 0;
    auto& shapes = cache[fontKey];
    const auto found = shapes.constFind(piece);
    if (found != shapes.cend()) return found.value();
    if (size >= cacheLimit) {
        cache.clear();
        size = 0;
        return cachedShape(fontKey, font, piece);
    }
    auto shape = shapeOf(piece, font);
    shapes.insert(piece, shape);
    ++size;
    return shape;
}

bool sameFormat(const QTextLayout::FormatRange& a, const QTextLayout::FormatRange& b) {
    return a.start == b.start && a.length == b.length && a.format == b.format;
}

// Whether `a` and `b` style the first `end` characters alike.
bool sameFormatsBefore(const QList<QTextLayout::FormatRange>& a, const QList<QTextLayout::FormatRange>& b, int end) {
    const auto clipped = [end](const QList<QTextLayout::FormatRange>& formats) {
        QList<QTextLayout::FormatRange> result;
        for (const QTextLayout::FormatRange& range : formats) {
            if (range.start >= end) continue;
            result.append(QTextLayout::FormatRange{range.start, std::min(range.length, end - range.start), range.format});
        }
        return result;
    };
    const QList<QTextLayout::FormatRange> left = clipped(a);
    const QList<QTextLayout::FormatRange> right = clipped(b);
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), sameFormat);
}

} // namespace

ReplyWordLayout::~ReplyWordLayout() = default;

std::unique_ptr<ReplyWordLayout> ReplyWordLayout::make(const QString& text,
                                                       const QList<QTextLayout::FormatRange>& formats,
                                                       const QFont& font) {
    if (!std::all_of(text.begin(), text.end(), simpleCharacter)) return nullptr;
    std::unique_ptr<ReplyWordLayout> layout(new ReplyWordLayout);
    layout->text_ = text;
    layout->font_ = font;
    layout->formats_ = formats;
    if (!layout->takeStyles(formats)) return nullptr;
    layout->cut(0);
    return layout;
}

bool ReplyWordLayout::takeStyles(const QList<QTextLayout::FormatRange>& formats) {
    // A streamed line keeps its few formats: their fonts and keys (which
    // are slow to make) are taken over from the styles before.
    std::vector<Style> previous = std::move(styles_);
    styles_.clear();
    styleRuns_.clear();
    if (!previous.empty()) styles_.push_back(std::move(previous.front()));
    else styles_.push_back(Style{font_, font_.key(), {}, std::nullopt});
    int at = 0;
    for (const QTextLayout::FormatRange& range : formats) {
        if (range.start < at || range.length <= 0) return false; // overlapping formats: not ours
        if (range.start > at) styleRuns_.emplace_back(at, 0);
        std::size_t index = 1;
        while (index < styles_.size() && styles_[index].format != range.format) ++index;
        if (index == styles_.size()) {
            const auto known = std::find_if(previous.begin() + (previous.empty() ? 0 : 1), previous.end(),
                                            [&](const Style& style) { return style.format == range.format; });
            if (known != previous.end()) {
                styles_.push_back(*known);
            } else {
                Style style;
                style.font = range.format.font().resolve(font_);
                style.key = style.font.key();
                style.format = range.format;
                if (range.format.hasProperty(QTextFormat::ForegroundBrush)) {
                    style.colour = range.format.foreground().color();
                }
                styles_.push_back(std::move(style));
            }
        }
        styleRuns_.emplace_back(range.start, index);
        at = range.start + range.length;
    }
    styleRuns_.emplace_back(at, 0);
    return true;
}

std::size_t ReplyWordLayout::styleAt(int offset) const {
    const auto run = std::upper_bound(styleRuns_.begin(), styleRuns_.end(), offset,
                                      [](int at, const auto& entry) { return at < entry.first; });
    return run == styleRuns_.begin() ? 0 : std::prev(run)->second;
}

void ReplyWordLayout::cut(int from) {
    const QStringView rest = QStringView(text_).mid(from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, rest);
    int unitStart = 0;
    for (qsizetype boundary = finder.toNextBoundary(); boundary > 0; boundary = finder.toNextBoundary()) {
        const int unitEnd = static_cast<int>(boundary);
        // A unit in several styles is several pieces with no break between.
        int start = from + unitStart;
        while (start < from + unitEnd) {
            const auto run = std::upper_bound(styleRuns_.begin(), styleRuns_.end(), start,
                                              [](int offset, const auto& entry) { return offset < entry.first; });
            const std::size_t style = run == styleRuns_.begin() ? 0 : std::prev(run)->second;
            const int end = run == styleRuns_.end() ? from + unitEnd : std::min(from + unitEnd, run->first);
            Piece piece;
            piece.start = start;
            piece.length = end - start;
            piece.style = style;
            piece.breakAfter = end == from + unitEnd;
            const Style& look = styles_[style];
            piece.shape = cachedShape(look.key, look.font, text_.mid(start, end - start));
            pieces_.push_back(std::move(piece));
            start = end;
        }
        unitStart = unitEnd;
    }
}

bool ReplyWordLayout::layOut(qreal width, std::size_t fromLine) {
    fromLine = std::min(fromLine, lines_.size());
    std::size_t index = fromLine < lines_.size() ? lines_[fromLine].firstPiece : 0;
    qreal top = fromLine < lines_.size() ? lines_[fromLine].top : 0;
    if (fromLine >= lines_.size()) fromLine = 0;
    lines_.resize(fromLine);
    width_ = width;
    broken_ = 0;
    const QFontMetricsF metrics(font_);
    // Sizes in the 1/64 pixel steps Qt lays text out in.
    const auto fixed = [](qreal value) { return std::round(value * 64) / 64; };
    const qreal limit = fixed(width);
    do {
        Line line;
        line.firstPiece = index;
        line.start = index < pieces_.size() ? pieces_[index].start : static_cast<int>(text_.size());
        line.top = top;
        qreal ascent = 0;
        qreal descent = 0;
        qreal x = 0;       // up to the end of the last unit taken, its spaces included
        qreal natural = 0; // up to the end of its word
        bool hasWord = false;
        std::size_t end = index;
        while (end < pieces_.size()) {
            // The next unit: pieces up to one a line may end after.
            std::size_t unitEnd = end;
            qreal unitWord = 0;
            qreal unitAdvance = 0;
            while (unitEnd < pieces_.size()) {
                const Shape& shape = *pieces_[unitEnd].shape;
                const bool last = pieces_[unitEnd].breakAfter || unitEnd + 1 == pieces_.size();
                unitWord = unitAdvance + (last ? shape.wordWidth : shape.advance);
                unitAdvance += shape.advance;
                ++unitEnd;
                if (last) break;
            }
            const qreal overhang = pieces_[unitEnd - 1].shape->overhang;
            const qreal wanted = fixed(x) + fixed(unitWord) + fixed(overhang);
            // Spaces alone at the start do not make a line that may end:
            // the word after them stays on it.
            if (hasWord && wanted > limit) break;
            // A word wider than a line of its own is broken anywhere: not here.
            if (!hasWord && wanted > limit) return false;
            hasWord = hasWord || unitWord > 0;
            qreal pieceX = x;
            for (std::size_t p = end; p < unitEnd; ++p) {
                pieces_[p].x = pieceX;
                pieceX += pieces_[p].shape->advance;
                ascent = std::max(ascent, pieces_[p].shape->ascent);
                descent = std::max(descent, pieces_[p].shape->descent);
            }
            natural = x + unitWord;
            x += unitAdvance;
            end = unitEnd;
        }
        if (end == index) {
            // An empty line is as high as the font.
            ascent = metrics.ascent();
            descent = metrics.descent();
        }
        line.endPiece = end;
        line.length = (end < pieces_.size() ? pieces_[end].start : static_cast<int>(text_.size())) - line.start;
        line.ascent = ascent;
        line.height = std::ceil(ascent + descent);
        line.naturalWidth = natural;
        broken_ += line.length;
        top += line.height;
        lines_.push_back(line);
        index = end;
    } while (index < pieces_.size());
    return true;
}

bool ReplyWordLayout::grow(const QString& text, const QList<QTextLayout::FormatRange>& formats, qreal width) {
    if (lines_.empty() || width != width_ || text.size() <= text_.size() || !text.startsWith(text_)) return false;
    const Line& last = lines_.back();
    // The last line starts after a space and with a character of the old
    // text: appending keeps that break and everything above it.
    const int settledEnd = last.start;
    if (settledEnd > 0 && (settledEnd >= text_.size() || text_.at(settledEnd - 1) != QLatin1Char(' ') ||
                           text_.at(settledEnd) == QLatin1Char(' '))) {
        return false;
    }
    if (!std::all_of(text.begin() + text_.size(), text.end(), simpleCharacter)) return false;
    if (!sameFormatsBefore(formats_, formats, settledEnd)) return false;
    // The settled pieces keep their shapes (their text and styles are the
    // same); the style list is built again for the grown text.
    const std::size_t keep = last.firstPiece;
    const std::size_t settledLines = lines_.size() - 1;
    text_ = text;
    formats_ = formats;
    if (!takeStyles(formats)) return false;
    pieces_.resize(keep);
    for (Piece& piece : pieces_) piece.style = styleAt(piece.start);
    cut(settledEnd);
    return layOut(width, settledLines);
}

std::size_t ReplyWordLayout::lineOf(int offset) const {
    for (std::size_t n = lines_.size(); n-- > 1;) {
        if (offset >= lines_[n].start) return n;
    }
    return 0;
}

qreal ReplyWordLayout::cursorToX(int offset) const {
    return lines_.empty() ? 0 : xOnLine(lines_[lineOf(offset)], offset);
}

qreal ReplyWordLayout::xOnLine(const Line& line, int offset) const {
    for (std::size_t p = line.firstPiece; p < line.endPiece; ++p) {
        const Piece& piece = pieces_[p];
        if (offset <= piece.start + piece.length) {
            // Spaces that hang past the end of a wrapped line end at its edge.
            const qreal x = piece.x + piece.shape->cursorX[static_cast<std::size_t>(std::max(0, offset - piece.start))];
            return std::min(width_, x);
        }
    }
    if (line.endPiece == line.firstPiece) return 0;
    const Piece& last = pieces_[line.endPiece - 1];
    return std::min(width_, last.x + last.shape->advance);
}

int ReplyWordLayout::xToCursor(int index, qreal x) const {
    const Line& line = lines_[static_cast<std::size_t>(index)];
    for (std::size_t p = line.firstPiece; p < line.endPiece; ++p) {
        const Piece& piece = pieces_[p];
        if (x >= piece.x + piece.shape->advance) continue;
        const std::vector<qreal>& places = piece.shape->cursorX;
        int nearest = 0;
        for (int i = 1; i < static_cast<int>(places.size()); ++i) {
            if (std::abs(piece.x + places[static_cast<std::size_t>(i)] - x) <
                std::abs(piece.x + places[static_cast<std::size_t>(nearest)] - x)) {
                nearest = i;
            }
        }
        return piece.start + nearest;
    }
    // Past the end: a wrapped line's end is before the space it broke at.
    int end = line.start + line.length;
    if (static_cast<std::size_t>(index) + 1 < lines_.size() && end > line.start &&
        text_.at(end - 1) == QLatin1Char(' ')) {
        --end;
    }
    return end;
}

void ReplyWordLayout::draw(QPainter* painter, QPointF origin, int selectionStart, int selectionEnd,
                           const QColor& highlight, const QRectF& clip) const {
    const QPen pen = painter->pen();
    for (const Line& line : lines_) {
        const qreal top = origin.y() + line.top;
        if (top > clip.bottom()) break;
        if (top + line.height < clip.top()) continue;
        const int lineEnd = line.start + line.length;
        const int from = std::max(selectionStart, line.start);
        const int to = std::min(selectionEnd, lineEnd);
        if (from < to) {
            const qreal left = xOnLine(line, from);
            const qreal right = xOnLine(line, to);
            painter->fillRect(QRectF(origin.x() + left, top, right - left, line.height), highlight);
        }
        const QPointF baseline(origin.x(), top + line.ascent);
        for (std::size_t p = line.firstPiece; p < line.endPiece; ++p) {
            const Piece& piece = pieces_[p];
            if (piece.shape->glyphs.isEmpty()) continue;
            const std::optional<QColor>& colour = styles_[piece.style].colour;
            painter->setPen(colour ? QPen(*colour) : pen);
            for (const QGlyphRun& run : piece.shape->glyphs) painter->drawGlyphRun(baseline + QPointF(piece.x, 0), run);
            const QFont& font = styles_[piece.style].font;
            if (font.strikeOut()) {
                // As QPainter strikes text out: a third of the ascent above
                // the baseline, across the piece's advance.
                const QFontMetricsF metrics(font);
                QPen stroke(painter->pen());
                stroke.setWidthF(std::max<qreal>(1, metrics.lineWidth()));
                stroke.setCapStyle(Qt::FlatCap);
                painter->setPen(stroke);
                const qreal y = baseline.y() - metrics.ascent() / 3;
                // Spaces inside a struck-out stretch are struck out too.
                const bool runsOn = p + 1 < line.endPiece && styles_[pieces_[p + 1].style].font.strikeOut();
                const qreal end = piece.x + (runsOn ? piece.shape->advance : piece.shape->wordWidth);
                painter->drawLine(QLineF(std::floor(baseline.x() + piece.x), y, std::floor(baseline.x() + end), y));
            }
        }
    }
    painter->setPen(pen);
}

} // namespace nimbra::gui

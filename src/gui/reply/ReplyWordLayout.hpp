#pragma once

// The fast layout of one source line of reply text: the line is cut at its
// break opportunities (and where its style changes) into pieces, each piece
// is shaped once per font for the whole process (its advance, cursor places
// and glyph runs kept in a shared cache), and lines are broken greedily from
// those advances, as QTextLayout breaks them. Most reply text repeats its
// words, so a long streamed reply shapes little: a new layout costs a look-up
// per piece.
//
// Only plain left-to-right text qualifies (`make` gives nothing otherwise):
// no character resolved right to left, no combining mark, format character,
// tab, control or surrogate pair, and no word wider than the line (which
// QTextLayout breaks anywhere). Such lines keep QTextLayout.
//
//     auto words = ReplyWordLayout::make(text, formats, font);
//     if (words && words->layOut(width)) words->draw(&painter, origin, {}, palette, clip);
//
// Thread-safety: GUI thread only (the cache is not locked).

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QTextLayout>

class QPainter;

namespace nimbra::gui {

class ReplyWordLayout {
public:
    struct Shape;
    // One laid-out line: its UTF-16 range, its top and height and the x of
    // its first piece.
    struct Line {
        int start = 0;
        int length = 0;
        std::size_t firstPiece = 0;
        std::size_t endPiece = 0;
        qreal top = 0;
        qreal ascent = 0;
        qreal height = 0;
        qreal naturalWidth = 0;
    };

    // Nothing when `text` needs a full text layout.
    static std::unique_ptr<ReplyWordLayout> make(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                                                 const QFont& font);
    ~ReplyWordLayout();
    ReplyWordLayout(const ReplyWordLayout&) = delete;
    ReplyWordLayout& operator=(const ReplyWordLayout&) = delete;

    // Breaks the lines for `width` from line `fromLine` on (the lines above
    // it stay); false when a word does not fit a line of its own.
    bool layOut(qreal width, std::size_t fromLine = 0);
    // Takes `text`, which continues the current text, and breaks again from
    // the last line only. False when the text or the formats before the last
    // line differ, or the grown text needs a full layout: then this layout
    // is spent and a new one is made.
    bool grow(const QString& text, const QList<QTextLayout::FormatRange>& formats, qreal width);

    const QString& text() const noexcept { return text_; }
    int lineCount() const noexcept { return static_cast<int>(lines_.size()); }
    const Line& lineAt(int index) const { return lines_[static_cast<std::size_t>(index)]; }
    // UTF-16 characters whose lines were broken again in the last `layOut` or `grow`.
    int brokenCharacters() const noexcept { return broken_; }

    qreal cursorToX(int offset) const;
    // The cursor place nearest `x` on line `index`.
    int xToCursor(int index, qreal x) const;

    // Draws the lines that meet `clip` at `origin`, the UTF-16 range
    // [`selectionStart`, `selectionEnd`) on a `highlight` background, the
    // rest in the painter's pen (or a piece's own colour).
    void draw(QPainter* painter, QPointF origin, int selectionStart, int selectionEnd, const QColor& highlight,
              const QRectF& clip) const;

private:
    struct Style {
        QFont font;
        QString key;
        QTextCharFormat format;
        std::optional<QColor> colour;
    };
    // A stretch of the text in one style between break opportunities or
    // style changes; `breakAfter` when a line may end after it.
    struct Piece {
        int start = 0;
        int length = 0;
        std::size_t style = 0;
        bool breakAfter = false;
        qreal x = 0; // within its line
        std::shared_ptr<const Shape> shape;
    };

    ReplyWordLayout() = default;
    // Cuts the text from UTF-16 `from` (a break opportunity) into pieces.
    void cut(int from);
    // The styles of `formats` over the font; false when they overlap.
    bool takeStyles(const QList<QTextLayout::FormatRange>& formats);
    std::size_t lineOf(int offset) const;
    // The x of UTF-16 `offset` on `line` (its end for the line's end).
    qreal xOnLine(const Line& line, int offset) const;
    std::size_t styleAt(int offset) const;

    QString text_;
    QFont font_;
    std::vector<Style> styles_;
    // The style of each stretch: [start, style index], in order.
    std::vector<std::pair<int, std::size_t>> styleRuns_;
    QList<QTextLayout::FormatRange> formats_;
    std::vector<Piece> pieces_;
    std::vector<Line> lines_;
    qreal width_ = -1;
    int broken_ = 0;
};

} // namespace nimbra::gui

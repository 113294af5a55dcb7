#pragma once

// The text widget of reply blocks: paragraphs, headings and code. It keeps
// one layout per source line, so a streamed update lays out again only
// the lines whose text or runs changed. Plain left-to-right lines are laid
// out from shaped words kept for the whole process (ReplyWordLayout); a
// grown one breaks again only its last line. Other lines have a QTextLayout. A wrapped line that only grew at its
// end (same text and runs before) keeps its laid-out lines but the last:
// greedy breaking cannot move an earlier break when text is appended, so
// only the last line and what follows it are shaped again. Text wraps to the widget's width;
// code does not wrap (its block scrolls sideways) and reports its natural
// width. The text can be selected by mouse and keyboard across its lines
// and copied with Ctrl+C or the "Copy" context menu; copying clears the
// clipboard, then puts one plain string on it.
//
//     auto* lines = new ReplyTextLines(ReplyTextLines::Wrapping::wrap);
//     lines->setStyledText(styled);       // only changed lines are laid out
//
// The widget sets no font or colour of its own: it draws in its font and
// its palette's window text colour; styled runs add theirs on top.
//
// Thread-safety: GUI thread only.

#include <cstddef>
#include <memory>
#include <vector>

#include <QtGui/QAccessible>
#include <QtGui/QTextLayout>
#include <QtWidgets/QWidget>

#include "gui/reply/ReplyWordLayout.hpp"
#include "gui/reply/StyledTextFormats.hpp"

class QMenu;

namespace nimbra::gui {

class ReplyTextLines : public QWidget {
    Q_OBJECT

public:
    enum class Wrapping { wrap, none };

    explicit ReplyTextLines(Wrapping wrapping, QWidget* parent = nullptr);
    ~ReplyTextLines() override;

    void setStyledText(const ChunkedStyledText& styled);
    void setPlainText(std::string_view text);
    // Replaces the lines; lines equal to the ones shown keep their layout.
    void setLines(std::vector<StyledLine> lines);

    std::size_t lineCount() const noexcept { return lines_.size(); }
    // All lines joined by LF.
    QString text() const;
    QString selectedText() const;
    bool hasSelection() const noexcept;
    void selectAll();
    void clearSelection();
    // Clears the clipboard, then puts the selected text on it as plain text.
    void copySelection() const;

    // The accessibility role (static text, or heading for headings).
    void setAccessibleRole(QAccessible::Role role) noexcept { role_ = role; }
    QAccessible::Role accessibleRole() const noexcept { return role_; }

#if defined(NIMBRA_TESTING_SEAMS)
    // How many times a line's layout was built or laid out again, and how
    // many times lines were handed over.
    std::size_t lineLayoutsForTesting() const noexcept { return lineLayouts_; }
    std::size_t contentUpdatesForTesting() const noexcept { return contentUpdates_; }
    // How many UTF-16 characters new layouts were made over (each is shaped once).
    std::size_t shapedCharactersForTesting() const noexcept { return shapedCharacters_; }
    // Every laid-out line in order: its source line, its UTF-16 range there
    // and its top (tests compare a streamed text with a fresh one).
    struct VisualLine {
        std::size_t line = 0;
        int start = 0;
        int length = 0;
        qreal top = 0;
        bool operator==(const VisualLine&) const = default;
    };
    std::vector<VisualLine> visualLinesForTesting() const;
#endif

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // A stretch of a source line with its own layout, its lines placed at
    // their tops within the source line. A source line starts as one part.
    // Appending text turns the last part into a settled one: it keeps its
    // layout (made for the shorter text) but shows only its lines before
    // the last, and a new last part lays out the rest.
    struct Part {
        int start = 0; // UTF-16 offset in the line; the part ends where the next starts
        int shownLines = -1; // the lines of `layout` that show; -1: all (the last part)
        qreal top = 0;
        std::unique_ptr<QTextLayout> layout; // null: to be laid out
    };
    struct Line {
        StyledLine source;
        QString text;
        // Laid out from shaped words, when the text allows; else in parts.
        std::unique_ptr<ReplyWordLayout> words;
        bool wordsRefused = false;
        std::vector<Part> parts;
        qreal laidOutWidth = -1; // the width its parts were laid out for; -1: none yet
        qreal height = 0;
        qreal naturalWidth = 0;
    };
    // A place in the text: a line and a UTF-16 cursor position in it.
    struct Position {
        std::size_t line = 0;
        int offset = 0;
        auto operator<=>(const Position&) const = default;
    };

    qreal layoutWidthFor(int width) const;
    // Lays out every line for `width` (only those not laid out for it yet).
    void ensureLaidOut(qreal width) const;
    void layOutLine(Line& line, qreal width) const;
    // Lays `line` out from shaped words; false when its text needs a QTextLayout.
    bool layOutWords(Line& line, qreal width) const;
    static void measureWords(Line& line, qreal width);
    // Lays out the last part of `line` from its top.
    void layOutPart(Line& line, std::size_t index, qreal width) const;
    static int shownLineCount(const Part& part);
    // `line` with `grown` in place of its source, keeping its settled lines
    // when `grown` only appends to it; false when it cannot.
    bool growLine(Line& line, StyledLine& grown) const;
    static bool needsLayout(const Line& line, qreal width);
    // The part of `line` holding UTF-16 `offset` (the last one at the end).
    static const Part& partAt(const Line& line, int offset);
    static int partEnd(const Line& line, std::size_t index);
    void invalidateAllLayouts();
    Position positionAt(QPointF point) const;
    Position endOfText() const;
    // The nearest place that exists in the current lines.
    Position clamped(Position position) const;
    void moveCursor(Position to, bool extend);
    Position stepped(Position from, int direction) const;

    Wrapping wrapping_;
    QAccessible::Role role_ = QAccessible::StaticText;
    mutable std::vector<Line> lines_;
    mutable qreal laidOutWidth_ = -1;
    Position anchor_;
    Position cursor_;
    mutable std::size_t lineLayouts_ = 0;
    mutable std::size_t shapedCharacters_ = 0;
    std::size_t contentUpdates_ = 0;
};

} // namespace nimbra::gui

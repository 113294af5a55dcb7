#pragma once

// The text widget of reply blocks: paragraphs, headings and code. It keeps
// one QTextLayout per source line, so a streamed update lays out again only
// the lines whose text or runs changed. Text wraps to the widget's width;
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

    // How many times a line's layout was built or laid out again, and how
    // many times lines were handed over.
    std::size_t lineLayoutsForTesting() const noexcept { return lineLayouts_; }
    std::size_t contentUpdatesForTesting() const noexcept { return contentUpdates_; }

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
    struct Line {
        StyledLine source;
        QString text;
        std::unique_ptr<QTextLayout> layout;
        qreal laidOutWidth = -1; // the width its layout was made for; -1: none yet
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
    std::size_t contentUpdates_ = 0;
};

} // namespace nimbra::gui

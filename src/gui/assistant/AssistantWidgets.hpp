#pragma once

// Small pieces the assistant views share: labels that show stored text
// literally, titles for menus and buttons (where "&" marks a mnemonic, so
// every stored "&" is doubled), a rounded fill behind a card or bubble, a
// small busy indicator, and symbol buttons of the look's icon registry.
//
//     auto* question = plainLabel(QString::fromStdString(text), TextStyle::callout, parent);
//     action->setText(menuTitle(mode.name));
//
// Thread-safety: GUI thread only.

#include <optional>
#include <string_view>

#include <QtGui/QColor>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "gui/look/TextStyles.hpp"

class QTimer;

namespace nimbra::gui {

// The label `plainLabel` makes. A wrapping label measures its text anew on
// every call of `heightForWidth`, laying out a whole text document when its
// text is selectable, and box layouts ask for it on every pass (their
// minimum height for a width is never cached): this one keeps its last
// answer for the width and content it was computed for.
class PlainLabel : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override;

private:
    struct Measured {
        int width;
        QString text;
        QFont font;
        bool wordWrap;
        int margin;
        int indent;
        int frameWidth;
        QMargins contents;
        bool operator==(const Measured&) const = default;
    };
    mutable std::optional<Measured> measured_;
    mutable int height_ = 0;
};

// A label in `style` that shows its text as plain text (a QLabel otherwise
// guesses rich text), wrapping, never taking focus.
QLabel* plainLabel(const QString& text, TextStyle style, QWidget* parent,
                   std::optional<QFont::Weight> weight = std::nullopt);
// The label's text colour.
void setTextColour(QWidget* widget, const QColor& colour);

// A fixed user text as a QString.
QString viewText(std::string_view text);
// `colour` at `opacity`.
QColor withOpacity(QColor colour, double opacity);

// A title for a menu entry or button: every "&" doubled.
QString menuTitle(std::string_view text);
QString menuTitle(const QString& text);

// Paints a rounded rectangle of `radius` in `fill` (and a 1-pixel outline
// when `outline` is valid) behind its children.
class RoundedFill : public QFrame {
    Q_OBJECT

public:
    RoundedFill(QColor fill, int radius, QWidget* parent = nullptr, QColor outline = {});
    void setFill(const QColor& fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QColor outline_;
    int radius_;
};

// The small progress indicator of running work: a ring of spokes whose
// brightest spoke goes round. It turns only while it is visible (itself and
// its parents), so a hidden row costs no timer.
class BusyIndicator : public QWidget {
    Q_OBJECT

public:
    static constexpr int spokes = 8;
    // One step of the turn, in milliseconds: a full turn takes spokes × step.
    static constexpr int stepInterval = 90;

    explicit BusyIndicator(QWidget* parent = nullptr, int diameter = 14);
    QSize sizeHint() const override { return {diameter_, diameter_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

    bool isAnimating() const;
    // The spoke drawn brightest, 0 to spokes - 1.
    int leadingSpoke() const noexcept { return lead_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* timer_;
    int diameter_;
    int lead_ = 0;
};

// A flat tool button showing `symbol` of the icon registry in `colour`.
QToolButton* symbolButton(std::string_view symbol, const QColor& colour, QWidget* parent, int size = 16);
void setSymbol(QToolButton* button, std::string_view symbol, const QColor& colour, int size = 16);

} // namespace nimbra::gui

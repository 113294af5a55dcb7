#pragma once

// Small helpers the modes page's widgets share: a user text as a QString,
// a plain-text label in a text style, the secondary or orange caption
// colour, and showing a widget only when that changes.
//
// Thread-safety: GUI thread only.

#include <string_view>

#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui::modeswidgets {

inline QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Stored and fixed texts alike are shown as plain text.
inline QLabel* plainLabel(const QString& value, TextStyle style, bool secondary, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(style));
    if (secondary) label->setPalette(NimbraTheme::secondaryTextPalette(label->palette()));
    return label;
}

// Orange for a limit passed or unsaved work, the secondary colour otherwise.
// Set only on a change: a new palette re-polishes the label.
inline void setOrange(QLabel* label, bool orange) {
    const QColor colour = orange ? NimbraTheme::warning() : NimbraTheme::secondaryText();
    if (label->palette().color(QPalette::WindowText) == colour) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

inline void setShown(QWidget* widget, bool shown) {
    if (widget->isVisibleTo(widget->parentWidget()) != shown) widget->setVisible(shown);
}

} // namespace nimbra::gui::modeswidgets

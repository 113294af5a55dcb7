#pragma once

// Small pieces the meeting page's views share: texts from the appcore
// constants, and plain-text labels in the look's caption style.
//
// Thread-safety: GUI thread only.

#include <string_view>

#include <QtGui/QColor>
#include <QtCore/QString>

#include "gui/look/TextStyles.hpp"

class QLabel;
class QWidget;

namespace nimbra::gui::MeetingWidgets {

inline QString qtext(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// A word-wrapped plain-text label in `style`, in the secondary colour or in `colour`.
QLabel* label(const QString& value, TextStyle style, QWidget* parent, const QColor* colour = nullptr);

// `text` led by the look's `symbol` in the secondary colour, sized to the
// text's font, on a row of their own in `parent`; the row, which shows and
// hides both.
QWidget* symbolRow(std::string_view symbol, QLabel* text, QWidget* parent);

} // namespace nimbra::gui::MeetingWidgets

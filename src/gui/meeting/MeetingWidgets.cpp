#include "gui/meeting/MeetingWidgets.hpp"

#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::MeetingWidgets {

QLabel* label(const QString& value, TextStyle style, QWidget* parent, const QColor* colour) {
    auto* made = new QLabel(value, parent);
    made->setFont(TextStyles::font(style));
    // Stored text (titles, notices) is never read as markup.
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    QPalette palette = colour ? made->palette() : NimbraTheme::secondaryTextPalette(made->palette());
    if (colour) palette.setColor(QPalette::WindowText, *colour);
    made->setPalette(palette);
    return made;
}

} // namespace nimbra::gui::MeetingWidgets

/*
 * Builds the caption labels and the symbol-and-text rows. A label is made first and then handed to
 * symbolRow(), which sizes the symbol from the label's font and becomes its parent.
 */
#include "gui/meeting/MeetingWidgets.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui::MeetingWidgets {

QLabel* label(const QString& value, TextStyle style, QWidget* parent, const QColor* colour) {
    auto* made = new QLabel(value, parent);
    made->setFont(TextStyles::font(style));
    // Stored text (titles, notices) is never read as markup.
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    // With a colour, WindowText alone changes and the rest of the label's own palette stays.
    QPalette palette = colour ? made->palette() : NimbraTheme::secondaryTextPalette(made->palette());
    if (colour) palette.setColor(QPalette::WindowText, *colour);
    made->setPalette(palette);
    return made;
}

QWidget* symbolRow(std::string_view symbol, QLabel* text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The symbol is a square as high as one row of text; aligned to the top, it stays beside the
    // first row when the text wraps.
    const int size = QFontMetrics(text->font()).height();
    auto* image = new QLabel(row);
    image->setObjectName(QStringLiteral("symbol"));
    image->setProperty("symbol", qtext(symbol));
    image->setPixmap(SymbolIcons::icon(symbol, NimbraTheme::secondaryText(), size).pixmap(size, size));
    image->setFixedSize(size, size);
    // The text names the row; the image adds nothing to read out.
    image->setAccessibleName(QString());
    layout->addWidget(image, 0, Qt::AlignTop);
    text->setParent(row);
    layout->addWidget(text, 1);
    return row;
}

} // namespace nimbra::gui::MeetingWidgets

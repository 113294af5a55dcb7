/*
 * Builds and colours the small widgets of the notes views. Text arrives as UTF-8 views and becomes
 * a QString here; notesLabel is the base for text rows, and symbolRow combines it with tint and an
 * icon.
 */
#include "gui/assistant/AssistantNotesWidgets.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/assistant/DisclosureButton.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui::AssistantNotesWidgets {

// The size is passed along, so the view need not end in a null character.
QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* notesLabel(std::string_view text, TextStyle style, QWidget* parent, bool selectable) {
    auto* label = new QLabel(parent);
    // QLabel would otherwise guess the format and could render stored text such as "<b>x</b>" as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    label->setWordWrap(true);
    label->setFont(TextStyles::font(style));
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

void tint(QWidget* widget, const QColor& colour) {
    // Starts from the widget's current palette, so roles other than these three text roles keep
    // their colours.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

void tintWithAccent(QWidget* button) {
    tint(button, NimbraTheme::accent());
    button->setProperty("tint", QStringLiteral("accent"));
}

void secondary(QWidget* widget) { widget->setPalette(NimbraTheme::secondaryTextPalette(widget->palette())); }

QString literalTitle(std::string_view text) {
    QString title = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // "Q&A" becomes "Q&&A", which Qt draws as "Q&A"; a single "&" would vanish and underline the
    // A.
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return title;
}

DisclosureButton* disclosure(std::string_view title, QWidget* content, QWidget* parent) {
    return new DisclosureButton(qText(title), content, parent);
}

QWidget* symbolRow(std::string_view symbol, std::string_view text, const QColor& colour, TextStyle style,
                   QWidget* parent, QLabel** labelOut) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    const int size = TextStyles::metrics(style).pixelSize;
    icon->setPixmap(SymbolIcons::icon(symbol, colour, size).pixmap(size, size));
    // Top alignment keeps the icon beside the first line when the text wraps.
    layout->addWidget(icon, 0, Qt::AlignTop);
    QLabel* label = notesLabel(text, style, row);
    label->setObjectName(QStringLiteral("symbolRowText"));
    tint(label, colour);
    layout->addWidget(label, 1);
    // The row still owns the label; the caller only gets a pointer for later changes.
    if (labelOut) *labelOut = label;
    return row;
}

} // namespace nimbra::gui::AssistantNotesWidgets

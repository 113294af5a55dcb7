#pragma once

// Small pieces the AI-notes views share: labels that show stored text as
// plain text, the caption rows in the warning colour, titles of buttons and
// menu entries with their "&" kept literal, and a disclosure title.
//
//     layout->addWidget(notesLabel(record.notesEdits.back().text, TextStyle::body, parent, true));
//     button->setText(literalTitle(mode.name));
//
// Thread-safety: GUI thread only.

#include <string>
#include <string_view>

#include <QtCore/QString>
#include <QtGui/QColor>

#include "gui/look/TextStyles.hpp"

class QLabel;
class QWidget;

namespace nimbra::gui {
class DisclosureButton;
}

namespace nimbra::gui::AssistantNotesWidgets {

// A word-wrapped label that shows `text` verbatim (never as rich text),
// selectable by the user when asked.
QLabel* notesLabel(std::string_view text, TextStyle style, QWidget* parent, bool selectable = false);

// `text` as a QString.
QString qText(std::string_view text);

// `widget`'s text in `colour`.
void tint(QWidget* widget, const QColor& colour);
// A plain push button's title in the accent: its palette, and the `tint`
// property that the application's style sheet reads (its push-button rule
// would cover the palette). Set before the button is first shown.
void tintWithAccent(QWidget* button);
// `widget`'s text in the secondary colour.
void secondary(QWidget* widget);

// A button or menu title that shows every "&" of `text` instead of making
// the next letter a mnemonic.
QString literalTitle(std::string_view text);

// A disclosure title (a chevron that turns, then `title` as plain text)
// that shows or hides `content`; collapsed at first.
DisclosureButton* disclosure(std::string_view title, QWidget* content, QWidget* parent);

// A row of a symbol (from the registry) and a label, in `colour`.
QWidget* symbolRow(std::string_view symbol, std::string_view text, const QColor& colour, TextStyle style,
                   QWidget* parent, QLabel** labelOut = nullptr);

} // namespace nimbra::gui::AssistantNotesWidgets

/*
 * Renders a widget to a pixmap without text carets by temporarily changing the editors below it,
 * then restoring the state recorded for each.
 */
#include "gui/look/CaretlessGrab.hpp"

#include <utility>
#include <vector>

#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QWidget>

namespace nimbra::gui {

QPixmap grabWithoutCarets(QWidget& widget) {
    // A read-only line edit draws no caret; text edits take a caret width.
    std::vector<QLineEdit*> lines;
    for (QLineEdit* line : widget.findChildren<QLineEdit*>()) {
        // Left out of the list because the restore makes every listed edit writable again.
        if (line->isReadOnly()) continue;
        line->setReadOnly(true);
        lines.push_back(line);
    }
    std::vector<std::pair<QTextEdit*, int>> texts;
    for (QTextEdit* text : widget.findChildren<QTextEdit*>()) {
        // The width is saved before it is zeroed, so a custom caret width survives the grab.
        texts.emplace_back(text, text->cursorWidth());
        text->setCursorWidth(0);
    }
    std::vector<std::pair<QPlainTextEdit*, int>> plains;
    for (QPlainTextEdit* plain : widget.findChildren<QPlainTextEdit*>()) {
        plains.emplace_back(plain, plain->cursorWidth());
        plain->setCursorWidth(0);
    }
    // The grab renders before it returns, so the editors can be restored right after.
    const QPixmap picture = widget.grab();
    for (QLineEdit* line : lines) line->setReadOnly(false);
    for (const auto& [text, width] : texts) text->setCursorWidth(width);
    for (const auto& [plain, width] : plains) plain->setCursorWidth(width);
    return picture;
}

} // namespace nimbra::gui

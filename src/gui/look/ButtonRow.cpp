/*
 * Measures all the buttons before resizing them, because the shared height is known only after the
 * last size hint is read.
 */
#include "gui/look/ButtonRow.hpp"

#include <algorithm>

#include <QtWidgets/QWidget>

namespace nimbra::gui::ButtonRow {

void matchHeights(std::initializer_list<QWidget*> buttons) {
    int height = 0;
    for (QWidget* button : buttons) {
        button->ensurePolished();
        height = std::max(height, button->sizeHint().height());
    }
    for (QWidget* button : buttons) button->setFixedHeight(height);
}

} // namespace nimbra::gui::ButtonRow

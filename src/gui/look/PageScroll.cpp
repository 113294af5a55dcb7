#include "gui/look/PageScroll.hpp"

#include <QtWidgets/QAbstractScrollArea>

namespace nimbra::gui::PageScroll {

void apply(QAbstractScrollArea& area) {
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The page itself is no Tab stop: Tab goes from control to control and
    // the page scrolls to show each one.
    area.setFocusPolicy(Qt::NoFocus);
}

} // namespace nimbra::gui::PageScroll

#include "gui/look/PageScroll.hpp"

#include <QtWidgets/QAbstractScrollArea>

namespace nimbra::gui::PageScroll {

void apply(QAbstractScrollArea& area) {
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

} // namespace nimbra::gui::PageScroll

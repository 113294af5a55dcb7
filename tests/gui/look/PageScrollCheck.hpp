#pragma once

// The pages' one scrolling rule, read back from shown widgets: every scroll
// area under a page shows its vertical bar exactly while its content is
// taller than its viewport, and never a sideways bar.
//
//     EXPECT_EQ(scrollFaults(*page), std::vector<std::string>{});
//     EXPECT_GT(barsShown(*page), 0);     // on a page made too short

#include <string>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

namespace nimbra::gui::pagescrollcheck {

inline std::vector<QScrollArea*> shownAreas(QWidget& page) {
    std::vector<QScrollArea*> areas;
    // The bars appear on the layout pass the event loop runs.
    QCoreApplication::processEvents();
    for (QScrollArea* area : page.findChildren<QScrollArea*>())
        if (area->isVisible() && area->widget() != nullptr) areas.push_back(area);
    if (auto* self = qobject_cast<QScrollArea*>(&page); self && self->widget()) areas.push_back(self);
    return areas;
}

// One line per scroll area that breaks the rule.
inline std::vector<std::string> scrollFaults(QWidget& page) {
    std::vector<std::string> faults;
    for (QScrollArea* area : shownAreas(page)) {
        const bool taller = area->widget()->height() > area->viewport()->height();
        const bool bar = area->verticalScrollBar()->isVisible();
        const std::string name = area->objectName().isEmpty() ? std::string(area->metaObject()->className())
                                                              : area->objectName().toStdString();
        if (bar != taller)
            faults.push_back(name + (bar ? ": a bar over content that fits" : ": content cut without a bar"));
        if (area->horizontalScrollBar()->isVisible()) faults.push_back(name + ": a sideways bar");
    }
    return faults;
}

inline int barsShown(QWidget& page) {
    int shown = 0;
    for (QScrollArea* area : shownAreas(page)) shown += area->verticalScrollBar()->isVisible() ? 1 : 0;
    return shown;
}

} // namespace nimbra::gui::pagescrollcheck

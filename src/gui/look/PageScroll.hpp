#pragma once

// The one scrolling rule of every page and sheet that scrolls as a whole: a
// vertical bar while the content is taller than the page and none
// otherwise, and never a sideways bar (the content reflows to the width).
// The page is no Tab stop of its own; it scrolls to the control Tab reaches.
//
//     auto* scroll = new QScrollArea(this);
//     PageScroll::apply(*scroll);
//
// Thread-safety: GUI thread only.

class QAbstractScrollArea;

namespace nimbra::gui::PageScroll {

void apply(QAbstractScrollArea& area);

} // namespace nimbra::gui::PageScroll

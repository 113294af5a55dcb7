#pragma once

// Buttons that stand side by side in one row share one height: the tallest
// one's, whatever their kind (a push button, a tool button with a menu), font
// or icon, so that their edges line up.
//
//     ButtonRow::matchHeights({copy, cancel});
//
// Thread-safety: GUI thread only.

#include <initializer_list>

class QWidget;

namespace nimbra::gui::ButtonRow {

// Fixes each button's height at the tallest size hint among them, read once
// the style sheet has polished them (before that a sheet's padding is not in
// the hint).
void matchHeights(std::initializer_list<QWidget*> buttons);

} // namespace nimbra::gui::ButtonRow

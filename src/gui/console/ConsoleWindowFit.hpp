#pragma once

// How much of a screen's work area the console may take before its window
// manager's frame is known: the work area less room for the frame's borders
// and title bar.
//
//     window.resize(window.size().boundedTo(ConsoleWindowFit::room(available)));

#include <QtCore/QSize>

namespace nimbra::gui::ConsoleWindowFit {

// Borders and a title bar, as the usual window managers draw them.
inline constexpr QSize frameAllowance{16, 48};

inline QSize room(QSize available) {
    return (available - frameAllowance).expandedTo(QSize(1, 1));
}

} // namespace nimbra::gui::ConsoleWindowFit

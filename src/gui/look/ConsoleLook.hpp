#pragma once

// The console pages' own sizes: the fonts of the sidebar, Home and the
// landing are set in points the look's text styles do not name (a 21-point
// brand name, a 27-point page title), and a few fills are the theme's
// colours at a given opacity. Pages take them from here, so no view file
// carries a size or a colour literal.
//
//     title->setFont(ConsoleLook::font(27, QFont::Bold));
//     painter.fillRect(row, ConsoleLook::white(0.075));
//
// Thread-safety: GUI thread only (fonts need the application).

#include <string_view>

#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>

namespace nimbra::gui::ConsoleLook {

// One of the console's fixed texts (UTF-8) as a QString.
QString text(std::string_view s);
// The system's proportional font at `pixelSize` and `weight`.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
// White at `opacity`: the hover and selection fills over dark ground.
QColor white(double opacity);
// `colour` at `opacity` (times its own alpha).
QColor withOpacity(const QColor& colour, double opacity);
// The orange of notices and warnings.
const QColor& warning();

} // namespace nimbra::gui::ConsoleLook

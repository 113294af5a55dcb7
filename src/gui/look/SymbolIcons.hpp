#pragma once

// Our own symbol images, drawn as small SVGs and looked up by symbol name
// ("doc.on.doc"). Each SVG draws with `currentColor`, which is replaced by
// the colour asked for, so one drawing serves every tint.
//
//     button->setIcon(SymbolIcons::icon("doc.on.doc", palette().color(QPalette::ButtonText)));
//
// Thread-safety: GUI thread only (pixmaps).

#include <string_view>
#include <vector>

#include <QtGui/QColor>
#include <QtGui/QIcon>

namespace nimbra::gui::SymbolIcons {

// The icon of `symbol` in `colour`, with pixmaps for `size` logical pixels
// at 1x, 2x and `devicePixelRatio` (0: the application's); a null icon for a
// name that is not in the registry. Each icon is drawn once: asked for again
// with the same symbol, colour, size and ratio, the same icon comes back.
QIcon icon(std::string_view symbol, const QColor& colour, int size = 16, qreal devicePixelRatio = 0);

// The SVG text of `symbol` (with `currentColor` unreplaced), empty when the
// name is unknown.
std::string_view svg(std::string_view symbol) noexcept;

// Every registered name.
std::vector<std::string_view> names();

} // namespace nimbra::gui::SymbolIcons

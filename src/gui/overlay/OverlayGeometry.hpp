#pragma once

// Where the overlay panel goes: the sizes it keeps, the display it belongs
// to, where it starts, how it grows and how the keyboard moves it. Pure
// functions over rectangles in Qt's screen coordinates (y grows downwards),
// so every rule is tested without a display.
//
//     const auto display = OverlayGeometry::targetDisplay(panel.frameGeometry(), availableGeometries);
//     if (display) panel.setGeometry(OverlayGeometry::clamped(frame, availableGeometries[*display]).toRect());
//
// Thread-safety: pure; any thread.

#include <cstddef>
#include <optional>
#include <span>

#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include "domain/KeyboardShortcuts.hpp"

namespace nimbra::gui::OverlayGeometry {

inline constexpr double defaultWidth = 720;
// The collapsed strip before its content has said how tall it is, and the
// most it takes collapsed.
inline constexpr double collapsedHeight = 150;
// The tallest the expanded panel grows, on a display with room for it.
inline constexpr double expandedHeight = 520;
inline constexpr double minimumWidth = 560;
// Lower than the collapsed strip's content (a composer and a row of
// controls), so that the strip fits its content without a band beneath.
inline constexpr double minimumHeight = 80;
inline constexpr double moveStep = 72;
// The gap between the top of the display's available area and the panel.
inline constexpr double topGap = 36;
// Kept free between the panel and each edge of its display.
inline constexpr double margin = 8;
// A display area this small (or smaller) is no place to clamp into.
inline constexpr double smallestDisplay = 16;

// `frame` kept inside `bounds` less the margin, at least the minimum size
// (and at most the inner size). A frame with a value that is not finite
// becomes the default size at the inner top left; bounds that are too small
// or not finite leave the frame as it is.
QRectF clamped(const QRectF& frame, const QRectF& bounds);

// The display whose area overlaps `frame` most; a later display wins only
// with a strictly larger overlap, so ties and no overlap at all keep the
// earlier one. None without displays.
std::optional<std::size_t> targetDisplay(const QRectF& frame, std::span<const QRectF> displays);

// A panel of `size` centred across `available`, `topGap` below its top.
QRectF initialFrame(const QSizeF& size, const QRectF& available);

// Where the console shows when both first appear: its whole frame, and the
// band of its title and page header (a meeting's Export and Delete).
struct ConsolePlace {
    QRectF frame;
    QRectF header;
};

// The same, kept off the console and off the lower third of `available`:
// the first of centred at the top, just above its header, beside it (right,
// then left), below it, or centred at the bottom of `available` that covers
// none of the console and, grown downwards to `expandedMaximum`, leaves the
// lower third free; when no place does, centred at the top.
QRectF initialFrame(const QSizeF& size, const QRectF& available, const ConsolePlace& console);

// Where the lower third of `available` begins.
double freeBelow(const QRectF& available);

// The most an expanded panel takes of a display's `available` area: grown
// from its first place, the lower third of the display stays free (on a
// 1080p display at 200 % the fixed height would cover it all), and never
// more than `expandedHeight`.
double expandedMaximum(const QRectF& available);

// Collapsed, as tall as `wanted` (the height its composer and controls ask
// for) between the minimum and the collapsed height, the collapsed height
// while it is not known; expanded to `wanted` (the height its content asks
// for) between the collapsed height and `expandedMaximum` of `available`
// (none: `expandedHeight`). The top edge stays.
QRectF expanded(const QRectF& frame, bool expanded, double wanted, const std::optional<QRectF>& available);

// The frame one keyboard step further for the four move actions; none for
// every other action.
std::optional<QRectF> moved(const QRectF& frame, KeyboardShortcutAction action);

} // namespace nimbra::gui::OverlayGeometry

#pragma once

// The mark that says the application's windows are kept out of screen
// captures: a ring of round accent dots. The overlay draws its edge with it
// and the console window draws it 4 pixels inside its edge.
//
//     painter.setPen(CapturePrivacyOutline::dotted());
//     painter.drawRoundedRect(rect, radius, radius);
//
// Thread-safety: the constants may be read from any thread once the
// application exists.

#include <QtGui/QColor>
#include <QtGui/QPen>

namespace nimbra::gui::CapturePrivacyOutline {

// The dots' width and the distance between the centres of two dots.
inline constexpr double dotWidth = 1.5;
inline constexpr double dotSpacing = 6.0;

// The accent at 95 % opacity.
const QColor& color();

// (All but) zero-length dashes with round caps, 1.5 pixels wide and 6
// pixels apart: round dots. Miter joins (limit 10), dash offset 0.
const QPen& dotted();

} // namespace nimbra::gui::CapturePrivacyOutline

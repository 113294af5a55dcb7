#pragma once

// The theme every window is drawn with: a dark palette with a teal accent.
// The five theme colours are sRGB constants built once on first use; the
// text colours stand in for the platform's primary and secondary label
// colours on this dark ground. Views take their colours from here, never
// from literals of their own.
//
//     painter.setPen(QPen(NimbraTheme::stroke(), 1));
//     label->setPalette(NimbraTheme::secondaryTextPalette(label->palette()));
//
// Thread-safety: the colour functions may be called from any thread once
// the application exists; `applyTo` only on the GUI thread.

#include <QtGui/QColor>
#include <QtGui/QPalette>
#include <QtCore/QString>

class QApplication;

namespace nimbra::gui {

namespace NimbraTheme {

// The background of windows and sheets.
const QColor& background();
// The fill of cards, panels and text fields.
const QColor& surface();
// A raised fill above `surface` (menus, popovers).
const QColor& elevated();
// Tint, active symbols and accent text.
const QColor& accent();
// Hairline outlines, 1 pixel wide: white at 9 % opacity.
const QColor& stroke();

// Text on the theme's ground: primary and secondary (labels of lesser
// weight, such as a code block's language word).
const QColor& primaryText();
const QColor& secondaryText();
// The translucent white fill behind code blocks (3.5 % opacity).
const QColor& codeBackground();
// The red of a meeting that records (the tray's recording icon, status).
const QColor& recording();
// The orange of a warning and the green of a finished step (status pills).
const QColor& warning();
const QColor& success();

// `base` with its window text (and text) colour set to the secondary text.
QPalette secondaryTextPalette(QPalette base);

// The style of a tool button drawn as a capsule of radius `radius` (half its
// height) filled with the accent at `fillOpacity`, with accent text and
// symbol; a disabled one fades to the secondary text colour. Padding: 7
// pixels above and below, 10 on each side.
QString accentCapsuleStyleSheet(double fillOpacity, int radius);

// The style of a push button whose choice throws something away (an
// alert's destructive button, the quit bar's "Quit Anyway"): white text on
// the recording red, darker while held down; a disabled one is drawn on the
// elevated fill in the secondary text colour.
QString destructiveButtonStyleSheet();

// Gives the whole application the program's look: the style, the theme's
// palette, the body font and the style sheet. The program, the screenshot
// program and the widget tests all start through this one call, so a test or
// a picture sees exactly what users see.
void applyTo(QApplication& application);

// The application's one style sheet: tool tips, menus, scroll bars, text
// fields and plain push buttons in the theme's colours. `applyTo` sets it
// once on the application; the look's own
// widgets (PrimaryButton, Panel, StatusPill…) draw themselves and are not
// matched by it.
QString styleSheet();

} // namespace NimbraTheme

} // namespace nimbra::gui

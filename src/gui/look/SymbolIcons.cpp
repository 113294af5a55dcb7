/*
 * Keeps a table of named SVG drawings and turns them into icons of a wanted colour and size. A
 * request looks up the name, settles the pixel ratio and asks a cache shared by the whole process;
 * only on a miss are pixmaps rendered, by writing the colour into the SVG text and letting Qt draw
 * it. The cache belongs to the running application and is emptied with it. Nothing here locks, so
 * icons must be asked for from one thread, the GUI thread, where pixmaps belong.
 */
#include "gui/look/SymbolIcons.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtSvg/QSvgRenderer>

namespace nimbra::gui::SymbolIcons {

namespace {

// One row of the table. Both views point at string literals, which live as long as the program, so
// they can be handed out without copying. render() relies on two habits of the drawings: the root
// tag starts with "svg" and one space, where an opacity can be inserted, and every part to be
// tinted says currentColor. A fixed colour in a drawing would stay as it is whatever colour the
// caller asks for.
struct Symbol {
    // Compared exactly, case included. Names must be unique: both lookups stop at the first match,
    // so a second row of the same name could never be drawn, though names() would list it twice.
    std::string_view name;
    // The neighbouring raw literals of a row are joined into one text with nothing between them,
    // so a space that separates two attributes has to stand inside one of the pieces.
    std::string_view svg;
};

// 16 × 16 drawings on a 1.5-unit stroke, rounded like the rest of the look.
// Sized by its entries, so that adding one touches no other line.
constexpr auto symbols = std::to_array<Symbol>({
    // Two sheets, the front one lower right: "copy".
    {"doc.on.doc",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linejoin="round">)"
     R"(<path d="M4.5 3.5V2.8A1.3 1.3 0 0 1 5.8 1.5H11.2A1.3 1.3 0 0 1 12.5 2.8V10.2A1.3 1.3 0 0 1 11.2 11.5H10.5"/>)"
     R"(<rect x="3.5" y="4.5" width="7" height="10" rx="1.3"/>)"
     R"(</svg>)"},
    {"checkmark",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M3 8.5L6.5 12L13 4.5"/></svg>)"},
    {"tablecells",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3">)"
     R"(<rect x="1.5" y="2.5" width="13" height="11" rx="1.5"/><path d="M1.5 6.5H14.5M1.5 10H14.5M6 6.5V13.5M10.5 6.5V13.5"/>)"
     R"(</svg>)"},
    // A ring around a dot: "record".
    {"record.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.4"><circle cx="8" cy="8" r="6.3"/><circle cx="8" cy="8" r="3.4" fill="currentColor" )"
     R"(stroke="none"/></svg>)"},
    {"stop.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="currentColor">)"
     R"(<rect x="3" y="3" width="10" height="10" rx="2"/></svg>)"},
    {"pause.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="currentColor">)"
     R"(<rect x="3.5" y="2.5" width="3.2" height="11" rx="1"/><rect x="9.3" y="2.5" width="3.2" height="11" rx="1"/>)"
     R"(</svg>)"},
    {"play.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="currentColor" stroke="currentColor" )"
     R"(stroke-width="1" stroke-linejoin="round"><path d="M4.5 2.8V13.2L13 8Z"/></svg>)"},
    // A cloud with an arrow rising out of it: "uploading".
    {"icloud.and.arrow.up",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M5.5 12.5H4.3A2.8 2.8 0 0 1 4.1 6.9A4 4 0 0 1 11.8 6.1A3.2 3.2 0 0 1 11.8 12.5H10.5"/>)"
     R"(<path d="M8 14.5V8.5M5.8 10.6L8 8.4L10.2 10.6"/></svg>)"},
    // A filled disc in a ring: a meeting that records (the tray's state).
    {"record.circle.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.2"><circle cx="8" cy="8" r="6.9"/><circle cx="8" cy="8" r="4.5" fill="currentColor" )"
     R"(stroke="none"/></svg>)"},
    {"checkmark.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<circle cx="8" cy="8" r="6.5"/><path d="M5 8.3L7.1 10.4L11 5.9"/></svg>)"},
    {"exclamationmark.triangle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M8 1.8L14.8 13.7H1.2Z"/><path d="M8 6V9.4"/><circle cx="8" cy="11.6" r="0.5" fill="currentColor"/>)"
     R"(</svg>)"},
    // A padlock: windows kept out of screen captures.
    {"lock",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.4" stroke-linejoin="round">)"
     R"(<rect x="3" y="7" width="10" height="7.5" rx="1.6"/><path d="M5.3 7V5A2.7 2.7 0 0 1 10.7 5V7"/></svg>)"},
    // Bars of a sound level: live audio.
    {"waveform",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.5" stroke-linecap="round"><path d="M2 7V9M5 4.5V11.5M8 2V14M11 5V11M14 7V9"/></svg>)"},
    // A dashed outline: a place with nothing in it yet.
    {"square.dashed",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.4" stroke-linecap="round" stroke-dasharray="2.2 2.4">)"
     R"(<rect x="2" y="2" width="12" height="12" rx="2.5"/></svg>)"},
    // An open tray: an empty list.
    {"tray",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linejoin="round">)"
     R"(<path d="M1.5 9L3.6 3.3A1.2 1.2 0 0 1 4.7 2.5H11.3A1.2 1.2 0 0 1 12.4 3.3L14.5 9V12.3A1.2 1.2 0 0 1 13.3 13.5H2.7)"
     R"(A1.2 1.2 0 0 1 1.5 12.3Z"/><path d="M1.5 9H5.2L6.2 10.8H9.8L10.8 9H14.5"/></svg>)"},
    // Three four-pointed stars, one large and two small: "generate with AI".
    {"sparkles",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="currentColor">)"
     R"(<path d="M6.5 2.5L7.6 6.4L11.5 7.5L7.6 8.6L6.5 12.5L5.4 8.6L1.5 7.5L5.4 6.4Z"/>)"
     R"(<path d="M12.5 1L13 2.9L14.9 3.4L13 3.9L12.5 5.8L12 3.9L10.1 3.4L12 2.9Z"/>)"
     R"(<path d="M12 10L12.5 11.8L14.3 12.3L12.5 12.8L12 14.6L11.5 12.8L9.7 12.3L11.5 11.8Z"/></svg>)"},
    // An "i" in a circle: information.
    {"info.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="6.5"/><path d="M8 7.2V11.5"/>)"
     R"(<circle cx="8" cy="4.8" r="0.5" fill="currentColor"/></svg>)"},
    // An exclamation mark in a circle: something needs attention.
    {"exclamationmark.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="6.5"/><path d="M8 4.3V8.8"/>)"
     R"(<circle cx="8" cy="11.3" r="0.5" fill="currentColor"/></svg>)"},
    // A clock inside a turning arrow: things changed since.
    {"clock.arrow.circlepath",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M2.6 9.5A5.6 5.6 0 1 0 3.3 4.6"/><path d="M1.8 2.6L3.3 4.6L5.4 3.6"/>)"
     R"(<path d="M8 5.2V8.3L10 9.6"/></svg>)"},
    // A tray with an arrow leaving it upwards: export.
    {"square.and.arrow.up",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M5.5 6.5H4.3A1.3 1.3 0 0 0 3 7.8V13.2A1.3 1.3 0 0 0 4.3 14.5H11.7A1.3 1.3 0 0 0 13 13.2V7.8)"
     R"(A1.3 1.3 0 0 0 11.7 6.5H10.5"/><path d="M8 10V1.8M5.6 4.2L8 1.8L10.4 4.2"/></svg>)"},
    // Lines of text under a magnifying glass: look at the sources.
    {"text.magnifyingglass",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round"><path d="M1.5 3H10.5M1.5 6.5H6M1.5 10H4.5"/>)"
     R"(<circle cx="10" cy="10" r="3"/><path d="M12.2 12.2L14.5 14.5"/></svg>)"},
    // A bin with a lid: gone.
    {"trash",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M2.5 4H13.5M6 4V2.5H10V4M3.8 4L4.6 13.3A1.3 1.3 0 0 0 5.9 14.5H10.1A1.3 1.3 0 0 0 11.4 13.3L12.2 4)"
     R"("/><path d="M6.6 6.8V11.6M9.4 6.8V11.6"/></svg>)"},
    // The console's pages: Home, Sessions, Active session, AI Modes, Settings.
    {"house",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M2 7.5L8 2.5L14 7.5"/><path d="M3.5 6.5V13.5H6.5V9.5H9.5V13.5H12.5V6.5"/></svg>)"},
    {"folder",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M1.5 4A1 1 0 0 1 2.5 3H6L7.5 4.7H13.5A1 1 0 0 1 14.5 5.7V12.5A1 1 0 0 1 13.5 13.5H2.5A1 1 0 0 1 1.5 12.5Z"/></svg>)"},
    {"slider.horizontal.3",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M2 4H14M2 8H14M2 12H14"/><circle cx="5" cy="4" r="1.5" fill="currentColor"/><circle cx="10.5" cy="8" r="1.5" fill="currentColor"/><circle cx="6.5" cy="12" r="1.5" fill="currentColor"/></svg>)"},
    {"gearshape",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<circle cx="8" cy="8" r="2.2"/><path d="M8 1.5V3.2M8 12.8V14.5M1.5 8H3.2M12.8 8H14.5M3.4 3.4L4.6 4.6M11.4 11.4L12.6 12.6M3.4 12.6L4.6 11.4M11.4 4.6L12.6 3.4"/><circle cx="8" cy="8" r="4.8"/></svg>)"},
    // The account.
    {"person.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="currentColor">)"
     R"(<circle cx="8" cy="5" r="3"/><path d="M2.5 14.5C2.5 11.2 5 9.3 8 9.3S13.5 11.2 13.5 14.5Z"/></svg>)"},
    {"person.crop.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<circle cx="8" cy="8" r="6.5"/><circle cx="8" cy="6.4" r="2.2"/><path d="M3.8 12.8C4.8 11.1 6.3 10.3 8 10.3S11.2 11.1 12.2 12.8"/></svg>)"},
    // The overlay toggle: a panel over a window.
    {"rectangle.on.rectangle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<rect x="1.5" y="5" width="10" height="8.5" rx="1.3"/><path d="M4.5 3.5V3.2A1.2 1.2 0 0 1 5.7 2H13.3A1.2 1.2 0 0 1 14.5 3.2V9.3A1.2 1.2 0 0 1 13.3 10.5H11.5"/></svg>)"},
    // A dismissal.
    {"xmark",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M4 4L12 12M12 4L4 12"/></svg>)"},
    {"mic",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<rect x="5.5" y="1.5" width="5" height="8.5" rx="2.5"/><path d="M3 7.5A5 5 0 0 0 13 7.5M8 12.5V14.5"/></svg>)"},
    // A speaker with two waves: computer audio.
    {"speaker.wave.2",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M2 6H4.5L8 3V13L4.5 10H2Z"/><path d="M10.5 6A3 3 0 0 1 10.5 10M12.5 4A6 6 0 0 1 12.5 12"/></svg>)"},
    // A question mark in a circle: not checked yet.
    {"questionmark.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="6.5"/>)"
     R"(<path d="M6.2 6.3A1.9 1.9 0 1 1 8 8.4V9.4"/><circle cx="8" cy="11.5" r="0.5" fill="currentColor"/></svg>)"},
    // A minus in a circle: left out.
    {"minus.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="6.5"/><path d="M5 8H11"/></svg>)"},
    // Meetings in lists.
    {"doc",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M3.5 2.5A1 1 0 0 1 4.5 1.5H9.5L12.5 4.5V13.5A1 1 0 0 1 11.5 14.5H4.5A1 1 0 0 1 3.5 13.5Z"/><path d="M9.5 1.5V4.5H12.5"/></svg>)"},
    {"doc.text",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M3.5 2.5A1 1 0 0 1 4.5 1.5H9.5L12.5 4.5V13.5A1 1 0 0 1 11.5 14.5H4.5A1 1 0 0 1 3.5 13.5Z"/><path d="M9.5 1.5V4.5H12.5M6 8H10M6 10.5H10"/></svg>)"},
    {"chevron.right",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M6 3.5L10.5 8L6 12.5"/></svg>)"},
    {"circle.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="currentColor">)"
     R"(<circle cx="8" cy="8" r="4"/></svg>)"},
    // Two bars, outlined weight: "pause" in a button row.
    {"pause",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.8" stroke-linecap="round"><path d="M5.5 3.5V12.5M10.5 3.5V12.5"/></svg>)"},
    // An outlined triangle pointing right: "play".
    {"play",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.4" stroke-linejoin="round"><path d="M4.5 2.8V13.2L13 8Z"/></svg>)"},
    // A speech bubble with lines: "text".
    {"text.bubble",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M3 2.5H13A1.5 1.5 0 0 1 14.5 4V10A1.5 1.5 0 0 1 13 11.5H7L4 14V11.5H3A1.5 1.5 0 0 1 1.5 10V4)"
     R"(A1.5 1.5 0 0 1 3 2.5Z"/><path d="M4.5 5.5H11.5M4.5 8.2H9.5"/></svg>)"},
    // An arrow pointing down: "to the latest".
    {"arrow.down",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M8 2.5V13M3.8 8.8L8 13L12.2 8.8"/>)"
     R"(</svg>)"},
    // Pause bars in a ring: a stretch without speech.
    {"pause.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="6.3"/><path d="M6.4 5.6V10.4M9.6 5.6V10.4"/>)"
     R"(</svg>)"},
    // An arrow pointing up: send.
    {"arrow.up",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M8 13.5V2.8M3.5 7.2L8 2.7L12.5 7.2"/></svg>)"},
    // A screen on a stand.
    {"display",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linejoin="round">)"
     R"(<rect x="1.5" y="2.5" width="13" height="8.5" rx="1.3"/><path d="M6 14H10M8 11V14"/></svg>)"},
    // A closed eye with a slash: hidden from capture.
    {"eye.slash.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round">)"
     R"(<path d="M1.5 8C3 5.3 5.3 3.8 8 3.8S13 5.3 14.5 8C13 10.7 10.7 12.2 8 12.2S3 10.7 1.5 8Z" fill="currentColor" fill-opacity="0.35"/><circle cx="8" cy="8" r="2" fill="currentColor"/><path d="M2.5 2.5L13.5 13.5"/></svg>)"},
    // Four squares: modes.
    {"square.grid.2x2",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linejoin="round">)"
     R"(<rect x="2" y="2" width="5" height="5" rx="1"/><rect x="9" y="2" width="5" height="5" rx="1"/><rect x="2" y="9" width="5" height="5" rx="1"/><rect x="9" y="9" width="5" height="5" rx="1"/></svg>)"},
    // A chevron up: collapse.
    {"chevron.up",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M3.5 10L8 5.5L12.5 10"/></svg>)"},
    // A chevron down: expand.
    {"chevron.down",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M3.5 6L8 10.5L12.5 6"/></svg>)"},
    // A hand pointing: on-screen guidance on.
    {"hand.point.up.left.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.2" stroke-linejoin="round">)"
     R"(<path d="M5.5 1.8C6.3 1.8 6.8 2.4 6.8 3.1V7.2L11.8 8.2C12.8 8.4 13.4 9.3 13.2 10.3L12.6 13C12.4 13.9 11.6 14.5 10.7 14.5H7.4C6.8 14.5 6.3 14.2 6 13.7L3.4 9.6C3 9 3.2 8.3 3.8 8C4.3 7.7 4.8 7.9 5.1 8.3L4.2 3.1C4.2 2.4 4.7 1.8 5.5 1.8Z" fill="currentColor"/></svg>)"},
    // An open hand with a slash: on-screen guidance off.
    {"hand.raised.slash",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.2" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<path d="M5 8V3.5A1 1 0 0 1 7 3.5V7.5M7 7V2.5A1 1 0 0 1 9 2.5V7M9 7V3.5A1 1 0 0 1 11 3.5V9.5C11 12.3 9.5 14.5 7.2 14.5C5.6 14.5 4.8 13.7 4 12.4L2.8 10.2C2.5 9.6 2.8 9 3.4 8.9C3.9 8.8 4.4 9.1 4.6 9.5L5 10.3"/><path d="M2 2L14 14"/></svg>)"},
    // Two speech bubbles: a chat about the meeting.
    {"bubble.left.and.text.bubble.right",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.2" stroke-linejoin="round">)"
     R"(<path d="M1.5 3.2A1.2 1.2 0 0 1 2.7 2H8.3A1.2 1.2 0 0 1 9.5 3.2V6.8A1.2 1.2 0 0 1 8.3 8H4.5L2.5 9.8V8H2.7A1.2 1.2 0 0 1 1.5 6.8Z"/><path d="M6.5 9.2A1.2 1.2 0 0 0 7.7 10.4H11.5L13.5 12.2V10.4H13.3A1.2 1.2 0 0 0 14.5 9.2V6.2A1.2 1.2 0 0 0 13.3 5H11"/><path d="M9 6.2H11.8M9.6 8.2H12.2" stroke-linecap="round"/></svg>)"},
    // An open eye: capture privacy, on or off.
    {"eye",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round">)"
     R"(<path d="M1.5 8C3 5.3 5.3 3.8 8 3.8S13 5.3 14.5 8C13 10.7 10.7 12.2 8 12.2S3 10.7 1.5 8Z"/><circle cx="8" cy="8" r="2"/></svg>)"},
    // An open eye struck through: capture privacy unavailable.
    {"eye.slash",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round">)"
     R"(<path d="M1.5 8C3 5.3 5.3 3.8 8 3.8S13 5.3 14.5 8C13 10.7 10.7 12.2 8 12.2S3 10.7 1.5 8Z"/><circle cx="8" cy="8" r="2"/><path d="M2.5 2.5L13.5 13.5"/></svg>)"},
    // An open laptop, its screen above a wider base: another computer.
    {"laptopcomputer",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
     R"(<rect x="3" y="3" width="10" height="7.5" rx="1"/><path d="M1 12.8H15"/></svg>)"},
    // The modes page: its create menu and the editor's options menu.
    {"plus",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round">)"
     R"(<path d="M8 2.5V13.5M2.5 8H13.5"/></svg>)"},
    {"ellipsis",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="currentColor">)"
     R"(<circle cx="3" cy="8" r="1.4"/><circle cx="8" cy="8" r="1.4"/><circle cx="13" cy="8" r="1.4"/></svg>)"},
});

// Draws one SVG text into a square pixmap with a see-through ground. `pixels` counts real pixels,
// not logical ones: the result has a device pixel ratio of 1, and icon() sets another where it
// needs one. No size is checked here, since icon() has already turned away sizes of zero and
// below.
QPixmap render(std::string_view drawing, const QColor& colour, int pixels) {
    // A copy of its own, because the replacements below edit the text and the table's literals are
    // constant.
    QByteArray text(drawing.data(), static_cast<qsizetype>(drawing.size()));
    // Replaces each occurrence, so strokes and fills take the same colour. The HexRgb form is
    // "#rrggbb" and carries no alpha: a red at half opacity becomes "#ff0000" here, and its
    // opacity has to be added separately below.
    text.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    if (colour.alpha() < 255) {
        // Puts the opacity on the root element, where one attribute covers the whole drawing. An
        // alpha of 128 gives 128 / 255, written as 0.501961. QByteArray::number() writes a decimal
        // point in every locale, as SVG requires, and the space after the closing quote keeps the
        // next attribute apart.
        text.replace("<svg ", QByteArray("<svg opacity=\"") + QByteArray::number(colour.alphaF()) + "\" ");
    }
    QSvgRenderer renderer(text);
    QPixmap pixmap(pixels, pixels);
    // A new pixmap's pixels are uninitialised. Without this fill, whatever was in memory would
    // show around the strokes.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Without a target rectangle the drawing's view box is stretched over the whole pixmap. At 24
    // pixels each of the 16 units is 1.5 pixels wide, so a stroke of 1.3 comes out at 1.95 pixels;
    // the antialiasing set above smooths such fractions.
    renderer.render(&painter);
    return pixmap;
}

// Lists paint the same few icons for every row on every paint: each icon is
// drawn once and handed out again (a QIcon is shared, not copied).
struct IconKey {
    std::size_t symbol; // index into `symbols`
    // Holds the QRgba64 value, 16 bits for each channel with alpha among them. Two colours that
    // differ only in opacity therefore get separate icons, as they must, since render() writes the
    // opacity into the drawing.
    quint64 colour;
    // The logical side length the caller asked for, not the pixel count of a particular pixmap.
    int size;
    // The ratio after icon() has settled it, so above zero and never NaN. That matters for the
    // map: NaN compares false with everything, which would break the ordering its lookups depend
    // on.
    qreal devicePixelRatio;

    // Orders by the first field that differs: with the same symbol and colour, size 16 comes
    // before size 20 whatever their ratios. Both lists must name the same fields in the same
    // order. A field added to the key but left out here would make different icons count as equal,
    // and the cache would hand out the wrong one.
    bool operator<(const IconKey& other) const {
        return std::tie(symbol, colour, size, devicePixelRatio) <
               std::tie(other.symbol, other.colour, other.size, other.devicePixelRatio);
    }
};

// Colours animate and sizes follow fonts, so the cache is bounded: past this
// it starts afresh.
constexpr std::size_t maximumCachedIcons = 512;

// The icons drawn so far; emptied when the application ends, while pixmaps
// may still be released.
std::map<IconKey, QIcon>& cachedIcons() {
    // Allocated once and not deleted, so no destructor of the map runs during static teardown,
    // when the application object may be gone and pixmaps can no longer be released properly. The
    // routine registered below empties the map earlier instead.
    static auto* icons = new std::map<IconKey, QIcon>;
    static const QCoreApplication* clearedWith = nullptr;
    // True on the first call made with an application, and again when a different application
    // object has taken its place, as in a test program that creates several in turn. Qt runs a
    // post routine once, while the application is being destroyed, so a later application needs a
    // registration of its own. Without an application nothing is registered.
    if (QCoreApplication::instance() != clearedWith) {
        clearedWith = QCoreApplication::instance();
        // Qt takes a plain function pointer here. The lambda converts to one because it captures
        // nothing: `icons` is a static local and can be used without a capture.
        if (clearedWith != nullptr) qAddPostRoutine([] { icons->clear(); });
    }
    // The map itself is never replaced, so this reference stays good. References to entries do
    // not, since clearing the map destroys them; icon() therefore returns its icons by value.
    return *icons;
}

} // namespace

// Searches the table from the top and compares whole names. The view it returns is the raw
// drawing, still with currentColor in it, and stays valid for the life of the program. An unknown
// name gives an empty view rather than an error; nothing on the way allocates or throws, which is
// what lets it be noexcept.
std::string_view svg(std::string_view symbol) noexcept {
    for (const Symbol& s : symbols) {
        if (s.name == symbol) return s.svg;
    }
    return {};
}

// Follows the order of the table, so a row added in the middle shifts the names after it. Each
// call builds a new vector, but the views inside point at the table's literals and outlive it.
std::vector<std::string_view> names() {
    std::vector<std::string_view> result;
    for (const Symbol& s : symbols) result.push_back(s.name);
    return result;
}

// Returns an icon that holds the symbol at 1x and 2x and, for another ratio, at that ratio too, so
// Qt can pick a pixmap that fits the screen it paints on. The order of the steps matters: bad
// requests leave before the cache is touched, the ratio is settled before it becomes part of the
// key, and rendering happens only when the lookup finds nothing.
QIcon icon(std::string_view symbol, const QColor& colour, int size, qreal devicePixelRatio) {
    const auto found = std::find_if(symbols.begin(), symbols.end(), [&](const Symbol& s) { return s.name == symbol; });
    // An unknown name or a size of zero or less gives a null icon, which callers can test for:
    // StatusPill hides its symbol label then. Such requests are not cached. The check also has to
    // come before the key is built, because the index of a missing symbol would point past the
    // table.
    if (found == symbols.end() || size <= 0) return {};
    // Zero or a negative ratio stands for the application's own. Writing the test as a negation
    // catches NaN as well, for which a plain "less than or equal to zero" would be false. Before
    // an application exists the ratio falls back to 1.
    if (!(devicePixelRatio > 0)) devicePixelRatio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    // The distance from the start of the table identifies the symbol, which makes comparing keys
    // cheaper than comparing names. Because the ratio is settled by now, a caller who leaves it to
    // the application and one who passes the same number share one entry.
    const IconKey key{static_cast<std::size_t>(found - symbols.begin()), colour.rgba64(), size, devicePixelRatio};
    std::map<IconKey, QIcon>& icons = cachedIcons();
    if (const auto cached = icons.find(key); cached != icons.end()) return cached->second;

    QIcon result;
    result.addPixmap(render(found->svg, colour, size));
    QPixmap doubled = render(found->svg, colour, size * 2);
    // Tells Qt that the doubled pixels are density, not size: for a size of 16 the pixmap has 32
    // pixels a side and still measures 16 logical pixels. Without it the icon would appear to
    // offer a drawing of size 32.
    doubled.setDevicePixelRatio(2);
    result.addPixmap(doubled);
    // A screen between the two (150 %) or beyond them gets its own pixmap
    // rather than one scaled from another ratio.
    if (devicePixelRatio != 1.0 && devicePixelRatio != 2.0) {
        // Rounds to whole pixels: size 16 at a ratio of 1.5 gives exactly 24, while size 17 at
        // 1.25 gives 21.25 and becomes 21, a shade under 17 logical pixels.
        QPixmap scaled = render(found->svg, colour, qRound(size * devicePixelRatio));
        scaled.setDevicePixelRatio(devicePixelRatio);
        result.addPixmap(scaled);
    }
    // Checked before the insertion, so the map never holds more than 512 icons: the request that
    // finds it full empties it and leaves a single entry. Icons already handed out are unaffected,
    // because each QIcon keeps a share of its own in the pixmaps. Dropping everything costs some
    // redrawing but spares the cache any record of which icon was used last.
    if (icons.size() >= maximumCachedIcons) icons.clear();
    // The lookup above found no such key, so this always inserts. The map's copy and the returned
    // one share their data, and later requests with an equal key get that same data without
    // rendering.
    icons.emplace(key, result);
    return result;
}

} // namespace nimbra::gui::SymbolIcons

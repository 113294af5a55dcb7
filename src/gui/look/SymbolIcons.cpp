#include "gui/look/SymbolIcons.hpp"

#include <array>
#include <utility>

#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtSvg/QSvgRenderer>

namespace nimbra::gui::SymbolIcons {

namespace {

struct Symbol {
    std::string_view name;
    std::string_view svg;
};

// 16 × 16 drawings on a 1.5-unit stroke, rounded like the rest of the look.
constexpr std::array<Symbol, 28> symbols{{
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
    // A cross: close.
    {"xmark",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.7" stroke-linecap="round">)"
     R"(<path d="M4 4L12 12M12 4L4 12"/></svg>)"},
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
    // A circle with an exclamation mark: a failure.
    {"exclamationmark.circle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round">)"
     R"(<circle cx="8" cy="8" r="6.3"/><path d="M8 4.6V8.6"/><circle cx="8" cy="11.2" r="0.6" fill="currentColor"/></svg>)"},
    // Three sliders: the AI mode menu.
    {"slider.horizontal.3",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.3" stroke-linecap="round">)"
     R"(<path d="M2 4H14M2 8H14M2 12H14"/><circle cx="5" cy="4" r="1.6" fill="currentColor"/><circle cx="10.5" cy="8" r="1.6" fill="currentColor"/><circle cx="7" cy="12" r="1.6" fill="currentColor"/></svg>)"},
    // Two speech bubbles: a chat about the meeting.
    {"bubble.left.and.text.bubble.right",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="1.2" stroke-linejoin="round">)"
     R"(<path d="M1.5 3.2A1.2 1.2 0 0 1 2.7 2H8.3A1.2 1.2 0 0 1 9.5 3.2V6.8A1.2 1.2 0 0 1 8.3 8H4.5L2.5 9.8V8H2.7A1.2 1.2 0 0 1 1.5 6.8Z"/><path d="M6.5 9.2A1.2 1.2 0 0 0 7.7 10.4H11.5L13.5 12.2V10.4H13.3A1.2 1.2 0 0 0 14.5 9.2V6.2A1.2 1.2 0 0 0 13.3 5H11"/><path d="M9 6.2H11.8M9.6 8.2H12.2" stroke-linecap="round"/></svg>)"},
    // Three four-pointed stars: AI at work.
    {"sparkles",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
     R"(stroke-width="0.8" stroke-linejoin="round">)"
     R"(<path d="M6 2L7.1 5.4L10.5 6.5L7.1 7.6L6 11L4.9 7.6L1.5 6.5L4.9 5.4Z" fill="currentColor"/><path d="M12 1.5L12.5 3L14 3.5L12.5 4L12 5.5L11.5 4L10 3.5L11.5 3Z" fill="currentColor"/><path d="M11.5 10L12.1 11.9L14 12.5L12.1 13.1L11.5 15L10.9 13.1L9 12.5L10.9 11.9Z" fill="currentColor"/></svg>)"},
}};

QPixmap render(std::string_view drawing, const QColor& colour, int pixels) {
    QByteArray text(drawing.data(), static_cast<qsizetype>(drawing.size()));
    text.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    if (colour.alpha() < 255) {
        text.replace("<svg ", QByteArray("<svg opacity=\"") + QByteArray::number(colour.alphaF()) + "\" ");
    }
    QSvgRenderer renderer(text);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return pixmap;
}

} // namespace

std::string_view svg(std::string_view symbol) noexcept {
    for (const Symbol& s : symbols) {
        if (s.name == symbol) return s.svg;
    }
    return {};
}

std::vector<std::string_view> names() {
    std::vector<std::string_view> result;
    for (const Symbol& s : symbols) result.push_back(s.name);
    return result;
}

QIcon icon(std::string_view symbol, const QColor& colour, int size) {
    const std::string_view drawing = svg(symbol);
    if (drawing.empty() || size <= 0) return {};
    QIcon result;
    result.addPixmap(render(drawing, colour, size));
    QPixmap doubled = render(drawing, colour, size * 2);
    doubled.setDevicePixelRatio(2);
    result.addPixmap(doubled);
    return result;
}

} // namespace nimbra::gui::SymbolIcons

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
constexpr std::array<Symbol, 8> symbols{{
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

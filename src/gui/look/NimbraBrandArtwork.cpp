/*
 * Rasterises one embedded SVG string into pixmaps, icons and a painted widget. A single shared
 * renderer parses the string on first use; pixmap() draws it at a requested size, the brand icons
 * collect such pixmaps in function-local statics, and the widget paints straight from the
 * renderer. The recording icon instead comes from SymbolIcons in the theme's red.
 */
#include "gui/look/NimbraBrandArtwork.hpp"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

namespace NimbraBrandArtwork {

namespace {

// A dark rounded square (the theme's background, with a faint accent rim),
// and on it the mark: an "N" drawn as one rounded teal stroke, with a small
// teal spark above its last stem. Colours are the theme's background and
// accent.
constexpr std::string_view brandDrawing =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)"
    R"(<rect x="1" y="1" width="62" height="62" rx="14" fill="#0b0d0d"/>)"
    R"(<rect x="1.75" y="1.75" width="60.5" height="60.5" rx="13.25" fill="none" stroke="#45d1e0" )"
    R"(stroke-opacity="0.35" stroke-width="1.5"/>)"
    R"(<path d="M19 46V21L43 44V25" fill="none" stroke="#45d1e0" stroke-width="6.5" stroke-linecap="round" )"
    R"(stroke-linejoin="round"/>)"
    R"(<circle cx="43" cy="15" r="3.6" fill="#45d1e0"/>)"
    R"(</svg>)";

QSvgRenderer& brandRenderer() {
    // fromRawData wraps the characters without copying them, so they must outlive the array; the
    // string literal has static storage.
    static QSvgRenderer renderer(QByteArray::fromRawData(brandDrawing.data(), static_cast<qsizetype>(brandDrawing.size())));
    return renderer;
}

} // namespace

std::string_view svg() noexcept { return brandDrawing; }

QPixmap pixmap(int size, qreal devicePixelRatio) {
    // Device pixels: 18 at a ratio of 2.0 gives 36. The floor of 1 keeps a zero or negative size
    // from making a null pixmap, which cannot be painted on.
    const int pixels = std::max(1, qRound(size * devicePixelRatio));
    QPixmap result(pixels, pixels);
    // A new pixmap's contents are undefined, and the drawing leaves its corners uncovered.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    brandRenderer().render(&painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    // Set only after painting: an earlier ratio of 2.0 would scale the painter too, and the
    // 36-pixel rectangle would spill over the pixmap.
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

const QIcon& icon() {
    static const QIcon brand = [] {
        QIcon result;
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) result.addPixmap(pixmap(size));
        return result;
    }();
    return brand;
}

} // namespace NimbraBrandArtwork

const QIcon& nimbraMenuBarIcon() {
    static const QIcon tray = [] {
        QIcon result;
        result.addPixmap(NimbraBrandArtwork::pixmap(menuBarIconSize));
        // Holds 36 device pixels but still counts as 18 logical ones, for screens at double scale.
        result.addPixmap(NimbraBrandArtwork::pixmap(menuBarIconSize, 2.0));
        return result;
    }();
    return tray;
}

const QIcon& nimbraRecordingIcon() {
    static const QIcon recording = SymbolIcons::icon("record.circle.fill", NimbraTheme::recording(), menuBarIconSize);
    return recording;
}

NimbraBrandIcon::NimbraBrandIcon(int size, QWidget* parent) : QWidget(parent), size_(std::max(1, size)) {
    setObjectName(QStringLiteral("nimbraBrandIcon"));
    setFixedSize(size_, size_);
    setAttribute(Qt::WA_TranslucentBackground);
}

NimbraBrandIcon::~NimbraBrandIcon() = default;

void NimbraBrandIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Square drawing in a square frame: fitted, centred, aspect kept.
    const int side = std::min(width(), height());
    const QRect frame((width() - side) / 2, (height() - side) / 2, side, side);
    NimbraBrandArtwork::brandRenderer().render(&painter, QRectF(frame));
}

} // namespace nimbra::gui

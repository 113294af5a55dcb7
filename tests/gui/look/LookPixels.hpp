#pragma once

// Reading the look's colours back from painted widgets: colour comparison
// with a tolerance, the colour a translucent fill gives over a ground, and
// an opaque window of a known ground colour to paint widgets on.

#include <cmath>
#include <cstdlib>
#include <string>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QWidget>

namespace nimbra::gui::lookpixels {

inline bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// `colour` at `opacity` over the opaque `ground`.
inline QColor over(const QColor& ground, const QColor& colour, double opacity) {
    const auto channel = [opacity](int g, int c) {
        return static_cast<int>(std::lround(g * (1 - opacity) + c * opacity));
    };
    return QColor(channel(ground.red(), colour.red()), channel(ground.green(), colour.green()),
                  channel(ground.blue(), colour.blue()));
}

inline std::string hex(const QColor& colour) { return colour.name(QColor::HexArgb).toStdString(); }

// Pixels of `image` inside `area` near `colour`, at least half opaque.
inline int countNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > 128 && near(pixel, colour, tolerance)) ++count;
        }
    }
    return count;
}

// An opaque window painted in `ground`, holding one widget in a box layout
// with `margin` around it, shown offscreen at `size`.
class GroundWindow {
public:
    GroundWindow(QWidget* child, int margin, QSize size, Qt::Alignment alignment = {}) {
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, ground);
        window.setPalette(palette);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(margin, margin, margin, margin);
        layout->addWidget(child, 0, alignment);
        window.resize(size);
        window.show();
        QApplication::processEvents();
    }

    QImage image() { return window.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    // The painted colour at `at` in `child`'s coordinates.
    QColor pixel(const QWidget& child, QPoint at) { return image().pixelColor(child.mapTo(&window, at)); }

    const QColor ground{200, 200, 200};
    QWidget window;
};

} // namespace nimbra::gui::lookpixels

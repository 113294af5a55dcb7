#include "gui/look/CapturePrivacyOutline.hpp"

#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::CapturePrivacyOutline {

const QColor& color() {
    static const QColor colour = [] {
        QColor accent = NimbraTheme::accent();
        accent.setAlphaF(0.95F);
        return accent;
    }();
    return colour;
}

const QPen& dotted() {
    static const QPen pen = [] {
        QPen dots(color(), dotWidth, Qt::CustomDashLine, Qt::RoundCap, Qt::MiterJoin);
        dots.setMiterLimit(10);
        // Qt measures dash patterns in pen widths, and drops dashes of no
        // length at all: a dash of a thousandth of a width, capped round,
        // is the dot, and the period of 4 widths puts the dots' centres 6
        // pixels apart.
        constexpr double dot = 0.001;
        dots.setDashPattern({dot, dotSpacing / dotWidth - dot});
        dots.setDashOffset(0);
        return dots;
    }();
    return pen;
}

} // namespace nimbra::gui::CapturePrivacyOutline

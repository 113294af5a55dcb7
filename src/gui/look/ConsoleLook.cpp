/*
 * Builds the fonts and colours of the console pages from the shared text styles and theme,
 * changing only size or opacity.
 */
#include "gui/look/ConsoleLook.hpp"

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui::ConsoleLook {

QString text(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QFont font(int pixelSize, QFont::Weight weight) {
    QFont f = TextStyles::font(TextStyle::body, weight);
    f.setPixelSize(pixelSize);
    return f;
}

QColor white(double opacity) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}

QColor withOpacity(const QColor& colour, double opacity) {
    QColor c = colour;
    // Multiplying keeps translucent colours translucent: alpha 0.5 at opacity 0.5 gives 0.25, not
    // 0.5.
    c.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return c;
}

const QColor& warning() {
    return NimbraTheme::warning();
}

} // namespace nimbra::gui::ConsoleLook

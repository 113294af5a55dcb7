/*
 * Turns a text style into a QFont through one constant table of sizes and weights. font() puts the
 * row's size and weight on the system's general font, asked for on each call; fixedFont() takes
 * the size alone and puts it on a fixed-pitch font. The table is indexed by the enum's value, so
 * its rows must keep the enum's order, which a compile-time check enforces.
 */
#include "gui/look/TextStyles.hpp"

#include <array>

#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>

namespace nimbra::gui::TextStyles {

namespace {

constexpr std::array<TextStyleMetrics, 9> styles{{
    {TextStyle::largeTitle, "large title", 26, QFont::Normal},
    {TextStyle::title, "title", 22, QFont::Normal},
    {TextStyle::title2, "title 2", 17, QFont::Normal},
    {TextStyle::title3, "title 3", 15, QFont::Normal},
    {TextStyle::headline, "headline", 13, QFont::DemiBold},
    {TextStyle::body, "body", 13, QFont::Normal},
    {TextStyle::callout, "callout", 12, QFont::Normal},
    {TextStyle::caption, "caption", 11, QFont::Normal},
    {TextStyle::caption2, "caption 2", 10, QFont::Normal},
}};

// Row i must hold the style whose value is i: title3 is the fourth name, value 3, so its row is
// styles[3], 15 pixels.
constexpr bool inEnumOrder() {
    for (std::size_t i = 0; i < styles.size(); ++i) {
        if (static_cast<std::size_t>(styles[i].style) != i) return false;
    }
    return true;
}
static_assert(inEnumOrder(), "metrics() indexes the table by the enum's value");

// The platform theme's fixed font, or the fontconfig "monospace" alias where
// the theme names none (the offscreen platform hands back its proportional
// font).
QFont systemFixedFamily() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!QFontInfo(font).fixedPitch()) {
        font = QFont(QStringLiteral("monospace"));
        font.setStyleHint(QFont::TypeWriter);
    }
    return font;
}

} // namespace

std::span<const TextStyleMetrics> table() noexcept { return styles; }

// `style` must be one of the enum's names, as the index is not checked.
const TextStyleMetrics& metrics(TextStyle style) noexcept { return styles[static_cast<std::size_t>(style)]; }

QFont font(TextStyle style, std::optional<QFont::Weight> weight) {
    const TextStyleMetrics& s = metrics(style);
    QFont result = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    result.setPixelSize(s.pixelSize);
    result.setWeight(weight.value_or(s.weight));
    return result;
}

QFont fixedFont(TextStyle style) {
    // Looked up on the first call; each call then sizes its own copy.
    static const QFont family = systemFixedFamily();
    QFont result = family;
    result.setPixelSize(metrics(style).pixelSize);
    result.setWeight(QFont::Normal);
    return result;
}

} // namespace nimbra::gui::TextStyles

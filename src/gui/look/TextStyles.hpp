#pragma once

// The text styles of every view, in one table: a style names a size and a
// weight, the family is the system's (its proportional font, or its fixed
// font for code). Sizes are logical pixels, so a style looks the same at
// any screen resolution. Views ask for a style, never for a size.
//
//     label->setFont(TextStyles::font(TextStyle::caption));
//     heading->setFont(TextStyles::font(TextStyle::title3, QFont::DemiBold));
//     code->setFont(TextStyles::fixedFont(TextStyle::callout));
//
// Thread-safety: GUI thread only (fonts need the application).

#include <optional>
#include <span>

#include <QtGui/QFont>

namespace nimbra::gui {

enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, caption, caption2 };

struct TextStyleMetrics {
    TextStyle style;
    const char* name;
    int pixelSize;
    QFont::Weight weight;
};

namespace TextStyles {

// Every style, largest first.
std::span<const TextStyleMetrics> table() noexcept;
const TextStyleMetrics& metrics(TextStyle style) noexcept;

// The system's proportional font in `style`, with its own weight or `weight`.
QFont font(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
// The system's fixed-pitch font at the size of `style`.
QFont fixedFont(TextStyle style);

} // namespace TextStyles

} // namespace nimbra::gui

#pragma once

// The overlay background opacity row's decisions: how a stored value is
// read (normalised to 0.2 … 1), where the slider stands for it (positions
// 4 … 20, steps of 5 %), what a position writes, the percentage text in the
// user's locale and the caption under the row, which says why the slider is
// disabled when the overlay draws a solid background anyway.
//
//     slider->setValue(OverlayOpacityPolicy::position(model.overlayBackgroundOpacity()));
//     model.setOverlayBackgroundOpacity(OverlayOpacityPolicy::value(slider->value()));
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::OverlayOpacityPolicy {

inline constexpr double minimum = 0.2;
inline constexpr double maximum = 1.0;
inline constexpr double fallback = 0.65;
// Slider positions: value × 20, so each step is 5 %.
inline constexpr int minimumPosition = 4;
inline constexpr int maximumPosition = 20;

inline constexpr std::string_view title = "Background opacity";
inline constexpr std::string_view sliderLabel = "Overlay background opacity";
inline constexpr std::string_view normalCaption = "Changes apply immediately. Text and buttons stay fully visible.";
inline constexpr std::string_view reducedCaption = "Reduce transparency is on. The overlay uses a solid background.";
inline constexpr std::string_view noCompositorCaption =
    "No compositing manager is running. The overlay uses a solid background.";
inline constexpr std::string_view reduceTransparencyTitle = "Reduce transparency";
inline constexpr std::string_view reduceTransparencyDetail = "Use solid backgrounds instead of translucent ones.";

// Not finite: 0.65; at or below 0.2: 0.2; above 1: 1; else unchanged.
double normalized(double value) noexcept;
// The slider position showing `value` (normalised, then the nearest step).
int position(double value) noexcept;
// What a slider position writes: `position` / 20 (clamped to the range).
double value(int position) noexcept;
// `value` normalised, as a whole percentage in `locale` (ICU's default
// locale when none): "65%" in English.
std::string percentText(double value, const std::optional<std::string>& locale = std::nullopt);
// The slider may move only while the overlay can be translucent.
bool sliderEnabled(bool reduceTransparency, bool compositing) noexcept;
std::string_view caption(bool reduceTransparency, bool compositing) noexcept;

} // namespace nimbra::OverlayOpacityPolicy

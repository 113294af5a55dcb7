/*
 * Maps an opacity between its stored value, a whole slider step and a localized percentage. Both
 * the slider position and the percentage start from the normalized value, so they agree on
 * out-of-range input. The caption tests the same two flags as the slider's enablement.
 */
#include "appcore/settings/OverlayOpacityPolicy.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

namespace nimbra::OverlayOpacityPolicy {

double normalized(double value) noexcept {
    // Must come first: NaN fails both comparisons below and would be returned unchanged. Infinity
    // also becomes the fallback, not the maximum.
    if (!std::isfinite(value)) return fallback;
    if (value <= minimum) return minimum;
    if (value > maximum) return maximum;
    return value;
}

int position(double value) noexcept {
    // Rounds instead of truncating: 0.33 gives 6.6 and so position 7.
    return std::clamp(static_cast<int>(std::lround(normalized(value) * maximumPosition)), minimumPosition,
                      maximumPosition);
}

double value(int position) noexcept {
    // The cast avoids integer division; position 13 gives 0.65.
    return static_cast<double>(std::clamp(position, minimumPosition, maximumPosition)) / maximumPosition;
}

std::string percentText(double value, const std::optional<std::string>& locale) {
    const double shown = normalized(value);
    const icu::Locale where = locale ? icu::Locale(locale->c_str()) : icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text = icu::number::NumberFormatter::withLocale(where)
                                        .unit(icu::NoUnit::percent())
                                        .scale(icu::number::Scale::powerOfTen(2))
                                        .precision(icu::number::Precision::integer())
                                        .formatDouble(shown, status)
                                        .toString(status);
    // If ICU fails, the percentage is still shown, without locale formatting.
    if (U_FAILURE(status)) return std::to_string(std::lround(shown * 100)) + "%";
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

bool sliderEnabled(bool reduceTransparency, bool compositing) noexcept { return !reduceTransparency && compositing; }

std::string_view caption(bool reduceTransparency, bool compositing) noexcept {
    // The user's own switch is named first: turning it off is in reach here.
    if (reduceTransparency) return reducedCaption;
    if (!compositing) return noCompositorCaption;
    return normalCaption;
}

} // namespace nimbra::OverlayOpacityPolicy

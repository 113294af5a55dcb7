/*
 * Formats dates from ICU skeletons through one shared format setting, and reports that setting's
 * fixed locale or, when none is set, ICU's current default.
 */
#include "appcore/console/ConsoleDateFormatter.hpp"

#include <unicode/locid.h>

#include "appcore/presentation/DisplayFormats.hpp"

namespace nimbra {

std::string ConsoleDateFormatter::format(Date date, std::string_view skeleton) const {
    return formattedDate(date, skeleton, format_);
}

std::string ConsoleDateFormatter::localeIdentifier() const {
    if (format_.localeIdentifier()) return *format_.localeIdentifier();
    return icu::Locale::getDefault().getName();
}

} // namespace nimbra

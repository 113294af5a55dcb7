#include "appcore/presentation/DisplayFormats.hpp"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nimbra {

namespace {

// 2^63: the first double past every signed 64-bit whole number.
constexpr double int64Bound = 9223372036854775808.0;

// Beyond about 270,000 years ICU's calendars stop giving real dates.
constexpr double maximumFormattableMilliseconds = 8.64e15;

// Formatters are costly to build (the pattern generator loads the locale's
// whole date data); views ask for the same few skeletons over and over, so
// each thread keeps the ones it built for the locale and zone last used.
struct CachedFormatter {
    std::string skeleton;
    std::unique_ptr<icu::DateFormat> formatter;
};

struct FormatterCache {
    std::string localeName;
    std::string zoneID;
    std::unique_ptr<icu::DateTimePatternGenerator> generator;
    std::vector<CachedFormatter> formatters;
};

// More skeletons than any set of views uses; past it the cache starts over.
constexpr std::size_t maximumCachedSkeletons = 32;

void checkICU(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

std::unique_ptr<icu::TimeZone> zoneOf(const TitleDateFormat& format) {
    // The system's zone is read at every call: a laptop that moved zones
    // shows its next dates in the new one.
    if (!format.timeZoneIdentifier()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*format.timeZoneIdentifier())));
}

const icu::DateFormat& formatterFor(std::string_view skeleton, const TitleDateFormat& format) {
    thread_local FormatterCache cache;
    const icu::Locale locale =
        format.localeIdentifier() ? icu::Locale(format.localeIdentifier()->c_str()) : icu::Locale::getDefault();
    std::unique_ptr<icu::TimeZone> zone = zoneOf(format);
    icu::UnicodeString zoneText;
    zone->getID(zoneText);
    std::string zoneID;
    zoneText.toUTF8String(zoneID);

    if (!cache.generator || cache.localeName != locale.getName() || cache.zoneID != zoneID ||
        cache.formatters.size() >= maximumCachedSkeletons) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        checkICU(status, "date pattern generator");
        cache = FormatterCache{locale.getName(), zoneID, std::move(generator), {}};
    }
    for (const CachedFormatter& cached : cache.formatters) {
        if (cached.skeleton == skeleton) return *cached.formatter;
    }

    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString pattern = cache.generator->getBestPattern(
        icu::UnicodeString::fromUTF8(icu::StringPiece(skeleton.data(), static_cast<int32_t>(skeleton.size()))),
        status);
    checkICU(status, "date pattern");
    auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    checkICU(status, "date formatter");
    formatter->adoptTimeZone(zone.release());
    cache.formatters.push_back(CachedFormatter{std::string(skeleton), std::move(formatter)});
    return *cache.formatters.back().formatter;
}

} // namespace

std::string formattedDuration(double seconds) {
    // Toward zero to a signed 64-bit count; what has no such count (not a
    // number, infinite, or past its range) reads as no time at all.
    if (!std::isfinite(seconds) || seconds >= int64Bound || seconds <= -int64Bound) return "00:00";
    const auto t = static_cast<std::int64_t>(seconds);
    // A negative length is none.
    const std::int64_t c = t < 0 ? 0 : t;
    // Whole hours, minutes and seconds.
    const std::int64_t h = c / 3600;
    const std::int64_t m = c % 3600 / 60;
    const std::int64_t s = c % 60;
    // Hours only from one hour on, and then without a leading zero.
    char buffer[48];
    if (t < 3600) {
        std::snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64, m, s);
    } else {
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
    }
    return buffer;
}

std::string formattedDate(Date date, std::string_view skeleton, const TitleDateFormat& format) {
    const double milliseconds = date.unixSeconds() * 1000.0;
    if (skeleton.empty() || !std::isfinite(milliseconds) || std::fabs(milliseconds) > maximumFormattableMilliseconds) {
        return {};
    }
    icu::UnicodeString text;
    formatterFor(skeleton, format).format(milliseconds, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

} // namespace nimbra

#include "foundation/Date.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace nimbra {

std::string Date::iso8601() const {
    using namespace std::chrono;

    // About ±31,700 years around the reference date: inside what the civil
    // calendar types hold, and far past any date Nimbra stores.
    constexpr double limitSeconds = 1e12;
    if (!std::isfinite(secondsSinceReferenceDate) || std::fabs(secondsSinceReferenceDate) > limitSeconds) {
        throw std::out_of_range("Date::iso8601: date is not finite or out of range");
    }

    // Floor to whole milliseconds, so a date is never shown later than it is
    // (before 2001 too), with a tolerance of one microsecond or one unit of the
    // double's precision: 0.3 is stored as 0.29999…, and must still read ".300".
    const double magnitude = std::fabs(secondsSinceReferenceDate);
    const double ulp = std::nextafter(magnitude, 2 * magnitude + 1) - magnitude;
    const long double ulpMillis = static_cast<long double>(ulp) * 1000;
    const long double tolerance = std::max(1e-3L, ulpMillis);
    const auto millis =
        static_cast<long long>(std::floor(static_cast<long double>(secondsSinceReferenceDate) * 1000 + tolerance));

    constexpr sys_days referenceDay = year{2001} / January / 1;
    const sys_time<milliseconds> t = referenceDay + milliseconds{millis};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{t - day};

    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()) < 0 ? "-" : "",
                  std::abs(int(ymd.year())), unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()), int(time.subseconds().count()));
    return buffer;
}

} // namespace nimbra

#pragma once

#include <compare>
#include <string>

namespace nimbra {

// A point in wall-clock time: seconds, with fraction, since
// 2001-01-01T00:00:00Z (the reference date of every stored record).
struct Date {
    double secondsSinceReferenceDate = 0;

    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double unixEpochOffset = 978307200.0;

    static constexpr Date fromUnixSeconds(double unix) { return Date{unix - unixEpochOffset}; }
    constexpr double unixSeconds() const { return secondsSinceReferenceDate + unixEpochOffset; }

    constexpr Date addingSeconds(double seconds) const { return Date{secondsSinceReferenceDate + seconds}; }
    constexpr double secondsSince(Date other) const {
        return secondsSinceReferenceDate - other.secondsSinceReferenceDate;
    }

    // ISO-8601 text in UTC with millisecond precision, e.g. "2026-12-13T19:13:32.250Z".
    // The fraction is cut (floored) to whole milliseconds, so a date is never
    // shown later than it is. Throws std::out_of_range for a non-finite date or
    // one more than about 31,000 years from 2001.
    std::string iso8601() const;

    bool operator==(const Date&) const = default;
    auto operator<=>(const Date&) const = default;
};

} // namespace nimbra

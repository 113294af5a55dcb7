/*
 * Checks a date stored as a double count of seconds from 2001-01-01T00:00:00Z: its UTC text, the
 * values for which that text is refused, and its conversion and arithmetic.
 */
#include "foundation/Date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace nimbra {
namespace {

TEST(DateISO8601, FormatsUTCWithMilliseconds) {
    // A negative time still counts its milliseconds forwards from the whole second below it: -1.25
    // lies 0.75 s after second -2, so it prints 58.750, not 59.250.
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "2001-01-01T00:00:00.000Z"},
        {0.25, "2001-01-01T00:00:00.250Z"},
        {0.3, "2001-01-01T00:00:00.300Z"},       // stored as 0.2999…; must not lose a millisecond
        {59.999, "2001-01-01T00:00:59.999Z"},
        {0.9999, "2001-01-01T00:00:00.999Z"},     // cut, never rounded up into the next second
        {86399.5, "2001-01-01T23:59:59.500Z"},
        {-0.001, "2000-12-31T23:59:59.999Z"},     // negative: floors towards the past
        {-0.5, "2000-12-31T23:59:59.500Z"},
        {-1, "2000-12-31T23:59:59.000Z"},
        {-1.25, "2000-12-31T23:59:58.750Z"},
        {-978307200, "1970-01-01T00:00:00.000Z"},
        {-12622780800, "1601-01-01T00:00:00.000Z"},
        {730857600, "2024-02-29T00:00:00.000Z"},  // leap day
        {818882012.25, "2026-12-13T19:13:32.250Z"},
        {252423993599.999, "9999-12-31T23:59:59.999Z"}, // coarse double: still the right millisecond
        {-63145526400, "0000-01-01T00:00:00.000Z"},       // proleptic Gregorian year 0
        {-63145526401, "-0001-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Date{c.seconds}.iso8601(), c.expected) << c.seconds;
    }
}

TEST(DateISO8601, RefusesDatesItCannotWrite) {
    // Being finite is not enough: -1e13 seconds is over 300,000 years before 2001 and must throw
    // just as NaN does.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 1e300, -1e13}) {
        EXPECT_THROW((void)Date{bad}.iso8601(), std::out_of_range) << bad;
    }
}

TEST(Date, UnixConversionAndArithmetic) {
    // 31 years with 8 leap days make 11,323 days, or 978,307,200 seconds, between the 1970 and
    // 2001 epochs.
    EXPECT_EQ(Date::fromUnixSeconds(0).secondsSinceReferenceDate, -978307200.0);
    // Halves are exact in binary, so plain equality holds without a tolerance.
    EXPECT_EQ(Date::fromUnixSeconds(978307200.5), Date{0.5});
    EXPECT_EQ(Date{12.5}.unixSeconds(), 978307212.5);
    EXPECT_EQ(Date{10}.addingSeconds(-2.5), Date{7.5});
    // Receiver minus argument: 10 - 12.5.
    EXPECT_EQ(Date{10}.secondsSince(Date{12.5}), -2.5);
    EXPECT_LT(Date{-1}, Date{0});
}

} // namespace
} // namespace nimbra

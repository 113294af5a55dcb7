/*
 * Checks the text shown for durations and dates, including inputs that no clock or calendar can
 * hold. Tables of cases are run through formattedDuration and formattedDate and compared with
 * exact strings. Dates use a fixed locale and time zone so that results do not depend on the
 * machine, except for one check with the user's own settings, which only asks for some text.
 */
#include "appcore/presentation/DisplayFormats.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace nimbra::displayformatstest {

struct DurationCase {
    double seconds;
    const char* expected;
};

TEST(DisplayFormats, DurationIsClockTextTruncatedTowardZero) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Hours appear from 3600 seconds on and are not padded, while minutes and seconds take two
    // digits: 3661 is 1 hour, 1 minute and 1 second. For 9.2e18 the whole hours leave 2000
    // seconds, hence 33:20. The last row is 2 to the power of 63, one more than a signed 64-bit
    // integer can hold.
    const DurationCase cases[] = {
        {0, "00:00"},
        {59.9, "00:59"},
        {61, "01:01"},
        {3599.5, "59:59"},
        {3600, "1:00:00"},
        {3661, "1:01:01"},
        {36000, "10:00:00"},
        {360000, "100:00:00"},
        {-5, "00:00"},
        {-0.5, "00:00"},
        {-3600, "00:00"},
        // Hours have no bound while the count of seconds fits 64 bits.
        {9.2e18, "2555555555555555:33:20"},
        // No whole count of seconds: none at all.
        {nan, "00:00"},
        {inf, "00:00"},
        {-inf, "00:00"},
        {1e30, "00:00"},
        {-1e30, "00:00"},
        {9223372036854775808.0, "00:00"},
    };
    for (const DurationCase& c : cases) {
        EXPECT_EQ(formattedDuration(c.seconds), c.expected) << c.seconds;
    }
}

struct DateCase {
    const char* skeleton;
    const char* locale;
    const char* zone;
    const char* expected;
};

TEST(DisplayFormats, DateFollowsSkeletonLocaleAndZone) {
    // 2026-12-15 09:41:05 UTC.
    const Date date = Date::fromUnixSeconds(1797327665.0);
    // A skeleton names the fields to show, not their order or punctuation. With "j" the locale
    // picks the 12 or 24 hour clock, while "H" asks for 24 hours. The character before AM and PM
    // is a narrow no-break space, so an ordinary space would not match. Kiritimati is 14 hours
    // ahead of UTC, which turns 09:41 into 23:41.
    const DateCase cases[] = {
        {"yMMMd", "en_US", "UTC", "Dec 15, 2026"},
        {"jm", "en_US", "UTC", "9:41\u202FAM"},
        {"Hm", "en_US", "UTC", "09:41"},
        {"jms", "en_US", "UTC", "9:41:05\u202FAM"},
        {"EEEEMMMMd", "en_US", "UTC", "Tuesday, December 15"},
        {"yMMMdjm", "en_US", "UTC", "Dec 15, 2026, 9:41\u202FAM"},
        // The zone moves the wall clock, and here the day.
        {"jm", "en_US", "Europe/Berlin", "10:41\u202FAM"},
        {"MMMdjm", "en_US", "Pacific/Kiritimati", "Dec 15, 11:41\u202FPM"},
        {"MMMd", "en_US", "Pacific/Pago_Pago", "Dec 14"},
        // The locale picks order, words and the hour cycle.
        {"yMMMd", "de_DE", "UTC", "15. Dez. 2026"},
        {"jm", "de_DE", "UTC", "09:41"},
        {"yMd", "en_GB", "UTC", "15/12/2026"},
    };
    for (const DateCase& c : cases) {
        EXPECT_EQ(formattedDate(date, c.skeleton, TitleDateFormat::fixed(c.locale, c.zone)), c.expected)
            << c.skeleton << " " << c.locale << " " << c.zone;
    }
}

TEST(DisplayFormats, DateNoCalendarHoldsOrNoSkeletonGivesNoText) {
    const TitleDateFormat format = TitleDateFormat::fixed("en_US", "UTC");
    // The last two values are finite but still too far away, so a check for infinity and NaN alone
    // would not be enough.
    for (double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e30, -1e16}) {
        EXPECT_EQ(formattedDate(Date{seconds}, "yMMMd", format), "") << seconds;
    }
    // The empty result comes from the skeleton, as the same date formats normally below.
    EXPECT_EQ(formattedDate(Date{0}, "", format), "");
    // The reference date itself is an ordinary date.
    EXPECT_EQ(formattedDate(Date{0}, "yMMMd", format), "Jan 1, 2001");
}

TEST(DisplayFormats, DateInTheUsersLocaleAndZoneGivesText) {
    EXPECT_FALSE(formattedDate(Date::fromUnixSeconds(1797327665.0), "yMMMd").empty());
    // Switching between skeletons and formats keeps each answer its own.
    const TitleDateFormat utc = TitleDateFormat::fixed("en_US", "UTC");
    const TitleDateFormat berlin = TitleDateFormat::fixed("de_DE", "Europe/Berlin");
    const Date date = Date::fromUnixSeconds(1797327665.0);
    // The second round returns to each combination after others were used, so a formatter kept
    // under too narrow a key would show up as a wrong answer.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(formattedDate(date, "Hm", utc), "09:41");
        EXPECT_EQ(formattedDate(date, "Hm", berlin), "10:41");
        EXPECT_EQ(formattedDate(date, "yMMMd", utc), "Dec 15, 2026");
    }
}

} // namespace nimbra::displayformatstest

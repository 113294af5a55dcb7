// The landing's status slot and hint, the policy links' origin, and the
// console's date formatter in a fixed locale and zone.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/console/ConsoleDateFormatter.hpp"
#include "appcore/console/PolicyLinks.hpp"
#include "appcore/console/SignInLandingPolicy.hpp"

namespace nimbra::signinlandingpolicytest {
namespace {

using Kind = LandingStatus::Kind;

// Busy wins over a notice: the message is dropped from the slot, not shown beside it, and the last
// field is true only in the busy rows.
TEST(SignInLandingPolicyTest, StatusSlotAndHint) {
    struct Row {
        const char* name;
        bool busy;
        std::optional<std::string> notice;
        LandingStatus expected;
    };
    const std::vector<Row> table{
        {"idle", false, std::nullopt, {Kind::none, "", false}},
        {"a notice", false, "Sign-in failed.", {Kind::notice, "Sign-in failed.", false}},
        {"busy replaces the notice", true, "Sign-in failed.", {Kind::busy, "", true}},
        {"busy", true, std::nullopt, {Kind::busy, "", true}},
    };
    for (const Row& row : table) EXPECT_EQ(SignInLandingPolicy::status(row.busy, row.notice), row.expected) << row.name;
    // The hint depends on the provider alone, so it is checked apart from the table.
    EXPECT_EQ(SignInLandingPolicy::hint(ManagedIdentityProvider::google),
              "Opens Google sign-in for your Nimbra account.");
    EXPECT_EQ(SignInLandingPolicy::hint(ManagedIdentityProvider::cognito),
              "Opens sign-in for your separate testing account.");
}

// An origin here is https, a host and perhaps a port. A user name, path, query or fragment makes
// the whole value unusable, and no part of it is salvaged into links.
TEST(PolicyLinksTest, OnlyAnHttpsOriginGivesLinks) {
    struct Row {
        const char* origin;
        std::optional<PolicyLinks> expected;
    };
    // Shared by the forms with and without a closing slash, which shows that the slash is dropped
    // before the path is added; a port, in contrast, is kept.
    const PolicyLinks site{"https://nimbra.example/privacy", "https://nimbra.example/terms"};
    const std::vector<Row> table{
        {"https://nimbra.example", site},
        {"https://nimbra.example/", site},
        {"https://nimbra.example:8443", PolicyLinks{"https://nimbra.example:8443/privacy",
                                                     "https://nimbra.example:8443/terms"}},
        {"http://nimbra.example", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://user@nimbra.example", std::nullopt},
        {"https://nimbra.example/legal", std::nullopt},
        {"https://nimbra.example?x=1", std::nullopt},
        {"https://nimbra.example#top", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
        {"nimbra.example", std::nullopt},
    };
    for (const Row& row : table) EXPECT_EQ(PolicyLinks::fromOrigin(row.origin), row.expected) << row.origin;

    // A missing key gives no links, and so does a value that isn't a string, as the last check
    // shows with true. A string goes through the same kind of check as a plain origin.
    EXPECT_EQ(PolicyLinks::fromBundle(json::Object()), std::nullopt);
    EXPECT_EQ(PolicyLinks::fromBundle(json::Object().add(std::string(PolicyLinks::bundleKey),
                                                         json::Value("https://nimbra.example"))),
              site);
    EXPECT_EQ(PolicyLinks::fromBundle(json::Object().add(std::string(PolicyLinks::bundleKey), json::Value(true))),
              std::nullopt);
}

// The locale and zone are handed in, so the expected texts don't depend on the machine that runs
// the test.
TEST(ConsoleDateFormatterTest, RowsFactsAndCheckpointsInTheInjectedLocaleAndZone) {
    // 2026-12-15 08:41:07 UTC.
    const Date date = Date::fromUnixSeconds(1797324067);
    // The three texts differ in detail: the fact adds the year, the checkpoint adds seconds, and
    // the row has neither.
    struct Row {
        const char* locale;
        const char* zone;
        std::string row;
        std::string fact;
        std::string checkpoint;
    };
    // The moment is 08:41 in UTC, so Berlin in winter shows 9:41 and New York 3:41. The English
    // texts have a narrow no-break space before AM, and an ordinary space there would not compare
    // equal.
    const std::vector<Row> table{
        {"en_US", "Europe/Berlin", "Dec 15, 9:41\u202FAM", "Dec 15, 2026, 9:41\u202FAM", "Dec 15, 9:41:07\u202FAM"},
        {"en_US", "America/New_York", "Dec 15, 3:41\u202FAM", "Dec 15, 2026, 3:41\u202FAM",
         "Dec 15, 3:41:07\u202FAM"},
        {"de_DE", "Europe/Berlin", "15. Dez., 09:41", "15. Dez. 2026, 09:41", "15. Dez., 09:41:07"},
    };
    for (const Row& row : table) {
        const ConsoleDateFormatter dates(TitleDateFormat::fixed(row.locale, row.zone));
        EXPECT_EQ(dates.row(date), row.row) << row.locale << " " << row.zone;
        EXPECT_EQ(dates.fact(date), row.fact) << row.locale << " " << row.zone;
        EXPECT_EQ(dates.checkpoint(date), row.checkpoint) << row.locale << " " << row.zone;
        EXPECT_EQ(dates.localeIdentifier(), row.locale);
    }
    // A date that is not a number gives an empty text instead of an invented day. No locale needs
    // fixing, since the result has no words in it.
    EXPECT_EQ(ConsoleDateFormatter().row(Date{std::numeric_limits<double>::quiet_NaN()}), "");
}

} // namespace
} // namespace nimbra::signinlandingpolicytest

// Home's decisions: the start controls in every situation the model
// produces, the sources line, the sign-in description and button label.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/console/HomePolicy.hpp"

namespace nimbra::homepolicytest {
namespace {

using namespace HomePolicy;

TEST(HomePolicyTest, StartControlsInEverySituation) {
    struct Row {
        const char* situation;
        // Filled by position. The last member, set only in the signed-out rows, may be left out
        // and then takes its default, so a new field placed before it would shift the values of
        // these rows.
        StartControlsInput input;
        // After the title come whether start is enabled, whether progress shows and its text, then
        // two flags for cancel: offered, and usable. The final flag is true in the rows with a
        // meeting under way, and also in the first preparing row, whose matching input is still
        // false.
        StartControls expected;
    };
    using Op = CoordinatorOperation;
    // Cancel is offered only while preparing, and is usable in just one of those three rows: not
    // before cancelling is possible, nor once it has been requested, when the title turns to
    // "Cancelling…". Progress while preparing doesn't depend on the loading flag, as the second
    // preparing row shows. Stopping keeps the "Start meeting" title with the loading text. The
    // sign-in reason is given when signed out, even while loading, but not while a meeting is
    // still stopping.
    const std::vector<Row> table{
        {"workspace loading", {false, Op::idle, false, true, false, false},
         {"Start meeting", false, true, "Loading workspace", false, false, false}},
        {"ready", {true, Op::idle, false, false, false, false},
         {"Start meeting", true, false, "", false, false, false}},
        {"not ready", {false, Op::idle, false, false, false, false},
         {"Start meeting", false, false, "", false, false, false}},
        {"preparing", {false, Op::preparing, false, true, true, false},
         {"Preparing…", false, true, "Preparing meeting", true, true, true}},
        {"preparing, cancel not possible yet", {false, Op::preparing, false, false, false, true},
         {"Preparing…", false, true, "Preparing meeting", true, false, true}},
        {"cancelling", {false, Op::preparing, true, true, false, true},
         {"Cancelling…", false, true, "Preparing meeting", true, false, true}},
        {"recording", {false, Op::idle, false, false, false, true},
         {"Start meeting", false, false, "", false, false, true}},
        {"stopping", {false, Op::stopping, false, true, false, true},
         {"Start meeting", false, true, "Loading workspace", false, false, true}},
        // Signed out, the off button says why.
        {"signed out", {false, Op::idle, false, false, false, false, true},
         {"Start meeting", false, false, "", false, false, false,
          "Sign in to start a meeting and open your saved sessions."}},
        {"signed out, still loading", {false, Op::idle, false, true, false, false, true},
         {"Start meeting", false, true, "Loading workspace", false, false, false,
          "Sign in to start a meeting and open your saved sessions."}},
        {"signed out, a meeting still stopping", {false, Op::stopping, false, true, false, true, true},
         {"Start meeting", false, true, "Loading workspace", false, false, true}},
    };
    for (const Row& row : table) EXPECT_EQ(startControls(row.input), row.expected) << row.situation;
}

TEST(HomePolicyTest, SourcesAndSignInTexts) {
    EXPECT_EQ(sourcesLabel(true), "Microphone + computer audio");
    EXPECT_EQ(sourcesLabel(false), "Microphone only");

    struct Row {
        const char* name;
        HomeSignInInput input;
        std::string description;
        std::string button;
    };
    using Kind = AccountState::Kind;
    // A made-up text that matches none of the policy's own sentences, so a row expecting it proves
    // that the account's status was passed through unchanged.
    const std::string status = "(the account's own status)";
    // The status is used when the account isn't configured, or when testing goes with the e-mail
    // provider. Otherwise a fixed sentence is chosen by the testing flag. The last row shows that
    // both conditions are needed for the second case: the e-mail provider outside testing gets the
    // general sync sentence.
    const std::vector<Row> table{
        {"not configured", {Kind::notConfigured, false, ManagedIdentityProvider::google, status}, status,
         "Continue with Google"},
        {"not configured, testing e-mail", {Kind::notConfigured, true, ManagedIdentityProvider::cognito, status},
         status, "Sign in with testing email"},
        {"testing, e-mail provider", {Kind::signedOut, true, ManagedIdentityProvider::cognito, status}, status,
         "Sign in with testing email"},
        {"testing, Google", {Kind::signedOut, true, ManagedIdentityProvider::google, status},
         "Sign in with your testing account to sync transcripts and notes.", "Continue with Google"},
        {"release, Google", {Kind::signedOut, false, ManagedIdentityProvider::google, status},
         "Sign in to sync transcripts and notes across your devices.", "Continue with Google"},
        {"release, e-mail provider", {Kind::signedOut, false, ManagedIdentityProvider::cognito, status},
         "Sign in to sync transcripts and notes across your devices.", "Sign in with testing email"},
    };
    for (const Row& row : table) {
        EXPECT_EQ(signInDescription(row.input), row.description) << row.name;
        // The label takes only the provider, not the testing flag or account state. That is why
        // the release row with the e-mail provider still expects "Sign in with testing email".
        EXPECT_EQ(signInButtonLabel(row.input.identityProvider), row.button) << row.name;
    }
}

} // namespace
} // namespace nimbra::homepolicytest

/*
 * Checks the account domain: how profiles are read and written, that the access token hides its
 * value, when two sign-in states are equal, and which managed service settings may become a
 * configuration. The configuration tests start from one accepted set of settings, change some
 * fields, and hand the result to ManagedServiceConfiguration::make, which returns a configuration
 * or throws an AccountAuthFailure. Later tests ask accepted configurations which frozen assistant
 * identifiers they honour and which features a rollout turns on. The rollout tests depend on the
 * declared order of the profiles, because rollouts build on one another.
 */
#include "domain/Account.hpp"
#include "foundation/log/Log.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <unordered_set>

namespace nimbra {
namespace {

using json::JsonError;

// Evaluated by the compiler: a Field constructor or a conversion that makes the token acceptable
// here stops the build instead of failing at run time.
static_assert(!std::is_constructible_v<log::Field, std::string_view, const AccountAccessToken&>,
              "an access token must never become a log field");

// ---- Account records ------------------------------------------------------

TEST(AccountTest, ProfileWritesOnlyPresentFieldsByteExact) {
    const AccountProfile full{"sub-1", "ada@example.com", "Ada"};
    EXPECT_EQ(json::write(full.toJSON()), R"({"displayName":"Ada","email":"ada@example.com","subject":"sub-1"})");
    const AccountProfile bare{"sub-1", std::nullopt, std::nullopt};
    // Absent fields leave no key behind, not even a null; reading a null is allowed all the same,
    // as the reading table shows.
    EXPECT_EQ(json::write(bare.toJSON()), R"({"subject":"sub-1"})");
    for (const AccountProfile& p : {full, bare, AccountProfile{"", "", std::nullopt}}) {
        EXPECT_EQ(AccountProfile::fromJSON(json::parse(json::write(p.toJSON()))), p);
    }
}

TEST(AccountTest, ProfileReadingTable) {
    struct Row {
        const char* text;
        std::optional<AccountProfile> expected; // nullopt: reading fails
    };
    // Optional fields may be missing or null, and both read as absent; an unknown key such as
    // provider is skipped. A subject must be there as a string, and a present optional field of
    // the wrong type fails the whole read rather than being dropped. A repeated key fails as well,
    // so the second subject cannot silently replace the first.
    const Row rows[] = {
        {R"({"subject":"s","email":null})", AccountProfile{"s", std::nullopt, std::nullopt}},
        {R"({"subject":"s","displayName":"D","provider":"x"})", AccountProfile{"s", std::nullopt, "D"}},
        {R"({"subject":"s","email":"e","displayName":null})", AccountProfile{"s", "e", std::nullopt}},
        {R"({"email":"e"})", std::nullopt},
        {R"({"subject":null})", std::nullopt},
        {R"({"subject":42})", std::nullopt},
        {R"({"subject":"s","email":7})", std::nullopt},
        {R"({"subject":"s","subject":"t"})", std::nullopt},
        {R"("s")", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        if (row.expected) {
            EXPECT_EQ(AccountProfile::fromJSON(json::parse(row.text)), *row.expected);
        } else {
            // The expression covers parsing and reading together, so a failure in either step has
            // to be a JsonError for the row to pass.
            EXPECT_THROW(AccountProfile::fromJSON(json::parse(row.text)), JsonError);
        }
    }
}

// True when writing a const T to an ostream would compile. As a concept it yields false for a type
// without such an operator, where a plain expression would be a compile error.
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };

TEST(AccountTest, AccessTokenNeverDescribesItsValue) {
    // A token must not be printable or comparable by accident: that is how
    // credentials end up in logs and in timing-dependent comparisons.
    static_assert(!Streamable<AccountAccessToken>);
    static_assert(!std::equality_comparable<AccountAccessToken>);

    for (const char* value : {"eyJhbGciOi.secret.sig", "", "<account credential>"}) {
        const AccountAccessToken token(value, "sub-1");
        // Both descriptions give the same fixed text whatever the token holds, while value() hands
        // out the real string; code that sends the credential has to call value() explicitly.
        EXPECT_EQ(token.description(), "<account credential>");
        EXPECT_EQ(token.debugDescription(), "<account credential>");
        EXPECT_EQ(token.value(), value);
        EXPECT_EQ(token.subject(), "sub-1");
    }
}

TEST(AccountTest, StateEqualityComparesCaseAndProfile) {
    const AccountProfile ada{"sub-1", "ada@example.com", "Ada"};
    AccountProfile renamed = ada;
    renamed.displayName = "Ada L.";
    EXPECT_EQ(AccountState::signedIn(ada), AccountState::signedIn(ada));
    EXPECT_NE(AccountState::signedIn(ada), AccountState::signedIn(renamed));
    // The same name typed composed or decomposed is the same profile.
    EXPECT_EQ(AccountState::signedIn(AccountProfile{"s", std::nullopt, "Zo\u00eb"}),
              AccountState::signedIn(AccountProfile{"s", std::nullopt, "Zoe\u0308"}));
    EXPECT_EQ(AccountState::signedOut(), AccountState::signedOut());
    EXPECT_NE(AccountState::signedOut(), AccountState::notConfigured());
    // profile() returns a pointer that is null when nobody is signed in, so a caller tests it
    // before use. Here the read finishes within the statement that creates the state.
    EXPECT_EQ(AccountState::signedIn(ada).profile()->subject, "sub-1");
    EXPECT_EQ(AccountState::signedOut().profile(), nullptr);
    EXPECT_EQ(AccountSignOutResult{AccountRemoteRevocation::confirmed}, AccountSignOutResult{AccountRemoteRevocation::confirmed});
    EXPECT_NE(AccountSignOutResult{AccountRemoteRevocation::confirmed}, AccountSignOutResult{AccountRemoteRevocation::unconfirmed});
}

TEST(AccountTest, FailureSentencesPerCase) {
    using C = AccountAuthFailure::Code;
    struct Row {
        C code;
        const char* text;
    };
    const Row rows[] = {
        {C::notConfigured, "Account sign-in is not configured for this build."},
        {C::invalidConfiguration, "The account service configuration is invalid."},
        {C::busy, "An account operation is still finishing."},
        {C::cancelled, "Account sign-in was cancelled."},
        {C::signedOut, "Sign in to use the managed assistant."},
        {C::invalidCallback, "The sign-in response could not be matched to this login."},
        {C::authentication, "The account session expired or authentication was rejected. Sign in again."},
        {C::invalidResponse, "The account service returned an invalid response."},
        {C::network, "The account service could not be reached."},
        {C::storageUnavailable, "The account session could not be accessed in the keyring."},
        {C::browserUnavailable, "The sign-in browser could not be presented."},
    };
    // Two separately built failures per code go into the set, and the size must still be 11, the
    // number of rows. That needs equality and hash to agree and no two codes to be treated as one.
    std::unordered_set<AccountAuthFailure> distinct;
    for (const Row& row : rows) {
        const AccountAuthFailure failure(row.code);
        EXPECT_EQ(failure.description(), row.text);
        EXPECT_STREQ(failure.what(), row.text);
        EXPECT_EQ(failure, AccountAuthFailure(row.code));
        distinct.insert(failure);
        distinct.insert(AccountAuthFailure(row.code));
    }
    EXPECT_EQ(distinct.size(), std::size(rows));
    EXPECT_NE(AccountAuthFailure(C::busy), AccountAuthFailure(C::cancelled));
}

// ---- Service configuration ------------------------------------------------

URL url(std::string_view text) {
    // Throws on an unparsable literal, so the test ends with an exception instead of dereferencing
    // an empty optional. The odd URLs in the table, such as the one without a host, must therefore
    // parse; their refusal has to come from the configuration check.
    auto parsed = URL::parse(text);
    if (!parsed) throw std::invalid_argument("bad test URL");
    return *parsed;
}

ManagedServiceSettings production() {
    // The baseline that make accepts. The optional values are empty and no testing switch is set,
    // so a test that changes one field knows that a refusal comes from that field.
    return ManagedServiceSettings{
        .cognitoOrigin = url("https://nimbra.auth.us-east-1.amazoncognito.com"),
        .clientID = "4f2a9c1b7d",
        .callbackURL = url("nimbra://auth/callback"),
        .apiBaseURL = url("https://api.nimbra.example/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile = std::nullopt,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = std::nullopt,
    };
}

bool accepted(const ManagedServiceSettings& settings) {
    try {
        const ManagedServiceConfiguration config = ManagedServiceConfiguration::make(settings);
        // Whatever was accepted has the production shape.
        EXPECT_FALSE(config.isTestingEnvironment());
        // An accepted configuration had no testing provider set, so the provider falls back to
        // google, and the assistant address falls back to the API base because no preview address
        // was given.
        EXPECT_EQ(config.identityProvider(), ManagedIdentityProvider::google);
        EXPECT_EQ(config.assistantAPIBaseURL(), config.apiBaseURL());
        EXPECT_FALSE(config.testingSwitches().anyOn());
        EXPECT_EQ(config.testingAssistantLabel(), std::nullopt);
        EXPECT_EQ(config.testingMaximumOutputTokens(), std::nullopt);
        return true;
    } catch (const AccountAuthFailure& failure) {
        // A refusal must carry this one code. With another AccountAuthFailure code the function
        // still returns false but records a test failure; an exception of another type passes
        // through to the test.
        EXPECT_EQ(failure.code(), AccountAuthFailure::Code::invalidConfiguration);
        return false;
    }
}

using Change = std::function<void(ManagedServiceSettings&)>;
using P = ManagedInteractiveAssistantProfile;
using R = ManagedNativeOptimizationProfile;

TEST(AccountTest, ConfigurationAcceptsOnlyTheProductionShape) {
    struct Row {
        const char* name;
        Change change;
        bool accepted;
    };
    // The length rows sit on both sides of a limit: a host of 249 letters plus .com has 253 bytes
    // and passes, 250 letters give 254 and fail; a path of a slash and 511 letters has 512 bytes
    // and passes, one letter more fails. A rollout is tied to the interactive profile: it passes
    // with claudeSonnetOCRV2 and fails with claudeSonnetOCRV1 or none. For the gateway host the
    // path decides, since the same host is accepted with /prod and refused with /testing.
    const Row rows[] = {
        {"production, no profiles", [](auto&) {}, true},
        {"interactive profile alone", [](auto& s) { s.interactiveAssistantProfile = P::cerebrasOCRV1; }, true},
        {"rollout on the newest profile",
         [](auto& s) { s.nativeOptimizationProfile = R::latencyFlowV2; s.interactiveAssistantProfile = P::claudeSonnetOCRV2; }, true},
        {"rollout on an older profile",
         [](auto& s) { s.nativeOptimizationProfile = R::latencyFlowV2; s.interactiveAssistantProfile = P::claudeSonnetOCRV1; }, false},
        {"rollout without interactive profile", [](auto& s) { s.nativeOptimizationProfile = R::recordingReliabilityV1; }, false},
        // Client identifier.
        {"client id of 128 letters", [](auto& s) { s.clientID = std::string(128, 'a'); }, true},
        {"client id of 129 letters", [](auto& s) { s.clientID = std::string(129, 'a'); }, false},
        {"empty client id", [](auto& s) { s.clientID = ""; }, false},
        {"client id with hyphen", [](auto& s) { s.clientID = "abc-123"; }, false},
        {"client id with space", [](auto& s) { s.clientID = "abc 123"; }, false},
        {"client id with accent", [](auto& s) { s.clientID = "abc\u00e9"; }, false},
        // Sign-in origin.
        {"origin with /", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example/"); }, true},
        {"origin with port 443", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example:443"); }, true},
        {"origin with a path", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example/login"); }, false},
        {"origin with another port", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example:8443"); }, false},
        {"origin with an empty port", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example:/"); }, false},
        {"origin over plain http", [](auto& s) { s.cognitoOrigin = url("http://login.nimbra.example"); }, false},
        {"origin scheme in capitals", [](auto& s) { s.cognitoOrigin = url("HTTPS://login.nimbra.example"); }, false},
        {"origin with a user", [](auto& s) { s.cognitoOrigin = url("https://ada@login.nimbra.example"); }, false},
        {"origin with user and password", [](auto& s) { s.cognitoOrigin = url("https://ada:pw@login.nimbra.example"); }, false},
        {"origin with a query", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example?x=1"); }, false},
        {"origin with an empty query", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example/?"); }, false},
        {"origin with a fragment", [](auto& s) { s.cognitoOrigin = url("https://login.nimbra.example#top"); }, false},
        {"origin without host", [](auto& s) { s.cognitoOrigin = url("https:///"); }, false},
        {"origin host of 254 bytes", [](auto& s) { s.cognitoOrigin = url("https://" + std::string(250, 'a') + ".com"); }, false},
        {"origin host of 253 bytes", [](auto& s) { s.cognitoOrigin = url("https://" + std::string(249, 'a') + ".com"); }, true},
        // API base URL.
        {"api with plain segments", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example/v1/work_space-2/"); }, true},
        {"api at the root", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example"); }, true},
        {"api segment with a dot", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example/v1.2"); }, false},
        {"api with dot segment", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example/v1/../admin"); }, false},
        {"api with percent escape", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example/v%31"); }, false},
        {"api path of 512 bytes", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example/" + std::string(511, 'p')); }, true},
        {"api path of 513 bytes", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example/" + std::string(512, 'p')); }, false},
        {"api with a query", [](auto& s) { s.apiBaseURL = url("https://api.nimbra.example/v1?debug=1"); }, false},
        {"api over plain http", [](auto& s) { s.apiBaseURL = url("http://api.nimbra.example/v1"); }, false},
        // Callback.
        {"testing callback", [](auto& s) { s.callbackURL = url("nimbra-testing://auth/callback"); }, false},
        {"callback with a trailing slash", [](auto& s) { s.callbackURL = url("nimbra://auth/callback/"); }, false},
        // Testing hosts, whatever the callback.
        {"testing sign-in host",
         [](auto& s) { s.cognitoOrigin = url("https://nimbra-testing-alpha.auth.us-east-1.amazoncognito.com"); }, false},
        {"testing sign-in host in capitals",
         [](auto& s) { s.cognitoOrigin = url("https://NIMBRA-TESTING-7.auth.eu-central-1.amazoncognito.com"); }, false},
        {"testing API", [](auto& s) { s.apiBaseURL = url("https://abc123.execute-api.eu-west-2.amazonaws.com/testing"); }, false},
        {"same gateway, production stage",
         [](auto& s) { s.apiBaseURL = url("https://abc123.execute-api.eu-west-2.amazonaws.com/prod"); }, true},
        // Testing values.
        {"testing identity provider", [](auto& s) { s.testingIdentityProvider = ManagedIdentityProvider::google; }, false},
        {"testing identity provider with a profile",
         [](auto& s) { s.testingIdentityProvider = ManagedIdentityProvider::cognito; s.interactiveAssistantProfile = P::claudeSonnetOCRV2; }, false},
        {"preview assistant", [](auto& s) { s.previewAssistantAPIBaseURL = url("https://preview.nimbra.example"); }, false},
        {"preview assistant with a profile",
         [](auto& s) { s.previewAssistantAPIBaseURL = url("https://preview.nimbra.example"); s.interactiveAssistantProfile = P::cerebrasOCRV1; }, false},
        {"test label", [](auto& s) { s.testingAssistantLabel = "Canary"; }, false},
        {"test token limit", [](auto& s) { s.testingMaximumOutputTokens = 512; }, false},
        {"test label under a rollout",
         [](auto& s) { s.nativeOptimizationProfile = R::latencyFlowV9; s.interactiveAssistantProfile = P::claudeSonnetOCRV2; s.testingAssistantLabel = ""; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedServiceSettings settings = production();
        row.change(settings);
        // Rows that set a testing value next to a valid interactive profile expect a refusal as
        // well, so the profile cannot make up for it.
        EXPECT_EQ(accepted(settings), row.accepted);
    }
}

TEST(AccountTest, ConfigurationRefusesEachTestingSwitch) {
    using T = ManagedTestingSwitches;
    // Pointers to members let one loop set each switch by index. The order has to match the order
    // of T::all(), which the loop checks at the same index.
    bool T::*const switches[] = {
        &T::testingNativeLatencyV2,          &T::testingScreenFollowUpV1,     &T::testingActiveMeetingAdmissionV1,
        &T::testingTranscriptFreshnessV1,    &T::testingBackgroundTranscriptWriterV1, &T::testingLatencyTimelineV1,
        &T::testingWriterFencedAdmissionV1,  &T::testingAnchoredTranscriptV1, &T::testingLeanWorkspaceV1,
        &T::testingIncrementalHistoryV1,     &T::testingParallelAdmissionV1,  &T::testingCachePrewarmV1,
        &T::testingConnectionKeepWarmV1,     &T::testingFastSpeechResultsV1,  &T::testingSignInLandingV1,
        &T::testingUpdatePromptV1,           &T::testingNoThinkingV1,         &T::testingBatchedTranscriptSavesV1,
        &T::testingKeepaliveRouteV1,         &T::testingMeetingRecapV1,       &T::testingScreenPointerV1,
        &T::testingScreenDrawingV1,
    };
    // Ties the list to T::count: when the count grows, the build stops until the new switch is
    // listed here. It also keeps the loop index within the array.
    static_assert(std::size(switches) == T::count);
    for (std::size_t i = 0; i < T::count; ++i) {
        SCOPED_TRACE(i);
        ManagedServiceSettings settings = production();
        settings.testingSwitches.*switches[i] = true;
        ASSERT_TRUE(settings.testingSwitches.anyOn());
        // If the wrong flag were set, the refusal below would prove nothing about switch i, so the
        // test stops here.
        ASSERT_TRUE(settings.testingSwitches.all()[i]);
        EXPECT_FALSE(accepted(settings));
        settings.nativeOptimizationProfile = R::latencyFlowV1;
        settings.interactiveAssistantProfile = P::claudeSonnetOCRV2;
        // A rollout together with the newest interactive profile is a valid pair in production,
        // yet a single testing switch still gets the settings refused.
        EXPECT_FALSE(accepted(settings));
    }
}

ManagedServiceConfiguration configured(std::optional<P> interactive, std::optional<R> rollout) {
    // Skips accepted() and calls make directly, so a pair that make refuses ends the calling test
    // with an exception. A rollout therefore needs claudeSonnetOCRV2 beside it in the calls below.
    ManagedServiceSettings settings = production();
    settings.interactiveAssistantProfile = interactive;
    settings.nativeOptimizationProfile = rollout;
    return ManagedServiceConfiguration::make(settings);
}

TEST(AccountTest, FrozenConfigurationIdentifiers) {
    constexpr std::string_view screen = "managed-claude-sonnet-screen-context-v1";
    // recordingReliabilityV1 comes before screenContextV1 in the rollout order, so the identifier
    // is still the one of the interactive profile.
    EXPECT_EQ(configured(P::claudeSonnetOCRV2, R::recordingReliabilityV1).frozenInteractiveConfigurationIdentifier(),
              "managed-claude-sonnet-ocr-v2");
    // With this rollout the screen-context identifier replaces the profile's own, even though the
    // interactive profile is the same as above.
    EXPECT_EQ(configured(P::claudeSonnetOCRV2, R::screenContextV1).frozenInteractiveConfigurationIdentifier(), screen);
    EXPECT_EQ(configured(P::cerebrasOCRV1, std::nullopt).frozenInteractiveConfigurationIdentifier(),
              "managed-cerebras-ocr-v1");
    EXPECT_EQ(configured(std::nullopt, std::nullopt).frozenInteractiveConfigurationIdentifier(), "managed-default");

    struct Row {
        // The first three fields are the input: two for the configuration, then the frozen
        // identifier it is asked about. The other three are the expected answers. An accepted
        // identifier may come without a profile, as managed-default does, so a missing profile
        // must not be read as a refusal.
        std::optional<P> interactive;
        std::optional<R> rollout;
        std::string_view identifier;
        bool accepts;
        std::optional<P> profile;
        bool screenFollowUp;
    };
    // Acceptance runs downwards through the interactive profiles: claudeSonnetOCRV2 takes the
    // identifiers of claudeSonnetOCRV1 and cerebrasOCRV1, claudeSonnetOCRV1 takes its own and the
    // cerebras one, and cerebrasOCRV1 refuses that of claudeSonnetOCRV1. An older frozen
    // identifier thus keeps its own profile: managed-claude-sonnet-ocr-v1 under claudeSonnetOCRV2
    // yields claudeSonnetOCRV1. The screen-context identifier needs more than the newest profile:
    // it is refused with no rollout and with recordingReliabilityV1. Comparison is exact, so a
    // capital letter or a lacking managed- prefix is refused.
    const Row rows[] = {
        {P::claudeSonnetOCRV2, R::screenContextV1, screen, true, P::claudeSonnetOCRV2, true},
        {P::claudeSonnetOCRV2, R::recordingReliabilityV1, screen, false, std::nullopt, false},
        {P::claudeSonnetOCRV2, std::nullopt, screen, false, std::nullopt, false},
        {P::cerebrasOCRV1, std::nullopt, "managed-default", true, std::nullopt, false},
        {std::nullopt, std::nullopt, "managed-default", true, std::nullopt, false},
        {P::claudeSonnetOCRV2, std::nullopt, "managed-claude-sonnet-ocr-v1", true, P::claudeSonnetOCRV1, false},
        {P::claudeSonnetOCRV2, std::nullopt, "managed-cerebras-ocr-v1", true, P::cerebrasOCRV1, false},
        {P::claudeSonnetOCRV1, std::nullopt, "managed-cerebras-ocr-v1", true, P::cerebrasOCRV1, false},
        {P::claudeSonnetOCRV1, std::nullopt, "managed-claude-sonnet-ocr-v1", true, P::claudeSonnetOCRV1, false},
        {P::claudeSonnetOCRV1, std::nullopt, "managed-claude-sonnet-ocr-v2", false, std::nullopt, false},
        {P::cerebrasOCRV1, std::nullopt, "managed-claude-sonnet-ocr-v1", false, std::nullopt, false},
        {P::cerebrasOCRV1, std::nullopt, "managed-cerebras-ocr-v1", true, P::cerebrasOCRV1, false},
        {std::nullopt, std::nullopt, "managed-cerebras-ocr-v1", false, std::nullopt, false},
        {P::claudeSonnetOCRV2, std::nullopt, "managed-Cerebras-ocr-v1", false, std::nullopt, false},
        {P::claudeSonnetOCRV2, std::nullopt, "cerebras-ocr-v1", false, std::nullopt, false},
        {P::claudeSonnetOCRV2, std::nullopt, "", false, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.identifier));
        const ManagedServiceConfiguration config = configured(row.interactive, row.rollout);
        EXPECT_EQ(config.acceptsFrozenAssistantConfiguration(row.identifier), row.accepts);
        EXPECT_EQ(config.frozenInteractiveProfile(row.identifier), row.profile);
        EXPECT_EQ(config.usesScreenFollowUpForFrozenConfiguration(row.identifier), row.screenFollowUp);
    }
}

TEST(AccountTest, RolloutSwitchesAreCumulative) {
    using S = ManagedOptimizationSwitches;
    struct Row {
        const char* name;
        // Plain function pointer to a static member. noexcept belongs to the type since C++17, so
        // a switch function without it does not fit into the table.
        bool (*uses)(R) noexcept;
        R first;
    };
    const Row rows[] = {
        {"recordingReliability", S::usesRecordingReliability, R::recordingReliabilityV1},
        {"screenFollowUp", S::usesScreenFollowUp, R::screenContextV1},
        {"transcriptFreshness", S::usesTranscriptFreshness, R::transcriptFlowV1},
        {"backgroundTranscriptWriter", S::usesBackgroundTranscriptWriter, R::transcriptFlowV1},
        {"leanWorkspace", S::usesLeanWorkspace, R::latencyFlowV1},
        {"writerFencedAdmission", S::usesWriterFencedAdmission, R::latencyFlowV1},
        {"anchoredTranscript", S::usesAnchoredTranscript, R::latencyFlowV1},
        {"incrementalHistory", S::usesIncrementalHistory, R::latencyFlowV1},
        {"parallelAdmission", S::usesParallelAdmission, R::latencyFlowV2},
        {"fastSpeechResults", S::usesFastSpeechResults, R::latencyFlowV3},
        {"connectionKeepWarm", S::usesConnectionKeepWarm, R::latencyFlowV3},
        {"signInLanding", S::usesSignInLanding, R::latencyFlowV4},
        {"updatePrompt", S::usesUpdatePrompt, R::latencyFlowV5},
        {"batchedTranscriptWrites", S::usesBatchedTranscriptWrites, R::latencyFlowV6},
        {"meetingRecap", S::usesMeetingRecap, R::latencyFlowV7},
        {"screenPointer", S::usesScreenPointer, R::latencyFlowV8},
        {"screenDrawing", S::usesScreenDrawing, R::latencyFlowV9},
    };
    for (const Row& row : rows) {
        // Each switch is tried under each rollout, 17 by 12 or 204 checks, so a gap in the middle
        // of the order is found as well as a wrong starting point.
        for (std::size_t i = 0; i < allManagedNativeOptimizationProfileCases.size(); ++i) {
            const R profile = allManagedNativeOptimizationProfileCases[i];
            SCOPED_TRACE(std::string(row.name) + " under " + std::string(rawValue(profile)));
            // Relies on the enumerators' numeric values rising in rollout order. For
            // fastSpeechResults the first is latencyFlowV3: latencyFlowV2 gives false,
            // latencyFlowV3 up to latencyFlowV9 give true. A new rollout inserted out of order
            // would shift features on or off.
            EXPECT_EQ(row.uses(profile), static_cast<int>(profile) >= static_cast<int>(row.first));
        }
    }

    const auto none = configured(P::claudeSonnetOCRV2, std::nullopt);
    EXPECT_FALSE(none.usesNativeReliabilityOptimizations());
    EXPECT_FALSE(none.usesScreenFollowUp() || none.usesTranscriptFreshness() || none.usesBackgroundTranscriptWriter() ||
                 none.usesScreenPointer() || none.usesScreenDrawing() || none.usesMeetingRecap());
    // This one hangs on the interactive profile rather than on a rollout: on for claudeSonnetOCRV2
    // without a rollout, off for cerebrasOCRV1 and for no profile.
    EXPECT_TRUE(none.usesScopedStartupOptimizations());
    EXPECT_FALSE(configured(P::cerebrasOCRV1, std::nullopt).usesScopedStartupOptimizations());
    EXPECT_FALSE(configured(std::nullopt, std::nullopt).usesScopedStartupOptimizations());

    // transcriptFlowV1 is third in the order, so it brings along what the two rollouts before it
    // introduced, while meeting recap (latencyFlowV7) and screen pointer (latencyFlowV8) stay off.
    const auto flow = configured(P::claudeSonnetOCRV2, R::transcriptFlowV1);
    EXPECT_TRUE(flow.usesNativeReliabilityOptimizations());
    EXPECT_TRUE(flow.usesScreenFollowUp());
    EXPECT_TRUE(flow.usesTranscriptFreshness());
    EXPECT_TRUE(flow.usesBackgroundTranscriptWriter());
    EXPECT_FALSE(flow.usesMeetingRecap());
    EXPECT_FALSE(flow.usesScreenPointer());

    const auto last = configured(P::claudeSonnetOCRV2, R::latencyFlowV9);
    EXPECT_TRUE(last.usesMeetingRecap() && last.usesScreenPointer() && last.usesScreenDrawing());
}

TEST(AccountTest, EnumerationsReadOnlyExactRawValues) {
    // The two raw names differ in style, Google with one capital and COGNITO in capitals
    // throughout, and the match is exact, so neither spelling can be normalised.
    EXPECT_EQ(managedIdentityProviderFromRaw("Google"), ManagedIdentityProvider::google);
    EXPECT_EQ(managedIdentityProviderFromRaw("COGNITO"), ManagedIdentityProvider::cognito);
    EXPECT_EQ(managedIdentityProviderFromRaw("google"), std::nullopt);
    EXPECT_EQ(managedIdentityProviderFromRaw("Cognito"), std::nullopt);
    for (P profile : allManagedInteractiveAssistantProfileCases) {
        EXPECT_EQ(managedInteractiveAssistantProfileFromRaw(rawValue(profile)), profile);
        // The identifier is the raw name behind a fixed managed- prefix, so cerebras-ocr-v1
        // becomes managed-cerebras-ocr-v1. Renaming a raw value would therefore also change the
        // identifiers that frozen configurations are matched against.
        EXPECT_EQ(configurationIdentifier(profile), "managed-" + std::string(rawValue(profile)));
    }
    EXPECT_EQ(managedInteractiveAssistantProfileFromRaw("claude-sonnet-ocr-v3"), std::nullopt);
    EXPECT_EQ(managedInteractiveAssistantProfileFromRaw("Cerebras-ocr-v1"), std::nullopt);
    EXPECT_EQ(maximumInteractiveOutputTokens(P::cerebrasOCRV1), 2048);
    EXPECT_EQ(maximumInteractiveOutputTokens(P::claudeSonnetOCRV1), 4096);
    EXPECT_EQ(maximumInteractiveOutputTokens(P::claudeSonnetOCRV2), 4096);
    // The rollout profile arrives as text from the bundle: every raw string
    // must be spelled exactly, in declared (cumulative) order.
    const std::string_view rolloutRaws[] = {
        "recording-reliability-v1", "screen-context-v1", "transcript-flow-v1", "latency-flow-v1",
        "latency-flow-v2",          "latency-flow-v3",   "latency-flow-v4",    "latency-flow-v5",
        "latency-flow-v6",          "latency-flow-v7",   "latency-flow-v8",    "latency-flow-v9",
    };
    ASSERT_EQ(allManagedNativeOptimizationProfileCases.size(), std::size(rolloutRaws));
    for (std::size_t i = 0; i < std::size(rolloutRaws); ++i) {
        const R profile = allManagedNativeOptimizationProfileCases[i];
        EXPECT_EQ(rawValue(profile), rolloutRaws[i]);
        EXPECT_EQ(managedNativeOptimizationProfileFromRaw(rolloutRaws[i]), profile);
    }
    // The round trip above would also pass with a name misspelled in both directions, so the
    // literal spelling is fixed separately.
    EXPECT_EQ(rawValue(P::cerebrasOCRV1), "cerebras-ocr-v1");
    EXPECT_EQ(rawValue(P::claudeSonnetOCRV1), "claude-sonnet-ocr-v1");
    EXPECT_EQ(rawValue(P::claudeSonnetOCRV2), "claude-sonnet-ocr-v2");
    // An unknown later version gives no profile; it is not lowered to latency-flow-v9.
    EXPECT_EQ(managedNativeOptimizationProfileFromRaw("latency-flow-v10"), std::nullopt);
}

TEST(AccountTest, ConfigurationConstantsAndEquality) {
    // std::array compares element by element, so the order of the scopes counts too. The
    // parentheses around the expected array keep the macro from splitting it at its commas.
    EXPECT_EQ(ManagedServiceConfiguration::scopes,
              (std::array<std::string_view, 4>{"openid", "email", "profile", "nimbra/assistant"}));
    EXPECT_EQ(configured(P::cerebrasOCRV1, std::nullopt), configured(P::cerebrasOCRV1, std::nullopt));
    EXPECT_NE(configured(P::cerebrasOCRV1, std::nullopt), configured(P::claudeSonnetOCRV1, std::nullopt));
    const ManagedServiceConfiguration config = configured(std::nullopt, std::nullopt);
    EXPECT_EQ(config.clientID(), "4f2a9c1b7d");
    EXPECT_EQ(config.callbackURL().string(), "nimbra://auth/callback");
    EXPECT_EQ(config.cognitoOrigin().string(), "https://nimbra.auth.us-east-1.amazoncognito.com");
}

} // namespace
} // namespace nimbra

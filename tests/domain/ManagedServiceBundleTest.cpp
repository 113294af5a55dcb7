/*
 * Runs small bundle dictionaries through ManagedServiceConfiguration::fromInfoDictionary and
 * checks whether each one gives a configuration, gives nothing or is refused. Each case starts
 * from a valid or an empty dictionary, which helpers edit on a copy. A single reader folds the
 * returned optional and the thrown failure into one outcome, so that many cases fit in a table.
 * The last test looks inside an accepted configuration and compares its accessors with the
 * bundle's values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/Account.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {
namespace {

using Info = json::Object;

// A complete, valid release configuration.
Info base() {
    Info info;
    info.add("NimbraCognitoDomain", "https://auth.nimbra.example");
    info.add("NimbraCognitoClientID", "abc123DEF");
    info.add("NimbraOAuthCallbackURL", "nimbra://auth/callback");
    info.add("NimbraAPIBaseURL", "https://api.nimbra.example/v1");
    info.add("CFBundleIdentifier", "com.tolvane.Nimbra");
    return info;
}

// Takes the dictionary by value, so the caller's copy stays as it was and calls can be nested to
// change several keys. An existing key is overwritten in place rather than added a second time; a
// key that isn't found is appended.
Info with(Info info, std::string key, json::Value value) {
    if (json::Value* existing = info.find(key)) {
        *existing = std::move(value);
    } else {
        info.add(std::move(key), std::move(value));
    }
    return info;
}

// Also edits its own copy. Erasing a key that isn't there changes nothing, so a misspelt key would
// leave a row testing the unedited dictionary.
Info without(Info info, std::string_view key) {
    auto& members = info.members();
    std::erase_if(members, [&](const Info::Member& m) { return m.first == key; });
    return info;
}

enum class Outcome { configured, none, refused };

// Only AccountAuthFailure counts as a refusal; another exception type escapes and fails the test.
// A failure with a different code still returns refused, but the expectation in the handler marks
// the test as failed, so a row can't pass with the wrong code.
Outcome read(const Info& info) {
    try {
        return ManagedServiceConfiguration::fromInfoDictionary(json::Value(info)) ? Outcome::configured : Outcome::none;
    } catch (const AccountAuthFailure& failure) {
        EXPECT_EQ(failure.code(), AccountAuthFailure::Code::invalidConfiguration);
        return Outcome::refused;
    }
}

const std::string v1 = "claude-sonnet-ocr-v1";
const std::string v2 = "claude-sonnet-ocr-v2";

TEST(ManagedServiceBundleTest, OutcomeTable) {
    struct Row {
        const char* name;
        Info info;
        Outcome expected;
    };
    // These three mark the edge of "unconfigured". A callback alone or an empty domain string
    // gives none, while the number 5 under the domain key counts as a value that is present, so
    // the bundle is refused.
    Info onlyCallback;
    onlyCallback.add("NimbraOAuthCallbackURL", "nimbra://auth/callback");
    Info emptyDomain;
    emptyDomain.add("NimbraCognitoDomain", "");
    Info numberDomain;
    numberDomain.add("NimbraCognitoDomain", 5);
    const Info interactive = with(base(), "NimbraInteractiveAssistantProfile", v2);

    // Many rows are best read in pairs that differ by one key. Dropping the bundle identifier is
    // accepted from base() but refused once an interactive profile is set, and the temporary
    // session flag behaves the same way. NimbraTestingFoo is accepted under
    // recording-reliability-v1 and refused under screen-context-v1.
    const std::vector<Row> rows{
        {"empty", Info{}, Outcome::none},
        {"only the callback", onlyCallback, Outcome::none},
        {"empty domain", emptyDomain, Outcome::none},
        {"number domain is not empty", numberDomain, Outcome::refused},
        {"base", base(), Outcome::configured},
        {"a false testing switch still refuses", with(base(), "NimbraTestingScreenDrawingV1", false), Outcome::refused},
        {"testing identity provider", with(base(), "NimbraTestingIdentityProvider", "COGNITO"), Outcome::refused},
        {"preview URL", with(base(), "NimbraPreviewAssistantAPIBaseURL", "https://x.example"), Outcome::refused},
        {"testing bundle", with(base(), "CFBundleIdentifier", "com.tolvane.Nimbra.testing"), Outcome::refused},
        {"testing bundle with profile",
         with(interactive, "CFBundleIdentifier", "com.tolvane.Nimbra.testing"), Outcome::refused},
        {"interactive profile", interactive, Outcome::configured},
        {"interactive profile without identifier", without(interactive, "CFBundleIdentifier"), Outcome::refused},
        {"no identifier, no profile", without(base(), "CFBundleIdentifier"), Outcome::configured},
        {"native with v1", with(with(base(), "NimbraInteractiveAssistantProfile", v1), "NimbraNativeOptimizationProfile",
                                "latency-flow-v1"),
         Outcome::refused},
        {"native with v2", with(interactive, "NimbraNativeOptimizationProfile", "latency-flow-v1"), Outcome::configured},
        {"native without interactive", with(base(), "NimbraNativeOptimizationProfile", "latency-flow-v1"),
         Outcome::refused},
        {"unknown testing key under recording reliability",
         with(with(interactive, "NimbraNativeOptimizationProfile", "recording-reliability-v1"), "NimbraTestingFoo", 1),
         Outcome::configured},
        {"unknown testing key under screen context",
         with(with(interactive, "NimbraNativeOptimizationProfile", "screen-context-v1"), "NimbraTestingFoo", 1),
         Outcome::refused},
        {"temporary session without profile", with(base(), "NimbraTemporaryAccountSession", true), Outcome::configured},
        {"temporary session with profile", with(interactive, "NimbraTemporaryAccountSession", true), Outcome::refused},
        {"profile in other case", with(base(), "NimbraInteractiveAssistantProfile", "Claude-sonnet-ocr-v2"),
         Outcome::refused},
        {"profile not a string", with(base(), "NimbraInteractiveAssistantProfile", 2), Outcome::refused},
        {"http origin fails in the record", with(base(), "NimbraCognitoDomain", "http://auth.nimbra.example"),
         Outcome::refused},
        {"unparsable origin", with(base(), "NimbraCognitoDomain", "auth nimbra"), Outcome::refused},
        {"missing callback", without(base(), "NimbraOAuthCallbackURL"), Outcome::refused},
        {"client id a number", with(base(), "NimbraCognitoClientID", 12), Outcome::refused},
        {"other callback", with(base(), "NimbraOAuthCallbackURL", "nimbra://auth/callback/"), Outcome::refused},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(read(row.info), row.expected) << row.name;
    }
}

TEST(ManagedServiceBundleTest, EveryRefusedKeyRefusesByPresence) {
    const std::vector<std::string> keys{
        "NimbraTestingIdentityProvider", "NimbraTestingScreenOCR", "NimbraTestingScreenOCROverlap",
        "NimbraTestingAssistantLabel", "NimbraTestingMaximumOutputTokens", "NimbraTestingNativeLatencyV2",
        "NimbraTestingScreenFollowUpV1", "NimbraTestingActiveMeetingAdmissionV1",
        "NimbraTestingTranscriptFreshnessV1", "NimbraTestingBackgroundTranscriptWriterV1",
        "NimbraTestingLatencyTimelineV1", "NimbraTestingLeanWorkspaceV1", "NimbraTestingIncrementalHistoryV1",
        "NimbraTestingParallelAdmissionV1", "NimbraTestingCachePrewarmV1", "NimbraTestingConnectionKeepWarmV1",
        "NimbraTestingFastSpeechResultsV1", "NimbraTestingNoThinkingV1", "NimbraTestingBatchedTranscriptSavesV1",
        "NimbraTestingKeepaliveRouteV1", "NimbraTestingMeetingRecapV1", "NimbraTestingScreenPointerV1",
        "NimbraTestingScreenDrawingV1", "NimbraTestingSignInLandingV1", "NimbraTestingUpdatePromptV1",
        "NimbraTestingAnchoredTranscriptV1", "NimbraTestingWriterFencedAdmissionV1",
        "NimbraPreviewAssistantAPIBaseURL"};
    // A null value carries nothing to validate, so the refusal can only come from the key being
    // there. An empty dictionary without the key gives none, as the first row of the table above
    // shows, so the second check proves that these keys count even when nothing else is
    // configured.
    for (const std::string& key : keys) {
        EXPECT_EQ(read(with(base(), key, nullptr)), Outcome::refused) << key;
        // Even an otherwise unconfigured bundle is refused.
        EXPECT_EQ(read(with(Info{}, key, nullptr)), Outcome::refused) << key;
    }
}

TEST(ManagedServiceBundleTest, AcceptedConfigurationCarriesTheBundleValues) {
    // Both profiles are set together because a native profile without an interactive one is
    // refused.
    const auto configuration = ManagedServiceConfiguration::fromInfoDictionary(
        json::Value(with(with(base(), "NimbraInteractiveAssistantProfile", v2), "NimbraNativeOptimizationProfile",
                         "latency-flow-v3")));
    // Stops the test on an empty result, since the checks below dereference it.
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->cognitoOrigin().string(), "https://auth.nimbra.example");
    EXPECT_EQ(configuration->clientID(), "abc123DEF");
    EXPECT_EQ(configuration->apiBaseURL().string(), "https://api.nimbra.example/v1");
    // The bundle names no separate assistant address, so this one equals the plain API address.
    EXPECT_EQ(configuration->assistantAPIBaseURL().string(), "https://api.nimbra.example/v1");
    // The bundle has no identity provider key either; google is what a configuration reports
    // without one.
    EXPECT_EQ(configuration->identityProvider(), ManagedIdentityProvider::google);
    EXPECT_EQ(configuration->interactiveAssistantProfile(), ManagedInteractiveAssistantProfile::claudeSonnetOCRV2);
    EXPECT_EQ(configuration->nativeOptimizationProfile(), ManagedNativeOptimizationProfile::latencyFlowV3);
    EXPECT_FALSE(configuration->testingSwitches().anyOn());
    // A file that holds no object has no configuration keys.
    EXPECT_FALSE(ManagedServiceConfiguration::fromInfoDictionary(json::Value(json::Array{})));
}

} // namespace
} // namespace nimbra

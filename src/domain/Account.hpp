#pragma once

// The records in which the account sign-in service and its users speak: the
// signed-in profile, the bearer token, the sign-in state, the outcome of a
// sign-out and the account failures with their sentences. Only the profile has
// a JSON form (it is kept inside the stored account session).
//
// Beside them, the service configuration read once at start: where the
// account and managed services live and which managed profiles are in force.
// It is built only through its validating factory, which accepts the
// production shape alone; a refused configuration leaves the program without
// one (sign-in then reports "not configured").
//
//     AccountState state = AccountState::signedIn(AccountProfile{"sub-1", "a@example.com", std::nullopt});
//     ManagedServiceConfiguration config = ManagedServiceConfiguration::make(settings); // or throws
//
// Plain values: copies are independent and pass freely between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Error.hpp"
#include "foundation/URL.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The signed-in account.
struct AccountProfile {
    std::string subject; // the stable subject at the identity provider
    std::optional<std::string> email;
    std::optional<std::string> displayName;

    json::Value toJSON() const;
    static AccountProfile fromJSON(const json::Value& value);
    bool operator==(const AccountProfile& other) const;
};

// The bearer access token of the signed-in account. It never shows its value
// when described, so logging or printing a token cannot leak it; read
// `value()` only where the token is sent. It has no equality, no JSON form
// and no stream output on purpose.
class AccountAccessToken {
public:
    static constexpr std::string_view redactedDescription = "<account credential>";
    using NeverLogged = void; // no log field can be built from it

    AccountAccessToken(std::string value, std::optional<std::string> subject)
        : value_(std::move(value)), subject_(std::move(subject)) {}

    const std::string& value() const noexcept { return value_; }
    // The subject the token was issued for.
    const std::optional<std::string>& subject() const noexcept { return subject_; }

    // Both descriptions are the fixed "<account credential>".
    std::string description() const { return std::string(redactedDescription); }
    std::string debugDescription() const { return std::string(redactedDescription); }

private:
    std::string value_;
    std::optional<std::string> subject_;
};

// The account's sign-in state: a kind, and the profile when signed in.
class AccountState {
public:
    enum class Kind {
        signedIn,      // an account is signed in
        notConfigured, // no service configuration, so sign-in is unavailable
        signedOut,     // no account is signed in
    };

    static AccountState signedIn(AccountProfile profile) { return AccountState(Kind::signedIn, std::move(profile)); }
    static AccountState notConfigured() { return AccountState(Kind::notConfigured, std::nullopt); }
    static AccountState signedOut() { return AccountState(Kind::signedOut, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    bool isSignedIn() const noexcept { return kind_ == Kind::signedIn; }
    // The profile of a signed-in account; nullptr otherwise.
    const AccountProfile* profile() const noexcept { return profile_ ? &*profile_ : nullptr; }

    bool operator==(const AccountState& other) const { return kind_ == other.kind_ && profile_ == other.profile_; }

private:
    AccountState(Kind kind, std::optional<AccountProfile> profile) : kind_(kind), profile_(std::move(profile)) {}

    Kind kind_;
    std::optional<AccountProfile> profile_;
};

// What became of revoking the session at the identity provider on sign-out.
enum class AccountRemoteRevocation {
    notNeeded,   // there was nothing to revoke
    confirmed,   // the identity provider answered 200
    unconfirmed, // a revocation was due but not confirmed
};

// The local session is always gone after a sign-out; this only says whether
// the identity provider confirmed it too.
struct AccountSignOutResult {
    AccountRemoteRevocation remoteRevocation = AccountRemoteRevocation::notNeeded;

    bool operator==(const AccountSignOutResult&) const = default;
};

// The failures of account sign-in, session and configuration, one fixed
// sentence per case. Compared and hashed by case.
class AccountAuthFailure : public Error {
public:
    enum class Code {
        notConfigured,
        invalidConfiguration,
        busy,
        cancelled,
        signedOut,
        invalidCallback,
        authentication,
        invalidResponse,
        network,
        storageUnavailable,
        browserUnavailable,
    };

    explicit AccountAuthFailure(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override { return std::string(descriptionOf(code_)); }
    static std::string_view descriptionOf(Code code) noexcept;

    bool operator==(const AccountAuthFailure& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

// ---- Managed service configuration ------------------------------------

// The identity provider the hosted sign-in page is asked to use.
enum class ManagedIdentityProvider { google, cognito };

std::string_view rawValue(ManagedIdentityProvider provider) noexcept; // "Google", "COGNITO"
std::optional<ManagedIdentityProvider> managedIdentityProviderFromRaw(std::string_view raw) noexcept;

// Which managed model answers interactive requests.
enum class ManagedInteractiveAssistantProfile { cerebrasOCRV1, claudeSonnetOCRV1, claudeSonnetOCRV2 };

inline constexpr std::array allManagedInteractiveAssistantProfileCases{
    ManagedInteractiveAssistantProfile::cerebrasOCRV1, ManagedInteractiveAssistantProfile::claudeSonnetOCRV1,
    ManagedInteractiveAssistantProfile::claudeSonnetOCRV2};

std::string_view rawValue(ManagedInteractiveAssistantProfile profile) noexcept;
std::optional<ManagedInteractiveAssistantProfile> managedInteractiveAssistantProfileFromRaw(std::string_view raw) noexcept;

std::int64_t maximumInteractiveOutputTokens(ManagedInteractiveAssistantProfile profile) noexcept;
// "managed-" and the raw value: the model identifier a managed request
// freezes into its record.
std::string configurationIdentifier(ManagedInteractiveAssistantProfile profile);
// Whether a request frozen under `identifier` may be retried or continued
// under `profile`: its own identifier and those of the earlier profiles.
bool acceptsFrozenConfiguration(ManagedInteractiveAssistantProfile profile, std::string_view identifier) noexcept;
// The profile `identifier` names, when `profile` accepts it.
std::optional<ManagedInteractiveAssistantProfile> frozenProfile(ManagedInteractiveAssistantProfile profile,
                                                                std::string_view identifier) noexcept;

// The client rollout profile. Cumulative: each later case switches on every
// optimisation of the earlier ones and adds its own.
enum class ManagedNativeOptimizationProfile {
    recordingReliabilityV1,
    screenContextV1,
    transcriptFlowV1,
    latencyFlowV1,
    latencyFlowV2,
    latencyFlowV3,
    latencyFlowV4,
    latencyFlowV5,
    latencyFlowV6,
    latencyFlowV7,
    latencyFlowV8,
    latencyFlowV9,
};

inline constexpr std::array allManagedNativeOptimizationProfileCases{
    ManagedNativeOptimizationProfile::recordingReliabilityV1, ManagedNativeOptimizationProfile::screenContextV1,
    ManagedNativeOptimizationProfile::transcriptFlowV1,       ManagedNativeOptimizationProfile::latencyFlowV1,
    ManagedNativeOptimizationProfile::latencyFlowV2,          ManagedNativeOptimizationProfile::latencyFlowV3,
    ManagedNativeOptimizationProfile::latencyFlowV4,          ManagedNativeOptimizationProfile::latencyFlowV5,
    ManagedNativeOptimizationProfile::latencyFlowV6,          ManagedNativeOptimizationProfile::latencyFlowV7,
    ManagedNativeOptimizationProfile::latencyFlowV8,          ManagedNativeOptimizationProfile::latencyFlowV9,
};

std::string_view rawValue(ManagedNativeOptimizationProfile profile) noexcept;
std::optional<ManagedNativeOptimizationProfile> managedNativeOptimizationProfileFromRaw(std::string_view raw) noexcept;

// The switches of a rollout profile: each is on from one case onwards.
struct ManagedOptimizationSwitches {
    static constexpr bool usesRecordingReliability(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::recordingReliabilityV1);
    }
    static constexpr bool usesScreenFollowUp(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::screenContextV1);
    }
    static constexpr bool usesTranscriptFreshness(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::transcriptFlowV1);
    }
    static constexpr bool usesBackgroundTranscriptWriter(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::transcriptFlowV1);
    }
    static constexpr bool usesLeanWorkspace(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV1);
    }
    static constexpr bool usesWriterFencedAdmission(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV1);
    }
    static constexpr bool usesAnchoredTranscript(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV1);
    }
    static constexpr bool usesIncrementalHistory(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV1);
    }
    static constexpr bool usesParallelAdmission(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV2);
    }
    static constexpr bool usesFastSpeechResults(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV3);
    }
    static constexpr bool usesConnectionKeepWarm(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV3);
    }
    static constexpr bool usesSignInLanding(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV4);
    }
    static constexpr bool usesUpdatePrompt(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV5);
    }
    static constexpr bool usesBatchedTranscriptWrites(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV6);
    }
    static constexpr bool usesMeetingRecap(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV7);
    }
    static constexpr bool usesScreenPointer(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV8);
    }
    static constexpr bool usesScreenDrawing(ManagedNativeOptimizationProfile p) noexcept {
        return from(p, ManagedNativeOptimizationProfile::latencyFlowV9);
    }

private:
    static constexpr bool from(ManagedNativeOptimizationProfile p, ManagedNativeOptimizationProfile first) noexcept {
        return static_cast<int>(p) >= static_cast<int>(first);
    }
};

// The testing switches of a configuration, in declared order. The factory
// refuses every configuration that turns one on, so an accepted
// configuration holds them all off.
struct ManagedTestingSwitches {
    bool testingNativeLatencyV2 = false;
    bool testingScreenFollowUpV1 = false;
    bool testingActiveMeetingAdmissionV1 = false;
    bool testingTranscriptFreshnessV1 = false;
    bool testingBackgroundTranscriptWriterV1 = false;
    bool testingLatencyTimelineV1 = false;
    bool testingWriterFencedAdmissionV1 = false;
    bool testingAnchoredTranscriptV1 = false;
    bool testingLeanWorkspaceV1 = false;
    bool testingIncrementalHistoryV1 = false;
    bool testingParallelAdmissionV1 = false;
    bool testingCachePrewarmV1 = false;
    bool testingConnectionKeepWarmV1 = false;
    bool testingFastSpeechResultsV1 = false;
    bool testingSignInLandingV1 = false;
    bool testingUpdatePromptV1 = false;
    bool testingNoThinkingV1 = false;
    bool testingBatchedTranscriptSavesV1 = false;
    bool testingKeepaliveRouteV1 = false;
    bool testingMeetingRecapV1 = false;
    bool testingScreenPointerV1 = false;
    bool testingScreenDrawingV1 = false;

    static constexpr std::size_t count = 22;
    // The switches in declared order.
    std::array<bool, count> all() const noexcept;
    bool anyOn() const noexcept;

    bool operator==(const ManagedTestingSwitches&) const = default;
};

// What the bundle reader hands to the factory, field by field as read.
struct ManagedServiceSettings {
    URL cognitoOrigin;
    std::string clientID;
    URL callbackURL;
    URL apiBaseURL;
    std::optional<URL> previewAssistantAPIBaseURL;
    std::optional<ManagedIdentityProvider> testingIdentityProvider;
    std::optional<ManagedInteractiveAssistantProfile> interactiveAssistantProfile;
    std::optional<std::string> testingAssistantLabel;
    std::optional<std::int64_t> testingMaximumOutputTokens;
    ManagedTestingSwitches testingSwitches;
    std::optional<ManagedNativeOptimizationProfile> nativeOptimizationProfile;
};

// The URL rules of the service configuration.
namespace ManagedServiceURLPolicy {
// An "https" URL with a host of at most 253 bytes, no user, password, query
// or fragment, and port 443 or none. With `originOnly` the path is empty or
// "/"; otherwise it holds no percent escape, is at most 512 bytes, and each
// segment is ASCII letters, digits, "-" and "_".
bool validHTTPS(const URL& url, bool originOnly);
// The hosted sign-in origin of a testing setup.
bool validTestingOrigin(const URL& url);
// The API base URL of a testing setup.
bool validTestingAPI(const URL& url);
} // namespace ManagedServiceURLPolicy

// Where the account and managed services live and which managed profiles are
// in force. Only `make` builds one, and it accepts the production shape alone:
// identity provider Google, the assistant at the API base URL, no test label
// or token limit, every testing switch off, and with a rollout profile the
// interactive profile `claudeSonnetOCRV2`.
class ManagedServiceConfiguration {
public:
    static constexpr std::array<std::string_view, 4> scopes{"openid", "email", "profile", "nimbra/assistant"};
    static constexpr std::string_view testingBundleIdentifier = "com.tolvane.Nimbra.testing";
    static constexpr std::string_view testingCallbackURL = "nimbra-testing://auth/callback";
    static constexpr std::string_view callbackURLString = "nimbra://auth/callback";
    static constexpr std::string_view screenContextConfigurationIdentifier = "managed-claude-sonnet-screen-context-v1";
    static constexpr std::string_view defaultConfigurationIdentifier = "managed-default";
    static constexpr std::size_t maximumClientIDBytes = 128;

    // Throws AccountAuthFailure(invalidConfiguration) for every configuration
    // but the production shape; it never says which rule failed.
    static ManagedServiceConfiguration make(const ManagedServiceSettings& settings);

    // The configuration described by the program's `Info.json` object (the
    // bundle keys), nullopt when the build has no account configuration. Any
    // testing or preview key, the testing bundle identifier, a profile in the
    // wrong company, or a value `make` refuses throws
    // AccountAuthFailure(invalidConfiguration). Pure: reading the file is the
    // caller's business.
    static std::optional<ManagedServiceConfiguration> fromInfoDictionary(const json::Value& info);

    const URL& cognitoOrigin() const noexcept { return cognitoOrigin_; }
    const std::string& clientID() const noexcept { return clientID_; }
    const URL& callbackURL() const noexcept { return callbackURL_; }
    const URL& apiBaseURL() const noexcept { return apiBaseURL_; }
    const URL& assistantAPIBaseURL() const noexcept { return assistantAPIBaseURL_; }
    const std::optional<std::string>& testingAssistantLabel() const noexcept { return testingAssistantLabel_; }
    std::optional<std::int64_t> testingMaximumOutputTokens() const noexcept { return testingMaximumOutputTokens_; }
    const ManagedTestingSwitches& testingSwitches() const noexcept { return testingSwitches_; }
    std::optional<ManagedNativeOptimizationProfile> nativeOptimizationProfile() const noexcept {
        return nativeOptimizationProfile_;
    }
    ManagedIdentityProvider identityProvider() const noexcept { return identityProvider_; }
    std::optional<ManagedInteractiveAssistantProfile> interactiveAssistantProfile() const noexcept {
        return interactiveAssistantProfile_;
    }

    // Always false for a configuration `make` accepted.
    bool isTestingEnvironment() const;
    bool usesScopedStartupOptimizations() const noexcept;
    bool usesNativeReliabilityOptimizations() const noexcept { return nativeOptimizationProfile_.has_value(); }
    bool usesScreenFollowUp() const noexcept;
    bool usesTranscriptFreshness() const noexcept;
    bool usesBackgroundTranscriptWriter() const noexcept { return usesTranscriptFreshness(); }
    bool usesScreenPointer() const noexcept;
    bool usesScreenDrawing() const noexcept;
    bool usesMeetingRecap() const noexcept;

    // The model identifier a new interactive request freezes.
    std::string frozenInteractiveConfigurationIdentifier() const;

    // For a request frozen earlier under `identifier`, when it is retried or
    // continued.
    bool acceptsFrozenAssistantConfiguration(std::string_view identifier) const;
    std::optional<ManagedInteractiveAssistantProfile> frozenInteractiveProfile(std::string_view identifier) const;
    bool usesScreenFollowUpForFrozenConfiguration(std::string_view identifier) const;

    bool operator==(const ManagedServiceConfiguration&) const = default;

private:
    explicit ManagedServiceConfiguration(const ManagedServiceSettings& settings);

    // The screen-context identifier applies only with screen follow-up on and
    // the newest interactive profile.
    bool screenContextIdentifierApplies() const noexcept;

    URL cognitoOrigin_;
    std::string clientID_;
    URL callbackURL_;
    URL apiBaseURL_;
    URL assistantAPIBaseURL_;
    std::optional<std::string> testingAssistantLabel_;
    std::optional<std::int64_t> testingMaximumOutputTokens_;
    ManagedTestingSwitches testingSwitches_;
    std::optional<ManagedNativeOptimizationProfile> nativeOptimizationProfile_;
    ManagedIdentityProvider identityProvider_;
    std::optional<ManagedInteractiveAssistantProfile> interactiveAssistantProfile_;
};

} // namespace nimbra

template <>
struct std::hash<nimbra::AccountAuthFailure> {
    std::size_t operator()(const nimbra::AccountAuthFailure& failure) const noexcept {
        return std::hash<int>{}(static_cast<int>(failure.code()));
    }
};

// Reading the service configuration from the bundle keys of `Info.json`.

#include "domain/Account.hpp"

#include <array>
#include <string_view>

namespace nimbra {
namespace {

using Code = AccountAuthFailure::Code;

// Keys whose mere presence refuses the configuration, in the order they are
// examined. The first is also checked on its own (step 3).
constexpr std::array<std::string_view, 28> refusedKeys{
    "NimbraTestingIdentityProvider",
    "NimbraTestingScreenOCR",
    "NimbraTestingScreenOCROverlap",
    "NimbraTestingAssistantLabel",
    "NimbraTestingMaximumOutputTokens",
    "NimbraTestingNativeLatencyV2",
    "NimbraTestingScreenFollowUpV1",
    "NimbraTestingActiveMeetingAdmissionV1",
    "NimbraTestingTranscriptFreshnessV1",
    "NimbraTestingBackgroundTranscriptWriterV1",
    "NimbraTestingLatencyTimelineV1",
    "NimbraTestingLeanWorkspaceV1",
    "NimbraTestingIncrementalHistoryV1",
    "NimbraTestingParallelAdmissionV1",
    "NimbraTestingCachePrewarmV1",
    "NimbraTestingConnectionKeepWarmV1",
    "NimbraTestingFastSpeechResultsV1",
    "NimbraTestingNoThinkingV1",
    "NimbraTestingBatchedTranscriptSavesV1",
    "NimbraTestingKeepaliveRouteV1",
    "NimbraTestingMeetingRecapV1",
    "NimbraTestingScreenPointerV1",
    "NimbraTestingScreenDrawingV1",
    "NimbraTestingSignInLandingV1",
    "NimbraTestingUpdatePromptV1",
    "NimbraTestingAnchoredTranscriptV1",
    "NimbraTestingWriterFencedAdmissionV1",
    "NimbraPreviewAssistantAPIBaseURL",
};

constexpr std::string_view releaseBundleIdentifier = "com.tolvane.Nimbra";
constexpr std::string_view temporarySessionKey = "NimbraTemporaryAccountSession";

[[noreturn]] void refuse() { throw AccountAuthFailure(Code::invalidConfiguration); }

const json::Value* member(const json::Object& info, std::string_view key) { return info.find(key); }

const std::string* stringMember(const json::Object& info, std::string_view key) {
    const json::Value* v = member(info, key);
    return v && v->isString() ? &v->asString() : nullptr;
}

void requireReleaseIdentifier(const json::Object& info) {
    const std::string* identifier = stringMember(info, "CFBundleIdentifier");
    if (!identifier || *identifier != releaseBundleIdentifier) refuse();
}

bool anyRefusedKey(const json::Object& info, std::size_t from) {
    for (std::size_t i = from; i < refusedKeys.size(); ++i) {
        if (member(info, refusedKeys[i])) return true;
    }
    return false;
}

// Absent, or an empty string. Another type is not "empty".
bool absentOrEmpty(const json::Object& info, std::string_view key) {
    const json::Value* v = member(info, key);
    return !v || (v->isString() && v->asString().empty());
}

URL requiredURL(const json::Object& info, std::string_view key) {
    const std::string* text = stringMember(info, key);
    if (!text) refuse();
    std::optional<URL> url = URL::parse(*text);
    if (!url) refuse();
    return *url;
}

} // namespace

std::optional<ManagedServiceConfiguration> ManagedServiceConfiguration::fromInfoDictionary(const json::Value& value) {
    // A file that is no object carries no configuration keys at all.
    static const json::Object emptyInfo;
    const json::Object& info = value.isObject() ? value.asObject() : emptyInfo;

    // 1. Interactive assistant profile: only in a release bundle without any
    // testing, preview or temporary-session key.
    std::optional<ManagedInteractiveAssistantProfile> interactive;
    if (const json::Value* raw = member(info, "NimbraInteractiveAssistantProfile")) {
        if (!raw->isString()) refuse();
        interactive = managedInteractiveAssistantProfileFromRaw(raw->asString());
        if (!interactive) refuse();
        requireReleaseIdentifier(info);
        if (anyRefusedKey(info, 0) || member(info, temporarySessionKey)) refuse();
    }

    // 2. Native optimisation profile: only with the newest interactive
    // profile, in a release bundle; with screen follow-up, no testing key of
    // any name.
    std::optional<ManagedNativeOptimizationProfile> native;
    if (const json::Value* raw = member(info, "NimbraNativeOptimizationProfile")) {
        if (!raw->isString()) refuse();
        native = managedNativeOptimizationProfileFromRaw(raw->asString());
        if (!native) refuse();
        if (interactive != ManagedInteractiveAssistantProfile::claudeSonnetOCRV2) refuse();
        requireReleaseIdentifier(info);
        if (ManagedOptimizationSwitches::usesScreenFollowUp(*native)) {
            for (const auto& [key, ignored] : info.members()) {
                if (key.starts_with("NimbraTesting")) refuse();
            }
        }
    }

    // 3. Testing refusals, always.
    if (member(info, refusedKeys[0])) refuse();
    if (const std::string* identifier = stringMember(info, "CFBundleIdentifier");
        identifier && *identifier == testingBundleIdentifier) {
        refuse();
    }
    if (anyRefusedKey(info, 1)) refuse();

    // 4. Not configured: no profile and none of the three service keys.
    if (!interactive && absentOrEmpty(info, "NimbraCognitoDomain") && absentOrEmpty(info, "NimbraCognitoClientID") &&
        absentOrEmpty(info, "NimbraAPIBaseURL")) {
        return std::nullopt;
    }

    // 5. Required keys, each a string; the URLs as written.
    ManagedServiceSettings settings{
        .cognitoOrigin = requiredURL(info, "NimbraCognitoDomain"),
        .clientID = {},
        .callbackURL = requiredURL(info, "NimbraOAuthCallbackURL"),
        .apiBaseURL = requiredURL(info, "NimbraAPIBaseURL"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile = interactive,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = native,
    };
    const std::string* clientID = stringMember(info, "NimbraCognitoClientID");
    if (!clientID) refuse();
    settings.clientID = *clientID;

    // 6. The record's own validation decides the rest.
    return make(settings);
}

} // namespace nimbra

/*
 * Converts and compares account values, and decides which managed service configuration the
 * program may run with. Settings enter through `make`, which checks them against the URL rules and
 * the profile rules and throws one failure code on the first breach; only then does the private
 * constructor copy them. The accepted object answers feature questions from its stored rollout
 * profile, and decides which identifiers frozen into earlier requests it still honours. The
 * enumerations gain their text from shared name lists, whose size and numbering are checked at
 * compile time.
 */
#include "domain/Account.hpp"

#include <vector>
#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"
#include "foundation/ManagedProfileNames.hpp"

namespace nimbra {

// ---- AccountProfile ----------------------------------------------------

json::Value AccountProfile::toJSON() const {
    json::Object o;
    o.reserve(3);
    o.add("subject", subject);
    auto encodeString = [](const std::string& s) { return json::Value(s); };
    domainjson::addOptional(o, "email", email, encodeString);
    domainjson::addOptional(o, "displayName", displayName, encodeString);
    return json::Value(std::move(o));
}

// Only the subject is read as required; the other two fields may be absent.
AccountProfile AccountProfile::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AccountProfile p;
    p.subject = json::getString(r.required("subject"));
    p.email = json::optionalString(r, "email");
    p.displayName = json::optionalString(r, "displayName");
    return p;
}

// Text is compared through `domaintext::same`, not the string operator. `AccountState` equality
// compares its profiles with this operator, so a change here also changes when two sign-in states
// count as equal.
bool AccountProfile::operator==(const AccountProfile& other) const {
    return domaintext::same(subject, other.subject) && domaintext::same(email, other.email) &&
           domaintext::same(displayName, other.displayName);
}

// ---- AccountAuthFailure ------------------------------------------------

std::string_view AccountAuthFailure::descriptionOf(Code code) noexcept {
    switch (code) {
    case Code::notConfigured: return "Account sign-in is not configured for this build.";
    case Code::invalidConfiguration: return "The account service configuration is invalid.";
    case Code::busy: return "An account operation is still finishing.";
    case Code::cancelled: return "Account sign-in was cancelled.";
    case Code::signedOut: return "Sign in to use the managed assistant.";
    case Code::invalidCallback: return "The sign-in response could not be matched to this login.";
    case Code::authentication: return "The account session expired or authentication was rejected. Sign in again.";
    case Code::invalidResponse: return "The account service returned an invalid response.";
    case Code::network: return "The account service could not be reached.";
    case Code::storageUnavailable: return "The account session could not be accessed in the keyring.";
    case Code::browserUnavailable: return "The sign-in browser could not be presented.";
    }
    // Reached only by a value outside the enumeration; it gives the `invalidResponse` sentence.
    return "The account service returned an invalid response.";
}

// ---- Managed service enumerations --------------------------------------

std::string_view rawValue(ManagedIdentityProvider provider) noexcept {
    switch (provider) {
    case ManagedIdentityProvider::google: return "Google";
    case ManagedIdentityProvider::cognito: return "COGNITO";
    }
    return "Google";
}

// The match is exact, letter case included: "COGNITO" is accepted, while "cognito" gives nullopt.
std::optional<ManagedIdentityProvider> managedIdentityProviderFromRaw(std::string_view raw) noexcept {
    if (raw == "Google") return ManagedIdentityProvider::google;
    if (raw == "COGNITO") return ManagedIdentityProvider::cognito;
    return std::nullopt;
}

// The profile enumerations index the name lists the local service stack
// reads too: every case, in declared order, has its name there.
namespace {
// True when both lists have the same length and the case at position i has the numeric value i. It
// checks count and numbering, not spelling: swapping two names in a list would still pass, so keep
// their order in step with the enumeration.
template <typename Cases, typename Names>
constexpr bool profileCasesIndexNames(const Cases& cases, const Names& names) {
    if (cases.size() != names.size()) return false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (static_cast<std::size_t>(cases[i]) != i) return false;
    }
    return true;
}
} // namespace
// The `rawValue` functions below index these lists without a bounds check and rely on this. A new
// case missing from either list stops the build here.
static_assert(profileCasesIndexNames(allManagedInteractiveAssistantProfileCases, ManagedProfileNames::models));
static_assert(profileCasesIndexNames(allManagedNativeOptimizationProfileCases, ManagedProfileNames::rollouts));

std::string_view rawValue(ManagedInteractiveAssistantProfile profile) noexcept {
    // The profile must be a declared case; a cast value past the end would index outside the list.
    return ManagedProfileNames::models[static_cast<std::size_t>(profile)];
}

// Searches the cases through `rawValue`, so reading and writing use the same list and cannot drift
// apart. Text that equals no name exactly gives nullopt.
std::optional<ManagedInteractiveAssistantProfile> managedInteractiveAssistantProfileFromRaw(std::string_view raw) noexcept {
    for (auto profile : allManagedInteractiveAssistantProfileCases) {
        if (rawValue(profile) == raw) return profile;
    }
    return std::nullopt;
}

std::int64_t maximumInteractiveOutputTokens(ManagedInteractiveAssistantProfile profile) noexcept {
    // Profiles other than `cerebrasOCRV1` share the larger limit, so a newly added case gets 4096
    // unless it is named here.
    return profile == ManagedInteractiveAssistantProfile::cerebrasOCRV1 ? 2048 : 4096;
}

std::string configurationIdentifier(ManagedInteractiveAssistantProfile profile) {
    // `frozenProfile` spells the same prefix by hand; change both together, or requests frozen
    // under this identifier stop matching.
    return "managed-" + std::string(rawValue(profile));
}

std::optional<ManagedInteractiveAssistantProfile> frozenProfile(ManagedInteractiveAssistantProfile profile,
                                                                std::string_view identifier) noexcept {
    using P = ManagedInteractiveAssistantProfile;
    // A profile accepts its own identifier and those of the profiles it
    // replaced, so requests frozen before an upgrade can still be retried.
    const auto matches = [identifier](P candidate) {
        // The 8 is the length of "managed-". The size test comes first because `substr` throws
        // when it starts past the end, which would terminate the program inside this noexcept
        // function. For a raw name of 5 characters only a 13-character identifier goes on to the
        // text comparison.
        std::string_view raw = rawValue(candidate);
        return identifier.size() == raw.size() + 8 && identifier.substr(0, 8) == "managed-" &&
               identifier.substr(8) == raw;
    };
    // Acceptance runs one way, from newer to older. `claudeSonnetOCRV2` accepts all three
    // identifiers, `claudeSonnetOCRV1` accepts its own and that of `cerebrasOCRV1`, and
    // `cerebrasOCRV1` accepts only its own. The result is the profile the identifier names, which
    // may be older than the one asked about.
    if (matches(profile)) return profile;
    if (profile != P::cerebrasOCRV1 && matches(P::cerebrasOCRV1)) return P::cerebrasOCRV1;
    if (profile == P::claudeSonnetOCRV2 && matches(P::claudeSonnetOCRV1)) return P::claudeSonnetOCRV1;
    return std::nullopt;
}

bool acceptsFrozenConfiguration(ManagedInteractiveAssistantProfile profile, std::string_view identifier) noexcept {
    return frozenProfile(profile, identifier).has_value();
}

std::string_view rawValue(ManagedNativeOptimizationProfile profile) noexcept {
    return ManagedProfileNames::rollouts[static_cast<std::size_t>(profile)];
}

std::optional<ManagedNativeOptimizationProfile> managedNativeOptimizationProfileFromRaw(std::string_view raw) noexcept {
    for (auto profile : allManagedNativeOptimizationProfileCases) {
        if (rawValue(profile) == raw) return profile;
    }
    return std::nullopt;
}

// ---- ManagedTestingSwitches --------------------------------------------

std::array<bool, ManagedTestingSwitches::count> ManagedTestingSwitches::all() const noexcept {
    // A new switch needs an entry here and a higher `count`. If only `count` grows, the extra
    // element is silently filled with false, so the new switch would never be seen by `anyOn`.
    return {testingNativeLatencyV2,          testingScreenFollowUpV1,        testingActiveMeetingAdmissionV1,
            testingTranscriptFreshnessV1,    testingBackgroundTranscriptWriterV1, testingLatencyTimelineV1,
            testingWriterFencedAdmissionV1,  testingAnchoredTranscriptV1,    testingLeanWorkspaceV1,
            testingIncrementalHistoryV1,     testingParallelAdmissionV1,     testingCachePrewarmV1,
            testingConnectionKeepWarmV1,     testingFastSpeechResultsV1,     testingSignInLandingV1,
            testingUpdatePromptV1,           testingNoThinkingV1,            testingBatchedTranscriptSavesV1,
            testingKeepaliveRouteV1,         testingMeetingRecapV1,          testingScreenPointerV1,
            testingScreenDrawingV1};
}

// `make` refuses test switches through this result, so it depends on `all()` listing each of them.
bool ManagedTestingSwitches::anyOn() const noexcept {
    for (bool on : all()) {
        if (on) return true;
    }
    return false;
}

// ---- URL rules ---------------------------------------------------------

namespace {

// Written as ranges because `std::isalnum` depends on the locale and is undefined for negative
// char values. Bytes of non-ASCII text fail all three ranges.
bool isASCIIAlphanumeric(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Changes only A to Z and leaves other bytes as they are, whatever the locale.
std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// True for an authority written with ":" and no port after it. Called on a URL
// without user information, so the authority is the host and the port.
bool hasEmptyPort(const URL& url) {
    const std::string& text = url.string();
    const std::size_t start = text.find("://");
    if (start == std::string::npos) return false;
    const std::size_t end = text.find_first_of("/?#", start + 3);
    const std::string_view authority =
        std::string_view(text).substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
    return !authority.empty() && authority.back() == ':';
}

// An empty string passes, so callers that need at least one character test for that themselves.
bool allOf(std::string_view s, bool (*accept)(char)) noexcept {
    for (char c : s) {
        if (!accept(c)) return false;
    }
    return true;
}

bool isLowerAlpha(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isLowerAlphanumeric(char c) noexcept { return isLowerAlpha(c) || isDigit(c); }
bool isLowerAlphanumericOrHyphen(char c) noexcept { return isLowerAlphanumeric(c) || c == '-'; }

// A cloud region name such as "us-east-1" or "ap-southeast-2": two letters,
// one or more words of letters, and a number, joined by hyphens.
bool isRegion(std::string_view s) {
    // "us-east-1" splits into "us", "east" and "1" and passes. "us-1" has too few parts, and
    // "us--1" has an empty middle part; both fail.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t hyphen = s.find('-', start);
        // The piece is stored before the loop ends, so a trailing hyphen leaves an empty last
        // part, which the final test refuses.
        parts.push_back(s.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start));
        if (hyphen == std::string_view::npos) break;
        start = hyphen + 1;
    }
    if (parts.size() < 3) return false;
    if (parts.front().size() != 2 || !allOf(parts.front(), isLowerAlpha)) return false;
    // The bounds skip the first and last parts, which have rules of their own. With at least three
    // parts there is always a middle one to check.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (parts[i].empty() || !allOf(parts[i], isLowerAlpha)) return false;
    }
    return !parts.back().empty() && allOf(parts.back(), isDigit);
}

// Splits `host` into "<first label>.<middle>.<region><suffix>", where the
// middle is `middle` exactly; false when it does not have that shape.
bool splitHost(std::string_view host, std::string_view middle, std::string_view suffix, std::string_view& firstLabel,
               std::string_view& region) {
    // For "abc.execute-api.us-east-1.amazonaws.com", removing the suffix leaves
    // "abc.execute-api.us-east-1". The first dot then gives the label "abc", the middle
    // ".execute-api." follows, and the region is "us-east-1". The label and region may come out
    // empty, so callers check them.
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
    host.remove_suffix(suffix.size());
    const std::size_t dot = host.find('.');
    if (dot == std::string_view::npos) return false;
    // Both results are views into the caller's host text and must not outlive it. The label is
    // already set if the middle then fails to match, so use the results only after true.
    firstLabel = host.substr(0, dot);
    std::string_view rest = host.substr(dot);
    if (rest.substr(0, middle.size()) != middle) return false;
    region = rest.substr(middle.size());
    return true;
}

// The hosted sign-in host of a testing setup: a first label of
// "nimbra-testing-" and a name, on the identity provider's regional sign-in
// domain. Any region matches, so a testing origin is refused wherever it is
// hosted.
bool isTestingOriginHost(std::string_view host) {
    // The label must be longer than this prefix: "nimbra-testing-a" passes, the bare
    // "nimbra-testing-" does not. Only lowercase letters match, so the host must be lowercased
    // first.
    constexpr std::string_view prefix = "nimbra-testing-";
    std::string_view label, region;
    if (!splitHost(host, ".auth.", ".amazoncognito.com", label, region)) return false;
    return label.size() > prefix.size() && label.substr(0, prefix.size()) == prefix &&
           allOf(label.substr(prefix.size()), isLowerAlphanumericOrHyphen) && isRegion(region);
}

// The API gateway host of a testing setup, in any region.
bool isTestingAPIHost(std::string_view host) {
    std::string_view label, region;
    if (!splitHost(host, ".execute-api.", ".amazonaws.com", label, region)) return false;
    // The empty test is needed because `allOf` accepts an empty label.
    return !label.empty() && allOf(label, isLowerAlphanumeric) && isRegion(region);
}

} // namespace

bool ManagedServiceURLPolicy::validHTTPS(const URL& url, bool originOnly) {
    // 1. The scheme, exactly.
    if (url.scheme() != "https") return false;
    // 2. A host.
    const std::optional<std::string> host = url.host();
    // 253 is the longest a DNS host name can be in text form.
    if (!host || host->empty() || host->size() > 253) return false;
    // 3. Nothing that could carry credentials or change what is addressed.
    if (url.user() || url.password() || url.query() || url.fragment()) return false;
    // An explicit 443 is the HTTPS default and addresses the same service as no port.
    if (auto port = url.port()) {
        if (*port != 443) return false;
    } else if (hasEmptyPort(url)) {
        // "https://host:/" names no port, but it is not a plain origin either.
        return false;
    }
    const std::string encodedPath = url.percentEncodedPath();
    // 4. An origin has no path beyond "/".
    if (originOnly) return encodedPath.empty() || encodedPath == "/";
    // 5. A plain path of plain segments.
    if (encodedPath.size() > 512 || encodedPath != url.path()) return false;
    // Walks the segments between slashes. "/testing" yields an empty segment and then "testing";
    // empty segments pass, so an empty path or a trailing slash does too. A dot is not in the
    // allowed set, which rules out "." and ".." segments.
    std::size_t start = 0;
    while (start <= encodedPath.size()) {
        std::size_t end = encodedPath.find('/', start);
        if (end == std::string::npos) end = encodedPath.size();
        for (std::size_t i = start; i < end; ++i) {
            const char c = encodedPath[i];
            if (!isASCIIAlphanumeric(c) && c != '-' && c != '_') return false;
        }
        // Steps past the slash. After the last segment `end` is the path length, so `start`
        // becomes one more than that and the loop ends.
        start = end + 1;
    }
    return true;
}

// Looks at the host alone, not at scheme, port or path. Host names ignore letter case, so it is
// lowercased before the match and a capital letter does not hide a testing host.
bool ManagedServiceURLPolicy::validTestingOrigin(const URL& url) {
    const std::optional<std::string> host = url.host();
    if (!host) return false;
    return isTestingOriginHost(asciiLowercased(*host));
}

// Needs the full HTTPS rules, a testing gateway host and the path "/testing" exactly. Unlike the
// host, the path keeps its letter case.
bool ManagedServiceURLPolicy::validTestingAPI(const URL& url) {
    if (!validHTTPS(url, false)) return false;
    const std::optional<std::string> host = url.host();
    return host && isTestingAPIHost(asciiLowercased(*host)) && url.path() == "/testing";
}

// ---- ManagedServiceConfiguration ---------------------------------------

ManagedServiceConfiguration ManagedServiceConfiguration::make(const ManagedServiceSettings& s) {
    using P = ManagedInteractiveAssistantProfile;
    // Throws each time, so the code after a `refuse()` can rely on the rule having held. The same
    // code is used throughout, so the caller cannot tell which rule failed.
    const auto refuse = [] { throw AccountAuthFailure(AccountAuthFailure::Code::invalidConfiguration); };
    // Tests presence, not content: an empty label or a token limit of 0 still counts as a test
    // value.
    const bool noTestValues = !s.testingAssistantLabel && !s.testingMaximumOutputTokens && !s.testingSwitches.anyOn();

    // A rollout profile runs only on the newest interactive profile, with
    // nothing of a testing setup.
    if (s.nativeOptimizationProfile) {
        // An unset optional compares unequal to a case, so a rollout profile without an
        // interactive profile is refused too.
        if (s.interactiveAssistantProfile != P::claudeSonnetOCRV2) refuse();
        if (s.testingIdentityProvider || s.previewAssistantAPIBaseURL || !noTestValues) refuse();
    } else if (s.interactiveAssistantProfile) {
        // An interactive profile alone still refuses the testing provider
        // and preview service.
        if (s.testingIdentityProvider || s.previewAssistantAPIBaseURL) refuse();
    }
    // Both services over HTTPS, the sign-in one as a bare origin.
    if (!ManagedServiceURLPolicy::validHTTPS(s.cognitoOrigin, true)) refuse();
    // Unlike the sign-in origin, the API address may carry a path.
    if (!ManagedServiceURLPolicy::validHTTPS(s.apiBaseURL, false)) refuse();
    // A plain client identifier.
    if (s.clientID.empty() || s.clientID.size() > maximumClientIDBytes) refuse();
    // With the size test above, this leaves 1 to 128 ASCII letters and digits.
    for (char c : s.clientID) {
        if (!isASCIIAlphanumeric(c)) refuse();
    }
    // No testing identity provider.
    if (s.testingIdentityProvider) refuse();
    // The release callback, exactly.
    if (s.callbackURL.string() != callbackURLString) refuse();
    // Neither service on a testing host.
    if (ManagedServiceURLPolicy::validTestingOrigin(s.cognitoOrigin)) refuse();
    if (ManagedServiceURLPolicy::validTestingAPI(s.apiBaseURL)) refuse();
    // No test label, token limit or switch, whatever the profiles.
    if (!noTestValues) refuse();
    // No preview service.
    if (s.previewAssistantAPIBaseURL) refuse();
    // The constructor checks nothing itself, so a new rule must come before this line.
    return ManagedServiceConfiguration(s);
}

// Expects settings that `make` has accepted. Testing values are set to their off state instead of
// being copied, the assistant address is taken from the API base URL, and the provider is fixed to
// Google.
ManagedServiceConfiguration::ManagedServiceConfiguration(const ManagedServiceSettings& s)
    : cognitoOrigin_(s.cognitoOrigin), clientID_(s.clientID), callbackURL_(s.callbackURL), apiBaseURL_(s.apiBaseURL),
      assistantAPIBaseURL_(s.apiBaseURL), testingAssistantLabel_(std::nullopt),
      testingMaximumOutputTokens_(std::nullopt), testingSwitches_(), nativeOptimizationProfile_(s.nativeOptimizationProfile),
      identityProvider_(ManagedIdentityProvider::google), interactiveAssistantProfile_(s.interactiveAssistantProfile) {}

// `make` accepts only the release callback, which differs from the testing one, so the first
// comparison already fails for an accepted configuration.
bool ManagedServiceConfiguration::isTestingEnvironment() const {
    return callbackURL_.string() == testingCallbackURL && ManagedServiceURLPolicy::validTestingOrigin(cognitoOrigin_) &&
           ManagedServiceURLPolicy::validTestingAPI(apiBaseURL_);
}

// Depends on the interactive profile alone, not on a rollout profile. With no interactive profile
// both comparisons are false.
bool ManagedServiceConfiguration::usesScopedStartupOptimizations() const noexcept {
    return interactiveAssistantProfile_ == ManagedInteractiveAssistantProfile::claudeSonnetOCRV1 ||
           interactiveAssistantProfile_ == ManagedInteractiveAssistantProfile::claudeSonnetOCRV2;
}

// The profile is tested before it is dereferenced, so having no rollout profile means the feature
// is off. The switch compares positions: `recordingReliabilityV1` is 0 and gives false, while
// `screenContextV1` is 1 and gives true, as do the later cases.
bool ManagedServiceConfiguration::usesScreenFollowUp() const noexcept {
    return nativeOptimizationProfile_ && ManagedOptimizationSwitches::usesScreenFollowUp(*nativeOptimizationProfile_);
}

// Starts one case after screen follow-up, at `transcriptFlowV1`. The background transcript writer
// returns this same answer, so the two cannot be switched apart here.
bool ManagedServiceConfiguration::usesTranscriptFreshness() const noexcept {
    return nativeOptimizationProfile_ &&
           ManagedOptimizationSwitches::usesTranscriptFreshness(*nativeOptimizationProfile_);
}

// On from `latencyFlowV8`, one case before screen drawing: under that profile the pointer is on
// and drawing is still off.
bool ManagedServiceConfiguration::usesScreenPointer() const noexcept {
    return nativeOptimizationProfile_ && ManagedOptimizationSwitches::usesScreenPointer(*nativeOptimizationProfile_);
}

bool ManagedServiceConfiguration::usesScreenDrawing() const noexcept {
    return nativeOptimizationProfile_ && ManagedOptimizationSwitches::usesScreenDrawing(*nativeOptimizationProfile_);
}

// On from `latencyFlowV7`, so a configuration with the screen pointer or drawing has the recap as
// well.
bool ManagedServiceConfiguration::usesMeetingRecap() const noexcept {
    return nativeOptimizationProfile_ && ManagedOptimizationSwitches::usesMeetingRecap(*nativeOptimizationProfile_);
}

// `make` already ties a rollout profile to `claudeSonnetOCRV2`, so for an accepted configuration
// the second test follows from the first. It states the rule here without leaning on the factory.
bool ManagedServiceConfiguration::screenContextIdentifierApplies() const noexcept {
    return usesScreenFollowUp() && interactiveAssistantProfile_ == ManagedInteractiveAssistantProfile::claudeSonnetOCRV2;
}

// The order matters, because the first two conditions can hold together. With `screenContextV1`
// and `claudeSonnetOCRV2` the result is the screen-context identifier, not the profile's own. With
// `recordingReliabilityV1` it is the profile's own, and with no profile at all it is
// "managed-default".
std::string ManagedServiceConfiguration::frozenInteractiveConfigurationIdentifier() const {
    if (screenContextIdentifierApplies()) return std::string(screenContextConfigurationIdentifier);
    if (interactiveAssistantProfile_) return configurationIdentifier(*interactiveAssistantProfile_);
    return std::string(defaultConfigurationIdentifier);
}

// The screen-context identifier is settled first and never reaches the profile rules. The default
// identifier is accepted whatever the profiles are, so requests frozen before a profile was
// configured can still be continued.
bool ManagedServiceConfiguration::acceptsFrozenAssistantConfiguration(std::string_view identifier) const {
    if (identifier == screenContextConfigurationIdentifier) return screenContextIdentifierApplies();
    if (identifier == defaultConfigurationIdentifier) return true;
    return interactiveAssistantProfile_ && acceptsFrozenConfiguration(*interactiveAssistantProfile_, identifier);
}

std::optional<ManagedInteractiveAssistantProfile>
ManagedServiceConfiguration::frozenInteractiveProfile(std::string_view identifier) const {
    // Answers with the profile that the request was frozen under, not the current one. Without an
    // interactive profile the result is nullopt even for "managed-default", which the check above
    // accepts, so nullopt here does not by itself mean the identifier was refused.
    if (identifier == screenContextConfigurationIdentifier) {
        if (screenContextIdentifierApplies()) return ManagedInteractiveAssistantProfile::claudeSonnetOCRV2;
        return std::nullopt;
    }
    if (!interactiveAssistantProfile_) return std::nullopt;
    return frozenProfile(*interactiveAssistantProfile_, identifier);
}

bool ManagedServiceConfiguration::usesScreenFollowUpForFrozenConfiguration(std::string_view identifier) const {
    // Both parts are needed: the request must have been frozen with screen context, and the
    // present configuration must still support it. A request frozen under a plain profile
    // identifier gives false even when the feature is now on.
    return identifier == screenContextConfigurationIdentifier && screenContextIdentifierApplies();
}

} // namespace nimbra

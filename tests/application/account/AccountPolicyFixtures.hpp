/*
 * Builds account values for tests: a service configuration that varies by sign-in origin and
 * client ID, and a stored session tied to a configuration through its ID. Everything else is
 * fixed, so equal arguments give equal field values.
 */
#pragma once

#include <string>

#include "application/account/StoredAccountSession.hpp"
#include "domain/Account.hpp"
#include "foundation/URL.hpp"

namespace nimbra::testing {

// Dereferences the parse result unchecked, so the text must be one that URL::parse accepts.
inline URL testURL(const std::string& text) { return *URL::parse(text); }

// A production-shaped configuration whose sign-in origin is `origin`.
inline ManagedServiceConfiguration accountConfiguration(const std::string& origin = "https://idp.nimbra.test",
                                                        const std::string& clientID = "client42") {
    return ManagedServiceConfiguration::make(ManagedServiceSettings{
        .cognitoOrigin = testURL(origin),
        .clientID = clientID,
        .callbackURL = testURL("nimbra://auth/callback"),
        .apiBaseURL = testURL("https://api.nimbra.test/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile = std::nullopt,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = std::nullopt,
    });
}

// A session that passes every stored-session rule.
inline StoredAccountSession validSession(const std::string& configurationID, const std::string& suffix = "1") {
    StoredAccountSession s;
    s.configurationID = configurationID;
    s.accessToken = "access-" + suffix;
    s.refreshToken = "refresh-" + suffix;
    s.expiresAt = Date{800'000'000};
    s.profile = AccountProfile{"subject-" + suffix, "user" + suffix + "@example.com", "User " + suffix};
    return s;
}

} // namespace nimbra::testing

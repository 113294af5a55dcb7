// The identity provider forgets the authorization codes it has no more use
// for: a redeemed one at once, an expired one when the next is issued, the
// oldest past a small number; and what issuing walks stays that small
// however many codes came before.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Clock.hpp"
#include "foundation/Crypto.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/identity/IdentityProviderServer.hpp"

namespace nimbra::services::identitycodestest {
namespace {

using namespace std::chrono_literals;

const std::string verifier(64, 'c');

std::string codeIn(const std::string& location) {
    const std::size_t start = location.find("code=");
    if (start == std::string::npos) return {};
    return location.substr(start + 5, location.find('&', start) - start - 5);
}

std::size_t ignoreBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

long redeem(const IdentityProviderServer& idp, const std::string& code) {
    CURL* easy = curl_easy_init();
    const std::string url = "https://localhost:" + std::to_string(idp.port()) + "/oauth2/token";
    const std::string form = "grant_type=authorization_code&client_id=client42&code=" + code +
                             "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_verifier=" + verifier;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, CertificateAuthority::shared().certificateFile().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return status;
}

const std::string target = "/oauth2/authorize?response_type=code&client_id=client42"
                           "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256"
                           "&code_challenge=" + crypto::base64URLEncode(crypto::sha256(verifier)) + "&state=s";

TEST(IdentityProviderCodesTest, ForgetsRedeemedAndExpiredCodes) {
    ManualClock clock(Date::fromUnixSeconds(1'800'000'000));
    IdentityProviderServer idp({.codeLifetime = 60s, .clock = &clock});
    const std::string first = codeIn(idp.authorizeLocation(target));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(codeIn(idp.authorizeLocation(target)).empty());
    EXPECT_EQ(idp.outstandingCodesForTesting(), 4u);

    // Redeemed: gone, and a second try is refused as before.
    EXPECT_EQ(redeem(idp, first), 200);
    EXPECT_EQ(idp.outstandingCodesForTesting(), 3u);
    EXPECT_EQ(redeem(idp, first), 400);

    // Expired: gone once the next code is issued.
    clock.advance(61s);
    const std::string fresh = codeIn(idp.authorizeLocation(target));
    EXPECT_EQ(idp.outstandingCodesForTesting(), 1u);
    EXPECT_EQ(redeem(idp, fresh), 200);
    EXPECT_EQ(idp.outstandingCodesForTesting(), 0u);
}

// Past the bound the oldest code goes: it is refused as an expired one is,
// while the newest are redeemed as ever.
TEST(IdentityProviderCodesTest, KeepsOnlyTheNewestCodes) {
    ManualClock clock(Date::fromUnixSeconds(1'800'000'000));
    IdentityProviderServer idp({.codeLifetime = 300s, .clock = &clock});
    constexpr std::size_t bound = IdentityProviderServer::maximumLiveCodes;
    std::vector<std::string> issued;
    for (std::size_t i = 0; i < bound + 2; ++i) issued.push_back(codeIn(idp.authorizeLocation(target)));
    EXPECT_EQ(idp.outstandingCodesForTesting(), bound);
    EXPECT_EQ(redeem(idp, issued[0]), 400);
    EXPECT_EQ(redeem(idp, issued[1]), 400);
    EXPECT_EQ(redeem(idp, issued[2]), 200);
    EXPECT_EQ(redeem(idp, issued.back()), 200);
    // The bound counts the newest codes issued, redeemed ones among them: two
    // more push out the redeemed issued[2] and the waiting issued[3].
    for (int i = 0; i < 2; ++i) issued.push_back(codeIn(idp.authorizeLocation(target)));
    EXPECT_EQ(redeem(idp, issued[3]), 400);
    EXPECT_EQ(redeem(idp, issued[4]), 200);
}

// What issuing walks (the codes, and the codes by age) stays within the
// bound however many codes came before, redeemed or not: 20,000 issues,
// every tenth code redeemed, and the tables never hold more than the newest
// `maximumLiveCodes`. Counted in entries held, the one measure a loaded
// machine cannot blur; the time an issue takes is bench/SignInCodesBench's.
// Keeping every live code made the tables (and each issue's walk over them)
// grow with the codes issued.
TEST(IdentityProviderCodesTest, WhatIssuingWalksStaysWithinTheBoundAfterManyCodes) {
    ManualClock clock(Date::fromUnixSeconds(1'800'000'000));
    IdentityProviderServer idp({.codeLifetime = 300s, .clock = &clock});
    constexpr std::size_t bound = IdentityProviderServer::maximumLiveCodes;
    constexpr int many = 20'000;
    std::size_t most = 0;
    int redeemed = 0;
    for (int i = 0; i < many; ++i) {
        const std::string code = codeIn(idp.authorizeLocation(target));
        ASSERT_FALSE(code.empty());
        // A few redeemed on the way, through the token endpoint as the app
        // does (a redeemed code leaves the codes, not the codes by age).
        if (i % 2'000 == 0) redeemed += redeem(idp, code) == 200 ? 1 : 0;
        most = std::max(most, idp.codesKeptForTesting());
    }
    EXPECT_EQ(redeemed, many / 2'000);
    EXPECT_LE(most, bound) << "issuing " << many << " codes kept up to " << most << " entries";
    EXPECT_EQ(idp.outstandingCodesForTesting(), bound);

    // The whole lot expires: the next issue forgets them all.
    clock.advance(301s);
    ASSERT_FALSE(codeIn(idp.authorizeLocation(target)).empty());
    EXPECT_EQ(idp.codesKeptForTesting(), 1u);
    EXPECT_EQ(idp.outstandingCodesForTesting(), 1u);
}

} // namespace
} // namespace nimbra::services::identitycodestest

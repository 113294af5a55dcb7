// The identity provider transport: what it refuses before the wire, and what
// it makes of the provider's replies.

#include <gtest/gtest.h>

#include <future>
#include <string_view>
#include <type_traits>
#include <thread>

#include "adapters/account/AccountServiceFixture.hpp"
#include "adapters/account/CognitoAccountReplies.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::curlaccountoauthtransporttest {
namespace {

using Code = AccountAuthFailure::Code;
using testing::IdentityFault;
using Fault = testing::IdentityFault::Kind;

// Adds a revocation request that the transport admits as it stands, so each test can alter one
// part of it or script the provider's answer to it.
class CurlAccountOAuthTransportTest : public testing::AccountServiceFixture {
protected:
    AccountOAuthRequest revoke() { return CognitoAccountReplies::revocationRequest(configuration, "refresh-x"); }
};

// Each row spoils one part of an admissible request and must fail with invalidConfiguration. The
// empty request log afterwards proves that the refusal came from the transport and not from the
// provider. The same request at its size limits must then get through.
TEST_F(CurlAccountOAuthTransportTest, RefusesEverythingButTheThreeEndpointsBeforeTheWire) {
    using Change = std::function<void(AccountOAuthRequest&)>;
    const URL origin = testing::testURL("https://idp.nimbra.test");
    // The method belongs to the endpoint: the revocation request turned into a GET is refused, and
    // so is its unchanged POST when aimed at userInfo. The size rows each go one past a limit, for
    // example 16,385 bytes against the 16,384 sent below.
    const std::vector<std::pair<const char*, Change>> rows{
        {"query", [&](auto& r) { r.url = testing::testURL("https://idp.nimbra.test/oauth2/revoke?x=1"); }},
        {"fragment", [&](auto& r) { r.url = testing::testURL("https://idp.nimbra.test/oauth2/revoke#x"); }},
        {"one more character", [&](auto& r) { r.url = testing::testURL("https://idp.nimbra.test/oauth2/revokex"); }},
        {"other origin", [&](auto& r) { r.url = testing::testURL("https://evil.test/oauth2/revoke"); }},
        {"user", [&](auto& r) { r.url = testing::testURL("https://u@idp.nimbra.test/oauth2/revoke"); }},
        {"GET to revoke", [](auto& r) { r.method = "GET"; }},
        {"POST to userInfo",
         [&](auto& r) { r.url = origin.appendingPathComponent("oauth2/userInfo"); }},
        {"29 seconds", [](auto& r) { r.timeout = std::chrono::seconds(29); }},
        {"16,385-byte body", [](auto& r) { r.body = std::string(16'385, 'b'); }},
        {"17 headers", [](auto& r) { r.headers.resize(17, {"X-A", "1"}); }},
        {"8,193-byte header value", [](auto& r) { r.headers.push_back({"X-A", std::string(8'193, 'v')}); }},
    };
    for (const auto& [name, change] : rows) {
        AccountOAuthRequest request = revoke();
        change(request);
        EXPECT_EQ(failureOf(transport->send(request, CancellationToken())), Code::invalidConfiguration) << name;
    }
    EXPECT_TRUE(idp.requests().empty());

    // The limits themselves are sent.
    AccountOAuthRequest atLimit = revoke();
    atLimit.body = std::string(16'384, 'b');
    atLimit.headers.resize(16, {"X-A", "v"});
    // The body is just filler, so the provider answers 400. Getting that status back instead of an
    // exception shows that the request went out.
    EXPECT_EQ(pool.run(transport->send(atLimit, CancellationToken())).status, 400);

    // No origin: nothing is admitted.
    CurlAccountOAuthTransport unconfigured(engine, {});
    EXPECT_EQ(failureOf(unconfigured.send(revoke(), CancellationToken())), Code::invalidConfiguration);
}

TEST_F(CurlAccountOAuthTransportTest, RepliesAndFailures) {
    struct Row {
        const char* name;
        IdentityFault fault;
        std::optional<Code> failure; // none: the status comes back
        int status;
    };
    // The text around the padding takes 10 bytes, 8 for {"pad":" and 2 for "}, so the whole body
    // comes to exactly 65,536 bytes, the largest that is accepted.
    std::string exactly(65'536 - 10, 'p');
    // The transport passes an error status such as 500 back as a reply and leaves its meaning to
    // the caller. It fails by itself on a redirect, an oversized body or a lost connection.
    const std::vector<Row> rows{
        {"500 is a reply", IdentityFault::statusReply("revoke", 500), std::nullopt, 500},
        {"65,536 bytes are a reply",
         IdentityFault::of(Fault::exactBody, "revoke", "{\"pad\":\"" + exactly + "\"}"), std::nullopt, 200},
        {"65,537 bytes", IdentityFault::of(Fault::oversizedBody, "revoke"), Code::invalidResponse, 0},
        {"302 is not followed", IdentityFault::of(Fault::redirect, "revoke"), Code::invalidResponse, 0},
        {"dropped", IdentityFault::of(Fault::drop, "revoke"), Code::network, 0},
    };
    for (const Row& row : rows) {
        idp.scriptFaults({row.fault});
        if (row.failure) {
            EXPECT_EQ(failureOf(transport->send(revoke(), CancellationToken())), *row.failure) << row.name;
        } else {
            const AccountOAuthResponse response = pool.run(transport->send(revoke(), CancellationToken()));
            EXPECT_EQ(response.status, row.status) << row.name;
        }
    }
    // The redirect target was never asked for.
    for (const auto& r : idp.requests()) EXPECT_EQ(r.target.find("elsewhere"), std::string::npos);
}

TEST_F(CurlAccountOAuthTransportTest, CancellationWhileStalledEndsAtOnce) {
    idp.scriptFaults({IdentityFault::of(Fault::stall, "revoke")});
    CancellationToken token;
    auto sending = std::async(std::launch::async, [&] {
        try {
            pool.run(transport->send(revoke(), token));
        } catch (const AccountAuthFailure& failure) {
            return failure.code();
        }
        // Reached if the send returns without a failure. Any code other than cancelled would do,
        // since the comparison below must then fail.
        return Code::network;
    });
    // The request has to be at the provider before the cancel, so that a stalled exchange is
    // interrupted and not one that has not started.
    ASSERT_TRUE(idp.waitForRequests(1));
    const auto start = std::chrono::steady_clock::now();
    token.cancel();
    EXPECT_EQ(sending.get(), Code::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(CognitoAccountRepliesTest, TokenReplyRules) {
    // The lifetime is pasted in unquoted, so a row can pass a number such as 1.5. Extra members
    // must bring their own leading comma.
    const auto body = [](std::string type, std::string expires, std::string extra = "") {
        return R"({"access_token":"acc","token_type":")" + type + R"(","expires_in":)" + expires + extra + "}";
    };
    const auto code = [](int status, std::string b) -> std::optional<Code> {
        try {
            CognitoAccountReplies::tokenReply({status, std::move(b)});
            return std::nullopt;
        } catch (const AccountAuthFailure& failure) {
            return failure.code();
        }
    };
    EXPECT_EQ(code(200, body("Bearer", "60")), std::nullopt);
    EXPECT_EQ(code(200, body("BEARER", "86400")), std::nullopt);
    EXPECT_EQ(code(200, body("Bearer", "1.5")), Code::invalidResponse);
    EXPECT_EQ(code(200, body("Bearer", "60", R"(,"refresh_token":"a b")")), Code::invalidResponse);
    // A null refresh token counts as absent, while one containing a space spoils the whole reply.
    EXPECT_EQ(code(200, body("Bearer", "60", R"(,"refresh_token":null)")), std::nullopt);
    std::string padded = body("Bearer", "60", R"(,"pad":")");
    // Inserts the filler and its closing quote before the final brace. The filler is 65,536 minus
    // the current size minus 1 for the quote, so the total is exactly 65,536. One more space is
    // still valid JSON, so the refusal below is due to length.
    padded.insert(padded.size() - 1, std::string(65'536 - padded.size() - 1, 'p') + "\"");
    ASSERT_EQ(padded.size(), 65'536u);
    EXPECT_EQ(code(200, padded), std::nullopt);
    EXPECT_EQ(code(200, padded + " "), Code::invalidResponse);

    // The status must be 400 and the error must match in exact case. A body that is not JSON gives
    // false instead of throwing.
    EXPECT_TRUE(CognitoAccountReplies::invalidGrant({400, R"({"error":"invalid_grant"})"}));
    EXPECT_FALSE(CognitoAccountReplies::invalidGrant({400, R"({"error":"Invalid_grant"})"}));
    EXPECT_FALSE(CognitoAccountReplies::invalidGrant({401, R"({"error":"invalid_grant"})"}));
    EXPECT_FALSE(CognitoAccountReplies::invalidGrant({400, "not json"}));

    EXPECT_EQ(CognitoAccountReplies::userInfoProfile({200, R"({"sub":"s"})"}),
              (AccountProfile{"s", std::nullopt, std::nullopt}));

    // A reply holds the tokens: neither it nor its refresh token can become
    // a log field.
    using Reply = CognitoAccountReplies::TokenReply;
    // The second pair of parentheses keeps the commas between the template arguments from
    // splitting the macro's argument.
    EXPECT_FALSE((std::is_constructible_v<log::Field, std::string_view, const Reply&>));
    EXPECT_FALSE((std::is_constructible_v<log::Field, std::string_view,
                                          const decltype(Reply::refreshToken)::value_type&>));
    const Reply reply = CognitoAccountReplies::tokenReply({200, body("Bearer", "60", R"(,"refresh_token":"r-1")")});
    ASSERT_TRUE(reply.refreshToken);
    EXPECT_EQ(reply.refreshToken->value(), "r-1");
}

} // namespace
} // namespace nimbra::curlaccountoauthtransporttest

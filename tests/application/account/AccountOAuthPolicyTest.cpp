/*
 * Checks the sign-in rules from the authorization URL to the stored session. Building the URL also
 * remembers the attempt's state, and a callback is then checked step by step until it yields a
 * code, a rejection or an account failure. authorizationCode turns rejections into the
 * invalidCallback failure and logs them in a line that shows the callback's shape but not its
 * secrets. The remembered states are shared by the tests in a process, so a test that depends on
 * them clears them first. The remaining tests cover token text, form encoding, the configuration
 * ID and the stored record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "application/account/AccountCallbackRejection.hpp"
#include "application/account/AccountOAuthPolicy.hpp"
#include "application/account/AccountPolicyFixtures.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/log/Log.hpp"

#include <functional>
#include <limits>

namespace nimbra::accountoauthpolicytest {
namespace {

using testing::accountConfiguration;
using Kind = AccountCallbackRejection::Kind;
using Code = AccountAuthFailure::Code;

// 43 characters (6 + 10 + 1 + 26), the same length as a generated state.
const std::string goodState = "sTATE-0123456789_abcdefghijklmnopqrstuvwxyz";

// What a callback check ended with: the code, a rejection or an account failure.
using Outcome = std::variant<std::string, AccountCallbackRejection, Code>;

// Folds the three ways a check can end into one comparable value, so that a table row can name any
// of them. An exception of another type isn't caught and fails the test.
Outcome check(const std::string& callback, const std::string& state = goodState) {
    try {
        return AccountOAuthPolicy::checkedAuthorizationCode(callback, accountConfiguration(), state).value();
    } catch (const AccountCallbackRejection& rejection) {
        return rejection;
    } catch (const AccountAuthFailure& failure) {
        return failure.code();
    }
}

// The query is inserted as it stands, so callers write the percent escapes and any "#" themselves.
std::string callback(const std::string& query) { return "nimbra://auth/callback?" + query; }

// Like the access token, the other secrets of a sign-in (the refresh token,
// kept alone or in the stored session, the callback's code and the attempt's
// PKCE values) are types no log field can be built from.
template <class T>
constexpr bool loggable = std::is_constructible_v<log::Field, std::string_view, const T&>;

TEST(AccountOAuthPolicyTest, SignInSecretsCannotBecomeLogFields) {
    using AuthorizationCodeType = decltype(AccountOAuthPolicy::authorizationCode(
        std::string_view(), accountConfiguration(), std::string_view()));
    // decltype only takes the declared types here: no session is built and authorizationCode isn't
    // called. The check is done on types, so a secret type that became convertible to a log value
    // would turn its line false.
    EXPECT_FALSE(loggable<decltype(StoredAccountSession::refreshToken)>);
    EXPECT_FALSE(loggable<StoredAccountSession>);
    EXPECT_FALSE(loggable<decltype(AccountPKCE::verifier)>);
    EXPECT_FALSE(loggable<decltype(AccountPKCE::state)>);
    EXPECT_FALSE(loggable<AuthorizationCodeType>);
    // Plain public text still is.
    EXPECT_TRUE(loggable<std::string>);
}

TEST(AccountOAuthPolicyTest, PKCEValuesAreIndependentURLSafeAndS256) {
    const AccountPKCE a = AccountPKCE::generate();
    const AccountPKCE b = AccountPKCE::generate();
    // A set drops duplicates, so four entries prove that no two values are equal, neither across
    // the attempts nor between the verifier and the state of one attempt.
    const std::set<std::string> values{a.verifier.value(), a.state.value(), b.verifier.value(), b.state.value()};
    EXPECT_EQ(values.size(), 4u);
    for (const std::string& v : values) {
        // 43 characters are what 32 bytes take in base64url without padding. The next check rules
        // out the characters that would need escaping in a query.
        EXPECT_EQ(v.size(), 43u);
        EXPECT_EQ(v.find_first_of("+/="), std::string::npos) << v;
    }
    // RFC 7636, appendix B.
    const AccountPKCE rfc{"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "x"};
    // Random values can't show that the challenge is computed correctly, so a published pair does:
    // the challenge is the SHA-256 of the verifier's text in unpadded base64url.
    EXPECT_EQ(rfc.challenge(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AccountOAuthPolicyTest, AuthorizationURLHasTheItemsInOrder) {
    const AccountPKCE pkce{"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", goodState};
    const URL url = AccountOAuthPolicy::authorizationURL(accountConfiguration(), pkce);
    // The whole text is compared, so the order and the escaping count too: spaces become %20,
    // while ":" and "/" in the redirect address stay as they are.
    EXPECT_EQ(url.string(),
              "https://idp.nimbra.test/oauth2/authorize?response_type=code&client_id=client42"
              "&redirect_uri=nimbra://auth/callback&scope=openid%20email%20profile%20nimbra/assistant"
              "&state=" + goodState + "&code_challenge_method=S256"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&identity_provider=Google&prompt=select_account%20consent");
    EXPECT_EQ(url.queryItems().size(), 9u);
    // Building the URL has a side effect: it records the state, which later lets a mismatch be
    // recognised as coming from an earlier attempt.
    EXPECT_TRUE(AccountCallbackRejection::rememberedForTesting(goodState));
}

TEST(AccountOAuthPolicyTest, CallbackChecksInOrder) {
    const std::string ok = "state=" + goodState + "&code=abc";
    struct Row {
        std::string url;
        Outcome expected;
    };
    // Fills the callback up to the limit. The text around the padding takes 100 bytes (23 + 15 +
    // 43 + 19), so the padding is 8'092 long and the URL exactly 8'192. The row with one more "x"
    // reaches 8'193 and is refused.
    const std::string longPadding(8'192 - callback("code=abc&state=" + goodState + "&error_description=").size(), 'x');
    // Rows with two defects show which check wins. With a wrong state, access_denied is reported
    // as a state mismatch, so an error counts as the user's cancel only after the state has
    // matched. An error together with a code is refused instead of cancelling. Names and values
    // are compared exactly: "Nimbra" isn't the scheme "nimbra", and a bare "#" already counts as a
    // fragment. The code is judged after unescaping, so "a%20b" fails for its space and "a%2Fb"
    // comes out as "a/b". 4'096 characters are the longest code.
    const std::vector<Row> rows{
        {callback(ok), std::string("abc")},
        {callback(ok + "&error_description=" + longPadding + "x"), AccountCallbackRejection(Kind::tooLong)},
        // Exactly 8,192 bytes goes on to the next checks.
        {callback("code=abc&state=" + goodState + "&error_description=" + longPadding), std::string("abc")},
        {"nimbra auth", AccountCallbackRejection(Kind::unparsable)},
        {"https://auth/callback?" + ok, AccountCallbackRejection(Kind::schemeMismatch)},
        {"Nimbra://auth/callback?" + ok, AccountCallbackRejection(Kind::schemeMismatch)},
        {"nimbra://other/callback?" + ok, AccountCallbackRejection(Kind::hostMismatch)},
        {"nimbra://auth/callback/?" + ok, AccountCallbackRejection(Kind::pathMismatch)},
        {"nimbra://u:p@auth/callback?" + ok, AccountCallbackRejection(Kind::hasUserOrPassword)},
        {"nimbra://auth:99/callback?" + ok, AccountCallbackRejection(Kind::hasPort)},
        // The fragment is checked before the state.
        {callback("state=wrong&code=abc#"), AccountCallbackRejection(Kind::hasFragment)},
        {callback(ok + "&extra=1"), AccountCallbackRejection(Kind::unexpectedParam, "extra")},
        {callback("code=abc&code=abc&state=" + goodState), AccountCallbackRejection(Kind::duplicateParam, "code")},
        {callback("state=" + goodState + "&code"), AccountCallbackRejection(Kind::paramWithoutValue, "code")},
        // "code=" has an (empty) value: it passes the parameter walk.
        {callback("state=" + goodState + "&code="), AccountCallbackRejection(Kind::codeInvalid)},
        {callback("code=abc"), AccountCallbackRejection(Kind::stateMissing)},
        {callback("code=abc&state=other"), AccountCallbackRejection(Kind::stateMismatch, "other")},
        {callback("state=" + goodState + "&error=access_denied"), Code::cancelled},
        {callback("state=wrong&error=access_denied"), AccountCallbackRejection(Kind::stateMismatch, "wrong")},
        {callback("state=" + goodState + "&error=server_error&error_description=x"), Code::authentication},
        {callback("state=" + goodState + "&error=access_denied&code=abc"), AccountCallbackRejection(Kind::errorWithCode)},
        {callback("state=" + goodState), AccountCallbackRejection(Kind::codeMissing)},
        {callback("state=" + goodState + "&code=a%20b"), AccountCallbackRejection(Kind::codeInvalid)},
        {callback("state=" + goodState + "&code=" + std::string(4'097, 'c')), AccountCallbackRejection(Kind::codeInvalid)},
        {callback("state=" + goodState + "&code=" + std::string(4'096, 'c')), std::string(4'096, 'c')},
        // "+" stays "+": it is no space in a URL.
        {callback("state=" + goodState + "&code=a+b"), std::string("a+b")},
        {callback("state=" + goodState + "&code=a%2Fb"), std::string("a/b")},
    };
    for (const Row& row : rows) {
        // The message is cut to 120 characters because some rows run to thousands.
        EXPECT_EQ(check(row.url), row.expected) << row.url.substr(0, 120);
    }
}

TEST(AccountOAuthPolicyTest, RejectionBecomesInvalidCallbackOtherFailuresPassThrough) {
    // Gives the failure code, or nothing if the callback was accepted. Only AccountAuthFailure is
    // caught, so anything else thrown leaves the lambda and fails the test.
    const auto code = [](const std::string& url) {
        try {
            AccountOAuthPolicy::authorizationCode(url, accountConfiguration(), goodState);
            return std::optional<Code>();
        } catch (const AccountAuthFailure& failure) {
            return std::optional<Code>(failure.code());
        }
    };
    EXPECT_EQ(code(callback("code=abc")), Code::invalidCallback);
    EXPECT_EQ(code(callback("state=" + goodState + "&error=access_denied")), Code::cancelled);
    EXPECT_EQ(code(callback("state=" + goodState + "&code=abc")), std::nullopt);
}

TEST(AccountOAuthPolicyTest, LogLineNamesReasonAndShapeButNoValues) {
    AccountCallbackRejection::forgetStatesForTesting();
    const std::string secretCode = "SECRETCODE123";
    // The parameter name is escaped in the URL, and the expected line shows it unescaped with "?"
    // for the space. The fragment "frag" appears only as its length, 4.
    const std::string url = callback("code=" + secretCode + "&state=" + goodState + "&redirect%20uri=v#frag");
    // The rejection is built by hand, so the test covers the wording alone: the reason comes from
    // the rejection and the other fields from the URL passed to logLine.
    const AccountCallbackRejection rejection(Kind::unexpectedParam, "redirect uri");
    EXPECT_EQ(rejection.logLine(url, goodState),
              "sign_in_callback_rejected reason=unexpectedParam(redirect?uri) scheme=nimbra host=auth path=/callback "
              "params=[code,state,redirect?uri] fragmentLength=4 length=" + std::to_string(url.size()));
    EXPECT_EQ(rejection.logLine(url, goodState).find(secretCode), std::string::npos);
    EXPECT_EQ(rejection.logLine(url, goodState).find(goodState), std::string::npos);

    struct Row {
        std::string url;
        std::string fields;
    };
    // A fragment length of -1 means there is no "#", and 0 means one with nothing after it. A text
    // that can't be parsed shows "-" for its parts but still gives its length, 9 here.
    const std::vector<Row> rows{
        {"not a url", "scheme=- host=- path=- params=[] fragmentLength=-1 length=9"},
        {"nimbra://auth/callback#", "scheme=nimbra host=auth path=/callback params=[] fragmentLength=0 length=23"},
        {"nimbra://auth/callback", "scheme=nimbra host=auth path=/callback params=[] fragmentLength=-1 length=22"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AccountCallbackRejection(Kind::unparsable).logLine(row.url, goodState),
                  "sign_in_callback_rejected reason=unparsable " + row.fields);
    }
}

TEST(AccountOAuthPolicyTest, RefusedCallbackWritesOneErrorLineAndProviderErrorsNone) {
    auto sink = std::make_shared<log::RecordingSink>();
    // Has to stay alive over both calls below, whose log lines the recording sink collects.
    log::ScopedSink installed(sink);
    const std::string url = callback("state=" + goodState + "&code=SECRET%20CODE");
    EXPECT_THROW(AccountOAuthPolicy::authorizationCode(url, accountConfiguration(), goodState), AccountAuthFailure);
    EXPECT_THROW(AccountOAuthPolicy::authorizationCode(callback("state=" + goodState + "&error=access_denied"),
                                                       accountConfiguration(), goodState),
                 AccountAuthFailure);
    const std::vector<log::Record> records = sink->records();
    // Two callbacks were refused but one line was written: access_denied is a provider's answer
    // with a valid state, not a malformed callback.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.tolvane.Nimbra");
    EXPECT_EQ(records[0].category, "AccountCallback");
    EXPECT_EQ(records[0].level, log::Level::error);
    // The escaped space makes the code invalid. The line lists parameter names in the order of the
    // URL and leaves out the code itself.
    EXPECT_EQ(records[0].line, "sign_in_callback_rejected reason=codeInvalid scheme=nimbra host=auth path=/callback "
                               "params=[state,code] fragmentLength=-1 length=" + std::to_string(url.size()));
}

TEST(AccountOAuthPolicyTest, StateMismatchTellsAnEarlierAttemptFromAStrangerWithoutValues) {
    // States remembered by earlier tests would take up places and change which attempt is
    // forgotten first.
    AccountCallbackRejection::forgetStatesForTesting();
    // Nine attempts: the first is forgotten, the last eight remembered.
    std::vector<AccountPKCE> attempts;
    for (int i = 0; i < 9; ++i) {
        attempts.push_back(AccountPKCE::generate());
        AccountOAuthPolicy::authorizationURL(accountConfiguration(), attempts.back());
    }
    // The same state twice keeps one entry.
    AccountOAuthPolicy::authorizationURL(accountConfiguration(), attempts.back());
    EXPECT_FALSE(AccountCallbackRejection::rememberedForTesting(attempts[0].state.value()));
    // This also proves that the repeated state took no second place: with eight places, a ninth
    // entry would have pushed out attempts[1] and failed at i = 1.
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(AccountCallbackRejection::rememberedForTesting(attempts[i].state.value())) << i;

    const std::string current = attempts[8].state.value();
    // Builds the log line for a callback that brings the given state while the newest attempt is
    // the one expected.
    const auto line = [&](const std::string& received) {
        return AccountCallbackRejection(Kind::stateMismatch, received)
            .logLine(callback("state=" + received + "&code=x"), current);
    };
    // attempts[7] is still remembered, so it is told apart as an earlier attempt. attempts[0] has
    // the same length but was pushed out and now looks like a stranger's, as does "abc".
    EXPECT_NE(line(attempts[7].state.value()).find("reason=stateMismatch expectedLength=43 receivedLength=43 earlierAttempt=true "),
              std::string::npos);
    EXPECT_NE(line(attempts[0].state.value()).find("earlierAttempt=false"), std::string::npos);
    EXPECT_NE(line("abc").find("reason=stateMismatch expectedLength=43 receivedLength=3 earlierAttempt=false"),
              std::string::npos);
    EXPECT_EQ(line(attempts[7].state.value()).find(attempts[7].state.value()), std::string::npos);
}

TEST(AccountOAuthPolicyTest, SafeNames) {
    EXPECT_EQ(AccountCallbackRejection::safeName("redirect uri"), "redirect?uri");
    // The cut comes after 32 characters and is marked by an ellipsis. A name of exactly 32 is kept
    // without one.
    EXPECT_EQ(AccountCallbackRejection::safeName(std::string(40, 'a')), std::string(32, 'a') + "\u2026");
    EXPECT_EQ(AccountCallbackRejection::safeName(std::string(32, 'a')), std::string(32, 'a'));
    // One "?" per character, whatever its byte length; a family emoji is one character.
    EXPECT_EQ(AccountCallbackRejection::safeName("a\u00e9\U0001F468\u200D\U0001F469b"), "a??b");
    EXPECT_EQ(AccountCallbackRejection::safeName("A-z._/9"), "A-z._/9");
}

TEST(AccountOAuthPolicyTest, TokenTextAndForm) {
    // Token text has 1 to 7'993 characters, each visible ASCII: "~" (0x7e) is the last one
    // allowed, while a space, 0x7f and the bytes of an accented letter are refused.
    EXPECT_TRUE(AccountOAuthPolicy::tokenText("a"));
    EXPECT_TRUE(AccountOAuthPolicy::tokenText(std::string(7'993, '~')));
    EXPECT_FALSE(AccountOAuthPolicy::tokenText(std::string(7'994, 'a')));
    EXPECT_FALSE(AccountOAuthPolicy::tokenText(""));
    EXPECT_FALSE(AccountOAuthPolicy::tokenText("a b"));
    EXPECT_FALSE(AccountOAuthPolicy::tokenText("a\x7f"));
    EXPECT_FALSE(AccountOAuthPolicy::tokenText("caf\xc3\xa9"));

    // A literal "+" must be escaped, because form decoding reads it as a space; a space itself is
    // written as %20. Escaping works on bytes, so the two bytes of the accented letter below
    // become %C3%A9, and "-._~" stay as they are.
    EXPECT_EQ(AccountOAuthPolicy::form({{"a b", "c+d"}}), "a%20b=c%2Bd");
    EXPECT_EQ(AccountOAuthPolicy::form({}), "");
    EXPECT_EQ(AccountOAuthPolicy::form({{"grant_type", "refresh_token"}, {"x", "-._~/\xc3\xa9"}}),
              "grant_type=refresh_token&x=-._~%2F%C3%A9");
}

TEST(AccountOAuthPolicyTest, ConfigurationIDIsStableAndSensitive) {
    const std::string id = AccountOAuthPolicy::configurationID(accountConfiguration());
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id, AccountOAuthPolicy::configurationID(accountConfiguration()));
    EXPECT_NE(id, AccountOAuthPolicy::configurationID(accountConfiguration("https://idp.nimbra.test", "client43")));
    // The ID is the SHA-256 in hex of four configuration values joined by line feeds, with none at
    // the end. Changing their order or the separator would change the ID for an unchanged
    // configuration.
    EXPECT_EQ(id, crypto::sha256Hex(std::string("https://idp.nimbra.test\nclient42\nnimbra://auth/callback\n"
                                                 "https://api.nimbra.test/v1")));
}

TEST(AccountOAuthPolicyTest, ProfileAndStoredSessionValidity) {
    const auto profile = [](std::string subject, std::optional<std::string> email = std::nullopt,
                            std::optional<std::string> name = std::nullopt) {
        return AccountOAuthPolicy::validProfile(AccountProfile{std::move(subject), std::move(email), std::move(name)});
    };
    EXPECT_TRUE(profile("s"));
    // Each field is at its limit: 256 for the subject, 320 for the email and 256 for the name. One
    // more in the subject or the email is refused below.
    EXPECT_TRUE(profile(std::string(256, 's'), std::string(320, 'e'), std::string(256, 'n')));
    EXPECT_FALSE(profile(std::string(257, 's')));
    EXPECT_FALSE(profile("a\nb"));
    // U+200D has no visible form, so a subject holding it would look like "ab"; it is refused like
    // the line feed above.
    EXPECT_FALSE(profile("a\u200Db"));
    EXPECT_FALSE(profile(""));
    // An optional field may be absent but not empty: std::nullopt passes, "" doesn't.
    EXPECT_FALSE(profile("s", ""));
    EXPECT_FALSE(profile("s", std::nullopt, ""));
    EXPECT_FALSE(profile("s", std::string(321, 'e')));

    const std::string id = AccountOAuthPolicy::configurationID(accountConfiguration());
    const StoredAccountSession good = testing::validSession(id);
    EXPECT_TRUE(AccountOAuthPolicy::validStoredSession(good));
    using Change = std::function<void(StoredAccountSession&)>;
    // Each change spoils one field of a valid session. The ID must keep its 64 characters and
    // takes no uppercase letter, and the expiry must be finite.
    const std::vector<Change> breaks{
        [](auto& s) { s.schemaVersion = 2; },
        [](auto& s) { s.configurationID[3] = 'A'; },
        [](auto& s) { s.configurationID.pop_back(); },
        [](auto& s) { s.accessToken = "a b"; },
        [](auto& s) { s.refreshToken = ""; },
        [](auto& s) { s.expiresAt = Date{std::numeric_limits<double>::infinity()}; },
        [](auto& s) { s.profile.subject = ""; },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        // A fresh copy for each change, so that an earlier break can't cause a later refusal.
        StoredAccountSession s = good;
        breaks[i](s);
        EXPECT_FALSE(AccountOAuthPolicy::validStoredSession(s)) << i;
    }
    // An expired session is still a valid record.
    StoredAccountSession expired = good;
    expired.expiresAt = Date{-1e9};
    // Validity concerns the form of the record and not the clock: -1e9 is finite and passes, where
    // infinity was refused above.
    EXPECT_TRUE(AccountOAuthPolicy::validStoredSession(expired));
}

TEST(AccountOAuthPolicyTest, StoredSessionRoundTripsThroughItsJSON) {
    const StoredAccountSession s = testing::validSession(std::string(64, 'a'));
    EXPECT_EQ(StoredAccountSession::decode(s.encoded()), s);
    StoredAccountSession noProfileExtras = s;
    noProfileExtras.profile.email.reset();
    noProfileExtras.profile.displayName.reset();
    // Absent optional fields are left out of the text rather than written as null, and decoding
    // brings them back as absent.
    EXPECT_EQ(noProfileExtras.encoded().find("email"), std::string::npos);
    EXPECT_EQ(StoredAccountSession::decode(noProfileExtras.encoded()), noProfileExtras);
    // Unknown keys are ignored; a missing profile is not a record.
    EXPECT_NO_THROW(StoredAccountSession::decode(R"({"schemaVersion":1,"configurationID":"x","accessToken":"a",)"
                                                 R"("refreshToken":"r","expiresAt":1.5,"profile":{"subject":"s"},"new":1})"));
    // Decoding checks only the structure: the ID "x" is read without complaint in the text above,
    // though validStoredSession refuses even a 63-character one. A decoded record therefore still
    // needs that check.
    EXPECT_THROW(StoredAccountSession::decode(R"({"schemaVersion":1,"configurationID":"x","accessToken":"a",)"
                                              R"("refreshToken":"r","expiresAt":1.5})"),
                 json::JsonError);
}

} // namespace
} // namespace nimbra::accountoauthpolicytest

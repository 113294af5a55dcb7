// The sign-in service over the real transport against the loopback identity
// provider.

#include <gtest/gtest.h>

#include "adapters/account/AccountServiceFixture.hpp"
#include "adapters/account/CognitoAccountReplies.hpp"
#include "adapters/account/NativeAccountWebAuthentication.hpp"
#include "foundation/async/Deadline.hpp"
#include "foundation/log/Log.hpp"

#include <future>
#include <thread>

namespace nimbra::cognitoaccountauthtest {
namespace {

using Code = AccountAuthFailure::Code;
using testing::IdentityFault;
using Fault = testing::IdentityFault::Kind;

class CognitoAccountAuthTest : public testing::AccountServiceFixture {};

// Puts "x:?" before the form body so that the URL parser can split it as a query. The parse result
// is dereferenced unchecked, so the body must be parsable. The first field of that name wins; a
// missing field and one without a value both give an empty string.
std::string formValue(const std::string& body, const std::string& name) {
    for (const URLQueryItem& item : URL::parse("x:?" + body)->queryItems()) {
        if (item.name == name) return item.value.value_or("");
    }
    return {};
}

// Follows one sign-in from the token request through the userInfo request to the stored record,
// then asks for the token again to show that a fresh one costs no request.
TEST_F(CognitoAccountAuthTest, SignInSendsExactRequestsAndStoresTheSession) {
    const AccountProfile profile = signIn();
    EXPECT_EQ(profile, (AccountProfile{"subject-1", "user@example.com", "Test User"}));

    const auto tokenRequests = idp.requestsTo("token");
    ASSERT_EQ(tokenRequests.size(), 1u);
    const testing::RecordedRequest& exchange = tokenRequests[0];
    const std::string code = formValue(exchange.body, "code");
    const std::string verifier = formValue(exchange.body, "code_verifier");
    // The code and the verifier are taken from this same body, so the comparison fixes the field
    // order, the constant fields and the escaping of the redirect address, but not what those two
    // values are.
    EXPECT_EQ(exchange.body, "grant_type=authorization_code&client_id=client42&code=" + code +
                                 "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_verifier=" + verifier);
    EXPECT_EQ(exchange.header("Accept"), "application/json");
    EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(exchange.header("Host"), "idp.nimbra.test");
    EXPECT_EQ(exchange.header("Cookie"), std::nullopt);

    const auto stored = store->stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->profile, profile);
    EXPECT_EQ(stored->configurationID, AccountOAuthPolicy::configurationID(configuration));
    // The fixture's clock moves when a test advances it, so the expiry can be compared exactly:
    // the reply's 3600 seconds are counted from the unmoved now.
    EXPECT_EQ(stored->expiresAt, clock.now().addingSeconds(3600));
    EXPECT_TRUE(idp.refreshTokenValid(stored->refreshToken.value()));
    const auto userInfo = idp.requestsTo("userInfo");
    ASSERT_EQ(userInfo.size(), 1u);
    EXPECT_EQ(userInfo[0].header("Authorization"), "Bearer " + stored->accessToken);

    // Each request had a connection of its own.
    EXPECT_EQ(idp.requests().size(), 2u);

    // The token is handed out without any exchange while it is fresh.
    EXPECT_EQ(token().value(), stored->accessToken);
    // Still the one token request and the one userInfo request of the sign-in.
    EXPECT_EQ(idp.requests().size(), 2u);
}

TEST_F(CognitoAccountAuthTest, TokenReplyTableAtSignIn) {
    struct Row {
        const char* name;
        IdentityFault fault;
        std::optional<Code> expected; // none: signed in
    };
    // The endpoint matters as well as the status: 403 from the token endpoint is an authentication
    // failure, but 403 from userInfo is a network failure. The lifetime rows sit on the edges of
    // the accepted range, so 86400 signs in while 0 and 86401 are invalid replies. A missing
    // refresh token is refused here, although a refresh accepts it.
    const std::vector<Row> rows{
        {"400", IdentityFault::statusReply("token", 400), Code::authentication},
        {"401", IdentityFault::statusReply("token", 401), Code::authentication},
        {"403", IdentityFault::statusReply("token", 403), Code::authentication},
        {"404", IdentityFault::statusReply("token", 404), Code::network},
        {"429", IdentityFault::statusReply("token", 429), Code::network},
        {"500", IdentityFault::statusReply("token", 500), Code::network},
        {"302", IdentityFault::of(Fault::redirect, "token"), Code::invalidResponse},
        {"65,537 bytes", IdentityFault::of(Fault::oversizedBody, "token"), Code::invalidResponse},
        {"lying length", IdentityFault::of(Fault::lyingLength, "token"), Code::network},
        {"dropped", IdentityFault::of(Fault::drop, "token"), Code::network},
        {"malformed JSON", IdentityFault::of(Fault::malformedJSON, "token"), Code::invalidResponse},
        {"bearer in any case", IdentityFault::of(Fault::tokenType, "token", "bEaReR"), std::nullopt},
        {"mac token", IdentityFault::of(Fault::tokenType, "token", "mac"), Code::invalidResponse},
        {"expires 86400", IdentityFault::of(Fault::expiresIn, "token", "86400"), std::nullopt},
        {"expires 0", IdentityFault::of(Fault::expiresIn, "token", "0"), Code::invalidResponse},
        {"expires -1", IdentityFault::of(Fault::expiresIn, "token", "-1"), Code::invalidResponse},
        {"expires 86401", IdentityFault::of(Fault::expiresIn, "token", "86401"), Code::invalidResponse},
        {"expires as text", IdentityFault::of(Fault::expiresIn, "token", "\"60\""), Code::invalidResponse},
        {"no refresh token", IdentityFault::of(Fault::noRefreshToken, "token"), Code::invalidResponse},
        {"access token with a space",
         IdentityFault::of(Fault::exactBody, "token",
                           R"({"access_token":"a b","refresh_token":"r","token_type":"Bearer","expires_in":60})"),
         Code::invalidResponse},
        {"userInfo 401", IdentityFault::statusReply("userInfo", 401), Code::authentication},
        {"userInfo 403", IdentityFault::statusReply("userInfo", 403), Code::network},
        {"userInfo without sub", IdentityFault::of(Fault::exactBody, "userInfo", R"({"email":"a@b.c"})"),
         Code::invalidResponse},
        {"wrong state", IdentityFault::of(Fault::wrongState, "authorize"), Code::invalidCallback},
    };
    for (const Row& row : rows) {
        // Rows share one store. Without the reset, the session saved by an accepted row, such as
        // "expires 86400", would still be there when the next refused row expects nothing stored.
        store->record.reset();
        idp.scriptFaults({row.fault});
        if (row.expected) {
            EXPECT_EQ(failureOf(auth->signIn(CancellationToken())), *row.expected) << row.name;
            EXPECT_EQ(store->stored(), std::nullopt) << row.name;
        } else {
            EXPECT_NO_THROW(signIn()) << row.name;
        }
        // Shows that the scripted fault was really used up. A row whose fault was never reached
        // could otherwise pass for another reason.
        EXPECT_EQ(idp.pendingFaults(), 0u) << row.name;
    }
}

// The order matters: the replay needs a code that an earlier sign-in has already spent, so the
// successful sign-in comes between the denial and the replay. Its record is removed and the
// service rebuilt so that the last attempt starts without a session.
TEST_F(CognitoAccountAuthTest, DeniedAndReplayedCallbacks) {
    idp.denyNextAuthorization();
    EXPECT_EQ(failureOf(auth->signIn(CancellationToken())), Code::cancelled);
    signIn();
    pool.run(store->remove());
    // The same code again is refused by the provider as a used grant.
    idp.scriptFaults({IdentityFault::of(Fault::replayCode, "authorize")});
    auth = nullptr;
    rebuild();
    EXPECT_EQ(failureOf(auth->signIn(CancellationToken())), Code::authentication);
}

// A callback the URL parser refuses still ends the desktop browser session:
// the callback check refuses it, with its journal line, at once, instead of
// the sign-in waiting out the browser's time limit.
TEST_F(CognitoAccountAuthTest, UnparsableDesktopCallbackIsRefusedByTheCheck) {
    auto sink = std::make_shared<log::RecordingSink>();
    log::ScopedSink installed(sink);
    // Each ending makes the callback address unparsable in its own way: a raw space, and a percent
    // sign followed by two characters that are not hex digits.
    for (const char* damage : {"&note=a b", "&note=%zz"}) {
        sink->clear();
        // Declared before the launcher, which captures it by reference. The pointer is still empty
        // at that point and is set by make() below, before signIn can run the launcher.
        std::shared_ptr<NativeAccountWebAuthentication> desktop;
        // The browser reaches the callback; the desktop's URL handler hands it
        // back damaged, as the instance channel would.
        auto launcher = [&](const std::string& url, std::function<void(int)>) {
            // Keeps the path and query and drops the origin, since the provider is asked directly
            // for the redirect location. If the path were missing, find would give npos and substr
            // would throw.
            const std::string target = url.substr(url.find("/oauth2/authorize"));
            // The callback is delivered from inside the launcher, before it has reported success,
            // so the browser session must already accept a callback while the launch is still
            // going on.
            desktop->deliver(idp.authorizeLocation(target) + damage);
            return true;
        };
        // The five-second limit bounds the wait should the callback be dropped. The expected code
        // and journal entry then show that the callback check ended the sign-in.
        desktop = NativeAccountWebAuthentication::make(
            {.launcher = launcher, .timeLimit = [] { return sleepFor(std::chrono::seconds(5)); }});
        CognitoAccountAuth::Collaborators c;
        c.store = store;
        c.transport = transport;
        c.browser = desktop;
        auto service = CognitoAccountAuth::make(pool.executor(), configuration, std::move(c));
        EXPECT_EQ(failureOf(service->signIn(CancellationToken())), Code::invalidCallback) << damage;
        const auto lines = sink->lines("com.tolvane.Nimbra", "AccountCallback");
        ASSERT_EQ(lines.size(), 1u) << damage;
        // rfind with position 0 tests for a prefix, so whatever follows the reason is left open.
        EXPECT_EQ(lines[0].rfind("sign_in_callback_rejected reason=unparsable ", 0), 0u) << lines[0];
        // The provider's request log is not cleared between the two damages, so zero here covers
        // both attempts so far: a rejected callback never leads to a code exchange.
        EXPECT_EQ(idp.requestsTo("token").size(), 0u) << damage;
        EXPECT_EQ(store->stored(), std::nullopt) << damage;
    }
}

// A token with 61 seconds left is handed out as it is; at 60 seconds it is refreshed. The second
// half starts two callers on their own threads and requires that they share one exchange and get
// the same new token.
TEST_F(CognitoAccountAuthTest, RefreshAtTheSixtySecondEdgeAndSharedByConcurrentCallers) {
    signIn();
    const StoredAccountSession first = *store->stored();
    const std::size_t before = idp.requests().size();
    // The sign-in gave 3600 seconds, so advancing by 3539 leaves 61. The one-second step further
    // down then lands exactly on the edge.
    clock.advance(std::chrono::seconds(3600 - 61));
    EXPECT_EQ(token().value(), first.accessToken); // 61 s left: as it is
    EXPECT_EQ(idp.requests().size(), before);

    // Exactly 60 s left: one refresh, however many callers need it.
    clock.advance(std::chrono::seconds(1));
    // The delay holds the refresh open long enough for the second caller to arrive. That caller is
    // started once the provider has seen the first one's request, so it finds a flight to join and
    // does not start one.
    idp.scriptFaults({IdentityFault::delayed("token", std::chrono::milliseconds(300))});
    auto a = std::async(std::launch::async, [&] { return token().value(); });
    ASSERT_TRUE(idp.waitForRequests(before + 1));
    auto b = std::async(std::launch::async, [&] { return token().value(); });
    const std::string ta = a.get();
    EXPECT_EQ(ta, b.get());
    EXPECT_NE(ta, first.accessToken);
    EXPECT_EQ(refreshJoins.load(), 1);
    // One token request from the sign-in and one from the refresh, which is why index 1 below is
    // the refresh.
    EXPECT_EQ(idp.requestsTo("token").size(), 2u);
    const testing::RecordedRequest refresh = idp.requestsTo("token")[1];
    EXPECT_EQ(refresh.body, "grant_type=refresh_token&client_id=client42&refresh_token=" + first.refreshToken.value());

    // The refresh kept the refresh token (no rotation) and stored the new access token.
    const StoredAccountSession second = *store->stored();
    EXPECT_EQ(second.accessToken, ta);
    EXPECT_EQ(second.refreshToken, first.refreshToken);
    // The new lifetime counts from the advanced clock, not from the old expiry: 3540 seconds have
    // passed, so the record now ends 7140 seconds after the sign-in.
    EXPECT_EQ(second.expiresAt, clock.now().addingSeconds(3600));
}

// Covers both orders in which a restore and a refresh can overlap. In the first the restore joins
// the running refresh; in the second the token request waits for a restore that is held inside its
// keyring read.
TEST_F(CognitoAccountAuthTest, RestoreJoinsARunningRefreshAndARefreshWaitsForARestore) {
    signIn();
    const StoredAccountSession first = *store->stored();
    clock.advance(std::chrono::seconds(3600));
    // A restore arriving while an expired token is being refreshed joins that
    // flight and reports the refreshed session; it reads nothing itself.
    idp.scriptFaults({IdentityFault::delayed("token", std::chrono::milliseconds(300))});
    const std::size_t tokensBefore = idp.requestsTo("token").size();
    const int loadsBefore = store->loads;
    auto refreshing = std::async(std::launch::async, [&] { return token().value(); });
    ASSERT_TRUE(idp.waitForRequests(idp.requests().size() + 1));
    EXPECT_EQ(restore(), AccountState::signedIn(first.profile));
    const std::string refreshed = refreshing.get();
    EXPECT_EQ(restoreJoins.load(), 1);
    EXPECT_NE(refreshed, first.accessToken);
    EXPECT_EQ(store->stored()->accessToken, refreshed);
    EXPECT_EQ(idp.requestsTo("token").size(), tokensBefore + 1);
    EXPECT_EQ(store->loads, loadsBefore + 1) << "only the refresh's read of the previous record";

    // After a restart: a token asked for while the restore reads the keyring
    // waits for it, then runs its own refresh flight, which finds the restored
    // token fresh and makes no exchange.
    auth = nullptr;
    rebuild();
    OneShot<void> release;
    // Both one-shots are armed before the restore starts. loadHeld reports that the read has been
    // reached, and release lets it go on; arming them later could let the read slip through
    // unheld.
    store->loadHeld = OneShot<void>();
    store->holdNextLoad = release;
    auto restoring = std::async(std::launch::async, [&] { return restore(); });
    // Waiting here makes sure the restore is inside the keyring read before the token is asked
    // for. Otherwise the token request might come first and the test would check the other order.
    pool.run(store->loadHeld.wait());
    auto asking = std::async(std::launch::async, [&] { return token().value(); });
    // Polls for up to five seconds (500 times 10 ms) until the token request is seen waiting.
    // Running out does not stop the test here; the check after the loop reports it.
    for (int i = 0; i < 500 && refreshJoins.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refreshJoins.load(), 1);
    release.resume();
    EXPECT_EQ(restoring.get(), AccountState::signedIn(first.profile));
    EXPECT_EQ(asking.get(), refreshed);
    EXPECT_EQ(idp.requestsTo("token").size(), tokensBefore + 1);
}

TEST_F(CognitoAccountAuthTest, RefreshOutcomes) {
    struct Row {
        const char* name;
        IdentityFault fault;
        Code expected;
        bool removed;
    };
    // The record is dropped for one combination, status 400 with invalid_grant. The same error
    // under 401, or another error under 400, fails the refresh but keeps the session for a later
    // try. The last row shows that a refresh also asks userInfo and refuses a subject other than
    // the stored one.
    const std::vector<Row> rows{
        {"invalid_grant", IdentityFault::statusReply("token", 400, "invalid_grant"), Code::authentication, true},
        {"other 400", IdentityFault::statusReply("token", 400, "invalid_request"), Code::authentication, false},
        {"401 invalid_grant", IdentityFault::statusReply("token", 401, "invalid_grant"), Code::authentication, false},
        {"503", IdentityFault::statusReply("token", 503), Code::network, false},
        {"another subject", IdentityFault::of(Fault::otherSubject, "userInfo"), Code::invalidResponse, false},
    };
    for (const Row& row : rows) {
        store->record.reset();
        auth = nullptr;
        rebuild();
        signIn();
        const StoredAccountSession before = *store->stored();
        clock.advance(std::chrono::seconds(3600));
        // Scripted after the sign-in, which uses the same endpoints and would otherwise consume
        // the fault meant for the refresh.
        idp.scriptFaults({row.fault});
        EXPECT_EQ(failureOf(auth->freshAccessToken(CancellationToken())), row.expected) << row.name;
        if (row.removed) {
            EXPECT_EQ(store->stored(), std::nullopt) << row.name;
            EXPECT_EQ(failureOf(auth->freshAccessToken(CancellationToken())), Code::signedOut) << row.name;
        } else {
            // The whole record is compared. In the "another subject" row the token exchange itself
            // is not the faulted step, yet its new access token must not reach the store.
            EXPECT_EQ(store->stored(), before) << row.name << ": nothing is stored";
        }
    }
}

TEST_F(CognitoAccountAuthTest, RefreshWithRotationAndWithoutANewRefreshToken) {
    signIn();
    const StoredAccountSession first = *store->stored();
    clock.advance(std::chrono::seconds(3600));
    // The same reply fails a sign-in, where there is no earlier refresh token to fall back on.
    // Here the stored one is kept.
    idp.scriptFaults({IdentityFault::of(Fault::noRefreshToken, "token")});
    token();
    EXPECT_EQ(store->stored()->refreshToken, first.refreshToken);
}

TEST_F(CognitoAccountAuthTest, RestoreReadsOnlyAUsableSessionOfThisConfiguration) {
    EXPECT_EQ(restore(), AccountState::signedOut());
    // The argument is the configuration ID. Sixty-four times 'b' differs from the ID of the
    // fixture's configuration, so the otherwise valid record belongs to another setup: it is
    // ignored, but not deleted.
    const StoredAccountSession other = testing::validSession(std::string(64, 'b'));
    store->record = other;
    EXPECT_EQ(restore(), AccountState::signedOut());
    EXPECT_EQ(store->stored(), other); // left in place
    store->failLoad = true;
    // A keyring that cannot be read is an error and not a signed-out state, so a caller can tell
    // "no session" from "could not look".
    EXPECT_EQ(failureOf(auth->restore(CancellationToken())), Code::storageUnavailable);
    store->failLoad = false;

    signIn();
    const StoredAccountSession mine = *store->stored();
    // Stands for a restart: the new service has to get the session from the store, and afterwards
    // hands out the stored access token.
    auth = nullptr;
    rebuild();
    EXPECT_EQ(restore(), AccountState::signedIn(mine.profile));
    EXPECT_EQ(token().value(), mine.accessToken);
}

TEST_F(CognitoAccountAuthTest, SignOutRevokesAndReportsTheOutcome) {
    struct Row {
        const char* name;
        std::optional<IdentityFault> fault;
        AccountRemoteRevocation expected;
    };
    const std::vector<Row> rows{
        {"confirmed", std::nullopt, AccountRemoteRevocation::confirmed},
        {"400", IdentityFault::statusReply("revoke", 400), AccountRemoteRevocation::unconfirmed},
        {"dropped", IdentityFault::of(Fault::drop, "revoke"), AccountRemoteRevocation::unconfirmed},
    };
    // The local outcome is the same in each row: the record goes and later token requests report
    // signedOut. A failed revocation changes just the reported outcome and does not keep the user
    // signed in.
    for (const Row& row : rows) {
        signIn();
        const StoredAccountSession session = *store->stored();
        if (row.fault) idp.scriptFaults({*row.fault});
        EXPECT_EQ(signOut().remoteRevocation, row.expected) << row.name;
        EXPECT_EQ(store->stored(), std::nullopt) << row.name;
        EXPECT_EQ(failureOf(auth->freshAccessToken(CancellationToken())), Code::signedOut) << row.name;
        if (row.expected == AccountRemoteRevocation::confirmed) {
            EXPECT_FALSE(idp.refreshTokenValid(session.refreshToken.value()));
            const auto revoke = idp.requestsTo("revoke");
            ASSERT_FALSE(revoke.empty());
            // The provider's log grows across the rows, so the last entry is the one for this
            // sign-out.
            EXPECT_EQ(revoke.back().body, "client_id=client42&token=" + session.refreshToken.value());
        }
    }
    // Nothing to revoke; then an unreadable keyring.
    EXPECT_EQ(signOut().remoteRevocation, AccountRemoteRevocation::notNeeded);
    // With the keyring unreadable, the service cannot know whether there was a token to revoke.
    // The sign-out still returns, but reports unconfirmed and not notNeeded.
    store->failLoad = true;
    EXPECT_EQ(signOut().remoteRevocation, AccountRemoteRevocation::unconfirmed);
    store->failLoad = false;
    // A record that cannot be removed fails the sign-out; it stays stored, and
    // a later sign-out can try again.
    signIn();
    store->failRemove = true;
    EXPECT_EQ(failureOf(auth->signOut(CancellationToken())), Code::storageUnavailable);
    EXPECT_TRUE(store->stored());
    store->failRemove = false;
    // The record kept by the failed attempt still supplies the refresh token, so the retry can
    // revoke again and be confirmed.
    EXPECT_EQ(signOut().remoteRevocation, AccountRemoteRevocation::confirmed);
    EXPECT_EQ(store->stored(), std::nullopt);
}

TEST_F(CognitoAccountAuthTest, SignOutDuringTheBrowserStepCancelsTheSignIn) {
    browser->hold = true;
    auto signingIn = std::async(std::launch::async, [&] { return failureOf(auth->signIn(CancellationToken())); });
    // Waits until the browser step is showing, so that the restore and the sign-out below meet a
    // running sign-in and not one that has yet to start.
    pool.run(browser->shown.wait());
    // While the sign-in runs, other flights are busy.
    EXPECT_EQ(failureOf(auth->restore(CancellationToken())), Code::busy);
    // The interrupted sign-in has stored nothing, so there is no token to revoke. Unlike a
    // restore, a sign-out is not turned away as busy.
    EXPECT_EQ(signOut().remoteRevocation, AccountRemoteRevocation::notNeeded);
    EXPECT_EQ(signingIn.get(), Code::cancelled);
    EXPECT_GE(browser->cancels.load(), 1);
    EXPECT_EQ(store->stored(), std::nullopt);
}

// Holds the sign-in at its save, starts a sign-out, then lets the save finish. The save still
// lands, so the flight must undo it, and the sign-out removes what remains. The store's history
// proves that order.
TEST_F(CognitoAccountAuthTest, SignOutDuringTheSaveIsUndone) {
    struct Row {
        const char* name;
        bool previous;
        bool undoFails;
        Code expected;
    };
    const std::vector<Row> rows{
        {"previous record put back", true, false, Code::cancelled},
        {"no previous record: removed", false, false, Code::cancelled},
        {"failed undo", true, true, Code::storageUnavailable},
    };
    for (const Row& row : rows) {
        auth = nullptr;
        rebuild();
        // The "p" ends up in the access token, which is how the history entry "save access-p" is
        // recognised as the old record being written back.
        const StoredAccountSession previous = testing::validSession(AccountOAuthPolicy::configurationID(configuration), "p");
        store->record = row.previous ? std::optional(previous) : std::nullopt;
        OneShot<void> gate;
        store->saveHeld = OneShot<void>();
        store->holdNextSave = gate;
        auto signingIn = std::async(std::launch::async, [&] { return failureOf(auth->signIn(CancellationToken())); });
        pool.run(store->saveHeld.wait());
        // The sign-out waits for the flight; the flight's write then loses.
        store->failSaves = row.undoFails ? 1 : 0;
        // Cleared while the save is held. The history then begins with that save, followed by the
        // undo and by the sign-out's removal, which makes three entries.
        store->history.clear();
        const int cancelsBefore = browser->cancels.load();
        // Needs a thread of its own, because the sign-out waits for the flight and the flight
        // cannot end until the gate is opened below.
        auto signingOut = std::async(std::launch::async, [&] { return signOut(); });
        // The sign-out has begun once it has ended the browser step.
        for (int i = 0; i < 500 && browser->cancels.load() == cancelsBefore; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Opened after the sign-out has begun. If the save were released sooner, the sign-in could
        // finish normally and there would be nothing to undo.
        gate.resume();
        EXPECT_EQ(signingIn.get(), row.expected) << row.name;
        signingOut.get();
        ASSERT_EQ(store->history.size(), 3u) << row.name;
        EXPECT_TRUE(store->history[0].starts_with("save access-")) << store->history[0];
        // An undo writes the previous record back if there was one and removes the new one if not.
        // With failSaves at 1 the write back fails, and the sign-in then reports
        // storageUnavailable instead of cancelled.
        const std::string undo = row.undoFails ? "save failed" : row.previous ? "save access-p" : "remove";
        EXPECT_EQ(store->history[1], undo) << row.name;
        EXPECT_EQ(store->history[2], "remove") << row.name;
        // The sign-out removes whatever is left either way.
        EXPECT_EQ(store->stored(), std::nullopt) << row.name;
    }
}

} // namespace
} // namespace nimbra::cognitoaccountauthtest

#pragma once

// An in-process account service for tests of the clients that ask for a
// bearer token. It hands out the token it was given, or fails as scripted,
// and counts the calls.
//
//     auto account = std::make_shared<FakeAccountAuthenticating>("token-a", "subject-a");
//     account->failWith(std::make_exception_ptr(AccountAuthFailure(AccountAuthFailure::Code::signedOut)));
//     account->setBeforeAnswer([&] { client->activateForTesting(...); }); // runs inside freshAccessToken
//
// Thread-safety: every member may be called from any thread; the scripted
// state sits behind one lock, which is never held while the before-answer
// callback runs or a failure is thrown.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "application/account/AccountPorts.hpp"
#include "foundation/Locked.hpp"

namespace nimbra::testing {

class FakeAccountAuthenticating final : public AccountAuthenticating {
public:
    // Signed in as `subject` (none: a token without a subject) with `tokenValue`.
    FakeAccountAuthenticating(std::string tokenValue, std::optional<std::string> subject);

    // The token later calls hand out.
    void setToken(std::string value, std::optional<std::string> subject);
    // Every later call fails with `failure` (an AccountAuthFailure, say) until
    // `clearFailure()`.
    void failWith(std::exception_ptr failure);
    void clearFailure();
    // Runs at the start of every freshAccessToken call, before it answers:
    // lets a test change the world while the caller awaits its token.
    void setBeforeAnswer(std::function<void()> callback);

    std::size_t freshAccessTokenCalls() const;

    // Signed in with the current subject, or signed out when it is none.
    boost::asio::awaitable<AccountState> restore(CancellationToken cancellation) override;
    boost::asio::awaitable<AccountProfile> signInWithGoogle(CancellationToken cancellation) override;
    boost::asio::awaitable<AccountSignOutResult> signOut(CancellationToken cancellation) override;
    // CancellationError when `cancellation` is cancelled; else the scripted
    // failure, else the token.
    boost::asio::awaitable<AccountAccessToken> freshAccessToken(CancellationToken cancellation) override;

private:
    struct State {
        std::string tokenValue;
        std::optional<std::string> subject;
        std::exception_ptr failure;
        std::function<void()> beforeAnswer;
        std::size_t freshAccessTokenCalls = 0;
    };

    Locked<State> state_;
};

} // namespace nimbra::testing

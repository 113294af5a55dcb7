#pragma once

// The application's port to the account sign-in service. The account
// workspace model drives sign-in and sign-out through it; the cloud workspace
// client and the managed assistant client ask it for the bearer token of each
// request. Only the port lives here; the sign-in service implements it.
//
//     AccountAccessToken token = co_await account->freshAccessToken(cancellation);
//     request.setHeader("Authorization", "Bearer " + token.value());
//
// Every operation may fail with an AccountAuthFailure, or with
// CancellationError when `cancellation` is cancelled.
//
// Thread-safety: the port says nothing about threads; implementations are
// actors whose operations may be awaited from any executor.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "domain/Account.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class AccountAuthenticating {
public:
    virtual ~AccountAuthenticating() = default;

    // The sign-in state at launch: `notConfigured` without a service
    // configuration, `signedIn` with the stored profile, `signedOut` when
    // nothing is stored.
    virtual boost::asio::awaitable<AccountState> restore(CancellationToken cancellation) = 0;

    // Browser sign-in with the configured identity provider. By default the
    // same as `signInWithGoogle`.
    virtual boost::asio::awaitable<AccountProfile> signIn(CancellationToken cancellation) {
        return signInWithGoogle(std::move(cancellation));
    }

    // Browser sign-in through Google.
    virtual boost::asio::awaitable<AccountProfile> signInWithGoogle(CancellationToken cancellation) = 0;

    // Forgets the session here and revokes it at the identity provider.
    virtual boost::asio::awaitable<AccountSignOutResult> signOut(CancellationToken cancellation) = 0;

    // The signed-in account's bearer token, refreshed first when 60 seconds
    // or less of it remain. `notConfigured` without a service configuration,
    // `signedOut` without a session or during a sign-out, or the refresh's
    // own failure.
    virtual boost::asio::awaitable<AccountAccessToken> freshAccessToken(CancellationToken cancellation) = 0;
};

} // namespace nimbra

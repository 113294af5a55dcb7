#pragma once

// The account sign-in service: signs the user in with the OAuth 2.0
// authorization-code flow with PKCE in the browser, keeps the session in
// memory and in the keyring, hands out the bearer access token (refreshed
// when 60 seconds or less of it remain), restores the session at launch and
// signs out, revoking the refresh token at the identity provider.
//
//     auto auth = CognitoAccountAuth::make(executor, configuration, {.store = store, .transport = transport,
//                                                                    .browser = browser});
//     AccountState state = co_await auth->restore(token);
//     AccountAccessToken bearer = co_await auth->freshAccessToken(token);
//
// Rules it keeps:
// - One flight at a time (sign-in, restore or refresh). Restores and
//   refreshes arriving while one runs join it; a joiner whose own token is
//   cancelled stops waiting only when the shared work ends (it then fails
//   with `cancelled`), and the work keeps running for the others. A sign-in
//   is never shared: any other flight meets `busy`, and cancelling its caller
//   cancels it.
// - Sign-out renews the generation, so work started before it can no longer
//   leave a session in memory or in the keyring: a write that lost the race
//   is undone (the previous record put back, or removed).
// - It reports only AccountAuthFailure, apart from CancellationError for a
//   caller already cancelled on entry.
//
// Runs on its own strand; every async member hops onto it and returns to the
// caller's executor. `isSessionTemporary()` may be called from any thread.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "application/account/AccountOAuthPolicy.hpp"
#include "application/account/AccountPorts.hpp"
#include "application/account/AccountServicePorts.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class CognitoAccountAuth final : public AccountAuthenticating,
                                 public Actor,
                                 public std::enable_shared_from_this<CognitoAccountAuth> {
public:
    struct Collaborators {
        std::shared_ptr<AccountSessionStoring> store;
        std::shared_ptr<AccountOAuthTransport> transport;
        std::shared_ptr<AccountWebAuthenticating> browser;
        // The wall clock; default: the system's.
        std::function<Date()> now;
        // The PKCE values of one sign-in; default: AccountPKCE::generate.
        std::function<AccountPKCE()> makePKCE;
        // Called on the strand each time a refresh or a restore joins a
        // running flight; default: nothing.
        std::function<void()> refreshJoined;
        std::function<void()> restoreJoined;
    };

    static std::shared_ptr<CognitoAccountAuth> make(const boost::asio::any_io_executor& executor,
                                                    std::optional<ManagedServiceConfiguration> configuration,
                                                    Collaborators collaborators);

    // Sessions always outlive the process (they are kept in the keyring).
    bool isSessionTemporary() const noexcept { return false; }

    boost::asio::awaitable<AccountState> restore(CancellationToken cancellation) override;
    boost::asio::awaitable<AccountProfile> signIn(CancellationToken cancellation) override;
    boost::asio::awaitable<AccountProfile> signInWithGoogle(CancellationToken cancellation) override;
    boost::asio::awaitable<AccountSignOutResult> signOut(CancellationToken cancellation) override;
    boost::asio::awaitable<AccountAccessToken> freshAccessToken(CancellationToken cancellation) override;

    CognitoAccountAuth(const boost::asio::any_io_executor& executor,
                       std::optional<ManagedServiceConfiguration> configuration, Collaborators collaborators);

private:
    enum class Operation { signIn, restore, refresh };
    using SessionTask = Task<std::optional<StoredAccountSession>>;

    struct Flight {
        UUID id;
        Operation operation;
        SessionTask task;
    };
    struct SigningOut {
        UUID id;
        Task<AccountSignOutResult> task;
    };
    // Strand only.
    struct State {
        UUID generation = UUID::random();
        std::optional<Flight> flight;
        std::optional<SigningOut> signingOut;
        std::optional<StoredAccountSession> session;
    };

    boost::asio::awaitable<AccountState> restoreOnActor(CancellationToken cancellation);
    boost::asio::awaitable<AccountProfile> signInOnActor(CancellationToken cancellation);
    boost::asio::awaitable<AccountSignOutResult> signOutOnActor(CancellationToken cancellation);
    boost::asio::awaitable<AccountAccessToken> freshAccessTokenOnActor(CancellationToken cancellation);

    boost::asio::awaitable<std::optional<StoredAccountSession>> operate(Operation operation,
                                                                        CancellationToken cancellation);
    boost::asio::awaitable<std::optional<StoredAccountSession>> run(Operation operation, UUID id, UUID epoch,
                                                                    CancellationToken flightToken);
    boost::asio::awaitable<StoredAccountSession> signInFlight(UUID id, UUID epoch, CancellationToken flightToken);
    boost::asio::awaitable<std::optional<StoredAccountSession>> restoreOrRefreshFlight(Operation operation, UUID id,
                                                                                       UUID epoch,
                                                                                       CancellationToken flightToken);
    boost::asio::awaitable<StoredAccountSession> storeSession(StoredAccountSession session, UUID id, UUID epoch,
                                                              CancellationToken flightToken);
    boost::asio::awaitable<AccountProfile> fetchProfile(const std::string& accessToken, CancellationToken token);
    boost::asio::awaitable<AccountSignOutResult> completeSignOut(std::optional<StoredAccountSession> previous,
                                                                 std::optional<Flight> old);

    // Throws unless the flight is still the current one.
    void current(UUID id, UUID epoch, const CancellationToken& flightToken) const;
    static AccountAuthFailure safe(std::exception_ptr error);
    static AccountAccessToken tokenOf(const StoredAccountSession& session);

    const std::optional<ManagedServiceConfiguration> configuration_;
    const Collaborators collaborators_;
    State state_; // strand only
};

} // namespace nimbra

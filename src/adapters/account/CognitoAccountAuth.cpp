#include "adapters/account/CognitoAccountAuth.hpp"

#include "adapters/account/CognitoAccountReplies.hpp"
#include "foundation/Clock.hpp"

namespace nimbra {
namespace {

using Code = AccountAuthFailure::Code;

// A token is handed out as it is only while more than this is left of it.
constexpr double refreshMargin = 60.0;

} // namespace

std::shared_ptr<CognitoAccountAuth> CognitoAccountAuth::make(const boost::asio::any_io_executor& executor,
                                                             std::optional<ManagedServiceConfiguration> configuration,
                                                             Collaborators collaborators) {
    return std::make_shared<CognitoAccountAuth>(executor, std::move(configuration), std::move(collaborators));
}

CognitoAccountAuth::CognitoAccountAuth(const boost::asio::any_io_executor& executor,
                                       std::optional<ManagedServiceConfiguration> configuration,
                                       Collaborators collaborators)
    : Actor(executor), configuration_(std::move(configuration)), collaborators_([&] {
          Collaborators c = std::move(collaborators);
          if (!c.now) c.now = [] { return SystemClock::shared().now(); };
          if (!c.makePKCE) c.makePKCE = [] { return AccountPKCE::generate(); };
          if (!c.refreshJoined) c.refreshJoined = [] {};
          if (!c.restoreJoined) c.restoreJoined = [] {};
          return c;
      }()) {}

// MARK: Public entries (each hops onto the strand)

boost::asio::awaitable<AccountState> CognitoAccountAuth::restore(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CognitoAccountAuth::restoreOnActor, std::move(cancellation));
}

boost::asio::awaitable<AccountProfile> CognitoAccountAuth::signIn(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CognitoAccountAuth::signInOnActor, std::move(cancellation));
}

boost::asio::awaitable<AccountProfile> CognitoAccountAuth::signInWithGoogle(CancellationToken cancellation) {
    if (configuration_ && configuration_->identityProvider() == ManagedIdentityProvider::cognito) {
        throw AccountAuthFailure(Code::invalidConfiguration);
    }
    co_return co_await signIn(std::move(cancellation));
}

boost::asio::awaitable<AccountSignOutResult> CognitoAccountAuth::signOut(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CognitoAccountAuth::signOutOnActor, std::move(cancellation));
}

boost::asio::awaitable<AccountAccessToken> CognitoAccountAuth::freshAccessToken(CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &CognitoAccountAuth::freshAccessTokenOnActor,
                       std::move(cancellation));
}

// MARK: On the strand

boost::asio::awaitable<AccountState> CognitoAccountAuth::restoreOnActor(CancellationToken cancellation) {
    if (!configuration_) co_return AccountState::notConfigured();
    const std::optional<StoredAccountSession> session = co_await operate(Operation::restore, cancellation);
    co_return session ? AccountState::signedIn(session->profile) : AccountState::signedOut();
}

boost::asio::awaitable<AccountProfile> CognitoAccountAuth::signInOnActor(CancellationToken cancellation) {
    if (!configuration_) throw AccountAuthFailure(Code::notConfigured);
    const std::optional<StoredAccountSession> session = co_await operate(Operation::signIn, cancellation);
    if (!session) throw AccountAuthFailure(Code::invalidResponse);
    co_return session->profile;
}

boost::asio::awaitable<AccountAccessToken> CognitoAccountAuth::freshAccessTokenOnActor(CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    if (!configuration_) throw AccountAuthFailure(Code::notConfigured);
    if (state_.signingOut) throw AccountAuthFailure(Code::signedOut);
    if (state_.session && state_.session->expiresAt.secondsSince(collaborators_.now()) > refreshMargin) {
        co_return tokenOf(*state_.session);
    }
    const std::optional<StoredAccountSession> session = co_await operate(Operation::refresh, cancellation);
    if (!session) throw AccountAuthFailure(Code::signedOut);
    co_return tokenOf(*session);
}

boost::asio::awaitable<AccountSignOutResult> CognitoAccountAuth::signOutOnActor(CancellationToken cancellation) {
    (void)cancellation; // a sign-out, once started, runs to its end
    // A second caller joins the first sign-out.
    if (state_.signingOut) co_return co_await state_.signingOut->task.join();
    // Nothing to forget.
    if (!configuration_) co_return AccountSignOutResult{AccountRemoteRevocation::notNeeded};

    // Without suspending: no work of before may store or return a session.
    state_.generation = UUID::random();
    std::optional<StoredAccountSession> previous = std::move(state_.session);
    state_.session.reset();
    std::optional<Flight> old = state_.flight;
    if (old) old->task.cancel();

    // The sign-out runs as its own task: cancelling this caller does not
    // cancel it.
    const UUID id = UUID::random();
    auto body = [self = shared_from_this(), previous = std::move(previous),
                 old](CancellationToken) mutable -> boost::asio::awaitable<AccountSignOutResult> {
        return self->completeSignOut(std::move(previous), std::move(old));
    };
    Task<AccountSignOutResult> task = spawnTask(strand(), CancellationToken(), std::move(body));
    state_.signingOut = SigningOut{id, task};

    // Whatever the outcome, this caller clears the record it made.
    std::exception_ptr failure;
    std::optional<AccountSignOutResult> result;
    try {
        result = co_await task.join();
    } catch (...) {
        failure = std::current_exception();
    }
    if (state_.signingOut && state_.signingOut->id == id) state_.signingOut.reset();
    if (failure) throw safe(failure);
    co_return *result;
}

boost::asio::awaitable<AccountSignOutResult> CognitoAccountAuth::completeSignOut(
    std::optional<StoredAccountSession> previous, std::optional<Flight> old) {
    // The browser step of a sign-in ends at once.
    collaborators_.browser->cancel();
    // The old flight finishes (its outcome no longer matters).
    if (old) {
        try {
            co_await old->task.join();
        } catch (...) {
        }
        if (state_.flight && state_.flight->id == old->id) state_.flight.reset();
    }
    // The stored record, for its refresh token.
    bool loadFailed = false;
    std::optional<StoredAccountSession> stored;
    try {
        stored = co_await collaborators_.store->load(CancellationToken());
    } catch (...) {
        loadFailed = true;
    }
    // A record of another configuration is removed but not revoked.
    std::optional<StoredAccountSession> candidate = std::move(previous);
    if (stored && stored->configurationID == AccountOAuthPolicy::configurationID(*configuration_)) {
        candidate = std::move(stored);
    }
    // The local session goes first; a failure here ends the sign-out.
    co_await collaborators_.store->remove();
    // Revocation never fails a sign-out.
    if (!candidate) {
        co_return AccountSignOutResult{loadFailed ? AccountRemoteRevocation::unconfirmed
                                                  : AccountRemoteRevocation::notNeeded};
    }
    AccountRemoteRevocation outcome = AccountRemoteRevocation::unconfirmed;
    try {
        const AccountOAuthResponse response = co_await collaborators_.transport->send(
            CognitoAccountReplies::revocationRequest(*configuration_, candidate->refreshToken), CancellationToken());
        outcome = CognitoAccountReplies::revocationOutcome(response);
    } catch (...) {
        outcome = AccountRemoteRevocation::unconfirmed;
    }
    co_return AccountSignOutResult{outcome};
}

// MARK: The single-flight gate

boost::asio::awaitable<std::optional<StoredAccountSession>> CognitoAccountAuth::operate(Operation operation,
                                                                                        CancellationToken cancellation) {
    // A sign-out in progress refuses; the generation tells a stale caller apart later.
    cancellation.throwIfCancelled();
    if (state_.signingOut) throw AccountAuthFailure(Code::busy);
    const UUID epoch = state_.generation;

    // Start a flight, or join the running one.
    Flight awaited;
    if (!state_.flight) {
        const UUID id = UUID::random();
        auto body = [self = shared_from_this(), operation, id,
                     epoch](CancellationToken flightToken) -> boost::asio::awaitable<std::optional<StoredAccountSession>> {
            return self->run(operation, id, epoch, std::move(flightToken));
        };
        state_.flight = Flight{id, operation, spawnTask(strand(), CancellationToken(), std::move(body))};
        awaited = *state_.flight;
    } else {
        if (operation == Operation::signIn || state_.flight->operation == Operation::signIn) {
            throw AccountAuthFailure(Code::busy);
        }
        if (operation == Operation::refresh) collaborators_.refreshJoined();
        if (operation == Operation::restore) collaborators_.restoreJoined();
        awaited = *state_.flight;
    }

    // Only a sign-in caller's cancellation stops the flight; joiners of a
    // shared restore or refresh wait for it to end.
    CancellationRegistration registration;
    if (awaited.operation == Operation::signIn) {
        registration = cancellation.onCancel([task = awaited.task] { task.cancel(); });
    }
    std::exception_ptr failure;
    std::optional<StoredAccountSession> result;
    try {
        result = co_await awaited.task.join();
    } catch (...) {
        failure = std::current_exception();
    }
    // The flight ends whatever its outcome.
    registration.remove();
    if (state_.flight && state_.flight->id == awaited.id) state_.flight.reset();
    if (failure) throw safe(failure);
    // A stale caller returns nothing.
    if (cancellation.isCancelled()) throw AccountAuthFailure(Code::cancelled);
    if (state_.generation != epoch || state_.signingOut) throw AccountAuthFailure(Code::cancelled);
    if (operation == Operation::refresh && awaited.operation == Operation::restore) {
        co_return co_await operate(Operation::refresh, std::move(cancellation));
    }
    co_return result;
}

void CognitoAccountAuth::current(UUID id, UUID epoch, const CancellationToken& flightToken) const {
    flightToken.throwIfCancelled();
    if (state_.generation != epoch || !state_.flight || state_.flight->id != id || state_.signingOut) {
        throw AccountAuthFailure(Code::cancelled);
    }
}

AccountAuthFailure CognitoAccountAuth::safe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AccountAuthFailure& failure) {
        return failure;
    } catch (const CancellationError&) {
        return AccountAuthFailure(Code::cancelled);
    } catch (...) {
        return AccountAuthFailure(Code::network);
    }
}

AccountAccessToken CognitoAccountAuth::tokenOf(const StoredAccountSession& session) {
    return AccountAccessToken(session.accessToken, session.profile.subject);
}

// MARK: Flight bodies

boost::asio::awaitable<std::optional<StoredAccountSession>> CognitoAccountAuth::run(Operation operation, UUID id,
                                                                                    UUID epoch,
                                                                                    CancellationToken flightToken) {
    if (!configuration_) throw AccountAuthFailure(Code::notConfigured);
    current(id, epoch, flightToken);
    if (operation == Operation::signIn) co_return co_await signInFlight(id, epoch, std::move(flightToken));
    co_return co_await restoreOrRefreshFlight(operation, id, epoch, std::move(flightToken));
}

boost::asio::awaitable<StoredAccountSession> CognitoAccountAuth::signInFlight(UUID id, UUID epoch,
                                                                             CancellationToken flightToken) {
    const ManagedServiceConfiguration& configuration = *configuration_;
    // The browser step.
    const AccountPKCE pkce = collaborators_.makePKCE();
    const URL authorize = AccountOAuthPolicy::authorizationURL(configuration, pkce);
    const std::string callback =
        co_await collaborators_.browser->authenticate(authorize, configuration.callbackURL(), flightToken);
    current(id, epoch, flightToken);
    // The code, from a callback that belongs to this attempt.
    const AccountAuthorizationCode code =
        AccountOAuthPolicy::authorizationCode(callback, configuration, pkce.state.value());
    // The tokens; a session without a refresh token would not last.
    const AccountOAuthResponse response = co_await collaborators_.transport->send(
        CognitoAccountReplies::codeExchangeRequest(configuration, code, pkce.verifier), flightToken);
    current(id, epoch, flightToken);
    const CognitoAccountReplies::TokenReply reply = CognitoAccountReplies::tokenReply(response);
    if (!reply.refreshToken) throw AccountAuthFailure(Code::invalidResponse);
    // Who signed in.
    const AccountProfile profile = co_await fetchProfile(reply.accessToken, flightToken);
    current(id, epoch, flightToken);
    // The new session, with the configuration it was made for.
    StoredAccountSession session;
    session.configurationID = AccountOAuthPolicy::configurationID(configuration);
    session.accessToken = reply.accessToken;
    session.refreshToken = *reply.refreshToken;
    session.expiresAt = collaborators_.now().addingSeconds(static_cast<double>(reply.expiresIn));
    session.profile = profile;
    co_return co_await storeSession(std::move(session), id, epoch, std::move(flightToken));
}

boost::asio::awaitable<std::optional<StoredAccountSession>> CognitoAccountAuth::restoreOrRefreshFlight(
    Operation operation, UUID id, UUID epoch, CancellationToken flightToken) {
    const ManagedServiceConfiguration& configuration = *configuration_;
    // The session in memory, else the stored one, if it is usable here.
    std::optional<StoredAccountSession> candidate = state_.session;
    if (!candidate) candidate = co_await collaborators_.store->load(flightToken);
    current(id, epoch, flightToken);
    if (!candidate || !AccountOAuthPolicy::validStoredSession(*candidate) ||
        candidate->configurationID != AccountOAuthPolicy::configurationID(configuration)) {
        co_return std::nullopt;
    }
    // A restored session, or one far from its expiry, is used as it is.
    if (operation == Operation::restore ||
        candidate->expiresAt.secondsSince(collaborators_.now()) > refreshMargin) {
        state_.session = candidate;
        co_return candidate;
    }
    // A refresh token the provider no longer honours ends the session.
    const AccountOAuthResponse response = co_await collaborators_.transport->send(
        CognitoAccountReplies::refreshRequest(configuration, candidate->refreshToken), flightToken);
    current(id, epoch, flightToken);
    if (CognitoAccountReplies::invalidGrant(response)) {
        co_await collaborators_.store->remove();
        current(id, epoch, flightToken);
        state_.session.reset();
        throw AccountAuthFailure(Code::authentication);
    }
    // The same person, or nothing is stored.
    const CognitoAccountReplies::TokenReply reply = CognitoAccountReplies::tokenReply(response);
    const AccountProfile profile = co_await fetchProfile(reply.accessToken, flightToken);
    current(id, epoch, flightToken);
    if (profile.subject != candidate->profile.subject) throw AccountAuthFailure(Code::invalidResponse);
    // The refreshed session keeps the old refresh token unless the reply brings a new one.
    StoredAccountSession session;
    session.configurationID = candidate->configurationID;
    session.accessToken = reply.accessToken;
    session.refreshToken = reply.refreshToken.value_or(candidate->refreshToken);
    session.expiresAt = collaborators_.now().addingSeconds(static_cast<double>(reply.expiresIn));
    session.profile = profile;
    co_return co_await storeSession(std::move(session), id, epoch, std::move(flightToken));
}

boost::asio::awaitable<AccountProfile> CognitoAccountAuth::fetchProfile(const std::string& accessToken,
                                                                       CancellationToken token) {
    const AccountOAuthResponse response = co_await collaborators_.transport->send(
        CognitoAccountReplies::userInfoRequest(*configuration_, accessToken), std::move(token));
    co_return CognitoAccountReplies::userInfoProfile(response);
}

boost::asio::awaitable<StoredAccountSession> CognitoAccountAuth::storeSession(StoredAccountSession session, UUID id,
                                                                             UUID epoch,
                                                                             CancellationToken flightToken) {
    // What the keyring held before, to put back if this write loses.
    current(id, epoch, flightToken);
    std::optional<StoredAccountSession> previous = co_await collaborators_.store->load(flightToken);
    current(id, epoch, flightToken);
    co_await collaborators_.store->save(session, flightToken);
    // A sign-out (or cancellation) that came during the write: undo it,
    // in a task of its own that the flight's cancellation does not reach.
    std::exception_ptr stale;
    try {
        current(id, epoch, flightToken);
    } catch (...) {
        stale = std::current_exception();
    }
    if (stale) {
        auto undo = [store = collaborators_.store,
                     previous = std::move(previous)](CancellationToken) -> boost::asio::awaitable<void> {
            if (previous) {
                co_await store->save(*previous, CancellationToken());
            } else {
                co_await store->remove();
            }
        };
        Task<void> undoTask = spawnTask(strand().get_inner_executor(), CancellationToken(), std::move(undo));
        bool undone = true;
        try {
            co_await undoTask.join();
        } catch (...) {
            undone = false;
        }
        if (!undone) throw AccountAuthFailure(Code::storageUnavailable);
        std::rethrow_exception(stale);
    }
    state_.session = session;
    co_return session;
}

} // namespace nimbra

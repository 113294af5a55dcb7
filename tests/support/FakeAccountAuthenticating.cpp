/*
 * Answers account calls from one scripted State, so a test decides what its client sees. The
 * setters change that state under the lock; the coroutines copy what they need and act on the
 * copies once the lock is released. Being coroutines, they throw a cancellation or scripted
 * failure when awaited, not when called.
 */
#include "support/FakeAccountAuthenticating.hpp"

#include <tuple>
#include <utility>

namespace nimbra::testing {

FakeAccountAuthenticating::FakeAccountAuthenticating(std::string tokenValue, std::optional<std::string> subject) {
    setToken(std::move(tokenValue), std::move(subject));
}

void FakeAccountAuthenticating::setToken(std::string value, std::optional<std::string> subject) {
    state_.withLock([&](State& s) {
        s.tokenValue = std::move(value);
        s.subject = std::move(subject);
    });
}

void FakeAccountAuthenticating::failWith(std::exception_ptr failure) {
    state_.withLock([&](State& s) { s.failure = std::move(failure); });
}

void FakeAccountAuthenticating::clearFailure() {
    state_.withLock([](State& s) { s.failure = nullptr; });
}

void FakeAccountAuthenticating::setBeforeAnswer(std::function<void()> callback) {
    state_.withLock([&](State& s) { s.beforeAnswer = std::move(callback); });
}

std::size_t FakeAccountAuthenticating::freshAccessTokenCalls() const {
    return state_.withLock([](const State& s) { return s.freshAccessTokenCalls; });
}

boost::asio::awaitable<AccountState> FakeAccountAuthenticating::restore(CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    auto subject = state_.withLock([](const State& s) { return s.subject; });
    if (!subject) co_return AccountState::signedOut();
    co_return AccountState::signedIn(AccountProfile{*subject, std::nullopt, std::nullopt});
}

boost::asio::awaitable<AccountProfile> FakeAccountAuthenticating::signInWithGoogle(CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    auto subject = state_.withLock([](const State& s) { return s.subject; });
    co_return AccountProfile{subject.value_or(std::string()), std::nullopt, std::nullopt};
}

boost::asio::awaitable<AccountSignOutResult> FakeAccountAuthenticating::signOut(CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    // Clears the subject alone: restore then reports signed out, while the token value and a
    // scripted failure stay set.
    state_.withLock([](State& s) { s.subject.reset(); });
    co_return AccountSignOutResult{};
}

boost::asio::awaitable<AccountAccessToken> FakeAccountAuthenticating::freshAccessToken(
    CancellationToken cancellation) {
    // Counted before the cancellation check, so cancelled and failing calls count too. The
    // callback is copied out because it may call setToken or failWith, which take the same lock.
    auto beforeAnswer = state_.withLock([](State& s) {
        ++s.freshAccessTokenCalls;
        return s.beforeAnswer;
    });
    if (beforeAnswer) beforeAnswer();
    cancellation.throwIfCancelled();
    // Read after the callback and in one locked step, so value and subject match: a callback that
    // sets token-b makes this same call return token-b.
    auto [failure, value, subject] = state_.withLock([](const State& s) {
        return std::tuple(s.failure, s.tokenValue, s.subject);
    });
    if (failure) std::rethrow_exception(failure);
    co_return AccountAccessToken(std::move(value), std::move(subject));
}

} // namespace nimbra::testing

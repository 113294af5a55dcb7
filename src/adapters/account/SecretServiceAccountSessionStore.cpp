/*
 * Keeps one account session as a text record in the keyring and turns keyring and encoding trouble
 * into account failures. Saving checks the session, encodes it, checks the length and stores the
 * text. Loading looks the text up and runs the matching checks in unusableReason before it hands
 * out a session. Both hold the text in a WipedText, whose destructor also runs when a failure is
 * thrown.
 */
#include "adapters/account/SecretServiceAccountSessionStore.hpp"

#include "application/account/AccountOAuthPolicy.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/json/Json.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra {
namespace {

using Code = AccountAuthFailure::Code;

// Wipes a record's text when it goes out of scope.
struct WipedText {
    std::string text;
    ~WipedText() { crypto::secureWipe(text.data(), text.size()); }
};

constexpr log::Logger sessionLog("com.tolvane.Nimbra", "AccountSession");

// Takes only the reason and the length, so the record's content never reaches this log line.
void logUnusable(const std::string& reason, std::size_t length) {
    sessionLog.error("stored_session_unusable", {{"reason", reason}, {"length", static_cast<long long>(length)}});
}

} // namespace

SecretServiceAccountSessionStore::SecretServiceAccountSessionStore(std::shared_ptr<keyring::SecretServiceKeyring> keyring)
    : keyring_(std::move(keyring)) {}

keyring::KeyringItem SecretServiceAccountSessionStore::item() const {
    return keyring::KeyringItem{std::string(service), std::string(account), "Nimbra account session"};
}

// The checks run in order and the first that fails names the reason. Length comes first, so an
// oversized record is never parsed. `decoded` is written only when the result is nullopt.
std::optional<std::string> SecretServiceAccountSessionStore::unusableReason(
    std::string_view record, std::optional<StoredAccountSession>* decoded) {
    if (record.size() > StoredAccountSession::maximumEncodedBytes) return "tooLong";
    StoredAccountSession session;
    try {
        session = StoredAccountSession::decode(record);
    } catch (const json::JsonError&) {
        return "undecodable";
    }
    if (!AccountOAuthPolicy::validStoredSession(session)) return "invalid";
    if (decoded) *decoded = std::move(session);
    return std::nullopt;
}

boost::asio::awaitable<std::optional<StoredAccountSession>> SecretServiceAccountSessionStore::load(
    CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    WipedText record;
    try {
        std::optional<std::string> found = co_await keyring_->lookup(item(), cancellation);
        // Having no stored item is an ordinary state, so it returns without the log line an
        // unusable record gets.
        if (!found) co_return std::nullopt;
        record.text = std::move(*found);
    } catch (const keyring::KeyringUnavailable&) {
        // Only KeyringUnavailable is translated here; other exceptions reach the caller unchanged.
        throw AccountAuthFailure(Code::storageUnavailable);
    }
    std::optional<StoredAccountSession> session;
    if (const std::optional<std::string> reason = unusableReason(record.text, &session)) {
        // Unusable content is no session, not a locked door: the next sign-in
        // replaces it. It stays, as it may belong to a newer build.
        logUnusable(*reason, record.text.size());
        co_return std::nullopt;
    }
    co_return session;
}

boost::asio::awaitable<void> SecretServiceAccountSessionStore::save(StoredAccountSession session,
                                                                   CancellationToken cancellation) {
    cancellation.throwIfCancelled();
    // The same rule load applies, checked before the keyring is touched, so a session load would
    // refuse never replaces the stored one.
    if (!AccountOAuthPolicy::validStoredSession(session)) throw AccountAuthFailure(Code::invalidResponse);
    WipedText record;
    try {
        record.text = session.encoded();
    } catch (const json::JsonError&) {
        throw AccountAuthFailure(Code::invalidResponse);
    }
    // The same inclusive limit as in unusableReason: a longer record would be stored but then load
    // as no session.
    if (record.text.size() > StoredAccountSession::maximumEncodedBytes) throw AccountAuthFailure(Code::invalidResponse);
    try {
        co_await keyring_->store(item(), record.text, cancellation);
    } catch (const keyring::KeyringUnavailable&) {
        throw AccountAuthFailure(Code::storageUnavailable);
    }
}

boost::asio::awaitable<void> SecretServiceAccountSessionStore::remove() {
    try {
        co_await keyring_->remove(item());
    } catch (const keyring::KeyringUnavailable&) {
        throw AccountAuthFailure(Code::storageUnavailable);
    }
}

} // namespace nimbra

#pragma once

// The signed-in session kept between runs, as one item of the desktop keyring
// (service "com.nimbra.account.session", account "cognito") holding the
// session's JSON record of at most 32,768 bytes. Every record is checked with
// the stored-session rules when it is read and before it is written.
//
//     auto store = std::make_shared<SecretServiceAccountSessionStore>(SecretServiceKeyring::start());
//     std::optional<StoredAccountSession> s = co_await store->load(token);
//
// A record that cannot be used (it does not decode, breaks a rule or is too
// long, as a newer build's record may) loads as no session, with one journal
// line, and stays in the keyring until the next sign-in replaces it: it is
// never deleted by a load. A keyring that cannot be reached, is locked or
// fails is `storageUnavailable`; nothing prompts and nothing falls back to a
// file.
//
// Thread-safety: every member may be called from any executor; the keyring
// runs the work one job at a time on its own thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/keyring/SecretServiceKeyring.hpp"
#include "application/account/AccountServicePorts.hpp"

namespace nimbra {

class SecretServiceAccountSessionStore final : public AccountSessionStoring {
public:
    static constexpr std::string_view service = "com.nimbra.account.session";
    static constexpr std::string_view account = "cognito";

    explicit SecretServiceAccountSessionStore(std::shared_ptr<keyring::SecretServiceKeyring> keyring);

    boost::asio::awaitable<std::optional<StoredAccountSession>> load(CancellationToken cancellation) override;
    boost::asio::awaitable<void> save(StoredAccountSession session, CancellationToken cancellation) override;
    boost::asio::awaitable<void> remove() override;

    // Why a stored record cannot be used, or nullopt when it can: "tooLong",
    // "undecodable" or "invalid".
    static std::optional<std::string> unusableReason(std::string_view record,
                                                     std::optional<StoredAccountSession>* decoded = nullptr);

private:
    keyring::KeyringItem item() const;

    std::shared_ptr<keyring::SecretServiceKeyring> keyring_;
};

} // namespace nimbra

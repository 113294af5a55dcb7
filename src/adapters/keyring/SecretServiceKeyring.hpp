#pragma once

// One secret per (service, account) pair in the desktop keyring, through the
// Secret Service (libsecret): look it up, store it, remove it. It never
// unlocks a collection and never shows a prompt: a locked collection, a
// missing default collection, no Secret Service or any D-Bus error is
// `KeyringUnavailable` at once. There is no fallback to a file.
//
//     auto keyring = SecretServiceKeyring::start();
//     KeyringItem item{"com.nimbra.account.session", "cognito", "Nimbra account session"};
//     std::optional<std::string> secret = co_await keyring->lookup(item, token);
//     co_await keyring->store(item, text, token);
//     co_await keyring->remove(item);
//
// libsecret's synchronous calls run a nested GLib loop; they all run on the
// keyring's one worker thread, one at a time in arrival order, never on the
// caller's executor. The caller resumes on its own executor.
//
// Thread-safety: every member may be called from any thread. The worker stops
// when the last reference is dropped (it finishes the job it is running).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/Error.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra::keyring {

// Names one item: the attributes "service" and "account" of the item schema
// "com.nimbra.Secret", and the label shown in keyring managers.
struct KeyringItem {
    std::string service;
    std::string account;
    std::string label;
};

// The keyring could not be used: no Secret Service, no default collection, a
// locked collection or item, or a D-Bus failure. `detail` is for developers
// (libsecret's message); it never holds a secret.
class KeyringUnavailable : public Error {
public:
    explicit KeyringUnavailable(std::string detail) : detail_(std::move(detail)) {}
    const std::string& detail() const noexcept { return detail_; }
    std::string description() const override { return "The keyring is unavailable: " + detail_; }
    bool operator==(const KeyringUnavailable&) const { return true; }

private:
    std::string detail_;
};

class SecretServiceKeyring {
public:
    static std::shared_ptr<SecretServiceKeyring> start();
    virtual ~SecretServiceKeyring() = default;

    // The secret of the one item matching `item`, or nullopt when none
    // exists. Throws CancellationError when `cancellation` is cancelled before
    // the keyring is touched, KeyringUnavailable otherwise.
    virtual boost::asio::awaitable<std::optional<std::string>> lookup(KeyringItem item,
                                                                      CancellationToken cancellation) = 0;

    // Replaces the secret of the matching item, or creates the item in the
    // default collection. Cancellation is checked before the keyring is
    // touched and again between finding no item and creating one.
    virtual boost::asio::awaitable<void> store(KeyringItem item, std::string secret,
                                               CancellationToken cancellation) = 0;

    // Deletes every matching item; deleting nothing succeeds.
    virtual boost::asio::awaitable<void> remove(KeyringItem item) = 0;
};

} // namespace nimbra::keyring

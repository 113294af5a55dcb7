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
//     co_await keyring->store(item, text, [receipt] { receipt->validateCredentialAccess(); });
//
// libsecret's synchronous calls run a nested GLib loop; they all run on the
// keyring's one worker thread, one at a time in arrival order, never on the
// caller's executor. The caller resumes on its own executor.
//
// Thread-safety: every member may be called from any thread. The worker stops
// when the last reference is dropped (it finishes the job it is running).

#include <functional>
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

// A check run on the keyring's thread right before each call into the
// keyring (connecting, searching, writing); what it throws ends the job with
// that error and nothing further is touched. Callers use it to re-check their
// authority (or cancellation) at the last moment, not only when they queue.
using KeyringCheck = std::function<void()>;

class SecretServiceKeyring {
public:
    static std::shared_ptr<SecretServiceKeyring> start();
    virtual ~SecretServiceKeyring() = default;

    // Whether an item matching `item` exists, without loading its secret into
    // this process. KeyringUnavailable when it is locked or cannot be asked.
    virtual boost::asio::awaitable<bool> contains(KeyringItem item, KeyringCheck check) = 0;

    // The secret of the one item matching `item`, or nullopt when none
    // exists. Throws what `check` throws, KeyringUnavailable otherwise.
    virtual boost::asio::awaitable<std::optional<std::string>> lookup(KeyringItem item, KeyringCheck check) = 0;

    // Replaces the secret of the matching item, or creates the item in the
    // default collection. The default collection must exist and be unlocked
    // before anything is searched or written. `check` runs before the keyring
    // is touched and again between finding no item and creating one. The
    // secret's bytes are wiped once written.
    virtual boost::asio::awaitable<void> store(KeyringItem item, std::string secret, KeyringCheck check) = 0;

    // Deletes every matching item; deleting nothing succeeds.
    virtual boost::asio::awaitable<void> remove(KeyringItem item, KeyringCheck check) = 0;

    // The same calls checking only `cancellation`: CancellationError when it
    // is cancelled before the keyring is touched.
    boost::asio::awaitable<std::optional<std::string>> lookup(KeyringItem item, CancellationToken cancellation) {
        return lookup(std::move(item), cancelledCheck(std::move(cancellation)));
    }
    boost::asio::awaitable<void> store(KeyringItem item, std::string secret, CancellationToken cancellation) {
        return store(std::move(item), std::move(secret), cancelledCheck(std::move(cancellation)));
    }
    boost::asio::awaitable<void> remove(KeyringItem item) { return remove(std::move(item), KeyringCheck()); }

private:
    static KeyringCheck cancelledCheck(CancellationToken cancellation) {
        return [cancellation = std::move(cancellation)] { cancellation.throwIfCancelled(); };
    }
};

} // namespace nimbra::keyring

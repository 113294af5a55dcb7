#pragma once

// Where a request's AI credential comes from, and the authority check that
// guards every read of it. Two sources implement `OpenAICredentials`: the
// personal key in the desktop keyring (NativeOpenAIKeyringBackend) and the
// account's access token for the managed service. Every access carries an
// `OpenAICredentialAccess` whose check runs right before each keyring call, so
// a command or request that lost its authority never touches the key.
//
//     OpenAIProviderCredentialReceiver receiver{gate, store->providerBackend()};
//     AssistantCredentialStatus s = co_await receiver.status(apiReceiverScope, token);
//     std::optional<AssistantPersonalKey> key = co_await receiver.read(producerScope, token);
//
// The key travels as an AssistantPersonalKey: never printed, wiped when
// released; a read key lives only in the request that read it.
//
// Thread-safety: OpenAICredentialAccess's check may run on any thread (the
// keyring runs it on its own worker); the receiver is a plain value used from
// the provider's request tasks. Nothing here takes a lock of its own: the
// checks take the work gate's lock inside.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantPersonalKey.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

class ApplicationWorkGate;
class AssistantCredentialReceipt;
class AssistantProviderWorkScope;

// The form check of a personal key, applied before a key is saved, after it
// is read and before it is put on the wire: the provider's secret-key prefix,
// 16…512 bytes, ASCII letters, digits, "-" and "_" only; nothing trimmed.
namespace OpenAICredentialValidation {
bool accepts(std::string_view key) noexcept;
}

// One authority check, run right before every keyring call of one access.
class OpenAICredentialAccess {
public:
    using Validation = std::function<void()>;

    // A personal-key command: the receipt's validateCredentialAccess(), and
    // `cancellation`.
    explicit OpenAICredentialAccess(std::shared_ptr<const AssistantCredentialReceipt> settings,
                                    CancellationToken cancellation = {});
    // A request: the credentialReceiver scope's validateCredentialAccess in
    // `gate` (which refuses every other role), and `cancellation`.
    OpenAICredentialAccess(std::shared_ptr<const AssistantProviderWorkScope> provider,
                           std::shared_ptr<ApplicationWorkGate> gate, CancellationToken cancellation = {});
    // Any other check (tests, sources of their own).
    explicit OpenAICredentialAccess(Validation validation, CancellationToken cancellation = {});

    // Throws the check's error; may run on any thread.
    void validate() const;
    // Seen before the keyring is touched; a cancelled access touches nothing.
    const CancellationToken& cancellation() const noexcept { return cancellation_; }

private:
    Validation validation_;
    CancellationToken cancellation_;
};

// A source of the AI credential for requests.
class OpenAICredentials {
public:
    virtual ~OpenAICredentials() = default;

    // available, notConfigured or unavailable; throws only the access's own
    // error (authority lost, cancelled).
    virtual boost::asio::awaitable<AssistantCredentialStatus> status(OpenAICredentialAccess access) = 0;
    // The credential, or nullopt when none is stored. A stored value that
    // cannot be used, or a keyring that cannot be read, is
    // AssistantProviderFailure(credentialUnavailable).
    virtual boost::asio::awaitable<std::optional<AssistantPersonalKey>> readOpenAIKey(
        OpenAICredentialAccess access) = 0;
};

// The personal-key side that credential commands also write through.
class OpenAIKeyringBackend : public OpenAICredentials {
public:
    // AssistantProviderFailure(authentication) for a key of the wrong form,
    // credentialUnavailable when the keyring refuses the write.
    virtual boost::asio::awaitable<void> saveOpenAIKey(AssistantPersonalKey key, OpenAICredentialAccess access) = 0;
    // Removing nothing succeeds; credentialUnavailable when the keyring fails.
    virtual boost::asio::awaitable<void> removeOpenAIKey(OpenAICredentialAccess access) = 0;
};

// What the provider holds to read a credential under a request's work scope.
class OpenAIProviderCredentialReceiver {
public:
    OpenAIProviderCredentialReceiver(std::shared_ptr<ApplicationWorkGate> workGate,
                                     std::shared_ptr<OpenAICredentials> backend);

    const std::shared_ptr<ApplicationWorkGate>& workGate() const noexcept { return workGate_; }
    const std::shared_ptr<OpenAICredentials>& backend() const noexcept { return backend_; }

    // The readiness check: `scope` must be an apiReceiver scope of this gate
    // (AssistantWorkError invalidPurpose otherwise, with no keyring call).
    boost::asio::awaitable<AssistantCredentialStatus> status(std::shared_ptr<AssistantProviderWorkScope> scope,
                                                             CancellationToken cancellation) const;
    // The request's credential: `scope` must be its producer scope. A request
    // that stopped being deliverable while the keyring was read gets no key,
    // only the delivery error.
    boost::asio::awaitable<std::optional<AssistantPersonalKey>> read(std::shared_ptr<AssistantProviderWorkScope> scope,
                                                                     CancellationToken cancellation) const;

private:
    std::shared_ptr<ApplicationWorkGate> workGate_;
    std::shared_ptr<OpenAICredentials> backend_;
};

} // namespace nimbra

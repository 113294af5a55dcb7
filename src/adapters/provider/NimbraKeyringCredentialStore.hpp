#pragma once

// The user's personal AI provider key, kept as one item of the desktop
// keyring (service "com.nimbra.assistant.credentials", account
// "openai-api-key") and nowhere else: no file, no cache, no copy in the store.
// Saving, removing and checking it are admitted credential commands of the
// work gate; the store is their receiving side, and also offers three direct
// entries that prepare and run such a command themselves.
//
//     auto store = NimbraKeyringCredentialStore::create(gate, SecretServiceKeyring::start());
//     co_await store->saveOpenAIKey(AssistantPersonalKey(std::move(text)), token);
//     AssistantCredentialStatus s = co_await store->status(token);        // never throws
//     OpenAIProviderCredentialReceiver receiver{store->workGate(), store->providerBackend()};
//
// Nothing ever prompts: a locked keyring or item, no Secret Service, no
// default collection or a D-Bus failure reads as `unavailable` (status) or
// AssistantProviderFailure(credentialUnavailable) (read, save, remove).
//
// Thread-safety: every member may be called from any executor. The store
// holds no state besides its fields; the keyring's blocking calls run on the
// keyring's own worker thread, one at a time, and the caller resumes on its
// own executor. The authority checks run on that worker, right before each
// keyring call.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/keyring/SecretServiceKeyring.hpp"
#include "adapters/provider/OpenAICredentials.hpp"
#include "application/assistant/AssistantCredentialCommands.hpp"

namespace nimbra {

// A key save or removal that failed after the gate accepted its write: the
// write stays unresolved in the gate until its owner resolves `issue`. The
// text is the underlying failure's.
class AssistantCredentialNativeFailure : public Error {
public:
    AssistantCredentialNativeFailure(std::exception_ptr underlying, std::shared_ptr<AssistantCredentialWriteIssue> issue)
        : underlying_(std::move(underlying)), issue_(std::move(issue)) {}

    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::shared_ptr<AssistantCredentialWriteIssue>& issue() const noexcept { return issue_; }
    std::string description() const override;

private:
    std::exception_ptr underlying_;
    std::shared_ptr<AssistantCredentialWriteIssue> issue_;
};

// The personal key over the Secret Service. Each operation first runs the
// access's check (nothing is touched when it throws) and runs it again right
// before every keyring call.
class NativeOpenAIKeyringBackend final : public OpenAIKeyringBackend {
public:
    static constexpr std::string_view service = "com.nimbra.assistant.credentials";
    static constexpr std::string_view account = "openai-api-key";
    static constexpr std::string_view label = "Nimbra AI provider key";

    explicit NativeOpenAIKeyringBackend(std::shared_ptr<keyring::SecretServiceKeyring> keyring);

    boost::asio::awaitable<AssistantCredentialStatus> status(OpenAICredentialAccess access) override;
    boost::asio::awaitable<std::optional<AssistantPersonalKey>> readOpenAIKey(OpenAICredentialAccess access) override;
    boost::asio::awaitable<void> saveOpenAIKey(AssistantPersonalKey key, OpenAICredentialAccess access) override;
    boost::asio::awaitable<void> removeOpenAIKey(OpenAICredentialAccess access) override;

    static keyring::KeyringItem item();

private:
    std::shared_ptr<keyring::SecretServiceKeyring> keyring_;
};

class NimbraKeyringCredentialStore final : public ScopedAssistantCredentialManaging,
                                           public std::enable_shared_from_this<NimbraKeyringCredentialStore> {
public:
    // Both backends are NativeOpenAIKeyringBackend values over `keyring`.
    static std::shared_ptr<NimbraKeyringCredentialStore> create(std::shared_ptr<ApplicationWorkGate> workGate,
                                                                std::shared_ptr<keyring::SecretServiceKeyring> keyring);

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return workGate_; }
    // The read side handed to a provider for its credential receiver.
    const std::shared_ptr<OpenAICredentials>& providerBackend() const noexcept { return providerBackend_; }
    // The side credential commands use.
    const std::shared_ptr<OpenAIKeyringBackend>& backend() const noexcept { return backend_; }

    // Claims the admitted operation, does its keyring work and answers the
    // acknowledged reply: saved, removed or the status found.
    boost::asio::awaitable<AssistantCredentialReply> executeAssistantCredential(
        std::shared_ptr<AssistantCredentialOperation> operation, CancellationToken cancellation) override;

    // Direct entries, each one admitted check, save or removal command.
    // status() reports every failure as `unavailable` and never throws.
    boost::asio::awaitable<AssistantCredentialStatus> status(CancellationToken cancellation = {});
    // AssistantProviderFailure(authentication) before anything is admitted
    // for a key of the wrong form; AssistantCredentialNativeFailure when the
    // write was accepted but failed.
    boost::asio::awaitable<void> saveOpenAIKey(AssistantPersonalKey key, CancellationToken cancellation = {});
    // The coordinator's busy error while assistant work may still use the key.
    boost::asio::awaitable<void> removeOpenAIKey(CancellationToken cancellation = {});

    // The model configuration the direct entries run their commands with.
    static AssistantModelConfiguration directConfiguration();

    NimbraKeyringCredentialStore(std::shared_ptr<ApplicationWorkGate> workGate,
                                 std::shared_ptr<OpenAICredentials> providerBackend,
                                 std::shared_ptr<OpenAIKeyringBackend> backend);

private:
    boost::asio::awaitable<AssistantCredentialReply> executeDirect(PreparedAssistantCredentialCommand::Pointer command,
                                                                   CancellationToken cancellation);

    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const std::shared_ptr<OpenAICredentials> providerBackend_;
    const std::shared_ptr<OpenAIKeyringBackend> backend_;
};

} // namespace nimbra

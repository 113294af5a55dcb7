#include "adapters/provider/NimbraKeyringCredentialStore.hpp"

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/Crypto.hpp"

namespace nimbra {

// --- Failure --------------------------------------------------------------------------

std::string AssistantCredentialNativeFailure::description() const {
    try {
        if (underlying_) std::rethrow_exception(underlying_);
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return {};
}

// --- Keyring backend ------------------------------------------------------------------

namespace {

[[noreturn]] void credentialUnavailable() {
    throw AssistantProviderFailure(AssistantFailureCode::credentialUnavailable);
}

// The access's check, run by the keyring right before each call. Shares the
// access, so the check can outlive this coroutine's frame on the worker.
keyring::KeyringCheck checkOf(const OpenAICredentialAccess& access) {
    return [access = std::make_shared<const OpenAICredentialAccess>(access)] { access->validate(); };
}

// Wipes a copy of the key handed to the keyring when it goes out of scope.
struct WipedCopy {
    std::string text;
    ~WipedCopy() { crypto::secureWipe(text.data(), text.capacity()); }
};

} // namespace

NativeOpenAIKeyringBackend::NativeOpenAIKeyringBackend(std::shared_ptr<keyring::SecretServiceKeyring> keyring)
    : keyring_(std::move(keyring)) {}

keyring::KeyringItem NativeOpenAIKeyringBackend::item() {
    return keyring::KeyringItem{std::string(service), std::string(account), std::string(label)};
}

boost::asio::awaitable<AssistantCredentialStatus> NativeOpenAIKeyringBackend::status(OpenAICredentialAccess access) {
    access.validate();
    bool present = false;
    try {
        // Only whether the item is there and readable: its secret is not
        // loaded into this process for a status.
        present = co_await keyring_->contains(item(), checkOf(access));
    } catch (const keyring::KeyringUnavailable&) {
        co_return AssistantCredentialStatus::unavailable;
    }
    co_return present ? AssistantCredentialStatus::available : AssistantCredentialStatus::notConfigured;
}

boost::asio::awaitable<std::optional<AssistantPersonalKey>> NativeOpenAIKeyringBackend::readOpenAIKey(
    OpenAICredentialAccess access) {
    access.validate();
    std::optional<std::string> found;
    try {
        found = co_await keyring_->lookup(item(), checkOf(access));
    } catch (const keyring::KeyringUnavailable&) {
        credentialUnavailable();
    }
    if (!found) co_return std::nullopt;
    // Takes the text over and wipes the buffer it came in.
    AssistantPersonalKey key(std::move(*found));
    // Only ASCII passes the form check, so this also refuses bytes that are
    // not UTF-8. A malformed value is never handed on, nor repaired.
    if (!OpenAICredentialValidation::accepts(key.reveal())) credentialUnavailable();
    co_return key;
}

boost::asio::awaitable<void> NativeOpenAIKeyringBackend::saveOpenAIKey(AssistantPersonalKey key,
                                                                       OpenAICredentialAccess access) {
    access.validate();
    if (!OpenAICredentialValidation::accepts(key.reveal())) {
        throw AssistantProviderFailure(AssistantFailureCode::authentication);
    }
    WipedCopy copy{std::string(key.reveal())};
    key.wipe();
    try {
        // The keyring wipes the bytes it was given once they are written.
        co_await keyring_->store(item(), std::move(copy.text), checkOf(access));
    } catch (const keyring::KeyringUnavailable&) {
        credentialUnavailable();
    }
}

boost::asio::awaitable<void> NativeOpenAIKeyringBackend::removeOpenAIKey(OpenAICredentialAccess access) {
    access.validate();
    try {
        co_await keyring_->remove(item(), checkOf(access));
    } catch (const keyring::KeyringUnavailable&) {
        credentialUnavailable();
    }
}

// --- Store ----------------------------------------------------------------------------

std::shared_ptr<NimbraKeyringCredentialStore> NimbraKeyringCredentialStore::create(
    std::shared_ptr<ApplicationWorkGate> workGate, std::shared_ptr<keyring::SecretServiceKeyring> keyring) {
    auto native = std::make_shared<NativeOpenAIKeyringBackend>(std::move(keyring));
    return std::make_shared<NimbraKeyringCredentialStore>(std::move(workGate), native, native);
}

NimbraKeyringCredentialStore::NimbraKeyringCredentialStore(std::shared_ptr<ApplicationWorkGate> workGate,
                                                           std::shared_ptr<OpenAICredentials> providerBackend,
                                                           std::shared_ptr<OpenAIKeyringBackend> backend)
    : workGate_(std::move(workGate)), providerBackend_(std::move(providerBackend)), backend_(std::move(backend)) {}

AssistantModelConfiguration NimbraKeyringCredentialStore::directConfiguration() {
    AssistantModelConfiguration configuration;
    configuration.provider = AssistantProviderKind::openAI;
    configuration.modelIdentifier = "gpt-6.1-sol";
    configuration.maximumOutputTokens = 2048;
    configuration.timeoutSeconds = 90;
    return configuration;
}

namespace {

// Finishes a receipt on every path. On success the reply is acknowledged
// first, so finishing leaves the write resolved; on a failure the write stays
// unresolved and finishing marks its outcome unknown.
struct FinishedReceipt {
    std::shared_ptr<AssistantCredentialReceipt> receipt;
    ~FinishedReceipt() { receipt->finish(); }
};

struct FinishedExecution {
    std::shared_ptr<AssistantCredentialExecution> execution;
    ~FinishedExecution() { execution->finish(); }
};

// Begins the command's execution; a command that cannot begin gives its
// reservation back before the refusal is thrown on unchanged.
std::shared_ptr<AssistantCredentialExecution> beginOrRevoke(const PreparedAssistantCredentialCommand::Pointer& command,
                                                            const ApplicationWorkGate& gate) {
    try {
        return AssistantCredentialExecution::begin(command, gate);
    } catch (...) {
        (void)command->revokeUnclaimed();
        throw;
    }
}

} // namespace

boost::asio::awaitable<AssistantCredentialReply> NimbraKeyringCredentialStore::executeAssistantCredential(
    std::shared_ptr<AssistantCredentialOperation> operation, CancellationToken cancellation) {
    const auto self = shared_from_this(); // the store lives until the command is answered
    // The claim and its first validation fail unchanged.
    FinishedReceipt claimed{operation->claim(*workGate_)};
    const std::shared_ptr<AssistantCredentialReceipt>& receipt = claimed.receipt;
    receipt->validate();
    OpenAICredentialAccess access(std::shared_ptr<const AssistantCredentialReceipt>(receipt), cancellation);

    // The keyring work of the action.
    switch (receipt->action()) {
    case AssistantCredentialAction::save: {
        AssistantPersonalKey key = receipt->keyForSave();
        if (!OpenAICredentialValidation::accepts(key.reveal())) {
            throw AssistantProviderFailure(AssistantFailureCode::authentication);
        }
        co_await backend_->saveOpenAIKey(std::move(key), std::move(access));
        co_return receipt->acknowledge(AssistantCredentialReply::saved());
    }
    case AssistantCredentialAction::remove:
        // No request, readiness check or other key command may still read
        // the key when it goes.
        co_await receipt->awaitKeyRemovalReady(cancellation);
        receipt->validateKeyRemovalReady();
        co_await backend_->removeOpenAIKey(std::move(access));
        co_return receipt->acknowledge(AssistantCredentialReply::removed());
    case AssistantCredentialAction::check: {
        const AssistantCredentialStatus found = co_await backend_->status(std::move(access));
        co_return receipt->acknowledge(AssistantCredentialReply::status(found));
    }
    }
    throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
}

boost::asio::awaitable<AssistantCredentialStatus> NimbraKeyringCredentialStore::status(CancellationToken cancellation) {
    const auto self = shared_from_this();
    std::optional<AssistantCredentialReply> reply;
    try {
        auto command = PreparedAssistantCredentialCommand::prepareCheck(workGate_, directConfiguration());
        FinishedExecution running{beginOrRevoke(command, *workGate_)};
        reply = co_await running.execution->execute(self, cancellation);
    } catch (...) {
        // A status is a question, never a failure: a gate that refuses the
        // check, a lost authority or a cancelled caller all read unavailable.
        co_return AssistantCredentialStatus::unavailable;
    }
    if (const auto* found = std::get_if<AssistantCredentialStatus>(&reply->value)) co_return *found;
    co_return AssistantCredentialStatus::unavailable;
}

boost::asio::awaitable<void> NimbraKeyringCredentialStore::saveOpenAIKey(AssistantPersonalKey key,
                                                                          CancellationToken cancellation) {
    const auto self = shared_from_this();
    if (!OpenAICredentialValidation::accepts(key.reveal())) {
        throw AssistantProviderFailure(AssistantFailureCode::authentication);
    }
    auto command = PreparedAssistantCredentialCommand::prepareSave(workGate_, std::move(key), directConfiguration(),
                                                                   std::nullopt, std::nullopt);
    co_await executeDirect(std::move(command), std::move(cancellation));
}

boost::asio::awaitable<void> NimbraKeyringCredentialStore::removeOpenAIKey(CancellationToken cancellation) {
    const auto self = shared_from_this();
    workGate_->requireAssistantKeyRemovalReady();
    auto command = PreparedAssistantCredentialCommand::prepareRemove(workGate_, directConfiguration());
    co_await executeDirect(std::move(command), std::move(cancellation));
}

boost::asio::awaitable<AssistantCredentialReply> NimbraKeyringCredentialStore::executeDirect(
    PreparedAssistantCredentialCommand::Pointer command, CancellationToken cancellation) {
    FinishedExecution running{beginOrRevoke(command, *workGate_)};
    std::exception_ptr failure;
    try {
        co_return co_await running.execution->execute(shared_from_this(), cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    // The execution is finished before the error leaves; a write the gate
    // accepted and nobody acknowledged goes to the caller with it.
    std::shared_ptr<AssistantCredentialWriteIssue> issue = running.execution->issue();
    running.execution->finish();
    if (issue) throw AssistantCredentialNativeFailure(failure, std::move(issue));
    std::rethrow_exception(failure);
}

} // namespace nimbra

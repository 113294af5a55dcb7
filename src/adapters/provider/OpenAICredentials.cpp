#include "adapters/provider/OpenAICredentials.hpp"

#include "application/assistant/AssistantCredentialCommands.hpp"
#include "application/assistant/AssistantCredits.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace OpenAICredentialValidation {

bool accepts(std::string_view key) noexcept { return AssistantPersonalKeyPolicy::hasValidForm(key); }

} // namespace OpenAICredentialValidation

// --- Access ---------------------------------------------------------------------------

OpenAICredentialAccess::OpenAICredentialAccess(std::shared_ptr<const AssistantCredentialReceipt> settings,
                                               CancellationToken cancellation)
    : validation_([receipt = std::move(settings)] { receipt->validateCredentialAccess(); }),
      cancellation_(std::move(cancellation)) {}

OpenAICredentialAccess::OpenAICredentialAccess(std::shared_ptr<const AssistantProviderWorkScope> provider,
                                               std::shared_ptr<ApplicationWorkGate> gate,
                                               CancellationToken cancellation)
    : validation_([scope = std::move(provider), gate = std::move(gate), cancellation] {
          scope->validateCredentialAccess(*gate, &cancellation);
      }),
      cancellation_(cancellation) {}

OpenAICredentialAccess::OpenAICredentialAccess(Validation validation, CancellationToken cancellation)
    : validation_(std::move(validation)), cancellation_(std::move(cancellation)) {}

void OpenAICredentialAccess::validate() const {
    cancellation_.throwIfCancelled();
    if (validation_) validation_();
}

// --- Receiver -------------------------------------------------------------------------

namespace {

// Returns a forked scope to its attempt on every path.
struct FinishedScope {
    std::shared_ptr<AssistantProviderWorkScope> scope;
    ~FinishedScope() { scope->finish(); }
};

// Both entries start here: the request's own scope must still be valid
// and deliverable in this gate and hold `role`; the keyring is then read under
// a credentialReceiver scope of the same attempt.
std::shared_ptr<AssistantProviderWorkScope> credentialScope(const ApplicationWorkGate& gate,
                                                            const AssistantProviderWorkScope& scope,
                                                            AssistantProviderWorkRole role,
                                                            const CancellationToken& cancellation) {
    scope.validate(gate);
    scope.validateDelivery(&cancellation);
    if (scope.role() != role) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    return scope.fork(AssistantProviderWorkRole::credentialReceiver, &cancellation);
}

} // namespace

OpenAIProviderCredentialReceiver::OpenAIProviderCredentialReceiver(std::shared_ptr<ApplicationWorkGate> workGate,
                                                                   std::shared_ptr<OpenAICredentials> backend)
    : workGate_(std::move(workGate)), backend_(std::move(backend)) {}

boost::asio::awaitable<AssistantCredentialStatus> OpenAIProviderCredentialReceiver::status(
    std::shared_ptr<AssistantProviderWorkScope> scope, CancellationToken cancellation) const {
    // Copies: the receiver may go while this runs.
    const auto gate = workGate_;
    const auto backend = backend_;
    FinishedScope child{credentialScope(*gate, *scope, AssistantProviderWorkRole::apiReceiver, cancellation)};
    OpenAICredentialAccess access(std::shared_ptr<const AssistantProviderWorkScope>(child.scope), gate, cancellation);
    co_return co_await backend->status(std::move(access));
}

boost::asio::awaitable<std::optional<AssistantPersonalKey>> OpenAIProviderCredentialReceiver::read(
    std::shared_ptr<AssistantProviderWorkScope> scope, CancellationToken cancellation) const {
    const auto gate = workGate_;
    const auto backend = backend_;
    FinishedScope child{credentialScope(*gate, *scope, AssistantProviderWorkRole::producer, cancellation)};
    OpenAICredentialAccess access(std::shared_ptr<const AssistantProviderWorkScope>(child.scope), gate, cancellation);
    std::optional<AssistantPersonalKey> key = co_await backend->readOpenAIKey(std::move(access));
    // The request may have stopped while the keyring was read: a key it can no
    // longer use is wiped here, never handed on.
    scope->validateDelivery(&cancellation);
    co_return key;
}

} // namespace nimbra

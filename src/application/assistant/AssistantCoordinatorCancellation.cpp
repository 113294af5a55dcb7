// Stopping the provider side of a flight, once, and showing a result that
// could not be stored.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"

namespace nimbra {

boost::asio::awaitable<void> AssistantCoordinator::cancelProvider(AssistantRequestIdentity identity) {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end()) co_return;
    // Asked at most once per flight: later callers wait for the same cancel.
    if (found->second.cancelTask.isValid()) {
        Task<void> running = found->second.cancelTask;
        try {
            co_await running.join();
        } catch (...) {
        }
        co_return;
    }
    if (!scopedProvider_) co_return;
    const std::shared_ptr<AssistantOwnership>& ownership = found->second.command->ownership();
    std::shared_ptr<AssistantCreditScope> credit;
    try {
        credit = ownership->core()->borrow();
    } catch (...) {
        co_return; // no credit: the provider is not asked, a later call tries again
    }
    auto ask = [provider = scopedProvider_, attempt = ownership->native(), credit,
                bank = ownership->core()](CancellationToken) -> boost::asio::awaitable<void> {
        auto operation = AssistantProviderOperation::cancel(attempt);
        try {
            const CancellationToken uncancelled;
            (void)co_await provider->executeAssistantProvider(operation, uncancelled);
        } catch (...) {
            // The provider's answer changes nothing here.
        }
        bank->returned(credit->token(), credit->lease());
    };
    // Off the actor: the cancel touches no coordinator state.
    Task<void> cancelling = spawnTask(executor_, CancellationToken{}, std::move(ask));
    found->second.cancelTask = cancelling;
    try {
        co_await cancelling.join();
    } catch (...) {
    }
}

void AssistantCoordinator::showUnsavedFailure(const AssistantRequestIdentity& identity, const AssistantOwner& owner,
                                              std::optional<bool> providerOutcomeUnknown) {
    if (state_.deletedOwners.contains(owner)) return;
    const bool changed = changeRecord(identity, [&](AssistantRequestRecord& record) {
        const bool sent = record.outcomeUnknown || record.state == AssistantRequestState::submitted ||
                          record.state == AssistantRequestState::streaming || record.providerResponseID.has_value();
        record.state = AssistantRequestState::failed;
        record.failureCode = AssistantFailureCode::storage;
        record.generatedNotes.reset();
        record.outcomeUnknown = providerOutcomeUnknown.value_or(sent);
    });
    if (!changed) return;
    state_.lastError = AssistantProviderFailure(AssistantFailureCode::storage).description();
    publish();
}

} // namespace nimbra

/*
 * Implements the scoped request store interface by passing each call on to one inner store fixed
 * at construction. A derived class overrides the calls it cares about and uses inner() to let a
 * call through. Results, errors and the handling of cancellation are the inner store's own, and
 * the pointer to it is the only state here.
 */
#pragma once

// A request store that hands every call to another one: the base of the
// tests' store wrappers, which override only the calls they watch, hold or
// refuse.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "application/assistant/AssistantPorts.hpp"
#include "application/context/AssistantPortTypes.hpp"

namespace nimbra::testing {

class ForwardingAssistantRepository : public ScopedAssistantRepository {
public:
    // The inner store must not be null: every call follows the pointer without a check.
    explicit ForwardingAssistantRepository(std::shared_ptr<ScopedAssistantRepository> inner)
        : inner_(std::move(inner)) {}

    // Shares the inner store's gate, so work admitted through the wrapper and through the wrapped
    // store meets the same one.
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return inner_->workGate(); }

    // A plain function that returns the inner store's awaitable, not a coroutine. An override that
    // uses co_await becomes one, and the wrapper must then stay alive until it ends.
    boost::asio::awaitable<void> createAssistantRequest(AssistantRequestRecord record,
                                                        CancellationToken cancellation) override {
        return inner_->createAssistantRequest(std::move(record), std::move(cancellation));
    }
    boost::asio::awaitable<void> saveAssistantRequest(AssistantRequestRecord record, std::uint64_t expectedRevision,
                                                      CancellationToken cancellation) override {
        return inner_->saveAssistantRequest(std::move(record), expectedRevision, std::move(cancellation));
    }
    boost::asio::awaitable<std::optional<AssistantRequestRecord>> loadAssistantRequest(
        AssistantRequestIdentity identity, CancellationToken cancellation) override {
        return inner_->loadAssistantRequest(std::move(identity), std::move(cancellation));
    }
    boost::asio::awaitable<std::vector<AssistantRequestRecord>> listAssistantRequests(
        AssistantOwner owner, CancellationToken cancellation) override {
        return inner_->listAssistantRequests(std::move(owner), std::move(cancellation));
    }
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> recoverInterruptedAssistantRequests(
        Date at, CancellationToken cancellation) override {
        return inner_->recoverInterruptedAssistantRequests(at, std::move(cancellation));
    }
    // The operation is passed on untouched; claiming it is left to the inner store.
    boost::asio::awaitable<AssistantStoreReadResult> executeAssistantRead(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        return inner_->executeAssistantRead(std::move(operation), std::move(cancellation));
    }
    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        return inner_->executeAssistantWrite(std::move(operation), std::move(cancellation));
    }
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        return inner_->executeAssistantRecovery(std::move(operation), std::move(cancellation));
    }

protected:
    // The reference lasts as long as the wrapper; copy the pointer for work that may outlive it.
    const std::shared_ptr<ScopedAssistantRepository>& inner() const noexcept { return inner_; }

private:
    // Const, so calls on several threads can read the pointer without a lock.
    const std::shared_ptr<ScopedAssistantRepository> inner_;
};

} // namespace nimbra::testing

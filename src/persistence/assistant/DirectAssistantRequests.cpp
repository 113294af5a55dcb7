/*
 * Turns each plain request call into an admitted one. An entry first prepares a
 * DirectAssistantStoreCall on the store's gate, then hands that call's operation to the store's
 * matching execute method, and finally finishes the call. Creates, saves and recoveries go through
 * runWriting, which also hands the finished operation to the shared write list; reads go through
 * runRead and leave nothing behind. The list is pruned whenever it is touched, so resolved issues
 * drop out without anyone removing them by hand.
 */
#include "persistence/assistant/DirectAssistantRequests.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/workgate/AssistantWorkError.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace {

using boost::asio::awaitable;

// Runs the admitted write or recovery of `call` on `store` and finishes the
// call on every path; the issue is retained before a failure is passed on.
template <class Result, class Run>
awaitable<Result> runWriting(DirectAssistantStoreCall::Pointer call, std::shared_ptr<DirectAssistantWriteList> issues,
                             Run run) {
    // Held as an optional so that Result needs no default constructor. After the try block either
    // this or the failure is set, which is why the dereference at the end needs no test.
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await run(call->operation()));
    } catch (...) {
        // The exception is only stored here, so that the finishing steps below are written once
        // and run on both paths.
        failure = std::current_exception();
    }
    // Finishing comes before retain, because retain asks the issue whether it is still unresolved
    // and should see the state after the call has ended.
    call->finish();
    issues->retain(*call->operation());
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

// Runs the admitted read of `call` on `store` and finishes the call on every path.
awaitable<AssistantStoreReadResult> runRead(const std::shared_ptr<ScopedAssistantRepository>& store,
                                            DirectAssistantStoreCall::Pointer call, CancellationToken cancellation) {
    std::optional<AssistantStoreReadResult> result;
    std::exception_ptr failure;
    try {
        // The store is held by reference, which is sound only because load and list keep their own
        // shared pointer in a frame that waits for this one.
        result.emplace(co_await store->executeAssistantRead(call->operation(), cancellation));
    } catch (...) {
        failure = std::current_exception();
    }
    call->finish();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

} // namespace

// Works on the bare vector and takes no lock itself: both callers invoke it inside withLock.
void DirectAssistantWriteList::prune(std::vector<std::shared_ptr<AssistantWriteIssue>>& issues) {
    std::erase_if(issues, [](const std::shared_ptr<AssistantWriteIssue>& issue) { return !issue->isUnresolved(); });
}

void DirectAssistantWriteList::retain(const AssistantStoreOperation& operation) {
    issues_.withLock([&](std::vector<std::shared_ptr<AssistantWriteIssue>>& issues) {
        prune(issues);
        // An operation may carry no issue, so the pointer is tested before it is asked. Pruning
        // and appending share one lock, so no other thread sees the list between the two steps.
        if (operation.issue() && operation.issue()->isUnresolved()) issues.push_back(operation.issue());
    });
}

// Returns a copy of the vector made under the lock. The caller may walk it freely while other
// calls change the list, but the issues themselves are shared with it.
std::vector<std::shared_ptr<AssistantWriteIssue>> DirectAssistantWriteList::unresolved() {
    return issues_.withLock([](std::vector<std::shared_ptr<AssistantWriteIssue>>& issues) {
        prune(issues);
        return issues;
    });
}

namespace DirectAssistantRequests {

awaitable<void> create(std::shared_ptr<ScopedAssistantRepository> store,
                       std::shared_ptr<DirectAssistantWriteList> issues, AssistantRequestRecord record,
                       CancellationToken cancellation) {
    auto call = DirectAssistantStoreCall::prepareWrite(store->workGate(), record, AssistantStoreWriteMode::create(),
                                                       &cancellation);
    // A plain lambda that returns the store's awaitable. It holds the store by shared pointer, and
    // runWriting keeps the lambda in its own frame until the write has ended.
    auto run = [store, cancellation](std::shared_ptr<AssistantStoreOperation> operation) {
        return store->executeAssistantWrite(std::move(operation), cancellation);
    };
    (void)co_await runWriting<AssistantRequestRecord>(std::move(call), std::move(issues), std::move(run));
}

awaitable<void> save(std::shared_ptr<ScopedAssistantRepository> store, std::shared_ptr<DirectAssistantWriteList> issues,
                     AssistantRequestRecord record, std::uint64_t expectedRevision, CancellationToken cancellation) {
    // The expected revision travels inside the write mode, not beside the record, so the store
    // reads both from the same operation.
    auto call = DirectAssistantStoreCall::prepareWrite(store->workGate(), record,
                                                       AssistantStoreWriteMode::checkpoint(expectedRevision),
                                                       &cancellation);
    auto run = [store, cancellation](std::shared_ptr<AssistantStoreOperation> operation) {
        return store->executeAssistantWrite(std::move(operation), cancellation);
    };
    (void)co_await runWriting<AssistantRequestRecord>(std::move(call), std::move(issues), std::move(run));
}

awaitable<std::optional<AssistantRequestRecord>> load(std::shared_ptr<ScopedAssistantRepository> store,
                                                      AssistantRequestIdentity identity,
                                                      CancellationToken cancellation) {
    const AssistantStoreReadPayload payload{AssistantStoreReadPayload::Request{identity}};
    auto call = DirectAssistantStoreCall::prepareRead(store->workGate(), payload, &cancellation);
    AssistantStoreReadResult result = co_await runRead(store, std::move(call), cancellation);
    // A request read answers with one request or nothing, and with nothing else.
    if (result.meeting || result.conversation || !result.history.empty()) {
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    // An empty optional means that the store answered without a request; it is not turned into an
    // error.
    co_return std::move(result.request);
}

awaitable<std::vector<AssistantRequestRecord>> list(std::shared_ptr<ScopedAssistantRepository> store,
                                                    AssistantOwner owner, CancellationToken cancellation) {
    const AssistantStoreReadPayload payload{AssistantStoreReadPayload::History{owner}};
    auto call = DirectAssistantStoreCall::prepareRead(store->workGate(), payload, &cancellation);
    AssistantStoreReadResult result = co_await runRead(store, std::move(call), cancellation);
    // The mirror of the test in load: here a single request is the wrong kind of answer, while an
    // empty history passes and gives an empty list.
    if (result.meeting || result.conversation || result.request) {
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    co_return std::move(result.history);
}

awaitable<AssistantRepositoryRecoveryReport> recover(std::shared_ptr<ScopedAssistantRepository> store,
                                                     std::shared_ptr<DirectAssistantWriteList> issues, Date at,
                                                     AssistantOwnerKind kind, CancellationToken cancellation) {
    // Date and owner kind are fixed in the operation here; the store is later given only the
    // operation and the token.
    auto call = DirectAssistantStoreCall::prepareRecovery(store->workGate(), at, kind, &cancellation);
    auto run = [store, cancellation](std::shared_ptr<AssistantStoreOperation> operation) {
        return store->executeAssistantRecovery(std::move(operation), cancellation);
    };
    co_return co_await runWriting<AssistantRepositoryRecoveryReport>(std::move(call), std::move(issues),
                                                                      std::move(run));
}

} // namespace DirectAssistantRequests

} // namespace nimbra

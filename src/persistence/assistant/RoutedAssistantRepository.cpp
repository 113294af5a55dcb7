/*
 * Routes admitted assistant operations to one of two backends by the kind of their owner. Entry
 * points hop onto the strand, where the operation is asked for its owner or recovery kind, a
 * backend is looked up, and the operation is passed on. Plain calls take a longer way: they are
 * admitted on this store's gate first and then come back in through the same execute methods. The
 * set of unavailable kinds is the only state that changes here, and recoveries alone change it
 * after construction; reads and writes merely consult it.
 */
#include "persistence/assistant/RoutedAssistantRepository.hpp"

#include <exception>
#include <map>
#include <utility>

#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "persistence/assistant/DirectAssistantRequests.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace {

using boost::asio::awaitable;

// Picks the gate that the backends are then measured against. With no gate given and a meeting
// backend present, a conversation backend on a different gate is therefore the one that ends up
// unavailable.
std::shared_ptr<ApplicationWorkGate> chosenGate(const std::shared_ptr<ApplicationWorkGate>& given,
                                                const std::shared_ptr<ScopedAssistantRepository>& meeting,
                                                const std::shared_ptr<ScopedAssistantRepository>& conversation) {
    if (given) return given;
    if (meeting) return meeting->workGate();
    if (conversation) return conversation->workGate();
    // Reached only when both backends are absent, so each kind starts out unavailable and the new
    // gate serves merely to admit calls that are then refused.
    return std::make_shared<ApplicationWorkGate>(ApplicationWorkGateLimits::standard());
}

} // namespace

// The object has to be owned by a shared pointer, because the entry points call shared_from_this,
// which throws when no shared pointer owns the object.
std::shared_ptr<RoutedAssistantRepository> RoutedAssistantRepository::make(
    boost::asio::any_io_executor executor, std::shared_ptr<ScopedAssistantRepository> meeting,
    std::shared_ptr<ScopedAssistantRepository> conversation, std::shared_ptr<ApplicationWorkGate> gate) {
    return std::make_shared<RoutedAssistantRepository>(std::move(executor), std::move(meeting),
                                                       std::move(conversation), std::move(gate));
}

// The gate is chosen before the backends are moved into their members, since chosenGate still
// needs both pointers. Members are initialized in the order of their declaration, so workGate_
// must stay declared ahead of meeting_ and conversation_.
RoutedAssistantRepository::RoutedAssistantRepository(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<ScopedAssistantRepository> meeting,
                                                     std::shared_ptr<ScopedAssistantRepository> conversation,
                                                     std::shared_ptr<ApplicationWorkGate> gate)
    : Actor(executor), workGate_(chosenGate(gate, meeting, conversation)), meeting_(std::move(meeting)),
      conversation_(std::move(conversation)), directIssues_(std::make_shared<DirectAssistantWriteList>()) {
    // Runs after all members are set, as sameGateBackend reads them. Example: with the meeting
    // store on this gate and no conversation store, the set starts as just the conversation kind.
    for (AssistantOwnerKind kind : allAssistantOwnerKindCases) {
        if (!sameGateBackend(kind)) unavailableKinds_.insert(kind);
    }
}

std::vector<std::shared_ptr<AssistantWriteIssue>> RoutedAssistantRepository::unresolvedDirectAssistantWrites() {
    return directIssues_->unresolved();
}

// ---- Routing (strand only) --------------------------------------------------------

std::shared_ptr<ScopedAssistantRepository> RoutedAssistantRepository::sameGateBackend(AssistantOwnerKind kind) const {
    // Every kind other than meeting falls to the conversation store, so a further owner kind would
    // need its own case here.
    const std::shared_ptr<ScopedAssistantRepository>& store =
        kind == AssistantOwnerKind::meeting ? meeting_ : conversation_;
    // Another gate's capabilities would be refused there, or worse, admitted
    // under limits this store does not see: only the identical gate object counts.
    if (!store || store->workGate().get() != workGate_.get()) return nullptr;
    return store;
}

// Applies two tests: the remembered result of construction and recoveries, then the backend's gate
// as it is at this moment.
std::shared_ptr<ScopedAssistantRepository> RoutedAssistantRepository::backend(AssistantOwnerKind kind) const {
    if (unavailableKinds_.contains(kind)) throw AssistantRepositoryError::backendUnavailable(kind);
    std::shared_ptr<ScopedAssistantRepository> store = sameGateBackend(kind);
    // Covers a backend whose gate no longer matches although its kind was not marked. The set is
    // left alone, so the kind serves again as soon as the gates match.
    if (!store) throw AssistantRepositoryError::backendUnavailable(kind);
    return store;
}

awaitable<AssistantStoreReadResult> RoutedAssistantRepository::readOnStore(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    // The owner is read before the operation is moved on to the backend. An operation that names
    // no owner cannot be routed and is refused without reaching either store.
    const std::optional<AssistantOwner> owner = operation->owner();
    if (!owner) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    // The lookup throws before anything suspends. The local pointer then keeps the chosen backend
    // alive while its coroutine runs.
    const std::shared_ptr<ScopedAssistantRepository> store = backend(owner->kind());
    co_return co_await store->executeAssistantRead(std::move(operation), std::move(cancellation));
}

awaitable<AssistantRequestRecord> RoutedAssistantRepository::writeOnStore(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    const std::optional<AssistantOwner> owner = operation->owner();
    if (!owner) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    // Writes follow the same route as reads, so a kind marked unavailable refuses both until it is
    // recovered.
    const std::shared_ptr<ScopedAssistantRepository> store = backend(owner->kind());
    co_return co_await store->executeAssistantWrite(std::move(operation), std::move(cancellation));
}

awaitable<AssistantRepositoryRecoveryReport> RoutedAssistantRepository::recoverOnStore(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    // Only a recovery names the kind it is for.
    const std::optional<AssistantOwnerKind> kind = operation->recoveryKind();
    // The recovery kind takes the place of the owner used by reads and writes, and is likewise
    // required.
    if (!kind) throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    // A recovery is what makes a kind routable again, so it does not ask
    // whether the kind is unavailable now.
    const std::shared_ptr<ScopedAssistantRepository> store = sameGateBackend(*kind);
    if (!store) throw AssistantRepositoryError::backendUnavailable(*kind);
    AssistantRepositoryRecoveryReport report =
        co_await store->executeAssistantRecovery(std::move(operation), std::move(cancellation));
    // A backend answers for its own kind only.
    for (const auto& entry : report.recoveredCounts) {
        // Thrown before the set is touched: a report that names a foreign kind leaves the
        // availability as it was, just as an exception from the backend does.
        if (entry.first != *kind) throw AssistantRepositoryError::invalidRecord();
    }
    for (AssistantOwnerKind named : report.unavailableKinds) {
        if (named != *kind) throw AssistantRepositoryError::invalidRecord();
    }
    // The backend's report decides whether its kind is routable now.
    if (report.unavailableKinds.contains(*kind)) {
        // Other kinds in the set are not affected. Example: if both kinds are marked and the
        // meeting backend reports success, only the conversation kind remains marked.
        unavailableKinds_.insert(*kind);
    } else {
        unavailableKinds_.erase(*kind);
    }
    co_return report;
}

// Collects counts and unavailable kinds in locals and replaces the member set once at the end.
// Each recoverOnStore in between already updates the set for its own kind, so a later failure to
// prepare a call does not undo what earlier kinds reached.
awaitable<AssistantRepositoryRecoveryReport> RoutedAssistantRepository::recoverAllOnStore(
    Date at, CancellationToken cancellation) {
    std::map<AssistantOwnerKind, std::int64_t> counts;
    std::set<AssistantOwnerKind> unavailable;
    // Every kind is recovered by its own backend, one after the other.
    for (AssistantOwnerKind kind : allAssistantOwnerKindCases) {
        // The kinds' earlier availability does not count here.
        if (!sameGateBackend(kind)) {
            // Such a kind gets no entry in the counts. That tells it apart from a kind that was
            // recovered with nothing to do, which is counted as 0.
            unavailable.insert(kind);
            continue;
        }
        // Without its call no kind can be recovered: the whole pass fails.
        const DirectAssistantStoreCall::Pointer call =
            DirectAssistantStoreCall::prepareRecovery(workGate_, at, kind, &cancellation);
        // One kind's failure leaves the other kind's recovery standing.
        bool failed = false;
        std::optional<AssistantRepositoryRecoveryReport> report;
        try {
            // Calls the strand method directly, since this coroutine already runs on the strand;
            // executeAssistantRecovery would only hop there again.
            report.emplace(co_await recoverOnStore(call->operation(), cancellation));
        } catch (...) {
            // Whatever was thrown is dropped here and shows up only as an unavailable kind in the
            // report.
            failed = true;
        }
        if (failed) {
            unavailable.insert(kind);
        } else {
            const auto count = report->recoveredCounts.find(kind);
            // A backend may leave its kind out of the counts, which is read as 0. With a report of
            // 2 for meeting, counts[meeting] becomes 2.
            counts[kind] = count == report->recoveredCounts.end() ? 0 : count->second;
            // A kind may appear both with a count and as unavailable when its backend reports it
            // so.
            if (report->unavailableKinds.contains(kind)) unavailable.insert(kind);
        }
        // The direct call's issue is kept until it resolves.
        call->finish();
        // Reached on failure too, because the catch above lets the loop go on. As in runWriting,
        // the call is finished before its issue is looked at.
        directIssues_->retain(*call->operation());
    }
    // The kinds unavailable now are exactly those this pass found.
    unavailableKinds_ = unavailable;
    // The set was copied into the member just above, so the local one may be moved out here.
    co_return AssistantRepositoryRecoveryReport{std::move(counts), std::move(unavailable)};
}

// ---- Entry points -------------------------------------------------------------

awaitable<AssistantStoreReadResult> RoutedAssistantRepository::executeAssistantRead(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    // The shared pointer handed along keeps this store alive until the call on the strand has
    // ended.
    return callOnActor(strand(), shared_from_this(), &RoutedAssistantRepository::readOnStore, std::move(operation),
                       std::move(cancellation));
}

awaitable<AssistantRequestRecord> RoutedAssistantRepository::executeAssistantWrite(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &RoutedAssistantRepository::writeOnStore, std::move(operation),
                       std::move(cancellation));
}

awaitable<AssistantRepositoryRecoveryReport> RoutedAssistantRepository::executeAssistantRecovery(
    std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) {
    return callOnActor(strand(), shared_from_this(), &RoutedAssistantRepository::recoverOnStore,
                       std::move(operation), std::move(cancellation));
}

awaitable<AssistantRepositoryRecoveryReport> RoutedAssistantRepository::recoverInterruptedAssistantRequests(
    Date at, CancellationToken cancellation) {
    // One actor call covers both kinds, but the strand is free whenever a backend is awaited, so
    // reads and writes may run between the two recoveries.
    return callOnActor(strand(), shared_from_this(), &RoutedAssistantRepository::recoverAllOnStore, at,
                       std::move(cancellation));
}

awaitable<void> RoutedAssistantRepository::createAssistantRequest(AssistantRequestRecord record,
                                                                  CancellationToken cancellation) {
    // The full path is create, then executeAssistantWrite on this same object, then writeOnStore,
    // then the owner's backend. An unavailable kind is therefore refused only after the gate has
    // admitted the call.
    return DirectAssistantRequests::create(shared_from_this(), directIssues_, std::move(record),
                                           std::move(cancellation));
}

awaitable<void> RoutedAssistantRepository::saveAssistantRequest(AssistantRequestRecord record,
                                                                std::uint64_t expectedRevision,
                                                                CancellationToken cancellation) {
    return DirectAssistantRequests::save(shared_from_this(), directIssues_, std::move(record), expectedRevision,
                                         std::move(cancellation));
}

awaitable<std::optional<AssistantRequestRecord>> RoutedAssistantRepository::loadAssistantRequest(
    AssistantRequestIdentity identity, CancellationToken cancellation) {
    // Reads get no issue list, as only writing calls can leave an unresolved write.
    return DirectAssistantRequests::load(shared_from_this(), identity, std::move(cancellation));
}

awaitable<std::vector<AssistantRequestRecord>> RoutedAssistantRepository::listAssistantRequests(
    AssistantOwner owner, CancellationToken cancellation) {
    return DirectAssistantRequests::list(shared_from_this(), owner, std::move(cancellation));
}

} // namespace nimbra

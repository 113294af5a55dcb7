#pragma once

// The one request store of the assistant request coordinator. Requests of
// meetings and requests of chat conversations live in different stores; this
// store hands every operation to the backend of the request owner's kind (the
// meeting store for meeting owners, the in-memory conversation store for
// conversation owners) and keeps nothing but which owner kinds are
// unavailable and the write issues of its own direct calls.
//
//     auto routed = RoutedAssistantRepository::make(executor, meetings, conversations, gate);
//     auto report = co_await routed->executeAssistantRecovery(meetingRecovery, token);  // meeting first
//     co_await routed->executeAssistantWrite(write, token);   // reaches the owner's store
//
// A backend serves only while its `workGate()` is the very gate object of this
// store (object identity, asked again at every call); a kind whose backend is
// absent, on another gate, or named unavailable by a recovery is refused with
// backendUnavailable until a later recovery of that kind succeeds without
// naming it unavailable.
//
// Thread-safety: an actor. Every async member hops onto the store's strand
// and suspends there while a backend works, so other calls may run
// meanwhile. `workGate()` and `unresolvedDirectAssistantWrites()` may be
// called from any thread.

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/assistant/AssistantPorts.hpp"
#include "foundation/async/Actor.hpp"

namespace nimbra {

class AssistantStoreOperation;
class AssistantWriteIssue;
class DirectAssistantWriteList;

class RoutedAssistantRepository final : public Actor,
                                        public ScopedAssistantRepository,
                                        public std::enable_shared_from_this<RoutedAssistantRepository> {
public:
    // The gate is `gate` when given, else the meeting backend's, else the
    // conversation backend's, else a new gate with the standard limits.
    static std::shared_ptr<RoutedAssistantRepository> make(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<ScopedAssistantRepository> meeting,
                                                           std::shared_ptr<ScopedAssistantRepository> conversation,
                                                           std::shared_ptr<ApplicationWorkGate> gate = nullptr);

    // Any thread.
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return workGate_; }
    // Unresolved writes left by direct calls, in the order they arose; never fails.
    std::vector<std::shared_ptr<AssistantWriteIssue>> unresolvedDirectAssistantWrites();

    // ---- AssistantRepository (direct calls on the store's gate) ------------------
    boost::asio::awaitable<void> createAssistantRequest(AssistantRequestRecord record,
                                                        CancellationToken cancellation) override;
    boost::asio::awaitable<void> saveAssistantRequest(AssistantRequestRecord record, std::uint64_t expectedRevision,
                                                      CancellationToken cancellation) override;
    boost::asio::awaitable<std::optional<AssistantRequestRecord>> loadAssistantRequest(
        AssistantRequestIdentity identity, CancellationToken cancellation) override;
    boost::asio::awaitable<std::vector<AssistantRequestRecord>> listAssistantRequests(
        AssistantOwner owner, CancellationToken cancellation) override;
    // Recovers both kinds, meeting first. A kind that has no usable backend
    // or whose recovery fails is reported unavailable; only a failure to
    // prepare a kind's direct call fails the whole recovery.
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> recoverInterruptedAssistantRequests(
        Date at, CancellationToken cancellation) override;

    // ---- ScopedAssistantRepository -----------------------------------------------
    boost::asio::awaitable<AssistantStoreReadResult> executeAssistantRead(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;
    // The backend of the operation's recovery kind, whatever the kind's
    // availability; its report may speak only of that kind (else
    // invalidRecord) and decides whether the kind is routable afterwards.
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override;

    RoutedAssistantRepository(boost::asio::any_io_executor executor,
                              std::shared_ptr<ScopedAssistantRepository> meeting,
                              std::shared_ptr<ScopedAssistantRepository> conversation,
                              std::shared_ptr<ApplicationWorkGate> gate);

private:
    // Strand only.
    boost::asio::awaitable<AssistantStoreReadResult> readOnStore(std::shared_ptr<AssistantStoreOperation> operation,
                                                                 CancellationToken cancellation);
    boost::asio::awaitable<AssistantRequestRecord> writeOnStore(std::shared_ptr<AssistantStoreOperation> operation,
                                                                CancellationToken cancellation);
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> recoverOnStore(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation);
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> recoverAllOnStore(Date at,
                                                                                CancellationToken cancellation);
    // The backend serving `kind`, or backendUnavailable.
    std::shared_ptr<ScopedAssistantRepository> backend(AssistantOwnerKind kind) const;
    // The backend of `kind` when it exists and reports this store's gate,
    // whatever the kind's availability.
    std::shared_ptr<ScopedAssistantRepository> sameGateBackend(AssistantOwnerKind kind) const;

    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const std::shared_ptr<ScopedAssistantRepository> meeting_;
    const std::shared_ptr<ScopedAssistantRepository> conversation_;
    const std::shared_ptr<DirectAssistantWriteList> directIssues_;
    std::set<AssistantOwnerKind> unavailableKinds_; // strand only
};

} // namespace nimbra

#pragma once

// Admitted store calls of a capture. The session coordinator builds one
// CaptureStoreOperation per read, create or checkpoint of its meeting and
// hands it to the store's admitted port (ScopedCaptureMeetingRepository); the
// store claims it exactly once in its own gate, gets a CaptureStoreReceipt,
// acknowledges the receipt once the write is durably confirmed and finishes
// it. A write is an accepted write in the gate from the moment its operation
// is built until the store acknowledges it or its owner resolves it; the
// coordinator keeps a CaptureWriteIssue for it meanwhile.
//
//     auto operation = CaptureStoreOperation::checkpoint(checkpoint, ownership);
//     co_await store->saveCaptureCheckpoint(operation);   // store: claimCheckpoint, acknowledge, finish
//     operation->finish();                                // on every path
//
// A write ends in exactly one way: acknowledged (resolved); never claimed
// (notAcknowledged, unresolved); claimed but not acknowledged (outcomeUnknown,
// unresolved). DirectCaptureStoreCall wraps one plain-port call of the store
// in a storage reservation of its own.
//
// Thread-safety: operations and receipts cross between actors and may be used
// from any thread. Each keeps one flag under its own small lock; a claim holds
// its lock while it validates and borrows (order: operation, bank, gate).
// Nothing suspends.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "application/session/CaptureOwnership.hpp"
#include "application/session/SessionPorts.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Meeting.hpp"
#include "domain/WorkGate.hpp"

namespace nimbra {

// Shared by an operation and its receipt: whether the store acknowledged the write.
class CaptureStoreSettlement {
public:
    bool value() const;
    void set();

private:
    mutable std::mutex mutex_;
    bool value_ = false; // guarded by mutex_
};

// A capture write whose cloud outcome is not confirmed.
class CaptureWriteIssue {
public:
    CaptureWriteIssue(std::shared_ptr<ApplicationWorkGate> gate, AcceptedWrite write, SessionID sessionID)
        : sessionID_(sessionID), id_(write.id()), gate_(std::move(gate)), write_(write) {}

    SessionID sessionID() const noexcept { return sessionID_; }
    AcceptedWriteID id() const noexcept { return id_; }
    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const AcceptedWrite& write() const noexcept { return write_; }

    // Still listed among the gate's unresolved writes.
    bool isUnresolved() const;
    // "Mark reviewed": acknowledges the unconfirmed write without retrying or
    // undoing it. invalidPurpose for another session or issue;
    // receiverNotAcknowledged while the write is pending or once resolved.
    void resolveByOwner(SessionID sessionID, AcceptedWriteID issueID) const;

private:
    SessionID sessionID_;
    AcceptedWriteID id_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    AcceptedWrite write_;
};

class CaptureStoreReceipt {
public:
    CaptureStoreReceipt(SessionID sessionID, std::optional<MeetingSnapshot> creation,
                        std::optional<SessionCheckpoint> checkpoint, std::shared_ptr<CaptureCreditScope> scope,
                        std::shared_ptr<CaptureWriteIssue> issue, std::shared_ptr<CaptureStoreSettlement> settlement)
        : sessionID_(sessionID), creation_(std::move(creation)), checkpoint_(std::move(checkpoint)),
          scope_(std::move(scope)), issue_(std::move(issue)), settlement_(std::move(settlement)) {}

    SessionID sessionID() const noexcept { return sessionID_; }
    const std::optional<MeetingSnapshot>& creation() const noexcept { return creation_; }
    const std::optional<SessionCheckpoint>& checkpoint() const noexcept { return checkpoint_; }
    const std::shared_ptr<CaptureWriteIssue>& issue() const noexcept { return issue_; }

    // The write is durably confirmed. invalidPurpose for a read; the gate's
    // writeUnavailable when acknowledged twice or resolved by the owner.
    void acknowledge();
    // Once: an unacknowledged write becomes outcomeUnknown; the credit returns.
    void finish() noexcept;

private:
    const SessionID sessionID_;
    const std::optional<MeetingSnapshot> creation_;
    const std::optional<SessionCheckpoint> checkpoint_;
    const std::shared_ptr<CaptureCreditScope> scope_;
    const std::shared_ptr<CaptureWriteIssue> issue_;
    const std::shared_ptr<CaptureStoreSettlement> settlement_;
    std::mutex mutex_;
    bool returned_ = false; // guarded by mutex_
};

class CaptureStoreOperation {
public:
    enum class Kind { read, create, checkpoint };

    // invalidPurpose unless the ownership's identity names the meeting's
    // session; then as the constructor.
    [[nodiscard]] static std::shared_ptr<CaptureStoreOperation> create(const MeetingSnapshot& meeting,
                                                                       std::shared_ptr<CaptureOwnership> owner);
    [[nodiscard]] static std::shared_ptr<CaptureStoreOperation> checkpoint(const SessionCheckpoint& checkpoint,
                                                                           std::shared_ptr<CaptureOwnership> owner);
    // Borrows a core credit (creditUnavailable, retiring) and, for a write,
    // accepts it in the gate (creditUnavailable when no write slot is left).
    CaptureStoreOperation(std::shared_ptr<CaptureOwnership> owner, SessionID sessionID,
                          std::optional<MeetingSnapshot> creation, std::optional<SessionCheckpoint> checkpoint,
                          Kind kind);

    Kind kind() const noexcept { return kind_; }
    const std::shared_ptr<CaptureWriteIssue>& issue() const noexcept { return issue_; }
    const std::shared_ptr<CaptureOwnership>& owner() const noexcept { return owner_; }
    SessionID sessionID() const noexcept { return sessionID_; }
    bool isAcknowledged() const { return settlement_->value(); }
    bool isClaimed() const;

    // The store's claims. incompatibleGate, invalidPurpose (other kind),
    // alreadyClaimed, then the credit's own errors.
    [[nodiscard]] std::shared_ptr<CaptureStoreReceipt> claimRead(const ApplicationWorkGate& gate);
    [[nodiscard]] std::shared_ptr<CaptureStoreReceipt> claimCreate(const ApplicationWorkGate& gate);
    [[nodiscard]] std::shared_ptr<CaptureStoreReceipt> claimCheckpoint(const ApplicationWorkGate& gate);

    // Once the store call returned: an unclaimed write becomes notAcknowledged;
    // the credit returns.
    void finish() noexcept;

private:
    std::shared_ptr<CaptureStoreReceipt> claim(Kind kind, const ApplicationWorkGate& gate);

    const Kind kind_;
    const std::shared_ptr<CaptureOwnership> owner_;
    const SessionID sessionID_;
    const std::optional<MeetingSnapshot> creation_;
    const std::optional<SessionCheckpoint> checkpoint_;
    const std::shared_ptr<CaptureStoreSettlement> settlement_;
    std::shared_ptr<CaptureCreditScope> scope_;
    std::shared_ptr<CaptureWriteIssue> issue_;
    mutable std::mutex mutex_;
    bool claimed_ = false;  // guarded by mutex_
    bool finished_ = false; // guarded by mutex_
};

// One plain-port write of the store, admitted under a storage reservation of
// its own.
class DirectCaptureStoreCall {
public:
    [[nodiscard]] static std::shared_ptr<DirectCaptureStoreCall> beginCreate(
        const MeetingSnapshot& meeting, const std::shared_ptr<ApplicationWorkGate>& gate);
    [[nodiscard]] static std::shared_ptr<DirectCaptureStoreCall> beginCheckpoint(
        const SessionCheckpoint& checkpoint, const std::shared_ptr<ApplicationWorkGate>& gate);

    const std::shared_ptr<CaptureStoreOperation>& operation() const noexcept { return operation_; }
    // Once: finishes the operation, closes the ownership, returns the root lease.
    void finish() noexcept;

    DirectCaptureStoreCall(std::shared_ptr<CaptureStoreOperation> operation, std::shared_ptr<CaptureOwnership> owner,
                           ApplicationWorkLease root)
        : operation_(std::move(operation)), owner_(std::move(owner)), root_(root) {}

private:
    const std::shared_ptr<CaptureStoreOperation> operation_;
    const std::shared_ptr<CaptureOwnership> owner_;
    const ApplicationWorkLease root_;
    std::mutex mutex_;
    bool returned_ = false; // guarded by mutex_
};

// The meeting store's admitted capture port. Each call claims its operation
// once in `workGate()` with the claim of the operation's kind, does what the
// plain counterpart does with the receipt's data, acknowledges a confirmed
// write and finishes the receipt on every path.
class ScopedCaptureMeetingRepository : public virtual MeetingRepository {
public:
    // Compared by object identity with the coordinator's own gate.
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;

    virtual boost::asio::awaitable<std::optional<MeetingSnapshot>> loadCaptureMeeting(
        std::shared_ptr<CaptureStoreOperation> operation) = 0;
    virtual boost::asio::awaitable<void> createCaptureMeeting(std::shared_ptr<CaptureStoreOperation> operation) = 0;
    virtual boost::asio::awaitable<void> saveCaptureCheckpoint(std::shared_ptr<CaptureStoreOperation> operation) = 0;
};

} // namespace nimbra

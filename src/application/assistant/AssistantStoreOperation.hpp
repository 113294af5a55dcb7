#pragma once

// Admitted store work of one assistant command. The coordinator never calls a
// request store with plain arguments on behalf of a command: it builds an
// AssistantStoreOperation (a read, a write or a recovery, backed by a credit
// of the command's bank) and hands it over. The store claims it exactly once
// and gets a receipt that holds a second credit while it works; for a write
// or a recovery it acknowledges the receipt once the store confirmed the
// change, and it finishes the receipt on every path. The coordinator finishes
// the operation.
//
//     auto op = AssistantStoreOperation::write(payload, command, root);   // coordinator
//     auto receipt = op->claimWrite(*gate);                              // store
//     … store the record …
//     receipt->acknowledge();
//     receipt->finish();                                                 // store, every path
//     op->finish();                                                      // coordinator, every path
//
// A write unacknowledged at the end stays an AssistantWriteIssue in the gate:
// notAcknowledged when the operation was never claimed, outcomeUnknown when
// a receipt was finished without acknowledgement.
//
// Thread-safety: every member may be called from any thread. An operation's
// claim mutex is held across the whole claim; lock order: operation, then
// credit bank, then gate. A receipt's mutex guards only its flag.

#include <memory>
#include <mutex>
#include <variant>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"

namespace nimbra {

class AssistantStoreReadReceipt {
public:
    AssistantStoreReadReceipt(AssistantStoreReadPayload payload, std::shared_ptr<AssistantCreditScope> receiver)
        : payload_(std::move(payload)), receiver_(std::move(receiver)) {}

    const AssistantStoreReadPayload& payload() const noexcept { return payload_; }
    const std::shared_ptr<AssistantCreditScope>& receiver() const noexcept { return receiver_; }

    void validate() const;
    void finish() noexcept;

private:
    AssistantStoreReadPayload payload_;
    std::shared_ptr<AssistantCreditScope> receiver_;
};

class AssistantStoreWriteReceipt {
public:
    AssistantStoreWriteReceipt(AssistantRequestRecord record, AssistantStoreWriteMode mode,
                               std::shared_ptr<AssistantWriteIssue> issue, std::shared_ptr<AssistantCreditScope> receiver)
        : record_(std::move(record)), mode_(mode), issue_(std::move(issue)), receiver_(std::move(receiver)) {}

    const AssistantRequestRecord& record() const noexcept { return record_; }
    const AssistantStoreWriteMode& mode() const noexcept { return mode_; }
    const std::shared_ptr<AssistantWriteIssue>& issue() const noexcept { return issue_; }
    const std::shared_ptr<AssistantCreditScope>& receiver() const noexcept { return receiver_; }
    bool isAcknowledged() const;

    void validate() const;
    // The store confirmed the write: resolves it and returns the record.
    AssistantRequestRecord acknowledge();
    // Marks an unacknowledged, unresolved write outcomeUnknown; returns the credit.
    void finish() noexcept;

private:
    AssistantRequestRecord record_;
    AssistantStoreWriteMode mode_;
    std::shared_ptr<AssistantWriteIssue> issue_;
    std::shared_ptr<AssistantCreditScope> receiver_;
    mutable std::mutex mutex_;
    bool acknowledged_ = false; // guarded by mutex_
};

class AssistantStoreRecoveryReceipt {
public:
    AssistantStoreRecoveryReceipt(Date at, AssistantOwnerKind kind, std::shared_ptr<AssistantWriteIssue> issue,
                                  std::shared_ptr<AssistantCreditScope> receiver)
        : at_(at), kind_(kind), issue_(std::move(issue)), receiver_(std::move(receiver)) {}

    Date at() const noexcept { return at_; }
    AssistantOwnerKind kind() const noexcept { return kind_; }
    const std::shared_ptr<AssistantWriteIssue>& issue() const noexcept { return issue_; }
    const std::shared_ptr<AssistantCreditScope>& receiver() const noexcept { return receiver_; }
    bool isAcknowledged() const;

    void validate() const;
    // receiverNotAcknowledged when the report says this owner kind's store
    // did not run the recovery; otherwise resolves the write and returns the report.
    AssistantRepositoryRecoveryReport acknowledge(const AssistantRepositoryRecoveryReport& report);
    void finish() noexcept;

private:
    Date at_;
    AssistantOwnerKind kind_;
    std::shared_ptr<AssistantWriteIssue> issue_;
    std::shared_ptr<AssistantCreditScope> receiver_;
    mutable std::mutex mutex_;
    bool acknowledged_ = false; // guarded by mutex_
};

class AssistantStoreOperation {
public:
    using Payload = std::variant<AssistantStoreReadPayload, AssistantWritePayload>;

    // A read of the claimed `command` under its root: checks that `root`
    // continues the command's admission and borrows one credit.
    static std::shared_ptr<AssistantStoreOperation> read(AssistantStoreReadPayload payload,
                                                         const PreparedAssistantCommand::Pointer& command,
                                                         const ApplicationWorkLease& root);
    // The same, then accepts the write in the gate against one of the
    // reservation's write slots (on failure the credit goes back first).
    static std::shared_ptr<AssistantStoreOperation> write(AssistantWritePayload payload,
                                                          const PreparedAssistantCommand::Pointer& command,
                                                          const ApplicationWorkLease& root);

    // Store side. Each fails with incompatibleGate, the credit's and the
    // continuation's errors, invalidPurpose (wrong kind), unavailable (after
    // finish), alreadyClaimed, or the second credit's loan errors.
    std::shared_ptr<AssistantStoreReadReceipt> claimRead(const ApplicationWorkGate& gate);
    std::shared_ptr<AssistantStoreWriteReceipt> claimWrite(const ApplicationWorkGate& gate);
    std::shared_ptr<AssistantStoreRecoveryReceipt> claimRecovery(const ApplicationWorkGate& gate);

    // Coordinator side: once; an unclaimed write is marked notAcknowledged;
    // the credit goes back to the bank.
    void finish() noexcept;

    ApplicationCommandID identity() const noexcept { return command_->identity(); }
    const PreparedAssistantCommand::Pointer& command() const noexcept { return command_; }
    const ApplicationWorkLease& root() const noexcept { return root_; }
    const std::shared_ptr<AssistantCreditScope>& operation() const noexcept { return operation_; }
    const Payload& payload() const noexcept { return payload_; }
    const std::shared_ptr<AssistantWriteIssue>& issue() const noexcept { return issue_; }
    std::optional<AssistantOwner> owner() const;
    std::optional<AssistantOwnerKind> recoveryKind() const;

    AssistantStoreOperation(PreparedAssistantCommand::Pointer command, ApplicationWorkLease root,
                            std::shared_ptr<AssistantCreditScope> operation, Payload payload,
                            std::shared_ptr<AssistantWriteIssue> issue)
        : command_(std::move(command)), root_(root), operation_(std::move(operation)), payload_(std::move(payload)),
          issue_(std::move(issue)) {}

private:
    enum class Claim { read, write, recovery };
    // Validation, purpose, once, then the receiver credit: all under mutex_.
    std::shared_ptr<AssistantCreditScope> claimReceiver(const ApplicationWorkGate& gate, Claim kind);

    const PreparedAssistantCommand::Pointer command_;
    const ApplicationWorkLease root_;
    const std::shared_ptr<AssistantCreditScope> operation_;
    const Payload payload_;
    const std::shared_ptr<AssistantWriteIssue> issue_;
    std::mutex mutex_;
    bool claimed_ = false;  // guarded by mutex_
    bool returned_ = false; // guarded by mutex_
};

// Finishes a store operation when the scope holding it ends, on every path:
//
//     FinishingStoreOperation read{AssistantStoreOperation::read(payload, command, root)};
//     result = co_await store->executeAssistantRead(read.operation, token);
struct FinishingStoreOperation {
    std::shared_ptr<AssistantStoreOperation> operation;
    ~FinishingStoreOperation() {
        if (operation) operation->finish();
    }
};

} // namespace nimbra

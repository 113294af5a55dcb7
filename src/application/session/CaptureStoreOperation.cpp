/*
 * Takes one store call of a capture from admission to a settled outcome. Building an operation
 * borrows a credit and, for a write, registers that write in the gate; a claim then hands the
 * store a receipt with a credit of its own. The receipt and the operation share the write issue
 * and the settlement flag, so an acknowledgement on the receipt is visible through both. Each
 * side's finish() marks only the outcome it is responsible for and then returns its own credit. A
 * direct call wraps the same sequence in a storage reservation and a root lease, which it releases
 * last.
 */
#include "application/session/CaptureStoreOperation.hpp"

#include "application/workgate/CaptureWorkError.hpp"

namespace nimbra {

namespace {

[[noreturn]] void failStoreOperation(CaptureWorkError::Code code) { throw CaptureWorkError(code); }

// Runs before the constructor, so a mismatch throws while no credit is borrowed and no write is
// registered. An ownership without an identity is refused as well. The caller must pass a non-null
// owner, since it is dereferenced here.
void requireOwnSession(const CaptureOwnership& owner, SessionID sessionID) {
    if (!owner.identity() || owner.identity()->sessionID != sessionID) failStoreOperation(CaptureWorkError::Code::invalidPurpose);
}

} // namespace

bool CaptureStoreSettlement::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

// One-way: no code sets the flag back to false, so an acknowledged write stays acknowledged for
// both holders.
void CaptureStoreSettlement::set() {
    std::lock_guard lock(mutex_);
    value_ = true;
}

// --- Write issue ---------------------------------------------------------------------

bool CaptureWriteIssue::isUnresolved() const {
    for (const AcceptedWriteIssue& row : gate_->snapshot().unresolvedWrites) {
        if (row.id == id_) return true;
    }
    return false;
}

void CaptureWriteIssue::resolveByOwner(SessionID sessionID, AcceptedWriteID issueID) const {
    if (sessionID != sessionID_ || issueID != id_) failStoreOperation(CaptureWorkError::Code::invalidPurpose);
    // Stays false in two cases, a row that is still pending and an id that is no longer listed
    // because it was resolved. Both therefore end in the same error below.
    bool settledUnresolved = false;
    for (const AcceptedWriteIssue& row : gate_->snapshot().unresolvedWrites) {
        if (row.id == id_) settledUnresolved = row.state != AcceptedWriteState::pending;
    }
    // A pending write may still be answered by the store.
    if (!settledUnresolved) failStoreOperation(CaptureWorkError::Code::receiverNotAcknowledged);
    // Resolving needs a lease, and no capture credit is available here, so a short root lease is
    // admitted. If admission throws, there is nothing to give back.
    const ApplicationWorkLease lease = gate_->admitRoot(ApplicationActivity::storageMutation);
    // The error is held rather than thrown at once, so the lease is finished on both paths before
    // the caller sees the failure.
    std::exception_ptr failure;
    try {
        gate_->resolveWrite(write_, AcceptedWriteResolution::explicitlyResolvedByOwner, lease);
    } catch (...) {
        failure = std::current_exception();
    }
    gate_->finish(lease);
    if (failure) std::rethrow_exception(failure);
}

// --- Receipt ------------------------------------------------------------------------------

void CaptureStoreReceipt::acknowledge() {
    scope_->validate();
    if (!issue_) failStoreOperation(CaptureWorkError::Code::invalidPurpose);
    // The gate is resolved before the settlement is set. If resolving throws, the flag keeps its
    // value, and for a write not yet acknowledged finish() will still report an unknown outcome.
    issue_->gate()->resolveWrite(issue_->write(), AcceptedWriteResolution::repositoryAcknowledged, scope_->lease());
    settlement_->set();
}

void CaptureStoreReceipt::finish() noexcept {
    {
        // The flag flips under the lock, which is released before the gate is called. A second or
        // concurrent call leaves early, so the credit is returned once.
        std::lock_guard lock(mutex_);
        if (returned_) return;
        returned_ = true;
    }
    if (issue_ && !settlement_->value()) {
        // An exception leaving a noexcept function would terminate the process; absorbing it here
        // also lets the credit below be returned. The credit goes last because marking the write
        // uses its lease.
        try {
            issue_->gate()->markWrite(issue_->write(), AcceptedWriteState::outcomeUnknown, scope_->lease());
        } catch (...) {
        }
    }
    scope_->returned();
}

// --- Operation -------------------------------------------------------------------------------

CaptureStoreOperation::CaptureStoreOperation(std::shared_ptr<CaptureOwnership> owner, SessionID sessionID,
                                             std::optional<MeetingSnapshot> creation,
                                             std::optional<SessionCheckpoint> checkpoint, Kind kind)
    : kind_(kind), owner_(std::move(owner)), sessionID_(sessionID), creation_(std::move(creation)),
      checkpoint_(std::move(checkpoint)), settlement_(std::make_shared<CaptureStoreSettlement>()) {
    scope_ = owner_->core()->borrow();
    // A read leaves issue_ null, and that null is how acknowledge() and both finish() methods tell
    // a read from a write.
    if (kind_ == Kind::read) return;
    try {
        const AcceptedWrite write = owner_->gate()->acceptCaptureWrite(owner_->permit(), scope_->lease());
        issue_ = std::make_shared<CaptureWriteIssue>(owner_->gate(), write, sessionID_);
    } catch (...) {
        // When a constructor throws, the caller has no object on which to call finish(), so the
        // borrowed credit must be returned here.
        scope_->returned();
        throw;
    }
}

std::shared_ptr<CaptureStoreOperation> CaptureStoreOperation::create(const MeetingSnapshot& meeting,
                                                                     std::shared_ptr<CaptureOwnership> owner) {
    requireOwnSession(*owner, meeting.session.id);
    return std::make_shared<CaptureStoreOperation>(std::move(owner), meeting.session.id, meeting, std::nullopt,
                                                   Kind::create);
}

std::shared_ptr<CaptureStoreOperation> CaptureStoreOperation::checkpoint(const SessionCheckpoint& checkpoint,
                                                                         std::shared_ptr<CaptureOwnership> owner) {
    requireOwnSession(*owner, checkpoint.session.id);
    return std::make_shared<CaptureStoreOperation>(std::move(owner), checkpoint.session.id, std::nullopt, checkpoint,
                                                   Kind::checkpoint);
}

bool CaptureStoreOperation::isClaimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

std::shared_ptr<CaptureStoreReceipt> CaptureStoreOperation::claimRead(const ApplicationWorkGate& gate) {
    return claim(Kind::read, gate);
}

std::shared_ptr<CaptureStoreReceipt> CaptureStoreOperation::claimCreate(const ApplicationWorkGate& gate) {
    return claim(Kind::create, gate);
}

std::shared_ptr<CaptureStoreReceipt> CaptureStoreOperation::claimCheckpoint(const ApplicationWorkGate& gate) {
    return claim(Kind::checkpoint, gate);
}

std::shared_ptr<CaptureStoreReceipt> CaptureStoreOperation::claim(Kind kind, const ApplicationWorkGate& gate) {
    // Held for the whole claim, so two racing claims cannot both find claimed_ false and receive a
    // receipt.
    std::lock_guard lock(mutex_);
    if (&gate != owner_->gate().get()) failStoreOperation(CaptureWorkError::Code::incompatibleGate);
    if (kind != kind_) failStoreOperation(CaptureWorkError::Code::invalidPurpose);
    if (claimed_) failStoreOperation(CaptureWorkError::Code::alreadyClaimed);
    scope_->validate();
    // Continuing the operation's credit lets a store finish a call it was
    // handed even while the ownership closes.
    auto receiptCredit = owner_->core()->borrow(scope_.get());
    try {
        auto receipt = std::make_shared<CaptureStoreReceipt>(sessionID_, creation_, checkpoint_, receiptCredit, issue_,
                                                             settlement_);
        // Set only once the receipt exists. If building it fails, its credit is returned and the
        // operation can still be claimed.
        claimed_ = true;
        return receipt;
    } catch (...) {
        receiptCredit->returned();
        throw;
    }
}

void CaptureStoreOperation::finish() noexcept {
    bool neverClaimed = false;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        // Read under the same lock that claim() holds while setting the flag, so a claim in
        // progress is either fully seen or not seen.
        neverClaimed = !claimed_;
    }
    // A claimed write is left to its receipt. For example, if a store throws before calling
    // claimCheckpoint(), claimed_ is still false and the write is marked notAcknowledged here; had
    // it claimed first, only the receipt would mark it.
    if (issue_ && neverClaimed) {
        try {
            owner_->gate()->markWrite(issue_->write(), AcceptedWriteState::notAcknowledged, scope_->lease());
        } catch (...) {
        }
    }
    scope_->returned();
}

// --- Direct call ------------------------------------------------------------------------------

namespace {

// Acquires in a fixed order: reservation, ownership, root lease, operation. Each catch block
// undoes what its stage had acquired, and `build` runs before this function returns, so the
// callers' lambdas may capture their arguments by reference.
template <class Build>
std::shared_ptr<DirectCaptureStoreCall> beginDirect(SessionID sessionID, const CaptureConfiguration& configuration,
                                                    const std::shared_ptr<ApplicationWorkGate>& gate, Build build) {
    const ApplicationCommandID commandID = ApplicationCommandID::make();
    const CaptureGateReservation reservation = gate->prepareCaptureReservation(CaptureReservationKind::storage, commandID);
    auto owner = CaptureOwnership::make(gate, reservation, CaptureAuthorityIdentity{sessionID, commandID}, configuration);
    std::optional<ApplicationWorkLease> root;
    try {
        root = gate->claimCaptureAdmission(reservation, reservation.admission());
    } catch (...) {
        // No root lease exists yet at this point, so the admission itself is revoked after the
        // ownership closes.
        owner->close();
        (void)gate->revokeCaptureAdmission(reservation, reservation.admission(), true);
        throw;
    }
    try {
        auto operation = build(owner);
        return std::make_shared<DirectCaptureStoreCall>(std::move(operation), owner, *root);
    } catch (...) {
        // The admission has become a root lease by now, so that lease is finished instead of
        // revoking the admission.
        owner->close();
        gate->finish(*root);
        throw;
    }
}

} // namespace

std::shared_ptr<DirectCaptureStoreCall> DirectCaptureStoreCall::beginCreate(
    const MeetingSnapshot& meeting, const std::shared_ptr<ApplicationWorkGate>& gate) {
    return beginDirect(meeting.session.id, meeting.session.configuration, gate,
                       [&](const std::shared_ptr<CaptureOwnership>& owner) {
                           return CaptureStoreOperation::create(meeting, owner);
                       });
}

std::shared_ptr<DirectCaptureStoreCall> DirectCaptureStoreCall::beginCheckpoint(
    const SessionCheckpoint& checkpoint, const std::shared_ptr<ApplicationWorkGate>& gate) {
    return beginDirect(checkpoint.session.id, checkpoint.session.configuration, gate,
                       [&](const std::shared_ptr<CaptureOwnership>& owner) {
                           return CaptureStoreOperation::checkpoint(checkpoint, owner);
                       });
}

void DirectCaptureStoreCall::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (returned_) return;
        returned_ = true;
    }
    // Releases in the reverse order of beginDirect: the operation settles its write and returns
    // its credit while the ownership is still open, and the root lease ends last.
    operation_->finish();
    owner_->close();
    owner_->gate()->finish(root_);
}

} // namespace nimbra

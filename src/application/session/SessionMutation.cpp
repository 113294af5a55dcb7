/*
 * Carries one rename, correction or deletion of a meeting through the work gate and checks that
 * what goes to storage is exactly the admitted edit. PreparedSessionMutation::make obtains the
 * admission, and claim turns it into a receipt that holds the lease. On the receipt,
 * freezeBaseline and acceptWrite must both come before claimStore; acknowledge then settles the
 * write and finish returns the lease. A write still open at finish becomes a write issue kept on
 * the command, to be settled later by a receipt for the same session or by the owner. The
 * receipt's state sits behind a lock, and gate calls are made outside it.
 */
#include "application/session/SessionMutation.hpp"

#include <algorithm>

#include "application/session/CaptureCommands.hpp"
#include "application/session/SessionMutationPolicy.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

using GateCode = ApplicationWorkGateError::Code;

// Also used for text that is too long and for a baseline of the wrong session, so callers see
// invalidCheckpoint in those cases too.
[[noreturn]] void refuseCheckpoint() { throw RepositoryError(RepositoryError::Code::invalidCheckpoint); }

void requireEdit(bool condition) {
    if (!condition) refuseCheckpoint();
}

// Leaves segments out on purpose of the callers' own tests: a rename must carry none and a
// correction exactly one.
bool isBareSessionChange(const SessionCheckpoint& checkpoint) {
    return checkpoint.generations.empty() && checkpoint.gaps.empty() && !checkpoint.note;
}

} // namespace

// ---- SessionMutationWriteIssue ------------------------------------------------

void SessionMutationWriteIssue::acknowledge(const SessionMutationReceipt& receipt) {
    receipt.validate(gate_);
    // The receipt may come from a different command than the one that left the write open, as long
    // as both concern the same session.
    if (receipt.command()->sessionID() != sessionID_) throw ApplicationWorkGateError(GateCode::invalidPhase);
    receipt.validate(gate_);
    gate_->resolveWrite(write_, AcceptedWriteResolution::repositoryAcknowledged, receipt.lease());
    // Raised only after the gate took the resolution; if that throws, the issue still counts as
    // unresolved.
    resolved_.withLock([](bool& resolved) { resolved = true; });
}

// Has no receipt to borrow a lease from, so it admits a root lease of its own. That lease is
// finished on the failing path as well, otherwise the gate would keep counting this work as
// running.
void SessionMutationWriteIssue::resolveByOwner() {
    ApplicationWorkLease root = gate_->admitRoot(ApplicationActivity::storageMutation);
    try {
        gate_->resolveWrite(write_, AcceptedWriteResolution::explicitlyResolvedByOwner, root);
    } catch (...) {
        gate_->finish(root);
        throw;
    }
    resolved_.withLock([](bool& resolved) { resolved = true; });
    gate_->finish(root);
}

// ---- PreparedSessionMutation ----------------------------------------------------

std::shared_ptr<PreparedSessionMutation> PreparedSessionMutation::make(SessionID sessionID, Change change,
                                                                       std::shared_ptr<ApplicationWorkGate> gate) {
    const std::string* text = nullptr;
    if (const auto* rename = std::get_if<Rename>(&change)) text = &rename->title;
    if (const auto* correction = std::get_if<Correction>(&change)) text = &correction->text;
    // Checked before the gate is asked, so a refused text leaves no admission behind. The size is
    // in bytes, not characters: ten two-byte characters count as 20. A deletion has no text and
    // skips the test.
    if (text && text->size() > maximumTextBytes) refuseCheckpoint();
    const ApplicationCommandID identity(UUID::random());
    PrimaryAdmission admission = gate->preparePrimary(ApplicationActivity::storageMutation, identity);
    return std::make_shared<PreparedSessionMutation>(sessionID, std::move(change), std::move(gate), admission);
}

PreparedSessionMutation::PreparedSessionMutation(SessionID sessionID, Change change,
                                                 std::shared_ptr<ApplicationWorkGate> gate, PrimaryAdmission admission)
    : sessionID_(sessionID), change_(std::move(change)), gate_(std::move(gate)), admission_(admission),
      identity_(admission.identity()) {}

// Only the gate that gave the admission is accepted, compared by pointer. The receipt gets shared
// ownership of the command, so the command must itself be held by a shared_ptr, as make arranges.
std::shared_ptr<SessionMutationReceipt> PreparedSessionMutation::claim(const std::shared_ptr<ApplicationWorkGate>& gate) {
    if (gate.get() != gate_.get()) throw ApplicationWorkGateError(GateCode::invalidPrimaryAdmission);
    ApplicationWorkLease lease = gate_->claimPrimary(admission_, ApplicationActivity::storageMutation, identity_);
    return std::make_shared<SessionMutationReceipt>(shared_from_this(), gate_, lease);
}

void PreparedSessionMutation::revokeUnclaimed() { (void)gate_->revokeUnclaimedPrimary(admission_); }

void PreparedSessionMutation::resolveWriteIssueByOwner() {
    if (auto issue = writeIssue()) issue->resolveByOwner();
}

// ---- SessionMutationReceipt -------------------------------------------------------

SessionMutationReceipt::SessionMutationReceipt(std::shared_ptr<PreparedSessionMutation> command,
                                               std::shared_ptr<ApplicationWorkGate> gate, ApplicationWorkLease lease)
    : command_(std::move(command)), gate_(std::move(gate)), lease_(lease) {}

// Once finish has marked the receipt returned, every method that starts here throws invalidLease.
// The gate has the last word on whether the lease still holds.
void SessionMutationReceipt::validate(const std::shared_ptr<ApplicationWorkGate>& gate) const {
    if (gate.get() != gate_.get()) throw ApplicationWorkGateError(GateCode::invalidLease);
    if (state_.withLock([](const State& s) { return s.returned; })) throw ApplicationWorkGateError(GateCode::invalidLease);
    gate_->validateContinuation(lease_);
}

void SessionMutationReceipt::claimRead(const std::shared_ptr<ApplicationWorkGate>& gate) {
    validate(gate);
    // Test and set happen in one locked step: the first caller gets false and goes on, a second
    // gets true and is refused.
    const bool claimed = state_.withLock([](State& s) { return std::exchange(s.read, true); });
    if (claimed) throw ApplicationWorkGateError(GateCode::invalidPhase);
}

void SessionMutationReceipt::freezeBaseline(const MeetingSnapshot& snapshot) {
    validate(gate_);
    if (snapshot.session.id != command_->sessionID()) refuseCheckpoint();
    // The first snapshot stays; a second call throws and does not replace it, so the edit is
    // judged against one fixed state. The throw waits until the lock is released.
    const bool frozen = state_.withLock([&](State& s) {
        if (s.baseline) return true;
        s.baseline = snapshot;
        return false;
    });
    if (frozen) throw ApplicationWorkGateError(GateCode::invalidPhase);
}

void SessionMutationReceipt::acceptWrite() {
    AcceptedWrite write = gate_->acceptWrite(lease_);
    // Without this stored write, claimStore throws invalidPhase and acknowledge throws
    // writeUnavailable.
    state_.withLock([&](State& s) { s.write = write; });
}

void SessionMutationReceipt::checkEdit(const std::optional<SessionCheckpoint>& checkpoint,
                                       const MeetingSnapshot& baseline) const {
    const PreparedSessionMutation::Change& change = command_->change();
    if (std::holds_alternative<PreparedSessionMutation::Delete>(change)) {
        requireEdit(!checkpoint);
        return;
    }
    requireEdit(checkpoint.has_value());
    // The expected record is built from the baseline and later compared as a whole, so a change to
    // any field outside the edit is refused. The checkpoint time is copied from the incoming
    // record because it is new with each save and cannot be derived from the baseline.
    SessionRecord expected = baseline.session;
    expected.lastDurableCheckpoint = checkpoint->session.lastDurableCheckpoint;

    if (const auto* rename = std::get_if<PreparedSessionMutation::Rename>(&change)) {
        requireEdit(isBareSessionChange(*checkpoint) && checkpoint->segments.empty());
        // Titles compare as text: any normal form of the admitted title.
        requireEdit(text::canonicallyEquivalent(checkpoint->session.title,
                                                PreparedCaptureCommand::normalizedTitle(rename->title)));
        // Takes the incoming spelling once it has passed as equivalent; the exact comparison below
        // would otherwise refuse an accented letter written as a base letter plus combining mark.
        expected.title = checkpoint->session.title;
        requireEdit(checkpoint->session == expected);
        return;
    }

    const auto& correction = std::get<PreparedSessionMutation::Correction>(change);
    requireEdit(isBareSessionChange(*checkpoint) && checkpoint->segments.size() == 1);
    const TranscriptSegment& incoming = checkpoint->segments.front();
    auto stored = std::find_if(baseline.segments.begin(), baseline.segments.end(),
                               [&](const TranscriptSegment& s) { return s.id == correction.segmentID; });
    requireEdit(stored != baseline.segments.end() && incoming.id == correction.segmentID);
    requireEdit(!incoming.corrections.empty());
    const TranscriptCorrection& added = incoming.corrections.back();
    // Checked: a revision with no room left refuses the edit, never wraps.
    const std::uint64_t revision = SessionMutationPolicy::nextCorrectionRevision(*stored);
    requireEdit(text::canonicallyEquivalent(added.text, correction.text) && added.revision == revision);
    // Rebuilds the segment as stored plus the one new correction. With two stored corrections the
    // incoming segment must have three, the first two unchanged and in the same order, and no
    // other field altered.
    TranscriptSegment corrected = *stored;
    corrected.corrections.push_back(added);
    requireEdit(incoming == corrected);
    expected.transcriptRevision = SessionMutationPolicy::nextTranscriptRevision(baseline.session);
    requireEdit(checkpoint->session == expected);
}

void SessionMutationReceipt::claimStore(const std::optional<SessionCheckpoint>& checkpoint,
                                        const std::shared_ptr<ApplicationWorkGate>& gate) {
    validate(gate);
    // The baseline is copied out so that the comparison runs without the lock. A refused edit
    // throws before stored is set, so it does not use up the claim.
    std::optional<MeetingSnapshot> baseline = state_.withLock([](const State& s) { return s.baseline; });
    if (!baseline) throw ApplicationWorkGateError(GateCode::invalidPhase);
    checkEdit(checkpoint, *baseline);
    const bool claimable = state_.withLock([](State& s) {
        // Needs an open write and no earlier claim; setting the flag under the same lock lets just
        // one of two competing callers through.
        if (!s.write || s.stored) return false;
        s.stored = true;
        return true;
    });
    if (!claimable) throw ApplicationWorkGateError(GateCode::invalidPhase);
}

void SessionMutationReceipt::acknowledge(const std::shared_ptr<ApplicationWorkGate>& gate) {
    validate(gate);
    std::optional<AcceptedWrite> write = state_.withLock([](const State& s) { return s.write; });
    if (!write) throw ApplicationWorkGateError(GateCode::writeUnavailable);
    // Resolved at the gate first and cleared afterwards: if the gate throws, the write stays in
    // the state and finish turns it into an issue.
    gate_->resolveWrite(*write, AcceptedWriteResolution::repositoryAcknowledged, lease_);
    state_.withLock([&](State& s) {
        if (s.write == write) s.write.reset();
    });
}

void SessionMutationReceipt::finish() {
    // The outer optional is empty when the receipt was already returned, which makes a second
    // finish do nothing. The inner one is empty when no write is open, and holds the write when it
    // was accepted but not acknowledged.
    std::optional<std::optional<AcceptedWrite>> taken = state_.withLock([](State& s) {
        if (s.returned) return std::optional<std::optional<AcceptedWrite>>();
        s.returned = true;
        return std::optional<std::optional<AcceptedWrite>>(std::exchange(s.write, std::nullopt));
    });
    if (!taken) return;
    if (*taken) {
        // An exception from the marking must not prevent the issue from being kept or the lease
        // from being returned below.
        try {
            gate_->markWrite(**taken, AcceptedWriteState::outcomeUnknown, lease_);
        } catch (const std::exception&) {
        }
        auto issue = std::make_shared<SessionMutationWriteIssue>(**taken, gate_, command_->sessionID());
        // Stored on the command because the receipt may be gone by the time the write is settled;
        // resolveWriteIssueByOwner finds it there.
        command_->retainedIssue_.withLock([&](auto& retained) { retained = std::move(issue); });
    }
    // Comes last, since marking the write above still needs the lease.
    gate_->finish(lease_);
}

} // namespace nimbra

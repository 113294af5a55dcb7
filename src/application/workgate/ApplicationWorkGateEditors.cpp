// Open editors and accepted writes: the two things that must not be lost
// silently, and that block a software update while they remain.

#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/ApplicationWorkGateState.hpp"

#include <limits>

namespace nimbra {

using Code = ApplicationWorkGateError::Code;

void ApplicationWorkGate::State::admitEditorChange(const std::optional<ApplicationWorkLease>& continuing,
                                                  const UUID& gateID) const {
    // With a continuing lease the change belongs to work admitted earlier;
    // without one it is new work, refused while an update is reserved.
    if (continuing) {
        // A lease that was given must still be registered. A returned one is refused even when no
        // update is reserved, rather than being treated as new work.
        if (!isRegistered(*continuing, gateID)) throw ApplicationWorkGateError(Code::invalidLease);
    } else if (reserved) {
        throw ApplicationWorkGateError(Code::updateInProgress);
    }
}

// Adds an editor at revision 0, which is the value the caller passes as `expectedRevision` in its
// first change.
ApplicationEditorRegistration ApplicationWorkGate::registerEditor(ApplicationEditorPurpose purpose, bool dirty,
                                                                  const std::optional<ApplicationWorkLease>& continuing) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    s.admitEditorChange(continuing, gateID_);
    // The count is taken before the insertion: with a limit of 8, the eighth editor is accepted
    // and the ninth refused.
    if (static_cast<std::int64_t>(s.editors.size()) >= limits_.maximumEditors()) {
        throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::editors);
    }
    const ApplicationEditorID id{s.ids.next()};
    s.editors.emplace(id, ApplicationEditorPresence{id, purpose, dirty, 0});
    return ApplicationEditorRegistration{id, purpose, gateID_};
}

// A pure check that changes neither the entry nor its revision. It also compares the purpose, so a
// registration must match the stored entry in more than its ID.
void ApplicationWorkGate::validateEditor(const ApplicationEditorRegistration& editor,
                                         std::uint64_t expectedRevision) const {
    std::lock_guard lock(mutex_);
    const State& s = *state_;
    auto entry = s.editors.find(editor.id_);
    if (editor.gateID_ != gateID_ || entry == s.editors.end() || entry->second.purpose != editor.purpose_) {
        throw ApplicationWorkGateError(Code::editorUnavailable);
    }
    if (entry->second.revision != expectedRevision) throw ApplicationWorkGateError(Code::editorRevisionConflict);
}

// Guards against lost updates by revision. If two callers both know revision 4, the first change
// stores 5 and returns it; the second still passes 4, gets editorRevisionConflict and has to learn
// the current state first.
std::uint64_t ApplicationWorkGate::setEditorDirty(const ApplicationEditorRegistration& editor, bool dirty,
                                                  std::uint64_t expectedRevision,
                                                  const std::optional<ApplicationWorkLease>& continuing) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    s.admitEditorChange(continuing, gateID_);
    auto entry = s.editors.find(editor.id_);
    if (editor.gateID_ != gateID_ || entry == s.editors.end()) throw ApplicationWorkGateError(Code::editorUnavailable);
    // The largest revision has no successor: refusing it keeps revisions strictly increasing.
    if (expectedRevision == std::numeric_limits<std::uint64_t>::max() || entry->second.revision != expectedRevision) {
        throw ApplicationWorkGateError(Code::editorRevisionConflict);
    }
    // The revision rises even when `dirty` keeps its value, so each successful call makes earlier
    // revisions stale.
    entry->second = ApplicationEditorPresence{editor.id_, editor.purpose_, dirty, expectedRevision + 1};
    return expectedRevision + 1;
}

// Removes the entry whether or not it is dirty. The revision check makes sure the caller knows the
// latest state, so an editor that changed in the meantime is not dropped by accident. No successor
// is needed here, so an editor at the largest revision can still be removed.
void ApplicationWorkGate::unregisterEditor(const ApplicationEditorRegistration& editor, std::uint64_t expectedRevision,
                                           const std::optional<ApplicationWorkLease>& continuing) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    s.admitEditorChange(continuing, gateID_);
    auto entry = s.editors.find(editor.id_);
    if (editor.gateID_ != gateID_ || entry == s.editors.end()) throw ApplicationWorkGateError(Code::editorUnavailable);
    if (entry->second.revision != expectedRevision) throw ApplicationWorkGateError(Code::editorRevisionConflict);
    s.editors.erase(entry);
}

// Records a write as pending under the root of the lease. That stored root is what markWrite and
// resolveWrite later compare with.
AcceptedWrite ApplicationWorkGate::acceptWrite(const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    // Slots held in reserve by reservations count like unresolved writes.
    if (static_cast<std::int64_t>(s.writes.size()) + s.reservedWriteCount() >= limits_.maximumUnresolvedWrites()) {
        throw ApplicationWorkGateError::capacityExceeded(ApplicationWorkCapacity::writes);
    }
    const AcceptedWriteID id{s.ids.next()};
    s.writes.emplace(id, AcceptedWriteIssue{id, lease.rootID_, lease.activity_, AcceptedWriteState::pending});
    return AcceptedWrite{id, lease.rootID_, gateID_};
}

// Changes only the state; the write goes on counting against the limit until resolveWrite removes
// it. Any lease of the same root will do, but a storage command from another root cannot mark the
// write, although it may resolve it.
void ApplicationWorkGate::markWrite(const AcceptedWrite& write, AcceptedWriteState state,
                                    const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    auto issue = s.writes.find(write.id_);
    if (write.gateID_ != gateID_ || issue == s.writes.end() || issue->second.rootID != lease.rootID_) {
        throw ApplicationWorkGateError(Code::writeUnavailable);
    }
    issue->second.state = state;
}

// Removes the write, which frees its place under the limit, and then settles the accounts of the
// reservation it came from. Resolving the same write again fails with writeUnavailable, so a slot
// cannot be given back twice.
void ApplicationWorkGate::resolveWrite(const AcceptedWrite& write, AcceptedWriteResolution /*resolution*/,
                                       const ApplicationWorkLease& lease) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    if (!s.isRegistered(lease, gateID_)) throw ApplicationWorkGateError(Code::invalidLease);
    auto issue = s.writes.find(write.id_);
    if (write.gateID_ != gateID_ || issue == s.writes.end()) throw ApplicationWorkGateError(Code::writeUnavailable);
    // The work that made the write may resolve it through any of its leases;
    // an owner's separate resolution command (a storage root) may resolve any.
    const bool ownRoot = issue->second.rootID == lease.rootID_;
    const bool ownerCommand = lease.isRoot() && lease.activity_ == ApplicationActivity::storageMutation;
    if (!ownRoot && !ownerCommand) throw ApplicationWorkGateError(Code::writeUnavailable);
    s.writes.erase(issue);
    // Only writes made through acceptCaptureWrite have an entry here. An open capture gets its
    // slot back for reuse: 2 idle slots and 1 write become 3 and 0, so the reserved total is
    // unchanged.
    if (auto slot = s.captureWrites.find(write.id_); slot != s.captureWrites.end()) {
        // Copied out because erasing `slot` destroys the token it holds.
        const UUID token = slot->second;
        s.captureWrites.erase(slot);
        // For a closing or removed capture the slot is not restored and returns to the general
        // limit, in keeping with closeCaptureReservation, which set the idle slots to zero.
        if (auto rec = s.captures.find(token); rec != s.captures.end() && !rec->second.closing) {
            ++rec->second.idleWrites;
        }
    }
    // Called for each resolved write, whether or not it came from a capture, and still under the
    // gate lock.
    s.assistantWriteResolved(write.id_);
}

} // namespace nimbra

/*
 * Turns a request to save notes into an admitted command and carries its outcome back to the
 * editor. PreparedMeetingNotesSave::prepare checks the input and takes an admission from the work
 * gate; a MeetingNotesSaveExecution later pairs that command with its root lease and result. The
 * gate is the shared state: whether a write is unresolved is looked up there and not stored in the
 * issue. Editor updates go through the root lease, so acknowledgeEditor and preserveEditorDirty
 * belong before finish, which gives that lease back.
 */
#include "application/session/MeetingNotesSave.hpp"

#include <unordered_set>

#include "application/workgate/ApplicationWorkGateError.hpp"

namespace nimbra {

namespace {

using GateCode = ApplicationWorkGateError::Code;
using NotesCode = MeetingNotesWorkError::Code;

bool isGateError(const ApplicationWorkGateError& error, GateCode code) { return error.code() == code; }

} // namespace

std::string_view MeetingNotesWorkError::descriptionOf(Code code) noexcept {
    switch (code) {
    case Code::incompatibleGate:
        return "Notes saving is not connected to the same application work authority. Restart Nimbra before "
               "trying again.";
    case Code::invalidCommand:
        return "These notes cannot be saved as they are. Shorten them, then save again.";
    case Code::invalidPurpose:
        return "This command cannot save these notes. Choose Save again.";
    case Code::invalidCheckpoint:
        return "The notes save did not match the meeting. Your draft is preserved. Save again.";
    case Code::invalidReconciliation:
        return "The earlier unconfirmed notes no longer match this meeting. Review them before saving again.";
    case Code::operationAlreadyClaimed:
        return "This notes save has already been accepted. Wait for its current operation to finish.";
    case Code::receiverNotAcknowledged:
        return "The notes write has not been acknowledged. Previously saved notes remain available.";
    case Code::savedRevisionConflict:
        return "These notes changed on another device. Your draft is preserved. Discard it to load the saved notes.";
    }
    // The switch has no default so that a compiler can warn about a new code without a text. Only
    // a value outside the enum gets here.
    return "The notes could not be saved.";
}

// ---- MeetingNotesWriteIssue ------------------------------------------------------

std::optional<AcceptedWriteIssue> MeetingNotesWriteIssue::gateEntry() const {
    // The issue keeps no state of its own: the entry is looked up by write id on each call, so the
    // answer follows whatever the gate did in the meantime. No entry means that the gate no longer
    // lists the write as unresolved.
    for (const auto& entry : gate_->snapshot().unresolvedWrites) {
        if (entry.id == write_.id()) return entry;
    }
    return std::nullopt;
}

bool MeetingNotesWriteIssue::isUnresolved() const { return gateEntry().has_value(); }

// Both tests in the handler are needed. writeUnavailable counts as success only when the gate has
// dropped the entry; if the write is still listed, the error goes to the caller, because
// swallowing it would report an open write as confirmed.
void MeetingNotesWriteIssue::acknowledge(const ApplicationWorkLease& lease) const {
    try {
        gate_->resolveWrite(write_, AcceptedWriteResolution::repositoryAcknowledged, lease);
    } catch (const ApplicationWorkGateError& error) {
        // Settled elsewhere already: nothing left to confirm.
        if (isGateError(error, GateCode::writeUnavailable) && !isUnresolved()) return;
        throw;
    }
}

void MeetingNotesWriteIssue::resolveByOwner() const {
    // The entry is examined before a root is admitted, so these two refusals leave no lease to
    // return. A pending write is refused because its save may still deliver an outcome.
    std::optional<AcceptedWriteIssue> entry = gateEntry();
    if (!entry) throw ApplicationWorkGateError(GateCode::writeUnavailable);
    if (entry->state == AcceptedWriteState::pending) throw MeetingNotesWorkError(NotesCode::receiverNotAcknowledged);
    // The owner's decision runs outside any save, so it needs a root lease of its own. That lease
    // lives for this one call and is returned on success and on failure.
    ApplicationWorkLease root = gate_->admitRoot(ApplicationActivity::storageMutation);
    try {
        gate_->resolveWrite(write_, AcceptedWriteResolution::explicitlyResolvedByOwner, root);
    } catch (...) {
        gate_->finish(root);
        throw;
    }
    gate_->finish(root);
}

// An exception_ptr can only be inspected by rethrowing it. A null pointer, or an exception that is
// not an Error, falls through to the general text for an unacknowledged write.
std::string MeetingNotesWriteFailure::description() const {
    try {
        if (underlying_) std::rethrow_exception(underlying_);
    } catch (const Error& error) {
        return error.description();
    } catch (...) {
    }
    return std::string(MeetingNotesWorkError::descriptionOf(NotesCode::receiverNotAcknowledged));
}

// ---- PreparedMeetingNotesSave ------------------------------------------------------

std::shared_ptr<PreparedMeetingNotesSave> PreparedMeetingNotesSave::prepare(
    std::shared_ptr<ApplicationWorkGate> gate, SessionID sessionID, std::string text,
    std::optional<std::uint64_t> expectedSavedNotesRevision, std::optional<ApplicationEditorRegistration> editor,
    std::optional<std::uint64_t> editorRevision, bool acknowledgesEditor,
    std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciling) {
    // The limit counts bytes, not characters: 200,000 bytes pass and 200,001 are refused, so a
    // text made of two-byte UTF-8 characters is full at 100,000 of them.
    if (text.size() > maximumTextBytes) throw MeetingNotesWorkError(NotesCode::invalidCommand);
    // An editor comes with its revision, and only the notes editor may save notes.
    if (editor.has_value() != editorRevision.has_value()) throw MeetingNotesWorkError(NotesCode::invalidCommand);
    if (editor) {
        if (editor->purpose() != ApplicationEditorPurpose::meetingNotes) {
            throw MeetingNotesWorkError(NotesCode::invalidPurpose);
        }
        gate->validateEditor(*editor, *editorRevision);
    }
    // Each write issue is reconciled once.
    std::unordered_set<AcceptedWriteID> ids;
    // This pass runs first so that the next one can dereference each issue. Null is tested before
    // the id is read, and two separate objects with the same write id count as a duplicate.
    for (const auto& issue : reconciling) {
        if (!issue || !ids.insert(issue->id()).second) throw MeetingNotesWorkError(NotesCode::invalidReconciliation);
    }
    for (const auto& issue : reconciling) {
        // Gates are compared as objects, since the issue is settled through its own gate pointer
        // while the lease comes from this one. The text must match exactly: an unconfirmed write
        // of an earlier wording cannot be settled by this save.
        if (issue->gate().get() != gate.get() || !issue->matches(sessionID, text) || !issue->isUnresolved()) {
            throw MeetingNotesWorkError(NotesCode::invalidReconciliation);
        }
    }
    // The work gate admits the save now; the coordinator claims it when it runs.
    PrimaryAdmission admission =
        gate->preparePrimary(ApplicationActivity::storageMutation, ApplicationCommandID(UUID::random()));
    return std::make_shared<PreparedMeetingNotesSave>(Fields{sessionID, std::move(text), expectedSavedNotesRevision,
                                                             std::move(gate), admission, editor, editorRevision,
                                                             acknowledgesEditor, std::move(reconciling)});
}

PreparedMeetingNotesSave::PreparedMeetingNotesSave(Fields fields)
    : sessionID_(fields.sessionID), text_(std::move(fields.text)),
      expectedSavedNotesRevision_(fields.expectedSavedNotesRevision), gate_(std::move(fields.gate)),
      admission_(fields.admission), editor_(fields.editor), editorRevision_(fields.editorRevision),
      acknowledgesEditor_(fields.acknowledgesEditor), reconciliations_(std::move(fields.reconciliations)) {}

// Progress survives a failure. With issues A, B and C and an error at B, A stays settled and C is
// untouched; on a second call, acknowledge accepts A if the gate reports it unavailable and no
// longer lists it.
void PreparedMeetingNotesSave::reconcile(const ApplicationWorkLease& lease) const {
    for (const auto& issue : reconciliations_) issue->acknowledge(lease);
}

PrimaryAdmissionRevocation PreparedMeetingNotesSave::revokeUnclaimed() const {
    return gate_->revokeUnclaimedPrimary(admission_);
}

// ---- MeetingNotesSaveExecution ------------------------------------------------------

MeetingNotesSaveExecution::MeetingNotesSaveExecution(std::shared_ptr<PreparedMeetingNotesSave> command,
                                                     ApplicationWorkLease root, Result result,
                                                     std::shared_ptr<MeetingNotesWriteIssue> issue)
    : identity_(command->identity()), sessionID_(command->sessionID()), result_(std::move(result)),
      issue_(std::move(issue)), command_(std::move(command)), root_(root) {}

// Dereferences the command's editor without a test, so callers must check for one first. Only a
// revision conflict becomes an empty result; other gate errors pass through.
std::optional<std::uint64_t> MeetingNotesSaveExecution::setEditor(bool dirty, std::uint64_t expectedRevision) const {
    try {
        return command_->gate()->setEditorDirty(*command_->editor(), dirty, expectedRevision, root_);
    } catch (const ApplicationWorkGateError& error) {
        // The user edited since: the draft keeps its state.
        if (isGateError(error, GateCode::editorRevisionConflict)) return std::nullopt;
        throw;
    }
}

std::optional<std::uint64_t> MeetingNotesSaveExecution::acknowledgeEditor() const {
    // A failed save rethrows its error before the editor is considered, so it can never mark the
    // draft clean.
    if (const auto* failure = std::get_if<std::exception_ptr>(&result_)) std::rethrow_exception(*failure);
    if (!command_->acknowledgesEditor() || !command_->editor() || !command_->editorRevision()) return std::nullopt;
    // Uses the revision captured by prepare, not the current one. If the notes were sent at
    // revision 7 and the editor has since moved to 8, the gate reports a conflict and the newer
    // text stays unsaved in the user's eyes.
    return setEditor(false, *command_->editorRevision());
}

// The caller passes the revision here because the draft may have moved on since prepare recorded
// its own.
std::optional<std::uint64_t> MeetingNotesSaveExecution::preserveEditorDirty(std::uint64_t expectedRevision) const {
    if (const auto* failure = std::get_if<std::exception_ptr>(&result_)) std::rethrow_exception(*failure);
    if (!command_->editor()) return std::nullopt;
    return setEditor(true, expectedRevision);
}

void MeetingNotesSaveExecution::finish() {
    // exchange returns the old flag, so just one caller sees false and becomes the first, even
    // when several threads finish together.
    const bool first = completed_.withLock([](bool& completed) { return !std::exchange(completed, true); });
    if (first) command_->gate()->finish(root_);
}

} // namespace nimbra

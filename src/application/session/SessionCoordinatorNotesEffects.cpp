// What a notes save changes in the live meeting: the stored notes taken over
// when they were already saved, the confirmed note appended, and a recording
// ended as interrupted when its notes write could not be confirmed. The
// stored meeting is never touched here.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// Refusals of our own, of the gate or a cancellation prove the store never
// saw an unconfirmed write: they leave a recording alone. So does the
// workspace refusing what the notes write holds (malformed, or too large):
// nothing of it was stored and the store keeps no write of it to settle, so
// the meeting's own saves go on; ending the recording would lose everything
// said after it for notes the user still has in front of them.
bool leavesRecordingAlone(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const ApplicationWorkGateError&) {
        return true;
    } catch (const MeetingNotesWorkError&) {
        return true;
    } catch (const CloudWorkspaceError& refused) {
        return refused.code() == CloudWorkspaceError::Code::invalid ||
               refused.code() == CloudWorkspaceError::Code::limit;
    } catch (...) {
        return false;
    }
}

} // namespace

void SessionCoordinator::mergeAlreadySavedNotes(SessionID sessionID, const MeetingSnapshot& stored) {
    State& s = *state_;
    if (!s.active || s.active->session.id != sessionID) return;
    SessionRecord& live = s.active->session;
    // The live notes never go back to an older stored state.
    if (stored.session.notesRevision < live.notesRevision) return;
    live.notesRevision = stored.session.notesRevision;
    if (!(live.lastDurableCheckpoint > stored.session.lastDurableCheckpoint)) {
        live.lastDurableCheckpoint = stored.session.lastDurableCheckpoint;
    }
    s.active->notes = stored.notes;
    if (switches_.recordingReliability && s.acknowledgedMeeting && s.acknowledgedMeeting->session.id == sessionID) {
        // The evidence holds what the store has, not the later live date.
        SessionRecord& evidence = s.acknowledgedMeeting->session;
        evidence.notesRevision = stored.session.notesRevision;
        evidence.lastDurableCheckpoint = stored.session.lastDurableCheckpoint;
        s.acknowledgedMeeting->notes = stored.notes;
    }
    publish();
}

void SessionCoordinator::applyConfirmedNotes(SessionID sessionID, const NoteRevision& note,
                                             const MeetingNotesProjection& saved) {
    State& s = *state_;
    if (!s.active || s.active->session.id != sessionID) return;
    // Title, state and transcript revision stay as they are in memory.
    s.active->session.notesRevision = note.revision;
    s.active->session.lastDurableCheckpoint = saved.lastDurableCheckpoint;
    s.active->notes.push_back(note);
    publish();
}

asio::awaitable<void> SessionCoordinator::interruptAfterUnconfirmedNotes(SessionID sessionID,
                                                                         std::exception_ptr error) {
    State& s = *state_;
    if (leavesRecordingAlone(error)) co_return;
    // Only a meeting that is recording right now: a paused one has no
    // capture to stop.
    if (!s.active || s.active->session.id != sessionID || s.active->session.state != SessionState::recording) {
        co_return;
    }
    co_await interrupt(std::move(error), nullptr, false);
}

} // namespace nimbra

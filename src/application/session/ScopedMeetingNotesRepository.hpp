#pragma once

// The meeting store's admitted notes port. The session coordinator reads its
// `workGate()` first, before the capture store port's, to choose and check its
// own gate; the notes operations join this port with the notes saves.
//
//     auto read = MeetingNotesStoreOperation::read(command, root);
//     std::optional<MeetingSnapshot> meeting = co_await store->loadNotesMeeting(read);
//     MeetingNotesProjection saved = co_await store->saveNotesCheckpoint(checkpointOperation);
//
// Each call claims its operation once in `workGate()`; a claim failure is
// thrown before anything is read or written. A checkpoint whose cloud outcome
// the store cannot tell keeps its write issue with the store for a later
// reconciliation (PendingCloudMeetingReconciling) and throws.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "application/session/MeetingNotesSave.hpp"
#include "application/session/SessionPorts.hpp"

namespace nimbra {

class ApplicationWorkGate;
class MeetingNotesStoreOperation;

class ScopedMeetingNotesRepository : public virtual MeetingRepository {
public:
    // The gate the store claims notes saves in; compared by object identity.
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;
    // Claims the read, reads the meeting, finishes the receipt on every path;
    // none when the meeting does not exist.
    virtual boost::asio::awaitable<std::optional<MeetingSnapshot>> loadNotesMeeting(
        std::shared_ptr<MeetingNotesStoreOperation> operation) = 0;
    // Claims the checkpoint, writes it, acknowledges once the store confirmed
    // and returns the saved projection; finishes the receipt on every path.
    virtual boost::asio::awaitable<MeetingNotesProjection> saveNotesCheckpoint(
        std::shared_ptr<MeetingNotesStoreOperation> operation) = 0;
};

} // namespace nimbra

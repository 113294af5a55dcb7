// The meeting half of the store: reading one meeting document, creating one,
// merging a checkpoint into one, and listing every meeting, with the plain
// reads of the meeting port. Every writer of a meeting holds its key for its
// whole run; readers take no key.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "persistence/meetings/CloudMeetingPolicy.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;

namespace {

[[noreturn]] void refuseCheckpoint() { throw RepositoryError(RepositoryError::Code::invalidCheckpoint); }

// The write of `meeting` (valid, any order) as its document over `previous`.
CloudMeetingCommit meetingWrite(const MeetingSnapshot& meeting, std::optional<CloudWorkspaceDocument> previous,
                                const CloudWorkspaceScope& scope, bool recoverCaptureFailure,
                                const CancellationToken& cancellation) {
    EncodedDocument encoded = MeetingDocuments::encodeMeeting(CloudMeetingPolicy::sorted(meeting));
    CloudMeetingCommit write;
    write.collection = CloudWorkspaceCollection::sessions;
    write.id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    write.previous = std::move(previous);
    write.data = std::move(encoded.data);
    write.summary = std::move(encoded.summary);
    write.active = encoded.active;
    write.scope = scope;
    write.recoverCaptureFailure = recoverCaptureFailure;
    write.cancellation = cancellation;
    return write;
}

// Newest first; equal creation times by lowercase id.
bool listedBefore(const SessionRecord& a, const SessionRecord& b) {
    if (a.createdAt.secondsSinceReferenceDate != b.createdAt.secondsSinceReferenceDate) {
        return a.createdAt.secondsSinceReferenceDate > b.createdAt.secondsSinceReferenceDate;
    }
    return MeetingDocuments::meetingDocumentID(a.id) < MeetingDocuments::meetingDocumentID(b.id);
}

} // namespace

// ---- Ports --------------------------------------------------------------------------

asio::awaitable<std::vector<SessionRecord>> CloudMeetingRepository::listSessions() {
    CloudMeetingListing listing = co_await listSessionsReporting();
    co_return std::move(listing.sessions);
}

asio::awaitable<CloudMeetingListing> CloudMeetingRepository::listSessionsReporting() {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::listOnStore);
}

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadSession(SessionID id) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::loadOnStore, id);
}

// ---- Shared meeting operations --------------------------------------------------------

asio::awaitable<void> CloudMeetingRepository::validateRecoveryLink(MeetingSnapshot meeting, CloudWorkspaceScope scope,
                                                                   CancellationToken cancellation) {
    auto self = shared_from_this();
    const std::optional<SessionID> origin = meeting.session.recoveryOfSessionID;
    if (!origin) co_return;
    if (*origin == meeting.session.id) refuseCheckpoint();
    std::optional<CloudWorkspaceDocument> found =
        co_await document(CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(*origin), scope,
                          false, cancellation);
    if (!found) refuseCheckpoint();
}

asio::awaitable<void> CloudMeetingRepository::create(MeetingSnapshot meeting, CloudWorkspaceScope scope,
                                                     bool recoverCaptureFailure, CancellationToken cancellation) {
    auto self = shared_from_this();
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
    acquire(key);
    std::exception_ptr failure;
    try {
        CloudMeetingPolicy::validate(meeting);
        co_await validateRecoveryLink(meeting, scope, cancellation);
        std::optional<CloudWorkspaceDocument> current =
            co_await document(CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(meeting.session.id),
                              scope, false, cancellation);
        // An existing document is ours only while our own create of it is
        // unconfirmed: then the commit replays that intent.
        if (current && !state_->pending.contains(key)) {
            throw RepositoryError(RepositoryError::Code::duplicateSession);
        }
        CloudMeetingCommit write = meetingWrite(meeting, std::nullopt, scope, recoverCaptureFailure, cancellation);
        co_await commit(std::move(write));
    } catch (...) {
        failure = std::current_exception();
    }
    releaseKey(key);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CloudMeetingRepository::checkpoint(SessionCheckpoint checkpoint, CloudWorkspaceScope scope,
                                                         bool recoverCaptureFailure, CancellationToken cancellation) {
    auto self = shared_from_this();
    const SessionID id = checkpoint.session.id;
    const std::string key = MeetingDocuments::meetingKey(id);
    acquire(key);
    std::exception_ptr failure;
    try {
        // Lean attempt: the document this store wrote last stands in for the
        // read, as long as no recovery link needs checking.
        bool leanDone = false;
        std::optional<CloudWorkspaceDocument> lean;
        if (!checkpoint.session.recoveryOfSessionID) lean = leanBaseline(key);
        std::optional<MeetingSnapshot> leanMeeting;
        if (lean) {
            try {
                leanMeeting = decodedMeeting(*lean, id);
            } catch (const std::exception&) {
                leanMeeting.reset(); // the read attempt decides
            }
            if (leanMeeting && leanMeeting->session.recoveryOfSessionID) leanMeeting.reset();
        }
        if (leanMeeting) {
            MeetingSnapshot merged = CloudMeetingPolicy::applying(checkpoint, *leanMeeting);
            CloudMeetingCommit write = meetingWrite(merged, lean, scope, recoverCaptureFailure, cancellation);
            // A conflict here costs one read attempt; anything else ends the call.
            try {
                co_await commit(std::move(write));
                leanDone = true;
            } catch (const CloudWorkspaceError& error) {
                if (error.code() != Code::conflict) throw;
            }
            // The document moved on: what this store last wrote is no longer
            // the baseline, and the write after the read below is conditional
            // on the revision read, which the workspace checks.
            if (!leanDone) forgetBaseline(key);
        }
        if (!leanDone) {
            // Read attempt; no retry after it.
            std::optional<CloudWorkspaceDocument> current = co_await document(
                CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(id), scope, false, cancellation);
            if (!current) throw RepositoryError(RepositoryError::Code::sessionNotFound);
            const MeetingSnapshot stored = decodedMeeting(*current, id);
            MeetingSnapshot merged = CloudMeetingPolicy::applying(checkpoint, stored);
            if (const std::optional<SessionID> origin = merged.session.recoveryOfSessionID) {
                std::optional<CloudWorkspaceDocument> originDocument =
                    co_await document(CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(*origin),
                                      scope, false, cancellation);
                if (!originDocument) {
                    // An origin deleted after the link was stored drops the
                    // link; a new link must name a meeting that exists.
                    if (stored.session.recoveryOfSessionID != origin) refuseCheckpoint();
                    merged.session.recoveryOfSessionID.reset();
                }
            }
            CloudMeetingCommit write = meetingWrite(merged, current, scope, recoverCaptureFailure, cancellation);
            try {
                co_await commit(std::move(write));
            } catch (const CloudWorkspaceError& error) {
                // A stale baseline would refuse every later checkpoint of this
                // meeting without sending it: the next one starts from its read.
                if (error.code() == Code::conflict) forgetBaseline(key);
                throw;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    releaseKey(key);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::readSession(SessionID id,
                                                                                    CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    const CloudWorkspaceScope scope = co_await this->scope();
    const std::string key = MeetingDocuments::meetingKey(id);

    // The last listing's copy, while it is fresh and still what this store saw.
    auto listedRevision = s.listedSessionRevisions.find(key);
    auto baseline = s.baselines.find(key);
    if (s.listedSessionsAt && clock_->hostTime() - *s.listedSessionsAt < listedRevisionFreshness &&
        listedRevision != s.listedSessionRevisions.end() && baseline != s.baselines.end() &&
        baseline->second == listedRevision->second && !s.pending.contains(key) && !s.pendingDeletes.contains(key)) {
        if (std::optional<CloudWorkspaceDocument> listed = listedDocument(key, listedRevision->second)) {
            MeetingSnapshot meeting = decodedMeeting(*listed, id);
            if (const auto origin = meeting.session.recoveryOfSessionID;
                origin && !s.listedSessionRevisions.contains(MeetingDocuments::meetingKey(*origin))) {
                meeting.session.recoveryOfSessionID.reset();
            }
            co_return meeting;
        }
    }

    std::optional<CloudWorkspaceDocument> current = co_await document(
        CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(id), scope, true, cancellation);
    if (!current) co_return std::nullopt;
    cacheHistoryDocument(current, key);
    MeetingSnapshot meeting = decodedMeeting(*current, id);
    if (const auto origin = meeting.session.recoveryOfSessionID) {
        std::optional<CloudWorkspaceDocument> originDocument = co_await document(
            CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(*origin), scope, false, cancellation);
        if (!originDocument) meeting.session.recoveryOfSessionID.reset();
    }
    co_return meeting;
}

// ---- Plain reads ------------------------------------------------------------------------

asio::awaitable<std::optional<MeetingSnapshot>> CloudMeetingRepository::loadOnStore(SessionID id) {
    auto self = shared_from_this();
    const ApplicationWorkLease root = workGate_->admitRoot(ApplicationActivity::contextRead);
    std::exception_ptr failure;
    std::optional<MeetingSnapshot> meeting;
    bool holdsSlot = false;
    try {
        co_await acquireHistoryRead();
        holdsSlot = true;
        meeting = co_await readSession(id, CancellationToken());
    } catch (...) {
        failure = std::current_exception();
    }
    if (holdsSlot) finishHistoryRead();
    workGate_->finish(root);
    if (failure) std::rethrow_exception(failure);
    co_return meeting;
}

asio::awaitable<CloudMeetingListing> CloudMeetingRepository::listOnStore() {
    auto self = shared_from_this();
    const ApplicationWorkLease root = workGate_->admitRoot(ApplicationActivity::contextRead);
    std::exception_ptr failure;
    CloudMeetingListing listing;
    bool holdsSlot = false;
    try {
        co_await acquireHistoryRead();
        holdsSlot = true;
        const CloudWorkspaceScope scope = co_await this->scope();
        std::vector<CloudWorkspaceEntry> rows =
            co_await all(CloudWorkspaceCollection::sessions, std::nullopt, scope, CancellationToken());
        std::unordered_set<std::string> ids;
        ids.reserve(rows.size());
        for (const auto& row : rows) ids.insert(row.id);
        // Refreshed before the rows are read, so a damaged row still leaves
        // the revisions of the good ones.
        recordListedSessions(rows);
        listing.sessions.reserve(rows.size());
        for (const auto& row : rows) {
            SessionRecord record;
            try {
                record = MeetingDocuments::decodedListingRow(row);
            } catch (...) {
                // One damaged summary hides that meeting only; its id still
                // counts for the recovery links of the others.
                listing.skipped.push_back({row.id, std::current_exception()});
                continue;
            }
            if (record.recoveryOfSessionID &&
                !ids.contains(MeetingDocuments::meetingDocumentID(*record.recoveryOfSessionID))) {
                record.recoveryOfSessionID.reset();
            }
            listing.sessions.push_back(std::move(record));
        }
        std::sort(listing.sessions.begin(), listing.sessions.end(), listedBefore);
    } catch (...) {
        failure = std::current_exception();
    }
    if (holdsSlot) finishHistoryRead();
    workGate_->finish(root);
    if (failure) std::rethrow_exception(failure);
    co_return listing;
}

} // namespace nimbra

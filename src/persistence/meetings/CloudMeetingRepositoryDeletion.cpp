// Deleting a meeting: its request documents first, then the meeting document
// conditionally on the revision this store saw, held as a pending delete
// until its outcome is known, so that a retry after a lost reply sends the
// very same delete again. A confirmed delete forgets everything the store
// kept for the meeting and its requests.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <exception>
#include <string_view>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "persistence/meetings/MeetingStoreFailures.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;
using MeetingStoreFailures::workspaceCode;

namespace {

// The refusals after which the workspace surely did not delete.
bool refusesDelete(Code code) noexcept {
    switch (code) {
    case Code::signedOut:
    case Code::conflict:
    case Code::missing:
    case Code::busy:
    case Code::invalid:
    case Code::limit:
        return true;
    default:
        return false;
    }
}

// "requests/<meeting id>." : every request key of the meeting begins so.
std::string requestPrefix(SessionID id) {
    return MeetingDocuments::documentKey(CloudWorkspaceCollection::requests, MeetingDocuments::meetingDocumentID(id)) +
           ".";
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

asio::awaitable<void> CloudMeetingRepository::deleteSession(SessionID id) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::deleteOnStore, id);
}

asio::awaitable<void> CloudMeetingRepository::deleteOnStore(SessionID id) {
    auto self = shared_from_this();
    const ApplicationWorkLease root = workGate_->admitRoot(ApplicationActivity::storageMutation);
    std::optional<AcceptedWrite> write;
    try {
        write = workGate_->acceptWrite(root);
    } catch (...) {
        workGate_->finish(root);
        throw;
    }
    std::exception_ptr failure;
    try {
        co_await deleteStoredSession(id, CancellationToken());
        workGate_->resolveWrite(*write, AcceptedWriteResolution::repositoryAcknowledged, root);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            workGate_->markWrite(*write, AcceptedWriteState::outcomeUnknown, root);
        } catch (...) {
        }
    }
    workGate_->finish(root);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CloudMeetingRepository::deleteStoredSession(SessionID id, CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    const CloudWorkspaceScope scope = co_await this->scope();
    const std::string key = MeetingDocuments::meetingKey(id);
    const std::string documentID = MeetingDocuments::meetingDocumentID(id);
    const std::string prefix = requestPrefix(id);
    acquire(key);
    std::exception_ptr failure;
    try {
        // Refusals that send nothing come first.
        std::optional<State::PendingDelete> sending;
        bool meetingGone = false;
        if (auto replay = s.pendingDeletes.find(key); replay != s.pendingDeletes.end()) {
            sending = replay->second; // the very same delete again, without reading
        } else {
            if (s.pendingDeletes.size() >= maximumPendingWrites) throw CloudWorkspaceError(Code::outcomeUnknown);
            std::optional<CloudWorkspaceDocument> current =
                co_await document(CloudWorkspaceCollection::sessions, documentID, scope, false, cancellation);
            if (!current) {
                meetingGone = true;
            } else if (auto baseline = s.baselines.find(key);
                       baseline != s.baselines.end() && baseline->second != current->revision) {
                throw CloudWorkspaceError(Code::conflict); // changed since this store saw it
            } else {
                sending = State::PendingDelete{current->revision, UUID::random()};
            }
        }
        for (const auto& busy : s.busyKeys) {
            if (startsWith(busy, prefix)) throw CloudWorkspaceError(Code::busy);
        }

        // The meeting's saved requests go first: a failure here leaves the
        // meeting in place, so a retry completes the delete.
        co_await deleteRequestsOf(id, scope, cancellation);
        if (!meetingGone) {
            s.pendingDeletes[key] = *sending;
            std::exception_ptr sendFailure;
            try {
                co_await client_->remove(CloudWorkspaceCollection::sessions, documentID, sending->expectedRevision,
                                         sending->writeID, scope, cancellation);
            } catch (...) {
                sendFailure = std::current_exception();
            }
            if (sendFailure) {
                const std::optional<Code> code = workspaceCode(sendFailure);
                // Already gone is what the delete wanted; any other refusal
                // proves nothing was deleted, and the rest leave it open.
                if (code != Code::missing) {
                    if (code && refusesDelete(*code)) s.pendingDeletes.erase(key);
                    std::rethrow_exception(sendFailure);
                }
            }
            co_await check(scope);
            forgetMeeting(id);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    releaseKey(key);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CloudMeetingRepository::deleteRequestsOf(SessionID id, CloudWorkspaceScope scope,
                                                               CancellationToken cancellation) {
    auto self = shared_from_this();
    std::vector<CloudWorkspaceEntry> requests = co_await all(
        CloudWorkspaceCollection::requests, MeetingDocuments::meetingDocumentID(id), scope, cancellation);
    for (const auto& request : requests) {
        const std::string requestKey = MeetingDocuments::documentKey(CloudWorkspaceCollection::requests, request.id);
        acquire(requestKey);
        std::exception_ptr failure;
        try {
            co_await client_->remove(CloudWorkspaceCollection::requests, request.id, request.revision, UUID::random(),
                                     scope, cancellation);
        } catch (...) {
            failure = std::current_exception();
        }
        releaseKey(requestKey);
        if (failure && workspaceCode(failure) != Code::missing) std::rethrow_exception(failure);
        co_await check(scope);
    }
}

void CloudMeetingRepository::forgetMeeting(SessionID id) {
    State& s = *state_;
    const std::string key = MeetingDocuments::meetingKey(id);
    const std::string prefix = requestPrefix(id);
    auto requestKey = [&](const std::string& candidate) { return startsWith(candidate, prefix); };
    // A fresh epoch: a tracked read that began before the delete records nothing.
    s.baselineEpochs[key] = UUID::random();
    s.baselines.erase(key);
    s.pending.erase(key);
    s.pendingNotesIssues.erase(key);
    s.pendingDeletes.erase(key);
    s.leased.erase(key);
    std::erase_if(s.baselines, [&](const auto& entry) { return requestKey(entry.first); });
    std::erase_if(s.baselineEpochs, [&](const auto& entry) { return requestKey(entry.first); });
    std::erase_if(s.pending, [&](const auto& entry) { return requestKey(entry.first); });
    std::erase_if(s.pendingAssistantIssues, [&](const auto& entry) { return requestKey(entry.first); });
    std::erase_if(s.leased, [&](const auto& entry) { return requestKey(entry.first); });
    std::erase_if(s.checkedParentRevisions, [&](const auto& entry) { return requestKey(entry.first); });
    std::erase_if(s.acknowledgedDocuments,
                  [&](const auto& entry) { return entry.first == key || requestKey(entry.first); });
    std::erase_if(s.acknowledgedOrder, [&](const std::string& entry) { return entry == key || requestKey(entry); });
}

} // namespace nimbra

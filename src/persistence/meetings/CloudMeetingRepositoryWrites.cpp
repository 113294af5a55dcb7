// The conditional write protocol of the meeting store: every create or
// update of a meeting or request document is held as a replayable intent per
// key from before it is sent until the workspace acknowledges it or proves
// it was not stored.

#include <algorithm>
#include <exception>

#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;

namespace {

// Failures that prove the workspace did not store the write: the intent can
// go. A refused admission (parentChanged) belongs here too: the workspace
// answers a repeat of a stored write with that document before it checks the
// parent, so a 412 means this write is not stored.
bool provesNothingWritten(Code code) noexcept {
    switch (code) {
    case Code::signedOut:
    case Code::conflict:
    case Code::missing:
    case Code::busy:
    case Code::invalid:
    case Code::limit:
    case Code::parentChanged:
        return true;
    default:
        return false;
    }
}

// A failure whose write may or may not have landed.
bool leavesOutcomeOpen(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return error.code() == Code::unavailable || error.code() == Code::outcomeUnknown ||
               error.code() == Code::temporarilyLimited;
    } catch (...) {
        return false;
    }
}

bool isConflict(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return error.code() == Code::conflict;
    } catch (...) {
        return false;
    }
}

// The stored document is exactly this intent, leased to this writer when active.
bool carriesIntent(const CloudWorkspaceDocument& document, const std::string& id,
                   const CloudMeetingPendingWrite& intent, const CloudWorkspaceScope& scope) {
    return document.id == id && document.writeID == intent.writeID && document.data == intent.data &&
           document.summary == intent.summary && document.active == intent.active &&
           (!intent.active || document.leaseOwner == scope.writerID);
}

} // namespace

asio::awaitable<void> CloudMeetingRepository::commit(CloudMeetingCommit write) {
    auto self = shared_from_this();
    const std::string key = MeetingDocuments::documentKey(write.collection, write.id);
    std::exception_ptr failure;
    try {
        co_await commitSteps(write, key);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every end of a meeting write, success or not, wakes the admissions
    // waiting for it.
    if (write.collection == CloudWorkspaceCollection::sessions) resumeParentWriteWaiters(key);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CloudMeetingRepository::commitSteps(CloudMeetingCommit& write, const std::string& key) {
    State& s = *state_;
    const bool meeting = write.collection == CloudWorkspaceCollection::sessions;

    // A held intent admits only its identical retry, which replays it with
    // its first write ID and expected revision.
    std::optional<CloudMeetingPendingWrite> replay;
    if (auto held = s.pending.find(key); held != s.pending.end()) {
        const CloudMeetingPendingWrite& p = held->second;
        if (p.data != write.data || p.summary != write.summary || p.active != write.active) {
            throw CloudWorkspaceError(Code::outcomeUnknown);
        }
        replay = p;
    }

    CloudMeetingPendingWrite intent;
    if (replay) {
        intent = std::move(*replay);
    } else {
        // The write must start from what this store last saw.
        if (auto baseline = s.baselines.find(key); baseline != s.baselines.end()) {
            if (!write.previous || write.previous->revision != baseline->second) {
                throw CloudWorkspaceError(Code::conflict);
            }
        }
        // A bounded number of writes may wait for an outcome.
        if (s.pending.size() >= maximumPendingWrites) throw CloudWorkspaceError(Code::outcomeUnknown);
        // A meeting write that would drop what an admission in flight
        // cites waits for that admission to end.
        if (switches_.testingWriterFencedAdmission && meeting) {
            co_await waitIfParentWriteRemovesFencedEvidence(key, write.data, write.cancellation);
            if (s.pending.contains(key)) throw CloudWorkspaceError(Code::busy);
            // Other keys may have stored intents during the wait: the limit
            // holds after it too.
            if (s.pending.size() >= maximumPendingWrites) throw CloudWorkspaceError(Code::outcomeUnknown);
        }
        // Stored before anything is sent.
        intent.writeID = UUID::random();
        if (meeting && s.fencedAdmissions.contains(key)) {
            if (auto reserved = s.reservedParentWriteIDs.find(key);
                reserved != s.reservedParentWriteIDs.end() && !reserved->second.empty()) {
                intent.writeID = reserved->second.front();
                reserved->second.erase(reserved->second.begin());
            }
        }
        if (write.previous) intent.expected = write.previous->revision;
        intent.data = write.data;
        intent.summary = write.summary;
        intent.active = write.active;
        intent.admissionParentRevision = write.admissionParentRevision;
        intent.admissionParentWriteIDs = write.admissionParentWriteIDs;
        s.pending[key] = intent;
    }

    std::exception_ptr sendFailure;
    std::optional<CloudWorkspaceDocument> acknowledged;
    try {
        acknowledged = co_await send(write, intent);
    } catch (...) {
        sendFailure = std::current_exception();
    }
    // A replay of an intent that landed earlier meets a conflict from a
    // service that does not recognise the repeated write ID: the stored
    // document tells whether the write is there.
    if (sendFailure && replay && isConflict(sendFailure)) {
        acknowledged = co_await storedReplay(write.collection, write.id, intent, write.scope, write.cancellation);
        if (acknowledged) sendFailure = nullptr;
    }
    if (sendFailure) {
        try {
            std::rethrow_exception(sendFailure);
        } catch (const CloudWorkspaceError& error) {
            if (provesNothingWritten(error.code())) s.pending.erase(key);
        } catch (...) {
        }
        s.acknowledgedDocuments.erase(key);
        std::rethrow_exception(sendFailure);
    }

    // The intent stays when the account changed meanwhile.
    co_await check(write.scope);

    // An acknowledgement that is not this write leaves its outcome open:
    // something may have been stored, so the intent stays for an identical
    // retry.
    if (!carriesIntent(*acknowledged, write.id, intent, write.scope)) throw CloudWorkspaceError(Code::outcomeUnknown);

    recordAcknowledgement(key, write.collection, write.id, *acknowledged, write.scope);
}

asio::awaitable<CloudWorkspaceDocument> CloudMeetingRepository::send(const CloudMeetingCommit& write,
                                                                     const CloudMeetingPendingWrite& intent) {
    auto* fenced = dynamic_cast<CloudWorkspaceWriterFencedAdmissionStore*>(client_.get());
    auto* admission = dynamic_cast<CloudWorkspaceAssistantAdmissionStore*>(client_.get());
    CloudWorkspaceDocument stored;
    if (intent.admissionParentRevision && intent.admissionParentWriteIDs && fenced) {
        stored = co_await fenced->admitAssistantRequest(write.id, *intent.admissionParentRevision,
                                                        *intent.admissionParentWriteIDs, intent.writeID, intent.data,
                                                        intent.summary, write.scope, write.cancellation);
    } else if (intent.admissionParentRevision && admission) {
        stored = co_await admission->admitAssistantRequest(write.id, *intent.admissionParentRevision, intent.writeID,
                                                           intent.data, intent.summary, write.scope,
                                                           write.cancellation);
    } else {
        stored = co_await putExact(write.collection, write.id, intent, write.scope, write.recoverCaptureFailure,
                                   write.cancellation);
    }
    co_return stored;
}

void CloudMeetingRepository::recordAcknowledgement(const std::string& key, CloudWorkspaceCollection collection,
                                                   const std::string& id, const CloudWorkspaceDocument& acknowledged,
                                                   const CloudWorkspaceScope& scope) {
    State& s = *state_;
    s.pending.erase(key);
    s.pendingNotesIssues.erase(key);
    s.baselineEpochs[key] = UUID::random();
    s.baselines[key] = acknowledged.revision;

    if (switches_.testingLeanWorkspace) {
        std::erase(s.acknowledgedOrder, key);
        if (acknowledged.active) {
            s.acknowledgedDocuments[key] = acknowledged;
            s.acknowledgedDocuments[key].parsedData = {}; // kept for long: its bytes only
            s.acknowledgedOrder.push_back(key);
            while (s.acknowledgedOrder.size() > maximumAcknowledgedDocuments) {
                s.acknowledgedDocuments.erase(s.acknowledgedOrder.front());
                s.acknowledgedOrder.erase(s.acknowledgedOrder.begin());
            }
        } else {
            s.acknowledgedDocuments.erase(key);
        }
    }
    if (switches_.testingWriterFencedAdmission && collection == CloudWorkspaceCollection::sessions) {
        s.testingAdmissionParent = acknowledged;
        s.testingAdmissionParent->parsedData = {};
    }
    if (acknowledged.active) {
        s.leased[key] = State::LeasedDocument{collection, id, scope};
        startHeartbeat();
    } else {
        s.leased.erase(key);
    }
}

asio::awaitable<CloudWorkspaceDocument> CloudMeetingRepository::putExact(CloudWorkspaceCollection collection,
                                                                         std::string id,
                                                                         CloudMeetingPendingWrite intent,
                                                                         CloudWorkspaceScope scope,
                                                                         bool recoverCaptureFailure,
                                                                         CancellationToken cancellation) {
    auto self = shared_from_this();
    std::exception_ptr firstFailure;
    std::optional<CloudWorkspaceDocument> first;
    try {
        first = co_await client_->put(collection, id, intent.expected, intent.writeID, intent.data, intent.summary,
                                      intent.active, scope, cancellation);
    } catch (...) {
        firstFailure = std::current_exception();
    }
    if (first) co_return std::move(*first);
    // Only capture writes with a rollout profile settle an open outcome.
    if (!(switches_.testingRecordingReliability && recoverCaptureFailure &&
          collection == CloudWorkspaceCollection::sessions && leavesOutcomeOpen(firstFailure))) {
        std::rethrow_exception(firstFailure);
    }

    // Read the document back.
    cancellation.throwIfCancelled();
    co_await check(scope);
    std::optional<CloudWorkspaceDocument> read;
    std::exception_ptr readFailure;
    try {
        read = co_await client_->get(CloudWorkspaceCollection::sessions, id, scope, cancellation);
    } catch (...) {
        readFailure = std::current_exception();
    }
    cancellation.throwIfCancelled();
    co_await check(scope);
    if (readFailure) {
        if (!leavesOutcomeOpen(readFailure)) std::rethrow_exception(readFailure);
    } else {
        // Landed, provably not landed, or changed by someone else.
        if (read && carriesIntent(*read, id, intent, scope)) co_return std::move(*read);
        const bool notLanded = (!read && !intent.expected) || (read && intent.expected && read->revision == *intent.expected);
        if (!notLanded) throw CloudWorkspaceError(Code::outcomeUnknown);
    }

    // Once more after a short pause, and no further.
    co_await sleepUntil(now() + readBackPause, cancellation);
    cancellation.throwIfCancelled();
    co_await check(scope);
    std::optional<CloudWorkspaceDocument> stored;
    std::exception_ptr secondFailure;
    try {
        stored = co_await client_->put(collection, id, intent.expected, intent.writeID, intent.data, intent.summary,
                                       intent.active, scope, cancellation);
    } catch (...) {
        secondFailure = std::current_exception();
    }
    // The first put may have landed after all (its read-back failed): then a
    // service that does not replay by write ID refuses this one as a conflict.
    if (secondFailure && isConflict(secondFailure)) {
        stored = co_await storedReplay(collection, id, intent, scope, cancellation);
        if (!stored) std::rethrow_exception(secondFailure);
    } else if (secondFailure) {
        std::rethrow_exception(secondFailure);
    }
    co_await check(scope);
    co_return std::move(*stored);
}

asio::awaitable<std::optional<CloudWorkspaceDocument>> CloudMeetingRepository::storedReplay(
    CloudWorkspaceCollection collection, std::string id, CloudMeetingPendingWrite intent, CloudWorkspaceScope scope,
    CancellationToken cancellation) {
    auto self = shared_from_this();
    std::optional<CloudWorkspaceDocument> read;
    try {
        read = co_await client_->get(collection, id, scope, cancellation);
    } catch (...) {
        // Nothing learnt: the conflict stands.
        co_return std::nullopt;
    }
    if (read && carriesIntent(*read, id, intent, scope)) co_return read;
    co_return std::nullopt;
}

} // namespace nimbra

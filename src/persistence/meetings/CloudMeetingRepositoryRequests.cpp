// Request documents of meetings: reading one request, the reads a new or
// changed request is admitted on, the check of a request against its
// meeting (with the short wait for a meeting save still on its way), the one
// writer of request documents with its fast admissions, and a meeting's
// request history.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "foundation/async/Deadline.hpp"
#include "foundation/async/Task.hpp"
#include "foundation/async/Timer.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;
using Kind = AssistantStoreWriteMode::Kind;

namespace {

constexpr std::uint64_t maximumRevision = std::numeric_limits<std::uint64_t>::max();

bool isInvalidRecord(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AssistantRepositoryError& error) {
        return error.code() == AssistantRepositoryError::Code::invalidRecord;
    } catch (...) {
        return false;
    }
}

// A checkpoint goes ahead when the stored record already is this record (an
// earlier attempt stored it) or follows the expected revision by an allowed
// transition.
void checkRevision(const AssistantRequestRecord& stored, const AssistantRequestRecord& next, std::uint64_t expected) {
    const bool alreadyStored =
        stored == next && (stored.revision == expected || (expected < maximumRevision && stored.revision == expected + 1));
    if (alreadyStored) return;
    if (stored.revision != expected) throw AssistantRepositoryError::revisionConflict();
    AssistantRecordPolicy::validateTransition(stored, next);
}

void validateNew(const AssistantRequestRecord& record, const AssistantStoreWriteMode& mode) {
    if (mode.kind == Kind::createSubmitted) {
        AssistantRecordPolicy::validateInitialSubmission(record);
    } else {
        AssistantRecordPolicy::validateInitial(record);
    }
}

CloudMeetingCommit requestCommit(const std::string& id, const EncodedDocument& encoded,
                                 std::optional<CloudWorkspaceDocument> previous, const CloudWorkspaceScope& scope,
                                 const CancellationToken& cancellation) {
    CloudMeetingCommit write;
    write.collection = CloudWorkspaceCollection::requests;
    write.id = id;
    write.previous = std::move(previous);
    write.data = encoded.data;
    write.summary = encoded.summary;
    write.active = encoded.active;
    write.scope = scope;
    write.cancellation = cancellation;
    return write;
}

// An admission refused because the meeting moved on is a conflict to the caller.
[[noreturn]] void rethrowAdmissionFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        if (error.code() == Code::parentChanged) throw CloudWorkspaceError(Code::conflict);
        throw;
    }
}

// The request id of a listed request document of meeting `meetingID`: the
// meeting's id, ".", a request UUID; else none.
std::optional<RequestID> listedRequestID(const std::string& documentID, const std::string& meetingID) {
    const auto dot = documentID.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == documentID.size()) return std::nullopt;
    if (documentID.find('.', dot + 1) != std::string::npos) return std::nullopt;
    if (documentID.compare(0, dot, meetingID) != 0) return std::nullopt;
    std::optional<UUID> request = UUID::parse(std::string_view(documentID).substr(dot + 1));
    if (!request) return std::nullopt;
    return RequestID(*request);
}

} // namespace

// ---- Reads -------------------------------------------------------------------

asio::awaitable<std::optional<AssistantRequestRecord>> CloudMeetingRepository::request(
    AssistantRequestIdentity identity, CloudWorkspaceScope scope, bool trackRead, CancellationToken cancellation) {
    auto self = shared_from_this();
    const std::string id = MeetingDocuments::requestDocumentID(identity); // refuses a conversation
    std::optional<CloudWorkspaceDocument> document =
        co_await this->document(CloudWorkspaceCollection::requests, id, scope, trackRead, cancellation);
    if (!document) co_return std::nullopt;
    co_return MeetingDocuments::decodedRequest(*document, identity);
}

asio::awaitable<CloudMeetingRepository::AdmissionDocuments> CloudMeetingRepository::assistantAdmissionDocuments(
    SessionID parentID, std::string requestID, CloudWorkspaceScope scope, bool parallel,
    CancellationToken cancellation, std::optional<std::string> knownParentRevision) {
    auto self = shared_from_this();
    const std::string parentDocumentID = MeetingDocuments::meetingDocumentID(parentID);
    // A revision names one content: a meeting decoded and checked at this
    // revision before is not decoded again.
    auto decodedParent = [&](const CloudWorkspaceDocument& parent) -> std::optional<MeetingSnapshot> {
        if (parent.revision == knownParentRevision) return std::nullopt;
        return MeetingDocuments::decodedMeeting(parent, parentID);
    };

    if (!parallel) {
        std::optional<CloudWorkspaceDocument> parent =
            co_await document(CloudWorkspaceCollection::sessions, parentDocumentID, scope, false, cancellation);
        if (!parent) throw AssistantRepositoryError::parentMissing();
        AdmissionDocuments documents;
        documents.parent = decodedParent(*parent);
        documents.parentRevision = parent->revision;
        parent.reset(); // a meeting of megabytes is not held across the next read
        documents.request =
            co_await document(CloudWorkspaceCollection::requests, requestID, scope, false, cancellation);
        co_return documents;
    }

    // Two child tasks on the strand, each with its own child token, so that a
    // failure of one can stop the other; the other is always waited for.
    auto read = [self, scope](CloudWorkspaceCollection collection, std::string id) {
        return [self, scope, collection, id](CancellationToken token)
                   -> asio::awaitable<std::optional<CloudWorkspaceDocument>> {
            co_return co_await self->document(collection, id, scope, false, token);
        };
    };
    Task<std::optional<CloudWorkspaceDocument>> parentRead =
        spawnTask(strand(), cancellation.child(), read(CloudWorkspaceCollection::sessions, parentDocumentID));
    Task<std::optional<CloudWorkspaceDocument>> requestRead =
        spawnTask(strand(), cancellation.child(), read(CloudWorkspaceCollection::requests, requestID));

    std::exception_ptr failure;
    AdmissionDocuments documents;
    try {
        std::optional<CloudWorkspaceDocument> parent = co_await parentRead.join();
        if (!parent) throw AssistantRepositoryError::parentMissing();
        documents.parent = decodedParent(*parent);
        documents.parentRevision = parent->revision;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        requestRead.cancel();
        try {
            (void)co_await requestRead.join();
        } catch (...) {
        }
        // A caller that gave up hears that, not how its reads broke off.
        cancellation.throwIfCancelled();
        std::rethrow_exception(failure);
    }
    documents.request = co_await requestRead.join();
    cancellation.throwIfCancelled();
    co_return documents;
}

// ---- Validation against the meeting -------------------------------------------

asio::awaitable<std::optional<CloudWorkspaceDocument>> CloudMeetingRepository::meetingReRead(
    SessionID id, CloudWorkspaceScope scope, HostInstant deadline, CancellationToken cancellation) {
    auto self = shared_from_this();
    // The read may lose the race and end later on its own: it holds the store.
    auto readMeeting = [self, id, scope](CancellationToken token) {
        return callOnActor(self->strand(), self, &CloudMeetingRepository::document, CloudWorkspaceCollection::sessions,
                           MeetingDocuments::meetingDocumentID(id), scope, false, token);
    };
    auto timeUp = nimbra::sleepUntil(*clock_, deadline, cancellation);
    auto result = co_await withDeadline(std::move(readMeeting), std::move(timeUp), cancellation);
    if (result.deadlineWon()) throw AssistantMeetingContextPending();
    co_return std::move(*result.value);
}

asio::awaitable<std::string> CloudMeetingRepository::validatedMeetingRequest(AssistantRequestRecord record,
                                                                            MeetingSnapshot parent,
                                                                            AssistantStoreWriteMode mode,
                                                                            CloudWorkspaceScope scope,
                                                                            std::string pendingKey,
                                                                            CancellationToken cancellation) {
    auto self = shared_from_this();
    // A request is checked against the parent the caller holds first.
    std::exception_ptr failure;
    try {
        co_return AssistantRecordPolicy::validatedData(record, parent);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a first submission waits, and never a replay of its own intent.
    const bool waits = switches_.testingRecordingReliability && mode.kind == Kind::createSubmitted &&
                       !record.retryOfRequestID() && !state_->pending.contains(pendingKey) && isInvalidRecord(failure);
    if (!waits) std::rethrow_exception(failure);

    // The meeting may not have reached the store yet: it is read again, with pauses, within a budget.
    const HostInstant deadline = clock_->hostTime() + meetingContextBudget;
    int reReads = 0;
    co_await sleepUntil(now() + meetingReReadPauses[0], cancellation);
    for (;;) {
        cancellation.throwIfCancelled();
        co_await check(scope);
        if (clock_->hostTime() >= deadline) throw AssistantMeetingContextPending();
        std::optional<CloudWorkspaceDocument> document =
            co_await meetingReRead(parent.session.id, scope, deadline, cancellation);
        cancellation.throwIfCancelled();
        co_await check(scope);
        if (!document) throw AssistantRepositoryError::parentMissing();
        MeetingSnapshot meeting = MeetingDocuments::decodedMeeting(*document, parent.session.id);
        // The request is checked against the meeting as stored.
        try {
            co_return AssistantRecordPolicy::validatedData(record, meeting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!isInvalidRecord(failure)) std::rethrow_exception(failure);
        if (reReads == 2) throw AssistantMeetingContextPending();
        ++reReads;
        co_await sleepUntil(now() + meetingReReadPauses[reReads], cancellation);
    }
}

// ---- The request writer ---------------------------------------------------------

asio::awaitable<void> CloudMeetingRepository::writeRequest(AssistantRequestRecord record, AssistantStoreWriteMode mode,
                                                          CloudWorkspaceScope scope, CancellationToken cancellation) {
    auto self = shared_from_this();
    // A conversation's request has no document here.
    const std::string key = MeetingDocuments::requestKey(record.identity());
    // One write per request at a time.
    acquire(key);
    std::exception_ptr failure;
    try {
        co_await writeRequestSteps(record, mode, scope, key, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    releaseKey(key);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CloudMeetingRepository::writeRequestSteps(const AssistantRequestRecord& record,
                                                                const AssistantStoreWriteMode& mode,
                                                                const CloudWorkspaceScope& scope,
                                                                const std::string& key, CancellationToken cancellation) {
    State& s = *state_;
    const AssistantRequestIdentity identity = record.identity();
    const SessionID parentID = *record.sessionID();
    const std::string id = MeetingDocuments::requestDocumentID(identity);

    // An issue its owner settled leaves no intent to replay.
    if (auto issue = s.pendingAssistantIssues.find(key);
        issue != s.pendingAssistantIssues.end() && !issue->second->isUnresolved()) {
        s.pending.erase(key);
        s.pendingAssistantIssues.erase(issue);
    }

    // Fast ways first.
    if (mode.kind == Kind::createSubmitted && switches_.testingSingleRPCAdmission && !record.retryOfRequestID()) {
        if (co_await admitSubmittedRequest(record, scope, key, cancellation)) co_return;
    }
    if (mode.kind == Kind::checkpoint) {
        if (std::optional<CloudWorkspaceDocument> lean = leanBaseline(key)) {
            std::optional<AssistantRequestRecord> stored;
            try {
                stored = MeetingDocuments::decodedRequest(*lean, identity);
            } catch (const std::exception&) {
                // Not usable as a baseline: read it afresh.
            }
            if (stored && stored->context() == record.context()) {
                checkRevision(*stored, record, mode.expectedRevision);
                AssistantRecordPolicy::validate(record);
                const EncodedDocument encoded = MeetingDocuments::encodeRequest(record);
                std::exception_ptr failure;
                try {
                    co_await commit(requestCommit(id, encoded, lean, scope, cancellation));
                    co_return;
                } catch (...) {
                    failure = std::current_exception();
                }
                try {
                    std::rethrow_exception(failure);
                } catch (const CloudWorkspaceError& error) {
                    if (error.code() == Code::missing) throw AssistantRepositoryError::parentMissing();
                    if (error.code() != Code::conflict) throw;
                }
                // The document moved on: one fresh read below. What this
                // store last wrote is no longer the baseline; the write after
                // the read is conditional on the revision read, which the
                // workspace checks.
                forgetBaseline(key);
            }
        }
    }

    // Read path. A checkpoint keeps the request's context, so checked
    // against the same meeting revision as before it would pass as it did:
    // a meeting that surely still has that revision is not read at all, and
    // one read at that revision is not decoded and checked again.
    std::optional<std::string> checkedParent;
    if (mode.kind == Kind::checkpoint) {
        const std::string meetingKey = MeetingDocuments::meetingKey(parentID);
        if (std::optional<std::string> unchanged = unchangedCheckedParent(key, meetingKey, scope)) {
            std::optional<CloudWorkspaceDocument> request =
                co_await document(CloudWorkspaceCollection::requests, id, scope, false, cancellation);
            if (!request) throw AssistantRepositoryError::requestMissing();
            const AssistantRequestRecord stored = MeetingDocuments::decodedRequest(*request, identity);
            checkRevision(stored, record, mode.expectedRevision);
            const EncodedDocument encoded = MeetingDocuments::encodeRequest(record);
            co_await commit(requestCommit(id, encoded, std::move(request), scope, cancellation));
            recordCheckedParent(key, record, *unchanged);
            co_return;
        }
        if (auto checked = s.checkedParentRevisions.find(key); checked != s.checkedParentRevisions.end())
            checkedParent = checked->second;
    }

    // The meeting and the stored request; a first submission may read both at once.
    const bool parallel = switches_.parallelAssistantAdmissionReads && mode.kind == Kind::createSubmitted;
    AdmissionDocuments documents =
        co_await assistantAdmissionDocuments(parentID, id, scope, parallel, cancellation, checkedParent);

    if (mode.kind == Kind::checkpoint) {
        // A checkpoint needs the stored request at the expected revision.
        if (!documents.request) throw AssistantRepositoryError::requestMissing();
        const AssistantRequestRecord stored = MeetingDocuments::decodedRequest(*documents.request, identity);
        checkRevision(stored, record, mode.expectedRevision);
    } else {
        // An existing document is ours only while our intent is pending.
        if (documents.request && !s.pending.contains(key)) throw AssistantRepositoryError::duplicateRequest();
        validateNew(record, mode);
        if (const std::optional<RequestID>& retried = record.retryOfRequestID()) {
            std::optional<AssistantRequestRecord> original = co_await request(
                AssistantRequestIdentity(record.owner(), *retried), scope, false, cancellation);
            if (!original) throw AssistantRepositoryError::invalidRecord();
            AssistantRecordPolicy::validateRetry(record, *original);
        }
    }

    // Left out only for a checkpoint over the meeting revision its
    // context was checked against already.
    if (documents.parent) {
        (void)co_await validatedMeetingRequest(record, std::move(*documents.parent), mode, scope, key, cancellation);
    }

    const EncodedDocument encoded = MeetingDocuments::encodeRequest(record);
    co_await commit(requestCommit(id, encoded, std::move(documents.request), scope, cancellation));
    // A first submission may have been checked against a later read of the
    // meeting than this one (the wait for its save): nothing is noted then.
    if (mode.kind == Kind::createSubmitted && switches_.testingRecordingReliability) {
        s.checkedParentRevisions.erase(key);
    } else {
        recordCheckedParent(key, record, documents.parentRevision);
    }
}

std::optional<std::string> CloudMeetingRepository::unchangedCheckedParent(const std::string& requestKey,
                                                                          const std::string& meetingKey,
                                                                          const CloudWorkspaceScope& scope) const {
    const State& s = *state_;
    const auto checked = s.checkedParentRevisions.find(requestKey);
    if (checked == s.checkedParentRevisions.end()) return std::nullopt;
    // While this writer holds the meeting's lease the workspace refuses
    // every other writer's change to it.
    const auto lease = s.leased.find(meetingKey);
    if (lease == s.leased.end() || !(lease->second.scope == scope)) return std::nullopt;
    const auto baseline = s.baselines.find(meetingKey);
    if (baseline == s.baselines.end() || baseline->second != checked->second) return std::nullopt;
    if (s.pending.contains(meetingKey) || s.pendingDeletes.contains(meetingKey) || s.busyKeys.contains(meetingKey))
        return std::nullopt;
    return checked->second;
}

void CloudMeetingRepository::recordCheckedParent(const std::string& requestKey, const AssistantRequestRecord& record,
                                                 const std::string& parentRevision) {
    auto& checked = state_->checkedParentRevisions;
    if (!isActive(record.state)) {
        checked.erase(requestKey);
        return;
    }
    // Requests that stopped without a final write leave entries behind.
    if (checked.size() >= maximumCheckedParents && !checked.contains(requestKey)) checked.clear();
    checked[requestKey] = parentRevision;
}

asio::awaitable<bool> CloudMeetingRepository::admitSubmittedRequest(const AssistantRequestRecord& record,
                                                                    const CloudWorkspaceScope& scope,
                                                                    const std::string& key,
                                                                    CancellationToken cancellation) {
    State& s = *state_;
    const SessionID parentID = *record.sessionID();
    const std::string id = MeetingDocuments::requestDocumentID(record.identity());

    const EncodedDocument encoded = MeetingDocuments::encodeRequest(record);
    auto admission = [&](std::string parentRevision, std::optional<std::vector<UUID>> writeIDs) {
        CloudMeetingCommit write = requestCommit(id, encoded, std::nullopt, scope, cancellation);
        write.active = true;
        write.admissionParentRevision = std::move(parentRevision);
        write.admissionParentWriteIDs = std::move(writeIDs);
        return write;
    };

    // An admission of this request with an open outcome is settled by
    // sending it again, and in no other way.
    if (auto held = s.pending.find(key); held != s.pending.end() && held->second.admissionParentRevision) {
        AssistantRecordPolicy::validateInitialSubmission(record);
        std::exception_ptr failure;
        try {
            co_await commit(admission(*held->second.admissionParentRevision, std::nullopt));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) rethrowAdmissionFailure(failure);
        co_return true;
    }

    auto untouched = [&] { return !s.pending.contains(key) && !s.baselines.contains(key); };

    // Writer-fenced.
    if (switches_.testingWriterFencedAdmission && untouched()) {
        std::optional<CloudMeetingFencePlan> plan =
            co_await writerFencedAdmissionPlan(record, parentID, scope, cancellation);
        if (plan && untouched()) {
            AssistantRecordPolicy::validateInitialSubmission(record);
            const std::string parentKey =
                MeetingDocuments::documentKey(CloudWorkspaceCollection::sessions, plan->observation.id);
            const UUID token = registerFencedAdmission(parentKey, record, plan->writeIDs);
            std::exception_ptr failure;
            try {
                co_await check(scope);
                cancellation.throwIfCancelled();
                co_await commit(admission(plan->observation.revision, plan->writeIDs));
            } catch (...) {
                failure = std::current_exception();
            }
            finishFencedAdmission(parentKey, token);
            if (failure) rethrowAdmissionFailure(failure);
            co_return true;
        }
    }

    // Under the completed meeting this store read last.
    if (!untouched() || !s.testingAdmissionParent ||
        s.testingAdmissionParent->id != MeetingDocuments::meetingDocumentID(parentID)) {
        co_return false;
    }
    const CloudWorkspaceDocument cached = *s.testingAdmissionParent;
    try {
        MeetingSnapshot meeting = MeetingDocuments::decodedMeeting(cached, parentID);
        if (meeting.session.state != SessionState::completed) co_return false;
        (void)AssistantRecordPolicy::validatedData(record, meeting);
    } catch (const std::exception&) {
        co_return false;
    }
    AssistantRecordPolicy::validateInitialSubmission(record);
    std::exception_ptr failure;
    try {
        co_await check(scope);
        cancellation.throwIfCancelled();
        co_await commit(admission(cached.revision, std::nullopt));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowAdmissionFailure(failure);
    co_return true;
}

// ---- History -------------------------------------------------------------------

asio::awaitable<std::vector<AssistantRequestRecord>> CloudMeetingRepository::history(AssistantOwner owner,
                                                                                    CloudWorkspaceScope scope,
                                                                                    CancellationToken cancellation) {
    auto self = shared_from_this();
    const std::optional<SessionID> meetingID = owner.sessionID();
    if (!meetingID) throw AssistantRepositoryError::invalidRecord();
    const std::string meeting = MeetingDocuments::meetingDocumentID(*meetingID);

    // From here every exit gives the slot back.
    co_await acquireHistoryRead();
    std::exception_ptr failure;
    std::vector<AssistantRequestRecord> records;
    try {
        std::vector<CloudWorkspaceEntry> entries =
            co_await all(CloudWorkspaceCollection::requests, meeting, scope, cancellation);
        // One after the other, in listing order.
        for (const CloudWorkspaceEntry& entry : entries) {
            std::optional<RequestID> requestID = listedRequestID(entry.id, meeting);
            if (!requestID) throw AssistantRepositoryError::invalidRecord();
            const AssistantRequestIdentity identity(owner, *requestID);
            const std::string id = MeetingDocuments::requestDocumentID(identity);
            const std::string key = MeetingDocuments::documentKey(CloudWorkspaceCollection::requests, id);
            std::optional<CloudWorkspaceDocument> document = listedDocument(key, entry.revision);
            if (!document) {
                document = co_await this->document(CloudWorkspaceCollection::requests, id, scope, false, cancellation);
                if (document) cacheHistoryDocument(document, key);
            }
            if (!document) continue; // deleted since the listing
            records.push_back(MeetingDocuments::decodedRequest(*document, identity));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    finishHistoryRead();
    if (failure) std::rethrow_exception(failure);

    // Newest first; equal dates by request id, ascending.
    std::stable_sort(records.begin(), records.end(), [](const AssistantRequestRecord& a, const AssistantRequestRecord& b) {
        const double da = a.context().createdAt.secondsSinceReferenceDate;
        const double db = b.context().createdAt.secondsSinceReferenceDate;
        if (da != db) return da > db;
        return a.id().rawValue.lowercaseString() < b.id().rawValue.lowercaseString();
    });
    co_return records;
}

} // namespace nimbra

#pragma once

// Meeting-owned assistant requests over the meeting store's end-to-end
// fixture: a stored meeting, request records citing it, and the names of
// how a request operation ended.

#include <cstdint>
#include <memory>
#include <string>

#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/session/SessionPorts.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "persistence/meetings/CloudMeetingStoreFixture.hpp"

namespace nimbra::storetest {

// "duplicateRequest", "meetingStillSaving", "work:invalidPurpose", or what
// `describe` names.
inline std::string outcomeName(const std::exception_ptr& failure) {
    if (!failure) return "success";
    try {
        std::rethrow_exception(failure);
    } catch (const AssistantRepositoryError& error) {
        using C = AssistantRepositoryError::Code;
        switch (error.code()) {
        case C::backendUnavailable: return "backendUnavailable";
        case C::parentMissing: return "parentMissing";
        case C::requestMissing: return "requestMissing";
        case C::duplicateRequest: return "duplicateRequest";
        case C::revisionConflict: return "revisionConflict";
        case C::invalidRecord: return "invalidRecord";
        }
    } catch (const AssistantMeetingContextPending&) {
        return "meetingStillSaving";
    } catch (const AssistantWorkError& error) {
        return error.code() == AssistantWorkError::Code::invalidPurpose ? "work:invalidPurpose" : "work:other";
    } catch (...) {
    }
    return describe(failure);
}

template <class T>
std::string outcomeName(const Outcome<T>& outcome) {
    return outcomeName(outcome.failure);
}

// A meeting of the record policy's fixture, as stored, and requests of it.
struct RequestMeeting {
    policytest::MeetingFixture fixture;
    MeetingSnapshot meeting;
    std::string id;

    explicit RequestMeeting(SessionState state = SessionState::recording)
        : fixture(state), meeting(CloudMeetingPolicy::sorted(fixture.meeting)),
          id(MeetingDocuments::meetingDocumentID(meeting.session.id)) {}

    // A new request `n` citing the whole meeting, asked `seconds` after the
    // fixture's base date.
    AssistantRequestRecord record(std::uint8_t n, double seconds = 10) const {
        AssistantContextSnapshot context = fixture.context();
        context.requestID = RequestID(policytest::uuid(n));
        context.createdAt = policytest::baseDate.addingSeconds(seconds);
        return policytest::newRecord(context);
    }
    // The same request created directly as submitted.
    AssistantRequestRecord submitted(std::uint8_t n) const {
        AssistantRequestRecord r = record(n);
        r.state = AssistantRequestState::submitted;
        return r;
    }
    // The meeting without its second segment (a save still on its way).
    MeetingSnapshot withoutSecondSegment() const {
        MeetingSnapshot earlier = meeting;
        earlier.segments = std::vector<TranscriptSegment>{meeting.segments.front()};
        earlier.session.transcriptRevision = 1;
        return earlier;
    }
};

// `r` moved on one revision to `state`, `output` appended.
inline AssistantRequestRecord advanced(AssistantRequestRecord r, AssistantRequestState state,
                                       const std::string& output = {}) {
    r.revision += 1;
    r.state = state;
    r.updatedAt = r.updatedAt.addingSeconds(1);
    r.outputText += output;
    return r;
}

inline std::string requestDocumentID(const AssistantRequestRecord& record) {
    return MeetingDocuments::requestDocumentID(record.identity());
}

// An admitted write whose record comes back in an optional: a spawned
// coroutine's result must be default-constructible (docs/TRAPS.md).
inline boost::asio::awaitable<std::optional<AssistantRequestRecord>> writeThrough(
    std::shared_ptr<CloudMeetingRepository> store, std::shared_ptr<AssistantStoreOperation> operation,
    CancellationToken cancellation = {}) {
    co_return co_await store->executeAssistantWrite(std::move(operation), std::move(cancellation));
}

class CloudMeetingRequestTest : public CloudMeetingStoreTest {
protected:
    // A store with the parallel admission reads switched as asked.
    Store makeRequestStore(std::optional<Profile> profile, bool parallelReads) {
        auto [client, scope] = signedInClient({.profile = profile});
        CloudMeetingRepository::Options options;
        options.scope = scope;
        options.profile = profile;
        options.clock = &clock_;
        options.sleep = sleeper_.sleep();
        options.parallelAssistantAdmissionReads = parallelReads;
        auto store = CloudMeetingRepository::make(executor(), client, gate_, std::move(options));
        stores_.push_back(store);
        return {client, scope, store};
    }

    // Stores `meeting` as a new meeting document through the store.
    void storeMeeting(const Store& s, const MeetingSnapshot& meeting) {
        ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");
    }

    Outcome<void> create(const Store& s, const AssistantRequestRecord& record) {
        return attempt(s.store->createAssistantRequest(record, {}));
    }
    Outcome<void> save(const Store& s, const AssistantRequestRecord& record, std::uint64_t expected) {
        return attempt(s.store->saveAssistantRequest(record, expected, {}));
    }
    // An admitted write of `mode` through a direct call's operation.
    Outcome<std::optional<AssistantRequestRecord>> admittedWrite(const Store& s, const AssistantRequestRecord& record,
                                                                 AssistantStoreWriteMode mode) {
        auto call = DirectAssistantStoreCall::prepareWrite(gate_, record, mode);
        auto outcome = attempt(writeThrough(s.store, call->operation()));
        call->finish();
        return outcome;
    }
    Outcome<AssistantRepositoryRecoveryReport> recover(const Store& s, Date at = policytest::baseDate.addingSeconds(99)) {
        return attempt(s.store->recoverInterruptedAssistantRequests(at, {}));
    }

    std::optional<testing::StoredWorkspaceDocument> storedRequest(const std::string& id) {
        return server().storedDocument(accountA, "requests", id);
    }
    AssistantRequestRecord storedRecord(const AssistantRequestRecord& record) {
        auto document = storedRequest(requestDocumentID(record));
        if (!document) throw std::runtime_error("request not stored");
        return CloudWorkspaceCodec::decode<RequestDocument>(document->data).request;
    }

    // Exchanges of `action` on `collection` from exchange `first` on.
    std::size_t countSince(std::size_t first, const std::string& action, const std::string& collection) {
        std::size_t count = 0;
        for (const auto& exchange : server().exchangesSince(first)) {
            if (exchange.action == action && exchange.request.body.find("\"" + collection + "\"") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }
};

} // namespace nimbra::storetest

#pragma once

// Helpers of the meeting operation tests: meetings planted in the workspace
// by a bare client (another device, or a writer of an earlier run), and the
// capabilities the admitted ports take.

#include <memory>
#include <string>

#include "application/session/MeetingNotesStoreOperation.hpp"
#include "persistence/meetings/CloudMeetingStoreFixture.hpp"

namespace nimbra::storetest {

// A fresh meeting id whose lowercase text starts with `first` (a hex digit),
// so that tests can order the listing, which runs by id.
inline SessionID sessionStartingWith(char first) {
    std::string text = UUID::random().lowercaseString();
    text[0] = first;
    return SessionID(*UUID::parse(text));
}

// `meetingWith(segments, id, state)` created at `createdAt`.
inline MeetingSnapshot meetingAt(SessionID id, double createdAt, SessionState state = SessionState::completed,
                                 std::size_t segments = 1) {
    MeetingSnapshot meeting = meetingWith(segments, id, state);
    meeting.session.createdAt = Date{createdAt};
    meeting.session.lastDurableCheckpoint = Date{createdAt};
    if (!isActive(state)) {
        std::vector<CaptureGenerationRecord> generations = meeting.generations.items();
        for (auto& generation : generations) {
            if (!generation.endOffsetMicroseconds) generation.endOffsetMicroseconds = 100'000'000;
        }
        meeting.generations = std::move(generations);
        meeting.session.endedAt = Date{createdAt + 200};
    }
    return CloudMeetingPolicy::sorted(meeting);
}

// How an operation ended, naming the meeting store's own refusals too:
// "sessionNotFound", "duplicateSession", "invalidCheckpoint", else as describe.
inline std::string ending(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const RepositoryError& error) {
        switch (error.code()) {
        case RepositoryError::Code::sessionNotFound: return "sessionNotFound";
        case RepositoryError::Code::duplicateSession: return "duplicateSession";
        case RepositoryError::Code::invalidCheckpoint: return "invalidCheckpoint";
        case RepositoryError::Code::unsupportedSchema: return "unsupportedSchema";
        }
    } catch (...) {
    }
    return describe(failure);
}

template <class T>
std::string ending(const Outcome<T>& outcome) {
    return ending(outcome.failure);
}

class MeetingOperationsTest : public CloudMeetingStoreTest {
protected:
    // Puts a document as a bare client would (no store bookkeeping).
    CloudWorkspaceDocument plantRaw(const Store& s, Collection collection, const std::string& id, std::string data,
                                    std::string summary, bool active) {
        return run(s.client->put(collection, id, std::nullopt, UUID::random(), std::move(data), std::move(summary),
                                 active, s.scope, {}));
    }

    CloudWorkspaceDocument plant(const Store& s, const MeetingSnapshot& meeting) {
        EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
        return plantRaw(s, Collection::sessions, MeetingDocuments::meetingDocumentID(meeting.session.id),
                        encoded.data, encoded.summary, encoded.active);
    }

    // A request document under `meeting`, as the request store writes one.
    CloudWorkspaceDocument plantRequest(const Store& s, SessionID meeting, bool active = false) {
        const std::string id = MeetingDocuments::meetingDocumentID(meeting) + "." + lowerUUID();
        return plantRaw(s, Collection::requests, id, R"({"request":{},"schemaVersion":1})", R"({"state":"completed"})",
                        active);
    }

    std::optional<testing::StoredWorkspaceDocument> storedIn(const std::string& collection, const std::string& id) {
        return server().storedDocument(accountA, collection, id);
    }

    // The actions the server saw from `first` on.
    std::vector<std::string> actionsFrom(std::size_t first) {
        std::vector<std::string> actions;
        for (const auto& exchange : server().exchangesSince(first)) actions.push_back(exchange.action);
        return actions;
    }
};

} // namespace nimbra::storetest

#pragma once

// The state of one CloudMeetingRepository, beside its strand: only the
// store's own files include this header, and everything in it is touched on
// the strand only.

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "persistence/meetings/CloudMeetingRepository.hpp"

namespace nimbra {

struct CloudMeetingRepository::State {
    // A writer-fenced admission in flight under a parent meeting.
    struct FencedAdmission {
        UUID token;
        AssistantRequestRecord record;
        std::vector<UUID> writeIDs;
        std::vector<OneShot<void>> waiters; // meeting writes waiting for its end
    };
    // A hold on a parent meeting while a request is admitted under it.
    struct ParentAdmissionHold {
        UUID token;
        std::vector<OneShot<void>> waiters;
    };
    struct LeasedDocument {
        CloudWorkspaceCollection collection = CloudWorkspaceCollection::sessions;
        std::string id;
        CloudWorkspaceScope scope;
    };
    struct Heartbeat {
        CancellationToken cancellation;
        OneShot<void> finished;
    };
    struct PendingDelete {
        std::string expectedRevision;
        UUID writeID;
    };

    std::unordered_map<std::string, FencedAdmission> fencedAdmissions;
    std::unordered_map<std::string, CloudWorkspaceDocument> acknowledgedDocuments;
    std::vector<std::string> acknowledgedOrder; // least recently acknowledged first
    std::unordered_map<std::string, std::vector<UUID>> reservedParentWriteIDs;

    std::unordered_map<std::string, std::pair<CloudWorkspaceDocument, std::list<std::string>::iterator>> historyCache;
    std::list<std::string> historyCacheOrder; // oldest cached first
    std::int64_t historyCacheBytes = 0;
    std::unordered_map<std::string, std::string> listedSessionRevisions;
    std::optional<HostInstant> listedSessionsAt;
    std::int64_t historyReaders = 0;
    std::deque<OneShot<void>> historyReadWaiters; // oldest first

    std::unordered_map<std::string, ParentAdmissionHold> parentAdmissionHolds;
    std::optional<CloudWorkspaceDocument> testingAdmissionParent;
    std::optional<CloudWorkspaceScope> boundScope;
    bool closed = false;

    std::unordered_map<std::string, std::string> baselines;
    std::unordered_map<std::string, UUID> baselineEpochs;
    std::map<std::string, CloudMeetingPendingWrite> pending;
    std::unordered_map<std::string, std::shared_ptr<MeetingNotesWriteIssue>> pendingNotesIssues;
    std::unordered_map<std::string, std::shared_ptr<AssistantWriteIssue>> pendingAssistantIssues;
    std::unordered_map<std::string, std::shared_ptr<PreparedSessionMutation>> pendingMutationIssues;
    std::unordered_map<std::string, PendingDelete> pendingDeletes;
    std::unordered_set<std::string> busyKeys;
    std::map<std::string, LeasedDocument> leased;
    std::optional<Heartbeat> heartbeat;
    std::vector<std::shared_ptr<CaptureWriteIssue>> directCaptureIssues;
    std::vector<std::shared_ptr<AssistantWriteIssue>> directAssistantIssues;
    std::unordered_map<std::string, std::map<UUID, OneShot<void>>> parentWriteWaiters;

    // ---- Assistant requests ----
    // Request key -> the meeting revision its context was last checked
    // against, for the active requests this store wrote.
    std::unordered_map<std::string, std::string> checkedParentRevisions;
    // What the last request recovery pass skipped, in listing order.
    std::vector<AssistantRecoverySkip> assistantRecoverySkips;
};

} // namespace nimbra

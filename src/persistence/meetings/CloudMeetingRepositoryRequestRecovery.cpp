// The start-up pass over meeting-owned requests: every request still active
// in the workspace that no writer holds any more ends as interrupted. One
// bad request document must not leave meeting AI unavailable: a request that
// fails on its own is skipped (its lease given back) and reported, and only
// failures of the account, the connection or an open outcome end the pass.

#include <cmath>
#include <exception>
#include <limits>

#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/session/SessionPorts.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "persistence/meetings/MeetingStoreFailures.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

// Whether a failure belongs to one request document alone: the workspace
// proved the request was not written (or not there), or the document or the
// write broke a record or merge rule. Anything else (signed out, account
// changed, unreachable, throttled, outcome unknown, cancelled) ends the pass.
bool requestFailsOnItsOwn(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return MeetingStoreFailures::concernsOneDocument(error.code());
    } catch (const AssistantRepositoryError&) {
        return true;
    } catch (const RepositoryError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The request of listed request document `documentID` of meeting `meetingID`,
// when the id is the meeting's id, ".", and a request UUID.
std::optional<AssistantRequestIdentity> listedIdentity(const std::string& documentID, const std::string& meetingID) {
    const auto dot = documentID.find('.');
    if (dot == std::string::npos || documentID.find('.', dot + 1) != std::string::npos) return std::nullopt;
    const std::string_view first = std::string_view(documentID).substr(0, dot);
    if (first.empty() || first != meetingID) return std::nullopt;
    std::optional<UUID> meeting = UUID::parse(first);
    std::optional<UUID> request = UUID::parse(std::string_view(documentID).substr(dot + 1));
    if (!meeting || !request) return std::nullopt;
    return AssistantRequestIdentity(AssistantOwner::meeting(SessionID(*meeting)), RequestID(*request));
}

} // namespace

std::vector<CloudMeetingRepository::AssistantRecoverySkip> CloudMeetingRepository::assistantRecoverySkips() const {
    return state_->assistantRecoverySkips;
}

asio::awaitable<AssistantRepositoryRecoveryReport> CloudMeetingRepository::assistantRecoveryOnStrand(
    std::shared_ptr<AssistantStoreOperation> op, CancellationToken cancellation) {
    auto self = shared_from_this();
    State& s = *state_;
    if (op->recoveryKind() != AssistantOwnerKind::meeting) {
        throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
    }
    // From here the receipt is finished on every exit; rewrites stay.
    std::shared_ptr<AssistantStoreRecoveryReceipt> receipt = op->claimRecovery(*workGate_);
    std::exception_ptr failure;
    AssistantRepositoryRecoveryReport report;
    try {
        const Date at = receipt->at();
        if (!std::isfinite(at.secondsSinceReferenceDate)) throw AssistantRepositoryError::invalidRecord();
        // Every meeting of the workspace is looked at.
        const CloudWorkspaceScope scope = co_await this->scope();
        const std::vector<CloudWorkspaceEntry> meetings =
            co_await all(CloudWorkspaceCollection::sessions, std::nullopt, scope, cancellation);
        // Kept for the caller, also when the pass ends early.
        std::vector<AssistantRecoverySkip>& skips = s.assistantRecoverySkips;
        skips.clear();
        std::int64_t count = 0;

        // Every meeting, active or not.
        for (const CloudWorkspaceEntry& meeting : meetings) {
            const std::vector<CloudWorkspaceEntry> requests =
                co_await all(CloudWorkspaceCollection::requests, meeting.id, scope, cancellation);
            for (const CloudWorkspaceEntry& entry : requests) {
                if (!entry.active) continue;
                // This store is writing it itself.
                if (s.leased.contains(MeetingDocuments::documentKey(CloudWorkspaceCollection::requests, entry.id))) {
                    continue;
                }

                // Leased by another writer: it is still alive elsewhere.
                // Gone since the listing: reported, and no lease was taken.
                const RecoveryLease lease =
                    co_await leaseForRecovery(CloudWorkspaceCollection::requests, entry.id, scope, cancellation);
                if (!lease.taken) {
                    if (lease.gone) skips.push_back({entry.id, lease.gone});
                    continue;
                }

                // The lease is ours from here: a request that fails on its
                // own gives it back and is reported.
                std::exception_ptr own;
                bool rewritten = false;
                bool finished = false;
                try {
                    std::optional<CloudWorkspaceDocument> document = co_await this->document(
                        CloudWorkspaceCollection::requests, entry.id, scope, false, cancellation);
                    if (!document) continue;
                    std::optional<AssistantRequestIdentity> identity = listedIdentity(entry.id, meeting.id);
                    if (!identity) throw AssistantRepositoryError::invalidRecord();
                    AssistantRequestRecord record = MeetingDocuments::decodedRequest(*document, *identity);
                    if (!isActive(record.state)) {
                        finished = true;
                    } else {
                        if (record.revision == std::numeric_limits<std::uint64_t>::max()) {
                            throw AssistantRepositoryError::invalidRecord();
                        }
                        const std::uint64_t previous = record.revision;
                        record.outcomeUnknown = record.state != AssistantRequestState::preparing;
                        record.state = AssistantRequestState::interrupted;
                        record.failureCode = AssistantFailureCode::incompleteStream;
                        record.revision = previous + 1;
                        record.updatedAt = at;
                        co_await writeRequest(std::move(record), AssistantStoreWriteMode::checkpoint(previous), scope,
                                              cancellation);
                        rewritten = true;
                    }
                } catch (...) {
                    if (!requestFailsOnItsOwn(std::current_exception())) throw;
                    own = std::current_exception();
                }
                if (rewritten) {
                    ++count;
                    continue;
                }
                if (own) skips.push_back({entry.id, own});
                // Finished already, or skipped: the lease goes back.
                if (own || finished) {
                    try {
                        co_await client_->release(CloudWorkspaceCollection::requests, entry.id, scope, cancellation);
                    } catch (const std::exception&) {
                    }
                }
            }
        }

        // The workspace must still be ours when the pass is acknowledged.
        co_await check(scope);
        report = receipt->acknowledge(AssistantRepositoryRecoveryReport{{{AssistantOwnerKind::meeting, count}}, {}});
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return report;
}

} // namespace nimbra

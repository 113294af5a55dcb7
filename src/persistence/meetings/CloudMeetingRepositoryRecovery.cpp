// Closing meetings that an earlier run left recording: each active meeting
// that no live writer holds becomes interrupted, keeps everything saved, gets
// its open capture runs closed and one open-ended gap where the saved
// evidence ends. A document that cannot be closed on its own is skipped and
// reported, so one damaged meeting never blocks the others or the start of
// recording; account, connection and unknown-outcome failures end the pass.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/json/Json.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "persistence/meetings/MeetingStoreFailures.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;

namespace {

// Where the saved evidence of a meeting ends, in microseconds.
std::int64_t recoveryOffset(const MeetingSnapshot& meeting) {
    std::int64_t offset = 0;
    for (const auto& generation : meeting.generations) {
        offset = std::max(offset, generation.endOffsetMicroseconds.value_or(generation.startOffsetMicroseconds));
    }
    for (const auto& segment : meeting.segments) offset = std::max(offset, segment.endOffsetMicroseconds);
    for (const auto& gap : meeting.gaps) {
        offset = std::max(offset, gap.endOffsetMicroseconds.value_or(gap.startOffsetMicroseconds));
    }
    return offset;
}

SessionCheckpoint recoveryCheckpoint(const MeetingSnapshot& meeting, Date at) {
    const std::int64_t offset = recoveryOffset(meeting);
    SessionCheckpoint checkpoint;
    checkpoint.session = meeting.session;
    checkpoint.session.state = SessionState::interrupted;
    checkpoint.session.endedAt = at;
    // The recovery saves no new words: the last saved checkpoint stays the
    // one the meeting's own run stored, which the user is shown.
    for (CaptureGenerationRecord generation : meeting.generations) {
        if (!generation.endOffsetMicroseconds) generation.endOffsetMicroseconds = offset;
        checkpoint.generations.push_back(std::move(generation));
    }
    CoverageGap gap;
    gap.id = UUID::random();
    gap.sessionID = meeting.session.id;
    gap.startOffsetMicroseconds = offset;
    gap.reason = CoverageGapReason::interrupted;
    checkpoint.gaps.push_back(std::move(gap));
    return checkpoint;
}

// A failure of this one meeting's write that says nothing about the
// account or the connection: the meeting is skipped and the pass goes on.
bool failsOnItsOwn(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return MeetingStoreFailures::concernsOneDocument(error.code());
    } catch (const RepositoryError&) {
        return true; // refused by a meeting rule
    } catch (const json::JsonError&) {
        return true; // a value the document cannot hold
    } catch (...) {
        return false;
    }
}

} // namespace

asio::awaitable<CloudMeetingRepository::RecoveryLease> CloudMeetingRepository::leaseForRecovery(
    CloudWorkspaceCollection collection, const std::string& id, CloudWorkspaceScope scope,
    CancellationToken cancellation) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await client_->lease(collection, id, scope, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return RecoveryLease{.taken = true, .gone = nullptr};
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        if (error.code() == Code::busy) co_return RecoveryLease{}; // another live writer holds it
        if (error.code() != Code::missing) throw;
    }
    co_return RecoveryLease{.taken = false, .gone = failure}; // deleted since the listing
}

asio::awaitable<std::int64_t> CloudMeetingRepository::recoverInterruptedSessions(Date at) {
    CloudMeetingRecoveryReport report = co_await recoverInterruptedSessionsReporting(at);
    co_return report.recovered;
}

asio::awaitable<CloudMeetingRecoveryReport> CloudMeetingRepository::recoverInterruptedSessionsReporting(Date at) {
    return callOnActor(strand(), shared_from_this(), &CloudMeetingRepository::recoverOnStore, at);
}

asio::awaitable<CloudMeetingRecoveryReport> CloudMeetingRepository::recoverOnStore(Date at) {
    auto self = shared_from_this();
    State& s = *state_;
    const ApplicationWorkLease root = workGate_->admitRoot(ApplicationActivity::storageMutation);
    std::exception_ptr failure;
    CloudMeetingRecoveryReport report;
    try {
        if (!std::isfinite(at.secondsSinceReferenceDate)) {
            throw RepositoryError(RepositoryError::Code::invalidCheckpoint);
        }
        const CloudWorkspaceScope scope = co_await this->scope();
        const CancellationToken cancellation;
        std::vector<CloudWorkspaceEntry> entries =
            co_await all(CloudWorkspaceCollection::sessions, std::nullopt, scope, cancellation);
        for (const auto& entry : entries) {
            if (!entry.active) continue;
            // A meeting this process is recording.
            if (s.leased.contains(MeetingDocuments::documentKey(CloudWorkspaceCollection::sessions, entry.id))) {
                continue;
            }
            const RecoveryLease lease =
                co_await leaseForRecovery(CloudWorkspaceCollection::sessions, entry.id, scope, cancellation);
            if (!lease.taken) {
                if (lease.gone) report.skipped.push_back({entry.id, lease.gone});
                continue;
            }

            // From here this pass holds the lease; a meeting it does not
            // close gives it back.
            std::exception_ptr skip;
            bool release = false;
            std::optional<UUID> parsed = UUID::parse(entry.id);
            if (!parsed || parsed->lowercaseString() != entry.id) {
                skip = std::make_exception_ptr(CloudWorkspaceError(Code::invalid));
                release = true;
            } else {
                const SessionID id{*parsed};
                std::optional<CloudWorkspaceDocument> stored;
                std::exception_ptr readFailure;
                try {
                    stored =
                        co_await document(CloudWorkspaceCollection::sessions, entry.id, scope, false, cancellation);
                } catch (...) {
                    readFailure = std::current_exception();
                }
                // A document the client refuses to read is damaged like an
                // undecodable one; anything else ends the pass.
                if (readFailure && MeetingStoreFailures::workspaceCode(readFailure) != Code::invalid) {
                    std::rethrow_exception(readFailure);
                }
                if (!readFailure && !stored) continue; // deleted since the listing
                std::optional<MeetingSnapshot> meeting;
                if (readFailure) {
                    skip = readFailure;
                    release = true;
                } else {
                    try {
                        meeting = decodedMeeting(*stored, id);
                    } catch (...) {
                        skip = std::current_exception();
                        release = true;
                    }
                }
                if (meeting && !isActive(meeting->session.state)) {
                    release = true; // a stale active mark
                } else if (meeting) {
                    std::exception_ptr writeFailure;
                    try {
                        co_await checkpoint(recoveryCheckpoint(*meeting, at), scope, false, cancellation);
                    } catch (...) {
                        writeFailure = std::current_exception();
                    }
                    if (writeFailure && !failsOnItsOwn(writeFailure)) std::rethrow_exception(writeFailure);
                    if (writeFailure) {
                        skip = writeFailure;
                        release = true;
                    } else {
                        ++report.recovered;
                    }
                }
            }
            if (skip) report.skipped.push_back({entry.id, skip});
            if (release) {
                try {
                    co_await client_->release(CloudWorkspaceCollection::sessions, entry.id, scope, cancellation);
                } catch (...) {
                    // Left to expire in the workspace.
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    workGate_->finish(root);
    if (failure) std::rethrow_exception(failure);
    co_return report;
}

} // namespace nimbra

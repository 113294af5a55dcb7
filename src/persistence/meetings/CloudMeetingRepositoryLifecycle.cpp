// The leases of the store's active documents with their heartbeat, the
// store's shutdown, and the software-update readiness check.

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "application/assistant/AssistantWriteIssue.hpp"
#include "application/session/CaptureStoreOperation.hpp"
#include "application/session/MeetingNotesSave.hpp"
#include "application/session/SessionMutation.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/CloudMeetingRepositoryState.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"

namespace nimbra {

namespace asio = boost::asio;
using Code = CloudWorkspaceError::Code;

namespace {

// Renewal failures after which the workspace no longer grants the lease to
// this writer: the store forgets it.
bool forgetsLease(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return error.code() == Code::accountChanged || error.code() == Code::missing || error.code() == Code::busy;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- Leases ------------------------------------------------------------------

void CloudMeetingRepository::startHeartbeat() {
    State& s = *state_;
    if (s.heartbeat) return;
    State::Heartbeat heartbeat;
    s.heartbeat = heartbeat;
    // The loop holds the store weakly: a released store ends it at its next
    // tick. Passes never overlap because the loop awaits each one.
    std::weak_ptr<CloudMeetingRepository> weak = weak_from_this();
    auto loop = [weak, heartbeat, sleep = sleep_, clock = clock_]() -> asio::awaitable<void> {
        for (;;) {
            if (heartbeat.cancellation.isCancelled()) break;
            try {
                co_await sleep(clock->continuousTime() + heartbeatPeriod, heartbeat.cancellation);
            } catch (...) {
                break;
            }
            auto store = weak.lock();
            if (!store) break;
            co_await store->renewLeases();
        }
        heartbeat.finished.resume();
    };
    asio::co_spawn(strand(), std::move(loop), asio::detached);
}

asio::awaitable<void> CloudMeetingRepository::renewLeases() {
    auto self = shared_from_this();
    State& s = *state_;
    if (s.closed) co_return;
    std::optional<ApplicationWorkLease> root;
    try {
        root = workGate_->admitRoot(ApplicationActivity::storageMutation);
    } catch (const std::exception&) {
        co_return; // a software update holds the gate, or no capacity: skip this pass
    }
    CancellationToken cancellation = s.heartbeat ? s.heartbeat->cancellation : CancellationToken();
    const auto snapshot = s.leased;
    for (const auto& [key, entry] : snapshot) {
        if (s.closed) continue;
        // Released or re-entered under another scope while this pass waited.
        auto current = s.leased.find(key);
        if (current == s.leased.end() || !(current->second.scope == entry.scope)) continue;
        std::exception_ptr failure;
        try {
            co_await client_->lease(entry.collection, entry.id, entry.scope, cancellation);
            co_await check(entry.scope);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && forgetsLease(failure)) s.leased.erase(key);
    }
    workGate_->finish(*root);
}

// ---- Shutdown ------------------------------------------------------------------

asio::awaitable<void> CloudMeetingRepository::shutdown() {
    auto self = shared_from_this();
    State& s = *state_;
    // From now on every scope and check fails with accountChanged.
    s.closed = true;

    // The heartbeat stops first, and is waited for.
    if (auto heartbeat = std::exchange(s.heartbeat, std::nullopt)) {
        heartbeat->cancellation.cancel();
        co_await heartbeat->finished.wait();
    }

    // Every lease back, one after the other; a failed release is left to
    // expire in the workspace.
    auto leased = std::exchange(s.leased, {});
    for (const auto& [key, entry] : leased) {
        try {
            co_await client_->release(entry.collection, entry.id, entry.scope, CancellationToken());
        } catch (const std::exception&) {
        }
    }

    // Forget the bookkeeping before anyone wakes.
    s.baselines.clear();
    s.baselineEpochs.clear();
    s.pending.clear();
    s.pendingNotesIssues.clear();
    s.pendingAssistantIssues.clear();
    s.pendingDeletes.clear();
    s.directCaptureIssues.clear();
    s.directAssistantIssues.clear();
    s.testingAdmissionParent.reset();
    s.reservedParentWriteIDs.clear();
    s.acknowledgedDocuments.clear();
    s.acknowledgedOrder.clear();
    s.historyCache.clear();
    s.historyCacheOrder.clear();
    s.historyCacheBytes = 0;
    s.listedSessionRevisions.clear();
    s.listedSessionsAt.reset();

    // Wake every waiter; each meets the closed store.
    auto historyWaiters = std::exchange(s.historyReadWaiters, {});
    s.historyReaders = 0;
    for (auto& waiter : historyWaiters) waiter.resume();
    auto admissions = std::exchange(s.fencedAdmissions, {});
    std::vector<std::string> parentKeys;
    for (const auto& [key, waiters] : s.parentWriteWaiters) parentKeys.push_back(key);
    for (const auto& key : parentKeys) resumeParentWriteWaiters(key);
    for (auto& [key, admission] : admissions) {
        for (auto& waiter : admission.waiters) waiter.resume();
    }
    auto holds = std::exchange(s.parentAdmissionHolds, {});
    for (auto& [key, hold] : holds) {
        for (auto& waiter : hold.waiters) waiter.resume();
    }
}

// ---- Update readiness ------------------------------------------------------------

void CloudMeetingRepository::assertSoftwareUpdateReady() {
    State& s = *state_;
    // Forget what the owners of settled writes already settled.
    std::erase_if(s.pendingNotesIssues, [&](const auto& entry) {
        if (entry.second->isUnresolved()) return false;
        s.pending.erase(entry.first);
        return true;
    });
    std::erase_if(s.pendingAssistantIssues, [&](const auto& entry) {
        if (entry.second->isUnresolved()) return false;
        s.pending.erase(entry.first);
        return true;
    });
    std::erase_if(s.pendingMutationIssues, [&](const auto& entry) {
        auto issue = entry.second->writeIssue();
        if (!issue || issue->isUnresolved()) return false;
        s.pending.erase(entry.first);
        s.pendingDeletes.erase(entry.first);
        return true;
    });
    // Writes whose issue is resolved are no longer pending.
    for (const auto& issue : s.directCaptureIssues) {
        if (!issue->isUnresolved()) s.pending.erase(MeetingDocuments::meetingKey(issue->sessionID()));
    }
    for (const auto& issue : s.directAssistantIssues) {
        if (issue->isUnresolved() || !issue->record()) continue;
        try {
            s.pending.erase(MeetingDocuments::requestKey(issue->record()->identity()));
        } catch (const std::exception&) {
            // A conversation's request has no document in this store.
        }
    }
    std::erase_if(s.directCaptureIssues, [](const auto& issue) { return !issue->isUnresolved(); });
    std::erase_if(s.directAssistantIssues, [](const auto& issue) { return !issue->isUnresolved(); });

    bool outstanding = !s.busyKeys.empty() || !s.pending.empty() || !s.pendingDeletes.empty();
    for (const auto& [key, issue] : s.pendingNotesIssues) outstanding = outstanding || issue->isUnresolved();
    for (const auto& [key, issue] : s.pendingAssistantIssues) outstanding = outstanding || issue->isUnresolved();
    for (const auto& issue : s.directCaptureIssues) outstanding = outstanding || issue->isUnresolved();
    for (const auto& issue : s.directAssistantIssues) outstanding = outstanding || issue->isUnresolved();
    for (const auto& [key, mutation] : s.pendingMutationIssues) {
        auto issue = mutation->writeIssue();
        outstanding = outstanding || (issue && issue->isUnresolved());
    }
    if (outstanding) throw CloudWorkspaceError(Code::outcomeUnknown);
}

void CloudMeetingRepository::holdNotesIssue(const std::string& key, std::shared_ptr<MeetingNotesWriteIssue> issue) {
    state_->pendingNotesIssues[key] = std::move(issue);
}
void CloudMeetingRepository::holdAssistantIssue(const std::string& key, std::shared_ptr<AssistantWriteIssue> issue) {
    state_->pendingAssistantIssues[key] = std::move(issue);
}
void CloudMeetingRepository::holdMutationIssue(const std::string& key,
                                               std::shared_ptr<PreparedSessionMutation> mutation) {
    state_->pendingMutationIssues[key] = std::move(mutation);
}
void CloudMeetingRepository::holdDirectCaptureIssue(std::shared_ptr<CaptureWriteIssue> issue) {
    state_->directCaptureIssues.push_back(std::move(issue));
}
void CloudMeetingRepository::holdDirectAssistantIssue(std::shared_ptr<AssistantWriteIssue> issue) {
    state_->directAssistantIssues.push_back(std::move(issue));
}

} // namespace nimbra

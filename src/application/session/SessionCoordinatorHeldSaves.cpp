// Saves held while cloud storage cannot be reached. A refused or timed-out
// connection is as passing as a busy service: recording goes on, every final
// and gap is shown and kept, and a retry sends them once storage answers. A
// meeting that has to end meanwhile keeps its true final state here until
// storage takes it.

#include <algorithm>
#include <iterator>

#include "application/session/SessionCoordinatorState.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/async/Deadline.hpp"
#include "foundation/async/Timer.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra {

namespace asio = boost::asio;

namespace {

constexpr std::string_view outageText =
    "Cloud storage could not be reached for too long, so recording was stopped. Everything recognised is kept and "
    "is saved as soon as storage answers again.";

constexpr std::string_view heldLimitText =
    "Cloud storage could not be reached and too much transcript is waiting to be saved, so recording was stopped. "
    "Everything recognised is kept and is saved as soon as storage answers again.";

// The issues added since `before` was taken.
void collectNewIssues(const std::vector<std::shared_ptr<CaptureWriteIssue>>& now,
                      const std::vector<const CaptureWriteIssue*>& before,
                      std::vector<std::shared_ptr<CaptureWriteIssue>>& into) {
    for (const auto& issue : now) {
        if (std::find(before.begin(), before.end(), issue.get()) == before.end()) into.push_back(issue);
    }
}

// Failed tries of content that landed since (or is tried again now) are the
// owner's to settle; one still pending or already settled stays as it is.
void settleIssues(std::vector<std::shared_ptr<CaptureWriteIssue>>& issues) {
    for (const auto& issue : issues) {
        try {
            issue->resolveByOwner(issue->sessionID(), issue->id());
        } catch (...) {
        }
    }
    issues.clear();
}

// Storage did not answer at all (as opposed to a write of the meeting whose
// outcome is still open, which the store refuses others for).
bool storageDidNotAnswer(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CloudWorkspaceError& cloud) {
        using C = CloudWorkspaceError::Code;
        return cloud.code() == C::unavailable || cloud.code() == C::temporarilyLimited;
    } catch (...) {
    }
    return false;
}

template <class Item>
void replaceOrAppendByID(std::vector<Item>& into, std::vector<Item> items) {
    for (Item& item : items) {
        auto same = std::find_if(into.begin(), into.end(), [&](const Item& kept) { return kept.id == item.id; });
        if (same != into.end()) {
            *same = std::move(item);
        } else {
            into.push_back(std::move(item));
        }
    }
}

} // namespace

bool SessionCoordinator::storageUnreachable(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CloudWorkspaceError& cloud) {
        using C = CloudWorkspaceError::Code;
        return cloud.code() == C::unavailable || cloud.code() == C::outcomeUnknown ||
               cloud.code() == C::temporarilyLimited;
    } catch (...) {
    }
    return false;
}

void SessionCoordinator::withNotesRevisionOfMeeting(SessionCheckpoint& checkpoint) const {
    // Notes that landed after the checkpoint was built raised the stored
    // notes revision, which a checkpoint without a note must carry.
    const State& s = *state_;
    if (checkpoint.note || !s.active || s.active->session.id != checkpoint.session.id) return;
    checkpoint.session.notesRevision = std::max(checkpoint.session.notesRevision, s.active->session.notesRevision);
}

bool SessionCoordinator::holdsSaves() const {
    const State& s = *state_;
    return !s.held.empty() && s.active && s.held.sessionID == s.active->session.id;
}


std::vector<const CaptureWriteIssue*> SessionCoordinator::captureIssueMarks() const {
    std::vector<const CaptureWriteIssue*> marks;
    for (const auto& issue : state_->captureWriteIssues) marks.push_back(issue.get());
    return marks;
}

void SessionCoordinator::holdContent(std::vector<TranscriptSegment> segments, std::vector<CoverageGap> gaps,
                                     std::vector<CaptureGenerationRecord> generations,
                                     std::optional<SessionCheckpoint> failed,
                                     const std::vector<const CaptureWriteIssue*>& before) {
    State& s = *state_;
    collectNewIssues(s.captureWriteIssues, before, s.held.issues);
    if (failed) {
        s.held.sessionID = failed->session.id;
        s.held.unconfirmed = std::move(failed);
    } else {
        std::move(segments.begin(), segments.end(), std::back_inserter(s.held.segments));
        // A pause gap closed by the resume, a generation closed by the
        // pause: only their latest version is sent.
        replaceOrAppendByID(s.held.gaps, std::move(gaps));
        replaceOrAppendByID(s.held.generations, std::move(generations));
        s.held.recordChanged = true;
    }
    if (!s.held.since) s.held.since = clock_.clock().hostTime();
    s.held.recount(pendingGapCost);
    startHeldSaveRetry();
}

void SessionCoordinator::holdSegment(TranscriptSegment segment, std::optional<SessionCheckpoint> failed,
                                     const std::vector<const CaptureWriteIssue*>& before) {
    holdContent({segment}, {}, {}, std::move(failed), before);
    // Shown as final at once: it was recognised, and it is kept until saved.
    state_->active->segments.push_back(std::move(segment));
}

void SessionCoordinator::holdGap(CoverageGap gap, std::optional<SessionCheckpoint> failed,
                                 const std::vector<const CaptureWriteIssue*>& before) {
    holdContent({}, {gap}, {}, std::move(failed), before);
    state_->active->gaps.push_back(std::move(gap));
}

asio::awaitable<void> SessionCoordinator::saveCheckpointOrHoldLocked(std::vector<CaptureGenerationRecord> generations,
                                                                     std::vector<CoverageGap> gaps) {
    State& s = *state_;
    if (!s.active) throw CoordinatorError::noSession();
    const SessionID sessionID = s.active->session.id;
    const auto before = captureIssueMarks();
    if (holdsSaves()) {
        std::exception_ptr failure;
        try {
            co_await flushHeldSaves();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!storageUnreachable(failure) || !s.active || s.active->session.id != sessionID) {
                std::rethrow_exception(failure);
            }
            // Storage is still away: this save waits behind what is held.
            holdContent({}, std::move(gaps), std::move(generations), std::nullopt, before);
            co_return;
        }
    }
    if (!s.active || s.active->session.id != sessionID) throw CoordinatorError::noSession();
    SessionRecord record = s.active->session;
    s.raiseToSentRevision(record); // kept as sent: a later try sends this very checkpoint again
    record.lastDurableCheckpoint = clock_.now();
    const Date durable = record.lastDurableCheckpoint;
    SessionCheckpoint checkpoint{std::move(record), std::move(generations), {}, std::move(gaps), std::nullopt};
    std::exception_ptr failure;
    try {
        co_await captureSave(checkpoint, nullptr);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        holdUnreachableSave(failure, s.active && s.active->session.id == sessionID, std::move(checkpoint), before);
        co_return;
    }
    if (s.active && s.active->session.id == sessionID) s.active->session.lastDurableCheckpoint = durable;
}

void SessionCoordinator::holdUnreachableSave(std::exception_ptr failure, bool current, SessionCheckpoint checkpoint,
                                             const std::vector<const CaptureWriteIssue*>& before) {
    if (!storageUnreachable(failure) || !current) std::rethrow_exception(failure);
    holdContent({}, {}, {}, std::move(checkpoint), before);
}

void SessionCoordinator::requireHeldWithinLimits() const {
    const State& s = *state_;
    if (s.held.count > maximumPendingIntents || s.held.bytes > maximumPendingBytes) {
        throw CaptureFailure(std::string(heldLimitText));
    }
}

asio::awaitable<void> SessionCoordinator::flushHeldSaves() {
    State& s = *state_;
    // A sending under way (the retry's, which holds no lock) ends first.
    while (s.heldInFlight) {
        OneShot<void> waiter;
        s.heldFlightWaiters.push_back(waiter);
        co_await waiter.wait();
        co_await reenter();
    }
    if (s.held.empty()) co_return;
    s.heldInFlight = true;
    std::exception_ptr failure;
    try {
        co_await sendHeldSaves();
    } catch (...) {
        failure = std::current_exception();
    }
    s.heldInFlight = false;
    std::vector<OneShot<void>> waiters;
    waiters.swap(s.heldFlightWaiters);
    for (const auto& waiter : waiters) waiter.resume();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> SessionCoordinator::sendHeldSaves() {
    State& s = *state_;
    while (!s.held.empty()) {
        if (s.held.notes) {
            // Unanswered notes first: the store takes nothing else before them.
            std::shared_ptr<MeetingNotesWriteIssue> issue = s.held.notes->issue;
            std::exception_ptr failure;
            try {
                co_await sendNotesAgain(*s.held.sessionID, s.held.notes->text, issue);
            } catch (...) {
                failure = std::current_exception();
            }
            if (s.held.notes) s.held.notes->issue = issue;
            if (failure) std::rethrow_exception(failure);
            s.held.notes.reset();
            s.heldRetryAttempts = 0;
            if (!s.held.unconfirmed) gatherHeldCheckpoint();
            continue;
        }
        if (!s.held.unconfirmed) {
            gatherHeldCheckpoint();
            if (!s.held.unconfirmed) break;
            continue;
        }
        // The earlier tries ended (not pending): settled before this one, so
        // that tries never use up the capture's write slots. Their content is
        // this try's, which has an issue of its own until it lands.
        settleIssues(s.held.issues);
        const SessionCheckpoint checkpoint = *s.held.unconfirmed;
        const auto before = captureIssueMarks();
        std::exception_ptr failure;
        try {
            co_await captureSave(checkpoint, nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
        collectNewIssues(s.captureWriteIssues, before, s.held.issues);
        if (failure) std::rethrow_exception(failure);
        heldCheckpointLanded(checkpoint);
    }
    s.held = HeldSaves{};
}

void SessionCoordinator::heldCheckpointLanded(const SessionCheckpoint& checkpoint) {
    State& s = *state_;
    settleIssues(s.held.issues);
    s.heldRetryAttempts = 0;
    const bool live = s.active && s.active->session.id == checkpoint.session.id;
    if (live) {
        s.active->session.transcriptRevision =
            std::max(s.active->session.transcriptRevision, checkpoint.session.transcriptRevision);
        s.active->session.lastDurableCheckpoint = checkpoint.session.lastDurableCheckpoint;
    }
    s.held.unconfirmed.reset();
    gatherHeldCheckpoint(live ? s.active->session : checkpoint.session);
}

void SessionCoordinator::gatherHeldCheckpoint(std::optional<SessionRecord> base) {
    State& s = *state_;
    if (!base && s.active && s.held.sessionID == s.active->session.id) base = s.active->session;
    if (base && (!s.held.segments.empty() || !s.held.gaps.empty() || !s.held.generations.empty() ||
                 s.held.recordChanged)) {
        // Everything recognised meanwhile, in one checkpoint.
        SessionRecord record = std::move(*base);
        if (!s.held.segments.empty()) record.transcriptRevision = s.revisionAdding(record, s.held.segments.size());
        s.raiseToSentRevision(record);
        record.lastDurableCheckpoint = clock_.now();
        s.held.unconfirmed = SessionCheckpoint{std::move(record), std::move(s.held.generations),
                                               std::move(s.held.segments), std::move(s.held.gaps), std::nullopt};
        s.held.segments.clear();
        s.held.gaps.clear();
        s.held.generations.clear();
        s.held.recordChanged = false;
    }
    s.held.recount(pendingGapCost);
}

asio::awaitable<std::shared_ptr<SessionCoordinator::SaveFlight>>
SessionCoordinator::captureSaveUnlessSlow(SessionCheckpoint checkpoint, std::shared_ptr<CaptureOwnership> owner) {
    auto flight = std::make_shared<SaveFlight>();
    flight->checkpoint = std::move(checkpoint);
    flight->owner = std::move(owner);
    // Off the strand; it enters the coordinator for the save, which holds
    // the coordinator alive while it runs.
    auto body = [weak = weak_from_this(), flight](CancellationToken) -> asio::awaitable<void> {
        if (std::shared_ptr<SessionCoordinator> self = weak.lock()) {
            co_await callOnActor(self->strand(), self, &SessionCoordinator::flySave, flight);
        }
    };
    (void)spawnTask(executor_, CancellationToken(), std::move(body));
    try {
        (void)co_await withDeadline(flight->done.wait(), sleepFor(clock_.clock(), slowSaveLimit));
    } catch (...) {
    }
    co_await reenter();
    if (!flight->finished) {
        flight->abandoned = true;
        co_return flight;
    }
    if (flight->failure) std::rethrow_exception(flight->failure);
    co_return nullptr;
}

asio::awaitable<void> SessionCoordinator::flySave(std::shared_ptr<SaveFlight> flight) {
    State& s = *state_;
    const auto before = captureIssueMarks();
    try {
        co_await captureSave(flight->checkpoint, flight->owner);
    } catch (...) {
        flight->failure = std::current_exception();
    }
    flight->finished = true;
    if (!flight->abandoned) {
        flight->done.resume();
        co_return;
    }
    if (flight->ended) flight->ended->resume();
    if (!flight->held) co_return;
    // The held checkpoint's try, which the event stopped waiting for.
    collectNewIssues(s.captureWriteIssues, before, s.held.issues);
    s.heldInFlight = false;
    std::vector<OneShot<void>> waiters;
    waiters.swap(s.heldFlightWaiters);
    for (const auto& waiter : waiters) waiter.resume();
    if (!flight->failure && s.held.unconfirmed && s.held.unconfirmed->session.id == flight->checkpoint.session.id) {
        heldCheckpointLanded(flight->checkpoint);
        if (s.held.empty()) s.held = HeldSaves{};
    }
    if (!s.held.empty()) startHeldSaveRetry();
    publish();
    const bool live = s.active && s.active->session.id == flight->checkpoint.session.id &&
                      isActive(s.active->session.state) && s.operation == CoordinatorOperation::idle;
    if (flight->failure && live && !storageUnreachable(flight->failure)) {
        co_await interrupt(flight->failure, nullptr, false);
    }
}

void SessionCoordinator::holdSlowSave(const std::shared_ptr<SaveFlight>& flight,
                                      const std::vector<const CaptureWriteIssue*>& before) {
    State& s = *state_;
    flight->held = true;
    // Under way: its answer settles it, and nothing is sent before it ends.
    s.heldInFlight = true;
    holdContent({}, {}, {}, flight->checkpoint, before);
    s.held.since = clock_.clock().hostTime() - slowSaveLimit;
}

asio::awaitable<void> SessionCoordinator::saveEndWaitingForStorage(UUID token, SessionID sessionID,
                                                                    SessionCheckpoint final) {
    State& s = *state_;
    // Waited for only in an outage: saves already waiting for storage, or
    // storage not answering. A refusal because another write of the meeting
    // (a notes save) is still open would not end by waiting.
    const bool outageKnown = holdsSaves();
    std::optional<HostInstant> since;
    // The final's failed tries: settled before the next one, as the held
    // saves' are, and once it lands.
    std::vector<std::shared_ptr<CaptureWriteIssue>> finalIssues;
    bool finalOpen = false; // went out without an answer: only it may follow
    int attempt = 0;
    for (;;) {
        std::exception_ptr failure;
        bool flushed = false;
        try {
            if (holdsSaves()) co_await flushHeldSaves();
            flushed = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (flushed) {
            settleIssues(finalIssues);
            const auto before = captureIssueMarks();
            try {
                co_await captureSave(final, nullptr);
            } catch (...) {
                failure = std::current_exception();
            }
            collectNewIssues(s.captureWriteIssues, before, finalIssues);
            if (!failure) {
                settleIssues(finalIssues);
                co_return;
            }
            finalOpen = true;
        }
        if (!storageUnreachable(failure) || !(outageKnown || storageDidNotAnswer(failure))) {
            // A final that went out unanswered may be stored: the store takes
            // nothing else of the meeting before it, so the interruption
            // sends it again first.
            if (finalOpen && storageUnreachable(failure) && !holdsSaves()) holdOpenEnd(sessionID, final, finalIssues);
            std::rethrow_exception(failure);
        }
        check(token, sessionID);
        const HostInstant now = clock_.clock().hostTime();
        if (!since) since = holdsSaves() && s.held.since ? *s.held.since : now;
        if (now - *since >= maximumStorageOutage) {
            // The interruption's end goes after it, once storage answers.
            if (finalOpen && !holdsSaves()) holdOpenEnd(sessionID, final, finalIssues, since);
            throw CaptureFailure(std::string(outageText));
        }
        publish();
        co_await pauseBeforeNextTry(attempt++);
        check(token, sessionID);
    }
}

void SessionCoordinator::holdOpenEnd(SessionID sessionID, SessionCheckpoint& final,
                                     std::vector<std::shared_ptr<CaptureWriteIssue>>& issues,
                                     std::optional<HostInstant> since) {
    State& s = *state_;
    s.held.sessionID = sessionID;
    s.held.unconfirmed = std::move(final);
    s.held.issues = std::move(issues);
    s.held.since = since ? since : std::optional<HostInstant>(clock_.clock().hostTime());
    s.held.recount(pendingGapCost);
}

asio::awaitable<void> SessionCoordinator::pauseBeforeNextTry(int attempt) {
    std::exception_ptr stopped;
    try {
        co_await sleepFor(clock_.clock(), heldSavePause(attempt), state_->heldRetryCancellation);
    } catch (...) {
        stopped = std::current_exception();
    }
    co_await reenter();
    if (stopped) std::rethrow_exception(stopped); // shut down
}

std::chrono::seconds SessionCoordinator::heldSavePause(int attempt) {
    // 1, 2, 4, 8, then every 10 seconds.
    return attempt >= 4 ? std::chrono::seconds(10) : std::chrono::seconds(1 << std::max(attempt, 0));
}

asio::awaitable<void> SessionCoordinator::writerSaveWaitingForStorage(SessionCheckpoint checkpoint,
                                                                      std::shared_ptr<CaptureOwnership> owner,
                                                                      CaptureIdentity identity) {
    State& s = *state_;
    std::vector<std::shared_ptr<CaptureWriteIssue>> tries;
    std::optional<HostInstant> since;
    int attempt = 0;
    for (;;) {
        settleIssues(tries);
        std::exception_ptr failure;
        // What is held goes first (notes left unanswered by an outage: the
        // store takes nothing else of the meeting before them). A sending of
        // it under way holds the meeting's document key in the store, where
        // a try of ours would meet `busy` and end the meeting: it is waited
        // for, and what it leaves is sent here.
        try {
            if (holdsSaves()) co_await flushHeldSaves();
        } catch (...) {
            failure = std::current_exception();
        }
        const auto before = captureIssueMarks();
        if (!failure) {
            s.writerSaveInFlight = true;
            try {
                if (std::shared_ptr<SaveFlight> slow = co_await captureSaveUnlessSlow(checkpoint, owner)) {
                    // No answer yet: the waiting shows while the try goes on.
                    s.writerWaitingForStorage = true;
                    publish();
                    slow->ended.emplace();
                    co_await slow->ended->wait();
                    co_await reenter();
                    if (slow->failure) std::rethrow_exception(slow->failure);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            s.writerSaveInFlight = false;
        }
        collectNewIssues(s.captureWriteIssues, before, tries);
        const bool current = s.identity && *s.identity == identity && s.captureOwner.get() == owner.get();
        if (!failure || !storageUnreachable(failure) || !current) {
            if (!failure) settleIssues(tries);
            if (s.writerWaitingForStorage) {
                s.writerWaitingForStorage = false;
                publish();
            }
            if (failure) std::rethrow_exception(failure);
            co_return;
        }
        // Storage cannot be reached: the very checkpoint is tried again, its
        // items staying queued (the queue's bounds limit what waits), until
        // the outage has lasted too long.
        const HostInstant now = clock_.clock().hostTime();
        if (!since) since = now;
        if (now - *since >= maximumStorageOutage) {
            s.writerWaitingForStorage = false;
            holdWriterQueue(std::move(checkpoint), std::move(tries), *since);
            throw CaptureFailure(std::string(outageText));
        }
        s.writerWaitingForStorage = true;
        publish();
        co_await pauseBeforeNextTry(attempt++);
    }
}

void SessionCoordinator::holdWriterQueue(SessionCheckpoint sent, std::vector<std::shared_ptr<CaptureWriteIssue>> tries,
                                         HostInstant since) {
    State& s = *state_;
    // The meeting ends from here: a word taken now could no longer be kept.
    s.transcriptIngressClosed = true;
    if (!s.active || s.active->session.id != sent.session.id) return;
    const auto wasSent = [&](const PendingCaptureIntent& intent) {
        if (intent.isTranscript()) {
            return std::any_of(sent.segments.begin(), sent.segments.end(),
                               [&](const TranscriptSegment& segment) { return segment.id == intent.segment().id; });
        }
        return std::any_of(sent.gaps.begin(), sent.gaps.end(),
                           [&](const CoverageGap& gap) { return gap.id == intent.gap().id; });
    };
    // Every queued final was shown as live text: it becomes final in the
    // meeting, as a held one is; what the checkpoint does not carry waits
    // behind it.
    std::vector<TranscriptSegment> later;
    std::vector<CoverageGap> laterGaps;
    for (const PendingCaptureIntent& intent : s.pendingCaptureIntents) {
        const bool inCheckpoint = wasSent(intent);
        if (intent.isTranscript()) {
            const TranscriptSegment& segment = intent.segment();
            std::erase_if(s.provisional, [&](const TranscriptUpdate& u) { return u.id == segment.id; });
            if (!s.activeHasSegment(segment.id)) s.active->segments.push_back(segment);
            if (!inCheckpoint) later.push_back(segment);
        } else {
            s.active->gaps.push_back(intent.gap());
            if (!inCheckpoint) laterGaps.push_back(intent.gap());
        }
    }
    s.pendingCaptureIntents.clear();
    s.pendingCaptureBytes = 0;
    if (s.held.empty()) {
        s.held.sessionID = sent.session.id;
        s.held.unconfirmed = std::move(sent);
    } else {
        // A checkpoint of the meeting's own is held already and goes first;
        // the writer's content follows it.
        later.insert(later.begin(), sent.segments.begin(), sent.segments.end());
        laterGaps.insert(laterGaps.begin(), sent.gaps.begin(), sent.gaps.end());
    }
    std::move(later.begin(), later.end(), std::back_inserter(s.held.segments));
    replaceOrAppendByID(s.held.gaps, std::move(laterGaps));
    std::move(tries.begin(), tries.end(), std::back_inserter(s.held.issues));
    if (!s.held.since || since < *s.held.since) s.held.since = since;
    s.held.recount(pendingGapCost);
    startHeldSaveRetry();
}

void SessionCoordinator::keepUnsettledEnd(SessionCheckpoint final, const std::vector<const CaptureWriteIssue*>& before) {
    State& s = *state_;
    UnsettledEnd end{final.session.id, std::nullopt, std::move(final), {}, std::nullopt};
    if (s.held.sessionID == end.sessionID) {
        end.unconfirmed = std::move(s.held.unconfirmed);
        end.issues = std::move(s.held.issues);
        end.notes = std::move(s.held.notes);
        s.held = HeldSaves{};
    }
    collectNewIssues(s.captureWriteIssues, before, end.issues);
    std::erase_if(s.unsettledEnds, [&](const UnsettledEnd& e) { return e.sessionID == end.sessionID; });
    s.unsettledEnds.push_back(std::move(end));
    startHeldSaveRetry();
}

std::chrono::seconds SessionCoordinator::nextHeldSavePause() {
    return heldSavePause(state_->heldRetryAttempts);
}

void SessionCoordinator::startHeldSaveRetry() {
    State& s = *state_;
    if (s.heldRetryRunning) return;
    s.heldRetryRunning = true;
    // Off the strand, holding the coordinator weakly; it enters the
    // coordinator for each round and ends once nothing is left to send.
    auto body = [weak = weak_from_this(), cancellation = s.heldRetryCancellation,
                 clock = clock_](CancellationToken) -> asio::awaitable<void> {
        for (;;) {
            std::chrono::seconds pause{1};
            {
                std::shared_ptr<SessionCoordinator> self = weak.lock();
                if (!self) co_return;
                auto read = [self]() -> asio::awaitable<std::chrono::seconds> { co_return self->nextHeldSavePause(); };
                pause = co_await callOnActor(self->strand(), std::move(read));
            }
            try {
                co_await sleepFor(clock.clock(), pause, cancellation);
            } catch (...) {
                co_return; // shut down
            }
            std::shared_ptr<SessionCoordinator> self = weak.lock();
            if (!self) co_return;
            const bool more = co_await callOnActor(self->strand(), self, &SessionCoordinator::retryHeldSaves);
            if (!more) co_return;
        }
    };
    (void)spawnTask(executor_, CancellationToken(), std::move(body));
}

asio::awaitable<bool> SessionCoordinator::retryHeldSaves() {
    State& s = *state_;
    ++s.heldRetryAttempts;
    // The live meeting's saves, in order. No lock is held while they are
    // sent, so that a slow try never holds up the meeting's events; a command
    // that saves waits for the try to end (its own save sends what is left).
    // A writer's try out holds the meeting's key: the next round sends.
    if (!s.held.empty() && !s.heldInFlight && !s.writerSaveInFlight) {
        std::exception_ptr failure;
        try {
            co_await flushHeldSaves();
        } catch (...) {
            failure = std::current_exception();
        }
        publish();
        const bool live = s.active && s.held.sessionID == s.active->session.id && isActive(s.active->session.state) &&
                          s.operation == CoordinatorOperation::idle;
        if (failure && live) {
            // A paused meeting captures nothing: it waits for storage as
            // long as it stays paused.
            const bool tooLong = s.active->session.state == SessionState::recording && s.held.since &&
                                 clock_.clock().hostTime() - *s.held.since >= maximumStorageOutage;
            if (tooLong) {
                co_await interrupt(std::make_exception_ptr(CaptureFailure(std::string(outageText))), nullptr, false);
            } else if (!storageUnreachable(failure)) {
                co_await interrupt(failure, nullptr, false);
            }
        }
    }
    // Ended meetings' true final states, through the plain store: their
    // capture has closed.
    std::size_t index = 0;
    while (index < s.unsettledEnds.size()) {
        UnsettledEnd end = s.unsettledEnds[index];
        std::exception_ptr failure;
        bool unconfirmedLanded = false;
        bool notesLanded = false;
        std::shared_ptr<MeetingNotesWriteIssue> notesIssue = end.notes ? end.notes->issue : nullptr;
        try {
            if (end.notes) {
                co_await sendNotesAgain(end.sessionID, end.notes->text, notesIssue);
                notesLanded = true;
                // The stored notes revision moved on with them.
                withNotesRevisionOfMeeting(end.final);
                if (end.unconfirmed) withNotesRevisionOfMeeting(*end.unconfirmed);
            }
            if (end.unconfirmed) {
                co_await repository_->saveCheckpoint(*end.unconfirmed);
                unconfirmedLanded = true;
            }
            co_await repository_->saveCheckpoint(end.final);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await reenter();
        auto it = std::find_if(s.unsettledEnds.begin(), s.unsettledEnds.end(),
                               [&](const UnsettledEnd& e) { return e.sessionID == end.sessionID; });
        if (it == s.unsettledEnds.end()) continue; // replaced meanwhile
        if (notesLanded) {
            it->notes.reset();
            it->final = end.final;
            if (!unconfirmedLanded && end.unconfirmed) it->unconfirmed = end.unconfirmed;
        } else if (it->notes) {
            it->notes->issue = notesIssue;
        }
        if (unconfirmedLanded) it->unconfirmed.reset();
        if (!failure || !storageUnreachable(failure) || ++it->tries >= maximumUnsettledEndTries) {
            // Written, or refused for good: the next launch's recovery pass
            // marks a meeting still stored as running interrupted.
            if (!failure) settleIssues(it->issues);
            s.unsettledEnds.erase(it);
            if (!failure && s.active && s.active->session.id == end.sessionID) {
                s.active->session.lastDurableCheckpoint = end.final.session.lastDurableCheckpoint;
                publish();
            }
            continue;
        }
        index = static_cast<std::size_t>(it - s.unsettledEnds.begin()) + 1;
    }
    const bool more = !s.held.empty() || !s.unsettledEnds.empty();
    if (!more) {
        s.heldRetryRunning = false;
        s.heldRetryAttempts = 0;
    }
    co_return more;
}

} // namespace nimbra

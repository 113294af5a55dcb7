// The live meeting recap: while a meeting records, each completed block of
// 50 usable transcript segments gets a short AI recap in the background, and
// groups of recaps are merged once they no longer fit a request. Recap work
// always yields to the user's own requests: it never starts while one runs
// or within the store's hold-off after one (or after an Assist press), a
// request that begins cancels the recap in flight, and the step is retried
// once the last request has ended.
//
// The store calls its two handlers from the assistant coordinator's strand;
// they only post to the main executor, holding the model weakly. Every step,
// wake and attempt runs on the main executor. At most one attempt runs: a
// step needs `recap_->task` empty and the store's slot free, and the
// attempt frees both itself, on every path, also when it was cancelled
// before it began.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "appcore/app/AppModelInternal.hpp"
#include "appcore/app/AppModelMeetingRecapState.hpp"
#include "appcore/app/AssistPressOutcome.hpp"
#include "appcore/app/MeetingRecapLog.hpp"
#include "appcore/app/MeetingRecapStepPolicy.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/notes/MeetingRecapStore.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {

namespace {

// Added to a hold-off before the step is tried again, so that the store
// finds it over.
constexpr std::chrono::milliseconds recapHoldOffMargin{50};

// The failed-attempt back-off: 20 s, then 60 s, then 120 s.
std::chrono::seconds recapBackoff(std::int64_t attempt) {
    if (attempt <= 1) return std::chrono::seconds(20);
    if (attempt == 2) return std::chrono::seconds(60);
    return std::chrono::seconds(120);
}

// Gives the store's recap slot back once: at the attempt's end, or when the
// task goes without ever running (a real request may be waiting for it).
class RecapSlotRelease {
public:
    explicit RecapSlotRelease(std::shared_ptr<MeetingRecapStore> store) : store_(std::move(store)) {}
    RecapSlotRelease(const RecapSlotRelease&) = delete;
    RecapSlotRelease& operator=(const RecapSlotRelease&) = delete;
    ~RecapSlotRelease() { release(); }
    void release() {
        if (!released_) store_->endRecap();
        released_ = true;
    }

private:
    std::shared_ptr<MeetingRecapStore> store_;
    bool released_ = false;
};

std::int64_t recapTextBytes(const std::optional<std::string>& text) {
    return text ? static_cast<std::int64_t>(text->size()) : 0;
}

} // namespace

// What one attempt was launched with; it keeps all of it for its whole run.
struct AppModel::MeetingRecapAttempt {
    std::shared_ptr<BackgroundAssistantProvider> provider;
    AssistantContextAssembly assembly;
    AssistantModelConfiguration configuration;
    AssistantRequestIdentity identity;
    std::shared_ptr<MeetingRecapStore> store;
    std::shared_ptr<AssistantWorkspaceModel> workspace;
    // A block recap, or the group of a merge.
    std::variant<MeetingRecap::Block, std::vector<MeetingRecap::Entry>> job;
    SessionID meeting;
    std::int64_t attemptNumber = 1;
    std::shared_ptr<const Clock> clock;
};

// ---- Installing, resetting, cancelling, forgetting ------------------------------------------

void AppModel::installMeetingRecap(std::shared_ptr<MeetingRecapStore> store) {
    // One recap store at a time: the previous one is reset first.
    resetMeetingRecap();
    recap_->store = std::move(store);
    if (!recap_->store) return;
    // The store calls these outside its lock from the reporting thread:
    // they only hop to the main executor, and do nothing once the model is gone.
    const boost::asio::any_io_executor main = main_.executor();
    auto began = [weak = weak_from_this(), main] {
        boost::asio::post(main, [weak] {
            if (const std::shared_ptr<AppModel> self = weak.lock()) self->cancelMeetingRecap();
        });
    };
    auto idle = [weak = weak_from_this(), main] {
        boost::asio::post(main, [weak] {
            const std::shared_ptr<AppModel> self = weak.lock();
            if (!self || !self->recap_->store) return;
            self->scheduleMeetingRecap(self->recap_->store->holdOff() + recapHoldOffMargin);
        });
    };
    recap_->store->setHandlers(std::move(began), std::move(idle));
}

void AppModel::resetMeetingRecap() {
    cancelMeetingRecap();
    if (recap_->store) {
        recap_->store->setHandlers({}, {});
        recap_->store->removeAll();
    }
    recap_->store.reset();
    recap_->attempts.clear();
    recap_->mergeAttempts.clear();
    recap_->coverageLogged.clear();
    recap_->lastSegmentCount.reset();
}

void AppModel::cancelMeetingRecap() {
    if (recap_->wake) {
        recap_->wake->cancel();
        recap_->wake.reset();
    }
    // The attempt clears its own field when it ends, so that no new step
    // starts before the cancelled one has finished.
    if (recap_->task) recap_->task->cancel();
    // The provider releases the request; the identity stays until the attempt ends.
    if (recap_->identity && cloudAssistantTransport_) {
        keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(),
                                     [provider = cloudAssistantTransport_, identity = *recap_->identity](
                                         CancellationToken) -> boost::asio::awaitable<void> {
                                         co_await provider->cancel(identity);
                                     }));
    }
}

void AppModel::forgetMeetingRecap(SessionID sessionID) {
    if (recap_->identity && recap_->identity->owner.sessionID() == sessionID) cancelMeetingRecap();
    if (recap_->store) recap_->store->drop(sessionID);
    recap_->attempts.erase(sessionID);
    recap_->mergeAttempts.erase(sessionID);
    recap_->coverageLogged.erase(sessionID);
}

void AppModel::meetingRecapSnapshotChanged() {
    if (!recap_->store ||
        !appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesMeetingRecap)) {
        return;
    }
    const std::shared_ptr<AssistantWorkspaceModel>& workspace = assistantWorkspace_.get();
    if (!workspace || !workspace->anchoredTranscript()) return;
    if (!latestActiveSnapshot_ || !isActive(latestActiveSnapshot_->session.state)) return;
    // Every segment counts here, usable or not: any new one may complete a block.
    const auto count = static_cast<std::int64_t>(latestActiveSnapshot_->segments.size());
    if (recap_->lastSegmentCount == count) return;
    recap_->lastSegmentCount = count;
    scheduleMeetingRecap(std::nullopt);
}

// ---- Scheduling --------------------------------------------------------------------------

void AppModel::scheduleMeetingRecap(std::optional<std::chrono::nanoseconds> delay) {
    if (tasksShutDown_) return;
    if (!delay) {
        runMeetingRecapStep();
        return;
    }
    if (recap_->wake) recap_->wake->cancel();
    // The deadline is fixed now, on the continuous clock, so that a
    // suspended machine does not stretch the hold-off or a back-off.
    const ContinuousInstant deadline = clock_->continuousTime() + *delay;
    recap_->wake = spawnTask(
        main_.executor(), CancellationToken(),
        [weak = weak_from_this(), clock = clock_, deadline](CancellationToken token) -> boost::asio::awaitable<void> {
            try {
                co_await sleepUntil(*clock, deadline, token);
            } catch (const CancellationError&) {
                // A cancelled wake does nothing: the check below finds it.
            }
            const std::shared_ptr<AppModel> self = weak.lock();
            if (!self || token.isCancelled()) co_return;
            if (self->recap_->wake && self->recap_->wake->token() == token) self->recap_->wake.reset();
            self->scheduleMeetingRecap(std::nullopt);
        });
}

void AppModel::runMeetingRecapStep() {
    // A recap runs only where the service offers it and the transcript is anchored.
    const std::shared_ptr<MeetingRecapStore> store = recap_->store;
    const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
    if (!store || !appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesMeetingRecap) ||
        !workspace || !workspace->anchoredTranscript()) {
        return;
    }
    // One attempt at a time, and none during a quit.
    if (recap_->task || terminationInProgress_) return;
    // Nor while the workspace changes or a stop runs.
    if (cloudWorkspaceChanging_.get() || sessionStopFlight_.get()) return;
    // Nor without a ready AI connection.
    if (!cloudAssistantTransport_ || workspace->readiness() != AssistantProviderReadiness::ready) return;
    // Only a meeting being recorded is recapped.
    if (!latestActiveSnapshot_ || !isActive(latestActiveSnapshot_->session.state)) return;
    const MeetingSnapshot& live = *latestActiveSnapshot_;
    const SessionID meeting = live.session.id;
    // The user's own work comes first.
    if (overlayAssistFlight_ || !meetingTitlesGenerating_.get().empty() || cachePrewarmIdentity_) return;
    // After a press of the assist key the recap holds off for a while.
    const ContinuousInstant now = clock_->continuousTime();
    if (const auto remaining = store->holdOffRemaining(now)) {
        if (!recap_->wake) scheduleMeetingRecap(*remaining + recapHoldOffMargin);
        return;
    }

    // The next job: a block of transcript to recap, else entries to merge, each within its attempts.
    static const std::map<std::int64_t, MeetingRecap::AttemptState> noBlockAttempts;
    static const std::map<std::string, MeetingRecap::AttemptState> noMergeAttempts;
    const auto blockAttempts = recap_->attempts.find(meeting);
    const auto mergeAttempts = recap_->mergeAttempts.find(meeting);
    const auto logged = recap_->coverageLogged.find(meeting);
    const MeetingRecap::Entries entries = store->entries(meeting);
    MeetingRecapStepPolicy::Step step = MeetingRecapStepPolicy::decide({
        .meeting = live,
        .recentEndOrder = workspace->transcriptFreshness(),
        .entries = entries,
        .blockAttempts = blockAttempts == recap_->attempts.end() ? noBlockAttempts : blockAttempts->second,
        .mergeAttempts = mergeAttempts == recap_->mergeAttempts.end() ? noMergeAttempts : mergeAttempts->second,
        .loggedCount = logged == recap_->coverageLogged.end() ? 0 : logged->second,
        .now = now,
    });
    for (const MeetingRecapStepPolicy::CompletedBlock& block : step.completedBlocks) {
        meetingRecapLogger.notice("recap_block_completed",
                                  {{"block", block.index},
                                   {"passages", block.passages},
                                   {"covered_seconds", AssistPressOutcomePolicy::millisecondsText(block.coveredSeconds)},
                                   {"usable_passages", block.usablePassages}});
    }
    if (!step.completedBlocks.empty()) recap_->coverageLogged[meeting] = step.loggedCount;

    using Kind = MeetingRecapStepPolicy::Kind;
    switch (step.kind) {
    case Kind::idle:
        return;
    case Kind::wake:
        if (!recap_->wake) scheduleMeetingRecap(step.wakeAfter);
        return;
    case Kind::localMerge:
        // Nothing notable in any of them: merged without asking the AI.
        (void)store->replace(step.group, *step.merged, meeting);
        meetingRecapLogger.notice("merge_attempt", {{"entries_merged", static_cast<std::int64_t>(step.group.size())},
                                                    {"input_bytes", 0},
                                                    {"output_bytes", 0},
                                                    {"duration_ms", 0},
                                                    {"outcome", "local_none"},
                                                    {"attempt", 0},
                                                    {"level", step.merged->level}});
        scheduleMeetingRecap(std::nullopt);
        return;
    case Kind::recapBlock:
    case Kind::merge:
        break;
    }

    // A request the workspace refuses ends the step: a later snapshot starts another.
    AssistantWorkspaceModel::BackgroundAssembly request;
    try {
        request = step.kind == Kind::recapBlock ? workspace->recapAssembly(live, *step.block)
                                                : workspace->mergeAssembly(live, step.group);
    } catch (...) {
        return;
    }
    // The store's one slot; refused, the idle handler or a snapshot starts the next step.
    if (!store->beginRecap(now)) return;
    // The identity: the context's scope owner and request id.
    const AssistantRequestIdentity identity = request.first.snapshot.identity();
    auto attempt = std::make_shared<MeetingRecapAttempt>(MeetingRecapAttempt{
        .provider = cloudAssistantTransport_,
        .assembly = std::move(request.first),
        .configuration = std::move(request.second),
        .identity = identity,
        .store = store,
        .workspace = workspace,
        .job = step.kind == Kind::recapBlock
                   ? std::variant<MeetingRecap::Block, std::vector<MeetingRecap::Entry>>(std::move(*step.block))
                   : std::variant<MeetingRecap::Block, std::vector<MeetingRecap::Entry>>(std::move(step.group)),
        .meeting = meeting,
        .attemptNumber = step.attemptNumber,
        .clock = clock_,
    });
    recap_->identity = identity;
    auto slot = std::make_shared<RecapSlotRelease>(store);
    recap_->task = spawnTask(main_.executor(), CancellationToken(),
                             [attempt = std::shared_ptr<const MeetingRecapAttempt>(attempt), slot,
                              weak = weak_from_this()](CancellationToken token) -> boost::asio::awaitable<void> {
                                 return runMeetingRecapAttempt(attempt, slot, weak, token);
                             });
}

// ---- The attempt -------------------------------------------------------------------------

boost::asio::awaitable<void> AppModel::runMeetingRecapAttempt(std::shared_ptr<const MeetingRecapAttempt> attempt,
                                                              std::shared_ptr<void> slotRelease,
                                                              std::weak_ptr<AppModel> weak, CancellationToken token) {
    const auto slot = std::static_pointer_cast<RecapSlotRelease>(slotRelease);
    const ContinuousInstant start = attempt->clock->continuousTime();
    std::string reply;
    bool completed = false;
    bool failed = false;
    // The reply is read to its end unless cancelled.
    if (!token.isCancelled()) {
        try {
            AssistantProviderEventStream stream =
                co_await attempt->provider->backgroundStream(attempt->assembly.snapshot, attempt->configuration, token);
            while (true) {
                std::optional<AssistantProviderEvent> event = co_await stream.next(token);
                if (!event) break;
                if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event->value)) {
                    // The delta that crosses the limit still goes in whole.
                    if (static_cast<std::int64_t>(reply.size()) < MeetingRecap::maximumReplyBytes) reply += delta->text;
                } else if (std::holds_alternative<AssistantProviderEvent::Completed>(event->value)) {
                    completed = true;
                } else if (std::holds_alternative<AssistantProviderEvent::Failed>(event->value)) {
                    failed = true;
                }
            }
        } catch (...) {
            failed = true;
        }
    }
    // The provider forgets the request either way.
    const bool cancelled = token.isCancelled();
    try {
        co_await attempt->provider->cancel(attempt->identity);
    } catch (...) {
        // Releasing the provider's flight never decides the outcome.
    }

    // Ending. 1.
    slot->release();
    // The model may be gone by now.
    const std::shared_ptr<AppModel> self = weak.lock();
    if (!self) co_return;
    // This attempt no longer holds the recap's slot.
    if (self->recap_->identity == attempt->identity) self->recap_->identity.reset();
    if (self->recap_->task && self->recap_->task->token() == token) self->recap_->task.reset();
    // A result applies only to the store and workspace it was made for.
    const bool current =
        self->recap_->store == attempt->store && self->assistantWorkspace_.get() == attempt->workspace;
    // Only a complete reply is kept, and only once sanitized.
    std::optional<MeetingRecap::Reply> sanitized;
    if (completed && !failed) sanitized = MeetingRecap::sanitize(reply);
    // The store records the outcome for the block or the merged group.
    const auto* block = std::get_if<MeetingRecap::Block>(&attempt->job);
    const auto* group = std::get_if<std::vector<MeetingRecap::Entry>>(&attempt->job);
    const ContinuousInstant now = self->clock_->continuousTime();
    std::string_view outcome;
    if (cancelled) {
        outcome = "cancelled";
    } else if (!sanitized) {
        outcome = "failed";
        if (current) {
            const MeetingRecap::AttemptState state{attempt->attemptNumber, now + recapBackoff(attempt->attemptNumber)};
            if (group) {
                self->recap_->mergeAttempts[attempt->meeting][MeetingRecapStepPolicy::mergeKey(*group)] = state;
            } else {
                self->recap_->attempts[attempt->meeting][block->index] = state;
            }
        }
    } else {
        outcome = sanitized->isNone() ? "none" : "ok";
        if (current) {
            if (group) {
                if (auto merged = MeetingRecap::merged(*group, *sanitized)) {
                    (void)attempt->store->replace(*group, *merged, attempt->meeting);
                }
            } else {
                attempt->store->record(MeetingRecap::Entry(block->index, block->startOffsetMicroseconds(),
                                                           block->endOffsetMicroseconds(), sanitized->text),
                                       attempt->meeting);
            }
        }
    }
    // The attempt is logged with its time and sizes.
    const std::string duration =
        AssistPressOutcomePolicy::millisecondsText(AssistPressOutcomePolicy::elapsedMilliseconds(start, now));
    const auto inputBytes = static_cast<std::int64_t>(attempt->assembly.encodedPayload.size());
    const auto outputBytes = static_cast<std::int64_t>(reply.size());
    if (block) {
        meetingRecapLogger.notice("recap_attempt", {{"block", block->index},
                                                    {"passages", static_cast<std::int64_t>(block->segments.size())},
                                                    {"input_bytes", inputBytes},
                                                    {"output_bytes", outputBytes},
                                                    {"duration_ms", duration},
                                                    {"outcome", outcome},
                                                    {"attempt", attempt->attemptNumber}});
    } else {
        std::int64_t level = 0;
        std::int64_t textBytes = 0;
        for (const MeetingRecap::Entry& entry : *group) {
            level = std::max(level, entry.level);
            textBytes += recapTextBytes(entry.text);
        }
        meetingRecapLogger.notice("merge_attempt",
                                  {{"entries_merged", static_cast<std::int64_t>(group->size())},
                                   {"first_block", group->empty() ? 0 : group->front().firstBlock},
                                   {"last_block", group->empty() ? 0 : group->back().lastBlock},
                                   {"level", level + 1},
                                   {"text_bytes_in", textBytes},
                                   {"input_bytes", inputBytes},
                                   {"output_bytes", outputBytes},
                                   {"duration_ms", duration},
                                   {"outcome", outcome},
                                   {"attempt", attempt->attemptNumber}});
    }
    // The next job follows unless this one was cancelled or is stale.
    if (!cancelled && current) self->scheduleMeetingRecap(std::nullopt);
}

} // namespace nimbra

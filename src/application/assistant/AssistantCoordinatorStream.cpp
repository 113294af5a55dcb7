// The provider's events applied to a running request, and how every request
// ends: completed with its final write, or failed or cancelled from whatever
// step stopped it.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/context/GeneratedNotesValidator.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

using Code = AssistantFailureCode;

[[noreturn]] void fail(Code code) { throw AssistantProviderFailure(code); }

// Bounds of what a reply may bring.
constexpr std::size_t maximumResponseIDBytes = 256;
// Four deltas of 16,384 bytes fill the whole output of 65,536; one more byte fails with
// outputLimit.
constexpr std::size_t maximumDeltaBytes = 16'384;
constexpr std::size_t maximumOutputBytes = 65'536;
// Without a rollout profile a streaming checkpoint is queued after this much
// new output, or this much time, since the last one.
constexpr std::size_t checkpointGrowthBytes = 1'023;
// A quarter of a second.
constexpr std::uint64_t checkpointIntervalMicroseconds = 250'000;

// Rethrowing is how the type behind an exception_ptr is read, so the pointer must not be null.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Keeps the code of a provider failure and turns every other exception into storage. A
// cancellation would also become storage, so endAfterError tests for that first.
AssistantFailureCode failureCodeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AssistantProviderFailure& failure) {
        return failure.code();
    } catch (...) {
        return Code::storage;
    }
}

} // namespace

// Applies events one by one until Completed; every other way out is an exception that flightBody
// hands to endAfterError. A delta or a completion needs an accepted event before it and Failed
// throws, so the first event must be Started.
boost::asio::awaitable<void> AssistantCoordinator::streamPhase(FlightRun& run, AssistantProviderEventStream events) {
    std::int64_t nextSequence = 0;
    bool started = false;
    bool accepted = false;
    std::size_t checkpointBytes = 0;
    std::uint64_t checkpointTime = clock_.monotonicMicroseconds();
    while (true) {
        std::optional<AssistantProviderEvent> event = co_await events.next(run.cancellation);
        // The stream ended without Completed or Failed, so the text so far cannot count as an
        // answer.
        if (!event) fail(Code::incompleteStream);
        requireDelivery(run.identity, run.token);
        // Numbers run 0, 1, 2 without gaps: after 0, both a second 0 and a 2 are refused.
        if (event->sequence() != nextSequence) fail(Code::invalidResponse);
        // The at() calls below rely on this check; nothing suspends between it and them.
        if (!state_.records.contains(run.identity)) throw AssistantCoordinatorError::requestUnavailable();

        if (const auto* opened = std::get_if<AssistantProviderEvent::Started>(&event->value)) {
            if (started || opened->responseID.empty() || opened->responseID.size() > maximumResponseIDBytes) {
                fail(Code::invalidResponse);
            }
            changeRecord(run.identity, [&](AssistantRequestRecord& record) {
                record.providerResponseID = opened->responseID;
                record.state = AssistantRequestState::streaming;
            });
            publish();
            // Queued at once, so that the response id is on its way to the store before any text
            // arrives.
            enqueueStreamingCheckpoint(state_.records.at(run.identity), run.token);
            checkpointTime = clock_.monotonicMicroseconds();
            started = true;
        } else if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event->value)) {
            if (!accepted) fail(Code::invalidResponse);
            // Measured before the append. The check keeps output within 65,536, so the subtraction
            // cannot wrap: with 65,000 bytes held, a delta of 536 passes and one of 537 fails.
            const std::size_t output = state_.records.at(run.identity)->outputText.size();
            if (delta->text.size() > maximumDeltaBytes || delta->text.size() > maximumOutputBytes - output) {
                fail(Code::outputLimit);
            }
            Flight* flight = liveFlight(run.identity, run.token);
            // While a checkpoint task exists, each delta is queued, so the waiting checkpoint
            // holds the newest text.
            const bool checkpointEachDelta =
                testingRecordingReliability_ || (flight && flight->streamingCheckpointTask.isValid());
            // A waiting checkpoint is replaced by this delta's record: let go
            // of it first. In place while nothing else holds the record, a
            // long answer is never copied for each delta.
            if (checkpointEachDelta && flight) flight->pendingStreamingCheckpoint.reset();
            changeRecord(run.identity, [&](AssistantRequestRecord& record) {
                record.outputText += delta->text;
                record.state = AssistantRequestState::streaming;
            });
            publish();
            const std::size_t bytes = output + delta->text.size();
            if (checkpointEachDelta) {
                enqueueStreamingCheckpoint(state_.records.at(run.identity), run.token);
            } else {
                const std::uint64_t now = clock_.monotonicMicroseconds();
                // Guards the unsigned subtraction: a clock reading below the last one would
                // otherwise wrap to a huge interval and force a checkpoint.
                const std::uint64_t elapsed = now >= checkpointTime ? now - checkpointTime : 0;
                // Growth of 1,023 bytes still waits, 1,024 queues a checkpoint; a slower answer is
                // queued by time. Both marks then restart from here.
                if (bytes - checkpointBytes > checkpointGrowthBytes || elapsed >= checkpointIntervalMicroseconds) {
                    enqueueStreamingCheckpoint(state_.records.at(run.identity), run.token);
                    checkpointBytes = bytes;
                    checkpointTime = clock_.monotonicMicroseconds();
                }
            }
        } else if (const auto* completed = std::get_if<AssistantProviderEvent::Completed>(&event->value)) {
            // A reference into the held record, good only until the next suspension;
            // completeRequest reads the record afresh.
            const std::string& output = state_.records.at(run.identity)->outputText;
            const bool negativeUsage =
                completed->usage && ((completed->usage->inputTokens && *completed->usage->inputTokens < 0) ||
                                     (completed->usage->outputTokens && *completed->usage->outputTokens < 0));
            // An answer of nothing but whitespace is refused. Missing usage passes, and so does a
            // count of zero.
            if (!accepted || text::trimmedWhitespace(output).empty() || negativeUsage) fail(Code::invalidResponse);
            co_await completeRequest(run, completed->usage);
            co_return;
        } else {
            fail(std::get<AssistantProviderEvent::Failed>(event->value).code);
        }
        // Reached only by Started and Delta, as the other two events leave the loop.
        nextSequence = event->sequence() + 1;
        accepted = true;
    }
}

// Turns the streamed text into the final record and writes it. Notes are validated first, so a bad
// answer fails before the gate is told of a completion; streaming writes are drained next, and the
// final write goes last.
boost::asio::awaitable<void> AssistantCoordinator::completeRequest(FlightRun& run, std::optional<AssistantUsage> usage) {
    // A copy, so a failure on the way leaves the held record unfinished for endAfterError to
    // close.
    AssistantRequestRecord finished = *current(run.identity);
    if (finished.context().action == AssistantAction::generateNotes) {
        try {
            finished.generatedNotes = GeneratedNotesValidator::decode(finished.outputText, finished.context());
        } catch (...) {
            fail(Code::invalidResponse);
        }
    }
    finished.state = AssistantRequestState::completed;
    finished.usage = usage;
    finished.outcomeUnknown = false;
    // Completion against a cancel: whichever the gate saw first wins.
    workGate_->beginAssistantCompletion(run.command->ownership()->permit());
    if (Flight* flight = liveFlight(run.identity, run.token)) flight->completing = true;
    publish();
    // Waits for the streaming writes, so that an older checkpoint cannot compete with the final
    // one.
    co_await drainStreamingCheckpoint(run.identity, true);
    // A failed streaming write also fails the request, even though the whole answer has arrived.
    if (const Flight* flight = liveFlight(run.identity, run.token); flight && flight->streamingCheckpointError) {
        std::rethrow_exception(flight->streamingCheckpointError);
    }
    // The drained writes may have raised the revision since the copy was made. If it was copied at
    // 4 and the drain left 5, the final write must expect 5.
    finished.revision = current(run.identity)->revision;
    const std::uint64_t expected = finished.revision;
    co_await checkpoint(std::move(finished), expected, true);
    co_await cancelProvider(run.identity);
}

// Ends a request that did not complete. Running work is stopped first: local input, streaming
// writes, then the provider. After that the flight is looked up again and the ending is saved,
// shown as unsaved, or kept in memory, depending on whether the record was created.
boost::asio::awaitable<void> AssistantCoordinator::endAfterError(FlightRun& run, std::exception_ptr error) {
    // Still running when, for example, readiness failed before anyone waited for it. Its own
    // result or error no longer matters.
    if (run.localInput.isValid()) {
        run.localInput.cancel();
        try {
            (void)co_await run.localInput.join();
        } catch (...) {
        }
    }
    co_await drainStreamingCheckpoint(run.identity, true);
    std::exception_ptr checkpointError;
    if (const Flight* flight = liveFlight(run.identity, run.token)) checkpointError = flight->streamingCheckpointError;
    // A failed streaming write takes precedence over the error that stopped the flight, unless the
    // request ends as cancelled.
    const std::exception_ptr ending = checkpointError ? checkpointError : error;
    co_await cancelProvider(run.identity);

    const AssistantOwner owner = run.identity.owner;
    // A deleted owner gets no record back, not even a failed one.
    if (state_.deletedOwners.contains(owner)) co_return;
    // Looked up only now, since the awaits above may have removed or replaced the flight and left
    // an earlier pointer dangling.
    const Flight* flight = liveFlight(run.identity, run.token);
    if (flight == nullptr) co_return;
    // A user's cancel always ends as cancelled; a task cancellation only
    // when no streaming write failed first.
    const bool cancelled = flight->cancelled || (isCancellation(error) && !flight->streamingCheckpointError);
    const AssistantFailureCode code = cancelled ? Code::cancelled : failureCodeOf(ending);
    // The submit is still waiting on the latch, because created() never ran to answer it.
    if (!run.recordCreated) {
        const std::exception_ptr told =
            cancelled ? std::make_exception_ptr(AssistantProviderFailure(Code::cancelled)) : ending;
        flight->created->complete(AssistantCreationOutcome{told, std::nullopt, std::nullopt});
    }
    const AssistantRequestRecord* held = record(run.identity);
    // A completed record is never overwritten.
    if (held == nullptr || held->state == AssistantRequestState::completed) co_return;
    // Keeps the text received so far; only the ending's fields change.
    AssistantRequestRecord ended = *held;
    ended.outcomeUnknown = run.providerOutcomeUnknown;
    ended.state = cancelled ? AssistantRequestState::cancelled : AssistantRequestState::failed;
    ended.failureCode = code;
    ended.generatedNotes.reset();

    // The store knows the record, so its ending is written there. If that write fails too, the
    // exception stops here and the failure is shown as unsaved.
    if (run.recordCreated) {
        bool saved = true;
        try {
            const std::uint64_t expected = ended.revision;
            co_await checkpoint(ended, expected, true);
        } catch (...) {
            saved = false;
        }
        if (!saved) showUnsavedFailure(run.identity, owner, run.providerOutcomeUnknown);
        co_return;
    }
    // The store confirmed no record, so there is nothing to update and the failure is only shown.
    if (!cancelled) {
        showUnsavedFailure(run.identity, owner, run.providerOutcomeUnknown);
        co_return;
    }
    // Cancelled before creation: only a write left without an outcome makes
    // it an unsaved result; otherwise it ends in memory.
    bool unresolvedWrite = false;
    // An issue may carry no record, and resolved ones or those of other requests do not count.
    for (const auto& [id, issue] : state_.issues) {
        const AssistantRequestRecord* written = issue->record();
        if (written && issue->isUnresolved() && written->identity() == run.identity) unresolvedWrite = true;
    }
    if (unresolvedWrite) {
        showUnsavedFailure(run.identity, owner, run.providerOutcomeUnknown);
    } else {
        // Held and published only: nothing is written for a request that was cancelled before its
        // record existed.
        storeRecord(ended);
        publish();
    }
}

} // namespace nimbra

// Abnormal ends of a meeting, on every route: each ends the meeting
// interrupted with what was saved, shows the cause, and fails the command
// that met it.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "application/session/SessionTestSupport.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra::testing::sessionabnormalendtest {
namespace {

constexpr const char* streamEndedText = "The audio stream ended unexpectedly. Committed transcript remains available.";

// One way for a meeting to end abnormally, as a table row that is combined with the routes below.
struct AbnormalEnd {
    // Forms part of the test's name and also steers it: a name containing "Stop" or "Pause" means
    // that a command ran and must have failed. A new row has to be named accordingly.
    std::string name;
    // Set for failures that can only arise in the background transcript writer; routes without
    // that writer skip the row.
    bool writerOnly;
    // Drives the meeting to its end; returns what the command that met the
    // failure threw (none when no command was running).
    std::function<std::exception_ptr(SessionHarness&)> drive;
    // Compared with the snapshot's lastError and, where a command ran, with the user message for
    // its error, so both must show the same text.
    std::string expectedText;
};

// Returns null both for a command that succeeded and for one still suspended; the latter also
// records a failure here. The done check comes first so that get() is only called on a finished
// command.
std::exception_ptr failureOf(const std::shared_ptr<Spawned<void>>& command) {
    if (!command->done) {
        ADD_FAILURE() << "the command is still suspended";
        return nullptr;
    }
    try {
        command->get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::vector<AbnormalEnd> abnormalEnds() {
    return {
        {"FinalizationTimeoutInStop", false,
         [](SessionHarness& h) {
             // The fake's ending is chosen before the stop is launched, since the stop is what
             // runs into it.
             h.capture->setStopEnd(FakeStopEnd::finalizationTimeout);
             return failureOf(h.launch(h.coordinator->stop()));
         },
         std::string(FakeCaptureService::finalizationTimeoutText)},
        {"FinalizationFailureInStop", false,
         [](SessionHarness& h) {
             h.capture->setStopEnd(FakeStopEnd::finalizationFailure);
             return failureOf(h.launch(h.coordinator->stop()));
         },
         std::string(FakeCaptureService::finalizationFailureText)},
        {"StreamFailsWithAStopOnlyPrepared", false,
         [](SessionHarness& h) {
             auto control = h.snapshot().captureControl;
             // Preparing admits the stop without running it. While it is outstanding, the stream
             // fails and the meeting has to wait for it.
             auto stop = control->prepareStop();
             h.capture->latest()->fail(std::make_exception_ptr(CaptureFailure("The microphone disappeared.")));
             h.pump();
             // The meeting cannot end before the outstanding stop runs.
             auto execution = h.run(h.coordinator->executeCapture(stop));
             execution->finish();
             // executeCapture() hands the failure back inside the execution instead of throwing
             // it, so it is taken from there after finish() has been called.
             return execution->succeeded() ? nullptr : execution->error();
         },
         "The microphone disappeared."},
        {"StreamEndsWhileRecording", false,
         [](SessionHarness& h) {
             // The stream ends here without an error of its own, so the expected text is the
             // general one for an unexpected end.
             h.capture->latest()->end();
             h.pump();
             return std::exception_ptr();
         },
         streamEndedText},
        {"SourceBecomesUnavailable", false,
         [](SessionHarness& h) {
             // No command is running in this row: the source's health event alone must interrupt
             // the meeting.
             h.emit(CaptureEvent::source(AudioSourceKind::microphone, SourceHealth::unavailable));
             return std::exception_ptr();
         },
         "Microphone became unavailable. The meeting was interrupted."},
        {"TranscriptSaveFails", false,
         [](SessionHarness& h) {
             // Scripted only now, after "kept words" was saved, so the failure hits the save for
             // "lost words". The user sees the general text, not the repository's error.
             h.store->script(FakeStoreCall::save, FakeCall::fail(RepositoryError(RepositoryError::Code::sessionNotFound)));
             h.emit(CaptureEvent::transcript(h.update("lost words", true)));
             h.pump();
             return std::exception_ptr();
         },
         "The meeting could not be saved or continued. Previously committed content remains available."},
        {"WriterFailsDuringPause", true,
         [](SessionHarness& h) {
             // The save hangs first so that the pause can be launched while it is outstanding;
             // releasing it afterwards makes the failure reach a pause already under way.
             // Releasing before the launch would test a failure without a command.
             h.store->script(FakeStoreCall::save,
                             FakeCall::hangThenFail(RepositoryError(RepositoryError::Code::invalidCheckpoint)));
             h.emit(CaptureEvent::transcript(h.update("queued words", true)));
             auto pause = h.launch(h.coordinator->pause());
             h.store->releaseHung();
             h.pump();
             return failureOf(pause);
         },
         "The meeting could not be saved or continued. Previously committed content remains available."},
        {"WriterFailsDuringStop", true,
         [](SessionHarness& h) {
             // The same sequence as for the pause: hang the save, launch the stop, then release
             // the save into its failure.
             h.store->script(FakeStoreCall::save,
                             FakeCall::hangThenFail(RepositoryError(RepositoryError::Code::invalidCheckpoint)));
             h.emit(CaptureEvent::transcript(h.update("queued words", true)));
             auto stop = h.launch(h.coordinator->stop());
             h.store->releaseHung();
             h.pump();
             return failureOf(stop);
         },
         "The meeting could not be saved or continued. Previously committed content remains available."},
    };
}

using RouteAndEnd = std::pair<SessionRoute, AbnormalEnd>;

// GoogleTest finds this overload through the namespace of AbnormalEnd and prints a failing row as
// its two names rather than as the raw contents of the pair.
void PrintTo(const RouteAndEnd& row, std::ostream* os) { *os << row.first.name << " " << row.second.name; }

// Every route with every end that applies to it (the writer's own failures
// need the writer).
std::vector<RouteAndEnd> routesAndEnds() {
    std::vector<RouteAndEnd> rows;
    for (const SessionRoute& route : allRoutes()) {
        // A route without a profile has no background writer; the check also guards the
        // dereference that follows.
        const bool writer =
            route.profile && ManagedOptimizationSwitches::usesBackgroundTranscriptWriter(*route.profile);
        for (const AbnormalEnd& end : abnormalEnds()) {
            // A route with the writer gets all eight ends, one without it gets six, as both
            // WriterFails rows are dropped.
            if (!end.writerOnly || writer) rows.emplace_back(route, end);
        }
    }
    return rows;
}

class SessionAbnormalEnd : public ::testing::TestWithParam<RouteAndEnd> {};

TEST_P(SessionAbnormalEnd, EndsInterruptedWithWhatWasSaved) {
    const auto& [route, end] = GetParam();
    SessionHarness h(route);
    h.startMeeting();
    h.emit(CaptureEvent::transcript(h.update("kept words", true)));
    // Lets the save of "kept words" go through before anything fails; the checks at the end rely
    // on finding it in the store.
    h.pump();
    // Taken before the meeting ends, to look up the stored copy afterwards.
    const SessionID id = h.snapshot().active->session.id;
    h.advance(std::chrono::seconds(4));

    std::exception_ptr thrown = end.drive(h);
    h.pump();

    // Rows without a command return null from drive, so the thrown error is only required where
    // the name says that a command ran.
    const bool commandRan = end.name.find("Stop") != std::string::npos || end.name.find("Pause") != std::string::npos;
    if (commandRan) {
        ASSERT_TRUE(thrown) << "the command reported success";
        EXPECT_EQ(h.coordinator->userMessage(thrown), end.expectedText);
    }
    auto after = h.snapshot();
    // The ended meeting stays visible as the active one, now interrupted and with an end time,
    // while the coordinator is idle again and offers no capture control.
    ASSERT_TRUE(after.active) << "no meeting left";
    EXPECT_EQ(after.active->session.state, SessionState::interrupted);
    EXPECT_EQ(after.lastError, end.expectedText);
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    EXPECT_FALSE(after.captureControl);
    EXPECT_TRUE(after.active->session.endedAt);
    // The word saved before the failure is kept, in memory and in the store.
    ASSERT_FALSE(after.active->segments.empty());
    EXPECT_EQ(after.active->segments[0].recognizedText, "kept words");
    // The store is checked separately from the snapshot, since an interruption held only in memory
    // would be lost.
    const auto stored = h.store->stored(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->session.state, SessionState::interrupted);
    EXPECT_EQ(stored->segments[0].recognizedText, "kept words");
    // The interruption gap is open-ended and covers every source.
    const auto& gaps = after.active->gaps;
    // A gap without a source stands for every source, and one without an end offset is open-ended.
    // Other gaps may be present, so one match is enough.
    const bool hasInterruptionGap = std::any_of(gaps.begin(), gaps.end(), [](const CoverageGap& gap) {
        return gap.reason == CoverageGapReason::interrupted && !gap.source && !gap.endOffsetMicroseconds;
    });
    EXPECT_TRUE(hasInterruptionGap);
}

// GoogleTest needs unique names made of letters, digits and underscores, so route and end names
// must keep to those characters.
INSTANTIATE_TEST_SUITE_P(Routes, SessionAbnormalEnd,
                         ::testing::ValuesIn(routesAndEnds()),
                         [](const auto& info) { return info.param.first.name + "_" + info.param.second.name; });

class SessionAbnormalEndOnRoute : public ::testing::TestWithParam<SessionRoute> {};

// The stream fails while a stop is only prepared: the failure shows at once;
// when that stop is withdrawn instead of run, the meeting ends interrupted,
// its gap starting where the stream failed.
TEST_P(SessionAbnormalEndOnRoute, AStreamFailureUnderAWithdrawnStopEndsTheMeeting) {
    SessionHarness h(GetParam());
    h.startMeeting();
    h.emit(CaptureEvent::transcript(h.update("kept words", true)));
    const SessionID id = h.snapshot().active->session.id;
    h.advance(std::chrono::seconds(2));
    auto stop = h.snapshot().captureControl->prepareStop();
    // Read just before the stream fails, with the clock unchanged in between, so it is the exact
    // offset at which the gap must start.
    const std::int64_t failedAt = h.snapshot().elapsedOffsetMicroseconds;
    h.capture->latest()->fail(std::make_exception_ptr(CaptureFailure("The microphone disappeared.")));
    h.pump();

    auto during = h.snapshot();
    EXPECT_EQ(during.lastError, "The microphone disappeared.");
    // Without this check an empty source list would let the loop below pass without testing
    // anything.
    ASSERT_FALSE(during.sources.empty());
    for (const auto& [source, health] : during.sources) EXPECT_EQ(health, SourceHealth::stopped);

    // Separates the failure from the withdrawal. A gap stamped at the withdrawal would start about
    // 5,000,000 microseconds after failedAt and fail the last check.
    h.advance(std::chrono::seconds(5));
    // The stop was never claimed, so it can still be revoked. That removes what held the meeting
    // open, and the next pump lets it end.
    ASSERT_EQ(stop->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);
    h.pump();

    auto after = h.snapshot();
    ASSERT_TRUE(after.active);
    EXPECT_EQ(after.active->session.state, SessionState::interrupted);
    EXPECT_EQ(after.lastError, "The microphone disappeared.");
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    EXPECT_FALSE(after.captureControl);
    const auto stored = h.store->stored(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->session.state, SessionState::interrupted);
    ASSERT_FALSE(stored->segments.empty());
    EXPECT_EQ(stored->segments[0].recognizedText, "kept words");
    // Searched in the stored copy, so the start offset is checked as it was saved and not only as
    // the coordinator remembers it.
    const auto gap = std::find_if(stored->gaps.begin(), stored->gaps.end(), [](const CoverageGap& g) {
        return g.reason == CoverageGapReason::interrupted && !g.source && !g.endOffsetMicroseconds;
    });
    // Must be fatal: the next line dereferences the iterator, which is not allowed at the end
    // position.
    ASSERT_NE(gap, stored->gaps.end()) << "no interruption gap";
    EXPECT_EQ(gap->startOffsetMicroseconds, failedAt) << "the gap does not start at the failure";
}

// A final's save that the store applied but whose reply was lost: the store
// now holds a higher transcript revision than the coordinator. The checkpoint
// that ends the meeting is not refused for it, and the one lost reply is one
// issue.
TEST_P(SessionAbnormalEndOnRoute, ALostSegmentReplyDuringAStopStillEndsTheStoredMeeting) {
    SessionHarness h(GetParam());
    h.startMeeting();
    const SessionID id = h.snapshot().active->session.id;
    // The save takes effect in the store but the caller sees an error, so the coordinator cannot
    // tell that its words were kept.
    h.store->script(FakeStoreCall::save,
                    FakeCall::applyThenLoseReply(RepositoryError(RepositoryError::Code::unsupportedSchema)));
    const TranscriptUpdate last = h.update("last words", true);
    // The test does not pump between this emit and the stop, so it does not wait for the save to
    // settle before stopping.
    ASSERT_TRUE(h.capture->latest()->emit(CaptureEvent::transcript(last)));
    auto stop = h.launch(h.coordinator->stop());
    h.pump();
    // Only completion is required here; whether the stop reported an error is left open.
    ASSERT_TRUE(stop->done);

    const auto stored = h.store->stored(id);
    ASSERT_TRUE(stored);
    // Any state that is no longer active will do, because this test is about the stored meeting
    // being closed at all, not about how it ended.
    EXPECT_FALSE(isActive(stored->session.state)) << "the stored meeting stays " << rawValue(stored->session.state);
    // Matched by the update's id, which its segment keeps, to show that the final itself was
    // stored.
    const bool kept = std::any_of(stored->segments.begin(), stored->segments.end(),
                                  [&](const TranscriptSegment& s) { return s.id == last.id; });
    EXPECT_TRUE(kept);
    // The checkpoint that ends the meeting must not add a second issue to the one from the lost
    // reply.
    EXPECT_EQ(h.run(h.coordinator->unresolvedCaptureWrites()).size(), 1u) << "one lost reply, one issue";
    auto after = h.snapshot();
    ASSERT_TRUE(after.active);
    EXPECT_FALSE(isActive(after.active->session.state));
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
}

INSTANTIATE_TEST_SUITE_P(Routes, SessionAbnormalEndOnRoute, ::testing::ValuesIn(allRoutes()),
                         [](const auto& info) { return info.param.name; });

// A stop that meets the stream's failure reports that failure, whether it
// comes while a save still runs (the writer has already begun the
// interruption) or in the same turn as the failure.
class SessionStopMeetsFailure : public ::testing::TestWithParam<std::pair<SessionRoute, bool>> {};

// The bool of the parameter is true when a save is still running as the stream fails, and false
// when failure and stop come in one turn.
TEST_P(SessionStopMeetsFailure, ReportsTheStreamsFailure) {
    const auto& [route, saveRunning] = GetParam();
    SessionHarness h(route);
    h.startMeeting();
    h.emit(CaptureEvent::transcript(h.update("kept words", true)));
    if (saveRunning) {
        // This save hangs but is given no error of its own, so the stream's failure is the only
        // one the stop can report.
        h.store->script(FakeStoreCall::save, FakeCall::hang());
        h.emit(CaptureEvent::transcript(h.update("queued words", true)));
        h.capture->latest()->fail(std::make_exception_ptr(CaptureFailure("The microphone disappeared.")));
        // Delivers the failure before the stop is launched. The other branch leaves this pump out,
        // so there the stop is launched before the failure has been pumped.
        h.pump();
    } else {
        h.capture->latest()->fail(std::make_exception_ptr(CaptureFailure("The microphone disappeared.")));
    }
    auto stop = h.launch(h.coordinator->stop());
    // Called in both cases; only the one with a running save has scripted a call to hang.
    h.store->releaseHung();
    h.pump();
    // Has to be fatal, because get() below is meant for a finished command.
    ASSERT_TRUE(stop->done) << "the stop is still suspended";
    std::exception_ptr thrown;
    try {
        stop->get();
    } catch (...) {
        thrown = std::current_exception();
    }
    ASSERT_TRUE(thrown) << "the stop reported success";
    EXPECT_EQ(h.coordinator->userMessage(thrown), "The microphone disappeared.");
    auto after = h.snapshot();
    ASSERT_TRUE(after.active);
    EXPECT_EQ(after.active->session.state, SessionState::interrupted);
    EXPECT_EQ(after.lastError, "The microphone disappeared.");
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
}

std::vector<std::pair<SessionRoute, bool>> stopMeetsFailureRows() {
    using P = ManagedNativeOptimizationProfile;
    // Works on a copy of the common routes, so the two batched ones added here run in this suite
    // only.
    std::vector<SessionRoute> routes = allRoutes();
    // Batched writes on every pairing of the store and capture ports.
    routes.push_back({true, true, P::latencyFlowV6, "AdmittedBatchedWriter"});
    routes.push_back({false, false, P::latencyFlowV6, "PlainBatchedWriter"});
    // Each route appears twice, first with a running save and then without, so ten routes would
    // give twenty rows.
    std::vector<std::pair<SessionRoute, bool>> rows;
    for (const SessionRoute& route : routes)
        for (const bool saveRunning : {true, false}) rows.emplace_back(route, saveRunning);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Routes, SessionStopMeetsFailure, ::testing::ValuesIn(stopMeetsFailureRows()),
                         [](const auto& info) {
                             // The suffix keeps the two rows of one route apart, as GoogleTest
                             // does not accept duplicate names.
                             return info.param.first.name + (info.param.second ? "_WhileASaveRuns" : "_InOneTurn");
                         });

} // namespace
} // namespace nimbra::testing::sessionabnormalendtest

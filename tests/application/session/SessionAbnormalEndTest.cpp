// Abnormal ends of a meeting, on every route: each ends the meeting
// interrupted with what was saved, shows the cause, and fails the command
// that met it.

#include <functional>

#include <gtest/gtest.h>

#include "application/session/CoordinatorError.hpp"
#include "application/session/SessionTestSupport.hpp"

namespace nimbra::testing {
namespace {

constexpr const char* streamEndedText = "The audio stream ended unexpectedly. Committed transcript remains available.";

struct AbnormalEnd {
    std::string name;
    bool writerOnly;
    // Drives the meeting to its end; returns what the command that met the
    // failure threw (none when no command was running).
    std::function<std::exception_ptr(SessionHarness&)> drive;
    std::string expectedText;
};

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
             auto stop = control->prepareStop();
             h.capture->latest()->fail(std::make_exception_ptr(CaptureFailure("The microphone disappeared.")));
             h.pump();
             // The meeting cannot end before the outstanding stop runs.
             auto execution = h.run(h.coordinator->executeCapture(stop));
             execution->finish();
             return execution->succeeded() ? nullptr : execution->error();
         },
         "The microphone disappeared."},
        {"StreamEndsWhileRecording", false,
         [](SessionHarness& h) {
             h.capture->latest()->end();
             h.pump();
             return std::exception_ptr();
         },
         streamEndedText},
        {"SourceBecomesUnavailable", false,
         [](SessionHarness& h) {
             h.emit(CaptureEvent::source(AudioSourceKind::microphone, SourceHealth::unavailable));
             return std::exception_ptr();
         },
         "Microphone became unavailable. The meeting was interrupted."},
        {"TranscriptSaveFails", false,
         [](SessionHarness& h) {
             h.store->script(FakeStoreCall::save, FakeCall::fail(RepositoryError(RepositoryError::Code::sessionNotFound)));
             h.emit(CaptureEvent::transcript(h.update("lost words", true)));
             h.pump();
             return std::exception_ptr();
         },
         "The meeting could not be saved or continued. Previously committed content remains available."},
        {"WriterFailsDuringPause", true,
         [](SessionHarness& h) {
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

void PrintTo(const RouteAndEnd& row, std::ostream* os) { *os << row.first.name << " " << row.second.name; }

// Every route with every end that applies to it (the writer's own failures
// need the writer).
std::vector<RouteAndEnd> routesAndEnds() {
    std::vector<RouteAndEnd> rows;
    for (const SessionRoute& route : allRoutes()) {
        const bool writer =
            route.profile && ManagedOptimizationSwitches::usesBackgroundTranscriptWriter(*route.profile);
        for (const AbnormalEnd& end : abnormalEnds()) {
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
    h.pump();
    const SessionID id = h.snapshot().active->session.id;
    h.advance(std::chrono::seconds(4));

    std::exception_ptr thrown = end.drive(h);
    h.pump();

    const bool commandRan = end.name.find("Stop") != std::string::npos || end.name.find("Pause") != std::string::npos;
    if (commandRan) {
        ASSERT_TRUE(thrown) << "the command reported success";
        EXPECT_EQ(h.coordinator->userMessage(thrown), end.expectedText);
    }
    auto after = h.snapshot();
    ASSERT_TRUE(after.active) << "no meeting left";
    EXPECT_EQ(after.active->session.state, SessionState::interrupted);
    EXPECT_EQ(after.lastError, end.expectedText);
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    EXPECT_FALSE(after.captureControl);
    EXPECT_TRUE(after.active->session.endedAt);
    // The word saved before the failure is kept, in memory and in the store.
    ASSERT_FALSE(after.active->segments.empty());
    EXPECT_EQ(after.active->segments[0].recognizedText, "kept words");
    const auto stored = h.store->stored(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->session.state, SessionState::interrupted);
    EXPECT_EQ(stored->segments[0].recognizedText, "kept words");
    // The interruption gap is open-ended and covers every source.
    const auto& gaps = after.active->gaps;
    const bool hasInterruptionGap = std::any_of(gaps.begin(), gaps.end(), [](const CoverageGap& gap) {
        return gap.reason == CoverageGapReason::interrupted && !gap.source && !gap.endOffsetMicroseconds;
    });
    EXPECT_TRUE(hasInterruptionGap);
}

INSTANTIATE_TEST_SUITE_P(Routes, SessionAbnormalEnd,
                         ::testing::ValuesIn(routesAndEnds()),
                         [](const auto& info) { return info.param.first.name + "_" + info.param.second.name; });

} // namespace
} // namespace nimbra::testing

// The coordinator's main road on every route (plain or admitted peers;
// inline or writer; reliability on or off): start, transcript, pause,
// resume, stop.

#include <gtest/gtest.h>

#include "application/session/SessionTestSupport.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra::testing::sessionlifecycletest {
namespace {

// The parameter is the route, so the two TEST_P bodies run once for each entry of allRoutes() and
// may only expect what holds on all of them.
class SessionLifecycle : public ::testing::TestWithParam<SessionRoute> {};

TEST_P(SessionLifecycle, StartTranscribeStopCompletesDurably) {
    SessionHarness h(GetParam());
    auto first = h.run(h.coordinator->updates());
    h.startMeeting();
    auto started = h.snapshot();
    ASSERT_TRUE(started.active);
    EXPECT_EQ(started.active->session.state, SessionState::recording);
    EXPECT_EQ(started.active->session.title, "Weekly sync");
    EXPECT_EQ(started.operation, CoordinatorOperation::idle);
    ASSERT_TRUE(started.captureControl);
    ASSERT_EQ(started.active->generations.size(), 1u);
    EXPECT_EQ(started.active->generations[0].sequence, 0);

    // Both updates carry this one id, so the final text takes the place of the provisional entry.
    // That is why provisional goes from one entry to none while a single segment appears.
    const SegmentID id = SegmentID::make();
    h.emit(CaptureEvent::transcript(h.update("hello", false, id)));
    EXPECT_EQ(h.snapshot().provisional.size(), 1u);
    h.emit(CaptureEvent::transcript(h.update("hello world", true, id)));
    h.pump();
    auto afterFinal = h.snapshot();
    ASSERT_EQ(afterFinal.active->segments.size(), 1u);
    EXPECT_EQ(afterFinal.active->segments[0].recognizedText, "hello world");
    EXPECT_TRUE(afterFinal.provisional.empty());
    // Two updates arrived but the revision is 1: provisional text does not count towards it.
    EXPECT_EQ(afterFinal.active->session.transcriptRevision, 1u);

    // Time moves only by hand here. The 3 seconds must come back as 3,000,000 microseconds, both
    // as the elapsed offset and as the end of the generation.
    h.advance(std::chrono::seconds(3));
    h.run(h.coordinator->stop());
    auto stopped = h.snapshot();
    EXPECT_EQ(stopped.active->session.state, SessionState::completed);
    EXPECT_TRUE(stopped.active->session.endedAt);
    EXPECT_FALSE(stopped.captureControl);
    EXPECT_EQ(stopped.elapsedOffsetMicroseconds, 3000000);
    // Read from the store, not from the coordinator's snapshot, since completion has to be durable
    // and not merely published.
    const auto stored = h.store->stored(started.active->session.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->session.state, SessionState::completed);
    ASSERT_EQ(stored->segments.size(), 1u);
    ASSERT_EQ(stored->generations.size(), 1u);
    EXPECT_EQ(stored->generations[0].endOffsetMicroseconds, 3000000);
    EXPECT_TRUE(h.run(h.coordinator->unresolvedCaptureWrites()).empty());
}

TEST_P(SessionLifecycle, PauseAndResumeOpenANewGenerationAndCloseThePauseGap) {
    SessionHarness h(GetParam());
    h.startMeeting();
    // Offsets run on through a pause. Pausing after 2 s ends generation 0 at 2,000,000; resuming 5
    // s later closes the gap at 2 + 5 = 7 s, or 7,000,000.
    h.advance(std::chrono::seconds(2));
    h.run(h.coordinator->pause());
    auto paused = h.snapshot();
    EXPECT_EQ(paused.active->session.state, SessionState::paused);
    ASSERT_EQ(paused.active->gaps.size(), 1u);
    EXPECT_EQ(paused.active->gaps[0].reason, CoverageGapReason::paused);
    // The gap has no end while the pause lasts; resume() fills it in.
    EXPECT_FALSE(paused.active->gaps[0].endOffsetMicroseconds);
    for (const auto& [source, health] : paused.sources) EXPECT_EQ(health, SourceHealth::stopped);

    // Events of the paused generation are dropped.
    h.capture->latest()->emit(CaptureEvent::source(AudioSourceKind::microphone, SourceHealth::running));
    h.pump();

    h.advance(std::chrono::seconds(5));
    h.run(h.coordinator->resume());
    auto resumed = h.snapshot();
    EXPECT_EQ(resumed.active->session.state, SessionState::recording);
    ASSERT_EQ(resumed.active->generations.size(), 2u);
    EXPECT_EQ(resumed.active->generations[1].sequence, 1);
    EXPECT_EQ(resumed.active->gaps[0].endOffsetMicroseconds, 7000000);
    EXPECT_EQ(resumed.active->generations[0].endOffsetMicroseconds, 2000000);

    h.run(h.coordinator->stop());
    auto stored = h.store->stored(resumed.active->session.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->session.state, SessionState::completed);
    // Stopping adds no second gap and leaves the end set by resume() untouched.
    ASSERT_EQ(stored->gaps.size(), 1u);
    EXPECT_EQ(stored->gaps[0].endOffsetMicroseconds, 7000000);
}

// The route name becomes the test's suffix, so gtest needs it to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Routes, SessionLifecycle, ::testing::ValuesIn(allRoutes()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace nimbra::testing::sessionlifecycletest

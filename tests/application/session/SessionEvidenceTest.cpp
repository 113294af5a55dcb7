// With recording reliability, an abnormal end is settled from what the store
// acknowledged, never from what the coordinator merely holds in memory.

#include <gtest/gtest.h>

#include "application/session/CaptureWorkError.hpp"
#include "application/session/SessionTestSupport.hpp"

namespace nimbra::testing {
namespace {

const SessionRoute reliable{true, true, ManagedNativeOptimizationProfile::recordingReliabilityV1, "Reliable"};

bool hasOpenInterruptionGap(const MeetingSnapshot& meeting) {
    return std::any_of(meeting.gaps.begin(), meeting.gaps.end(), [](const CoverageGap& gap) {
        return gap.reason == CoverageGapReason::interrupted && !gap.endOffsetMicroseconds && !gap.source;
    });
}

TEST(SessionEvidence, AnAcknowledgedFinalSaveIsTheEvidencePlusTheInterruption) {
    SessionHarness h(reliable);
    h.startMeeting();
    h.emit(CaptureEvent::transcript(h.update("confirmed", true)));
    // The store never takes the next segment's write: it is not evidence.
    h.store->script(FakeStoreCall::save, FakeCall::neverClaim());
    h.emit(CaptureEvent::transcript(h.update("unconfirmed", true)));
    h.pump();
    auto after = h.snapshot();
    ASSERT_TRUE(after.active);
    EXPECT_EQ(after.active->session.state, SessionState::interrupted);
    ASSERT_EQ(after.active->segments.size(), 1u);
    EXPECT_EQ(after.active->segments[0].recognizedText, "confirmed");
    EXPECT_TRUE(hasOpenInterruptionGap(*after.active));
    ASSERT_EQ(after.active->generations.size(), 1u);
    EXPECT_TRUE(after.active->generations[0].endOffsetMicroseconds);
    EXPECT_EQ(after.lastError, std::string("The meeting could not be saved or continued. Previously committed content "
                                           "remains available."));
    auto stored = h.store->stored(after.active->session.id);
    EXPECT_EQ(stored->session.state, SessionState::interrupted);
    EXPECT_TRUE(hasOpenInterruptionGap(*stored));
    // The unconfirmed write stays listed for its owner.
    EXPECT_EQ(h.run(h.coordinator->unresolvedCaptureWrites()).size(), 1u);
}

TEST(SessionEvidence, AFailedFinalSaveLeavesTheEvidenceMarkedEndedWithoutTheGap) {
    SessionHarness h(reliable);
    h.startMeeting();
    h.emit(CaptureEvent::transcript(h.update("confirmed", true)));
    h.store->scriptAlways(FakeStoreCall::save, FakeCall::fail(RepositoryError(RepositoryError::Code::sessionNotFound)));
    h.capture->latest()->end(); // the stream ends while recording
    h.pump();
    auto after = h.snapshot();
    ASSERT_TRUE(after.active);
    EXPECT_EQ(after.active->session.state, SessionState::interrupted);
    EXPECT_TRUE(after.active->session.endedAt);
    EXPECT_FALSE(hasOpenInterruptionGap(*after.active));
    EXPECT_EQ(after.active->segments.size(), 1u);
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    // The store still holds the meeting as it last accepted it.
    EXPECT_EQ(h.store->stored(after.active->session.id)->session.state, SessionState::recording);
    h.store->clearScripts();
}

TEST(SessionEvidence, WithoutReliabilityTheMeetingInMemoryIsInterrupted) {
    SessionHarness h(SessionRoute{true, true, std::nullopt, "Plain"});
    h.startMeeting();
    h.store->script(FakeStoreCall::save, FakeCall::unacknowledged());
    h.emit(CaptureEvent::transcript(h.update("unconfirmed", true)));
    h.pump();
    auto after = h.snapshot();
    EXPECT_EQ(after.active->session.state, SessionState::interrupted);
    EXPECT_TRUE(hasOpenInterruptionGap(*after.active));
}

} // namespace
} // namespace nimbra::testing

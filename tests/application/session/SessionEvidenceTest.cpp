// With recording reliability, an abnormal end is settled from what the store
// acknowledged, never from what the coordinator merely holds in memory.

#include <gtest/gtest.h>

#include "application/session/SessionTestSupport.hpp"
#include "application/workgate/CaptureWorkError.hpp"

namespace nimbra::testing::sessionevidencetest {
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

// The rows of the decision where no final save is written: the evidence is
// gone, or the mutation lock cannot be taken. The meeting ends as the
// evidence marked ended, or not at all; the store keeps what it had.
struct UnsavedSettling {
    const char* name;
    bool evidence;
    bool lockTaken;
};

TEST(SessionEvidence, WithoutEvidenceOrLockNothingIsWritten) {
    const UnsavedSettling rows[] = {
        {"evidence absent", false, true},
        {"evidence present, lock not taken", true, false},
        {"evidence absent, lock not taken", false, false},
    };
    const SessionRoute routes[] = {
        reliable, {false, false, ManagedNativeOptimizationProfile::recordingReliabilityV1, "PlainReliable"}};
    for (const SessionRoute& route : routes) {
        for (const UnsavedSettling& row : rows) {
            SCOPED_TRACE(std::string(route.name) + ": " + row.name);
            SessionHarness h(route);
            h.startMeeting();
            h.emit(CaptureEvent::transcript(h.update("confirmed", true)));
            const SessionID id = h.snapshot().active->session.id;
            if (!row.evidence) h.run(h.coordinator->dropAcknowledgedEvidenceForTesting());
            if (!row.lockTaken) h.run(h.coordinator->refuseMutationLockForTesting(true));
            const std::size_t savesBefore = h.store->callCount(FakeStoreCall::save);

            h.capture->latest()->end(); // the stream ends while recording
            h.pump();

            auto after = h.snapshot();
            EXPECT_EQ(h.store->callCount(FakeStoreCall::save), savesBefore);
            EXPECT_EQ(h.store->stored(id)->session.state, SessionState::recording);
            EXPECT_EQ(after.operation, CoordinatorOperation::idle);
            EXPECT_EQ(after.lastError,
                      std::string("The audio stream ended unexpectedly. Committed transcript remains available."));
            EXPECT_FALSE(after.captureControl) << "the stop call's ownership is still open";
            if (row.evidence) {
                ASSERT_TRUE(after.active);
                EXPECT_EQ(after.active->session.state, SessionState::interrupted);
                EXPECT_TRUE(after.active->session.endedAt);
                EXPECT_EQ(after.active->segments.size(), 1u);
                EXPECT_FALSE(hasOpenInterruptionGap(*after.active));
                ASSERT_EQ(after.active->generations.size(), 1u);
                EXPECT_FALSE(after.active->generations[0].endOffsetMicroseconds) << "no generation is closed";
            } else {
                EXPECT_FALSE(after.active);
            }
            h.run(h.coordinator->refuseMutationLockForTesting(false));
        }
    }
}

// An activated start that fails with no evidence left: the meeting goes, the
// coordinator is idle again (not stuck stopping) and the start's error is thrown.
TEST(SessionEvidence, AFailedStartWithoutEvidenceLeavesNoMeetingAndIdle) {
    SessionHarness h(reliable);
    h.capture->script(FakeCaptureCall::prepare, FakeCall::hangThenFail(CaptureFailure("No speech model.")));
    auto start = h.launch(h.coordinator->start(microphoneConfiguration(), "Planning"));
    ASSERT_FALSE(start->done) << "the start did not reach its preparation";
    h.run(h.coordinator->dropAcknowledgedEvidenceForTesting());
    const std::size_t savesBefore = h.store->callCount(FakeStoreCall::save);
    h.capture->releaseHung();
    h.pump();
    ASSERT_TRUE(start->done);
    EXPECT_THROW(start->get(), CaptureFailure);
    auto after = h.snapshot();
    EXPECT_FALSE(after.active);
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    EXPECT_EQ(after.lastError, std::string("No speech model."));
    EXPECT_EQ(h.store->callCount(FakeStoreCall::save), savesBefore);
    // The coordinator takes the next meeting.
    h.startMeeting();
    EXPECT_EQ(h.snapshot().active->session.state, SessionState::recording);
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
} // namespace nimbra::testing::sessionevidencetest

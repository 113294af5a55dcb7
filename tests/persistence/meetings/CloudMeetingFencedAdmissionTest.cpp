#include "persistence/meetings/CloudMeetingStoreFixture.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

// A recording meeting and a request citing all of it.
struct FencedMeeting {
    policytest::MeetingFixture fixture{SessionState::recording};
    MeetingSnapshot meeting = CloudMeetingPolicy::sorted(fixture.meeting);
    AssistantRequestRecord record = policytest::newRecord(fixture.context());
    std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    std::string key = MeetingDocuments::meetingKey(meeting.session.id);

    // The same meeting saved again later: every cited item unchanged.
    MeetingSnapshot touched(double seconds) const {
        MeetingSnapshot next = meeting;
        next.session.lastDurableCheckpoint = next.session.lastDurableCheckpoint.addingSeconds(seconds);
        return next;
    }
    // The meeting without the segment the request cites last.
    MeetingSnapshot withoutCitedSegment() const {
        MeetingSnapshot next = meeting;
        next.segments = std::vector<TranscriptSegment>{meeting.segments.front()};
        return next;
    }
};

TEST_F(CloudMeetingStoreTest, WriterFencedAdmissionVouchesForThisWritersMeetingWrites) {
    Store s = makeStore(Profile::latencyFlowV1);
    ASSERT_TRUE(s.store->switches().testingWriterFencedAdmission);
    FencedMeeting f;
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.meeting, s.scope, std::nullopt))), "success");
    const auto observed = inspect(s.store).admissionParent;
    ASSERT_TRUE(observed);

    // No write in flight: the observed write ID and five reserved ones.
    auto plan = run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::writerFencedAdmissionPlan,
                                f.record, f.meeting.session.id, s.scope, CancellationToken()));
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->writeIDs.size(), 6u);
    EXPECT_EQ(plan->writeIDs.front(), observed->writeID);
    const std::vector<UUID> reserved(plan->writeIDs.begin() + 1, plan->writeIDs.end());
    EXPECT_EQ(inspect(s.store).reservedParentWriteIDs.at(f.key), reserved);
    const UUID token = onStore(s.store, [&] { return s.store->registerFencedAdmission(f.key, f.record, plan->writeIDs); });

    // A second plan for the same meeting while one admission is in flight: none.
    EXPECT_FALSE(run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::writerFencedAdmissionPlan,
                                 f.record, f.meeting.session.id, s.scope, CancellationToken())));

    // The next meeting write takes the first reserved write ID.
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.touched(1), s.scope, observed))), "success");
    EXPECT_EQ(stored(f.id)->writeID, reserved.front().lowercaseString());

    // The request is admitted under the observed revision, though the meeting
    // moved on: the workspace accepts the vouched write ID.
    EncodedDocument request = MeetingDocuments::encodeRequest(f.record);
    CloudMeetingCommit admit;
    admit.collection = Collection::requests;
    admit.id = MeetingDocuments::requestDocumentID(f.record.identity());
    admit.data = request.data;
    admit.summary = request.summary;
    admit.active = request.active;
    admit.scope = s.scope;
    admit.admissionParentRevision = plan->observation.revision;
    admit.admissionParentWriteIDs = plan->writeIDs;
    EXPECT_EQ(describe(commit(s.store, admit)), "success");
    EXPECT_EQ(server().exchanges().back().action, "admit");

    // Ending the admission drops the reserved IDs no meeting write used.
    onStore(s.store, [&] { s.store->finishFencedAdmission(f.key, token); });
    EXPECT_TRUE(inspect(s.store).reservedParentWriteIDs.at(f.key).empty());
    const auto afterAdmission = read(s, f.id);
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.touched(2), s.scope, afterAdmission))), "success");
    EXPECT_NE(stored(f.id)->writeID, reserved[1].lowercaseString()) << "fresh IDs again";
}

TEST_F(CloudMeetingStoreTest, AMeetingWriteDroppingCitedEvidenceWaitsForTheAdmission) {
    Store s = makeStore(Profile::latencyFlowV1);
    FencedMeeting f;
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.meeting, s.scope, std::nullopt))), "success");
    const auto observed = read(s, f.id);
    const UUID token = onStore(s.store, [&] { return s.store->registerFencedAdmission(f.key, f.record, {}); });

    // The write would drop a segment the request cites: it waits, sending
    // nothing, until the admission ends.
    const std::string key = f.key;
    onStore(s.store, [&] { s.store->acquire(key); });
    const std::size_t before = exchangeCount();
    auto waiting = start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::commit,
                                     meetingCommit(f.withoutCitedSegment(), s.scope, observed)));
    for (int i = 0; i < 2000 && inspect(s.store).evidenceWaiters == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(inspect(s.store).evidenceWaiters, 1u);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(exchangeCount(), before) << "nothing is sent while it waits";
    EXPECT_TRUE(inspect(s.store).pending.empty()) << "no intent is stored before the wait ends";

    onStore(s.store, [&] { s.store->finishFencedAdmission(f.key, token); });
    EXPECT_EQ(describe(outcomeOf<void>(waiting)), "success");
    onStore(s.store, [&] { s.store->releaseKey(key); });
    EXPECT_EQ(stored(f.id)->data, meetingCommit(f.withoutCitedSegment(), s.scope, observed).data);
}

TEST_F(CloudMeetingStoreTest, WithoutItsSwitchNoPlanIsMade) {
    Store s = makeStore(Profile::recordingReliabilityV1);
    FencedMeeting f;
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.meeting, s.scope, std::nullopt))), "success");
    EXPECT_FALSE(run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::writerFencedAdmissionPlan,
                                 f.record, f.meeting.session.id, s.scope, CancellationToken())));
}

} // namespace
} // namespace nimbra::storetest

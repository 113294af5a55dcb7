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
    const CloudMeetingCommit admit = requestAdmission(f.record, s.scope, plan->observation.revision, plan->writeIDs);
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

TEST_F(CloudMeetingStoreTest, EvidenceWaitersStopAtThirtyTwoAndShutdownWakesThem) {
    Store s = makeStore(Profile::latencyFlowV1);
    FencedMeeting f;
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.meeting, s.scope, std::nullopt))), "success");
    const auto observed = read(s, f.id);
    onStore(s.store, [&] { (void)s.store->registerFencedAdmission(f.key, f.record, {}); });
    auto dropping = [&](CancellationToken cancellation) {
        CloudMeetingCommit write = meetingCommit(f.withoutCitedSegment(), s.scope, observed);
        write.cancellation = std::move(cancellation);
        return start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::commit, write));
    };
    auto waitForWaiters = [&](std::size_t count) {
        for (int i = 0; i < 5000 && inspect(s.store).evidenceWaiters != count; ++i) std::this_thread::sleep_for(1ms);
        return inspect(s.store).evidenceWaiters;
    };

    std::vector<CancellationToken> tokens(32);
    std::vector<std::future<ValueOf<void>>> waiting;
    for (auto& token : tokens) waiting.push_back(dropping(token));
    ASSERT_EQ(waitForWaiters(32), 32u);

    // The 33rd is refused at once, sending and storing nothing.
    const std::size_t before = exchangeCount();
    CancellationToken extra;
    auto refused = dropping(extra);
    EXPECT_EQ(describe(outcomeOf<void>(refused)), "busy");
    EXPECT_EQ(exchangeCount(), before);
    EXPECT_TRUE(inspect(s.store).pending.empty());

    // A cancelled waiter leaves its place to the next one.
    tokens.front().cancel();
    EXPECT_EQ(describe(outcomeOf<void>(waiting.front())), "cancellation");
    EXPECT_EQ(waitForWaiters(31), 31u);
    CancellationToken next;
    waiting.front() = dropping(next);
    EXPECT_EQ(waitForWaiters(32), 32u);

    // Shutdown wakes every waiter into the closed store.
    run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::shutdown));
    for (auto& future : waiting) EXPECT_EQ(describe(outcomeOf<void>(future)), "accountChanged");
    EXPECT_EQ(exchangeCount(), before + 1) << "only the release of the meeting's lease";
}

TEST_F(CloudMeetingStoreTest, TheIntentLimitHoldsAgainAfterTheEvidenceWait) {
    Store s = makeStore(Profile::latencyFlowV1);
    FencedMeeting f;
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.meeting, s.scope, std::nullopt))), "success");
    const auto observed = read(s, f.id);
    auto holdOpenIntent = [&] {
        server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
        EXPECT_EQ(describe(commit(s.store, meetingCommit(meetingWith(1, SessionID(UUID::random())), s.scope,
                                                         std::nullopt, false))),
                  "outcomeUnknown");
    };
    for (int i = 0; i < 7; ++i) holdOpenIntent();
    ASSERT_EQ(inspect(s.store).pending.size(), 7u);

    // Seven intents: the meeting write passes the limit, then waits on evidence.
    const UUID token = onStore(s.store, [&] { return s.store->registerFencedAdmission(f.key, f.record, {}); });
    auto waiting = start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::commit,
                                     meetingCommit(f.withoutCitedSegment(), s.scope, observed)));
    for (int i = 0; i < 2000 && inspect(s.store).evidenceWaiters == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(inspect(s.store).evidenceWaiters, 1u);

    // An eighth intent arrives meanwhile: the woken write is refused, unsent.
    holdOpenIntent();
    ASSERT_EQ(inspect(s.store).pending.size(), 8u);
    const std::size_t before = exchangeCount();
    onStore(s.store, [&] { s.store->finishFencedAdmission(f.key, token); });
    EXPECT_EQ(describe(outcomeOf<void>(waiting)), "outcomeUnknown");
    EXPECT_EQ(exchangeCount(), before);
    const auto state = inspect(s.store);
    EXPECT_EQ(state.pending.size(), 8u);
    EXPECT_FALSE(state.pending.contains(f.key));
}

TEST_F(CloudMeetingStoreTest, APlanWaitsForTheCheckpointInFlightThatHoldsWhatTheRequestCites) {
    Store s = makeStore(Profile::latencyFlowV1);
    FencedMeeting f;
    // The workspace holds the meeting without the segment the request cites.
    ASSERT_EQ(describe(commit(s.store, meetingCommit(f.withoutCitedSegment(), s.scope, std::nullopt))), "success");
    auto plan = [&] {
        return start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::writerFencedAdmissionPlan,
                                 f.record, f.meeting.session.id, s.scope, CancellationToken()));
    };
    // Sends `meeting` as a checkpoint whose reply the server holds for 3 s,
    // its key busy as a save holds it; returns once its intent is stored.
    auto inFlight = [&](const MeetingSnapshot& meeting) {
        onStore(s.store, [&] { s.store->acquire(f.key); });
        server().scriptFaults({WorkspaceFault::delayed("put", 3s)});
        auto sending = start(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::commit,
                                         meetingCommit(meeting, s.scope, inspect(s.store).admissionParent)));
        for (int i = 0; i < 2000 && !inspect(s.store).pending.contains(f.key); ++i) std::this_thread::sleep_for(1ms);
        return sending;
    };

    // 1. Only the checkpoint in flight holds the cited segment: the plan
    // waits for it and is made on the meeting it stored.
    auto sending = inFlight(f.meeting);
    const UUID sentID = inspect(s.store).pending.at(f.key).writeID;
    auto waited = plan();
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "the plan waits for the write";
    EXPECT_EQ(describe(outcomeOf<void>(sending)), "success");
    onStore(s.store, [&] { s.store->releaseKey(f.key); });
    auto first = outcomeOf<std::optional<CloudMeetingFencePlan>>(waited);
    ASSERT_TRUE(first.succeeded() && *first.value);
    const CloudMeetingFencePlan& made = **first.value;
    EXPECT_EQ(made.observation.revision, stored(f.id)->revision);
    ASSERT_EQ(made.writeIDs.size(), 6u);
    EXPECT_EQ(made.writeIDs.front(), sentID);
    std::vector<UUID> reserved(made.writeIDs.begin() + 1, made.writeIDs.end());

    // 2. The observed meeting supports the request and a checkpoint that
    // still does is in flight: the plan comes at once with the observed
    // write ID, the one in flight and the first 4 reserved IDs.
    const auto observation = inspect(s.store).admissionParent;
    sending = inFlight(f.touched(1));
    const UUID pendingID = inspect(s.store).pending.at(f.key).writeID;
    auto immediate = plan();
    ASSERT_EQ(immediate.wait_for(2500ms), std::future_status::ready);
    EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout) << "the plan came while the write was in flight";
    auto second = outcomeOf<std::optional<CloudMeetingFencePlan>>(immediate);
    ASSERT_TRUE(second.succeeded() && *second.value);
    const std::vector<UUID> ids = (*second.value)->writeIDs;
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids[0], observation->writeID);
    EXPECT_EQ(ids[1], pendingID);
    EXPECT_EQ(std::vector<UUID>(ids.begin() + 2, ids.end()), std::vector<UUID>(reserved.begin(), reserved.begin() + 4));
    const UUID token = onStore(s.store, [&] { return s.store->registerFencedAdmission(f.key, f.record, ids); });
    EXPECT_EQ(describe(outcomeOf<void>(sending)), "success");
    onStore(s.store, [&] { s.store->releaseKey(f.key); });

    // The meeting moved on, but its write is one the admission vouches for.
    const CloudMeetingCommit admit = requestAdmission(f.record, s.scope, (*second.value)->observation.revision, ids);
    ASSERT_NE(stored(f.id)->revision, *admit.admissionParentRevision);
    EXPECT_EQ(describe(commit(s.store, admit)), "success");
    onStore(s.store, [&] { s.store->finishFencedAdmission(f.key, token); });
    // The reserved ID the list left out stays reserved.
    EXPECT_EQ(inspect(s.store).reservedParentWriteIDs.at(f.key), std::vector<UUID>{reserved.back()});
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

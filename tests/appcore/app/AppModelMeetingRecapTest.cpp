// The live meeting recap through the model: the signed-in model with a
// profile that turns the recap on, a live meeting fed as coordinator
// snapshots, the scripted provider answering the background requests, the
// manual clock driving hold-offs and back-offs, and the recap lines read
// back from the log.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "appcore/app/AppModelRecapFixture.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace meetingrecap {

using namespace std::chrono_literals;
using testing::StreamScript;

// Feeds live-meeting snapshots with growing segment counts into a signed-in model, then checks the
// recap step through three records: the provider's stream calls, the recap log lines and the
// entries in the recap store. SetUp starts the model and waits until the assistant is ready, so
// the tests begin from a state in which a request can go out. A stream is scripted before the feed
// that may open it, and the clock moves when a test advances it, which makes the waits exact to
// the millisecond. liveID names the meeting being fed, and a test that changes it moves on to
// another meeting.
class AppModelMeetingRecapTest : public AppModelRecapTest {
protected:
    void SetUp() override {
        buildRecap();
        startUp();
        ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready; }));
    }

    // The recap line of one attempt, with the request's own payload size.
    std::string attemptLine(std::int64_t block, std::size_t outputBytes, std::string_view outcome, int attempt,
                            const std::shared_ptr<testing::ScriptedStreamCall>& call) {
        // The size is worked out again from the captured request's own context, so a change in the
        // prompt or passages moves the expected line with it. The 50 passages and the 0.0 duration
        // are fixed: the line fits attempts on a full block during which the manual clock stood
        // still.
        const std::size_t inputBytes = AssistantContextAssembly::make(call->request().context).encodedPayload.size();
        return "recap_attempt block=" + std::to_string(block) + " passages=50 input_bytes=" +
               std::to_string(inputBytes) + " output_bytes=" + std::to_string(outputBytes) +
               " duration_ms=0.0 outcome=" + std::string(outcome) + " attempt=" + std::to_string(attempt);
    }

    // Dereferences the current store, so it needs a signed-in model with a recap profile. After a
    // sign-out the entries must be read through a pointer taken earlier.
    MeetingRecap::Entries entries(SessionID id) { return recapStore()->entries(id); }
};

TEST_F(AppModelMeetingRecapTest, TheFiftiethUsableSegmentCompletesAndRecapsTheFirstBlock) {
    // The two deltas have 15 and 18 bytes. They are joined as they come, which gives the 33 output
    // bytes in the log line and the single text stored below.
    provider_->scriptStream(StreamScript().started().delta("Budget agreed; ").delta("Ada owns the plan.").completed());

    // One segment short of a block of 50: neither a coverage line nor a request may appear.
    feed(49);
    settleRecap();
    EXPECT_TRUE(recapLines().empty());
    EXPECT_EQ(recapRequests(), 0u);

    feed(50);
    settleRecap();
    ASSERT_EQ(recapRequests(), 1u);
    const auto call = provider_->lastStreamCall();
    EXPECT_EQ(recapLines(), (std::vector<std::string>{
                                "recap_block_completed block=0 passages=50 covered_seconds=62.25 usable_passages=50",
                                attemptLine(0, 33, "ok", 1, call)}));
    const MeetingRecap::Entries stored = entries(liveID);
    ASSERT_EQ(stored.size(), 1u);
    // The arguments are the block, its start, its end and the text. The times are in microseconds,
    // so 62'250'000 is the 62.25 covered seconds of the log line.
    EXPECT_EQ(stored.at(0), MeetingRecap::Entry(0, 0, 62'250'000, std::string("Budget agreed; Ada owns the plan.")));
    // The provider released the request, and the slot is free again.
    EXPECT_EQ(provider_->cancelCount(), 1u);
    EXPECT_FALSE(recapStore()->isRecapInFlight());
    EXPECT_FALSE(recap().identity);

    // The same count again starts nothing; the coverage is not logged twice.
    feed(50);
    // Segment 51 belongs to block 1, which is complete at 100 segments, so this changed count
    // still gives the step nothing to recap.
    feed(51);
    settleRecap();
    EXPECT_EQ(recapRequests(), 1u);
    EXPECT_EQ(recapLines().size(), 2u);
}

TEST_F(AppModelMeetingRecapTest, NoProfileNoRecap) {
    // SetUp has already started a model with a recap profile, so that one is closed before another
    // is built without it.
    closeModel();
    buildRecap(std::nullopt);
    startUp();
    // 120 segments would complete two blocks, so the silence comes from the missing profile and
    // not from a short transcript.
    feed(120);
    main.runUntilIdle();
    EXPECT_FALSE(recapStore());
    EXPECT_EQ(recapRequests(), 0u);
    EXPECT_TRUE(recapLines().empty());
}

TEST_F(AppModelMeetingRecapTest, RealRequestsHoldTheStepOffUntilFifteenPointZeroFiveSecondsAfterTheLast) {
    provider_->scriptStream(StreamScript().delta("Recap").completed());
    const auto store = recapStore();
    // The request is open before the segments arrive, so the step finds block 0 complete but has
    // to wait.
    store->realRequestBegan(clock_.continuousTime());
    main.runUntilIdle();
    feed(50);
    // The coverage is logged only once the step gets past the hold-off.
    EXPECT_TRUE(recap().wakePending);
    // Three seconds pass inside the request. If the hold-off ran from its beginning, the recap
    // would come 12.05 seconds after the end and the check after 15 seconds would fail.
    clock_.advance(3s);
    store->realRequestEnded(clock_.continuousTime());
    main.runUntilIdle();

    advance(15s);
    EXPECT_EQ(recapRequests(), 0u);
    // The waits add up from the end of the request: nothing at 15.00 or 15.04 seconds, and the
    // recap at 15.05.
    advance(40ms);
    EXPECT_EQ(recapRequests(), 0u);
    advance(10ms);
    EXPECT_EQ(recapRequests(), 1u);
    EXPECT_EQ(entries(liveID).size(), 1u);
}

TEST_F(AppModelMeetingRecapTest, AnAssistPressRestartsTheHoldOff) {
    provider_->scriptStream(StreamScript().delta("Recap").completed());
    recapStore()->noteAssistPress(clock_.continuousTime());
    feed(50);
    advance(14s);
    EXPECT_EQ(recapRequests(), 0u);
    // 14 s + 1.05 s = 15.05 s since the press, the same hold-off as after a real request.
    advance(1050ms);
    EXPECT_EQ(recapRequests(), 1u);
}

TEST_F(AppModelMeetingRecapTest, ARealRequestCancelsTheAttemptWithoutCountingIt) {
    // The first request stays open until something ends it.
    provider_->scriptStream(StreamScript().started().delta("Half a re").stayOpen());
    feed(50);
    main.runUntilIdle();
    ASSERT_EQ(recapRequests(), 1u);
    ASSERT_TRUE(recap().attemptRunning);
    const auto first = provider_->lastStreamCall();

    const auto store = recapStore();
    store->realRequestBegan(clock_.continuousTime());
    settleRecap();
    // The nine bytes of "Half a re" are counted in the log line, but the partial text is not
    // stored as a recap.
    EXPECT_EQ(recapLines().back(), attemptLine(0, 9, "cancelled", 1, first));
    // No attempt state is left behind, so the block has no back-off to wait for and the later line
    // can say attempt=1 again.
    EXPECT_TRUE(recap().attempts.empty());
    EXPECT_TRUE(entries(liveID).empty());
    EXPECT_FALSE(store->isRecapInFlight());
    // The provider was asked to cancel that very request.
    bool cancelledIt = false;
    // Compares identities instead of counting cancels, since a finished request is released with a
    // cancel as well.
    for (const auto& cancel : provider_->cancelCalls()) cancelledIt |= cancel.identity == first->identity();
    EXPECT_TRUE(cancelledIt);

    // The second answer is scripted before the hold-off starts to run, so it is in place when the
    // wake opens the next request.
    provider_->scriptStream(StreamScript().delta("Full recap").completed());
    store->realRequestEnded(clock_.continuousTime());
    main.runUntilIdle();
    advance(15s);
    EXPECT_EQ(recapRequests(), 1u);
    advance(50ms);
    ASSERT_EQ(recapRequests(), 2u);
    // Still the first attempt of block 0.
    EXPECT_EQ(recapLines().back(), attemptLine(0, 10, "ok", 1, provider_->lastStreamCall()));
}

TEST_F(AppModelMeetingRecapTest, FailuresBackOffTwentySixtyAndOneHundredTwentySecondsThenTheBlockIsGivenUp) {
    // Deltas without a completion: every attempt fails.
    provider_->setDefaultStream(StreamScript().started().delta("partial"));
    feed(50);
    settleRecap();
    ASSERT_EQ(recapRequests(), 1u);
    // Attempt state is looked up by meeting and then by block. This is a copy, so it shows the
    // state after the first failure and does not follow later ones.
    auto state = recap().attempts.at(liveID).at(0);
    EXPECT_EQ(state.attempts, 1);
    EXPECT_EQ(state.retryAt, clock_.continuousTime() + 20s);
    EXPECT_TRUE(recap().wakePending);

    struct Row {
        std::chrono::milliseconds wait;
        int attempt;
    };
    // After attempt n fails, attempt n + 1 comes exactly its back-off later.
    for (const Row row : {Row{20s, 2}, Row{60s, 3}, Row{120s, 4}, Row{120s, 5}}) {
        // Stops one millisecond short to prove the lower bound. In the first row the count is
        // still 1 after 19.999 s and becomes 2 at 20 s.
        advance(row.wait - 1ms);
        EXPECT_EQ(recapRequests(), static_cast<std::size_t>(row.attempt - 1)) << row.attempt;
        advance(1ms);
        ASSERT_EQ(recapRequests(), static_cast<std::size_t>(row.attempt)) << row.attempt;
        EXPECT_EQ(recapLines().back(), attemptLine(0, 7, "failed", row.attempt, provider_->lastStreamCall()));
    }
    EXPECT_EQ(recap().attempts.at(liveID).at(0).attempts, 5);
    // Given up: nothing is scheduled, and new segments do not bring it back.
    EXPECT_FALSE(recap().wakePending);
    advance(3600s);
    // The count rises from 50 to 60 so that the step has a reason to run again; with the same
    // count the unchanged total alone would explain the missing request.
    feed(60);
    settleRecap();
    EXPECT_EQ(recapRequests(), 5u);
}

TEST_F(AppModelMeetingRecapTest, RecapsWithoutTextAreMergedLocallyAndTheNextStepRunsAtOnce) {
    // Sixteen completed blocks, all recapped already: four without text,
    // then long recaps, so that the recaps of the dropped blocks outgrow a
    // request's message.
    const auto store = recapStore();
    // Twelve of the sixteen blocks carry this text, 13,200 bytes together, while the first four
    // carry none.
    const std::string text(1'100, 'r');
    for (std::int64_t b = 0; b < 16; ++b) {
        // Each entry spans one minute: block 3 runs from 180 to 240 seconds, which gives the
        // merged entry its end at four minutes.
        store->record(MeetingRecap::Entry(b, b * 60 * second, (b + 1) * 60 * second,
                                          b < 4 ? std::nullopt : std::optional<std::string>(text)),
                      liveID);
    }
    // 801 segments make 16 complete blocks of 50 with one segment left over, so blocks 0 to 15 are
    // logged and no block 16 is.
    feed(801);
    main.runUntilIdle();
    const std::vector<std::string> lines = recapLines();
    // A lower bound, because steps after the merge may add lines of their own. The sixteen
    // coverage lines take indexes 0 to 15 and the merge follows at 16.
    ASSERT_GE(lines.size(), 17u);
    EXPECT_EQ(lines[15], "recap_block_completed block=15 passages=50 covered_seconds=62.25 usable_passages=801");
    EXPECT_EQ(lines[16], "merge_attempt entries_merged=4 input_bytes=0 output_bytes=0 duration_ms=0 "
                         "outcome=local_none attempt=0 level=1");
    const MeetingRecap::Entries stored = entries(liveID);
    ASSERT_TRUE(stored.contains(0));
    // Blocks 0 to 3 become one level 1 entry kept under its first block, from zero to four
    // minutes. With no text to combine there was nothing to send, hence the zero byte counts
    // above.
    EXPECT_EQ(stored.at(0), MeetingRecap::Entry(0, 3, 0, 4 * 60 * second, std::nullopt, 1));
    EXPECT_FALSE(stored.contains(1));
}

TEST_F(AppModelMeetingRecapTest, AnAttemptCancelledBeforeItsFirstStepStillFreesTheSlot) {
    // Receiving the snapshot and cancelling share one main-thread turn. A turn between them could
    // let the attempt run and open its stream.
    onMain([&] {
        CoordinatorSnapshot snapshot;
        snapshot.revision = 99;
        snapshot.active = liveMeeting(liveID, 50);
        AppModelTestAccess::receive(*model, snapshot);
        // The attempt was launched in this very turn and has not run yet.
        ASSERT_TRUE(AppModelTestAccess::meetingRecap(*model).attemptRunning);
        AppModelTestAccess::cancelMeetingRecap(*model);
    });
    settleRecap();
    EXPECT_EQ(provider_->streamCalls().size(), 0u);
    EXPECT_FALSE(recapStore()->isRecapInFlight());
    ASSERT_FALSE(recapLines().empty());
    // Searches for a part of the line, because attemptLine needs a captured call and this attempt
    // made none.
    EXPECT_NE(recapLines().back().find("outcome=cancelled attempt=1"), std::string::npos);
}

TEST_F(AppModelMeetingRecapTest, ACancelKeepsTheAttemptUntilItHasEndedSoAStopCanWaitForIt) {
    provider_->scriptStream(StreamScript().started().stayOpen());
    feed(50);
    main.runUntilIdle();
    ASSERT_TRUE(recap().attemptRunning);
    // The cancel and the wait in one turn, as a stop's follow-up does them.
    auto waited = workspacetest::MainThreadHarness::start([&]() -> boost::asio::awaitable<bool> {
        AppModelTestAccess::cancelMeetingRecap(*model);
        // Read before the first suspension: the cancel has been asked for, but the attempt must
        // still count as running, or a stop would have nothing to wait for.
        const bool stillRunning = AppModelTestAccess::meetingRecap(*model).attemptRunning;
        co_await AppModelTestAccess::joinMeetingRecap(*model);
        // True when the attempt outlived the cancel and, after the join, both the running flag and
        // the store's slot are clear.
        co_return stillRunning && !AppModelTestAccess::meetingRecap(*model).attemptRunning &&
            !AppModelTestAccess::inspect(*model).meetingRecapStore->isRecapInFlight();
    });
    ASSERT_TRUE(runUntil([&] { return waited->done; }));
    EXPECT_TRUE(waited->value.value_or(false));
    EXPECT_NE(recapLines().back().find("outcome=cancelled"), std::string::npos);
    EXPECT_TRUE(entries(liveID).empty());
}

TEST_F(AppModelMeetingRecapTest, SignOutResetsTheRecapAndTheCancelledAttemptFreesTheOldStore) {
    provider_->scriptStream(StreamScript().started().stayOpen());
    feed(50);
    main.runUntilIdle();
    ASSERT_TRUE(recap().attemptRunning);
    // Kept because the model has no store after sign-out, while the cancelled attempt still has to
    // free the slot in this one.
    const auto oldStore = recapStore();

    onMain([&] { model->signOutAccount(); });
    // Sign-out goes on after the call returns, so both the workspace and the cloud transition must
    // finish before the recap state is read.
    ASSERT_TRUE(runUntil([&] {
        return !model->accountWorkspace()->isBusy() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
    }));
    settleRecap();
    EXPECT_FALSE(recapStore());
    EXPECT_FALSE(oldStore->isRecapInFlight());
    EXPECT_TRUE(oldStore->entries(liveID).empty());
    const auto state = recap();
    EXPECT_FALSE(state.wakePending);
    EXPECT_FALSE(state.identity);
    EXPECT_TRUE(state.attempts.empty());
    EXPECT_TRUE(state.coverageLogged.empty());
    EXPECT_FALSE(state.lastSegmentCount);
    EXPECT_NE(recapLines().back().find("outcome=cancelled"), std::string::npos);
    // The cancelled attempt is not tried again once the account is gone.
    EXPECT_EQ(recapRequests(), 1u);
}

TEST_F(AppModelMeetingRecapTest, ForgettingADeletedMeetingCancelsItsAttemptAndKeepsTheOthers) {
    const SessionID earlier = liveID;
    provider_->scriptStream(StreamScript().delta("Earlier meeting recap").completed());
    feed(50);
    settleRecap();
    ASSERT_EQ(entries(earlier).size(), 1u);

    // The next meeting (with another segment count: an unchanged count starts no step).
    liveID = SessionID::make();
    provider_->scriptStream(StreamScript().started().stayOpen());
    feed(51);
    main.runUntilIdle();
    ASSERT_TRUE(recap().attemptRunning);
    // Both meetings have logged block 0, so the checks after the forget can show that one record
    // goes and the other stays.
    ASSERT_EQ(recap().coverageLogged.size(), 2u);

    onMain([&] { model->forgetMeetingRecap(liveID); });
    settleRecap();
    EXPECT_NE(recapLines().back().find("outcome=cancelled"), std::string::npos);
    const auto state = recap();
    EXPECT_FALSE(state.coverageLogged.contains(liveID));
    // The value is 1 after block 0 was logged. If it were lost, the same block could be logged
    // again.
    EXPECT_EQ(state.coverageLogged.at(earlier), 1);
    EXPECT_TRUE(entries(liveID).empty());
    EXPECT_EQ(entries(earlier).size(), 1u);
}

} // namespace meetingrecap
} // namespace nimbra::appmodeltest

namespace nimbra::appmodeltest {
namespace meetingrecap {

TEST_F(AppModelMeetingRecapTest, NoStepStartsWhileTheModelIsBusyElsewhere) {
    struct Row {
        std::string name;
        std::function<void(AppModel&)> arrange;
        SessionState state = SessionState::recording;
    };
    // Order matters: the quit in the last row is not undone, so a row placed after it would pass
    // for the wrong reason.
    const std::vector<Row> rows = {
        {"the account is changing", [](AppModel& m) { m.setCloudWorkspaceChanging(true); }},
        {"the meeting is no longer active", [](AppModel&) {}, SessionState::completed},
        {"the application is quitting", [](AppModel& m) { AppModelTestAccess::beginTermination(m); }},
    };
    std::int64_t segments = 50;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        onMain([&] { row.arrange(*model); });
        // The count grows with each row, 50, 51 and 52. A repeated count starts no step anyway and
        // would hide a missing guard.
        feedMeeting(liveMeeting(liveID, segments++, row.state));
        settleRecap();
        EXPECT_EQ(recapRequests(), 0u);
        EXPECT_FALSE(recap().wakePending);
        EXPECT_TRUE(recapLines().empty());
        // Undoes the first row's change so that the second row tests the meeting's state alone.
        onMain([&] { model->setCloudWorkspaceChanging(false); });
    }
}

} // namespace meetingrecap
} // namespace nimbra::appmodeltest

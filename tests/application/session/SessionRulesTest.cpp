// The coordinator's fixed rules: snapshot stream, limits of the transcript
// pipeline, texts of failures, readiness, and the live-transcript ingress.

#include <gtest/gtest.h>

#include "application/session/CaptureTranscriptIngress.hpp"
#include "application/session/SessionTestSupport.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra::testing::sessionrulestest {
namespace {

using P = ManagedNativeOptimizationProfile;

// Both route flags stay false in all rows, so a difference between rows can come only from the
// profile.
TEST(SessionCoordinatorRules, SwitchesComeFromTheProfileAlone) {
    struct Row {
        std::optional<P> profile;
        bool reliability, freshness, writer, batched;
    } rows[] = {
        {std::nullopt, false, false, false, false},
        {P::recordingReliabilityV1, true, false, false, false},
        {P::transcriptFlowV1, true, true, true, false},
        {P::latencyFlowV6, true, true, true, true},
        {P::latencyFlowV9, true, true, true, true},
    };
    // The rows build up: no profile turns nothing on, recordingReliabilityV1 adds reliability,
    // transcriptFlowV1 adds freshness and the writer, and the two latency profiles add batching as
    // well.
    for (const Row& row : rows) {
        SessionHarness h(SessionRoute{false, false, row.profile, "x"});
        EXPECT_EQ(h.coordinator->testingRecordingReliability(), row.reliability);
        EXPECT_EQ(h.coordinator->transcriptFreshness(), row.freshness);
        EXPECT_EQ(h.coordinator->backgroundTranscriptWriter(), row.writer);
        EXPECT_EQ(h.coordinator->batchedTranscriptWrites(), row.batched);
    }
}

TEST(SessionCoordinatorRules, GatesAreChosenAndCheckedByIdentity) {
    ManualMainExecutor main;
    auto storeGate = std::make_shared<ApplicationWorkGate>();
    auto captureGate = std::make_shared<ApplicationWorkGate>();
    auto store = std::make_shared<FakeAdmittedMeetingStore>(storeGate);
    auto capture = std::make_shared<FakeAdmittedCaptureService>(captureGate);
    auto coordinator = SessionCoordinator::make(main.executor(), store, capture, SessionClock(), nullptr, std::nullopt);
    // The store's gate becomes the coordinator's gate. The capture gate is just as new and empty,
    // yet it is incompatible because the two are different objects.
    EXPECT_EQ(coordinator->workGate(), storeGate);
    EXPECT_TRUE(coordinator->notesGateCompatible());
    EXPECT_FALSE(coordinator->captureGateCompatible());
    // A command on an incompatible coordinator is refused before its claim, and start withdraws it.
    auto started = spawnRecorded(main.executor(), coordinator->start(microphoneConfiguration(), "A"));
    // The executor is manual: the spawned start makes its way to the end only when the test runs
    // it.
    main.runUntilIdle();
    ASSERT_TRUE(started->done);
    EXPECT_THROW(started->get(), CaptureWorkError);
    // The refused start must not leave a lease behind, or the gate would stay occupied.
    EXPECT_TRUE(storeGate->snapshot().activeLeaseIDs.empty());
}

TEST(SessionCoordinatorRules, UpdatesStartWithTheCurrentStateAndFollowEveryPublication) {
    SessionHarness h;
    auto first = h.run(h.coordinator->updates());
    // The first value is the state at subscription, before any publication, hence revision 0.
    auto firstValue = h.run(first.next());
    ASSERT_TRUE(firstValue);
    EXPECT_EQ(firstValue->revision, 0u);
    EXPECT_EQ(firstValue->operation, CoordinatorOperation::idle);
    EXPECT_EQ(firstValue->elapsedOffsetMicroseconds, 0);
    EXPECT_FALSE(firstValue->active);
    auto second = h.run(h.coordinator->updates());
    h.startMeeting();
    // Neither stream was read during the start, so this one read skips whatever was published in
    // between and lands on the recording state.
    auto a = h.run(first.next());
    auto b = h.run(second.next());
    ASSERT_TRUE(a && b);
    // Only the newest unread value is kept; both streams saw the same revision.
    EXPECT_EQ(a->revision, b->revision);
    EXPECT_EQ(a->active->session.state, SessionState::recording);
    // Cancelling one subscriber must not disturb the other, which goes on to receive the next
    // update.
    second.cancel();
    h.pump();
    h.emit(CaptureEvent::transcript(h.update("hi", false)));
    auto c = h.run(first.next());
    // One provisional update makes one publication, so the revision grows by exactly 1.
    EXPECT_EQ(c->revision, a->revision + 1);
}

// The size limit holds for provisional text too, and on all routes: an oversized update ends the
// meeting as interrupted instead of being shortened or skipped.
TEST(SessionCoordinatorRules, TranscriptLimits) {
    for (const SessionRoute& route : allRoutes()) {
        SessionHarness h(route);
        h.startMeeting();
        // 16,384 bytes pass; 16,385 fail as an invalid segment.
        h.emit(CaptureEvent::transcript(h.update(std::string(16384, 'a'), false)));
        EXPECT_EQ(h.snapshot().provisional.size(), 1u) << route.name;
        h.emit(CaptureEvent::transcript(h.update(std::string(16385, 'a'), false)));
        auto after = h.snapshot();
        EXPECT_EQ(after.active->session.state, SessionState::interrupted) << route.name;
        EXPECT_EQ(after.lastError, "The transcription stream produced an invalid segment.") << route.name;
    }
}

TEST(SessionCoordinatorRules, SixtyFifthProvisionalSegment) {
    for (const SessionRoute& route : allRoutes()) {
        SessionHarness h(route);
        h.startMeeting();
        const SegmentID kept = SegmentID::make();
        h.emit(CaptureEvent::transcript(h.update("w", false, kept)));
        // With the one emitted above this makes 1 + 63 = 64 segments. They go straight to the
        // capture stream and are pumped together.
        for (int i = 1; i < 64; ++i) h.capture->latest()->emit(CaptureEvent::transcript(h.update("w", false)));
        h.pump();
        EXPECT_EQ(h.snapshot().provisional.size(), 64u) << route.name;
        // An update of a known id replaces its entry, so the count stays at 64 and the meeting
        // goes on even with the table full.
        h.emit(CaptureEvent::transcript(h.update("again", false, kept))); // an id already present
        EXPECT_EQ(h.snapshot().active->session.state, SessionState::recording) << route.name;
        // This update has a new id, which would make it the 65th entry.
        h.emit(CaptureEvent::transcript(h.update("w", false)));
        auto after = h.snapshot();
        EXPECT_EQ(after.active->session.state, SessionState::interrupted) << route.name;
        // The limit is the same on all routes, but the message is not: with a background writer it
        // speaks of transcript waiting to be saved, otherwise of provisional segments.
        const bool writer = h.coordinator->backgroundTranscriptWriter();
        EXPECT_EQ(after.lastError, writer ? "Too much transcript is waiting to be saved. Recording was stopped; some "
                                            "recent words could not be confirmed saved."
                                          : "Too many provisional transcript segments accumulated. Capture was stopped.")
            << route.name;
    }
}

// Tests the two limits apart. The 65 empty items go over the count with no bytes at all, while 16
// items of 16,384 bytes reach exactly 262,144 with the count far below 64; one more byte is
// refused.
TEST(SessionCoordinatorRules, WriterQueueHoldsSixtyFourItemsAndAQuarterMegabyte) {
    struct Row {
        const char* name;
        std::vector<std::size_t> sizes; // text bytes of queued finals
        bool refused;
    } rows[] = {
        {"64 items", std::vector<std::size_t>(64, 1), false},
        {"65th item", std::vector<std::size_t>(65, 0), true},
        {"exactly 262,144 bytes", {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
                                   16384, 16384, 16384, 16384},
         false},
        {"one byte more", {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
                           16384, 16384, 16384, 1},
         true},
    };
    for (const Row& row : rows) {
        SessionHarness h(SessionRoute{true, true, P::transcriptFlowV1, "writer"});
        h.startMeeting();
        // Scripted after startMeeting(), so that the hang falls on a transcript save and not on
        // the start.
        h.store->script(FakeStoreCall::save, FakeCall::hang()); // the writer's first save waits
        // The head item occupies the writer; then the queue fills.
        for (std::size_t size : row.sizes) {
            // Emitted straight to the stream without pumping in between, so the items pile up
            // behind the hanging save.
            h.capture->latest()->emit(CaptureEvent::transcript(h.update(std::string(size, 'q'), true)));
        }
        h.pump();
        auto during = h.snapshot();
        if (!row.refused) {
            EXPECT_EQ(during.active->session.state, SessionState::recording) << row.name;
            // The item whose save is hanging counts as pending too: 64 finals give 64, not 63.
            EXPECT_EQ(during.pendingTranscriptSaveCount, static_cast<std::int64_t>(row.sizes.size())) << row.name;
        }
        // A refusal interrupts the meeting once the writer has drained.
        h.store->releaseHung();
        // Releasing the save is not enough by itself; the pump lets the writer go on through the
        // rest of the queue.
        h.pump();
        auto after = h.snapshot();
        if (row.refused) {
            EXPECT_EQ(after.active->session.state, SessionState::interrupted) << row.name;
            EXPECT_EQ(after.lastError, "Too much transcript is waiting to be saved. Recording was stopped; some "
                                       "recent words could not be confirmed saved.")
                << row.name;
        } else {
            // Nothing may be lost or merged: as many segments as finals sent, and none still
            // pending.
            EXPECT_EQ(after.active->segments.size(), row.sizes.size()) << row.name;
            EXPECT_EQ(after.pendingTranscriptSaveCount, 0) << row.name;
        }
    }
}

// With recording reliability the message names the cause between a fixed opening and a fixed
// ending. Without it, the same errors give one generic text, so the two harnesses are compared for
// each code.
TEST(SessionCoordinatorRules, UserMessagePerWorkspaceError) {
    using C = CloudWorkspaceError::Code;
    const std::pair<C, const char*> rows[] = {
        {C::signedOut, "The sign-in session changed or expired."},
        {C::accountChanged, "The sign-in session changed or expired."},
        {C::conflict, "The meeting's cloud version changed."},
        {C::parentChanged, "The meeting's cloud version changed."},
        {C::busy, "The meeting's cloud editing ownership is unavailable."},
        {C::invalid, "The saved meeting data could not be validated."},
        {C::unavailable, "Cloud storage could not be reached; the latest save is unconfirmed."},
        {C::limit, "A cloud storage or meeting size limit was reached."},
        {C::outcomeUnknown, "The latest cloud save could not be confirmed."},
        {C::temporarilyLimited, "Cloud sync is temporarily busy; the latest save could not be confirmed."},
    };
    SessionHarness reliable(SessionRoute{false, false, P::recordingReliabilityV1, "r"});
    SessionHarness plain;
    const std::string generic =
        "The meeting could not be saved or continued. Previously committed content remains available.";
    for (const auto& [code, cause] : rows) {
        const auto error = std::make_exception_ptr(CloudWorkspaceError(code));
        EXPECT_EQ(reliable.coordinator->userMessage(error), std::string("Recording could not continue. ") + cause +
                                                                " Previously saved content remains in its original "
                                                                "cloud account.");
        EXPECT_EQ(plain.coordinator->userMessage(error), generic);
    }
    // Kept out of the table because its message has its own wording, without the closing sentence
    // about previously saved content: the cloud meeting is gone.
    const auto missing = std::make_exception_ptr(CloudWorkspaceError(C::missing));
    EXPECT_EQ(reliable.coordinator->userMessage(missing),
              "Recording could not continue because the cloud meeting is no longer available.");
    EXPECT_EQ(plain.coordinator->userMessage(missing), generic);
    // A CaptureFailure brings its own text, which reaches the user unchanged even without
    // reliability.
    EXPECT_EQ(plain.coordinator->userMessage(std::make_exception_ptr(CaptureFailure("x"))), "x");
    EXPECT_EQ(plain.coordinator->userMessage(std::make_exception_ptr(CoordinatorError::busy())),
              "Another session operation is still finishing.");
    // Repository errors get the generic text, so the internal code does not show.
    EXPECT_EQ(plain.coordinator->userMessage(std::make_exception_ptr(RepositoryError(RepositoryError::Code::duplicateSession))),
              generic);
}

TEST(SessionCoordinatorRules, ReadinessIsUnavailableWhenTheGateRefusesAndWithdrawsItsCommand) {
    SessionHarness h;
    // The meeting stays active for the whole test, which is what sets the readiness check apart
    // from the setup preparation.
    h.startMeeting();
    // A readiness check runs beside a meeting.
    auto ready = h.run(h.coordinator->readiness(microphoneConfiguration()));
    EXPECT_TRUE(ready.isReady());
    // A setup preparation cannot: the meeting holds the exclusive capture.
    EXPECT_THROW(h.run(h.coordinator->prepareConfiguration(microphoneConfiguration())), CoordinatorError);
    // An invalid configuration reads as unavailable, in raw-value order.
    auto unavailable = h.run(h.coordinator->readiness(
        CaptureConfiguration{{AudioSourceKind::systemAudio, AudioSourceKind::microphone}, "en-US", 100}));
    // The bad configuration is reported in the result and not thrown. The sources went in with
    // system audio first and come back with the microphone first, so callers must not rely on the
    // order they passed.
    ASSERT_EQ(unavailable.sources.size(), 2u);
    EXPECT_EQ(unavailable.sources[0].source, AudioSourceKind::microphone);
    EXPECT_EQ(unavailable.sources[1].state, ReadinessState::unavailable);
    EXPECT_EQ(unavailable.detail, "Audio setup readiness is unavailable.");
}

TEST(SessionCoordinatorRules, CommandsWithoutAMeetingAndOutOfState) {
    SessionHarness h;
    // With no meeting at all the answer is noSession; invalidState is for a meeting that exists
    // but is in the wrong state.
    EXPECT_EQ(failureOf<CoordinatorError>([&] { h.run(h.coordinator->pause()); }), CoordinatorError::noSession());
    EXPECT_EQ(failureOf<CoordinatorError>([&] { h.run(h.coordinator->stop()); }), CoordinatorError::noSession());
    h.startMeeting();
    // A second start while recording is busy, whereas a resume while recording is invalidState:
    // the first competes with the meeting, the second does not fit its state.
    EXPECT_EQ(failureOf<CoordinatorError>([&] { h.run(h.coordinator->resume()); }), CoordinatorError::invalidState());
    EXPECT_EQ(failureOf<CoordinatorError>([&] { h.run(h.coordinator->start(microphoneConfiguration(), "B")); }),
              CoordinatorError::busy());
    h.run(h.coordinator->pause());
    EXPECT_EQ(failureOf<CoordinatorError>([&] { h.run(h.coordinator->pause()); }), CoordinatorError::invalidState());
    // A paused meeting still occupies the coordinator, so a new start stays busy until that
    // meeting ends.
    EXPECT_EQ(failureOf<CoordinatorError>([&] { h.run(h.coordinator->start(microphoneConfiguration(), "B")); }),
              CoordinatorError::busy());
}

// ---- Ingress ------------------------------------------------------------------------------------

struct IngressFixture {
    // Must stay declared before ingress: members are initialised in declaration order, and ingress
    // is built from identity.
    CaptureIdentity identity{SessionID::make(), GenerationID::make(), 1000};
    CaptureTranscriptIngress ingress{identity, {AudioSourceKind::microphone, AudioSourceKind::systemAudio}};

    // The start is fixed at 1000, the same offset as in identity, so tests vary only the end.
    // Without an id each call makes a new segment; pass one to send several versions of the same
    // segment.
    TranscriptUpdate update(std::int64_t end, std::string text, AudioSourceKind source = AudioSourceKind::microphone,
                            bool isFinal = false, std::optional<SegmentID> id = std::nullopt) {
        return TranscriptUpdate{id ? *id : SegmentID::make(), identity, source, 1000, end, std::move(text), isFinal};
    }
    // Uses the session and generation ids of identity, so that the ingress sees its updates as
    // belonging to this meeting. The state is a parameter because live text is shown for a
    // recording meeting and not for a paused one.
    MeetingSnapshot meeting(SessionState state = SessionState::recording) {
        SessionRecord record(identity.sessionID, "m", Date{1},
                             CaptureConfiguration{{AudioSourceKind::microphone, AudioSourceKind::systemAudio}, "en-US", 1},
                             std::nullopt);
        record.state = state;
        MeetingSnapshot snapshot{record, {}, {}, {}, {}};
        snapshot.generations.push_back(CaptureGenerationRecord(identity.generationID, identity.sessionID, 0, 1000));
        return snapshot;
    }
};

TEST(CaptureTranscriptIngress, RetentionPerSourceAndByBytes) {
    IngressFixture f;
    // Nine microphone updates end at 2000 to 2008. Eight are kept, so m0 drops out; the limit is
    // per source, and the system audio update below still fits, making 8 + 1 = 9.
    for (int i = 0; i < 9; ++i) f.ingress.receive(f.update(2000 + i, "m" + std::to_string(i)));
    f.ingress.receive(f.update(2000, "s", AudioSourceKind::systemAudio));
    EXPECT_EQ(f.ingress.retained().size(), 9u); // the oldest microphone update gave way
    // The system audio update arrived last but ends at 2000, before m1 at 2001. It comes first
    // because the retained updates are ordered by end offset, not by arrival.
    EXPECT_EQ(f.ingress.retained().front().text, "s");

    IngressFixture g;
    // Five updates of 16,384 bytes make 81,920, over the limit of 65,536. Dropping one whole
    // update leaves 4 x 16,384, exactly the limit, though the count of eight was never reached.
    for (int i = 0; i < 5; ++i) g.ingress.receive(g.update(2000 + i, std::string(16384, 'x')));
    std::size_t total = 0;
    for (const auto& u : g.ingress.retained()) total += u.text.size();
    EXPECT_EQ(total, 65536u);
    EXPECT_EQ(g.ingress.retained().size(), 4u);

    IngressFixture rows;
    // Blank text is ignored without an error.
    rows.ingress.receive(rows.update(2000, " \n "));
    // This is 2^53 and is dropped; the next line has 2^53 - 1, the largest end offset accepted.
    rows.ingress.receive(rows.update(9007199254740992, "too late"));
    rows.ingress.receive(rows.update(9007199254740991, "last"));
    // One byte too long. Here it is simply dropped, whereas the coordinator interrupts the meeting
    // for the same length.
    rows.ingress.receive(rows.update(2000, std::string(16385, 'x')));
    ASSERT_EQ(rows.ingress.retained().size(), 1u);
    EXPECT_EQ(rows.ingress.retained()[0].text, "last");

    IngressFixture finals;
    const SegmentID id = SegmentID::make();
    finals.ingress.receive(finals.update(2000, "partial", AudioSourceKind::microphone, false, id));
    finals.ingress.receive(finals.update(2100, "final", AudioSourceKind::microphone, true, id));
    // A provisional update arriving after the final one must not bring back older text, even
    // though it has a later end offset.
    finals.ingress.receive(finals.update(2200, "late partial", AudioSourceKind::microphone, false, id));
    // Segments are told apart by source as well as id: the same id from system audio is a second
    // entry and is not blocked by the microphone's final.
    finals.ingress.receive(finals.update(2200, "other source", AudioSourceKind::systemAudio, false, id));
    ASSERT_EQ(finals.ingress.retained().size(), 2u);
    EXPECT_EQ(finals.ingress.retained()[0].text, "final");
}

TEST(CaptureTranscriptIngress, LiveUpdatesMergeWithinTheBudget) {
    IngressFixture f;
    f.ingress.receive(f.update(2000, "A"));
    f.ingress.receive(f.update(3000, "B"));
    f.ingress.receive(f.update(4000, "C"));
    auto live = f.ingress.liveTranscriptUpdates(f.meeting());
    ASSERT_EQ(live.size(), 1u);
    // The pieces of one source are joined oldest first with a newline between them, and the result
    // takes its id and end offset from the newest.
    EXPECT_EQ(live[0].text, "A\nB\nC");
    EXPECT_EQ(live[0].id, f.ingress.retained().back().id);
    EXPECT_EQ(live[0].endOffsetMicroseconds, 4000);
    EXPECT_FALSE(live[0].isFinal);
    EXPECT_TRUE(f.ingress.liveTranscriptUpdates(f.meeting(SessionState::paused)).empty());

    // The newest piece is placed first. Adding the older one would make 8,000 + 1 for the newline
    // + 192 = 8,193 bytes, past the budget, so it is left out whole and not cut short.
    IngressFixture budget;
    budget.ingress.receive(budget.update(2000, std::string(192, 'o')));
    budget.ingress.receive(budget.update(3000, std::string(8000, 'n')));
    auto cut = budget.ingress.liveTranscriptUpdates(budget.meeting());
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].text.size(), 8000u); // the older piece would cost 193 bytes

    IngressFixture covered;
    covered.ingress.receive(covered.update(2000, "saved already"));
    auto meeting = covered.meeting();
    TranscriptSegment segment;
    segment.id = SegmentID::make();
    segment.sessionID = covered.identity.sessionID;
    segment.generationID = covered.identity.generationID;
    // The saved segment spans 500 to 2500 and so covers the update's 1000 to 2000. Their ids
    // differ, so it is the time range within the generation that hides the live text, not a match
    // of ids.
    segment.startOffsetMicroseconds = 500;
    segment.endOffsetMicroseconds = 2500;
    meeting.segments.push_back(segment);
    EXPECT_TRUE(covered.ingress.liveTranscriptUpdates(meeting).empty());

    // The lags are sorted first, so 30, 10, 20 gives 20. The extra parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ((CaptureRecognitionTiming{0, std::nullopt, {30, 10, 20}}.medianLag()), 20);
    // With an even count the upper of the two middle values is taken: index 4 / 2 = 2 gives 30,
    // not the mean of 25.
    EXPECT_EQ((CaptureRecognitionTiming{0, std::nullopt, {10, 20, 30, 40}}.medianLag()), 30);
    // Without samples there is no median, which is reported as an empty value and not as 0.
    EXPECT_FALSE(CaptureRecognitionTiming{}.medianLag());
}

} // namespace
} // namespace nimbra::testing::sessionrulestest

// A stop, a cancellation or a fault at each suspension of a start, on every
// route: what the start throws, what it shows and what the store keeps.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "application/session/SessionTestSupport.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra::testing::sessionstarttest {
namespace {

// Parks a session start at a chosen point by telling the fake store or fake capture to hang,
// interferes while it waits, and then compares three views of the result: the exception, the
// coordinator's snapshot and the stored meeting. The order matters throughout: calls are scripted
// before the start is launched, the interference comes while it is parked, and the hung calls are
// released last. One table crosses the routes with parking points and interferences, a second adds
// capture output that arrives during a save. Two plain tests then cover the readiness text and the
// rules for recovery.
enum class Suspension { create, prepare, generationSave, nativeStart, recordingSave };
enum class Interference { stop, cancel, fault };

struct StartRow {
    Suspension at;
    Interference by;
};

// The text becomes part of a generated test name, where GoogleTest accepts only letters, digits
// and underscores.
const char* nameOf(Suspension s) {
    switch (s) {
    case Suspension::create: return "Create";
    case Suspension::prepare: return "Prepare";
    case Suspension::generationSave: return "GenerationSave";
    case Suspension::nativeStart: return "NativeStart";
    case Suspension::recordingSave: return "RecordingSave";
    }
    // Reached only by a value outside the enum. With no default in the switch, a compiler that
    // warns about unhandled enumerators can point at a new one that has no name yet.
    return "?";
}

const char* nameOf(Interference i) {
    switch (i) {
    case Interference::stop: return "Stop";
    case Interference::cancel: return "Cancel";
    case Interference::fault: return "Fault";
    }
    return "?";
}

using Row = std::pair<SessionRoute, StartRow>;

// GoogleTest finds this through argument-dependent lookup. Row is a std::pair, but the lookup
// still reaches this namespace because StartRow is one of its template arguments.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.first.name << " " << nameOf(row.second.at) << " " << nameOf(row.second.by);
}

// Five suspensions times three interferences give fifteen rows for each route. The enumerators are
// spelled out here, so a new one is not tested until it is added to these lists.
std::vector<Row> rows() {
    std::vector<Row> all;
    for (const SessionRoute& route : allRoutes()) {
        for (Suspension at : {Suspension::create, Suspension::prepare, Suspension::generationSave,
                              Suspension::nativeStart, Suspension::recordingSave}) {
            for (Interference by : {Interference::stop, Interference::cancel, Interference::fault}) {
                all.push_back({route, StartRow{at, by}});
            }
        }
    }
    return all;
}

class SessionStartInterference : public ::testing::TestWithParam<Row> {};

TEST_P(SessionStartInterference, EndsWhereTheStartGot) {
    const auto& [route, row] = GetParam();
    SessionHarness h(route);
    const auto fault = RepositoryError(RepositoryError::Code::invalidCheckpoint);
    // A fault row parks first as well and fails only on release, so all three interferences meet
    // the start at the same point.
    const auto hang = row.by == Interference::fault ? FakeCall::hangThenFail(fault) : FakeCall::hang();
    switch (row.at) {
    case Suspension::create: h.store->script(FakeStoreCall::create, hang); break;
    case Suspension::prepare: h.capture->script(FakeCaptureCall::prepare, hang); break;
    case Suspension::generationSave: h.store->script(FakeStoreCall::save, hang); break;
    case Suspension::nativeStart:
        // The native start is a capture call, so its fault is a CaptureFailure instead of the
        // store's RepositoryError.
        h.capture->script(FakeCaptureCall::start, row.by == Interference::fault
                                                      ? FakeCall::hangThenFail(CaptureFailure("No audio device."))
                                                      : FakeCall::hang());
        break;
    case Suspension::recordingSave:
        // Scripted results for one call are used in order. The first save, for the generation, has
        // to succeed so that the hang falls on the second one.
        h.store->script(FakeStoreCall::save, FakeCall::succeed());
        h.store->script(FakeStoreCall::save, hang);
        break;
    }
    CancellationToken cancellation;
    auto start = h.launch(h.coordinator->start(microphoneConfiguration(), "Planning", cancellation));
    // Guards the row itself: a start that ran through or failed early would leave nothing to
    // interfere with.
    ASSERT_FALSE(start->done) << "the start did not reach its suspension";
    EXPECT_EQ(h.snapshot().operation, CoordinatorOperation::preparing);

    // Stays empty except in stop rows, and is dereferenced only in their branch below.
    std::shared_ptr<Spawned<void>> stop;
    if (row.by == Interference::stop) stop = h.launch(h.coordinator->stop());
    if (row.by == Interference::cancel) cancellation.cancel();
    // The interference is in place before this release; the other way round the start could finish
    // undisturbed. Both fakes are released because the hung call may sit in either.
    h.store->releaseHung();
    h.capture->releaseHung();
    h.pump();
    ASSERT_TRUE(start->done);

    // A fault during create leaves no meeting to mark as failed, while at each of the four later
    // suspensions a meeting already exists and must be saved with its end.
    const bool activated = row.at != Suspension::create;
    // Kept as a pointer because it is used twice: rethrown to check its type, and passed to
    // userMessage to get the text the snapshot should show.
    std::exception_ptr thrown;
    try {
        start->get();
    } catch (...) {
        thrown = std::current_exception();
    }
    ASSERT_TRUE(thrown) << "the start reported success";
    auto after = h.snapshot();
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    EXPECT_FALSE(after.captureControl);

    if (row.by == Interference::stop) {
        ASSERT_TRUE(stop->done);
        EXPECT_NO_THROW(stop->get());
        // The start reports that it was cancelled, while the stop that overtook it succeeds.
        EXPECT_TRUE(failureOf<CoordinatorError>([&] { std::rethrow_exception(thrown); }) == CoordinatorError::cancelled());
        // The dereference is evaluated only when the expectation fails, which is when lastError
        // holds a value.
        EXPECT_FALSE(after.lastError) << *after.lastError;
        // A meeting that exists ends completed: the user stopped it.
        ASSERT_TRUE(after.active);
        EXPECT_EQ(after.active->session.state, SessionState::completed);
        auto stored = h.store->stored(after.active->session.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->session.state, SessionState::completed);
        return;
    }
    // Stop rows have returned above, so only a cancel or a fault during create gets in here.
    if (!activated) {
        if (row.by == Interference::cancel) {
            // Superseded right after creation: saved as ended, shown, no error text.
            EXPECT_TRUE(failureOf<CoordinatorError>([&] { std::rethrow_exception(thrown); }) == CoordinatorError::cancelled());
            EXPECT_FALSE(after.lastError);
            ASSERT_TRUE(after.active);
            EXPECT_EQ(after.active->session.state, SessionState::completed);
            EXPECT_EQ(after.elapsedOffsetMicroseconds, 0);
        } else {
            // The store's error keeps its type on the way to the caller, and the text shown is the
            // coordinator's message for that same error.
            EXPECT_TRUE(failureOf<RepositoryError>([&] { std::rethrow_exception(thrown); }));
            EXPECT_EQ(after.lastError, h.coordinator->userMessage(thrown));
            EXPECT_FALSE(after.active);
        }
        return;
    }
    // An activated start that failed: the meeting is saved failed, with its end.
    ASSERT_TRUE(after.active);
    // Holds for a cancelled token as well as for a fault: from prepare onwards both leave the
    // meeting failed, whereas a stop at the same point leaves it completed.
    EXPECT_EQ(after.active->session.state, SessionState::failed);
    EXPECT_TRUE(after.active->session.endedAt);
    EXPECT_EQ(after.lastError, h.coordinator->userMessage(thrown));
    // The snapshot alone is not enough, since a state could be shown without having been saved.
    auto stored = h.store->stored(after.active->session.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->session.state, SessionState::failed);
}

// A name ends like _NativeStart_Fault, after the route's name. The names must be unique within the
// suite, so two routes may not share one.
INSTANTIATE_TEST_SUITE_P(Routes, SessionStartInterference, ::testing::ValuesIn(rows()), [](const auto& info) {
    return info.param.first.name + "_" + nameOf(info.param.second.at) + "_" + nameOf(info.param.second.by);
});

// Capture has started and the start saves its "recording" checkpoint; the
// capture produces a final (and, in the second row, then fails its stream)
// and the user stops before that save returns. What capture produced is
// stored, and a failed stream never ends the meeting completed.
struct CapturedDuringSave {
    std::string name;
    bool streamFails;
};

using CapturedRow = std::pair<SessionRoute, CapturedDuringSave>;

void PrintTo(const CapturedRow& row, std::ostream* os) { *os << row.first.name << " " << row.second.name; }

std::vector<CapturedRow> capturedRows() {
    std::vector<CapturedRow> all;
    for (const SessionRoute& route : allRoutes()) {
        all.push_back({route, {"Final", false}});
        all.push_back({route, {"FinalThenStreamFails", true}});
    }
    return all;
}

class SessionStartCapturedDuringRecordingSave : public ::testing::TestWithParam<CapturedRow> {};

// Slips one final in between capture start and the return of the second save, then follows it by
// its segment id into the store.
TEST_P(SessionStartCapturedDuringRecordingSave, NothingCapturedIsDroppedByAStop) {
    const auto& [route, row] = GetParam();
    SessionHarness h(route);
    h.store->script(FakeStoreCall::save, FakeCall::succeed()); // the generation
    h.store->script(FakeStoreCall::save, FakeCall::hang());    // "recording"
    auto start = h.launch(h.coordinator->start(microphoneConfiguration(), "Planning"));
    ASSERT_FALSE(start->done) << "the start did not reach its recording save";
    // One hung store call shows that the generation save went through and that the start now waits
    // in the second save, not in a capture call.
    ASSERT_EQ(h.store->hungCount(), 1u);
    // The start has not returned yet, so the meeting's id is taken from the capture's generation.
    const SessionID id = h.capture->latest()->identity().sessionID;

    const TranscriptUpdate early = h.update("early words", true);
    // The event must be accepted, or the later search for this final would prove nothing.
    ASSERT_TRUE(h.capture->latest()->emit(CaptureEvent::transcript(early)));
    if (row.streamFails) h.capture->latest()->fail(std::make_exception_ptr(CaptureFailure("The device went away.")));
    h.pump();
    auto stop = h.launch(h.coordinator->stop());
    // Work set going by one release may need another round to finish. The loop is bounded, so a
    // start or stop that stays stuck fails the checks below instead of hanging the test.
    for (int i = 0; i < 3; ++i) {
        h.store->releaseHung();
        h.pump();
    }
    ASSERT_TRUE(start->done);
    ASSERT_TRUE(stop->done);
    EXPECT_FALSE(h.capture->latest()->releasedEarly()) << "the stream was released unread";

    const auto stored = h.store->stored(id);
    ASSERT_TRUE(stored);
    const bool finalStored = std::any_of(stored->segments.begin(), stored->segments.end(),
                                         [&](const TranscriptSegment& s) { return s.id == early.id; });
    // A gap can stand in for the final if it is marked interrupted, has no end and starts no later
    // than the final does. For a final at offset 500, an open gap from 400 covers it and one from
    // 600 does not.
    const bool coveredByGap = std::any_of(stored->gaps.begin(), stored->gaps.end(), [&](const CoverageGap& gap) {
        return gap.reason == CoverageGapReason::interrupted && !gap.endOffsetMicroseconds &&
               gap.startOffsetMicroseconds <= early.startOffsetMicroseconds;
    });
    // Either form is enough for both rows at this point; the row whose stream stays intact must
    // also have the final itself, which is checked further down.
    EXPECT_TRUE(finalStored || coveredByGap) << "the final captured during the start is lost";
    auto after = h.snapshot();
    EXPECT_EQ(after.operation, CoordinatorOperation::idle);
    if (row.streamFails) {
        // Implied by the next line, but gives a clearer message for the worst outcome.
        EXPECT_NE(stored->session.state, SessionState::completed) << "completed after its stream failed";
        EXPECT_EQ(stored->session.state, SessionState::interrupted);
        EXPECT_EQ(after.lastError, "The device went away.");
        // The type of the stop's exception is left open; it only has to throw.
        bool stopFailed = false;
        try {
            stop->get();
        } catch (...) {
            stopFailed = true;
        }
        EXPECT_TRUE(stopFailed) << "the stop reported success for a failed stream";
    } else {
        EXPECT_NO_THROW(stop->get());
        EXPECT_EQ(stored->session.state, SessionState::completed);
        EXPECT_TRUE(finalStored);
        EXPECT_FALSE(after.lastError);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, SessionStartCapturedDuringRecordingSave, ::testing::ValuesIn(capturedRows()),
                         [](const auto& info) { return info.param.first.name + "_" + info.param.second.name; });

// The microphone's detail is appended to the general message. The system audio source cannot start
// either, but its detail is empty and must add nothing, not even a trailing space.
TEST(SessionStart, NotReadyTextJoinsTheDetailsOfSourcesThatCannotStart) {
    SessionHarness h;
    h.capture->setReadiness(CaptureReadiness{
        {SourceReadiness{AudioSourceKind::microphone, ReadinessState::permissionDenied, "Allow the microphone."},
         SourceReadiness{AudioSourceKind::systemAudio, ReadinessState::unavailable, ""}},
        ReadinessState::ready,
        "Recording is not ready."});
    const auto error = failureOf<CoordinatorError>([&] { h.run(h.coordinator->start(bothSourcesConfiguration(), "A")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Recording is not ready. Allow the microphone.");
    // The refused start still leaves a meeting behind, marked failed.
    EXPECT_EQ(h.snapshot().active->session.state, SessionState::failed);
}

TEST(SessionStart, RecoveryNeedsAnInterruptedMeetingAndNeverWritesIt) {
    SessionHarness h;
    SessionRecord completed(SessionID::make(), "Old", Date{1}, microphoneConfiguration(), std::nullopt);
    completed.state = SessionState::completed;
    h.store->seed(MeetingSnapshot{completed, {}, {}, {}, {}});
    // A known meeting in the wrong state is refused by the coordinator's own error, while the
    // unknown id below ends in the store's RepositoryError.
    EXPECT_EQ(failureOf<CoordinatorError>([&] {
                  h.run(h.coordinator->startRecovery(completed.id, microphoneConfiguration(), "Again"));
              }),
              CoordinatorError::invalidState());
    EXPECT_TRUE(failureOf<RepositoryError>([&] {
        h.run(h.coordinator->startRecovery(SessionID::make(), microphoneConfiguration(), "Again"));
    }));
    // The copy differs only in id and state. The new id keeps it apart from the completed meeting
    // in the store, and the state is what lets the recovery through.
    SessionRecord interrupted = completed;
    interrupted.id = SessionID::make();
    interrupted.state = SessionState::interrupted;
    h.store->seed(MeetingSnapshot{interrupted, {}, {}, {}, {}});
    h.run(h.coordinator->startRecovery(interrupted.id, microphoneConfiguration(), "Again"));
    auto now = h.snapshot();
    EXPECT_EQ(now.active->session.recoveryOfSessionID, interrupted.id);
    // The whole session record is compared, so a changed field would show. The link between the
    // two meetings is held by the new one.
    EXPECT_EQ(h.store->stored(interrupted.id)->session, interrupted);
}

} // namespace
} // namespace nimbra::testing::sessionstarttest

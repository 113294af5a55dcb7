// Edits of saved meetings through the session coordinator, over the cloud
// meeting store, the real workspace client and the workspace server (and
// once over the plain store stand-in): what the store keeps, what the
// coordinator publishes, and what a failed or refused edit leaves behind in
// the work gate and on its command.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <limits>

#include "application/session/SessionCoordinator.hpp"
#include "application/session/SessionMutation.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "persistence/meetings/MeetingOperationsSupport.hpp"
#include "support/session/FakeSessionPeers.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

// Unsigned arithmetic wraps, so this value plus 1 is 0. The tests use it for a meeting or a
// segment that has no next revision to give.
constexpr std::uint64_t largestRevision = std::numeric_limits<std::uint64_t>::max();

// As `ending`, naming the coordinator's own refusals too.
std::string editEnding(const std::exception_ptr& failure) {
    // Rethrowing is how the dynamic type is recovered from the pointer. A null pointer throws
    // nothing, and a failure that is not a CoordinatorError falls into the empty catch-all. Both
    // then reach `ending` with the pointer unchanged.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const CoordinatorError& error) {
        if (error.code() == CoordinatorError::Code::busy) return "coordinator busy";
        return "coordinator: " + error.description();
    } catch (...) {
    }
    return ending(failure);
}

// Reads the failure and ignores the value, so an edit that returns something and one that returns
// nothing are named alike.
template <class T>
std::string editEnding(const Outcome<T>& outcome) {
    return editEnding(outcome.failure);
}

// Fixture whose coordinator, fake capture service and hand-made commands share one work gate,
// which is why a test can read leases and unresolved writes from `gate_` whoever caused them. A
// test has to call `useCloudStore` (or `usePlainStore` in the derived fixture) first, because the
// other helpers dereference `coordinator_`.
class SessionEditTest : public MeetingOperationsTest {
protected:
    ~SessionEditTest() override {
        // Runs while the capture service, clock, gate and executor still exist, since members and
        // bases are destroyed after this body. The null check covers a test that ended before
        // choosing a store. The outcome is dropped because a test may already have stopped or
        // broken the session.
        if (coordinator_) (void)attempt(coordinator_->shutdown());
        coordinator_.reset();
    }

    // A coordinator with recording reliability over the cloud store.
    Store useCloudStore() {
        Store s = makeStore(Profile::recordingReliabilityV1);
        // The gate passed here must be the one `capture_` was built with and the tests prepare
        // commands on. The store is returned as well, so that a test can plant meetings in it or
        // call it without the coordinator.
        coordinator_ = SessionCoordinator::make(executor(), s.store, capture_, SessionClock(sessionClock_), gate_,
                                                Profile::recordingReliabilityV1);
        return s;
    }

    CoordinatorSnapshot snapshot() { return run(coordinator_->snapshot()); }

    // Starts a recording through the coordinator; its meeting's id.
    SessionID startRecording(std::optional<SessionID> recoveryOf = std::nullopt) {
        const CaptureConfiguration configuration{{AudioSourceKind::microphone}, "en-US", 1.0};
        // With an id the recording continues that interrupted meeting and links to it. Without one
        // it is an ordinary start. Either way a failure throws here, so the `active` read below is
        // reached after a successful start.
        auto started = recoveryOf ? attempt(coordinator_->startRecovery(*recoveryOf, configuration, "Weekly sync"))
                                  : attempt(coordinator_->start(configuration, "Weekly sync"));
        if (!started.succeeded()) throw std::runtime_error("start failed: " + editEnding(started));
        return snapshot().active->session.id;
    }

    // One final segment on the running generation, once it is published.
    SegmentID say(const std::string& text) {
        // Needs a running recording: both the generation and, further down, `current.active` are
        // dereferenced unchecked.
        auto generation = capture_->latest();
        TranscriptUpdate update;
        update.id = SegmentID::make();
        update.identity = generation->identity();
        // The counter is raised before use, so the first segment runs from 1,000,000 to 1,900,000
        // microseconds after the generation's start and the second from 2,000,000 to 2,900,000.
        // Segments of one generation therefore do not overlap.
        update.startOffsetMicroseconds = generation->identity().startOffsetMicroseconds + ++spoken_ * 1'000'000;
        update.endOffsetMicroseconds = update.startOffsetMicroseconds + 900'000;
        update.text = text;
        update.isFinal = true;
        sessionClock_->advance(1s);
        generation->emit(CaptureEvent::transcript(update));
        // Emitting does not wait for the coordinator, so the snapshot is polled for up to 1500
        // times 10 ms, about 15 seconds of wall time. The manual clock plays no part in this wait.
        // Returning after publication lets a caller edit the segment straight away.
        for (int i = 0; i < 1500; ++i) {
            const auto current = snapshot();
            for (const auto& segment : current.active->segments) {
                if (segment.id == update.id) return update.id;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the segment was never published");
    }

    // The writes (puts and deletes) the server saw from `first` on.
    std::size_t writesFrom(std::size_t first) {
        std::size_t writes = 0;
        // The whole `||` expression is evaluated before the addition, so a put or a delete adds 1
        // and other actions add 0. Reads can thus happen during an edit without upsetting the
        // expected count.
        for (const auto& action : actionsFrom(first)) writes += action == "put" || action == "delete";
        return writes;
    }

    // The meeting's document is a tombstone.
    bool meetingDeleted(SessionID id) {
        // A missing row gives false too, so a true result proves that the document was stored and
        // then deleted, not that it was never there.
        const auto row = stored(MeetingDocuments::meetingDocumentID(id));
        return row && row->deleted;
    }

    // Covers the whole gate, not one command, so an issue left over from an earlier step of the
    // test would show up here as an extra entry.
    std::vector<AcceptedWriteState> unresolvedStates() {
        std::vector<AcceptedWriteState> states;
        for (const auto& issue : gate_->snapshot().unresolvedWrites) states.push_back(issue.state);
        return states;
    }

    // Built with the inherited `gate_`, which exists before this initialiser runs because bases
    // are constructed first.
    std::shared_ptr<testing::FakeAdmittedCaptureService> capture_ =
        std::make_shared<testing::FakeAdmittedCaptureService>(gate_);
    std::shared_ptr<ManualClock> sessionClock_ =
        std::make_shared<ManualClock>(Date{800000000.0}, HostInstant{std::chrono::seconds(100)});
    // Null until a test picks its store.
    std::shared_ptr<SessionCoordinator> coordinator_;
    // Counts the calls of `say` over the whole test. It is not reset for a new recording, so later
    // offsets just start further in.
    std::int64_t spoken_ = 0;
};

// The rows form a chain: each rename starts from the title the row before it left, so whether a
// row writes depends on its place in the list.
TEST_F(SessionEditTest, ARenameStoresTheNormalisedTitleAndAnUnchangedOneWritesNothing) {
    Store s = useCloudStore();
    const SessionID id = startRecording();
    // The stopped meeting stays in the coordinator's snapshot as `active`, which is what lets the
    // loop compare the published title with the stored one.
    ASSERT_TRUE(attempt(coordinator_->stop()).succeeded());

    // "e" + U+0301 is one character of three bytes.
    std::string accented;
    // This makes 750 bytes. The expected cut after 200 characters falls at byte 600, whereas
    // counting bytes or code points would cut elsewhere.
    for (int i = 0; i < 250; ++i) accented += "e\xCC\x81";
    struct Row {
        const char* name;
        std::string title;
        std::string stored;
        bool writes;
    };
    // The two accent rows show that titles are compared by what they spell, not by their bytes:
    // the decomposed form counts as unchanged and the precomposed bytes stay stored. The last row
    // shows that storing does not recompose, as its decomposed bytes are expected back as given.
    const std::vector<Row> rows{
        {"blanks at both ends are trimmed", "  \t Q3 plan \n", "Q3 plan", true},
        {"the same title with other blanks", " Q3 plan  ", "Q3 plan", false},
        {"a precomposed accent", "Caf\xC3\xA9", "Caf\xC3\xA9", true},
        {"the same title decomposed", "Cafe\xCC\x81 ", "Caf\xC3\xA9", false},
        {"blanks and line breaks only", " \n\t \r\n", "Untitled meeting", true},
        {"blanks again", "   ", "Untitled meeting", false},
        {"250 characters keep their first 200", std::string(250, 'x'), std::string(200, 'x'), true},
        {"250 accented characters cut at a character", accented, accented.substr(0, 600), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both baselines are taken afresh for every row, so the checks below measure this rename
        // alone.
        const std::uint64_t revision = snapshot().revision;
        const std::size_t first = exchangeCount();
        auto renamed = attempt(coordinator_->rename(id, row.title));
        ASSERT_TRUE(renamed.succeeded()) << editEnding(renamed);
        EXPECT_EQ(writesFrom(first), row.writes ? 1u : 0u);
        EXPECT_EQ(storedMeeting(id).session.title, row.stored);
        const auto shown = snapshot();
        EXPECT_EQ(shown.active->session.title, row.stored);
        EXPECT_EQ(shown.revision, revision + (row.writes ? 1 : 0)) << "a snapshot only for a stored change";
        EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
        EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    }

    // Over the limit: refused before anything is admitted or read.
    const std::size_t first = exchangeCount();
    EXPECT_EQ(editEnding(attempt(coordinator_->rename(id, std::string(16'385, 'y')))), "invalidCheckpoint");
    EXPECT_EQ(exchangeCount(), first);
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    // The size limit applies to the text as passed in, before the cut to 200 characters. At 16,384
    // the rename is accepted and shortened, and one more is refused outright.
    EXPECT_TRUE(attempt(coordinator_->rename(id, std::string(16'384, 'y'))).succeeded());
    EXPECT_EQ(storedMeeting(id).session.title, std::string(200, 'y'));
}

// Works on a planted meeting that the coordinator has not recorded itself, so the edits have to go
// through the store's copy. Segment 1 is corrected and segment 0 serves as the control.
TEST_F(SessionEditTest, CorrectionsTakeTheNextRevisionAndRaiseTheTranscriptRevisionOnce) {
    Store s = useCloudStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('2'), 700000000, SessionState::completed, 2);
    plant(s, meeting);
    const SessionID id = meeting.session.id;
    const TranscriptSegment segment = meeting.segments[1];
    const std::uint64_t revision = meeting.session.transcriptRevision;

    struct Row {
        const char* name;
        std::string text;
        bool writes;
        std::vector<std::uint64_t> revisions; // of the segment's corrections afterwards
    };
    // A correction is compared with the text now in force, not with the recognised one. That is
    // why repeating "We ship on Monday." writes nothing, while going back to the recognised text
    // appends a third correction instead of removing the first two.
    const std::vector<Row> rows{
        {"the first correction", "We ship on Friday.", true, {1}},
        {"the next one", "We ship on Monday.", true, {1, 2}},
        {"the text it already has", "We ship on Monday.", false, {1, 2}},
        {"back to the recognised text", segment.recognizedText, true, {1, 2, 3}},
    };
    std::uint64_t writes = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t first = exchangeCount();
        auto corrected = attempt(coordinator_->correctTranscript(id, segment.id, row.text));
        ASSERT_TRUE(corrected.succeeded()) << editEnding(corrected);
        EXPECT_EQ(writesFrom(first), row.writes ? 1u : 0u);
        // Running total of the expected writes: after the four rows it is 1, 2, 2 and 3, and the
        // meeting's transcript revision must have risen by exactly that much.
        writes += row.writes;
        const MeetingSnapshot stored = storedMeeting(id);
        EXPECT_EQ(stored.session.transcriptRevision, revision + writes);
        const TranscriptSegment& after = stored.segments[1];
        // Guards the index: the checks that follow mean nothing if the store has put another
        // segment in this place.
        ASSERT_EQ(after.id, segment.id);
        std::vector<std::uint64_t> revisions;
        for (const auto& correction : after.corrections) revisions.push_back(correction.revision);
        EXPECT_EQ(revisions, row.revisions);
        EXPECT_EQ(after.text(), row.text);
        EXPECT_EQ(after.recognizedText, segment.recognizedText);
        EXPECT_EQ(stored.segments[0], meeting.segments[0]) << "the other segment is untouched";
    }

    // A segment the meeting does not have: refused, nothing written, no issue.
    auto command = PreparedSessionMutation::make(
        id, PreparedSessionMutation::Correction{SegmentID::make(), "Anything"}, gate_);
    const std::size_t first = exchangeCount();
    EXPECT_EQ(editEnding(attempt(coordinator_->executeSessionMutation(command))), "invalidCheckpoint");
    EXPECT_EQ(writesFrom(first), 0u);
    // A null issue means the refusal came before a write was accepted. An edit that fails later
    // leaves one, as the lost-reply test shows.
    EXPECT_TRUE(command->writeIssue() == nullptr);
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

TEST_F(SessionEditTest, EditsOfTheRecordingMeetingArePublishedAndKeptByItsLaterCheckpoints) {
    Store s = useCloudStore();
    const SessionID id = startRecording();
    const SegmentID spoken = say("we ship on friday");
    // Taken after the first segment is published, so the later sums leave that segment out.
    const std::uint64_t revision = snapshot().active->session.transcriptRevision;

    ASSERT_TRUE(attempt(coordinator_->rename(id, "Launch review")).succeeded());
    EXPECT_EQ(snapshot().active->session.title, "Launch review");
    ASSERT_TRUE(attempt(coordinator_->correctTranscript(id, spoken, "We ship on Friday.")).succeeded());
    const auto shown = snapshot();
    // The rename before it does not count towards the transcript revision. The single step comes
    // from the correction.
    EXPECT_EQ(shown.active->session.transcriptRevision, revision + 1);
    EXPECT_EQ(shown.active->segments.back().text(), "We ship on Friday.");
    EXPECT_EQ(shown.active->session.state, SessionState::recording);

    // The recording goes on over the edited record.
    const SegmentID later = say("and then the retro");

    // While the stop is under way, an edit is refused.
    capture_->script(testing::FakeCaptureCall::stop, testing::FakeCall::hang());
    // Launched without waiting, because the stop cannot finish until `releaseHung` is called
    // below. Waiting for it here would block the test.
    auto stopping = start(coordinator_->stop());
    for (int i = 0; i < 1500 && capture_->hungCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(capture_->hungCount(), 1u);
    EXPECT_EQ(snapshot().operation, CoordinatorOperation::stopping);
    const std::size_t first = exchangeCount();
    EXPECT_EQ(editEnding(attempt(coordinator_->rename(id, "Too early"))), "coordinator busy");
    EXPECT_EQ(writesFrom(first), 0u);
    capture_->releaseHung();
    ASSERT_TRUE(outcomeOf<void>(stopping).succeeded());
    const MeetingSnapshot stored = storedMeeting(id);
    EXPECT_EQ(stored.session.title, "Launch review");
    EXPECT_EQ(stored.session.state, SessionState::completed);
    // One step for the correction and one for the second spoken segment. Neither the rename nor
    // the stop adds any.
    EXPECT_EQ(stored.session.transcriptRevision, revision + 2);
    ASSERT_EQ(stored.segments.size(), 2u);
    EXPECT_EQ(stored.segments[0].text(), "We ship on Friday.");
    EXPECT_EQ(stored.segments[1].id, later);
}

// Contrasts two ways in: `executeSessionMutation` runs just the prepared command, while
// `deleteSession` may stop the recording before deleting.
TEST_F(SessionEditTest, DeletingTheRecordingMeetingStopsItFirstAndThenForgetsIt) {
    Store s = useCloudStore();
    const SessionID id = startRecording();
    (void)say("a few words");

    // The admitted command alone refuses a running meeting.
    auto command = PreparedSessionMutation::make(id, PreparedSessionMutation::Delete{}, gate_);
    std::size_t first = exchangeCount();
    EXPECT_EQ(editEnding(attempt(coordinator_->executeSessionMutation(command))), "coordinator busy");
    EXPECT_EQ(writesFrom(first), 0u);
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording);
    EXPECT_EQ(capture_->callCount(testing::FakeCaptureCall::stop), 0u);

    // The plain entry point stops it, completed, and then deletes it.
    const std::uint64_t revision = snapshot().revision;
    first = exchangeCount();
    auto deleted = attempt(coordinator_->deleteSession(id));
    ASSERT_TRUE(deleted.succeeded()) << editEnding(deleted);
    EXPECT_EQ(capture_->callCount(testing::FakeCaptureCall::stop), 1u);
    const auto actions = actionsFrom(first);
    ASSERT_FALSE(actions.empty());
    // The stop's own saves may come before it, so just the last action is fixed. A put after the
    // delete would mean that a late checkpoint had written to a deleted meeting.
    EXPECT_EQ(actions.back(), "delete");
    EXPECT_TRUE(meetingDeleted(id));
    const auto shown = snapshot();
    EXPECT_FALSE(shown.active.has_value());
    EXPECT_TRUE(shown.provisional.empty());
    EXPECT_TRUE(shown.sources.empty());
    // Compared with "greater than" because the stop can publish snapshots of its own before the
    // one that clears the meeting.
    EXPECT_GT(shown.revision, revision);
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    // The lock must be free again, or the next edit would wait for it.
    EXPECT_TRUE(run(coordinator_->mutationLockFreeForTesting()));
}

TEST_F(SessionEditTest, DeletingTheLastShownMeetingClearsItAndARecoveredOneLosesOnlyItsLink) {
    Store s = useCloudStore();
    // The last meeting shown, completed.
    const SessionID shownID = startRecording();
    ASSERT_TRUE(attempt(coordinator_->stop()).succeeded());
    std::uint64_t revision = snapshot().revision;
    ASSERT_TRUE(attempt(coordinator_->deleteSession(shownID)).succeeded());
    // The count of 1 comes from the explicit stop above. A completed meeting is deleted without
    // calling the capture service again.
    EXPECT_EQ(capture_->callCount(testing::FakeCaptureCall::stop), 1u) << "nothing more to stop";
    EXPECT_FALSE(snapshot().active.has_value());
    EXPECT_EQ(snapshot().revision, revision + 1);
    EXPECT_TRUE(meetingDeleted(shownID));

    // A recording that continues an interrupted meeting: deleting the
    // interrupted one clears the link in memory and nothing else.
    const MeetingSnapshot interrupted = meetingAt(sessionStartingWith('3'), 700000000, SessionState::interrupted);
    plant(s, interrupted);
    const SessionID recovery = startRecording(interrupted.session.id);
    // Makes sure the link exists first, as its absence after the delete would otherwise prove
    // nothing.
    ASSERT_EQ(snapshot().active->session.recoveryOfSessionID, interrupted.session.id);
    revision = snapshot().revision;
    ASSERT_TRUE(attempt(coordinator_->deleteSession(interrupted.session.id)).succeeded());
    const auto shown = snapshot();
    ASSERT_TRUE(shown.active.has_value());
    EXPECT_EQ(shown.active->session.id, recovery);
    EXPECT_EQ(shown.active->session.state, SessionState::recording);
    EXPECT_FALSE(shown.active->session.recoveryOfSessionID.has_value());
    EXPECT_EQ(shown.revision, revision + 1);
    EXPECT_TRUE(meetingDeleted(interrupted.session.id));
    EXPECT_EQ(capture_->callCount(testing::FakeCaptureCall::stop), 1u) << "the recording was not stopped";

    // A delete of a meeting the coordinator does not hold changes nothing in it.
    const MeetingSnapshot other = meetingAt(sessionStartingWith('4'), 700000000);
    plant(s, other);
    revision = snapshot().revision;
    ASSERT_TRUE(attempt(coordinator_->deleteSession(other.session.id)).succeeded());
    EXPECT_EQ(snapshot().revision, revision);
    // Stopping at the end shows that the recording still saves normally after both deletes, and
    // that its link to a deleted meeting does not get in the way.
    ASSERT_TRUE(attempt(coordinator_->stop()).succeeded());
    EXPECT_EQ(storedMeeting(recovery).session.state, SessionState::completed);
}

TEST_F(SessionEditTest, ALostReplyLeavesTheCommandsIssueUntilTheNextEditConfirmsIt) {
    Store s = useCloudStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('5'), 700000000);
    plant(s, meeting);
    const SessionID id = meeting.session.id;

    // After the edit's read and the write's own, the rename lands, but neither its reply nor a
    // read-back arrives.
    auto command = PreparedSessionMutation::make(id, PreparedSessionMutation::Rename{"Lost rename"}, gate_);
    // Faults are used up in order. The two gets delayed by 0 ms change nothing but take the places
    // of the two reads before the write, so that the closing faults meet the put and the two
    // read-back attempts. An extra read in the edit would shift the script and need another entry
    // here.
    server().scriptFaults({WorkspaceFault::delayed("get", 0ms), WorkspaceFault::delayed("get", 0ms),
                           WorkspaceFault::closeAfterApplying("put"),
                           WorkspaceFault::closeBeforeApplying("get"), WorkspaceFault::closeBeforeApplying("get")});
    auto lost = attempt(coordinator_->executeSessionMutation(command));
    EXPECT_EQ(editEnding(lost), "outcomeUnknown");
    server().clearFaults();
    EXPECT_EQ(storedMeeting(id).session.title, "Lost rename") << "it did land";
    EXPECT_EQ(snapshot().revision, 0u) << "nothing published";
    // Held across the next edit on purpose: the same object is asked again below and must have
    // changed from unresolved to settled.
    auto issue = command->writeIssue();
    ASSERT_NE(issue, nullptr);
    EXPECT_TRUE(issue->isUnresolved());
    EXPECT_EQ(issue->sessionID(), id);
    EXPECT_EQ(unresolvedStates(), std::vector<AcceptedWriteState>{AcceptedWriteState::outcomeUnknown});
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty()) << "the receipt is finished";
    EXPECT_TRUE(run(coordinator_->mutationLockFreeForTesting()));
    // Claimed once: the same command cannot run again.
    EXPECT_FALSE(attempt(coordinator_->executeSessionMutation(command)).succeeded());

    // The next edit of the meeting settles the lost one first.
    ASSERT_TRUE(attempt(coordinator_->correctTranscript(id, meeting.segments[0].id, "Corrected")).succeeded());
    EXPECT_FALSE(issue->isUnresolved());
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    const MeetingSnapshot stored = storedMeeting(id);
    EXPECT_EQ(stored.session.title, "Lost rename");
    EXPECT_EQ(stored.segments[0].text(), "Corrected");
}

TEST_F(SessionEditTest, ACorrectionWithNoRevisionLeftIsRefusedBeforeAnyWrite) {
    Store s = useCloudStore();
    struct Row {
        const char* name;
        std::uint64_t transcriptRevision;
        std::optional<std::uint64_t> correctionRevision;
    };
    // The two counters run out independently. In the second row the meeting could still go from 5
    // to 6, yet the segment's correction has no successor, and that alone must refuse the edit.
    const std::vector<Row> rows{
        {"the meeting's revision at the largest value", largestRevision, std::nullopt},
        {"the segment's correction at the largest value", 5, largestRevision},
        {"both", largestRevision, largestRevision},
    };
    // Advances with each row, so the meetings get ids starting with 6, 7 and 8 and do not collide
    // in the one store.
    char first = '6';
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MeetingSnapshot meeting = meetingAt(sessionStartingWith(first++), 700000000);
        meeting.session.transcriptRevision = row.transcriptRevision;
        if (row.correctionRevision) {
            // The segments are copied out, changed and assigned back as a whole.
            std::vector<TranscriptSegment> segments = meeting.segments.items();
            segments[0].corrections.push_back({UUID::random(), "Stored fix", *row.correctionRevision, Date{700000100}});
            meeting.segments = std::move(segments);
        }
        plant(s, meeting);
        const SessionID id = meeting.session.id;
        const SegmentID segmentID = meeting.segments[0].id;

        auto command = PreparedSessionMutation::make(
            id, PreparedSessionMutation::Correction{segmentID, "Another fix"}, gate_);
        const std::size_t before = exchangeCount();
        EXPECT_EQ(editEnding(attempt(coordinator_->executeSessionMutation(command))), "invalidCheckpoint");
        EXPECT_EQ(writesFrom(before), 0u);
        EXPECT_TRUE(command->writeIssue() == nullptr) << "no write was accepted";
        EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
        // Stored meetings come back in the policy's order, so the expected value is sorted
        // likewise before the whole records are compared.
        EXPECT_EQ(storedMeeting(id), CloudMeetingPolicy::sorted(meeting));

        // The store's claim computes the same revisions: a checkpoint that
        // wrapped them to 0 is refused before it is sent.
        auto direct = PreparedSessionMutation::make(
            id, PreparedSessionMutation::Correction{segmentID, "Another fix"}, gate_);
        // Goes through the steps by hand, without the coordinator: claim the command, read the
        // meeting under the receipt, freeze what was read as the baseline, accept the write, then
        // save. The order matters, since the store judges the checkpoint against that baseline.
        auto receipt = direct->claim(gate_);
        auto read = attempt(s.store->loadMutationSession(receipt));
        ASSERT_TRUE(read.succeeded() && read.value->has_value());
        receipt->freezeBaseline(**read.value);
        SessionCheckpoint wrapped;
        wrapped.session = meeting.session;
        // In the first row this wraps to 0 while the correction gets revision 1. In the second it
        // is a valid 6 and the correction wraps to 0. In the third both are 0.
        wrapped.session.transcriptRevision = row.transcriptRevision + 1;
        TranscriptSegment segment = meeting.segments[0];
        const std::uint64_t highest = row.correctionRevision.value_or(0);
        segment.corrections.push_back({UUID::random(), "Another fix", highest + 1, Date{700000200}});
        wrapped.segments.push_back(segment);
        receipt->acceptWrite();
        // Counted after the read above, so the equality below rules out any exchange during the
        // save, reads included.
        const std::size_t sent = exchangeCount();
        EXPECT_EQ(editEnding(attempt(s.store->saveSessionMutation(wrapped, receipt))), "invalidCheckpoint");
        EXPECT_EQ(exchangeCount(), sent);
        receipt->finish();
        // The write was accepted before the store refused it, so the test settles the command's
        // issue itself. Otherwise it could remain in the shared gate and disturb the next row.
        direct->resolveWriteIssueByOwner();
        EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    }
}

// Same fixture over a store without the cloud protocol and without a profile. This coordinator
// gets its own capture service, not `capture_`, so `say` would not reach it.
class PlainStoreEditTest : public SessionEditTest {
protected:
    std::shared_ptr<testing::FakeMeetingStore> usePlainStore() {
        auto store = std::make_shared<testing::FakeMeetingStore>();
        coordinator_ = SessionCoordinator::make(executor(), store, std::make_shared<testing::FakeCaptureService>(),
                                                SessionClock(sessionClock_), gate_, std::nullopt);
        return store;
    }
};

TEST_F(PlainStoreEditTest, ThePlainStoreIsReadAndWrittenByIdAndTheCoordinatorAcknowledges) {
    auto store = usePlainStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('a'), 700000000, SessionState::completed, 2);
    store->seed(meeting);
    const SessionID id = meeting.session.id;
    const SegmentID segmentID = meeting.segments[0].id;

    ASSERT_TRUE(attempt(coordinator_->rename(id, " Plain title ")).succeeded());
    ASSERT_TRUE(attempt(coordinator_->rename(id, "Plain title")).succeeded());
    ASSERT_TRUE(attempt(coordinator_->correctTranscript(id, segmentID, "One")).succeeded());
    ASSERT_TRUE(attempt(coordinator_->correctTranscript(id, segmentID, "Two")).succeeded());
    const std::string key = id.description();
    // Four edits make seven calls: the second rename finds " Plain title " already stored as
    // "Plain title" and ends after its load, while the other three load and then save.
    const std::vector<std::string> expectedLog{"load " + key, "save " + key, "load " + key, "load " + key,
                                               "save " + key, "load " + key, "save " + key};
    EXPECT_EQ(store->log(), expectedLog);
    MeetingSnapshot stored = *store->stored(id);
    EXPECT_EQ(stored.session.title, "Plain title");
    EXPECT_EQ(stored.session.transcriptRevision, meeting.session.transcriptRevision + 2);
    ASSERT_EQ(stored.segments[0].corrections.size(), 2u);
    EXPECT_EQ(stored.segments[0].corrections[0].revision, 1u);
    EXPECT_EQ(stored.segments[0].corrections[1].revision, 2u);
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty()) << "acknowledged by the coordinator";
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());

    // A failed save is passed on unchanged and leaves the command's issue.
    store->script(testing::FakeStoreCall::save,
                  testing::FakeCall::fail(CloudWorkspaceError(CloudWorkspaceError::Code::unavailable)));
    auto command = PreparedSessionMutation::make(id, PreparedSessionMutation::Rename{"Unconfirmed"}, gate_);
    EXPECT_EQ(editEnding(attempt(coordinator_->executeSessionMutation(command))), "unavailable");
    ASSERT_NE(command->writeIssue(), nullptr);
    EXPECT_TRUE(command->writeIssue()->isUnresolved());
    // The caller sees "unavailable", but the gate records the write as of unknown outcome, because
    // a failed save does not prove that nothing was stored.
    EXPECT_EQ(unresolvedStates(), std::vector<AcceptedWriteState>{AcceptedWriteState::outcomeUnknown});
    // Nothing else in this test confirms the failed rename, so its owner settles it here. The
    // later checks for an empty list depend on that.
    command->resolveWriteIssueByOwner();
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());

    // A missing meeting.
    EXPECT_EQ(editEnding(attempt(coordinator_->rename(SessionID::make(), "Nobody"))), "sessionNotFound");

    // The revision at the largest value, through the plain store too.
    MeetingSnapshot full = meetingAt(sessionStartingWith('b'), 700000000);
    full.session.transcriptRevision = largestRevision;
    store->seed(full);
    // Earlier steps have already saved through this store, so the refusal is shown by an unchanged
    // count and not by a count of zero.
    const std::size_t saves = store->callCount(testing::FakeStoreCall::save);
    EXPECT_EQ(editEnding(attempt(coordinator_->correctTranscript(full.session.id, full.segments[0].id, "x"))),
              "invalidCheckpoint");
    EXPECT_EQ(store->callCount(testing::FakeStoreCall::save), saves);
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());

    ASSERT_TRUE(attempt(coordinator_->deleteSession(id)).succeeded());
    EXPECT_FALSE(store->stored(id).has_value());
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
}

// Covers two moments of cancellation, before any work and during the read. Both must end without a
// save, a held lease or a held lock.
TEST_F(PlainStoreEditTest, ACancelledEditEndsAtItsChecksAndReadsNothing) {
    auto store = usePlainStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('c'), 700000000);
    store->seed(meeting);
    const SessionID id = meeting.session.id;

    // Cancelled before the lock.
    CancellationToken cancelled;
    cancelled.cancel();
    auto command = PreparedSessionMutation::make(id, PreparedSessionMutation::Rename{"Never"}, gate_);
    EXPECT_EQ(editEnding(attempt(coordinator_->executeSessionMutation(command, cancelled))), "cancellation");
    EXPECT_TRUE(store->log().empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty()) << "claimed and finished";
    EXPECT_TRUE(command->writeIssue() == nullptr);

    // Cancelled while the meeting is read: the read is the last check.
    store->script(testing::FakeStoreCall::load, testing::FakeCall::hang());
    CancellationToken token;
    auto pending = start(coordinator_->rename(id, "Too late", token));
    for (int i = 0; i < 1500 && store->hungCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(store->hungCount(), 1u);
    // Cancel first, then release: with the order reversed the load could return and the edit go on
    // to its save before the token was set.
    token.cancel();
    store->releaseHung();
    EXPECT_EQ(editEnding(outcomeOf<void>(pending)), "cancellation");
    EXPECT_EQ(store->callCount(testing::FakeStoreCall::save), 0u);
    EXPECT_EQ(store->stored(id)->session.title, meeting.session.title);
    EXPECT_TRUE(run(coordinator_->mutationLockFreeForTesting()));
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

} // namespace
} // namespace nimbra::storetest

// Recovering meetings an earlier run left recording, over the real
// workspace: the recovery offsets, the meetings left alone, and damaged
// documents skipped without stopping the pass.

#include <filesystem>

#include "adapters/workspace/LocalWriterIdentity.hpp"
#include "foundation/AtomicFileWriter.hpp"
#include "foundation/json/Json.hpp"
#include "persistence/meetings/MeetingOperationsSupport.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t second = 1'000'000;

CaptureGenerationRecord generation(SessionID id, std::int64_t sequence, std::int64_t start,
                                   std::optional<std::int64_t> end, GenerationID genID = testing::generationA) {
    CaptureGenerationRecord g(genID, id, sequence, start);
    g.endOffsetMicroseconds = end;
    return g;
}

TranscriptSegment segmentEnding(SessionID id, unsigned n, std::int64_t end) {
    TranscriptSegment s = testing::segment(n);
    s.sessionID = id;
    s.startOffsetMicroseconds = end - 500'000;
    s.endOffsetMicroseconds = end;
    return s;
}

CoverageGap openGap(SessionID id, unsigned n, std::int64_t start) {
    CoverageGap g = testing::gap(n);
    g.sessionID = id;
    g.startOffsetMicroseconds = start;
    g.endOffsetMicroseconds.reset();
    return g;
}

// A meeting a crashed run left recording.
MeetingSnapshot leftRecording(SessionID id, std::vector<CaptureGenerationRecord> generations,
                              std::vector<TranscriptSegment> segments, std::vector<CoverageGap> gaps) {
    MeetingSnapshot meeting = meetingWith(0, id, SessionState::recording);
    meeting.generations = std::move(generations);
    meeting.session.transcriptRevision = segments.size();
    meeting.segments = std::move(segments);
    meeting.gaps = std::move(gaps);
    return CloudMeetingPolicy::sorted(meeting);
}

class MeetingRecoveryTest : public MeetingOperationsTest {
protected:
    // Documents an earlier run wrote: planted by another activation whose
    // leases then lapse on the server's clock.
    void plantByEarlierRun(const std::vector<std::function<void(const Store&)>>& plants) {
        auto [client, scope] = signedInClient();
        Store earlier{client, scope, nullptr};
        for (const auto& plantOne : plants) plantOne(earlier);
        clock_.advance(91s);
    }

    const Date recoveredAt{700009999.0};
};

TEST_F(MeetingRecoveryTest, InterruptedMeetingsEndAtTheirRecoveryOffset) {
    struct Row {
        const char* name;
        MeetingSnapshot meeting;
        std::int64_t offset;
        std::vector<std::optional<std::int64_t>> generationEnds; // by sequence, after recovery
    };
    const GenerationID later{UUID::random()};
    const SessionID a = sessionStartingWith('1'), b = sessionStartingWith('2'), c = sessionStartingWith('3'),
                    d = sessionStartingWith('4');
    std::vector<Row> rows{
        {"an open run ends where its last segment ends",
         leftRecording(a, {generation(a, 0, 5 * second, std::nullopt)}, {segmentEnding(a, 0, 9 * second)}, {}),
         9 * second, {9 * second}},
        {"an open gap after every segment sets the offset",
         leftRecording(b, {generation(b, 0, 0, 2 * second)}, {segmentEnding(b, 0, 1'900'000)},
                       {openGap(b, 0, 4 * second)}),
         4 * second, {2 * second}},
        {"an empty meeting gets offset zero", leftRecording(c, {}, {}, {}), 0, {}},
        {"closed runs keep their ends; only open ones get the offset",
         leftRecording(d, {generation(d, 0, 0, 3 * second), generation(d, 1, 6 * second, std::nullopt, later)},
                       {segmentEnding(d, 0, 6'500'000)}, {}),
         6'500'000, {3 * second, 6'500'000}},
    };
    std::vector<std::function<void(const Store&)>> plants;
    for (const auto& row : rows) plants.push_back([&, meeting = row.meeting](const Store& s) { plant(s, meeting); });
    // One more that another live writer still records: skipped.
    plantByEarlierRun(plants);
    auto [liveClient, liveScope] = signedInClient();
    const MeetingSnapshot live = meetingWith(1, sessionStartingWith('5'));
    plant({liveClient, liveScope, nullptr}, live);

    Store s = makeStore();
    // And one this store records itself: neither leased nor read.
    const MeetingSnapshot own = meetingWith(1, sessionStartingWith('6'));
    run(s.store->createSession(own));
    const std::size_t first = server().exchangeCount();

    auto outcome = attempt(s.store->recoverInterruptedSessionsReporting(recoveredAt));
    ASSERT_TRUE(outcome.succeeded()) << ending(outcome);
    EXPECT_EQ(outcome.value->recovered, 4);
    EXPECT_TRUE(outcome.value->skipped.empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const MeetingSnapshot stored = storedMeeting(row.meeting.session.id);
        EXPECT_EQ(stored.session.state, SessionState::interrupted);
        EXPECT_EQ(stored.session.endedAt, recoveredAt);
        // The last checkpoint the meeting's own run saved, not the recovery's time.
        EXPECT_EQ(stored.session.lastDurableCheckpoint, row.meeting.session.lastDurableCheckpoint);
        EXPECT_NE(stored.session.lastDurableCheckpoint, recoveredAt);
        std::vector<std::optional<std::int64_t>> ends;
        for (const auto& g : stored.generations) ends.push_back(g.endOffsetMicroseconds);
        EXPECT_EQ(ends, row.generationEnds);
        EXPECT_EQ(stored.segments.size(), row.meeting.segments.size()) << "every saved segment stays";
        const auto& gaps = stored.gaps.items();
        ASSERT_EQ(gaps.size(), row.meeting.gaps.size() + 1);
        const auto added = std::find_if(gaps.begin(), gaps.end(),
                                        [](const CoverageGap& g) { return g.reason == CoverageGapReason::interrupted; });
        ASSERT_NE(added, gaps.end());
        EXPECT_EQ(added->startOffsetMicroseconds, row.offset);
        EXPECT_FALSE(added->endOffsetMicroseconds.has_value());
        EXPECT_FALSE(added->source.has_value());
        EXPECT_FALSE(this->stored(MeetingDocuments::meetingDocumentID(row.meeting.session.id))->active);
    }
    EXPECT_EQ(storedMeeting(live.session.id).session.state, SessionState::recording);
    EXPECT_EQ(storedMeeting(own.session.id).session.state, SessionState::recording);
    for (const auto& exchange : server().exchangesSince(first)) {
        EXPECT_EQ(exchange.request.body.find(MeetingDocuments::meetingDocumentID(own.session.id)), std::string::npos)
            << "the store's own meeting is not touched: " << exchange.action;
    }
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
}

// A run killed while recording leaves its meeting's lease live for a while.
// The next run of the program on this computer takes the killed run's writer
// ID from the local record, so the meeting is its own to recover at once;
// a meeting another computer records keeps waiting for its lease.
TEST_F(MeetingRecoveryTest, ARestartRightAfterACrashRecoversItsOwnMeetingAtOnce) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("nimbra-writers-" + lowerUUID());
    const std::filesystem::path file = folder / "workspace-writers.json";
    struct RemoveFolder {
        std::filesystem::path folder;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removeFolder{folder};

    // The killed run: its writer ID recorded for a process that is gone (a
    // process id now used by another program, started at another time).
    const LocalWriterIdentity::Run self = LocalWriterIdentity::currentRun();
    const UUID killedWriter = UUID::random();
    {
        LocalWriterIdentity(file).claim(accountA); // makes the folder and file
        json::Object entry;
        entry.add("writerID", killedWriter.lowercaseString())
            .add("pid", std::to_string(self.pid))
            .add("processStart", std::to_string(self.startTicks + 1))
            .add("bootID", self.bootID);
        json::Object writers;
        writers.add(accountA, json::Value(std::move(entry)));
        writeFileAtomically(file, json::write(json::Value(std::move(writers))));
    }
    auto killedClient = makeClient();
    killedClient->setWriterIdentity([killedWriter](const std::string&) { return killedWriter; });
    run(killedClient->activate(accountA));
    const Store killed{killedClient, run(killedClient->currentScope()), nullptr};
    const SessionID ownID = sessionStartingWith('1');
    MeetingSnapshot own = leftRecording(ownID, {generation(ownID, 0, 0, std::nullopt)},
                                        {segmentEnding(ownID, 0, 3 * second)}, {});
    const Date lastSaved{700004321.0};
    own.session.lastDurableCheckpoint = lastSaved;
    plant(killed, own);

    // Another computer records right now.
    auto [otherClient, otherScope] = signedInClient();
    const MeetingSnapshot elsewhere = meetingWith(1, sessionStartingWith('2'));
    plant({otherClient, otherScope, nullptr}, elsewhere);

    // The restart, seconds later: the leases are still live.
    clock_.advance(7s);
    auto restartedClient = makeClient();
    LocalWriterIdentity writers(file);
    restartedClient->setWriterIdentity([&writers](const std::string& subject) { return writers.claim(subject); });
    run(restartedClient->activate(accountA));
    EXPECT_EQ(run(restartedClient->currentScope()).writerID, killedWriter);
    CloudMeetingRepository::Options options;
    options.scope = run(restartedClient->currentScope());
    options.clock = &clock_;
    options.sleep = sleeper_.sleep();
    auto store = CloudMeetingRepository::make(executor(), restartedClient, gate_, std::move(options));
    stores_.push_back(store);

    auto outcome = attempt(store->recoverInterruptedSessionsReporting(recoveredAt));
    ASSERT_TRUE(outcome.succeeded()) << ending(outcome);
    EXPECT_EQ(outcome.value->recovered, 1);
    const MeetingSnapshot recovered = storedMeeting(own.session.id);
    EXPECT_EQ(recovered.session.state, SessionState::interrupted);
    EXPECT_EQ(recovered.session.lastDurableCheckpoint, lastSaved);
    EXPECT_EQ(recovered.segments.size(), 1u);
    EXPECT_EQ(storedMeeting(elsewhere.session.id).session.state, SessionState::recording);

    // A later activation while this run goes on takes a writer ID of its own.
    EXPECT_NE(writers.claim(accountA), killedWriter);
}

TEST_F(MeetingRecoveryTest, DamagedDocumentsAreSkippedReportedAndReleasedWhileGoodOnesRecover) {
    const MeetingSnapshot good1 = leftRecording(sessionStartingWith('2'), {}, {}, {});
    const MeetingSnapshot good2 = leftRecording(sessionStartingWith('9'), {}, {}, {});
    // Listed first, and answered "missing" at its lease, as when it is
    // deleted between the listing and the lease.
    const MeetingSnapshot deleted = leftRecording(sessionStartingWith('0'), {}, {}, {});
    const SessionID futureID = sessionStartingWith('4');
    const SessionID brokenID = sessionStartingWith('6');
    const std::string malformed = "not-a-meeting-id";
    plantByEarlierRun({
        [&](const Store& s) { plant(s, good1); },
        [&](const Store& s) { plant(s, good2); },
        [&](const Store& s) { plant(s, deleted); },
        [&](const Store& s) {
            // A schema this version does not know.
            EncodedDocument encoded = MeetingDocuments::encodeMeeting(leftRecording(futureID, {}, {}, {}));
            encoded.data.replace(encoded.data.find(R"("schemaVersion":1)"), 17, R"("schemaVersion":2)");
            plantRaw(s, Collection::sessions, MeetingDocuments::meetingDocumentID(futureID), encoded.data,
                     encoded.summary, true);
        },
        [&](const Store& s) {
            // A meeting that breaks the meeting rules: a segment of a run it does not have.
            MeetingSnapshot broken = leftRecording(brokenID, {}, {}, {});
            EncodedDocument encoded = MeetingDocuments::encodeMeeting(broken);
            broken.segments = std::vector<TranscriptSegment>{segmentEnding(brokenID, 0, second)};
            const std::string data =
                CloudWorkspaceCodec::encode(MeetingDocument{1, broken}.toJSON());
            plantRaw(s, Collection::sessions, MeetingDocuments::meetingDocumentID(brokenID), data, encoded.summary,
                     true);
        },
        [&](const Store& s) { plantRaw(s, Collection::sessions, malformed, "{}", "{}", true); },
    });

    Store s = makeStore();
    server().scriptFaults({WorkspaceFault::errorReply("lease", 404, "missing")});
    auto outcome = attempt(s.store->recoverInterruptedSessionsReporting(recoveredAt));
    ASSERT_TRUE(outcome.succeeded()) << ending(outcome);
    EXPECT_EQ(outcome.value->recovered, 2);
    std::map<std::string, std::string> skipped;
    for (const auto& row : outcome.value->skipped) skipped[row.id] = ending(row.error);
    EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                           {MeetingDocuments::meetingDocumentID(deleted.session.id), "missing"},
                           {MeetingDocuments::meetingDocumentID(futureID), "invalid"},
                           {MeetingDocuments::meetingDocumentID(brokenID), "invalidCheckpoint"},
                           {malformed, "invalid"},
                       }));
    EXPECT_EQ(storedMeeting(good1.session.id).session.state, SessionState::interrupted);
    EXPECT_EQ(storedMeeting(good2.session.id).session.state, SessionState::interrupted);
    // The pass gave back every lease it took on what it left alone.
    for (const std::string& id : {MeetingDocuments::meetingDocumentID(futureID),
                                  MeetingDocuments::meetingDocumentID(brokenID), malformed}) {
        const auto row = stored(id);
        ASSERT_TRUE(row.has_value()) << id;
        EXPECT_TRUE(row->active) << "left as it was: " << id;
        EXPECT_FALSE(row->leaseOwner.has_value()) << "released: " << id;
    }

    // The plain port answers the count: the next pass closes the meeting
    // that vanished for the first one (it is still there) and skips the
    // damaged ones again.
    auto again = attempt(s.store->recoverInterruptedSessions(recoveredAt));
    ASSERT_TRUE(again.succeeded()) << ending(again);
    EXPECT_EQ(*again.value, 1);
    EXPECT_EQ(storedMeeting(deleted.session.id).session.state, SessionState::interrupted);
}

TEST_F(MeetingRecoveryTest, AConnectionFailureMidPassEndsTheRecovery) {
    const MeetingSnapshot first = leftRecording(sessionStartingWith('1'), {}, {}, {});
    const MeetingSnapshot second = leftRecording(sessionStartingWith('2'), {}, {}, {});
    plantByEarlierRun({[&](const Store& s) { plant(s, first); }, [&](const Store& s) { plant(s, second); }});
    Store s = makeStore();
    // The first meeting's two reads pass; the second meeting's read meets a 503.
    server().scriptFaults({WorkspaceFault::delayed("get", 0ms), WorkspaceFault::delayed("get", 0ms),
                           WorkspaceFault::errorReply("get", 503, "unavailable"),
                           WorkspaceFault::errorReply("get", 503, "unavailable"),
                           WorkspaceFault::errorReply("get", 503, "unavailable")});
    auto outcome = attempt(s.store->recoverInterruptedSessions(recoveredAt));
    server().clearFaults();
    EXPECT_EQ(ending(outcome), "unavailable");
    EXPECT_EQ(storedMeeting(first.session.id).session.state, SessionState::interrupted) << "written stays written";
    EXPECT_EQ(storedMeeting(second.session.id).session.state, SessionState::recording);
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());

    // A date that is not finite is refused before anything is read.
    const std::size_t before = server().exchangeCount();
    EXPECT_EQ(ending(attempt(s.store->recoverInterruptedSessions(Date{std::nan("")}))), "invalidCheckpoint");
    EXPECT_EQ(server().exchangeCount(), before);
}

} // namespace
} // namespace nimbra::storetest

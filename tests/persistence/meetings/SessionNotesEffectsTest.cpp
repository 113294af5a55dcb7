// What a notes save does to the coordinator's live meeting and to its
// acknowledged evidence, over the real meeting store: every combination of
// the save's meeting being live or not, the notes being already saved or
// newly confirmed, the recording-reliability switch, and the stored notes
// revision being below, equal to or above the live one (another device
// rewrote the stored notes meanwhile).

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "persistence/meetings/SessionNotesSupport.hpp"

namespace nimbra::storetest::notessave {
namespace {

enum class StoredRevision { lower, equal, higher };

const char* nameOf(StoredRevision relation) {
    switch (relation) {
    case StoredRevision::lower: return "stored lower";
    case StoredRevision::equal: return "stored equal";
    case StoredRevision::higher: return "stored higher";
    }
    return "?";
}

NoteRevision otherDeviceNote(SessionID id, std::uint64_t revision, const std::string& text, double at) {
    return NoteRevision{UUID::random(), id, revision, text, Date{at}};
}

class SessionNotesEffectsTest : public SessionNotesTest {
protected:
    // One final on the recording's running generation, a second of meeting
    // time after the last one.
    void sayFinal(const Session& s, const std::string& text) {
        auto generation = s.capture->latest();
        TranscriptUpdate update;
        update.id = SegmentID::make();
        update.identity = generation->identity();
        update.startOffsetMicroseconds = generation->identity().startOffsetMicroseconds + spoken_ * 1'000'000;
        update.endOffsetMicroseconds = update.startOffsetMicroseconds + 900'000;
        update.text = text;
        update.isFinal = true;
        ++spoken_;
        s.clock->advance(std::chrono::seconds(1));
        generation->emit(CaptureEvent::transcript(update));
    }

    // The stored meeting's final texts, in stored order.
    std::vector<std::string> storedSegmentTexts(SessionID id) {
        std::vector<std::string> texts;
        for (const auto& segment : storedMeeting(id).segments) texts.push_back(segment.recognizedText);
        return texts;
    }

    // Waits (on wall time) until `done` holds; false after 15 seconds.
    template <class F>
    static bool soon(F done) {
        for (int i = 0; i < 1500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int spoken_ = 0;
};

TEST_F(SessionNotesEffectsTest, LiveMeetingAndEvidenceFollowOnlyTheSavesOfTheirMeeting) {
    for (const bool live : {true, false}) {
        for (const bool alreadySaved : {true, false}) {
            for (const bool reliability : {true, false}) {
                for (const StoredRevision relation :
                     {StoredRevision::lower, StoredRevision::equal, StoredRevision::higher}) {
                    SCOPED_TRACE(std::string(live ? "live" : "not live") +
                                 (alreadySaved ? ", already saved" : ", confirmed") +
                                 (reliability ? ", reliability on" : ", reliability off") + ", " + nameOf(relation));
                    Session s = open(reliability ? std::optional<Profile>(Profile::recordingReliabilityV1)
                                                 : std::nullopt);
                    const SessionID recording = startRecording(s);
                    const SessionID target = live ? recording : plantFinished(s.store);

                    // The coordinator's own saves first: the live notes
                    // revision is 2 for "lower", else 1.
                    ASSERT_EQ(save(s, target, "One").outcome, "saved");
                    if (relation == StoredRevision::lower) {
                        ASSERT_EQ(save(s, target, "Two").outcome, "saved");
                    }
                    // Then another device rewrites the stored notes.
                    std::string storedText;
                    rewriteStored(s, target, [&](MeetingSnapshot& meeting) {
                        const SessionID id = meeting.session.id;
                        switch (relation) {
                        case StoredRevision::lower: // back to revision 1, dated earlier than ours
                            meeting.notes = std::vector<NoteRevision>{otherDeviceNote(id, 1, "Rewound", 600000000)};
                            meeting.session.notesRevision = 1;
                            meeting.session.lastDurableCheckpoint = Date{600000000};
                            storedText = "Rewound";
                            break;
                        case StoredRevision::equal: // the same revision, another text, dated earlier
                            meeting.notes = std::vector<NoteRevision>{otherDeviceNote(id, 1, "Equal", 600000000)};
                            meeting.session.lastDurableCheckpoint = Date{600000000};
                            storedText = "Equal";
                            break;
                        case StoredRevision::higher: // one more revision, dated later
                            meeting.notes.push_back(otherDeviceNote(id, 2, "Higher", 900000000));
                            meeting.session.notesRevision = 2;
                            meeting.session.lastDurableCheckpoint = Date{900000000};
                            storedText = "Higher";
                            break;
                        }
                    });
                    const MeetingSnapshot storedBefore = storedMeeting(target);
                    const CoordinatorSnapshot before = snapshotOf(s);
                    const std::optional<MeetingSnapshot> evidenceBefore =
                        run(s.coordinator->acknowledgedMeetingForTesting());
                    ASSERT_TRUE(before.active.has_value());
                    EXPECT_EQ(evidenceBefore.has_value(), reliability) << "only the switch keeps evidence";

                    const ExecutedSave saved = save(s, target, alreadySaved ? storedText : "Fresh");
                    ASSERT_EQ(saved.outcome, alreadySaved ? "alreadySaved" : "saved");
                    ASSERT_TRUE(saved.projection.has_value());
                    const MeetingNotesProjection& projection = *saved.projection;
                    const std::uint64_t storedRevision = storedBefore.session.notesRevision;
                    EXPECT_EQ(projection.revision, alreadySaved ? storedRevision : storedRevision + 1);

                    const CoordinatorSnapshot after = snapshotOf(s);
                    const std::optional<MeetingSnapshot> evidence = run(s.coordinator->acknowledgedMeetingForTesting());
                    ASSERT_TRUE(after.active.has_value());
                    const MeetingSnapshot& was = *before.active;
                    const MeetingSnapshot& now = *after.active;

                    const bool unchanged = !live || (alreadySaved && relation == StoredRevision::lower);
                    if (unchanged) {
                        EXPECT_EQ(after.revision, before.revision) << "nothing published";
                        EXPECT_EQ(now.session, was.session);
                        EXPECT_EQ(now.notes.items(), was.notes.items());
                        EXPECT_EQ(evidence, evidenceBefore);
                        continue;
                    }
                    EXPECT_EQ(after.revision, before.revision + 1) << "one snapshot";
                    // Nothing but the notes moves in the live record.
                    EXPECT_EQ(now.session.title, was.session.title);
                    EXPECT_EQ(now.session.state, SessionState::recording);
                    EXPECT_EQ(now.session.transcriptRevision, was.session.transcriptRevision);
                    EXPECT_EQ(now.session.notesRevision, projection.revision);
                    if (alreadySaved) {
                        EXPECT_EQ(now.notes.items(), storedBefore.notes.items());
                        EXPECT_EQ(now.session.lastDurableCheckpoint,
                                  std::max(was.session.lastDurableCheckpoint,
                                           storedBefore.session.lastDurableCheckpoint));
                    } else {
                        ASSERT_EQ(now.notes.size(), was.notes.size() + 1);
                        EXPECT_EQ(now.notes.items().back(), *projection.note);
                        EXPECT_EQ(now.session.lastDurableCheckpoint, projection.lastDurableCheckpoint);
                    }
                    if (!reliability) {
                        EXPECT_FALSE(evidence.has_value());
                        continue;
                    }
                    ASSERT_TRUE(evidence.has_value());
                    EXPECT_EQ(evidence->session.notesRevision, projection.revision);
                    if (alreadySaved) {
                        // The stored date, not the later of the two.
                        EXPECT_EQ(evidence->notes.items(), storedBefore.notes.items());
                        EXPECT_EQ(evidence->session.lastDurableCheckpoint, storedBefore.session.lastDurableCheckpoint);
                    } else {
                        ASSERT_FALSE(evidence->notes.empty());
                        EXPECT_EQ(evidence->notes.items().back(), *projection.note);
                        EXPECT_EQ(evidence->session.lastDurableCheckpoint, projection.lastDurableCheckpoint);
                    }
                }
            }
        }
    }
}

// A write storage left unanswered waits for storage like the meeting's own
// saves (they are held behind it); a refusal of the meeting itself (another
// writer holds it) ends the recording; a refusal of what the notes hold
// leaves it alone.
TEST_F(SessionNotesEffectsTest, OnlyAStoreRefusalOfTheRecordingMeetingItselfInterruptsIt) {
    struct Row {
        const char* name;
        bool pauseFirst;
        bool otherMeeting;
        // The failure the write meets: a server fault, or (none) a store
        // that never confirms.
        std::optional<WorkspaceFault> fault;
        bool interrupts;
        bool waitsForStorage;
    };
    const std::vector<Row> rows = {
        {"recording, unavailable", false, false, WorkspaceFault::errorReply("put", 503, "unavailable"), false, true},
        {"recording, held by another writer", false, false, WorkspaceFault::leaseHeldByOtherWriter("put"), true,
         false},
        {"recording, refused as too large", false, false, WorkspaceFault::errorReply("put", 413, "limit"), false,
         false},
        {"paused, unavailable", true, false, WorkspaceFault::errorReply("put", 503, "unavailable"), false, true},
        {"another meeting, unavailable", false, true, WorkspaceFault::errorReply("put", 503, "unavailable"), false,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s = open();
        const SessionID recording = startRecording(s);
        if (row.pauseFirst) run(s.coordinator->pause());
        const SessionID target = row.otherMeeting ? plantFinished(s.store) : recording;
        if (row.fault) s.probe->beforeNextWrite([this, fault = *row.fault] { server().scriptFaults({fault}); });
        const ExecutedSave saved = save(s, target, "Unconfirmed");
        server().clearFaults();
        EXPECT_TRUE(saved.issue);
        const CoordinatorSnapshot after = snapshotOf(s);
        ASSERT_TRUE(after.active.has_value());
        EXPECT_EQ(after.active->session.state == SessionState::interrupted, row.interrupts);
        EXPECT_TRUE(after.active->notes.empty()) << "a failed save leaves the live notes alone";
        // The live meeting's unanswered notes wait for storage, shown as such.
        EXPECT_EQ(after.savesWaitingForStorage, row.waitsForStorage);
    }

    // A cancellation or a refusal of the notes work keeps the recording.
    Session s = open();
    const SessionID recording = startRecording(s);
    CancellationToken reading;
    s.probe->beforeNextRead([reading] { reading.cancel(); });
    EXPECT_EQ(save(s, prepareSave(recording, "Cancelled"), reading).outcome, "cancellation");
    EXPECT_EQ(save(s, recording, "Stale", 7).outcome, "savedRevisionConflict");
    EXPECT_EQ(snapshotOf(s).active->session.state, SessionState::recording);
}

// Notes the workspace refuses outright (malformed, or too large for it) left
// nothing stored and no write for the store to settle, so nothing bars the
// meeting's own saves: the recording goes on, every final said after the
// refusal is stored, and the notes can be saved again. On the application's
// own configuration, with recording reliability, and on the newest rollout
// (its background transcript writer).
TEST_F(SessionNotesEffectsTest, ANotesWriteTheWorkspaceRefusesOutrightLeavesTheRecordingAndItsLaterFinalsSaving) {
    struct Row {
        const char* name;
        WorkspaceFault refusal;
    };
    const std::vector<Row> rows = {
        {"refused as invalid", WorkspaceFault::errorReply("put", 400, "invalid")},
        {"refused as too large", WorkspaceFault::errorReply("put", 413, "limit")},
    };
    const std::vector<std::optional<Profile>> profiles = {std::nullopt, Profile::recordingReliabilityV1,
                                                          Profile::latencyFlowV9};
    for (const Row& row : rows) {
        for (const std::optional<Profile>& profile : profiles) {
            SCOPED_TRACE(std::string(row.name) + (profile ? ", profile " + std::to_string(static_cast<int>(*profile))
                                                          : std::string(", no profile")));
            Session s = open(profile);
            const SessionID recording = startRecording(s);
            sayFinal(s, "before the notes");
            ASSERT_TRUE(soon([&] { return storedSegmentTexts(recording).size() == 1; }));

            s.probe->beforeNextWrite([this, refusal = row.refusal] { server().scriptFaults({refusal}); });
            const ExecutedSave refused = save(s, recording, "Budget: ask Dana");
            EXPECT_EQ(server().pendingFaults(), 0u) << "the notes write met the refusal";
            server().clearFaults();
            EXPECT_NE(refused.outcome, "saved");
            EXPECT_EQ(storedMeeting(recording).noteText(), "");
            CoordinatorSnapshot after = snapshotOf(s);
            ASSERT_TRUE(after.active.has_value());
            EXPECT_EQ(after.active->session.state, SessionState::recording) << after.lastError.value_or("");
            EXPECT_FALSE(after.savesWaitingForStorage) << "nothing of the refused notes is waiting for storage";

            sayFinal(s, "after the refused notes");
            sayFinal(s, "and later still");
            EXPECT_TRUE(soon([&] { return storedSegmentTexts(recording).size() == 3; }))
                << ::testing::PrintToString(storedSegmentTexts(recording));
            EXPECT_EQ(save(s, recording, "Budget: ask Dana, again").outcome, "saved");
            const auto stopped = attempt(s.coordinator->stop());
            EXPECT_TRUE(stopped.succeeded()) << ending(stopped);
            const MeetingSnapshot stored = storedMeeting(recording);
            EXPECT_EQ(stored.session.state, SessionState::completed);
            EXPECT_EQ(storedSegmentTexts(recording),
                      (std::vector<std::string>{"before the notes", "after the refused notes", "and later still"}));
            EXPECT_EQ(stored.noteText(), "Budget: ask Dana, again");
        }
    }
}


} // namespace
} // namespace nimbra::storetest::notessave

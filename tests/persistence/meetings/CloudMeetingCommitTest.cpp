#include "persistence/meetings/CloudMeetingStoreFixture.hpp"

namespace nimbra::storetest {
namespace {

struct CommitRow {
    std::string name;
    std::optional<Profile> profile;
    std::vector<WorkspaceFault> faults;
    std::string expected;  // "success" or the error case
    bool intentKept;
    bool heartbeat = false; // running after the row (the create already started it)
};

// The write path against a workspace that answers a repeated write ID with
// the stored document (as the store's replays expect), and against one that
// judges a repeat like any new write.
class CommitPathTest : public CloudMeetingStoreTest, public ::testing::WithParamInterface<bool> {
protected:
    CommitPathTest() { startServer({.replaysWriteIDs = GetParam()}); }
};

INSTANTIATE_TEST_SUITE_P(Replays, CommitPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Replaying") : std::string("NotReplaying");
                         });

TEST_P(CommitPathTest, CommitOutcomeTable) {
    const std::string otherWriter = '"' + lowerUUID() + '"';
    const std::vector<CommitRow> rows = {
        {"acknowledged", std::nullopt, {}, "success", false},
        {"409 conflict", std::nullopt, {WorkspaceFault::errorReply("put", 409, "conflict")}, "conflict", false},
        {"423 another writer", std::nullopt, {WorkspaceFault::leaseHeldByOtherWriter("put")}, "busy", false},
        {"413 limit", std::nullopt, {WorkspaceFault::errorReply("put", 413, "limit")}, "limit", false},
        {"503 without a profile", std::nullopt, {WorkspaceFault::errorReply("put", 503, "unavailable")},
         "outcomeUnknown", true},
        {"429 without a profile", std::nullopt, {WorkspaceFault::throttle("put")}, "outcomeUnknown", true},
        // With a profile the capture write is read back: still at the
        // expected revision, so it is sent once more and lands.
        {"429 with a profile", Profile::latencyFlowV1, {WorkspaceFault::throttle("put")}, "success", false},
        {"503 with a profile", Profile::recordingReliabilityV1,
         {WorkspaceFault::errorReply("put", 503, "unavailable")}, "success", false},
        {"reply lost after applying, read-back fails", std::nullopt,
         {WorkspaceFault::closeAfterApplying("put"), WorkspaceFault::errorReply("get", 503, "unavailable")},
         "outcomeUnknown", true},
        // Both read-backs fail, so the store sends the intent once more
        // although the first put landed: the workspace confirms the write, or
        // refuses the repeat and the document read after the refusal shows it.
        {"reply lost after applying, both read-backs fail, sent again", Profile::latencyFlowV1,
         {WorkspaceFault::closeAfterApplying("put"), WorkspaceFault::errorReply("get", 503, "unavailable"),
          WorkspaceFault::errorReply("get", 503, "unavailable")},
         "success", false},
        {"another lease owner in the reply", std::nullopt,
         {WorkspaceFault::replaceValue("put", "document.leaseOwner", otherWriter)}, "outcomeUnknown", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Store s = makeStore(row.profile);
        const MeetingSnapshot meeting = meetingWith(3, SessionID(UUID::random()));
        const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
        const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
        ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");
        const auto created = stored(id);
        ASSERT_TRUE(created);

        CloudMeetingCommit update = meetingCommit(grown(meeting, 1), s.scope, read(s, id, false));
        server().scriptFaults(row.faults);
        Outcome<void> outcome = commit(s.store, update);
        server().clearFaults();
        EXPECT_EQ(describe(outcome), row.expected);

        auto state = inspect(s.store);
        EXPECT_EQ(state.pending.contains(key), row.intentKept);
        const auto now = stored(id);
        if (outcome.succeeded()) {
            EXPECT_EQ(now->data, update.data);
            EXPECT_EQ(state.baselines[key], now->revision);
        } else if (!row.intentKept) {
            EXPECT_EQ(state.baselines[key], created->revision) << "a refused write keeps the baseline";
        }
        EXPECT_EQ(std::count(state.leased.begin(), state.leased.end(), key), 1);
        EXPECT_TRUE(state.heartbeatRunning) << "one heartbeat from the first active write";
    }
}

// A checkpoint whose reply is lost and whose read-backs fail is sent again;
// a workspace that does not replay by write ID refuses the repeat. The
// meeting goes on saving either way: the write is confirmed from the stored
// document, or, when that read fails too, the conflict drops the baseline
// that would otherwise refuse every later checkpoint without sending it.
// With the lean profile the checkpoint starts from the document it wrote
// last, and its conflict costs one read and a write conditional on it.
TEST_P(CommitPathTest, ACheckpointSentTwiceIsConfirmedAndTheMeetingKeepsSaving) {
    const bool replays = GetParam();
    const auto unavailable = [] { return WorkspaceFault::errorReply("get", 503, "unavailable"); };
    struct Row {
        std::string name;
        Profile profile;
        std::vector<WorkspaceFault> faults;
        std::string first; // the lost checkpoint's own ending
    };
    // The plain profile's checkpoint reads the meeting first.
    const WorkspaceFault ownRead = WorkspaceFault::delayed("get", std::chrono::milliseconds(0));
    const WorkspaceFault lost = WorkspaceFault::closeAfterApplying("put");
    const std::vector<Row> rows = {
        {"read after the refused repeat", Profile::recordingReliabilityV1,
         {ownRead, lost, unavailable(), unavailable()}, "success"},
        {"read after the refused repeat fails too", Profile::recordingReliabilityV1,
         {ownRead, lost, unavailable(), unavailable(), unavailable()}, replays ? "success" : "conflict"},
        {"lean: read after the refused repeat", Profile::latencyFlowV9, {lost, unavailable(), unavailable()},
         "success"},
        {"lean: read after the refused repeat fails too", Profile::latencyFlowV9,
         {lost, unavailable(), unavailable(), unavailable()}, "success"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Store s = makeStore(row.profile);
        MeetingSnapshot meeting = meetingWith(1, SessionID(UUID::random()));
        const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
        const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
        run(s.store->createSession(meeting));

        meeting = grown(meeting, 1);
        server().scriptFaults(row.faults);
        const Outcome<void> first =
            attempt(s.store->saveCheckpoint({meeting.session, {}, {meeting.segments.items().back()}, {}, std::nullopt}));
        server().clearFaults();
        EXPECT_EQ(describe(first), row.first);
        EXPECT_FALSE(inspect(s.store).pending.contains(key));
        EXPECT_EQ(storedMeeting(meeting.session.id).segments.size(), 2u) << "the first put landed";

        for (int i = 0; i < 10; ++i) {
            meeting = grown(meeting, 1);
            const Outcome<void> next = attempt(
                s.store->saveCheckpoint({meeting.session, {}, {meeting.segments.items().back()}, {}, std::nullopt}));
            ASSERT_TRUE(next.succeeded()) << "checkpoint " << i << ": " << describe(next);
        }
        EXPECT_EQ(storedMeeting(meeting.session.id).segments.size(), 12u);
        EXPECT_EQ(inspect(s.store).baselines.at(key), stored(id)->revision);
    }
}

TEST_F(CloudMeetingStoreTest, AnIdenticalRetryResendsTheFirstWriteAndAChangedByteSendsNothing) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingWith(2);
    const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");
    const auto first = read(s, id);

    // Lost before it is applied: the client's read-back finds the old
    // revision, so the outcome stays open and the intent is held.
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    CloudMeetingCommit update = meetingCommit(grown(meeting, 2), s.scope, first);
    EXPECT_EQ(describe(commit(s.store, update)), "outcomeUnknown");
    const auto held = inspect(s.store).pending.at(MeetingDocuments::meetingKey(meeting.session.id));
    EXPECT_EQ(held.expected, first->revision);

    // One changed byte: refused before anything is sent.
    CloudMeetingCommit changed = update;
    changed.data.back() = ' ';
    changed.data += "}";
    const std::size_t before = exchangeCount();
    EXPECT_EQ(describe(commit(s.store, changed)), "outcomeUnknown");
    EXPECT_EQ(exchangeCount(), before);

    // The identical retry (with whatever `previous`) replays the first write
    // ID and expected revision; the server's record shows it.
    CloudMeetingCommit retry = update;
    retry.previous.reset();
    ASSERT_EQ(describe(commit(s.store, retry)), "success");
    const auto exchanges = server().exchanges();
    ASSERT_GT(exchanges.size(), before);
    EXPECT_EQ(exchanges[before].action, "put");
    const auto now = stored(id);
    EXPECT_EQ(now->writeID, held.writeID.lowercaseString());
    EXPECT_EQ(now->data, update.data);
    EXPECT_TRUE(inspect(s.store).pending.empty());
}

TEST_F(CloudMeetingStoreTest, BaselineAndLimitChecksRefuseBeforeStoringAnIntent) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingWith(1);
    const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");
    // A baseline exists: a nil or stale previous is a conflict.
    EXPECT_EQ(describe(commit(s.store, meetingCommit(grown(meeting, 1), s.scope, std::nullopt))), "conflict");
    auto stale = read(s, id, false);
    stale->revision = lowerUUID();
    EXPECT_EQ(describe(commit(s.store, meetingCommit(grown(meeting, 1), s.scope, stale))), "conflict");
    EXPECT_TRUE(inspect(s.store).pending.empty());

    // Eight held intents: a ninth key is refused, a replay of one still goes out.
    std::vector<CloudMeetingCommit> held;
    for (int i = 0; i < 8; ++i) {
        CloudMeetingCommit write = meetingCommit(meetingWith(1, SessionID(UUID::random())), s.scope, std::nullopt);
        server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
        EXPECT_EQ(describe(commit(s.store, write)), "outcomeUnknown");
        held.push_back(write);
    }
    const std::size_t before = exchangeCount();
    EXPECT_EQ(describe(commit(s.store, meetingCommit(meetingWith(1, SessionID(UUID::random())), s.scope,
                                                     std::nullopt))),
              "outcomeUnknown");
    EXPECT_EQ(exchangeCount(), before);
    EXPECT_EQ(describe(commit(s.store, held.front())), "success");
    EXPECT_EQ(inspect(s.store).pending.size(), 7u);
}

TEST_F(CloudMeetingStoreTest, CaptureReadBackSettlesOnlyCaptureWritesWithAProfile) {
    struct Row {
        std::string name;
        std::optional<Profile> profile;
        bool capture;
        std::vector<WorkspaceFault> faults;
        bool changeElsewhere;
        std::string expected;
        std::size_t pauses = 0;
    };
    const std::vector<Row> rows = {
        {"landed: read back, no second put", Profile::latencyFlowV1, true,
         {WorkspaceFault::closeAfterApplying("put"), WorkspaceFault::errorReply("get", 503, "unavailable")}, false,
         "success", 0},
        {"still at the expected revision: put again after 100 ms", Profile::latencyFlowV1, true,
         {WorkspaceFault::errorReply("put", 503, "unavailable")}, false, "success", 1},
        {"not for notes", Profile::latencyFlowV1, false, {WorkspaceFault::throttle("put")}, false,
         "temporarilyLimited",
},
        {"not without a profile", std::nullopt, true, {WorkspaceFault::closeBeforeApplying("put")}, false,
         "outcomeUnknown",
},
        {"changed elsewhere", Profile::latencyFlowV1, true, {WorkspaceFault::throttle("put")}, true,
         "outcomeUnknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Store s = makeStore(row.profile);
        const MeetingSnapshot meeting = meetingWith(1, SessionID(UUID::random()));
        const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
        ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");
        const auto previous = read(s, id, false);
        const std::size_t sleeps = sleeper_.shortSleeps().size();
        CloudMeetingCommit update = meetingCommit(grown(meeting, 1), s.scope, previous, row.capture);
        if (row.changeElsewhere) {
            // Another device moves the document on behind the store's back.
            run(s.client->put(Collection::sessions, id, previous->revision, UUID::random(),
                              meetingCommit(grown(meeting, 2), s.scope, previous).data, update.summary, true,
                              s.scope, {}));
        }
        server().scriptFaults(row.faults);
        EXPECT_EQ(describe(commit(s.store, update)), row.expected);
        server().clearFaults();
        ASSERT_EQ(sleeper_.shortSleeps().size(), sleeps + row.pauses);
        if (row.pauses > 0) {
            EXPECT_EQ(sleeper_.shortSleeps().back(), std::chrono::milliseconds(100));
        }
        if (row.expected == "success") {
            EXPECT_EQ(stored(id)->data, update.data);
        }
        EXPECT_EQ(inspect(s.store).pending.empty(), row.expected == "success");
    }
}

// The client checks a body by parsing it and hands that parse on with the
// document, so the store's decoder does not parse megabytes a second time.
TEST_F(CloudMeetingStoreTest, AReadDocumentCarriesTheParseOfItsBody) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingWith(40);
    const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt))), "success");
    const std::optional<CloudWorkspaceDocument> document = read(s, id, false);
    ASSERT_TRUE(document);
    const json::Value* parsed = document->parsedData.valueOf(document->data);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(json::write(*parsed), document->data) << "the parse is of this body";
}

TEST_F(CloudMeetingStoreTest, ARefusedAdmissionDropsItsIntent) {
    Store s = makeStore(Profile::latencyFlowV1);
    policytest::MeetingFixture fixture(SessionState::completed);
    const MeetingSnapshot meeting = CloudMeetingPolicy::sorted(fixture.meeting);
    ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, std::nullopt, false))), "success");
    const auto parent = read(s, MeetingDocuments::meetingDocumentID(meeting.session.id));

    const CloudMeetingCommit admit =
        requestAdmission(policytest::newRecord(fixture.context()), s.scope, parent->revision);
    server().scriptFaults({WorkspaceFault::errorReply("admit", 412, "parentChanged")});
    EXPECT_EQ(describe(commit(s.store, admit)), "parentChanged");
    // The workspace proved it stored nothing: the intent goes, so a fresh
    // admission under a new parent revision is not blocked as a replay.
    EXPECT_TRUE(inspect(s.store).pending.empty());
    EXPECT_NO_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }));
    EXPECT_EQ(describe(commit(s.store, admit)), "success");
    EXPECT_TRUE(server().storedDocument(accountA, "requests", admit.id).has_value());
}

} // namespace
} // namespace nimbra::storetest

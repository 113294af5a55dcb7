// The meeting operations over the real workspace: listing, reading, creating
// and checkpointing meetings, with the recovery links between them.

#include "persistence/meetings/MeetingOperationsSupport.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> idsOf(const std::vector<SessionRecord>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(MeetingDocuments::meetingDocumentID(record.id));
    return ids;
}

TEST_F(MeetingOperationsTest, ListingIsNewestFirstDropsDanglingLinksAndSkipsADamagedRow) {
    Store s = makeStore();
    // Two meetings share a creation time: the smaller lowercase id first.
    const MeetingSnapshot older = meetingAt(sessionStartingWith('e'), 700000000);
    const MeetingSnapshot tiedHigh = meetingAt(sessionStartingWith('9'), 700000500);
    const MeetingSnapshot tiedLow = meetingAt(sessionStartingWith('3'), 700000500);
    MeetingSnapshot newest = meetingAt(sessionStartingWith('1'), 700000900);
    newest.session.recoveryOfSessionID = older.session.id; // the origin exists
    MeetingSnapshot orphan = meetingAt(sessionStartingWith('5'), 700000100);
    orphan.session.recoveryOfSessionID = SessionID(UUID::random()); // the origin was deleted
    for (const auto& meeting : {older, tiedHigh, tiedLow, newest, orphan}) plant(s, meeting);
    // A row whose summary names another meeting, one that is not JSON, and
    // one whose active flag disagrees with its state.
    const std::string foreign = sessionStartingWith('7').rawValue.lowercaseString();
    plantRaw(s, Collection::sessions, foreign, "{}", MeetingDocuments::encodeMeeting(older).summary, false);
    const std::string notJSON = sessionStartingWith('b').rawValue.lowercaseString();
    plantRaw(s, Collection::sessions, notJSON, "{}", R"({"title":"x"})", false);
    const SessionID flaggedID = sessionStartingWith('c');
    const std::string flagged = MeetingDocuments::meetingDocumentID(flaggedID);
    const MeetingSnapshot flaggedMeeting = meetingAt(flaggedID, 700000300);
    plantRaw(s, Collection::sessions, flagged, "{}", MeetingDocuments::encodeMeeting(flaggedMeeting).summary, true);

    auto outcome = attempt(s.store->listSessionsReporting());
    ASSERT_TRUE(outcome.succeeded()) << describe(outcome);
    const CloudMeetingListing& listing = *outcome.value;
    EXPECT_EQ(idsOf(listing.sessions),
              (std::vector<std::string>{MeetingDocuments::meetingDocumentID(newest.session.id),
                                        MeetingDocuments::meetingDocumentID(tiedLow.session.id),
                                        MeetingDocuments::meetingDocumentID(tiedHigh.session.id),
                                        MeetingDocuments::meetingDocumentID(orphan.session.id),
                                        MeetingDocuments::meetingDocumentID(older.session.id)}));
    EXPECT_EQ(listing.sessions[0].recoveryOfSessionID, older.session.id) << "a link to a listed meeting stays";
    EXPECT_FALSE(listing.sessions[3].recoveryOfSessionID.has_value()) << "a link to a deleted meeting is dropped";
    std::vector<std::string> skipped;
    for (const auto& row : listing.skipped) {
        skipped.push_back(row.id);
        EXPECT_EQ(describe(row.error), "invalid") << row.id;
    }
    EXPECT_EQ(skipped, (std::vector<std::string>{foreign, notJSON, flagged}));

    // The plain port returns the same good rows; the gate holds nothing after.
    auto plain = attempt(s.store->listSessions());
    ASSERT_TRUE(plain.succeeded()) << describe(plain);
    EXPECT_EQ(idsOf(*plain.value), idsOf(listing.sessions));
    EXPECT_EQ(gate_->snapshot().activeLeaseIDs.size(), 0u);
}

TEST_F(MeetingOperationsTest, AnEmptyWorkspaceListsNothingAndDamagedPagingStillFails) {
    Store s = makeStore();
    auto empty = attempt(s.store->listSessions());
    ASSERT_TRUE(empty.succeeded()) << describe(empty);
    EXPECT_TRUE(empty.value->empty());

    // A cursor answered twice would page forever: the whole listing fails.
    startServer({.pageSize = 1});
    Store paged = makeStore();
    plant(paged, meetingAt(sessionStartingWith('1'), 700000000));
    plant(paged, meetingAt(sessionStartingWith('2'), 700000001));
    plant(paged, meetingAt(sessionStartingWith('3'), 700000002));
    server().scriptFaults({WorkspaceFault::replaceValue("list", "cursor", R"("same")"),
                           WorkspaceFault::replaceValue("list", "cursor", R"("same")")});
    auto looping = attempt(paged.store->listSessions());
    EXPECT_EQ(describe(looping), "invalid");
    EXPECT_EQ(gate_->snapshot().activeLeaseIDs.size(), 0u);
}

TEST_F(MeetingOperationsTest, LoadingFollowsTheDocumentAndItsOrigin) {
    Store s = makeStore();
    auto unknown = attempt(s.store->loadSession(SessionID(UUID::random())));
    ASSERT_TRUE(unknown.succeeded()) << describe(unknown);
    EXPECT_FALSE(unknown.value->has_value()) << "an unknown meeting is none, not an error";

    const MeetingSnapshot origin = meetingAt(sessionStartingWith('1'), 700000000);
    MeetingSnapshot continued = meetingAt(sessionStartingWith('2'), 700000100);
    continued.session.recoveryOfSessionID = origin.session.id;
    plant(s, origin);
    plant(s, continued);
    auto linked = attempt(s.store->loadSession(continued.session.id));
    ASSERT_TRUE(linked.succeeded()) << describe(linked);
    EXPECT_EQ((*linked.value)->session.recoveryOfSessionID, origin.session.id);

    // Once the origin is deleted, the link is dropped from what is returned,
    // while the stored document keeps it.
    const auto originRow = stored(MeetingDocuments::meetingDocumentID(origin.session.id));
    run(s.client->remove(Collection::sessions, originRow->id, originRow->revision, UUID::random(), s.scope, {}));
    auto dropped = attempt(s.store->loadSession(continued.session.id));
    ASSERT_TRUE(dropped.succeeded()) << describe(dropped);
    EXPECT_FALSE((*dropped.value)->session.recoveryOfSessionID.has_value());
    EXPECT_TRUE(storedMeeting(continued.session.id).session.recoveryOfSessionID.has_value());

    // A document of another schema version is refused like any damage.
    const SessionID future = sessionStartingWith('3');
    EncodedDocument encoded = MeetingDocuments::encodeMeeting(meetingAt(future, 700000200));
    std::string data = encoded.data;
    data.replace(data.find(R"("schemaVersion":1)"), 17, R"("schemaVersion":2)");
    plantRaw(s, Collection::sessions, MeetingDocuments::meetingDocumentID(future), data, encoded.summary, false);
    EXPECT_EQ(describe(attempt(s.store->loadSession(future))), "invalid");
}

TEST_F(MeetingOperationsTest, CreateRefusesDuplicatesAndBadLinksAndReplaysAnUnconfirmedCreate) {
    Store s = makeStore(Profile::latencyFlowV9);
    const MeetingSnapshot meeting = meetingWith(2, sessionStartingWith('1'));

    // Links to itself or to a meeting that does not exist write nothing.
    MeetingSnapshot selfLinked = meeting;
    selfLinked.session.recoveryOfSessionID = meeting.session.id;
    MeetingSnapshot danglingLink = meeting;
    danglingLink.session.recoveryOfSessionID = SessionID(UUID::random());
    for (const auto& bad : {selfLinked, danglingLink}) {
        EXPECT_EQ(ending(attempt(s.store->createSession(bad))), "invalidCheckpoint");
    }
    EXPECT_FALSE(stored(MeetingDocuments::meetingDocumentID(meeting.session.id)).has_value());

    // The create is applied but its reply lost, and the read-back fails too:
    // the outcome stays open and the identical retry reuses the write ID.
    server().scriptFaults({WorkspaceFault::delayed("get", 0ms), WorkspaceFault::closeAfterApplying("put"),
                           WorkspaceFault::closeBeforeApplying("get"), WorkspaceFault::closeBeforeApplying("get"),
                           WorkspaceFault::closeBeforeApplying("put"), WorkspaceFault::closeBeforeApplying("get")});
    auto lost = attempt(s.store->createSession(meeting));
    server().clearFaults();
    EXPECT_FALSE(lost.succeeded());
    const auto pendingWrite = inspect(s.store).pending.at(MeetingDocuments::meetingKey(meeting.session.id));
    MeetingSnapshot different = meeting;
    different.session.title = "Another title";
    EXPECT_EQ(describe(attempt(s.store->createSession(different))), "outcomeUnknown");
    auto replayed = attempt(s.store->createSession(meeting));
    ASSERT_TRUE(replayed.succeeded()) << describe(replayed);
    EXPECT_EQ(stored(MeetingDocuments::meetingDocumentID(meeting.session.id))->writeID,
              pendingWrite.writeID.lowercaseString());

    // Now it is confirmed: another create of it is a duplicate.
    EXPECT_EQ(ending(attempt(s.store->createSession(meeting))), "duplicateSession");
}

TEST_F(MeetingOperationsTest, CheckpointsMergeReadOnceAfterALeanConflictAndKeepLinksHonest) {
    Store s = makeStore(Profile::latencyFlowV9);
    const auto& switches = s.store->switches();
    ASSERT_TRUE(switches.testingLeanWorkspace) << "the latest profile uses the lean baseline";
    const MeetingSnapshot meeting = meetingWith(1, sessionStartingWith('1'));
    const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    run(s.store->createSession(meeting));

    // A checkpoint of a meeting this store wrote last needs no read.
    MeetingSnapshot longer = grown(meeting, 1);
    SessionCheckpoint next{longer.session, {}, {longer.segments.items().back()}, {}, std::nullopt};
    std::size_t first = server().exchangeCount();
    run(s.store->saveCheckpoint(next));
    EXPECT_EQ(actionsFrom(first), (std::vector<std::string>{"put"}));
    EXPECT_EQ(storedMeeting(meeting.session.id).segments.size(), 2u);

    // Another device changes it: the lean write conflicts, and exactly one
    // read follows. The document this store wrote last is no longer the
    // baseline, so the checkpoint merges into what was read and is written
    // conditional on that revision (a stale baseline would refuse this and
    // every later checkpoint of the meeting without sending them).
    const auto row = stored(id);
    const auto other = run(s.client->put(Collection::sessions, id, row->revision, UUID::random(), row->data,
                                         row->summary, row->active, s.scope, {}));
    MeetingSnapshot third = grown(longer, 1);
    SessionCheckpoint again{third.session, {}, {third.segments.items().back()}, {}, std::nullopt};
    first = server().exchangeCount();
    const auto merged = attempt(s.store->saveCheckpoint(again));
    EXPECT_TRUE(merged.succeeded()) << describe(merged);
    EXPECT_EQ(actionsFrom(first), (std::vector<std::string>{"put", "get", "put"}));
    const auto sent = server().exchangesSince(first);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[2].request.body.find(other.revision), std::string::npos) << "conditional on the revision read";
    EXPECT_EQ(storedMeeting(meeting.session.id).segments.size(), 3u);
    EXPECT_TRUE(inspect(s.store).pending.empty());

    // A meeting that does not exist, and a merge that adds a link to a
    // meeting that does not exist.
    Store plain = makeStore();
    const MeetingSnapshot absent = meetingWith(1, sessionStartingWith('2'));
    EXPECT_EQ(ending(attempt(plain.store->saveCheckpoint({absent.session, {}, {}, {}, std::nullopt}))), "sessionNotFound");
    const MeetingSnapshot unlinked = meetingWith(1, sessionStartingWith('3'));
    run(plain.store->createSession(unlinked));
    SessionRecord linking = unlinked.session;
    linking.recoveryOfSessionID = SessionID(UUID::random());
    EXPECT_EQ(ending(attempt(plain.store->saveCheckpoint({linking, {}, {}, {}, std::nullopt}))), "invalidCheckpoint");

    // A stored link whose origin was deleted since is dropped at the next checkpoint.
    const MeetingSnapshot origin = meetingAt(sessionStartingWith('4'), 700000000);
    plant(plain, origin);
    MeetingSnapshot continued = meetingWith(1, sessionStartingWith('5'));
    continued.session.recoveryOfSessionID = origin.session.id;
    run(plain.store->createSession(continued));
    const auto originRow = stored(MeetingDocuments::meetingDocumentID(origin.session.id));
    run(plain.client->remove(Collection::sessions, originRow->id, originRow->revision, UUID::random(), plain.scope, {}));
    run(plain.store->saveCheckpoint({continued.session, {}, {}, {}, std::nullopt}));
    EXPECT_FALSE(storedMeeting(continued.session.id).session.recoveryOfSessionID.has_value());
}

TEST_F(MeetingOperationsTest, AMeetingOpenedSoonAfterAListingThatShowedItsKnownRevisionNeedsNoStoreCall) {
    Store s = makeStore(Profile::latencyFlowV9);
    ASSERT_TRUE(s.store->switches().testingIncrementalHistory);
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    plant(s, meeting);
    ASSERT_TRUE(attempt(s.store->loadSession(meeting.session.id)).succeeded()); // baseline and cached copy
    ASSERT_TRUE(attempt(s.store->listSessions()).succeeded());

    std::size_t first = server().exchangeCount();
    auto reused = attempt(s.store->loadSession(meeting.session.id));
    ASSERT_TRUE(reused.succeeded()) << ending(reused);
    EXPECT_EQ(**reused.value, meeting);
    EXPECT_EQ(server().exchangeCount(), first) << "served from memory";

    // Fifteen seconds later the listing is stale: the document is read again.
    clock_.advance(15s);
    first = server().exchangeCount();
    ASSERT_TRUE(attempt(s.store->loadSession(meeting.session.id)).succeeded());
    EXPECT_EQ(actionsFrom(first), (std::vector<std::string>{"get"}));

    // A listing that shows another revision than this store saw is not reused.
    ASSERT_TRUE(attempt(s.store->listSessions()).succeeded());
    const auto row = stored(MeetingDocuments::meetingDocumentID(meeting.session.id));
    run(s.client->put(Collection::sessions, row->id, row->revision, UUID::random(), row->data, row->summary,
                      row->active, s.scope, {}));
    ASSERT_TRUE(attempt(s.store->listSessions()).succeeded());
    first = server().exchangeCount();
    ASSERT_TRUE(attempt(s.store->loadSession(meeting.session.id)).succeeded());
    EXPECT_EQ(actionsFrom(first), (std::vector<std::string>{"get"}));
}

} // namespace
} // namespace nimbra::storetest

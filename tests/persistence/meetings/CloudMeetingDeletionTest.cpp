// Deleting meetings over the real workspace: the saved requests go with
// their meeting, a lost reply is settled by sending the very same delete
// again, and a meeting already gone counts as deleted.

#include "persistence/meetings/MeetingOperationsSupport.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

// The write IDs of the deletes the server saw from `first` on, in order.
std::vector<std::string> deleteWriteIDs(const std::vector<WorkspaceExchange>& exchanges) {
    // Order matters here: callers compare entries by position to tell a first delete from its
    // replay. Reads and puts are skipped, so an empty result means no delete was sent, not that
    // the server saw no traffic.
    std::vector<std::string> ids;
    for (const auto& exchange : exchanges) {
        if (exchange.action != "delete") continue;
        const json::Value body = json::parse(exchange.request.body);
        // The result of `find` is dereferenced unchecked, so this helper relies on each delete
        // body being a JSON object with a string `writeID`.
        ids.push_back(body.asObject().find("writeID")->asString());
    }
    return ids;
}

// Checks both the reach and the limit of a delete: a second meeting with its own request is set up
// beside the first, so a delete that swept up requests without regard to their meeting would fail
// here.
TEST_F(MeetingOperationsTest, AMeetingAndItsThreeRequestsEndAsTombstones) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    run(s.store->createSession(meeting));
    std::vector<std::string> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(plantRequest(s, meeting.session.id).id);
    const MeetingSnapshot other = meetingAt(sessionStartingWith('2'), 700000000);
    plant(s, other);
    const std::string otherRequest = plantRequest(s, other.session.id).id;

    auto deleted = attempt(s.store->deleteSession(meeting.session.id));
    ASSERT_TRUE(deleted.succeeded()) << ending(deleted);
    for (const auto& id : requests) EXPECT_TRUE(storedIn("requests", id)->deleted) << id;
    EXPECT_TRUE(stored(MeetingDocuments::meetingDocumentID(meeting.session.id))->deleted);
    EXPECT_FALSE(storedIn("requests", otherRequest)->deleted) << "another meeting's request stays";

    // Nothing of the meeting is left in the store's tables or the gate.
    const auto tables = inspect(s.store);
    // Searches for the meeting's ID anywhere in the key instead of comparing whole keys, so a
    // leftover entry whose longer key contains that ID is caught as well.
    for (const auto& [key, revision] : tables.baselines) {
        EXPECT_EQ(key.find(MeetingDocuments::meetingDocumentID(meeting.session.id)), std::string::npos) << key;
    }
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());

    // Deleting it again finds nothing and sends no delete.
    const std::size_t first = server().exchangeCount();
    // The count taken just before leaves the first call's deletes out of the check, so only what
    // this second call sends is looked at.
    ASSERT_TRUE(attempt(s.store->deleteSession(meeting.session.id)).succeeded());
    EXPECT_EQ(deleteWriteIDs(server().exchangesSince(first)).size(), 0u);
}

// Pins the order of a delete: requests go first and the meeting last. A failure partway therefore
// leaves the meeting in place, and calling `deleteSession` again can finish the job.
TEST_F(MeetingOperationsTest, ARequestDeleteWithALostReplyKeepsTheMeetingUntilARetryCompletes) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    plant(s, meeting);
    const std::string first = plantRequest(s, meeting.session.id).id;
    const std::string second = plantRequest(s, meeting.session.id).id;

    // The first request's delete lands but its reply is lost.
    server().scriptFaults({WorkspaceFault::closeAfterApplying("delete")});
    auto lost = attempt(s.store->deleteSession(meeting.session.id));
    EXPECT_FALSE(lost.succeeded());
    EXPECT_FALSE(stored(MeetingDocuments::meetingDocumentID(meeting.session.id))->deleted) << "the meeting stays";
    const auto unresolved = gate_->snapshot().unresolvedWrites;
    // One entry, although the meeting has two requests: the first lost reply leaves a single write
    // open.
    ASSERT_EQ(unresolved.size(), 1u);
    EXPECT_EQ(unresolved.front().state, AcceptedWriteState::outcomeUnknown);

    // No new fault is scripted, and one request is already a tombstone on the server. The retry
    // has to get past that one and still delete the other request and the meeting.
    auto retry = attempt(s.store->deleteSession(meeting.session.id));
    ASSERT_TRUE(retry.succeeded()) << ending(retry);
    EXPECT_TRUE(storedIn("requests", first)->deleted);
    EXPECT_TRUE(storedIn("requests", second)->deleted);
    EXPECT_TRUE(stored(MeetingDocuments::meetingDocumentID(meeting.session.id))->deleted);
}

TEST_F(MeetingOperationsTest, ARequestLeasedByAnotherWriterRefusesTheDeleteWithBusy) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    plant(s, meeting);
    // Another writer (a second activation) is streaming a request of it.
    auto [otherClient, otherScope] = signedInClient();
    // The case depends on two different writers; with equal writer IDs the lease below would
    // belong to the store itself and `busy` would not be tested.
    ASSERT_NE(otherScope.writerID, s.scope.writerID);
    // A request's ID is its meeting's document ID, a dot and a UUID, which ties this hand-made
    // document to the meeting.
    const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id) + "." + lowerUUID();
    // No expected revision is given because the document is new. The `true` marks it active, so it
    // is held under the other client's scope when the store tries to delete.
    run(otherClient->put(Collection::requests, id, std::nullopt, UUID::random(), R"({"request":{},"schemaVersion":1})",
                         R"({"state":"streaming"})", true, otherScope, {}));

    EXPECT_EQ(ending(attempt(s.store->deleteSession(meeting.session.id))), "busy");
    EXPECT_FALSE(stored(MeetingDocuments::meetingDocumentID(meeting.session.id))->deleted);
    EXPECT_FALSE(storedIn("requests", id)->deleted);
}

TEST_F(MeetingOperationsTest, ALostMeetingDeleteIsResentWithItsWriteIDAndAMissingAnswerCountsAsDeleted) {
    // The server judges a repeated write ID like a new write, so the resent
    // delete of a meeting it already deleted is answered "missing".
    startServer({.replaysWriteIDs = false});
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    run(s.store->createSession(meeting));
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);

    server().scriptFaults({WorkspaceFault::closeAfterApplying("delete")});
    const std::size_t first = server().exchangeCount();
    EXPECT_FALSE(attempt(s.store->deleteSession(meeting.session.id)).succeeded());
    EXPECT_TRUE(stored(MeetingDocuments::meetingDocumentID(meeting.session.id))->deleted);
    EXPECT_TRUE(inspect(s.store).baselines.contains(key)) << "the outcome is open: nothing forgotten yet";

    auto replay = attempt(s.store->deleteSession(meeting.session.id));
    ASSERT_TRUE(replay.succeeded()) << ending(replay);
    const auto exchanges = server().exchangesSince(first);
    const auto ids = deleteWriteIDs(exchanges);
    // Two deletes over two calls: the first call sent its delete once and left the outcome open
    // instead of repeating it itself.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]) << "the replay keeps its write ID";
    // The server refused the replay, yet the call above succeeded: for a delete, a missing
    // document is the wanted end state.
    EXPECT_EQ(exchanges.back().errorCode, "missing");
    EXPECT_FALSE(inspect(s.store).baselines.contains(key)) << "the meeting is forgotten";
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.size() == 1u) << "only the first call's write stays open";
}

TEST_F(MeetingOperationsTest, EightUnresolvedDeletesRefuseANinthButStillReplayTheirOwn) {
    Store s = makeStore();
    std::vector<MeetingSnapshot> held;
    // The `std::string` keeps this at eight rounds; looping over the bare literal would also visit
    // its terminating null character and plant a ninth meeting.
    for (char c : std::string("12345678")) {
        held.push_back(meetingAt(sessionStartingWith(c), 700000000));
        plant(s, held.back());
        const auto row = stored(MeetingDocuments::meetingDocumentID(held.back().session.id));
        onStore(s.store, [&] {
            // Plants the pending delete directly as a pair of expected revision and write ID,
            // without contacting the server. The revision is the stored one, so a later replay
            // still matches the document.
            s.store->setPendingDeleteForTesting(MeetingDocuments::meetingKey(held.back().session.id),
                                                std::make_pair(row->revision, UUID::random()));
        });
    }
    const MeetingSnapshot ninth = meetingAt(sessionStartingWith('9'), 700000000);
    plant(s, ninth);
    std::size_t first = server().exchangeCount();
    // All eight slots are taken by other meetings, so the ninth is turned away before any
    // exchange, reads included.
    EXPECT_EQ(ending(attempt(s.store->deleteSession(ninth.session.id))), "outcomeUnknown");
    EXPECT_TRUE(server().exchangesSince(first).empty()) << "nothing is sent";

    // This meeting already owns one of the eight slots, so the limit does not stop it. Its success
    // brings the held deletes from eight to seven, which makes room for the ninth.
    auto replay = attempt(s.store->deleteSession(held.front().session.id));
    ASSERT_TRUE(replay.succeeded()) << ending(replay);
    EXPECT_TRUE(stored(MeetingDocuments::meetingDocumentID(held.front().session.id))->deleted);
    // With one slot free again the ninth goes through.
    ASSERT_TRUE(attempt(s.store->deleteSession(ninth.session.id)).succeeded());
}

TEST_F(MeetingOperationsTest, AMeetingChangedElsewhereSinceItWasReadIsNotDeleted) {
    Store s = makeStore();
    const MeetingSnapshot meeting = meetingAt(sessionStartingWith('1'), 700000000);
    plant(s, meeting);
    ASSERT_TRUE(attempt(s.store->loadSession(meeting.session.id)).succeeded());
    const auto row = stored(MeetingDocuments::meetingDocumentID(meeting.session.id));
    // Goes through the client, so the store does not learn of the new revision. Data, summary and
    // active flag are written back as they were: the revision alone has to cause the conflict.
    run(s.client->put(Collection::sessions, row->id, row->revision, UUID::random(), row->data, row->summary,
                      row->active, s.scope, {}));
    // Taken after the direct put, so that only the exchanges of the delete attempt are examined.
    const std::size_t first = server().exchangeCount();
    EXPECT_EQ(ending(attempt(s.store->deleteSession(meeting.session.id))), "conflict");
    // The conflict is found before a delete goes out, not reported by the server in answer to one.
    EXPECT_TRUE(deleteWriteIDs(server().exchangesSince(first)).empty());
    EXPECT_FALSE(stored(MeetingDocuments::meetingDocumentID(meeting.session.id))->deleted);
}

} // namespace
} // namespace nimbra::storetest

// The workspace server against plain libcurl, trusting the test CA through
// the testing seam: the protocol a client relies on (every action, exact key
// sets, every error code with its status, paging, leases on a manual clock,
// idempotent writes, persistence across a restart).

#include "adapters/workspace/WorkspaceServerTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace nimbra::workspaceservertest {
namespace {

using namespace std::chrono_literals;
using namespace workspace_test;
using testing::WorkspaceFault;
using testing::WorkspaceServer;

// MARK: Actions

TEST_F(WorkspaceServerTest, EveryActionAnswersWithItsExactKeySet) {
    PutArgs args;
    // With the default writer of PutArgs, an active write is what makes the two lease keys appear
    // in the document below.
    args.active = true;

    // put (create)
    Answer answer = caller->post(putRequest(args));
    ASSERT_EQ(answer.status, 200) << answer.body;
    json::Value reply = answer.json();
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"version", "accountID", "document"}));
    EXPECT_EQ(at(reply, "version").asUInt64(), 1u);
    EXPECT_EQ(text(reply, "accountID"), accountA);
    // Held as a value, not a reference, because reply is assigned again below while created is
    // still compared and read.
    const json::Value created = at(reply, "document");
    EXPECT_EQ(keysOf(created), (std::set<std::string>{"id", "revision", "writeID", "data", "summary", "active",
                                                      "leaseOwner", "leaseExpiresAt"}));
    EXPECT_EQ(text(created, "id"), args.id);
    EXPECT_TRUE(UUID::parse(text(created, "revision")));
    EXPECT_EQ(text(created, "writeID"), args.writeID);
    EXPECT_EQ(text(created, "data"), b64(args.data));
    EXPECT_EQ(text(created, "summary"), b64(args.summary));
    EXPECT_TRUE(at(created, "active").asBool());
    // An active write of a named writer takes the lease for the lease duration.
    EXPECT_EQ(text(created, "leaseOwner"), writerOne);
    // The manual clock is not advanced in this test, so the expiry can be checked exactly:
    // 1'800'000'000 + 60 = 1'800'000'060.
    EXPECT_EQ(json::getInt64(at(created, "leaseExpiresAt")), static_cast<std::int64_t>(startUnix) + 60);

    // get
    reply = caller->post(getRequest("sessions", args.id)).json();
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"version", "accountID", "document"}));
    // Compares the whole value, lease fields included, so a read must neither change the document
    // nor renew its lease.
    EXPECT_EQ(at(reply, "document"), created);

    // list
    reply = caller->post(listRequest("sessions")).json();
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"version", "accountID", "documents"})); // one page: no cursor
    ASSERT_EQ(at(reply, "documents").asArray().size(), 1u);
    // Rows leave out writeID and data, so a client needs a get to read the content.
    EXPECT_EQ(keysOf(at(reply, "documents").asArray()[0]),
              (std::set<std::string>{"id", "revision", "summary", "active", "leaseOwner", "leaseExpiresAt"}));

    // put (update, inactive): a new revision, and the writer's lease is given up
    PutArgs update = args;
    // The copy still holds the create's condition and write ID. Both must be replaced: a null
    // revision over an existing document is a conflict, and so is an old write ID with changed
    // content.
    update.expectedRevision = text(created, "revision");
    update.writeID = lowerUUID();
    update.active = false;
    const json::Value updated = put(update);
    EXPECT_NE(text(updated, "revision"), text(created, "revision"));
    // Without a lease the two lease keys are absent, not null.
    EXPECT_EQ(keysOf(updated), (std::set<std::string>{"id", "revision", "writeID", "data", "summary", "active"}));

    // lease
    reply = caller->post(leaseRequest("lease", "sessions", args.id, writerOne)).json();
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"version", "accountID", "id", "leaseOwner", "leaseExpiresAt"}));
    EXPECT_EQ(text(reply, "leaseOwner"), writerOne);

    // release
    reply = caller->post(leaseRequest("release", "sessions", args.id, writerOne)).json();
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"version", "accountID", "id", "released"}));
    EXPECT_TRUE(at(reply, "released").asBool());

    // delete
    const std::string deleteID = lowerUUID();
    // Takes the update's revision, since the one from the create is stale by now and would be
    // answered with a conflict.
    reply = caller->post(deleteRequest("sessions", args.id, text(updated, "revision"), deleteID)).json();
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"version", "accountID", "id", "revision", "writeID", "deleted"}));
    EXPECT_EQ(text(reply, "writeID"), deleteID);
    EXPECT_TRUE(at(reply, "deleted").asBool());

    // get after delete: null document
    reply = caller->post(getRequest("sessions", args.id)).json();
    // Reading a deleted document is a normal answer, not a 404. at() throws when the key is
    // absent, so this also requires document to be present with an explicit null.
    EXPECT_TRUE(at(reply, "document").isNull());
}

TEST_F(WorkspaceServerTest, LeanWritesAnswerWithAReceipt) {
    PutArgs args;
    args.lean = true;
    const json::Value receipt = put(args);
    EXPECT_EQ(keysOf(receipt), (std::set<std::string>{"id", "revision", "writeID", "dataSHA256", "summary", "active"}));
    // The receipt replaces data with a hash of the raw bytes, not of the base64 text that
    // travelled in the request.
    EXPECT_EQ(text(receipt, "dataSHA256"), crypto::sha256Hex(args.data));
}

TEST_F(WorkspaceServerTest, AccountsSeeOnlyTheirOwnDocuments) {
    PutArgs args;
    put(args, tokenA);
    // The token alone selects the account. The other account gets a null document instead of a
    // refusal, so the answer does not reveal that the id exists elsewhere.
    const json::Value reply = caller->post(getRequest("sessions", args.id), tokenB).json();
    EXPECT_EQ(text(reply, "accountID"), accountB);
    EXPECT_TRUE(at(reply, "document").isNull());
    // The same id is a different document for the other account.
    PutArgs other = args;
    // A fresh write ID makes the two otherwise equal documents distinguishable in the checks
    // below.
    other.writeID = lowerUUID();
    put(other, tokenB);
    // Reads the server's store directly by account, which shows that the second put did not
    // overwrite the first.
    EXPECT_EQ(server->storedDocument(accountA, "sessions", args.id)->writeID, args.writeID);
    EXPECT_EQ(server->storedDocument(accountB, "sessions", args.id)->writeID, other.writeID);
}

// MARK: Errors

struct ErrorCase {
    const char* name;
    int status;
    const char* code;
    // Built only when the loop reaches the case, so a row can describe its request as a change to
    // a valid one.
    std::function<json::Object()> request;
};

// A single stored document serves the whole table. The rows can share it because a refusal must
// leave it unchanged, which the end of the test confirms; a new row has to be a refusal too.
TEST_F(WorkspaceServerTest, RefusalsCarryTheirCodeAndStatus) {
    PutArgs stored;
    stored.active = true; // writerOne holds the lease
    const json::Value document = put(stored);
    const std::string revision = text(document, "revision");

    // Takes the object by value, so the edit is made on the row's own copy and the result is
    // handed back.
    const auto withKey = [](json::Object o, std::string key, json::Value value) {
        o.add(std::move(key), std::move(value));
        return o;
    };
    const auto without = [](json::Object o, std::string_view key) {
        std::erase_if(o.members(), [&](const auto& m) { return m.first == key; });
        return o;
    };
    // A put of a new document, changed by `change`.
    const auto newPut = [](auto change) {
        PutArgs a;
        // An id that is not stored, so the write would be a valid create if change did nothing.
        // The refusal then comes from the one thing the row alters.
        a.id = "other";
        change(a);
        return putRequest(a);
    };
    // A write over the stored document, changed by `change`.
    const auto storedPut = [&](auto change) {
        PutArgs a = stored;
        // Needed because the stored write ID with the same content would count as a repeat and be
        // answered 200 instead of being refused.
        a.writeID = lowerUUID();
        change(a);
        return putRequest(a);
    };
    // The wrapper adds 8 characters to the filler, so 4'194'304 gives 4'194'312 bytes, just over
    // the data limit, and 16'384 gives 16'392. The text stays a valid JSON object, so only its
    // size can be refused. In base64 the large one is 5'592'416 characters, which still fits under
    // the 6 MiB body limit, so the document limit is the one tested.
    const auto oversized = [](std::size_t bytes) { return "{\"a\":\"" + std::string(bytes, 'x') + "\"}"; };

    const std::vector<ErrorCase> cases = {
        {"unknown action", 400, "invalid", [&] { return base("copy"); }},
        {"version 2", 400, "invalid", [&] {
             auto o = getRequest("sessions", "x");
             *o.find("version") = 2;
             return o;
         }},
        {"extra key", 400, "invalid", [&] { return withKey(getRequest("sessions", "x"), "extra", 1); }},
        {"missing key", 400, "invalid", [&] { return without(getRequest("sessions", "x"), "id"); }},
        {"unknown collection", 400, "invalid", [&] { return getRequest("Sessions", "x"); }},
        {"empty id", 400, "invalid", [&] { return getRequest("sessions", ""); }},
        {"uppercase write id", 400, "invalid",
         [&] { return newPut([](PutArgs& a) { a.writeID = UUID::random().uppercaseString(); }); }},
        {"sessions put without writer", 400, "invalid", [&] { return newPut([](PutArgs& a) { a.writerID.reset(); }); }},
        {"modes put with writer", 400, "invalid", [&] { return newPut([](PutArgs& a) { a.collection = "modes"; }); }},
        {"data not an object", 400, "invalid", [&] { return newPut([](PutArgs& a) { a.data = "[1]"; }); }},
        {"data not canonical base64", 400, "invalid", [&] {
             // Starts from a valid put and appends a line break to the encoded text. A lenient
             // decoder would skip it, but the server has to refuse it.
             auto o = newPut([](PutArgs&) {});
             o.find("data")->asString() += "\n";
             return o;
         }},
        {"expected revision omitted", 400, "invalid",
         [&] { return without(newPut([](PutArgs&) {}), "expectedRevision"); }},
        {"lean response false", 400, "invalid",
         [&] { return withKey(newPut([](PutArgs&) {}), "leanResponse", false); }},
        {"data over 4 MiB", 413, "limit", [&] { return newPut([&](PutArgs& a) { a.data = oversized(4'194'304); }); }},
        {"summary over 16 KiB", 413, "limit",
         [&] { return newPut([&](PutArgs& a) { a.summary = oversized(16'384); }); }},
        {"put with a revision to a missing id", 404, "missing",
         [&] { return newPut([](PutArgs& a) { a.expectedRevision = lowerUUID(); }); }},
        {"delete of a missing id", 404, "missing",
         [&] { return deleteRequest("sessions", "nothing", lowerUUID(), lowerUUID()); }},
        {"lease of a missing id", 404, "missing",
         [&] { return leaseRequest("lease", "sessions", "nothing", writerOne); }},
        {"create over an existing document", 409, "conflict", [&] { return storedPut([](PutArgs&) {}); }},
        {"stale expected revision", 409, "conflict",
         [&] { return storedPut([](PutArgs& a) { a.expectedRevision = lowerUUID(); }); }},
        {"stale delete", 409, "conflict",
         [&] { return deleteRequest("sessions", stored.id, lowerUUID(), lowerUUID()); }},
        {"admission under a changed parent", 412, "parentChanged", [&] {
             // No field of the request names the parent; the link is the id, here the stored
             // session's id followed by ".r1". The random parent revision cannot match the
             // session's, hence 412.
             PutArgs a;
             a.collection = "requests";
             a.id = stored.id + ".r1";
             a.active = true;
             return admitRequest(a, lowerUUID());
         }},
        {"put while another writer leases", 423, "busy", [&] {
             return storedPut([&](PutArgs& a) {
                 // The revision is the current one, so the lease is the only remaining reason to
                 // refuse. Without it the row could end in a 409 and prove nothing about leases.
                 a.expectedRevision = revision;
                 a.writerID = writerTwo;
             });
         }},
        {"lease held by another writer", 423, "busy",
         [&] { return leaseRequest("lease", "sessions", stored.id, writerTwo); }},
        {"delete while another writer leases", 423, "busy",
         [&] { return deleteRequest("sessions", stored.id, revision, lowerUUID(), writerTwo); }},
    };
    for (const auto& c : cases) {
        // Sent with the default token, so these requests pass authentication and are judged on
        // their content.
        const Answer answer = caller->post(c.request());
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        const json::Value body = answer.json();
        // The error body is checked exactly as well: it holds a code and no message or detail.
        EXPECT_EQ(keysOf(body), (std::set<std::string>{"version", "error"})) << c.name;
        EXPECT_EQ(keysOf(at(body, "error")), (std::set<std::string>{"code"})) << c.name;
        EXPECT_EQ(answer.errorCode(), c.code) << c.name;
    }
    // Nothing refused changed the stored document.
    EXPECT_EQ(server->storedDocument(accountA, "sessions", stored.id)->revision, revision);
    // Still one document, so none of the refused creates under the id "other" left anything
    // behind.
    EXPECT_EQ(server->liveDocumentCount(accountA), 1u);
}

TEST_F(WorkspaceServerTest, AuthenticationAndTransportLevelRefusals) {
    // A well-formed request shared by the first rows, so that only the token or the content type
    // can be the reason for refusal.
    const std::string body = json::write(json::Value(getRequest("sessions", "x")));
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::string contentType;
        // Raw text instead of a json::Object, since several rows need bodies that the builders
        // cannot produce. The largest is 6'291'457 bytes, one more than 6 × 1024 × 1024.
        std::string body;
        int status;
        const char* code;
    } const cases[] = {
        {"no token", std::nullopt, "application/json", body, 401, "authentication"},
        {"unknown token", std::string("token-z"), "application/json", body, 401, "authentication"},
        {"other content type", tokenA, "text/plain", body, 400, "invalid"},
        {"not JSON", tokenA, "application/json", "{", 400, "invalid"},
        {"duplicate key", tokenA, "application/json", R"({"version":1,"version":1,"action":"get"})", 400, "invalid"},
        {"body over 6 MiB", tokenA, "application/json", std::string(6'291'457, ' '), 413, "limit"},
    };
    for (const auto& c : cases) {
        const Answer answer = caller->post(c.body, c.token, c.contentType);
        EXPECT_EQ(answer.status, c.status) << c.name;
        // errorCode() parses the body, so even refusals made before the request is understood must
        // answer with the JSON error object.
        EXPECT_EQ(answer.errorCode(), c.code) << c.name;
    }
    // A revoked token stops working at once.
    server->removeToken(tokenB);
    // The same token is accepted in other tests with this fixture, so the 401 comes from its
    // removal.
    EXPECT_EQ(caller->post(getRequest("sessions", "x"), tokenB).status, 401);
}

TEST_F(WorkspaceServerTest, CapacityLimitRefusesNewDocumentsButNotUpdates) {
    // Replaces the server that the fixture's constructor started with an empty one that has room
    // for a single document.
    start({.documentCapacity = 1});
    PutArgs first;
    const json::Value stored = put(first);
    PutArgs second;
    second.id = "second";
    const Answer refused = caller->post(putRequest(second));
    // A full account shares the status and code of an oversized document, so a client cannot tell
    // the two apart by them.
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.errorCode(), "limit");
    PutArgs update = first;
    // An update does not raise the number of documents, so it must pass at full capacity. The put
    // helper itself checks for status 200.
    update.writeID = lowerUUID();
    update.expectedRevision = text(stored, "revision");
    put(update);
}

// MARK: Paging

TEST_F(WorkspaceServerTest, ListingPagesWithOpaqueCursorsWithoutRepeats) {
    // The numbers are chosen to end on a full page: 10 written less 1 deleted leaves 9, which
    // makes exactly three pages of 3.
    start({.pageSize = 3});
    std::set<std::string> written;
    for (int i = 0; i < 10; ++i) {
        PutArgs a;
        // Runs from meeting-9 down to meeting-0, so insertion order is the reverse of the expected
        // listing order.
        a.id = "meeting-" + std::to_string(9 - i); // written out of order
        put(a);
        written.insert(a.id);
    }
    // A deleted document leaves the listing.
    const auto gone = server->storedDocument(accountA, "sessions", "meeting-4");
    // Asserted, because if the delete failed the counts and ids expected below would be wrong for
    // a misleading reason.
    ASSERT_EQ(caller->post(deleteRequest("sessions", "meeting-4", gone->revision, lowerUUID())).status, 200);
    written.erase("meeting-4");

    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    // Also bounds the loop: a server that kept returning cursors would stop it after 10 pages
    // instead of hanging the test.
    int pages = 0;
    do {
        const json::Value reply = caller->post(listRequest("sessions", std::nullopt, cursor)).json();
        const auto& rows = at(reply, "documents").asArray();
        EXPECT_LE(rows.size(), 3u);
        for (const auto& row : rows) seen.push_back(text(row, "id"));
        // The end of the listing is marked by an absent cursor key, not by a null or an empty
        // string.
        const json::Value* next = reply.asObject().find("cursor");
        cursor = next ? std::optional<std::string>(next->asString()) : std::nullopt;
        if (cursor) {
            EXPECT_EQ(cursor->find("meeting"), std::string::npos) << "the cursor is not the id in clear";
        }
        ++pages;
    } while (cursor && pages < 10);
    // The third page is full yet must carry no cursor. A server that offered one whenever a page
    // was full would cause a fourth, empty page.
    EXPECT_EQ(pages, 3);
    // Comparing an ordered vector catches gaps, repeats and wrong order at once. The set sorts as
    // text, which equals number order here because the ids end in a single digit.
    EXPECT_EQ(seen, std::vector<std::string>(written.begin(), written.end())); // ascending, each once
}

TEST_F(WorkspaceServerTest, CursorsBelongToTheirListing) {
    // With one row per page, two documents are enough to obtain a cursor.
    start({.pageSize = 1});
    PutArgs a;
    a.id = "a";
    put(a);
    PutArgs b;
    b.id = "b";
    put(b);
    const json::Value first = caller->post(listRequest("sessions")).json();
    const std::string cursor = text(first, "cursor");
    // The cursor came from sessions without a parent filter. Changing the collection or adding a
    // parent must be refused instead of continuing at some position in another listing.
    EXPECT_EQ(caller->post(listRequest("modes", std::nullopt, cursor)).status, 400);
    EXPECT_EQ(caller->post(listRequest("sessions", std::string("a"), cursor)).status, 400);
    EXPECT_EQ(caller->post(listRequest("sessions", std::nullopt, std::string("not-a-cursor!"))).status, 400);
    // The refused attempts did not use up the cursor: in its own listing it still leads to the
    // second row.
    const json::Value second = caller->post(listRequest("sessions", std::nullopt, cursor)).json();
    ASSERT_EQ(at(second, "documents").asArray().size(), 1u);
    EXPECT_EQ(text(at(second, "documents").asArray()[0], "id"), "b");
    EXPECT_EQ(second.asObject().find("cursor"), nullptr);
}

TEST_F(WorkspaceServerTest, ListingByParentShowsOnlyThatMeetingsRequests) {
    PutArgs meeting;
    meeting.id = "m1";
    const json::Value parent = put(meeting);
    // No meeting m2 is ever stored, yet the put of m2.r1 must succeed: a plain put does not check
    // for a parent, unlike an admission.
    for (const std::string id : {"m1.r1", "m1.r2", "m2.r1"}) {
        PutArgs request;
        request.collection = "requests";
        request.id = id;
        put(request);
    }
    const json::Value reply = caller->post(listRequest("requests", std::string("m1"))).json();
    std::vector<std::string> ids;
    for (const auto& row : at(reply, "documents").asArray()) ids.push_back(text(row, "id"));
    // The filter goes by the id's prefix, since the puts send no parent field. m2.r1 is therefore
    // left out.
    EXPECT_EQ(ids, (std::vector<std::string>{"m1.r1", "m1.r2"}));

    // Deleting the meeting does not delete its requests.
    ASSERT_EQ(caller->post(deleteRequest("sessions", "m1", text(parent, "revision"), lowerUUID())).status, 200);
    // Listing by parent still works although the parent document no longer exists.
    EXPECT_EQ(at(caller->post(listRequest("requests", std::string("m1"))).json(), "documents").asArray().size(), 2u);
}

// MARK: Admission

TEST_F(WorkspaceServerTest, AdmissionChecksTheParentRevisionOrAVouchedWriteID) {
    PutArgs meeting;
    meeting.id = "m1";
    const json::Value v1 = put(meeting);
    PutArgs next = meeting;
    // After this update the meeting is at revision v2, written under next.writeID. v1 is now the
    // stale revision that the admissions below send.
    next.expectedRevision = text(v1, "revision");
    next.writeID = lowerUUID();
    const json::Value v2 = put(next);

    PutArgs request;
    request.collection = "requests";
    request.id = "m1.r1";
    request.active = true;
    // Under the old revision alone: refused.
    Answer answer = caller->post(admitRequest(request, text(v1, "revision")));
    // A client that knows only the old revision has missed a change to the meeting, so its request
    // is not admitted.
    EXPECT_EQ(answer.status, 412);
    EXPECT_EQ(answer.errorCode(), "parentChanged");
    // Under the old revision, vouching for the meeting's newest write: admitted.
    answer = caller->post(admitRequest(request, text(v1, "revision"), std::vector<std::string>{next.writeID}));
    // The parent revision sent is still v1. What lets it through is that the list contains the
    // write ID that produced v2.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(text(at(answer.json(), "document"), "leaseOwner"), writerOne);
    // A second admission of the same id with another write is a conflict.
    PutArgs again = request;
    again.writeID = lowerUUID();
    // Uses the current parent revision, so the parent check passes and the existing request
    // document is the reason for the 409.
    EXPECT_EQ(caller->post(admitRequest(again, text(v2, "revision"))).status, 409);
    // Bad parent write id lists are refused.
    for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>(7, lowerUUID()),
                            std::vector<std::string>{next.writeID, next.writeID}}) {
        // The same admission got a 409 just above. The 400 here shows that a malformed list is
        // refused before the conflict is looked at.
        EXPECT_EQ(caller->post(admitRequest(again, text(v2, "revision"), ids)).status, 400);
    }
}

// MARK: Idempotency

TEST_F(WorkspaceServerTest, RepeatedWritesAreAnsweredWithTheStoredDocument) {
    PutArgs args;
    const json::Value first = put(args);
    // The same write again, even with a now stale condition, is the same document.
    const json::Value again = put(args);
    // Equality covers the revision too, so the repeat did not store the document again under a new
    // one. This lets a client resend a write whose answer it lost.
    EXPECT_EQ(again, first);
    // The same write ID with other content is not the same write.
    PutArgs changed = args;
    changed.data = R"({"schemaVersion":2})";
    // The write ID is known but the content differs, so the normal condition applies: a null
    // revision over an existing document is a conflict.
    EXPECT_EQ(caller->post(putRequest(changed)).status, 409);

    // An admission is idempotent the same way, after its parent moved on.
    PutArgs request;
    request.collection = "requests";
    request.id = args.id + ".r1";
    request.active = true;
    const Answer admitted = caller->post(admitRequest(request, text(first, "revision")));
    ASSERT_EQ(admitted.status, 200);
    PutArgs moved = args;
    // Moves the parent past the revision the admission names. A first admission under that
    // revision would now get a 412.
    moved.writeID = lowerUUID();
    moved.expectedRevision = text(first, "revision");
    put(moved);
    const Answer readmitted = caller->post(admitRequest(request, text(first, "revision")));
    ASSERT_EQ(readmitted.status, 200) << readmitted.body;
    // The first result is returned unchanged, including the lease expiry, which can be compared
    // because the clock stands still.
    EXPECT_EQ(at(readmitted.json(), "document"), at(admitted.json(), "document"));
}

TEST_F(WorkspaceServerTest, RepeatedDeleteIsAnsweredAsTheFirst) {
    PutArgs args;
    const json::Value stored = put(args);
    const std::string writeID = lowerUUID();
    const Answer first = caller->post(deleteRequest("sessions", args.id, text(stored, "revision"), writeID));
    ASSERT_EQ(first.status, 200);
    // The revision names a document that no longer exists, so only the remembered write ID can
    // make this succeed.
    const Answer second = caller->post(deleteRequest("sessions", args.id, text(stored, "revision"), writeID));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.json(), first.json());
    // Another delete of the tombstone finds nothing.
    EXPECT_EQ(caller->post(deleteRequest("sessions", args.id, text(stored, "revision"), lowerUUID())).status, 404);
    // The id can be created again.
    PutArgs recreate = args;
    // The condition is still null, as for any create: the tombstone does not count as an existing
    // document.
    recreate.writeID = lowerUUID();
    put(recreate);
}

// MARK: Leases

TEST_F(WorkspaceServerTest, LeasesLapseOnTheServersClock) {
    PutArgs args;
    // An inactive put, so no lease exists until the explicit lease request.
    const json::Value stored = put(args);
    Answer answer = caller->post(leaseRequest("lease", "sessions", args.id, writerOne));
    ASSERT_EQ(answer.status, 200);
    const std::int64_t expiry = json::getInt64(at(answer.json(), "leaseExpiresAt"));
    EXPECT_EQ(expiry, static_cast<std::int64_t>(startUnix) + 60);

    // One second is left of the 60, so the other writer must still be refused, for a release as
    // well as for a lease.
    clock.advance(59s);
    EXPECT_EQ(caller->post(leaseRequest("lease", "sessions", args.id, writerTwo)).status, 423);
    EXPECT_EQ(caller->post(leaseRequest("release", "sessions", args.id, writerTwo)).status, 423);

    clock.advance(1s); // the lease lapses at its expiry instant
    const json::Value document = at(caller->post(getRequest("sessions", args.id)).json(), "document");
    // A lapsed lease disappears from reads without any write or release having happened.
    EXPECT_EQ(document.asObject().find("leaseOwner"), nullptr);
    EXPECT_EQ(document.asObject().find("leaseExpiresAt"), nullptr);
    answer = caller->post(leaseRequest("lease", "sessions", args.id, writerTwo));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(text(answer.json(), "leaseOwner"), writerTwo);

    // A renewal moves the expiry; a release frees the document for the next writer.
    clock.advance(30s);
    answer = caller->post(leaseRequest("lease", "sessions", args.id, writerTwo));
    // The clock stands at 59 + 1 + 30 = 90 seconds after the start, and the renewal counts a full
    // 60 from there: 150. Adding to the earlier expiry of 120 would give 180.
    EXPECT_EQ(json::getInt64(at(answer.json(), "leaseExpiresAt")), static_cast<std::int64_t>(startUnix) + 150);
    EXPECT_EQ(caller->post(leaseRequest("release", "sessions", args.id, writerTwo)).status, 200);
    // Without the release this would be a 423, since the renewed lease had 60 seconds left.
    EXPECT_EQ(caller->post(leaseRequest("lease", "sessions", args.id, writerOne)).status, 200);
    (void)stored;
}

// MARK: Persistence

// A database file removed when the test ends, however it ends.
struct TemporaryFile {
    // A random name keeps test runs that happen at the same time from sharing a database.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("nimbra-workspace-" + UUID::random().lowercaseString() + ".sqlite");
    ~TemporaryFile() {
        std::error_code ignored;
        // The overload with an error code is used because a destructor must not throw, and the
        // file may not exist if the test failed early.
        std::filesystem::remove(path, ignored);
    }
};

TEST(WorkspaceServerRestartTest, DocumentsSurviveARestartOnTheSamePort) {
    // This test does not use the fixture, so it has to set up libcurl itself, before the first
    // Caller.
    http::CurlGlobal curlGlobal;
    // Declared ahead of both servers, so it is destroyed after them and the file is not removed
    // while a server is using it.
    const TemporaryFile file;
    PutArgs args;
    args.active = true;
    // The values that must outlive the first server are kept outside its scope.
    std::string revision;
    std::string endpoint;
    std::uint16_t port = 0;
    {
        // The scope is the shutdown: at its end the caller and then the server are destroyed, so
        // the file and the port are given up before the second server starts.
        WorkspaceServer server({.databaseFile = file.path, .tokens = {{tokenA, accountA}}});
        endpoint = server.endpointURL();
        // No port was requested above, so the one in use is read back for the restart.
        port = server.port();
        Caller caller(endpoint);
        const Answer answer = caller.post(putRequest(args));
        ASSERT_EQ(answer.status, 200);
        revision = text(at(answer.json(), "document"), "revision");
    }
    {
        // As the standalone server restarts: same file, same port.
        WorkspaceServer server({.databaseFile = file.path, .tokens = {{tokenA, accountA}}, .port = port});
        // Clients hold the endpoint URL, so it must come out identical after the restart.
        ASSERT_EQ(server.endpointURL(), endpoint);
        Caller caller(endpoint);
        const json::Value document = at(caller.post(getRequest("sessions", args.id)).json(), "document");
        // A lost document would be null, and the lookups below would throw on it; the assertion
        // gives a clear failure instead.
        ASSERT_TRUE(document.isObject());
        EXPECT_EQ(text(document, "revision"), revision);
        EXPECT_EQ(text(document, "writeID"), args.writeID);
        EXPECT_EQ(text(document, "data"), b64(args.data));
        // The lease is persisted along with the document, so a restart does not free it for
        // another writer.
        EXPECT_EQ(text(document, "leaseOwner"), writerOne);
    }
}

} // namespace
} // namespace nimbra::workspaceservertest

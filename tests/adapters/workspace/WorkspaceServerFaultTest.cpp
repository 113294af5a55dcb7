// The workspace server's scripted faults, seen from plain libcurl: what each
// one sends, whether it applies the request, and that it is used up by the
// one call it matches.

#include "adapters/workspace/WorkspaceServerTestSupport.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nimbra::workspaceserverfaulttest {
namespace {

using namespace std::chrono_literals;
using namespace workspace_test;
using testing::WorkspaceFault;
using testing::WorkspaceServer;

// MARK: Faults

TEST_F(WorkspaceServerTest, FaultsBeforeApplyingLeaveTheStoreAlone) {
    // Each case must leave the store empty and the fault used up. The code is compared only when a
    // reply is expected, so the closing case's empty string is never looked at.
    struct Case {
        WorkspaceFault fault;
        long status; // 0: no reply
        const char* code;
    } const cases[] = {
        {WorkspaceFault::closeBeforeApplying("put"), 0, ""},
        {WorkspaceFault::throttle("put"), 429, "unavailable"},
        {WorkspaceFault::errorReply("put", 500, "unavailable"), 500, "unavailable"},
        {WorkspaceFault::errorReply("put", 503, "unavailable"), 503, "unavailable"},
        {WorkspaceFault::errorReply("put", 409, "busy"), 409, "busy"},
        {WorkspaceFault::leaseHeldByOtherWriter("put"), 423, "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault.kind));
        server->scriptFaults({c.fault});
        // The same arguments serve the faulted put and the repeat below, so the repeat sends the
        // same document ID and write ID, as a retrying client would.
        PutArgs args;
        const Answer answer = caller->post(putRequest(args));
        if (c.status == 0) {
            // Without a reply there is no HTTP status to compare, so the check is that the
            // transfer itself failed; which curl error it gives is left open.
            EXPECT_NE(answer.result, CURLE_OK);
        } else {
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.errorCode(), c.code);
        }
        // Zero is the right count in later rounds only because each round ends by deleting what
        // its repeat stored.
        EXPECT_EQ(server->liveDocumentCount(accountA), 0u);
        // back() is the newest exchange, so both of these checks have to come before the next post
        // adds another.
        EXPECT_FALSE(server->exchanges().back().applied);
        EXPECT_EQ(server->exchanges().back().fault, c.fault.kind);
        // The fault is used up: the next call is served normally.
        EXPECT_EQ(caller->post(putRequest(args)).status, 200);
        // The delete names the revision now stored and carries a write ID of its own. It is an
        // ASSERT because a document left behind would spoil the count in the following cases.
        ASSERT_EQ(caller->post(deleteRequest("sessions", args.id,
                                             server->storedDocument(accountA, "sessions", args.id)->revision,
                                             lowerUUID()))
                      .status,
                  200);
    }
}

TEST_F(WorkspaceServerTest, ALostReplyStillAppliesTheWrite) {
    server->scriptFaults({WorkspaceFault::closeAfterApplying("put")});
    PutArgs args;
    const Answer lost = caller->post(putRequest(args));
    // To the caller this looks just like a connection closed before applying; only the store and
    // the exchange log checked below tell the two apart.
    EXPECT_NE(lost.result, CURLE_OK);
    const auto stored = server->storedDocument(accountA, "sessions", args.id);
    ASSERT_TRUE(stored);
    // The matching write ID is what lets a client recognise the stored document as its own lost
    // write.
    EXPECT_EQ(stored->writeID, args.writeID);
    EXPECT_TRUE(server->exchanges().back().applied);
    // Status 0 records that no reply went out, even though the same exchange is marked as applied.
    EXPECT_EQ(server->exchanges().back().status, 0);
    // A read-back (or a repeat of the same write) finds it.
    EXPECT_EQ(text(at(caller->post(getRequest("sessions", args.id)).json(), "document"), "writeID"), args.writeID);
}

TEST_F(WorkspaceServerTest, FaultsMatchOnlyTheirAction) {
    server->scriptFaults({WorkspaceFault::throttle("put")});
    // The get passes the queued put fault by, which leaves one pending; the put then takes it and
    // leaves none. No document "x" was stored, so this also shows that reading an absent document
    // answers 200.
    EXPECT_EQ(caller->post(getRequest("sessions", "x")).status, 200);
    EXPECT_EQ(server->pendingFaults(), 1u);
    EXPECT_EQ(caller->post(putRequest(PutArgs{})).status, 429);
    EXPECT_EQ(server->pendingFaults(), 0u);
    // Scripted twice, it answers twice ("429 then normal" per script entry).
    server->scriptFaults({WorkspaceFault::throttle("get"), WorkspaceFault::throttle("get")});
    // Two entries give two 429 replies, one for each call, and the third call finds the queue
    // empty and gets 200.
    EXPECT_EQ(caller->post(getRequest("sessions", "x")).status, 429);
    EXPECT_EQ(caller->post(getRequest("sessions", "x")).status, 429);
    EXPECT_EQ(caller->post(getRequest("sessions", "x")).status, 200);
}

TEST_F(WorkspaceServerTest, ARedirectIsOfferedButNeverServedAsTheEndpoint) {
    server->scriptFaults({WorkspaceFault::redirect("get")});
    const Answer answer = caller->post(getRequest("sessions", "x"));
    EXPECT_EQ(answer.status, 302);
    // Stops the test here when there is no Location header, since the next check dereferences it.
    ASSERT_TRUE(answer.location);
    EXPECT_EQ(*answer.location, server->baseURL() + "v1/workspace-moved");
    EXPECT_EQ(server->exchanges().size(), 1u); // curl did not follow
}

TEST_F(WorkspaceServerTest, ByteLevelReplyFaults) {
    PutArgs args;
    // The document has to exist first, because the last two reads look for its write ID in the
    // reply.
    put(args);
    // A Content-Length that promises more than is sent.
    server->scriptFaults({WorkspaceFault::lyingContentLength("get")});
    // libcurl reports this code when the connection ends before the promised number of bytes has
    // arrived.
    EXPECT_EQ(caller->post(getRequest("sessions", args.id)).result, CURLE_PARTIAL_FILE);
    // An honest reply past the protocol's reply limit.
    server->scriptFaults({WorkspaceFault::oversizedBody("get")});
    Answer answer = caller->post(getRequest("sessions", args.id));
    EXPECT_EQ(answer.status, 200);
    // 6 MiB is 6 x 1,048,576 = 6,291,456 bytes, so this body is one byte longer. The transfer
    // still succeeds with 200, which leaves the size for the client to check.
    EXPECT_EQ(answer.body.size(), 6'291'457u);
    // Not JSON at all.
    server->scriptFaults({WorkspaceFault::malformedReply("get")});
    answer = caller->post(getRequest("sessions", args.id));
    EXPECT_EQ(answer.status, 200);
    // The HTTP exchange is fine and only parsing fails. The cast to void marks the result as
    // deliberately unused.
    EXPECT_THROW((void)answer.json(), json::JsonError);
    // A reply held back, and one whose body arrives in two parts.
    server->scriptFaults({WorkspaceFault::delayed("get", 20ms), WorkspaceFault::slowBody("get", 20ms)});
    // Two faults are queued for the same action, so the read is made twice, and each must still
    // deliver the full document.
    EXPECT_EQ(text(at(caller->post(getRequest("sessions", args.id)).json(), "document"), "writeID"), args.writeID);
    EXPECT_EQ(text(at(caller->post(getRequest("sessions", args.id)).json(), "document"), "writeID"), args.writeID);
}

TEST_F(WorkspaceServerTest, KeyEditsChangeOnlyTheNamedKey) {
    PutArgs args;
    put(args);
    // The expected keys are sets, so their order in the reply does not matter. Renaming
    // document.data to body, for instance, must swap that one name and keep the other five
    // document keys and all three top-level ones.
    struct Case {
        WorkspaceFault fault;
        std::set<std::string> topKeys;
        std::set<std::string> documentKeys;
    } const cases[] = {
        {WorkspaceFault::addKey("get", "extra", "1"), {"version", "accountID", "document", "extra"},
         {"id", "revision", "writeID", "data", "summary", "active"}},
        {WorkspaceFault::removeKey("get", "accountID"), {"version", "document"},
         {"id", "revision", "writeID", "data", "summary", "active"}},
        {WorkspaceFault::removeKey("get", "document.summary"), {"version", "accountID", "document"},
         {"id", "revision", "writeID", "data", "active"}},
        {WorkspaceFault::renameKey("get", "document.data", "body"), {"version", "accountID", "document"},
         {"id", "revision", "writeID", "body", "summary", "active"}},
        {WorkspaceFault::replaceValue("get", "version", "2"), {"version", "accountID", "document"},
         {"id", "revision", "writeID", "data", "summary", "active"}},
    };
    for (const auto& c : cases) {
        server->scriptFaults({c.fault});
        const json::Value reply = caller->post(getRequest("sessions", args.id)).json();
        // Only key names are compared here, so the replaceValue row shows that no key came or
        // went; a replaced value is itself checked after the loop.
        EXPECT_EQ(keysOf(reply), c.topKeys) << c.fault.path;
        EXPECT_EQ(keysOf(at(reply, "document")), c.documentKeys) << c.fault.path;
    }
    // The replacement is JSON text, so a string has to bring its own quotes, whereas the "2" in
    // the table above becomes a number.
    server->scriptFaults({WorkspaceFault::replaceValue("get", "accountID", R"("someone-else")")});
    EXPECT_EQ(text(caller->post(getRequest("sessions", args.id)).json(), "accountID"), "someone-else");
    // Digits step into an array: one listing row loses its summary.
    server->scriptFaults({WorkspaceFault::removeKey("list", "documents.0.summary")});
    const json::Value listing = caller->post(listRequest("sessions")).json();
    // The path goes from documents to element 0 to summary. A listing row carries neither data nor
    // writeID, so three keys remain once the summary is gone.
    EXPECT_EQ(keysOf(at(listing, "documents").asArray()[0]), (std::set<std::string>{"id", "revision", "active"}));
    // A path that leads nowhere is the test's mistake and says so, instead of
    // sending an unchanged reply that would let a client test pass vacuously.
    server->scriptFaults({WorkspaceFault::removeKey("get", "document.nothing")});
    EXPECT_EQ(caller->post(getRequest("sessions", args.id)).status, 500);
}

TEST_F(WorkspaceServerTest, ConnectionsAreKeptAliveAndRecorded) {
    caller->post(getRequest("sessions", "a"));
    caller->post(getRequest("sessions", "b"));
    // A second Caller opens a connection of its own, so three requests arrive over two
    // connections: the first two share an ID and the third has another.
    Caller other(server->endpointURL());
    other.post(getRequest("sessions", "c"));
    const auto exchanges = server->exchanges();
    // Must hold before the indexing below, which would otherwise read past the end of the list.
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[0].request.connectionId, exchanges[1].request.connectionId);
    EXPECT_NE(exchanges[1].request.connectionId, exchanges[2].request.connectionId);
    EXPECT_EQ(server->connectionsAccepted(), 2u);
    EXPECT_EQ(exchanges[0].action, "get");
    EXPECT_EQ(exchanges[0].accountID, accountA);
}

} // namespace
} // namespace nimbra::workspaceserverfaulttest

// The workspace client end to end, what it does when all goes well and how
// it reports what the service refuses: every action against the real server,
// each error code, replies that break their key sets, paging and leases on
// the server's clock. The fixture is in CloudWorkspaceClientFixture.hpp.

#include "adapters/workspace/CloudWorkspaceClientFixture.hpp"

namespace nimbra::clienttest::cloudworkspaceclienttest {
namespace {

// ---- Every action's success path ------------------------------------------------------

TEST_F(WorkspaceClientTest, EveryStoreActionRoundTripsThroughTheServer) {
    // The scope returned with the client carries the writer ID under which it takes leases; the
    // lease check further down compares the stored owner with that ID.
    auto [client, scope] = signedInClient();
    const std::string id = lowerUUID();

    // Create, read back, update.
    const UUID firstWrite = UUID::random();
    // Passing nullopt as the expected revision asks for a create. The later update and delete must
    // instead name the revision they replace, which is why each returned document is kept.
    CloudWorkspaceDocument created =
        run(client->put(Collection::sessions, id, std::nullopt, firstWrite, data1, summary1, true, scope, {}));
    EXPECT_EQ(created.id, id);
    // The service picks the revision, so only its form can be checked here, while the write ID
    // must come back exactly as it was sent.
    EXPECT_TRUE(UUID::parse(created.revision).has_value());
    EXPECT_EQ(created.writeID, firstWrite);
    EXPECT_EQ(created.data, data1);
    EXPECT_EQ(created.summary, summary1);
    EXPECT_TRUE(created.active);

    std::optional<CloudWorkspaceDocument> fetched = run(client->get(Collection::sessions, id, scope, {}));
    ASSERT_TRUE(fetched.has_value());
    // Comparing whole documents ties two paths together: what put returned after the write has to
    // equal what a separate get reads from the service.
    EXPECT_EQ(*fetched, created);

    CloudWorkspaceDocument updated =
        run(client->put(Collection::sessions, id, created.revision, UUID::random(), data2, summary1, false, scope, {}));
    EXPECT_NE(updated.revision, created.revision);
    EXPECT_EQ(updated.data, data2);

    // Listing, lease and release.
    CloudWorkspacePage page = run(client->list(Collection::sessions, std::nullopt, std::nullopt, scope, {}));
    // This has to be an ASSERT, because the lines below index documents[0] and would read past the
    // end of an empty page.
    ASSERT_EQ(page.documents.size(), 1u);
    EXPECT_EQ(page.documents[0].id, id);
    EXPECT_EQ(page.documents[0].revision, updated.revision);
    EXPECT_EQ(page.documents[0].summary, summary1);
    EXPECT_FALSE(page.cursor.has_value());

    run(client->lease(Collection::sessions, id, scope, {}));
    // The lease call hands nothing back to this test, so its effect is read from the server's own
    // store, where the owner is kept as a lowercase string.
    auto leased = server().storedDocument(accountA, "sessions", id);
    ASSERT_TRUE(leased.has_value());
    EXPECT_EQ(leased->leaseOwner, scope.writerID.lowercaseString());
    run(client->release(Collection::sessions, id, scope, {}));
    EXPECT_FALSE(server().storedDocument(accountA, "sessions", id)->leaseOwner.has_value());

    // Delete, after which the document is gone.
    const UUID deleteWrite = UUID::random();
    // The delete names updated.revision and not created.revision, because the second put replaced
    // the first; a stale revision is refused as a conflict.
    run(client->remove(Collection::sessions, id, updated.revision, deleteWrite, scope, {}));
    EXPECT_FALSE(run(client->get(Collection::sessions, id, scope, {})).has_value());
    // The store keeps a deleted document as an entry with its deleted flag set, although get
    // already answers with no document. Both views are checked, since an empty get alone would not
    // show that the entry is still there.
    EXPECT_TRUE(server().storedDocument(accountA, "sessions", id)->deleted);

    // Every call was one POST to the endpoint with the account's token.
    const auto exchanges = server().exchanges();
    // The exact list also shows that a successful call costs one request: a retry or a read-back
    // after either put would add an entry. The client's remove travels as the action "delete".
    EXPECT_EQ(actionsSeen(), (std::vector<std::string>{"put", "get", "put", "list", "lease", "release", "delete",
                                                       "get"}));
    for (const auto& exchange : exchanges) {
        EXPECT_EQ(exchange.request.method, "POST");
        EXPECT_EQ(exchange.request.target, "/v1/workspace");
        EXPECT_EQ(exchange.request.header("Authorization"), "Bearer " + tokenA);
        EXPECT_EQ(exchange.request.header("Content-Type"), "application/json");
        EXPECT_EQ(exchange.accountID, accountA);
    }
}

// Two puts and one get make three exchanges. The bodies of the puts are then parsed to see which
// keys were really sent, since the returned documents cannot show that.
TEST_F(WorkspaceClientTest, ModesAndPreferencesAreWrittenWithoutAWriter) {
    auto [client, scope] = signedInClient();
    CloudWorkspaceDocument modes = putNew(*client, scope, Collection::modes, "main", "{}");
    CloudWorkspaceDocument preferences = putNew(*client, scope, Collection::preferences, "main");
    EXPECT_EQ(modes.data, "{}");
    EXPECT_EQ(run(client->get(Collection::preferences, "main", scope, {}))->revision, preferences.revision);

    const auto exchanges = server().exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    // Only exchanges 0 and 1 are puts. Exchange 2 is the get, which is left out because these
    // checks concern the body of a write.
    for (std::size_t i = 0; i < 2; ++i) {
        const json::Value body = json::parse(exchanges[i].request.body);
        EXPECT_EQ(body.asObject().find("writerID"), nullptr) << exchanges[i].request.body;
        // The two keys differ on purpose: writerID must be absent altogether, while
        // expectedRevision must be present with an explicit null, which marks a create. The ASSERT
        // guards the pointer that the next line dereferences.
        ASSERT_NE(body.asObject().find("expectedRevision"), nullptr);
        EXPECT_TRUE(body.asObject().find("expectedRevision")->isNull());
    }
}

// A request document's ID is its meeting's ID, a dot and a UUID of its own. Admitting one depends
// on the state of the parent session, so the parent is written first and its revision is passed
// along.
TEST_F(WorkspaceClientTest, AdmissionsCreateRequestDocumentsUnderTheirMeeting) {
    // latencyFlowV1 switches on both admissions and lean receipts.
    auto [client, scope] = signedInClient({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    const std::string meeting = lowerUUID();
    CloudWorkspaceDocument parent = putNew(*client, scope, Collection::sessions, meeting, data1, true);

    const std::string first = meeting + "." + lowerUUID();
    const UUID firstWrite = UUID::random();
    // The revision passed here is the parent's, not one of the request document, which does not
    // exist yet. The parent has not changed since it was written, so the plain form is enough.
    CloudWorkspaceDocument admitted = run(client->admitAssistantRequest(
        first, parent.revision, firstWrite, R"({"request":{}})", R"({"state":"submitted"})", scope, {}));
    EXPECT_EQ(admitted.id, first);
    EXPECT_EQ(admitted.writeID, firstWrite);
    EXPECT_EQ(admitted.data, R"({"request":{}})"); // rebuilt from the bytes sent: the reply carried a digest
    EXPECT_TRUE(admitted.active);
    EXPECT_EQ(run(client->get(Collection::requests, first, scope, {}))->revision, admitted.revision);

    // The fenced form passes on the parent's accepted write, even after the
    // parent moved on to another revision.
    CloudWorkspaceDocument moved =
        run(client->put(Collection::sessions, meeting, parent.revision, UUID::random(), data2, summary1, true, scope,
                        {}));
    const std::string second = meeting + "." + lowerUUID();
    // parent.revision is stale by now, because the put above replaced it. The admission passes
    // only because the list holds moved.writeID, the write that produced the parent's present
    // state.
    CloudWorkspaceDocument fenced = run(client->admitAssistantRequest(
        second, parent.revision, std::vector<UUID>{moved.writeID}, UUID::random(), R"({"request":{}})",
        R"({"state":"submitted"})", scope, {}));
    EXPECT_EQ(fenced.id, second);

    const auto exchanges = server().exchanges();
    // The indexes below follow the order of calls: 0 is the parent's put, 1 the plain admit, 2 the
    // get, 3 the second put and 4 the fenced admit. A call added in between shifts them, and at
    // least five exchanges must exist before index 4 is read.
    ASSERT_GE(exchanges.size(), 5u);
    const json::Value admitBody = json::parse(exchanges[1].request.body);
    EXPECT_EQ(admitBody.asObject().find("action")->asString(), "admit");
    EXPECT_EQ(admitBody.asObject().find("leanResponse")->asBool(), true);
    const json::Value fencedBody = json::parse(exchanges[4].request.body);
    ASSERT_NE(fencedBody.asObject().find("parentWriteIDs"), nullptr);
    EXPECT_EQ(fencedBody.asObject().find("parentWriteIDs")->asArray().at(0).asString(),
              moved.writeID.lowercaseString());
}

// The product's client takes its endpoint from the configuration, and keeps
// connections only when the caller asks and the configuration's profile
// allows it.
TEST_F(WorkspaceClientTest, TheProductClientFollowsItsConfiguration) {
    // "asked" is what the caller requests and "reuses" is what the client must end up doing. The
    // first two rows differ only in "asked", so they show that a suitable profile is not enough
    // alone; the last two show the same for asking alone.
    struct Row {
        std::optional<ManagedInteractiveAssistantProfile> interactive;
        std::optional<ManagedNativeOptimizationProfile> rollout;
        bool asked;
        bool reuses;
    };
    const Row rows[] = {
        {ManagedInteractiveAssistantProfile::claudeSonnetOCRV2, ManagedNativeOptimizationProfile::latencyFlowV9, true,
         true},
        {ManagedInteractiveAssistantProfile::claudeSonnetOCRV2, ManagedNativeOptimizationProfile::latencyFlowV9, false,
         false},
        {ManagedInteractiveAssistantProfile::claudeSonnetOCRV1, std::nullopt, true, true},
        {ManagedInteractiveAssistantProfile::cerebrasOCRV1, std::nullopt, true, false},
        {std::nullopt, std::nullopt, true, false},
    };
    for (const auto& row : rows) {
        // Apart from the two profiles, the settings are the same for each row, so a different
        // result can only come from the profiles or from row.asked.
        ManagedServiceSettings settings{
            .cognitoOrigin = *URL::parse("https://nimbra.auth.us-east-1.amazoncognito.com"),
            .clientID = "4f2a9c1b7d",
            .callbackURL = *URL::parse("nimbra://auth/callback"),
            .apiBaseURL = *URL::parse("https://api.nimbra.example"),
            .previewAssistantAPIBaseURL = std::nullopt,
            .testingIdentityProvider = std::nullopt,
            .interactiveAssistantProfile = row.interactive,
            .testingAssistantLabel = std::nullopt,
            .testingMaximumOutputTokens = std::nullopt,
            .testingSwitches = {},
            .nativeOptimizationProfile = row.rollout,
        };
        const ManagedServiceConfiguration configuration = ManagedServiceConfiguration::make(settings);
        // Nothing is sent in this test; it reads back what make() decided. The endpoint is the
        // configured API base URL with /v1/workspace appended, and it must not vary with the
        // profile.
        auto client = CloudWorkspaceClient::make(executor(), configuration, account_, row.asked);
        EXPECT_EQ(client->endpoint().string(), "https://api.nimbra.example/v1/workspace");
        EXPECT_EQ(client->reusesTestingConnections(), row.reuses);
    }
}

// ---- Errors ------------------------------------------------------------------------------

// What the service itself answers, for each store error it can report.
TEST_F(WorkspaceClientTest, TheServiceRefusalsMapToStoreErrors) {
    auto [client, scope] = signedInClient({.profile = ManagedNativeOptimizationProfile::recordingReliabilityV1});
    // A second client on the same account with a writer ID of its own. It is needed to hold a
    // lease that the first client runs into.
    auto [other, otherScope] = signedInClient();
    const std::string id = lowerUUID();
    CloudWorkspaceDocument stored = putNew(*client, scope, Collection::sessions, id);
    // The lease is put on id only. The conflict rows use the separate, unleased document named by
    // meeting, so that a busy answer cannot hide the conflict they look for.
    run(other->lease(Collection::sessions, id, otherScope, {}));

    // Each call is stored as a function, so building the table sends nothing; a request goes out
    // only when the loop below invokes its row. The lambdas capture by reference, so the table
    // must not outlive the locals of this test.
    struct Row {
        const char* what;
        std::function<asio::awaitable<void>()> call;
        Code expected;
    };
    // Row::call must yield awaitable<void>, but put and admit yield a document, so this wrapper
    // awaits them and drops the value. It takes the operation by value, which keeps it alive in
    // the wrapper's coroutine frame until it has been awaited.
    auto discard = [](auto operation) -> asio::awaitable<void> { (void)co_await std::move(operation); };
    const std::string meeting = lowerUUID();
    putNew(*client, scope, Collection::sessions, meeting);
    const std::vector<Row> rows{
        {"stale expected revision", [&] {
             // A fresh UUID is a well-formed revision that the document never had, so the refusal
             // is about staleness and not about form.
             return discard(client->put(Collection::sessions, meeting, lowerUUID(), UUID::random(), data1, summary1,
                                        false, scope, {}));
         },
         Code::conflict},
        {"creating what exists", [&] {
             // Nullopt demands that no document exists yet, but meeting was stored just before the
             // table was built.
             return discard(client->put(Collection::sessions, meeting, std::nullopt, UUID::random(), data1, summary1,
                                        false, scope, {}));
         },
         Code::conflict},
        {"deleting what never existed",
         [&] { return client->remove(Collection::sessions, lowerUUID(), lowerUUID(), UUID::random(), scope, {}); },
         Code::missing},
        {"leasing what never existed", [&] { return client->lease(Collection::sessions, lowerUUID(), scope, {}); },
         Code::missing},
        {"writing under another writer's lease", [&] {
             // stored.revision is still current, which leaves the other writer's lease as the only
             // ground for refusal.
             return discard(client->put(Collection::sessions, id, stored.revision, UUID::random(), data2, summary1,
                                        false, scope, {}));
         },
         Code::busy},
        {"leasing under another writer's lease", [&] { return client->lease(Collection::sessions, id, scope, {}); },
         Code::busy},
        {"admitting under a parent that moved on", [&] {
             // The parent exists, and only the revision named for it is wrong, so the answer is
             // parentChanged and not missing.
             return discard(client->admitAssistantRequest(meeting + "." + lowerUUID(), lowerUUID(), UUID::random(),
                                                          R"({"r":1})", "{}", scope, {}));
         },
         Code::parentChanged},
    };
    for (const auto& row : rows) {
        // The count is taken again for each row, because the exchanges pile up over the whole
        // test.
        const std::size_t before = server().exchanges().size();
        Outcome<void> outcome = attempt(row.call());
        EXPECT_EQ(describe(outcome), name(row.expected)) << row.what;
        // A definite refusal is final: no read-back follows it.
        EXPECT_EQ(server().exchanges().size(), before + 1) << row.what;
    }
}

// The account ID is one the server knows and only the token is unknown, so the refusal rests on
// the token. A put is tried next to the get because a write with an open outcome would be followed
// by a read-back, and this one must not be.
TEST_F(WorkspaceClientTest, AnUnknownTokenIsSignedOut) {
    auto stranger = std::make_shared<FakeAccountAuthenticating>("not-a-known-token", accountA);
    auto [client, scope] = signedInClient({.account = stranger});
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, {}))), "signedOut");
    // For a write too: the service refused it, so nothing is read back.
    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), data1, summary1,
                                           false, scope, {}))),
              "signedOut");
    EXPECT_EQ(actionsSeen(), (std::vector<std::string>{"get", "put"}));
}

// Every status and code the service may answer, for a read, a write and a
// delete; the code only counts with the status of its own row.
TEST_F(WorkspaceClientTest, EachStatusAndCodeMapsToItsError) {
    // One reply can mean different things to the three actions. A 503 "unavailable" leaves a put
    // open but is reported as it stands for a get or a delete. A 409 with "busy" does not count as
    // busy, because that code belongs to 423: the get becomes invalid, and the put and delete stay
    // unknown.
    struct Row {
        int status;
        const char* code;
        const char* get;    // expected for "get"
        const char* put;    // expected for "put" (not applied: an open outcome stays unknown)
        const char* remove; // expected for "delete"
    };
    const Row rows[] = {
        {400, "invalid", "invalid", "invalid", "invalid"},
        {401, "authentication", "signedOut", "signedOut", "signedOut"},
        {404, "missing", "missing", "missing", "missing"},
        {409, "conflict", "conflict", "conflict", "conflict"},
        {413, "limit", "limit", "limit", "limit"},
        {423, "busy", "busy", "busy", "busy"},
        {503, "unavailable", "unavailable", "outcomeUnknown", "unavailable"},
        {412, "parentChanged", "invalid", "outcomeUnknown", "outcomeUnknown"},
        {409, "busy", "invalid", "outcomeUnknown", "outcomeUnknown"},
        {500, "unavailable", "invalid", "outcomeUnknown", "outcomeUnknown"},
        {429, "unavailable", "invalid", "outcomeUnknown", "outcomeUnknown"},
    };
    auto [client, scope] = signedInClient();
    const std::string id = lowerUUID();
    CloudWorkspaceDocument stored = putNew(*client, scope, Collection::sessions, id);
    for (const auto& row : rows) {
        const std::string label = std::to_string(row.status) + " " + row.code;
        // Each fault is scripted just before its own call and names the action it applies to, so a
        // read-back after the put below is still answered normally.
        server().scriptFaults({WorkspaceFault::errorReply("get", row.status, row.code)});
        EXPECT_EQ(describe(attempt(client->get(Collection::sessions, id, scope, {}))), row.get) << label;

        server().scriptFaults({WorkspaceFault::errorReply("put", row.status, row.code)});
        // The stored document keeps the write ID from putNew, so reading it back cannot show this
        // put's fresh write ID, and an open outcome stays unknown.
        EXPECT_EQ(describe(attempt(client->put(Collection::sessions, id, stored.revision, UUID::random(), data2,
                                               summary1, false, scope, {}))),
                  row.put)
            << label;

        server().scriptFaults({WorkspaceFault::errorReply("delete", row.status, row.code)});
        EXPECT_EQ(describe(attempt(
                      client->remove(Collection::sessions, id, stored.revision, UUID::random(), scope, {}))),
                  row.remove)
            << label;
        // A fault left over would mean that a call never reached the service, and it could also
        // answer a call of the next row.
        EXPECT_EQ(server().pendingFaults(), 0u) << label;
    }
    // Nothing above was applied.
    EXPECT_EQ(server().storedDocument(accountA, "sessions", id)->revision, stored.revision);
}

// Replies that break the exact key sets: a read, lease or release is
// `invalid`; a delete is `outcomeUnknown`. A write that the service applied
// is never `invalid`: its read-back finds it.
TEST_F(WorkspaceClientTest, RepliesWithMissingExtraOrForeignKeysAreRefused) {
    auto [client, scope] = signedInClient();
    const std::string id = lowerUUID();
    CloudWorkspaceDocument stored = putNew(*client, scope, Collection::sessions, id);

    struct Row {
        WorkspaceFault fault;
        std::string expected;
    };
    // The two accountID rows expect accountChanged even though renaming the key also breaks the
    // key set, so the account check takes precedence over the key check. The row with a null
    // cursor shows that a last page must leave the key out. The leaseOwner row shows that a lease
    // reply naming some other writer is not accepted as a lease.
    const std::vector<Row> rows{
        {WorkspaceFault::removeKey("get", "document.summary"), "invalid"},
        {WorkspaceFault::addKey("get", "extra", "1"), "invalid"},
        {WorkspaceFault::addKey("get", "document.extra", "true"), "invalid"},
        {WorkspaceFault::renameKey("get", "document", "doc"), "invalid"},
        {WorkspaceFault::renameKey("get", "accountID", "account"), "accountChanged"},
        {WorkspaceFault::replaceValue("get", "accountID", R"("account-b")"), "accountChanged"},
        {WorkspaceFault::replaceValue("get", "version", "2"), "invalid"},
        {WorkspaceFault::replaceValue("get", "document.active", "1"), "invalid"},
        {WorkspaceFault::malformedReply("get"), "invalid"},
        {WorkspaceFault::addKey("list", "extra", "1"), "invalid"},
        {WorkspaceFault::addKey("list", "cursor", "null"), "invalid"},
        {WorkspaceFault::removeKey("lease", "leaseExpiresAt"), "invalid"},
        {WorkspaceFault::replaceValue("lease", "leaseOwner", '"' + lowerUUID() + '"'), "invalid"},
        {WorkspaceFault::addKey("release", "extra", "1"), "invalid"},
        {WorkspaceFault::removeKey("release", "released"), "invalid"},
    };
    for (const auto& row : rows) {
        server().scriptFaults({row.fault});
        // The calls return different types, so only their failures are gathered here. A call that
        // wrongly succeeded leaves the failure empty, and the comparison below then fails.
        Outcome<void> outcome;
        if (row.fault.action == "get") {
            outcome.failure = attempt(client->get(Collection::sessions, id, scope, {})).failure;
        } else if (row.fault.action == "list") {
            outcome.failure =
                attempt(client->list(Collection::sessions, std::nullopt, std::nullopt, scope, {})).failure;
        } else if (row.fault.action == "lease") {
            // The altered replies do not undo the lease on the server. The second lease row still
            // gets through because the same writer asks again.
            outcome.failure = attempt(client->lease(Collection::sessions, id, scope, {})).failure;
        } else {
            // This branch is meant for the release rows. A row with some other action would land
            // here too, and its unused fault would show up in the pendingFaults check.
            outcome.failure = attempt(client->release(Collection::sessions, id, scope, {})).failure;
        }
        EXPECT_EQ(describe(outcome.failure), row.expected) << row.fault.action << " " << row.fault.path;
        EXPECT_EQ(server().pendingFaults(), 0u);
    }

    // A delete the service applied but answered with an extra key.
    server().scriptFaults({WorkspaceFault::addKey("delete", "extra", "1")});
    EXPECT_EQ(describe(attempt(client->remove(Collection::sessions, id, stored.revision, UUID::random(), scope, {}))),
              "outcomeUnknown");
    // The service did carry out the delete, so outcomeUnknown must not be read as "nothing
    // happened".
    EXPECT_TRUE(server().storedDocument(accountA, "sessions", id)->deleted);
}

// Each reply here is damaged after the service stored the write. The client cannot use it, so it
// reads the document back and looks for its own write ID.
TEST_F(WorkspaceClientTest, AnAcknowledgedWriteIsNeverReportedInvalid) {
    auto [client, scope] = signedInClient();
    struct Row {
        WorkspaceFault fault;
        const char* what;
    };
    const std::vector<Row> rows{
        {WorkspaceFault::addKey("put", "extra", "1"), "extra key"},
        {WorkspaceFault::removeKey("put", "document.writeID"), "missing key"},
        {WorkspaceFault::renameKey("put", "document.summary", "abstract"), "foreign key"},
        {WorkspaceFault::replaceValue("put", "document.active", "1"), "number for a boolean"},
        {WorkspaceFault::malformedReply("put"), "not JSON"},
        {WorkspaceFault::rawReply("put", 200, R"({"version":1})"), "bare envelope"},
    };
    for (const auto& row : rows) {
        // Each row creates its document, so it needs a new ID; a second create under the same one
        // would be refused as a conflict.
        const std::string id = lowerUUID();
        server().scriptFaults({row.fault});
        const UUID writeID = UUID::random();
        Outcome<CloudWorkspaceDocument> outcome =
            attempt(client->put(Collection::sessions, id, std::nullopt, writeID, data1, summary1, false, scope, {}));
        // The write landed; the read-back shows it, so it succeeds.
        ASSERT_TRUE(outcome.succeeded()) << row.what << ": " << describe(outcome);
        // The write ID is what identifies the document found as this very write and not someone
        // else's.
        EXPECT_EQ(outcome.value->writeID, writeID) << row.what;
        // Some of these replies hold no usable revision at all, such as the one that is not JSON,
        // so a matching revision must have come from the read-back.
        EXPECT_EQ(outcome.value->revision, server().storedDocument(accountA, "sessions", id)->revision) << row.what;
    }
    EXPECT_EQ(server().exchanges().back().action, "get");

    // When the read-back cannot show it either, the outcome stays open: still
    // never `invalid`.
    const std::string id = lowerUUID();
    // Two faults are queued for one call to put: the first spoils its reply, the second spoils the
    // get that follows it.
    server().scriptFaults({WorkspaceFault::addKey("put", "extra", "1"), WorkspaceFault::malformedReply("get")});
    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, id, std::nullopt, UUID::random(), data1, summary1,
                                           false, scope, {}))),
              "outcomeUnknown");
    // The document is in the store although the client could not tell, which is why the caller is
    // told the outcome is unknown and not that the write failed.
    EXPECT_TRUE(server().storedDocument(accountA, "sessions", id).has_value());
}

// With lean receipts the reply to a put carries a digest of the data in place of the data. The
// client compares it strictly, so the same digest in uppercase does not count as a match.
TEST_F(WorkspaceClientTest, ALeanReceiptWithAnUppercaseDigestIsSettledByReadingBack) {
    auto [client, scope] = signedInClient({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    const std::string id = lowerUUID();
    const std::string digest = crypto::sha256Hex(data1);
    std::string upper = digest;
    // The lambda takes an unsigned char because std::toupper has undefined behaviour for negative
    // values, which a plain char may hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    server().scriptFaults({WorkspaceFault::replaceValue("put", "document.dataSHA256", '"' + upper + '"')});
    Outcome<CloudWorkspaceDocument> outcome =
        attempt(client->put(Collection::sessions, id, std::nullopt, UUID::random(), data1, summary1, false, scope, {}));
    ASSERT_TRUE(outcome.succeeded()) << describe(outcome);
    EXPECT_EQ(outcome.value->data, data1);
    // The get after the put shows that the receipt was not accepted and that the result came from
    // the read-back.
    EXPECT_EQ(actionsSeen(), (std::vector<std::string>{"put", "get"}));
}

// ---- Paging -------------------------------------------------------------------------------

TEST_F(WorkspaceClientTest, PagingVisitsEveryDocumentOnceAndEndsWithoutACursor) {
    // The server is started with its small page size before the client is made and before anything
    // is written to it.
    startServer({.pageSize = 3});
    auto [client, scope] = signedInClient();
    std::set<std::string> written;
    for (int i = 0; i < 10; ++i) written.insert(putNew(*client, scope, Collection::sessions, lowerUUID()).id);

    std::vector<std::string> seen;
    std::vector<std::size_t> pageSizes;
    std::optional<std::string> cursor;
    do {
        // The first round passes no cursor, and each later one passes back the cursor of the page
        // before it.
        CloudWorkspacePage page = run(client->list(Collection::sessions, std::nullopt, cursor, scope, {}));
        pageSizes.push_back(page.documents.size());
        for (const auto& entry : page.documents) seen.push_back(entry.id);
        cursor = page.cursor;
        // If the service kept returning a cursor, this loop would never finish. Ten documents need
        // at most ten pages even at one per page, so more than that ends the test.
        ASSERT_LE(pageSizes.size(), 10u) << "the listing never ends";
    } while (cursor);

    // Ten documents at three per page give 3 + 3 + 3 = 9 and a last page with the one that
    // remains.
    EXPECT_EQ(pageSizes, (std::vector<std::size_t>{3, 3, 3, 1}));
    // The count is compared as well as the set, because turning the list into a set would hide a
    // document that was listed twice.
    EXPECT_EQ(seen.size(), written.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), written);
}

// The second argument of list narrows the listing to one meeting's requests, and it has to be
// repeated with each cursor.
TEST_F(WorkspaceClientTest, ListingTheRequestsOfOneMeetingShowsOnlyItsChildren) {
    startServer({.pageSize = 2});
    auto [client, scope] = signedInClient();
    const std::string meeting = lowerUUID();
    const std::string otherMeeting = lowerUUID();
    std::set<std::string> children;
    for (int i = 0; i < 5; ++i) {
        children.insert(putNew(*client, scope, Collection::requests, meeting + "." + lowerUUID()).id);
    }
    // One request under another meeting gives the filter something to leave out.
    putNew(*client, scope, Collection::requests, otherMeeting + "." + lowerUUID());

    std::set<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        CloudWorkspacePage page = run(client->list(Collection::requests, meeting, cursor, scope, {}));
        // insert reports false in second when the ID is already there, so a document repeated on a
        // later page is caught at once.
        for (const auto& entry : page.documents) EXPECT_TRUE(seen.insert(entry.id).second) << "repeated " << entry.id;
        cursor = page.cursor;
        ASSERT_LT(++pages, 10);
    } while (cursor);
    // Five children at two per page make 2 + 2 + 1. The foreign request would fill the third page
    // without adding a fourth, so the comparison of the sets below is what would reveal it.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, children);
}

// ---- Leases on the server's clock ----------------------------------------------------------

TEST_F(WorkspaceClientTest, ALeaseHoldsOffOtherWritersUntilItExpiresOnTheClock) {
    startServer({.leaseDuration = 90s});
    auto [first, firstScope] = signedInClient();
    auto [second, secondScope] = signedInClient();
    const std::string id = lowerUUID();
    CloudWorkspaceDocument stored = putNew(*first, firstScope, Collection::sessions, id);

    run(first->lease(Collection::sessions, id, firstScope, {}));
    std::optional<CloudWorkspaceDocument> seen = run(second->get(Collection::sessions, id, secondScope, {}));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->leaseOwner, firstScope.writerID);
    // The test clock moves only through advance, so now() is still the moment at which the lease
    // was granted and the expiry can be compared exactly.
    EXPECT_EQ(seen->leaseExpiresAt, clock_.now().addingSeconds(90));

    // Held: the other writer can neither lease nor write.
    EXPECT_EQ(describe(attempt(second->lease(Collection::sessions, id, secondScope, {}))), "busy");
    // The revision given is current, so the write is refused for the lease alone.
    EXPECT_EQ(describe(attempt(second->put(Collection::sessions, id, stored.revision, UUID::random(), data2, summary1,
                                           false, secondScope, {}))),
              "busy");

    // One second before expiry it still holds; at expiry it lapses.
    clock_.advance(89s);
    EXPECT_EQ(describe(attempt(second->lease(Collection::sessions, id, secondScope, {}))), "busy");
    // This brings the total to 90 seconds, exactly the lease's duration, so a lease no longer
    // holds at the instant of its expiry.
    clock_.advance(1s);
    run(second->lease(Collection::sessions, id, secondScope, {}));
    // Taking over a lapsed lease replaces its owner, and from then on the first writer is the one
    // held off.
    EXPECT_EQ(run(first->get(Collection::sessions, id, firstScope, {}))->leaseOwner, secondScope.writerID);
    EXPECT_EQ(describe(attempt(first->lease(Collection::sessions, id, firstScope, {}))), "busy");

    // Released, the first writer takes it back.
    run(second->release(Collection::sessions, id, secondScope, {}));
    // The clock has not moved since the second writer took its lease, so only the release can have
    // made this possible.
    run(first->lease(Collection::sessions, id, firstScope, {}));
}

// No second writer exists here; the busy answer is scripted. The plain lease at the end has to
// succeed, which shows that the refusal applied to one call and left no lease behind.
TEST_F(WorkspaceClientTest, ALeaseAnsweredBusyByTheServiceIsBusy) {
    auto [client, scope] = signedInClient();
    const std::string id = lowerUUID();
    putNew(*client, scope, Collection::sessions, id);
    server().scriptFaults({WorkspaceFault::leaseHeldByOtherWriter("lease")});
    EXPECT_EQ(describe(attempt(client->lease(Collection::sessions, id, scope, {}))), "busy");
    run(client->lease(Collection::sessions, id, scope, {}));
}

} // namespace
} // namespace nimbra::clienttest::cloudworkspaceclienttest

// The workspace client end to end when an outcome is in doubt: lost replies
// settled by reading back, refused redirects, cancellation, reusable
// connections, writes refused before they are sent (never an unknown
// outcome), throttled reads, and the client's own scope, suspension and idle
// state. The fixture is in CloudWorkspaceClientFixture.hpp.

#include "adapters/workspace/CloudWorkspaceClientFixture.hpp"

namespace nimbra::clienttest::cloudworkspaceclientoutcometest {
namespace {

// ---- Uncertain outcomes --------------------------------------------------------------------

TEST_F(WorkspaceClientTest, AWriteWhoseReplyIsLostIsSettledByReadingItBack) {
    struct Row {
        const char* what;
        std::optional<ManagedNativeOptimizationProfile> profile;
        WorkspaceFault fault;
        const char* expected;
    };
    // In the first four rows the server has stored the write and just the reply is unusable, so
    // the read-back finds it and the call succeeds. In the last two nothing was stored: the
    // read-back cannot confirm the write, and the client leaves the outcome open and does not call
    // it a failure.
    const std::vector<Row> rows{
        {"reply lost after the write", std::nullopt, WorkspaceFault::closeAfterApplying("put"), "success"},
        {"lean reply lost after the write", ManagedNativeOptimizationProfile::latencyFlowV1,
         WorkspaceFault::closeAfterApplying("put"), "success"},
        {"lying length after the write", std::nullopt, WorkspaceFault::lyingContentLength("put"), "success"},
        {"oversized reply after the write", std::nullopt, WorkspaceFault::oversizedBody("put"), "success"},
        {"connection lost before the write", std::nullopt, WorkspaceFault::closeBeforeApplying("put"),
         "outcomeUnknown"},
        {"redirect instead of the write", std::nullopt, WorkspaceFault::redirect("put"), "outcomeUnknown"},
    };
    for (const auto& row : rows) {
        auto [client, scope] = signedInClient({.profile = row.profile});
        const std::string id = lowerUUID();
        // The rows share one server and its log, so each row counts from where it starts. Signing
        // in adds nothing to the log.
        const std::size_t before = server().exchanges().size();
        server().scriptFaults({row.fault});
        const UUID writeID = UUID::random();
        Outcome<CloudWorkspaceDocument> outcome =
            attempt(client->put(Collection::sessions, id, std::nullopt, writeID, data1, summary1, true, scope, {}));
        EXPECT_EQ(describe(outcome), row.expected) << row.what;
        if (outcome.succeeded()) {
            // The write ID ties the document that was read back to this very write. The revision
            // must be the server's own, since the lost reply could not deliver it.
            EXPECT_EQ(outcome.value->writeID, writeID);
            EXPECT_EQ(outcome.value->revision, server().storedDocument(accountA, "sessions", id)->revision);
        }
        const auto exchanges = server().exchanges();
        // One put and one get, whether or not the read-back settles it: the client neither repeats
        // the write nor reads twice. It is an ASSERT because the lines below index into the log.
        ASSERT_EQ(exchanges.size(), before + 2) << row.what;
        EXPECT_EQ(exchanges[before].action, "put");
        EXPECT_EQ(exchanges[before + 1].action, "get") << row.what;
    }
}

// A write whose reply is lost on a reused connection goes out exactly once:
// libcurl may not resend it on a new connection by itself. With a service
// that does not replay write IDs a resend would come back refused (409 or
// 404) and be reported as a definite refusal of a write that was stored.
TEST_F(WorkspaceClientTest, AWriteOnAReusedConnectionWhoseReplyIsLostIsSentExactlyOnce) {
    struct Row {
        const char* action;
        const char* expected;
    };
    // A put or an admission leaves a document that can be read back, so a lost reply ends in
    // success. A delete leaves none, so it ends as `unavailable` although the server has carried
    // it out.
    const std::vector<Row> rows{{"put", "success"}, {"admit", "success"}, {"delete", "unavailable"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        // Each row gets a fresh server. It has to start before the client is made, because the
        // client takes the server's address at that moment.
        startServer({.replaysWriteIDs = false});
        auto [client, scope] = signedInClient(
            {.profile = ManagedNativeOptimizationProfile::latencyFlowV1, .reuseConnections = true});
        // Without this check a client that had quietly fallen back to single-use connections would
        // never meet the case under test.
        ASSERT_TRUE(client->reusesTestingConnections());
        const std::string meeting = lowerUUID();
        // This put does two jobs: it opens the connection that the tested write then reuses, and
        // it supplies the parent revision that all three actions pass along.
        const CloudWorkspaceDocument parent = putNew(*client, scope, Collection::sessions, meeting, data1, true);
        const std::size_t before = server().exchanges().size();
        server().scriptFaults({WorkspaceFault::closeAfterApplying(row.action)});
        std::string outcome;
        // `action` is a plain C string, so it is wrapped in a string view; `==` on the pointers
        // would compare addresses, not text.
        if (std::string_view(row.action) == "put") {
            outcome = describe(attempt(client->put(Collection::sessions, meeting, parent.revision, UUID::random(),
                                                   data2, summary1, true, scope, {})));
        } else if (std::string_view(row.action) == "admit") {
            // The request's id is the meeting's id, a dot and an id of its own, and the call names
            // the parent revision it was made against.
            outcome = describe(attempt(client->admitAssistantRequest(meeting + "." + lowerUUID(), parent.revision,
                                                                     UUID::random(), R"({"request":{}})",
                                                                     R"({"state":"submitted"})", scope, {})));
        } else {
            outcome = describe(
                attempt(client->remove(Collection::sessions, meeting, parent.revision, UUID::random(), scope, {})));
        }
        EXPECT_EQ(outcome, row.expected);
        const auto exchanges = server().exchanges();
        // The total differs by row, since a put and an admission are followed by a read-back and a
        // delete is not, so only a lower bound is asserted.
        ASSERT_GT(exchanges.size(), before);
        EXPECT_EQ(exchanges[before].action, row.action);
        EXPECT_GT(exchanges[before].request.sequenceOnConnection, 1u) << "the write did not ride a reused connection";
        // Counting starts at `before` to leave out the setup put, which would otherwise make the
        // put row count two.
        const auto sent = std::count_if(exchanges.begin() + static_cast<std::ptrdiff_t>(before), exchanges.end(),
                                        [&](const WorkspaceExchange& e) { return e.action == row.action; });
        EXPECT_EQ(sent, 1) << "the write went out more than once";
    }
}

// A read may be sent again: when a reused connection closes before any reply
// byte, libcurl resends it on a new connection and the caller gets the
// document, not an error.
TEST_F(WorkspaceClientTest, AReadOnAReusedConnectionWhoseReplyIsLostIsSentAgain) {
    startServer({.replaysWriteIDs = false});
    auto [client, scope] =
        signedInClient({.profile = ManagedNativeOptimizationProfile::latencyFlowV1, .reuseConnections = true});
    ASSERT_TRUE(client->reusesTestingConnections());
    const std::string meeting = lowerUUID();
    // Stores the document to be read and also opens the connection, so that the read under test
    // travels on a reused one.
    const CloudWorkspaceDocument stored = putNew(*client, scope, Collection::sessions, meeting, data1, true);
    const std::size_t before = server().exchanges().size();
    server().scriptFaults({WorkspaceFault::closeAfterApplying("get")});
    Outcome<std::optional<CloudWorkspaceDocument>> read = attempt(client->get(Collection::sessions, meeting, scope, {}));
    ASSERT_EQ(describe(read), "success");
    // Two optionals are nested here: the outer one says that the call succeeded, the inner one
    // that a document was found.
    ASSERT_TRUE(read.value->has_value());
    EXPECT_EQ((*read.value)->revision, stored.revision);
    const auto exchanges = server().exchanges();
    // The caller made one call and the server saw two: the get whose reply was lost and its repeat
    // on a new connection.
    ASSERT_EQ(exchanges.size(), before + 2);
    EXPECT_GT(exchanges[before].request.sequenceOnConnection, 1u) << "the read did not ride a reused connection";
    EXPECT_EQ(exchanges[before + 1].action, "get");
    EXPECT_EQ(exchanges[before + 1].request.sequenceOnConnection, 1u) << "the second read did not open a new connection";
}

// Finding some document under the id is not enough to settle a lost write. The one found here
// carries the write ID of the first put, so it proves nothing about the second.
TEST_F(WorkspaceClientTest, AReadBackThatFindsAnotherWriteLeavesTheOutcomeUnknown) {
    auto [client, scope] = signedInClient();
    const std::string id = lowerUUID();
    CloudWorkspaceDocument stored = putNew(*client, scope, Collection::sessions, id);
    // The update is lost before it is applied: the read-back finds the older
    // write, not this one.
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, id, stored.revision, UUID::random(), data2, summary1,
                                           false, scope, {}))),
              "outcomeUnknown");
    EXPECT_EQ(server().storedDocument(accountA, "sessions", id)->revision, stored.revision);
}

TEST_F(WorkspaceClientTest, ADeleteWhoseReplyIsLostIsUnavailableWithoutReadingBack) {
    auto [client, scope] = signedInClient();
    const std::string id = lowerUUID();
    CloudWorkspaceDocument stored = putNew(*client, scope, Collection::sessions, id);
    server().scriptFaults({WorkspaceFault::closeAfterApplying("delete")});
    EXPECT_EQ(describe(attempt(client->remove(Collection::sessions, id, stored.revision, UUID::random(), scope, {}))),
              "unavailable");
    // The last request the server saw is the delete itself, so no get followed it.
    EXPECT_EQ(server().exchanges().back().action, "delete");
}

TEST_F(WorkspaceClientTest, ARedirectIsNeverFollowed) {
    auto [client, scope] = signedInClient();
    server().scriptFaults({WorkspaceFault::redirect("get")});
    // The same redirect answered to a put gives `outcomeUnknown`. A read changes nothing, so it
    // can simply be reported as `unavailable`.
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, {}))), "unavailable");
    // Only the redirected call reached the server; its target was never asked for.
    const auto exchanges = server().exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].request.target, "/v1/workspace");
}

// ---- Cancellation ----------------------------------------------------------------------------

TEST_F(WorkspaceClientTest, CancellingAStalledCallEndsItWithoutWaitingForTheServer) {
    auto [client, scope] = signedInClient();
    server().scriptFaults({WorkspaceFault::stall("get"), WorkspaceFault::stall("put")});

    CancellationToken readToken;
    auto read = start(client->get(Collection::sessions, "x", scope, readToken));
    // The cancellation must come after the request has reached the server. Cancelled earlier, a
    // call ends as `cancellation`, since nothing has been sent by then.
    ASSERT_TRUE(server().waitForExchanges(1));
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout) << "the read ended before the server answered";
    readToken.cancel();
    // Once sent, a cancelled read ends as `unavailable`, the same as any other reply that never
    // came.
    EXPECT_EQ(describe(outcomeOf<std::optional<CloudWorkspaceDocument>>(read).failure), "unavailable");

    // A cancelled write in flight stays unknown, and is not read back.
    CancellationToken writeToken;
    auto write = start(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), data1, summary1, false,
                                   scope, writeToken));
    ASSERT_TRUE(server().waitForExchanges(2));
    writeToken.cancel();
    EXPECT_EQ(describe(outcomeOf<CloudWorkspaceDocument>(write).failure), "outcomeUnknown");
    // The log holds one entry per call; a read-back of the cancelled write would show up as a
    // second get.
    EXPECT_EQ(actionsSeen(), (std::vector<std::string>{"get", "put"}));

    // The client is idle again and serves the next call.
    run(client->waitForIdle());
    // No fault is scripted for this get, so it is answered normally. Its empty result also shows
    // that the stalled put stored nothing.
    EXPECT_FALSE(run(client->get(Collection::sessions, "x", scope, {})).has_value());
}

// Cancelled while the reply body is still arriving (half of it is sent, the
// rest only ten seconds later): the call ends at once.
TEST_F(WorkspaceClientTest, CancellingWhileTheReplyArrivesEndsTheCallAtOnce) {
    auto [client, scope] = signedInClient();
    // Gives the read a document to return, so that there is a body to deliver slowly. It is also
    // the first of the two exchanges awaited below.
    putNew(*client, scope, Collection::sessions, "x");
    server().scriptFaults({WorkspaceFault::slowBody("get", 10s)});
    CancellationToken token;
    auto read = start(client->get(Collection::sessions, "x", scope, token));
    ASSERT_TRUE(server().waitForExchanges(2));
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
    const auto cancelledAt = std::chrono::steady_clock::now();
    token.cancel();
    EXPECT_EQ(describe(outcomeOf<std::optional<CloudWorkspaceDocument>>(read).failure), "unavailable");
    // Five seconds is less than both the ten-second delay of the body and the client's default
    // time limit of ten seconds, so neither of those can be what ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
}

// ---- Reusable connections ----------------------------------------------------------------------

TEST_F(WorkspaceClientTest, ReusableConnectionsCarryConsecutiveCallsAndActivationResetsThem) {
    auto [client, scope] = signedInClient({.reuseConnections = true});
    ASSERT_TRUE(client->reusesTestingConnections());
    // `run` waits for each call to end before the next starts, so the connection is free again
    // every time and one is enough.
    for (int i = 0; i < 3; ++i) run(client->get(Collection::sessions, "x", scope, {}));
    auto exchanges = server().exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(server().connectionsAccepted(), 1u);
    EXPECT_EQ(exchanges[2].request.connectionId, exchanges[0].request.connectionId);
    // Requests on a connection are counted from 1, so the third get is number 3 and activation
    // sent nothing over it.
    EXPECT_EQ(exchanges[2].request.sequenceOnConnection, 3u);

    // A new activation drops the old connections before it binds its scope.
    run(client->activate(accountA));
    // The scope has to be fetched again: the new activation retires the old one, and a call with
    // that would end as `accountChanged` without reaching the server.
    const CloudWorkspaceScope next = run(client->currentScope());
    run(client->get(Collection::sessions, "x", next, {}));
    exchanges = server().exchanges();
    EXPECT_NE(exchanges.back().request.connectionId, exchanges[0].request.connectionId);
    // One connection from before the second activation and one from after it.
    EXPECT_EQ(server().connectionsAccepted(), 2u);
}

TEST_F(WorkspaceClientTest, WithoutTheReusableModeEveryCallHasAConnectionOfItsOwn) {
    // The switch needs both the caller's flag and the configuration's.
    auto client = makeClient({.reuseConnections = false});
    EXPECT_FALSE(client->reusesTestingConnections());
    run(client->activate(accountA));
    const CloudWorkspaceScope scope = run(client->currentScope());
    for (int i = 0; i < 3; ++i) run(client->get(Collection::sessions, "x", scope, {}));
    // Three calls, three connections: activating and asking for the scope open none.
    EXPECT_EQ(server().connectionsAccepted(), 3u);
}

// ---- The two mended faults: refusals before sending ------------------------------------------

// A token that passes the token check but is too long for the Authorization
// header is an authentication failure before anything is sent; it used to
// surface as a connection problem.
TEST_F(WorkspaceClientTest, ATokenTooLongForTheHeaderIsSignedOutBeforeSending) {
    struct Row {
        std::size_t length;
        const char* expected;
        // Requests expected to reach the server for one call; the read and the write below each
        // count this many.
        std::size_t sent;
    };
    // Lengths from 8,186 to 8,192 pass the token check but do not fit the header, which reads as
    // `signedOut`. An empty token or one of 8,193 fails the token check itself, which reads as
    // `accountChanged`. The rows sit on both sides of each boundary.
    const Row rows[] = {
        {8'185, "signedOut", 1}, // fits the header exactly: sent, and refused by the service as unknown
        {8'186, "signedOut", 0},
        {8'192, "signedOut", 0},
        {8'193, "accountChanged", 0},
        {0, "accountChanged", 0},
    };
    for (const auto& row : rows) {
        auto token = std::make_shared<FakeAccountAuthenticating>(std::string(row.length, 't'), accountA);
        auto [client, scope] = signedInClient({.account = token});
        const std::size_t before = server().exchanges().size();
        EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, {}))), row.expected) << row.length;
        // A write is refused the same way: a definite failure, never an open outcome.
        EXPECT_EQ(describe(attempt(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), data1,
                                               summary1, false, scope, {}))),
                  row.expected)
            << row.length;
        // For 8,185 this makes two requests, the get and the put. A read-back after the refused
        // put would make three.
        EXPECT_EQ(server().exchanges().size(), before + 2 * row.sent) << row.length;
    }
}

// A write that never left this process wrote nothing: it reports why, never
// `outcomeUnknown`, and reads nothing back.
TEST_F(WorkspaceClientTest, AWriteRefusedBeforeSendingReportsTheRefusalNotAnUnknownOutcome) {
    auto [client, scope] = signedInClient();
    // Each call uses a new document id, so no attempt can be affected by an earlier one. The token
    // defaults to one that nobody cancels.
    auto put = [&](CancellationToken token = {}) {
        return attempt(client->put(Collection::sessions, lowerUUID(), std::nullopt, UUID::random(), data1, summary1,
                                   false, scope, token));
    };

    // The account service's own failure reaches the caller unchanged, not turned into a workspace
    // error, which is why the text starts with "account:".
    account_->failWith(std::make_exception_ptr(AccountAuthFailure(AccountAuthFailure::Code::network)));
    EXPECT_EQ(describe(put()), "account:" + AccountAuthFailure(AccountAuthFailure::Code::network).description());
    account_->clearFailure();

    account_->setToken(tokenB, accountB); // a token of another account
    EXPECT_EQ(describe(put()), "accountChanged");
    account_->setToken(tokenA, accountA);

    CancellationToken cancelled;
    // The callback and the call both hold copies of the token. Copies share one state, so
    // cancelling in the callback is seen by the put that is waiting for its access token.
    account_->setBeforeAnswer([cancelled] { cancelled.cancel(); }); // cancelled while the token is fetched
    EXPECT_EQ(describe(put(cancelled)), "cancellation");
    account_->setBeforeAnswer(nullptr);

    // The data must be a JSON object; an array is well-formed JSON but is refused as `invalid`.
    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), "[1]", summary1,
                                           false, scope, {}))),
              "invalid");

    // Covers all four refused writes at once: neither a put nor a read-back reached the server.
    EXPECT_TRUE(server().exchanges().empty());
    // The same token failure still passes unchanged from a read.
    account_->failWith(std::make_exception_ptr(AccountAuthFailure(AccountAuthFailure::Code::signedOut)));
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, {}))),
              "account:" + AccountAuthFailure(AccountAuthFailure::Code::signedOut).description());
}

// The reusable mode refuses a fifth call in flight before sending it: a write
// refused that way is not left open, and nothing is read back for it.
TEST_F(WorkspaceClientTest, AWriteTheTransportRefusedBeforeSendingIsNotAnUnknownOutcome) {
    auto [client, scope] = signedInClient({.reuseConnections = true});
    // Four stalled reads take up all the places the reusable mode has for calls in flight.
    server().scriptFaults({WorkspaceFault::stall("get"), WorkspaceFault::stall("get"), WorkspaceFault::stall("get"),
                           WorkspaceFault::stall("get")});
    CancellationToken stalled;
    std::vector<std::future<std::optional<CloudWorkspaceDocument>>> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(start(client->get(Collection::sessions, "x", scope, stalled)));
    // All four must be in flight before the put is tried, or it could take one of the places and
    // be sent.
    ASSERT_TRUE(server().waitForExchanges(4));

    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, "y", std::nullopt, UUID::random(), data1, summary1,
                                           false, scope, {}))),
              "unavailable");
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "y", scope, {}))), "unavailable");
    // Still the four reads: the put, a read-back for it and the extra get all stayed in the
    // process.
    EXPECT_EQ(server().exchanges().size(), 4u);

    // The four reads share one token, so a single cancel ends them all.
    stalled.cancel();
    for (auto& read : reads) EXPECT_EQ(describe(outcomeOf<std::optional<CloudWorkspaceDocument>>(read)), "unavailable");
    EXPECT_FALSE(server().storedDocument(accountA, "sessions", "y").has_value());
}

TEST_F(WorkspaceClientTest, WriteArgumentsOutsideTheLimitsAreInvalidAndNothingIsSent) {
    auto [client, scope] = signedInClient({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    // The text around the filler is `{"a":"` with 6 bytes and `"}` with 2. Taking 8 from the
    // maximum therefore makes the whole document exactly as long as allowed.
    std::string largest = R"({"a":")" + std::string(CloudWorkspaceCodec::maximumDocumentBytes - 8, 'x') + R"("})";
    ASSERT_EQ(largest.size(), CloudWorkspaceCodec::maximumDocumentBytes);
    const std::string parent = lowerUUID();
    auto put = [&](std::string data, std::string summary) {
        return describe(attempt(client->put(Collection::sessions, lowerUUID(), std::nullopt, UUID::random(),
                                            std::move(data), std::move(summary), false, scope, {})));
    };
    EXPECT_EQ(put("[]", summary1), "invalid");
    EXPECT_EQ(put("", summary1), "invalid");
    // A trailing space keeps the JSON valid, so being one byte over the maximum is what refuses
    // it.
    EXPECT_EQ(put(largest + " ", summary1), "invalid");
    EXPECT_EQ(put(data1, "[]"), "invalid");
    EXPECT_EQ(put(data1, R"({"s":")" + std::string(CloudWorkspaceCodec::maximumSummaryBytes, 's') + R"("})"),
              "invalid");
    // This form of admission takes a list of ids and is refused outright without the right
    // profile. The client is given `latencyFlowV1` so that `invalid` here speaks of the arguments
    // and not of the profile.
    auto fenced = [&](std::vector<UUID> ids, std::string parentRevision) {
        return describe(attempt(client->admitAssistantRequest(parent + ".r", std::move(parentRevision), std::move(ids),
                                                              UUID::random(), data1, summary1, scope, {})));
    };
    const UUID repeated = UUID::random();
    EXPECT_EQ(fenced({}, lowerUUID()), "invalid");
    EXPECT_EQ(fenced(std::vector<UUID>(7), lowerUUID()), "invalid");
    // The repeated id has another between its two uses, so a check of neighbours alone would miss
    // it.
    EXPECT_EQ(fenced({repeated, UUID::random(), repeated}, lowerUUID()), "invalid");
    EXPECT_EQ(fenced({UUID::random()}, "not-a-uuid"), "invalid");
    EXPECT_TRUE(server().exchanges().empty());

    // The largest document that fits goes out and comes back whole.
    CloudWorkspaceDocument stored = putNew(*client, scope, Collection::sessions, lowerUUID(), largest);
    EXPECT_EQ(stored.data.size(), CloudWorkspaceCodec::maximumDocumentBytes);
}

// ---- Throttled reads ----------------------------------------------------------------------------

TEST_F(WorkspaceClientTest, AThrottledReadIsRetriedTwiceThenTemporarilyLimited) {
    auto [client, scope] = signedInClient({.profile = ManagedNativeOptimizationProfile::recordingReliabilityV1});

    // One throttled reply is followed by a normal one: the read waits 150 ms by the log, asks
    // again and gets an empty result, as no document `x` exists. That makes two requests.
    server().scriptFaults({WorkspaceFault::throttle("get")});
    EXPECT_FALSE(run(client->get(Collection::sessions, "x", scope, {})).has_value());
    EXPECT_EQ(server().exchanges().size(), 2u);
    EXPECT_EQ(pauses_.pauses(), (std::vector<std::chrono::milliseconds>{150ms}));

    // Three throttled replies use up the first try and both retries, so the caller gets the error.
    // The total goes from 2 to 5 requests.
    server().scriptFaults({WorkspaceFault::throttle("list"), WorkspaceFault::throttle("list"),
                           WorkspaceFault::throttle("list")});
    EXPECT_EQ(describe(attempt(client->list(Collection::sessions, std::nullopt, std::nullopt, scope, {}))),
              "temporarilyLimited");
    EXPECT_EQ(server().exchanges().size(), 5u);
    // The log adds up over the test: the first 150 ms belongs to the get, the other two to the
    // list. Each read starts again at 150 ms and doubles for its second retry.
    EXPECT_EQ(pauses_.pauses(), (std::vector<std::chrono::milliseconds>{150ms, 150ms, 300ms}));

    // A throttled write is not repeated and not read back.
    server().scriptFaults({WorkspaceFault::throttle("put")});
    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), data1, summary1,
                                           false, scope, {}))),
              "temporarilyLimited");
    // One request more, the put itself; a repeat or a read-back would have raised the count
    // further.
    EXPECT_EQ(server().exchanges().size(), 6u);

    // A server error to a read is `unavailable` with these rules.
    server().scriptFaults({WorkspaceFault::errorReply("get", 500, "invalid")});
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, {}))), "unavailable");
}

TEST_F(WorkspaceClientTest, WithoutARolloutProfileAThrottledReadIsInvalidAndNotRepeated) {
    auto [client, scope] = signedInClient();
    server().scriptFaults({WorkspaceFault::throttle("get")});
    // The same throttled reply that a client with a profile retries is taken here as a final
    // answer.
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, {}))), "invalid");
    EXPECT_EQ(server().exchanges().size(), 1u);
    EXPECT_TRUE(pauses_.pauses().empty());
}

TEST_F(WorkspaceClientTest, CancellingDuringARetryPauseEndsTheRead) {
    auto [client, scope] = signedInClient({.profile = ManagedNativeOptimizationProfile::recordingReliabilityV1});
    CancellationToken token;
    // Replaces the logging pause that `makeClient` installed. The token captured here shares its
    // state with the one handed to the read below, so cancelling it shows in the pause's own
    // `cancellation`.
    client->setRetryPauseForTesting(
        [token](std::chrono::milliseconds, CancellationToken cancellation) -> asio::awaitable<void> {
            token.cancel(); // the caller gives up while the client waits to retry
            cancellation.throwIfCancelled();
            co_return;
        });
    server().scriptFaults({WorkspaceFault::throttle("get")});
    // The read ends as `cancellation` because no request is in flight during the pause; cancelling
    // a sent read gives `unavailable`.
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, token))), "cancellation");
    EXPECT_EQ(server().exchanges().size(), 1u);
}

// The product's pause is a real timer: cancelling while it runs ends the read
// with the cancellation error, not the timer's own "Operation canceled".
TEST_F(WorkspaceClientTest, CancellingDuringTheRealRetryPauseEndsTheRead) {
    auto [client, scope] = signedInClient(
        {.profile = ManagedNativeOptimizationProfile::recordingReliabilityV1, .realRetryPause = true});
    CancellationToken token;
    // The product's pause, told to the test as it starts.
    auto started = std::make_shared<std::promise<void>>();
    // `real` is taken before the setter replaces the pause, so the wrapper calls the product's
    // timer and not itself. A promise can be fulfilled just once, which suffices because one
    // throttled reply causes one pause.
    client->setRetryPauseForTesting([real = client->retryPauseForTesting(), started](
                                        std::chrono::milliseconds duration, CancellationToken cancellation) {
        started->set_value();
        return real(duration, std::move(cancellation));
    });
    server().scriptFaults({WorkspaceFault::throttle("get")});
    auto read = start(client->get(Collection::sessions, "x", scope, token));
    // Cancelling before the pause has begun would hit the request instead of the timer and end the
    // read in another way.
    ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
    token.cancel();
    EXPECT_EQ(describe(outcomeOf<std::optional<CloudWorkspaceDocument>>(read)), "cancellation");
    EXPECT_EQ(server().exchanges().size(), 1u);
}

// ---- Scope, activation, suspension and idleness -------------------------------------------------

TEST_F(WorkspaceClientTest, EveryActivationMakesANewScopeAndRetiresTheOldOne) {
    auto client = makeClient();
    // A client that was never activated has no scope and answers like one that is signed out.
    EXPECT_EQ(describe(attempt(client->currentScope())), "signedOut");

    run(client->activate(accountA));
    const CloudWorkspaceScope first = run(client->currentScope());
    run(client->activate(accountA));
    const CloudWorkspaceScope second = run(client->currentScope());
    // Activating the same account again keeps the subject but changes the epoch and the writer ID,
    // so the old scope is out of date even without a change of account.
    EXPECT_EQ(first.subject, second.subject);
    EXPECT_NE(first.epoch, second.epoch);
    EXPECT_NE(first.writerID, second.writerID);

    EXPECT_EQ(describe(attempt(client->validate(first))), "accountChanged");
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", first, {}))), "accountChanged");
    EXPECT_TRUE(attempt(client->validate(second)).succeeded());

    CloudWorkspaceScope otherWriter = second;
    // Subject and epoch are those of the live scope. The foreign writer ID alone makes it invalid,
    // so validation compares that too.
    otherWriter.writerID = UUID::random();
    EXPECT_EQ(describe(attempt(client->validate(otherWriter))), "accountChanged");

    // Signed out: no scope, and counted operations fail their scope test.
    run(client->activate(std::nullopt));
    EXPECT_EQ(describe(attempt(client->currentScope())), "signedOut");
    // Asking for a scope says `signedOut`, while using an old one says `accountChanged`: the
    // second call fails because its scope no longer matches.
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", second, {}))), "accountChanged");
    EXPECT_TRUE(server().exchanges().empty());
}

TEST_F(WorkspaceClientTest, AnAccountChangeDuringACallEndsItWithAccountChanged) {
    auto [client, scope] = signedInClient();
    // The delay leaves time to switch accounts while the put is under way; waiting for the
    // exchange below makes sure the request has already arrived.
    server().scriptFaults({WorkspaceFault::delayed("put", 300ms)});
    auto write = start(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), data1, summary1, false,
                                   scope, {}));
    ASSERT_TRUE(server().waitForExchanges(1));
    run(client->activate(accountB));
    // The service accepted the write, but it belongs to the old scope.
    EXPECT_EQ(describe(outcomeOf<CloudWorkspaceDocument>(write).failure), "accountChanged");
    // The write stays stored under the first account although its caller got an error. The single
    // request shows that nothing was read back under the new account.
    EXPECT_TRUE(server().storedDocument(accountA, "sessions", "x").has_value());
    EXPECT_EQ(server().exchanges().size(), 1u);
}

TEST_F(WorkspaceClientTest, TheSoftwareUpdateSuspensionBelongsToOneOperation) {
    auto [client, scope] = signedInClient({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    const UpdateOperationID x = UpdateOperationID::make();
    const UpdateOperationID y = UpdateOperationID::make();
    // The suspension calls are ordinary functions that throw at once, not coroutines, so `attempt`
    // cannot run them. This turns their error into the same names.
    auto codeOf = [](auto&& call) {
        try {
            call();
            return std::string("success");
        } catch (const CloudWorkspaceError& error) {
            return name(error.code());
        }
    };
    // Checking or ending a suspension needs one to exist. Suspending twice with the same id is
    // harmless, and while `x` holds it `y` is refused at every step without disturbing it, as the
    // last line of the sequence confirms.
    EXPECT_EQ(codeOf([&] { client->validateSoftwareUpdateSuspension(x); }), "busy");
    EXPECT_EQ(codeOf([&] { client->resumeAfterSoftwareUpdate(x); }), "busy");
    EXPECT_EQ(codeOf([&] { client->suspendForSoftwareUpdate(x); }), "success");
    EXPECT_EQ(codeOf([&] { client->suspendForSoftwareUpdate(x); }), "success");
    EXPECT_EQ(codeOf([&] { client->suspendForSoftwareUpdate(y); }), "busy");
    EXPECT_EQ(codeOf([&] { client->validateSoftwareUpdateSuspension(y); }), "busy");
    EXPECT_EQ(codeOf([&] { client->resumeAfterSoftwareUpdate(y); }), "busy");
    EXPECT_EQ(codeOf([&] { client->validateSoftwareUpdateSuspension(x); }), "success");

    // Suspended: new operations are refused, but the admissions' own checks
    // come first.
    EXPECT_EQ(describe(attempt(client->get(Collection::sessions, "x", scope, {}))), "busy");
    // The data is invalid as well, yet the answer is `busy`: for a put the suspension is tested
    // before the arguments. Admissions do it the other way round, so a malformed revision gives
    // `invalid` even while suspended.
    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), "[]", summary1,
                                           false, scope, {}))),
              "busy");
    EXPECT_EQ(describe(attempt(client->admitAssistantRequest("m.r", "not-a-uuid", UUID::random(), data1, summary1,
                                                             scope, {}))),
              "invalid");
    EXPECT_EQ(describe(attempt(client->admitAssistantRequest("m.r", lowerUUID(), UUID::random(), data1, summary1,
                                                             scope, {}))),
              "busy");
    EXPECT_TRUE(server().exchanges().empty());

    EXPECT_EQ(codeOf([&] { client->resumeAfterSoftwareUpdate(x); }), "success");
    // Unlike suspending, resuming cannot be repeated: the first call has ended the suspension, so
    // there is none left for `x` to end.
    EXPECT_EQ(codeOf([&] { client->resumeAfterSoftwareUpdate(x); }), "busy");
    EXPECT_FALSE(run(client->get(Collection::sessions, "x", scope, {})).has_value());
}

// A suspension does not stop a write in flight, but it refuses the read-back
// that would settle a lost reply: the write stays unknown.
TEST_F(WorkspaceClientTest, AWriteInFlightWhenTheClientIsSuspendedStaysUnknown) {
    auto [client, scope] = signedInClient();
    const UpdateOperationID update = UpdateOperationID::make();
    // The client is given this account service, so a callback holding a strong pointer could keep
    // the client alive through its own dependency.
    std::weak_ptr<CloudWorkspaceClient> weak = client;
    // The callback runs while the put is fetching its token: late enough for the put to count as
    // running and go on, early enough for the suspension to be in place when the read-back is due.
    account_->setBeforeAnswer([weak, update] {
        if (auto c = weak.lock()) c->suspendForSoftwareUpdate(update); // the put is admitted by now
    });
    server().scriptFaults({WorkspaceFault::closeAfterApplying("put")});
    EXPECT_EQ(describe(attempt(client->put(Collection::sessions, "x", std::nullopt, UUID::random(), data1, summary1,
                                           false, scope, {}))),
              "outcomeUnknown");
    EXPECT_EQ(actionsSeen(), (std::vector<std::string>{"put"}));
    // The write did reach storage; the client reports it as unknown because it was not allowed to
    // look.
    EXPECT_TRUE(server().storedDocument(accountA, "sessions", "x").has_value());
    // Left in place, the callback would suspend the client again at its next token request.
    account_->setBeforeAnswer(nullptr);
    run(client->waitForIdle());
    client->resumeAfterSoftwareUpdate(update);
}

TEST_F(WorkspaceClientTest, AdmissionsNeedTheirRolloutSwitches) {
    auto [plain, plainScope] = signedInClient();
    auto [early, earlyScope] = signedInClient({.profile = ManagedNativeOptimizationProfile::recordingReliabilityV1});
    plain->suspendForSoftwareUpdate(UpdateOperationID::make()); // even while suspended: `invalid`, not `busy`
    EXPECT_EQ(describe(attempt(plain->admitAssistantRequest("m.r", lowerUUID(), UUID::random(), data1, summary1,
                                                            plainScope, {}))),
              "invalid");
    // This is the form with a list of ids, which `recordingReliabilityV1` does not switch on. The
    // arguments are well-formed, so the profile is what refuses it.
    EXPECT_EQ(describe(attempt(early->admitAssistantRequest("m.r", lowerUUID(), std::vector<UUID>{UUID::random()},
                                                            UUID::random(), data1, summary1, earlyScope, {}))),
              "invalid");
    EXPECT_TRUE(server().exchanges().empty());
}

TEST_F(WorkspaceClientTest, WaitForIdleReturnsWhenTheLastOperationEndsInArrivalOrder) {
    auto [client, scope] = signedInClient();
    run(client->waitForIdle()); // nothing in flight

    server().scriptFaults({WorkspaceFault::stall("get"), WorkspaceFault::stall("get")});
    CancellationToken firstToken;
    CancellationToken secondToken;
    auto first = start(client->get(Collection::sessions, "a", scope, firstToken));
    auto second = start(client->get(Collection::sessions, "b", scope, secondToken));
    ASSERT_TRUE(server().waitForExchanges(2));

    // The waiters append on the executor's thread while the test reads the list on its own, hence
    // the lock.
    auto order = std::make_shared<Locked<std::vector<int>>>();
    // A lambda's captures live in the lambda and not in the coroutine it starts, so `waiter` must
    // stay alive until both coroutines have ended. The test waits for both before it returns.
    auto waiter = [client = client, order](int number) -> asio::awaitable<void> {
        co_await client->waitForIdle();
        order->withLock([&](auto& all) { all.push_back(number); });
    };
    auto waitOne = start(waiter(1));
    // Starting a coroutine only queues it on the executor's single thread. A full round trip
    // queued behind it shows that the waiter has had its turn.
    run(client->currentScope()); // the first waiter is registered before the second
    auto waitTwo = start(waiter(2));
    run(client->currentScope());

    firstToken.cancel();
    (void)outcomeOf<std::optional<CloudWorkspaceDocument>>(first);
    // These round trips give a waiter that was wrongly woken time to finish, so that the
    // zero-second check below would catch it.
    run(client->currentScope());
    run(client->currentScope());
    EXPECT_EQ(waitOne.wait_for(0s), std::future_status::timeout) << "idle while an operation was still in flight";

    secondToken.cancel();
    (void)outcomeOf<std::optional<CloudWorkspaceDocument>>(second);
    EXPECT_TRUE(outcomeOf<void>(waitOne).succeeded());
    EXPECT_TRUE(outcomeOf<void>(waitTwo).succeeded());
    // Both waiters are released by the end of the second read, and they resume in the order in
    // which they began to wait.
    EXPECT_EQ(order->snapshot(), (std::vector<int>{1, 2}));
}

} // namespace
} // namespace nimbra::clienttest::cloudworkspaceclientoutcometest

/*
 * Checks how the meeting store creates, saves, lists and admits assistant requests, and how it
 * settles writes whose outcome is open. The tests store a meeting first, send request records that
 * cite it, and compare the named outcome with the stored document and the exchanges the server
 * saw. Those counts matter as much as the results, since several tests pin down when a read may be
 * skipped. A record's own revision rises by one with each save, while the stored document has a
 * separate revision. Writes with an open outcome leave an intent in the store and an issue with
 * their direct call, and the two are settled separately.
 */
#include "persistence/meetings/CloudMeetingRequestFixture.hpp"

#include <functional>

#include "application/workspace/CloudWorkspaceCodec.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;
using State = AssistantRequestState;

// Walks one request through its life in a table of steps. The other records in the table exist to
// be refused.
TEST_F(CloudMeetingRequestTest, RequestWritesFollowTheirModeAndTheStoredState) {
    Store s = makeStore();
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    // The three records are successive revisions of one request: 0, 1 and 2. A save names the
    // revision it expects to replace, so submitted goes with 0 and streaming with 1.
    const AssistantRequestRecord first = m.record(40);
    const AssistantRequestRecord submitted = advanced(first, State::submitted);
    const AssistantRequestRecord streaming = advanced(submitted, State::streaming, "The budget");
    // A record citing transcript the meeting does not hold, and one of a
    // meeting that was never stored.
    auto withContext = [&](std::uint8_t n, const std::function<void(AssistantMeetingContext&)>& change) {
        // Starts from a context the meeting does satisfy and changes one thing in it, so a refusal
        // can be traced to that change.
        AssistantContextSnapshot context = m.record(n).context();
        change(policytest::meetingOf(context));
        return policytest::newRecord(context);
    };
    const AssistantRequestRecord uncited = withContext(41, [](auto& c) { c.transcriptRevision = 9; });
    const AssistantRequestRecord orphan =
        withContext(42, [](auto& c) { c.sessionID = SessionID(policytest::uuid(99)); });

    // The action is a closure because it must run in its turn: what a step returns depends on what
    // the steps before it stored.
    struct Step {
        std::string what;
        std::function<Outcome<void>()> act;
        std::string expected;
    };
    // The order of the rows is part of the test. Once revision 1 is stored, saving it again
    // succeeds, revision 2 expecting 0 is a conflict, and revision 3 expecting 1 is invalid
    // because it skips 2. None of these moves the stored record, so revision 2 expecting 1 still
    // succeeds afterwards.
    const std::vector<Step> steps{
        {"a new request", [&] { return create(s, first); }, "success"},
        {"the same request created again", [&] { return create(s, first); }, "duplicateRequest"},
        {"the next revision", [&] { return save(s, submitted, 0); }, "success"},
        {"the same revision again: already stored", [&] { return save(s, submitted, 0); }, "success"},
        {"a stale expected revision", [&] { return save(s, streaming, 0); }, "revisionConflict"},
        {"a revision skipped", [&] { return save(s, advanced(streaming, State::completed), 1); }, "invalidRecord"},
        {"streaming on", [&] { return save(s, streaming, 1); }, "success"},
        {"a request that was never stored", [&] { return save(s, advanced(m.record(43), State::submitted), 0); },
         "requestMissing"},
        {"a request of a missing meeting", [&] { return create(s, orphan); }, "parentMissing"},
        {"a request citing more than the meeting holds", [&] { return create(s, uncited); }, "invalidRecord"},
    };
    // Counts the rows that expect a refusal, six of the ten, for the check on unresolved writes at
    // the end.
    std::size_t failures = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(outcomeName(step.act()), step.expected) << step.what;
        if (step.expected != "success") ++failures;
    }

    // The stored document: the record, its summary and an active flag.
    const auto document = storedRequest(requestDocumentID(first));
    ASSERT_TRUE(document);
    EXPECT_EQ(storedRecord(first), streaming);
    // The summary is compared as exact text, so the order of its keys and the upper case of the ID
    // are part of what is fixed here.
    EXPECT_EQ(document->summary, R"({"requestID":")" + first.id().rawValue.uppercaseString() + R"(","state":"streaming"})");
    EXPECT_TRUE(document->active);
    EXPECT_EQ(document->parentID, m.id);
    EXPECT_FALSE(storedRequest(requestDocumentID(orphan))) << "nothing written for a missing meeting";
    // Every refused direct call leaves its write to its owner to settle.
    EXPECT_EQ(onStore(s.store, [&] { return s.store->unresolvedDirectAssistantWrites(); }).size(), failures);
}

TEST_F(CloudMeetingRequestTest, ConversationRequestsAreRefusedBeforeAnyClaim) {
    Store s = makeStore();
    AssistantContextSnapshot context = policytest::MeetingFixture().context();
    AssistantRequestRecord meetingRecord = policytest::newRecord(context);
    // Only the ID of the record is used. Nothing needs to be stored, because the owner's kind
    // alone must lead to the refusal.
    const AssistantRequestIdentity conversation(AssistantOwner::conversation(ConversationID(policytest::uuid(77))),
                                                meetingRecord.id());
    const std::size_t before = exchangeCount();
    EXPECT_EQ(outcomeName(attempt(s.store->loadAssistantRequest(conversation, {}))), "invalidRecord");
    EXPECT_EQ(outcomeName(attempt(s.store->listAssistantRequests(conversation.owner, {}))), "invalidRecord");
    // Preparing the call for conversations goes through. The refusal comes when the store executes
    // it, and as a work error, unlike the repository error of the two reads above.
    auto call = DirectAssistantStoreCall::prepareRecovery(gate_, policytest::baseDate, AssistantOwnerKind::conversation);
    EXPECT_EQ(outcomeName(attempt(s.store->executeAssistantRecovery(call->operation(), {}))), "work:invalidPurpose");
    call->finish();
    EXPECT_EQ(exchangeCount(), before) << "nothing is read";
}

// Follows one write through a dropped connection, a retry and its final settlement, and shows that
// the intent and the issue end at different moments.
TEST_F(CloudMeetingRequestTest, AWriteWithALostReplyStaysAnIssueUntilItsReplayLands) {
    Store s = makeStore();
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    const AssistantRequestRecord record = m.record(40);

    // The connection drops with the write: its outcome is open.
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    const auto lost = create(s, record);
    EXPECT_EQ(outcomeName(lost), "outcomeUnknown");
    server().clearFaults();
    // The issues are kept in a local so that the first call's own issue can be resolved later,
    // after the retry has succeeded.
    const auto issues = onStore(s.store, [&] { return s.store->unresolvedDirectAssistantWrites(); });
    ASSERT_EQ(issues.size(), 1u);
    // An intent and an issue are both open here, so the store must not report itself ready. The
    // same check passes at the end, when both are gone.
    EXPECT_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }), CloudWorkspaceError);
    const auto intents = inspect(s.store).pending;
    ASSERT_EQ(intents.size(), 1u);
    // Lower case, because the ID is compared as text with the one in the stored document.
    const std::string firstWriteID = intents.begin()->second.writeID.lowercaseString();

    // The same create again replays the intent with its first write ID.
    EXPECT_EQ(outcomeName(create(s, record)), "success");
    // The matching ID shows that the retry sent the recorded write again and did not start a new
    // one under another ID.
    EXPECT_EQ(storedRequest(requestDocumentID(record))->writeID, firstWriteID);
    EXPECT_TRUE(inspect(s.store).pending.empty());

    // The first call's issue stays until its owner settles it.
    EXPECT_EQ(onStore(s.store, [&] { return s.store->unresolvedDirectAssistantWrites(); }).size(), 1u);
    issues.front()->resolveByOwner();
    EXPECT_TRUE(onStore(s.store, [&] { return s.store->unresolvedDirectAssistantWrites(); }).empty());
    EXPECT_NO_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }));
}

// Separates two kinds of failure for an admitted write: one that leaves the outcome open and one
// that settles it.
TEST_F(CloudMeetingRequestTest, AnAdmittedWriteRefusedOutrightLeavesNoIntent) {
    Store s = makeStore();
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    const AssistantRequestRecord record = m.record(40);
    ASSERT_EQ(outcomeName(admittedWrite(s, record, AssistantStoreWriteMode::create())), "success");

    // Unavailable: the intent stays for a replay, and so does the issue.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    // Reused for the last write of the test, which must succeed with the same content that first
    // met the 503.
    const AssistantRequestRecord next = advanced(record, State::submitted);
    EXPECT_EQ(outcomeName(admittedWrite(s, next, AssistantStoreWriteMode::checkpoint(0))),
              "outcomeUnknown");
    // A 503 does not tell the store whether the write took effect, so the intent has to outlast
    // the call.
    EXPECT_EQ(inspect(s.store).pending.size(), 1u);
    EXPECT_THROW(onStore(s.store, [&] { s.store->assertSoftwareUpdateReady(); }), CloudWorkspaceError);

    // A refusal by revision drops both.
    EXPECT_EQ(outcomeName(admittedWrite(s, advanced(next, State::streaming), AssistantStoreWriteMode::checkpoint(5))),
              "revisionConflict");
    // The expected revision 5 does not match the stored 0, which is a definite answer. It also
    // clears the intent left by the 503, as both belong to the same request.
    EXPECT_TRUE(inspect(s.store).pending.empty());

    // And the write goes through afresh.
    const auto stored = admittedWrite(s, next, AssistantStoreWriteMode::checkpoint(0));
    ASSERT_EQ(outcomeName(stored), "success");
    // Two steps of unwrapping: the outcome's value holds the optional that writeThrough returns,
    // and that holds the record.
    EXPECT_EQ(**stored.value, next);
    EXPECT_EQ(storedRecord(record), next);
}

TEST_F(CloudMeetingRequestTest, HistoryIsNewestFirstAndAnUnchangedMeetingIsServedFromMemory) {
    Store s = makeStore(Profile::latencyFlowV1);
    // Stops the test if the profile no longer turns this switch on. The read counts below hold for
    // incremental history and would mislead without it.
    ASSERT_TRUE(s.store->switches().testingIncrementalHistory);
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    // Two at the same time (ordered by id), one later, one earlier.
    const std::vector<AssistantRequestRecord> records{m.record(52, 20), m.record(51, 20), m.record(53, 30),
                                                      m.record(50, 6)};
    for (const auto& r : records) ASSERT_EQ(outcomeName(create(s, r)), "success");
    // One finished request, no longer among the store's own copies.
    AssistantRequestRecord cancelled = advanced(records[3], State::cancelled);
    cancelled.failureCode = AssistantFailureCode::cancelled;
    ASSERT_EQ(outcomeName(save(s, cancelled, 0)), "success");

    // Taken before the first listing, so the last of the three counts below covers both listings
    // together.
    const std::size_t start = exchangeCount();
    auto history = attempt(s.store->listAssistantRequests(m.fixture.owner(), {}));
    ASSERT_EQ(outcomeName(history), "success");
    std::vector<RequestID> order;
    for (const auto& r : *history.value) order.push_back(r.id());
    // By time the requests fall at 30, 20, 20 and 6 s. The two at 20 s are ordered by rising ID,
    // so 51 comes before 52 although it was created after it.
    EXPECT_EQ(order, (std::vector<RequestID>{records[2].id(), records[1].id(), records[0].id(), records[3].id()}));

    // Read again: one listing and no document read.
    const std::size_t second = exchangeCount();
    ASSERT_EQ(outcomeName(attempt(s.store->listAssistantRequests(m.fixture.owner(), {}))), "success");
    // The listing is still needed to learn whether anything changed. What the second read saves is
    // fetching the documents again.
    EXPECT_EQ(countSince(second, "list", "requests"), 1u);
    EXPECT_EQ(countSince(second, "get", "requests"), 0u);
    EXPECT_LE(countSince(start, "get", "requests"), 1u) << "only the finished request was ever read";

    // A listed id that is not the meeting's id, a dot and a request UUID
    // fails the whole read.
    run(s.client->put(Collection::requests, m.id + ".not-a-request", std::nullopt, UUID::random(), data1, summary1,
                      false, s.scope, {}));
    EXPECT_EQ(outcomeName(attempt(s.store->listAssistantRequests(m.fixture.owner(), {}))), "invalidRecord");
    // The failed read must release its reader slot just as a successful one does.
    EXPECT_EQ(inspect(s.store).historyReaders, 0) << "the slot is given back";
}

// A checkpoint keeps its request's context, so it need not check it again
// against a meeting that cannot have changed since the last check: one this
// store records, holds the lease of and last saw at that revision.
TEST_F(CloudMeetingRequestTest, ACheckpointReadsTheMeetingItRecordsOnlyAfterTheMeetingMovedOn) {
    Store s = makeStore();
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    AssistantRequestRecord r = m.record(60);
    ASSERT_EQ(outcomeName(create(s, r)), "success");

    // The meeting is changed by before, and the reads are counted for the checkpoint that follows
    // it.
    struct Step {
        std::string what;
        std::function<void()> before; // what happens to the meeting first
        std::string expected;
        std::size_t meetingReads;
    };
    // The meeting is captured by value, because the argument may be a temporary that is gone when
    // the step runs. The current document is read when the step runs, not when the table is built,
    // so each commit replaces the latest stored version.
    auto writeMeeting = [&](const MeetingSnapshot& meeting) {
        return [&, meeting] {
            const auto previous = read(s, m.id);
            ASSERT_EQ(describe(commit(s.store, meetingCommit(meeting, s.scope, previous))), "success");
        };
    };
    // Reads of the meeting follow its changes, not the number of checkpoints: unchanged costs 0
    // and changed costs 1, after which the next checkpoint costs 0 again. In the last row the read
    // finds a cited segment gone, and the save is refused.
    const std::vector<Step> steps{
        {"the first checkpoint after the create", [] {}, "success", 0},
        {"another one", [] {}, "success", 0},
        {"after this store saved more transcript", writeMeeting(grown(m.meeting, 2)), "success", 1},
        {"the next one over that transcript", [] {}, "success", 0},
        {"after this store's save dropped a cited segment", writeMeeting(m.withoutSecondSegment()), "invalidRecord",
         1},
    };
    for (const Step& step : steps) {
        step.before();
        // Taken after step.before(), which reads the meeting itself. Taken earlier, that read
        // would be counted as the checkpoint's.
        const std::size_t before = exchangeCount();
        const AssistantRequestRecord next =
            r.revision == 0 ? advanced(r, State::submitted) : advanced(r, State::streaming, " more");
        EXPECT_EQ(outcomeName(save(s, next, r.revision)), step.expected) << step.what;
        EXPECT_EQ(countSince(before, "get", "sessions"), step.meetingReads) << step.what;
        EXPECT_EQ(countSince(before, "get", "requests"), 1u) << step.what;
        // A refused record is not carried on, so r stays equal to what is stored. After four
        // successes it stands at revision 4.
        if (step.expected == "success") r = next;
    }
    EXPECT_EQ(storedRecord(r), r);
}

// A meeting this store does not hold the lease of may change under it
// (edited on another computer): each checkpoint reads it, and checks the
// request again once its revision changed.
TEST_F(CloudMeetingRequestTest, ACheckpointChecksItsRequestAgainAfterAnotherWriterChangedTheMeeting) {
    Store s = makeStore();
    // The meeting is completed, unlike the recording one of the test before, and so it is not
    // covered by a lease of this store.
    RequestMeeting m(SessionState::completed);
    storeMeeting(s, m.meeting);
    const AssistantRequestRecord submitted = advanced(m.record(61), State::submitted);
    const AssistantRequestRecord streaming = advanced(submitted, State::streaming, "The budget");
    ASSERT_EQ(outcomeName(create(s, m.record(61))), "success");
    ASSERT_EQ(outcomeName(save(s, submitted, 0)), "success");
    const std::size_t before = exchangeCount();
    ASSERT_EQ(outcomeName(save(s, streaming, 1)), "success");
    // The meeting has not changed yet, and still it is read once: without the lease the store
    // cannot know that without looking.
    EXPECT_EQ(countSince(before, "get", "sessions"), 1u);

    Store other = makeStore();
    // The second store needs the current version as the base for its commit, just as any other
    // writer would.
    const auto seen = read(other, m.id);
    ASSERT_TRUE(seen);
    ASSERT_EQ(describe(commit(other.store, meetingCommit(m.withoutSecondSegment(), other.scope, seen, false))),
              "success");
    // The step from revision 2 to 3 is correct in itself. The refusal comes from the meeting,
    // which no longer has the second segment the request cites.
    EXPECT_EQ(outcomeName(save(s, advanced(streaming, State::streaming, " was approved"), 2)), "invalidRecord");
    EXPECT_EQ(storedRecord(streaming), streaming);
}

// Covers a submission that cites a segment whose save is still on its way. The store waits in
// growing pauses and reads the meeting again, until the segment is there, the pauses are used up
// or the time has run out.
TEST_F(CloudMeetingRequestTest, ANewSubmissionWaitsForItsMeetingsSaveOnTheInjectedClock) {
    RequestMeeting m;
    struct Case {
        std::string what;
        // Runs while the write waits in its first pause.
        std::function<void(const Store&)> duringWait;
        std::string expected;
        // The exact list of pauses is compared, so an extra or a shorter one fails the case.
        std::vector<std::chrono::nanoseconds> pauses;
        std::size_t meetingReads; // the admission read and the re-reads (and the test's own)
    };
    // Without a save, the pauses of 100, 200 and 400 ms add up to 700 ms, and the first read plus
    // one after each pause makes 4. With the save, the first read, the test's own and one re-read
    // make 3. When the clock jumps 2 s during the first pause, the budget is gone and no re-read
    // follows, which leaves 1.
    const std::vector<Case> cases{
        {"the meeting never catches up", [](const Store&) {}, "meetingStillSaving", {100ms, 200ms, 400ms}, 4},
        {"the meeting's save lands during the first pause",
         [&](const Store& s) {
             auto previous = read(s, m.id);
             ASSERT_EQ(describe(commit(s.store, meetingCommit(m.meeting, s.scope, previous))), "success");
         },
         "success", {100ms}, 3},
        {"the 2 s budget of host time runs out", [&](const Store&) { clock_.advance(2s); }, "meetingStillSaving",
         {100ms}, 1},
    };
    // Raised twice in each case, once for the submission and once for the plain create, so no
    // request ID is used again.
    std::uint8_t n = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store s = makeStore(Profile::recordingReliabilityV1);
        ASSERT_TRUE(s.store->switches().testingRecordingReliability);
        // The stored meeting holds one segment while the record cites two. This gap is what makes
        // the submission wait.
        storeMeeting(s, m.withoutSecondSegment());
        const AssistantRequestRecord record = m.submitted(++n);

        // A plain create never waits.
        EXPECT_EQ(outcomeName(create(s, m.record(++n))), "invalidRecord");

        const std::size_t parkedBefore = sleeper_.parked(); // the lease heartbeat
        sleeper_.setParking(true);
        const std::size_t before = sleeper_.shortSleeps().size();
        // Set after the plain create, so that what it read does not enter the count.
        const std::size_t startExchanges = exchangeCount();
        auto call = DirectAssistantStoreCall::prepareWrite(gate_, record, AssistantStoreWriteMode::createSubmitted());
        auto writing = start(writeThrough(s.store, call->operation()));
        // One more parked sleep than before means that the write has reached its first pause. Only
        // then may duringWait change the meeting or the clock, or the case would depend on timing.
        ASSERT_TRUE(sleeper_.waitForParked(parkedBefore + 1));
        c.duringWait(s);
        // Wake each pause as it comes until the write ends.
        for (int i = 0; i < 2000 && writing.wait_for(0ms) != std::future_status::ready; ++i) {
            // A single wake is not enough, since each later pause parks anew. The loop ends with
            // the write, or after 2000 rounds of 2 ms, about 4 s of real time.
            sleeper_.wakeAll();
            std::this_thread::sleep_for(2ms);
        }
        sleeper_.setParking(false);
        auto outcome = outcomeOf<std::optional<AssistantRequestRecord>>(writing);
        call->finish();
        EXPECT_EQ(outcomeName(outcome), c.expected);
        const auto sleeps = sleeper_.shortSleeps();
        // The sleeper's list also holds sleeps from earlier cases, so only the part added since
        // the write began is compared.
        EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()),
                  c.pauses);
        EXPECT_EQ(countSince(startExchanges, "get", "sessions"), c.meetingReads);
        EXPECT_EQ(storedRequest(requestDocumentID(record)).has_value(), c.expected == "success");
        // The next case starts from an empty workspace.
        (void)attempt(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::shutdown));
        startServer({});
    }
}

// Fixes which answer wins when the two reads, done side by side, both find a reason to refuse.
TEST_F(CloudMeetingRequestTest, ParallelAdmissionReadsReportAMissingMeetingOverAnExistingRequest) {
    Store s = makeRequestStore(std::nullopt, true);
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    ASSERT_EQ(outcomeName(admittedWrite(s, m.submitted(40), AssistantStoreWriteMode::createSubmitted())), "success");
    EXPECT_EQ(storedRecord(m.submitted(40)).state, State::submitted);
    EXPECT_EQ(outcomeName(admittedWrite(s, m.submitted(40), AssistantStoreWriteMode::createSubmitted())),
              "duplicateRequest");

    // The meeting goes; its request stays.
    const auto meeting = read(s, m.id);
    // The removal goes through the client and names the document's current revision, which is why
    // the meeting is read just before.
    run(s.client->remove(Collection::sessions, m.id, meeting->revision, UUID::random(), s.scope, {}));
    // Request 40 exists and its meeting does not, so both duplicateRequest and parentMissing would
    // apply, and the meeting's answer must win. Request 41 was never stored and gets the same
    // result, so the outcome does not depend on which read ends first.
    EXPECT_EQ(outcomeName(admittedWrite(s, m.submitted(40), AssistantStoreWriteMode::createSubmitted())),
              "parentMissing");
    EXPECT_EQ(outcomeName(admittedWrite(s, m.submitted(41), AssistantStoreWriteMode::createSubmitted())),
              "parentMissing");
}

TEST_F(CloudMeetingRequestTest, ACancelledSubmissionStopsBothAdmissionReadsAndWaitsForThem) {
    Store s = makeRequestStore(std::nullopt, true);
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    const AssistantRequestRecord record = m.submitted(40);

    // Both reads hang until the client gives up on them.
    server().scriptFaults({WorkspaceFault::stall("get"), WorkspaceFault::stall("get")});
    const std::size_t before = exchangeCount();
    CancellationToken cancellation;
    auto call = DirectAssistantStoreCall::prepareWrite(gate_, record, AssistantStoreWriteMode::createSubmitted());
    auto writing = start(writeThrough(s.store, call->operation(), cancellation));
    // A stalled read never returns by itself. If the reads ran one after the other, the second
    // fault would stay pending and the assertion after this loop of about 2 s would fail.
    for (int i = 0; i < 2000 && server().pendingFaults() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server().pendingFaults(), 0u) << "both reads were sent at once";
    // The write was given a copy of this token, so cancelling here has to reach both reads through
    // the state the copies share.
    cancellation.cancel();
    EXPECT_EQ(outcomeName(outcomeOf<std::optional<AssistantRequestRecord>>(writing)), "cancellation");
    call->finish();
    EXPECT_EQ(exchangeCount() - before, 2u) << "no write was sent";

    // Neither read outlived the call: the request's key is free again.
    EXPECT_EQ(outcomeName(admittedWrite(s, record, AssistantStoreWriteMode::createSubmitted())), "success");
}

// Shows what the cached meeting saves, and that a stale copy of it does no harm: the server's
// check of the meeting's revision decides.
TEST_F(CloudMeetingRequestTest, ASubmissionUnderACompletedMeetingTakesOneAdmitCall) {
    Store s = makeStore(Profile::recordingReliabilityV1);
    ASSERT_TRUE(s.store->switches().testingSingleRPCAdmission);
    RequestMeeting m(SessionState::completed);
    storeMeeting(s, m.meeting);
    // The context read leaves the meeting as the cached admission parent.
    auto readCall =
        DirectAssistantStoreCall::prepareRead(gate_, {AssistantStoreReadPayload::Context{m.fixture.owner()}});
    auto context = attempt(s.store->executeAssistantRead(readCall->operation(), {}));
    readCall->finish();
    ASSERT_EQ(outcomeName(context), "success");
    EXPECT_EQ(context.value->meeting, m.meeting);

    // The count starts after the context read, so a read of the meeting during the submission
    // itself would show up.
    const std::size_t before = exchangeCount();
    ASSERT_EQ(outcomeName(admittedWrite(s, m.submitted(40), AssistantStoreWriteMode::createSubmitted())), "success");
    EXPECT_EQ(actionsSeen().back(), "admit");
    // Neither document is read: the one admit call stands in for both admission reads and the
    // write.
    EXPECT_EQ(countSince(before, "get", "sessions") + countSince(before, "get", "requests"), 0u);

    // The meeting changed elsewhere since it was cached: conflict, nothing written.
    auto changed = m.meeting;
    changed.session.title = "Renamed elsewhere";
    const auto current = read(s, m.id, false);
    auto [other, otherScope] = signedInClient();
    const EncodedDocument encoded = MeetingDocuments::encodeMeeting(changed);
    // A second client makes the change under its own scope, so the first store is not told and
    // keeps the old revision in its cache.
    run(other->put(Collection::sessions, m.id, current->revision, UUID::random(), encoded.data, encoded.summary,
                   encoded.active, otherScope, {}));
    // The refusal comes back as conflict, not as the revisionConflict of a request's own revision,
    // and the store does not quietly read again and submit.
    EXPECT_EQ(outcomeName(admittedWrite(s, m.submitted(41), AssistantStoreWriteMode::createSubmitted())), "conflict");
    EXPECT_FALSE(storedRequest(requestDocumentID(m.submitted(41))));
    EXPECT_TRUE(inspect(s.store).pending.empty());
}

} // namespace
} // namespace nimbra::storetest

namespace nimbra::storetest {
namespace {

// A lean checkpoint is sent on the strength of the copy the store last had acknowledged, without
// reading first. This covers the case where that copy is out of date.
TEST_F(CloudMeetingRequestTest, AStaleLeanCheckpointIsWrittenAfterOneFreshRead) {
    Store s = makeStore(Profile::latencyFlowV1);
    ASSERT_TRUE(s.store->switches().testingLeanWorkspace);
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    const AssistantRequestRecord record = m.record(40);
    const AssistantRequestRecord submitted = advanced(record, State::submitted);
    ASSERT_EQ(outcomeName(create(s, record)), "success");
    ASSERT_EQ(outcomeName(save(s, submitted, 0)), "success");

    // The same record is written again behind the store's back: the copy
    // the store acknowledged is no longer the stored revision.
    const auto document = storedRequest(requestDocumentID(record));
    // The content is the same submitted record. Only the document's revision moves, so the record
    // is still at revision 1 and the checkpoint below, which expects 1, remains valid.
    const EncodedDocument encoded = MeetingDocuments::encodeRequest(submitted);
    run(s.client->put(Collection::requests, requestDocumentID(record), document->revision, UUID::random(), encoded.data,
                      encoded.summary, true, s.scope, {}));

    const std::size_t before = exchangeCount();
    const AssistantRequestRecord streaming = advanced(submitted, State::streaming, "The budget");
    // The first put is refused because it names the old document revision. The store then reads
    // once, finds the record it expected at revision 1, and puts again, so the caller sees plain
    // success.
    EXPECT_EQ(outcomeName(save(s, streaming, 1)), "success");
    EXPECT_EQ(storedRecord(record), streaming);
    EXPECT_EQ(countSince(before, "put", "requests"), 2u) << "the lean put, then the put after the read";
    EXPECT_EQ(countSince(before, "get", "requests"), 1u);

}

} // namespace
} // namespace nimbra::storetest

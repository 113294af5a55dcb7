/*
 * Checks how a store recovers meetings and assistant requests that a vanished writer left active,
 * and what it reports about the ones it cannot recover. The tests seed documents through a store
 * or put them straight through a client, run a recovery pass, then compare the stored documents
 * with the report's counts and the list of skips. Leases decide whether a document may be taken
 * over, and they are judged by the fixture's clock_, so a test lets them lapse by advancing it. A
 * recovered request moves on one revision to interrupted and loses its active flag, so a second
 * pass does not count it again.
 */
#include "persistence/meetings/CloudMeetingRequestFixture.hpp"

#include "application/workspace/CloudWorkspaceCodec.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;
using State = AssistantRequestState;

// Adds ways to leave behind what an orderly store would not: a writer dropped with its leases
// held, and documents whose data, ID or active flag do not fit together.
class CloudMeetingRequestRecoveryTest : public CloudMeetingRequestTest {
protected:
    // A writer of its own activation that the test may drop without shutdown.
    Store makeUnmanagedWriter() {
        // Unlike makeRequestStore, this does not push the store onto stores_, so the caller's
        // Store is the handle that ends the writer when it goes out of scope.
        auto [client, scope] = signedInClient();
        CloudMeetingRepository::Options options;
        options.scope = scope;
        options.clock = &clock_;
        options.sleep = sleeper_.sleep();
        return {client, scope, CloudMeetingRepository::make(executor(), client, gate_, std::move(options))};
    }

    // A request document put by the bare client, outside the store.
    void plant(const Store& s, const std::string& id, const std::string& data, const std::string& summary,
               bool active) {
        // The empty optional stands where an update passes the stored revision, so this creates a
        // document. ID, data, summary and flag are passed on separately, which lets a test make
        // them contradict each other.
        run(s.client->put(Collection::requests, id, std::nullopt, UUID::random(), data, summary, active, s.scope, {}));
    }
    // The flag comes from the encoding here, so it agrees with the record's state. A test that
    // needs a mismatch calls the longer overload or the client itself.
    void plant(const Store& s, const AssistantRequestRecord& record) {
        const EncodedDocument encoded = MeetingDocuments::encodeRequest(record);
        plant(s, requestDocumentID(record), encoded.data, encoded.summary, encoded.active);
    }

    // Reads the list through onStore, as the tests do for the store's other state, and turns each
    // skip into the document ID, a space and the outcome name, so one string comparison covers
    // both.
    std::vector<std::string> skippedIDs(const Store& s) {
        std::vector<std::string> ids;
        for (const auto& skip : onStore(s.store, [&] { return s.store->assistantRecoverySkips(); })) {
            ids.push_back(skip.documentID + " " + outcomeName(skip.error));
        }
        return ids;
    }
};

// Goes through submitted first, so a new record at revision 0 comes out at revision 2 with the
// text "The budget". The revisions expected after recovery build on that number.
AssistantRequestRecord streamingOf(const AssistantRequestRecord& record) {
    return advanced(advanced(record, State::submitted), State::streaming, "The budget");
}

TEST_F(CloudMeetingRequestRecoveryTest, AKilledWritersMeetingAndRequestAreLeftAloneUntilTheirLeasesLapse) {
    RequestMeeting m;
    const AssistantRequestRecord record = m.record(40);
    const AssistantRequestRecord streaming = streamingOf(record);
    const std::string meetingID = MeetingDocuments::meetingDocumentID(m.meeting.session.id);
    {
        Store a = makeUnmanagedWriter();
        // Recording: created with its capture run open, then a checkpoint
        // brings the second segment.
        ASSERT_EQ(describe(attempt(a.store->createSession(m.withoutSecondSegment()))), "success");
        // The checkpoint carries just the last segment. The store has to add it to the one saved
        // by createSession, which is why two segments are expected next.
        const SessionCheckpoint more{m.meeting.session, {}, {m.meeting.segments.items().back()}, {}, std::nullopt};
        ASSERT_EQ(describe(attempt(a.store->saveCheckpoint(more))), "success");
        ASSERT_EQ(storedMeeting(m.meeting.session.id).segments.size(), 2u);
        // A question about it, its reply streaming.
        ASSERT_EQ(outcomeName(create(a, record)), "success");
        ASSERT_EQ(outcomeName(save(a, advanced(record, State::submitted), 0)), "success");
        ASSERT_EQ(outcomeName(save(a, streaming, 1)), "success");
        // Both leases must exist at this point, or the early pass below would have nothing to
        // respect and its zero counts would prove nothing.
        ASSERT_TRUE(stored(meetingID)->leaseOwner);
        ASSERT_TRUE(storedRequest(requestDocumentID(record))->leaseOwner);
        // Writer A ends here without shutting down: its leases stay.
    }
    Store b = makeStore();
    // This date is what recovery writes into endedAt and updatedAt. It does not make a lease
    // lapse: the early pass gets the same date, 500 s after the base date, and still recovers
    // nothing.
    const Date at = policytest::baseDate.addingSeconds(500);

    // While A's leases live, B leaves both alone, and neither counts as a failure.
    auto earlyMeetings = attempt(b.store->recoverInterruptedSessionsReporting(at));
    ASSERT_TRUE(earlyMeetings.succeeded()) << describe(earlyMeetings.failure);
    EXPECT_EQ(earlyMeetings.value->recovered, 0);
    EXPECT_TRUE(earlyMeetings.value->skipped.empty()) << "a live lease is no failure";
    auto early = recover(b, at);
    ASSERT_EQ(outcomeName(early), "success");
    // at() throws for an absent key, so the report must list the meeting kind even when its count
    // is zero.
    EXPECT_EQ(early.value->recoveredCounts.at(AssistantOwnerKind::meeting), 0);
    EXPECT_TRUE(skippedIDs(b).empty()) << "a live lease is no failure";
    EXPECT_EQ(storedMeeting(m.meeting.session.id), m.meeting);
    EXPECT_TRUE(stored(meetingID)->active);
    EXPECT_EQ(storedRecord(record), streaming);

    // Once the server's clock passes the lease duration, the meeting first
    // (as at start-up), then its request.
    clock_.advance(91s);
    auto lateMeetings = attempt(b.store->recoverInterruptedSessions(at));
    ASSERT_TRUE(lateMeetings.succeeded()) << describe(lateMeetings.failure);
    EXPECT_EQ(*lateMeetings.value, 1);
    // The requests through the recovery capability, as the request
    // coordinator does at start-up.
    auto recovery = DirectAssistantStoreCall::prepareRecovery(gate_, at, AssistantOwnerKind::meeting);
    // attempt turns a failure into an outcome, so finish() runs either way. The check for active
    // leases in the gate at the end relies on that.
    auto late = attempt(b.store->executeAssistantRecovery(recovery->operation(), {}));
    recovery->finish();
    ASSERT_EQ(outcomeName(late), "success");
    EXPECT_EQ(late.value->recoveredCounts.at(AssistantOwnerKind::meeting), 1);
    EXPECT_TRUE(late.value->unavailableKinds.empty());

    // The meeting ends where its last saved item does: the open gap the
    // recording left at 4 s lies after every segment and the paused gap.
    constexpr std::int64_t offset = 4'000'000;
    const MeetingSnapshot meeting = storedMeeting(m.meeting.session.id);
    // The expected session starts as a copy of the original with just the two changed fields set,
    // so a change to any other compared field fails the test.
    SessionRecord session = m.meeting.session;
    session.state = SessionState::interrupted;
    session.endedAt = at; // the last saved checkpoint stays the recording's own
    EXPECT_EQ(meeting.session, session) << "nothing else of the meeting's record changes";
    ASSERT_EQ(meeting.generations.size(), 1u);
    EXPECT_EQ(meeting.generations[0].endOffsetMicroseconds, offset);
    EXPECT_EQ(meeting.segments, m.meeting.segments) << "every saved segment stays";
    EXPECT_EQ(meeting.notes, m.meeting.notes);
    // The fixture's meeting has gaps of its own, so the one added by recovery is picked out by its
    // reason. Together with the total of one more than before, this shows that exactly one gap was
    // added.
    std::vector<CoverageGap> added;
    for (const CoverageGap& g : meeting.gaps) {
        if (g.reason == CoverageGapReason::interrupted) added.push_back(g);
    }
    EXPECT_EQ(meeting.gaps.size(), m.meeting.gaps.size() + 1) << "the saved gaps stay";
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].sessionID, m.meeting.session.id);
    // The new gap starts at 4,000,000 microseconds, the same point where the generation ends, and
    // has no end because nobody knows how much was lost after it.
    EXPECT_EQ(added[0].startOffsetMicroseconds, offset);
    EXPECT_FALSE(added[0].endOffsetMicroseconds.has_value());
    EXPECT_FALSE(added[0].source.has_value());
    const auto meetingDocument = stored(meetingID);
    EXPECT_FALSE(meetingDocument->active);
    EXPECT_FALSE(meetingDocument->leaseOwner) << "the lease went with the active flag";

    // Built from the streaming record, so the partial text "The budget" must survive. Its revision
    // 2 becomes 3, and the outcome is unknown because the request had already been sent.
    AssistantRequestRecord expected = streaming;
    expected.state = State::interrupted;
    expected.failureCode = AssistantFailureCode::incompleteStream;
    expected.outcomeUnknown = true;
    expected.revision = 3;
    expected.updatedAt = at;
    EXPECT_EQ(storedRecord(record), expected);
    const auto document = storedRequest(requestDocumentID(record));
    EXPECT_FALSE(document->active);
    EXPECT_FALSE(document->leaseOwner) << "the lease went with the active flag";
    // Neither the store nor the gate may hold on to anything after a successful recovery: no
    // unsettled write and no active lease.
    EXPECT_TRUE(onStore(b.store, [&] { return b.store->unresolvedDirectAssistantWrites(); }).empty());
    EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());

    // Nothing is left for a later pass.
    EXPECT_EQ(run(b.store->recoverInterruptedSessions(at)), 0);
    EXPECT_EQ(recover(b, at).value->recoveredCounts.at(AssistantOwnerKind::meeting), 0);
}

TEST_F(CloudMeetingRequestRecoveryTest, BadRequestDocumentsAreSkippedReportedAndReleased) {
    Store s = makeStore();
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    const Date at = policytest::baseDate.addingSeconds(500);

    // Good ones: a request still preparing and one streaming.
    const AssistantRequestRecord preparing = m.record(41);
    // The two good records differ in whether they were ever sent, which decides outcomeUnknown
    // further down.
    const AssistantRequestRecord streaming = streamingOf(m.record(42));
    plant(s, preparing);
    plant(s, streaming);
    // A finished request still flagged active: its flag contradicts its state.
    AssistantRequestRecord finished = advanced(advanced(m.record(43), State::submitted), State::completed, "Done.");
    {
        // The put is written out because plant(record) would take the active flag from the
        // encoding. Passing true by hand creates the contradiction.
        const EncodedDocument encoded = MeetingDocuments::encodeRequest(finished);
        const auto refused = attempt(s.client->put(Collection::requests, requestDocumentID(finished), std::nullopt,
                                                   UUID::random(), encoded.data, encoded.summary, true, s.scope, {}));
        ASSERT_EQ(describe(refused), "success");
    }
    // Bad ones.
    const AssistantRequestRecord schema2 = streamingOf(m.record(44));
    // Only the document's schema number is off: the record inside is well formed and the summary
    // comes from the normal encoding, so the skip can be put down to the number.
    const std::string schema2Data = CloudWorkspaceCodec::encode(RequestDocument{2, schema2});
    plant(s, requestDocumentID(schema2), schema2Data, MeetingDocuments::encodeRequest(schema2).summary, true);

    const AssistantRequestRecord badRecord = streamingOf(m.record(45));
    // The search starts at index 1 to pass over the outer brace and find the first nested object.
    // In {"a":{"b":1}} it finds index 5 and inserts at 6, giving {"a":{"bogus":1,"b":1}}: still
    // valid JSON, but with a key the record does not have.
    std::string badData = MeetingDocuments::encodeRequest(badRecord).data;
    badData.insert(badData.find("{\"", 1) + 1, "\"bogus\":1,");
    plant(s, requestDocumentID(badRecord), badData, MeetingDocuments::encodeRequest(badRecord).summary, true);

    const std::string malformedID = m.id + ".not-a-request-id";
    plant(s, malformedID, MeetingDocuments::encodeRequest(streamingOf(m.record(46))).data, summary1, true);

    auto report = recover(s, at);
    ASSERT_EQ(outcomeName(report), "success");
    EXPECT_EQ(report.value->recoveredCounts.at(AssistantOwnerKind::meeting), 2);
    EXPECT_TRUE(report.value->unavailableKinds.empty());

    // Data that does not decode is reported as invalid. A readable document whose flag or ID
    // breaks the rules is reported as invalidRecord. Both lists are sorted, so the order of the
    // pass does not matter here.
    std::vector<std::string> expectedSkips{requestDocumentID(finished) + " invalidRecord",
                                           requestDocumentID(schema2) + " invalid",
                                           requestDocumentID(badRecord) + " invalid",
                                           malformedID + " invalidRecord"};
    std::sort(expectedSkips.begin(), expectedSkips.end());
    auto skips = skippedIDs(s);
    std::sort(skips.begin(), skips.end());
    EXPECT_EQ(skips, expectedSkips);

    // The preparing request goes from revision 0 to 1 with a known outcome, the streaming one from
    // 2 to 3 with an open one.
    for (const auto& record : {preparing, streaming}) {
        const AssistantRequestRecord stored = storedRecord(record);
        EXPECT_EQ(stored.state, State::interrupted);
        EXPECT_EQ(stored.outcomeUnknown, record.state != State::preparing) << "only a sent request's outcome is open";
        EXPECT_EQ(stored.revision, record.revision + 1);
        EXPECT_FALSE(storedRequest(requestDocumentID(record))->active);
    }
    // The bad and the finished documents stay as they were, their leases given back.
    for (const std::string& id :
         {requestDocumentID(schema2), requestDocumentID(badRecord), malformedID, requestDocumentID(finished)}) {
        const auto document = storedRequest(id);
        ASSERT_TRUE(document) << id;
        EXPECT_TRUE(document->active) << id;
        EXPECT_FALSE(document->leaseOwner) << id;
    }
    EXPECT_EQ(storedRequest(requestDocumentID(schema2))->data, schema2Data);
}

TEST_F(CloudMeetingRequestRecoveryTest, AnUnreachableWorkspaceEndsThePassAndKeepsWhatItRewrote) {
    Store s = makeStore();
    RequestMeeting m;
    storeMeeting(s, m.meeting);
    const std::vector<AssistantRequestRecord> records{streamingOf(m.record(41)), streamingOf(m.record(42))};
    for (const auto& r : records) plant(s, r);

    // The second request's lease meets a 503.
    server().scriptFaults({WorkspaceFault::delayed("lease", 0ms), WorkspaceFault::errorReply("lease", 503, "unavailable")});
    // The faults are used up in order: the zero delay lets the first lease call through and the
    // 503 meets the second. The pass as a whole fails, although the first request has already been
    // rewritten.
    EXPECT_EQ(outcomeName(recover(s)), "unavailable");
    EXPECT_EQ(storedRecord(records[0]).state, State::interrupted);
    EXPECT_EQ(storedRecord(records[1]).state, State::streaming);
    EXPECT_TRUE(skippedIDs(s).empty()) << "not a failure of the document";
    // The unacknowledged recovery stays an issue of its direct call.
    EXPECT_EQ(onStore(s.store, [&] { return s.store->unresolvedDirectAssistantWrites(); }).size(), 1u);

    // The next pass finishes the job.
    auto again = recover(s);
    ASSERT_EQ(outcomeName(again), "success");
    // The count is 1 and not 2, because the first request was made inactive by the failed pass and
    // is not recovered twice.
    EXPECT_EQ(again.value->recoveredCounts.at(AssistantOwnerKind::meeting), 1);
    EXPECT_EQ(storedRecord(records[1]).state, State::interrupted);
}

TEST_F(CloudMeetingRequestRecoveryTest, AWorkspaceWithoutMeetingsRecoversNothing) {
    Store s = makeStore();
    auto report = recover(s);
    ASSERT_EQ(outcomeName(report), "success");
    // Comparing the whole map also shows that no count for conversations appears, since this store
    // recovers requests of meetings.
    EXPECT_EQ(report.value->recoveredCounts,
              (std::map<AssistantOwnerKind, std::int64_t>{{AssistantOwnerKind::meeting, 0}}));
    EXPECT_TRUE(report.value->unavailableKinds.empty());
}

} // namespace
} // namespace nimbra::storetest

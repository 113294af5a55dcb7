// The in-memory conversation store: the conversation operations, its limits
// at n and n + 1, the request operations (direct and admitted), recovery and
// the rule that a failed operation changes nothing.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "persistence/assistant/AssistantStoreFixture.hpp"

namespace nimbra::storetest {
namespace {

using Store = InMemoryConversationRepository;
// Adding 1 to this value wraps to 0. As an expected revision it must be refused by the comparison
// with the stored one, without such a sum making it match.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

ConversationID conversationID(std::uint8_t n) { return ConversationID{uuid(n)}; }

// Two calls with the same number and defaults give equal records. The tests use this to offer an
// identical record again and to check that a stored one is untouched.
ConversationRecord freshRecord(std::uint8_t n, std::string title = "Interview prep", Date at = baseDate) {
    return ConversationRecord(conversationID(n), std::move(title), at);
}

// The canonical envelope of a conversation, measured the way the store
// promises: schema version, record and requests, keys sorted.
std::int64_t envelopeBytes(const ConversationSnapshot& snapshot) {
    json::Object o;
    o.add("schemaVersion", 1);
    o.add("conversation", snapshot.conversation.toJSON());
    json::Array requests;
    // Requests are written in the snapshot's own order, none left out, so a snapshot made by a
    // builder and one read from the store are measured alike.
    for (const auto& r : snapshot.requests) requests.push_back(r.toJSON());
    o.add("requests", json::Value(std::move(requests)));
    // Signed on purpose: fillTo subtracts this from a target and the difference can be negative.
    return static_cast<std::int64_t>(AssistantRecordPolicy::encode(json::Value(std::move(o))).size());
}

// ---- Conversations -------------------------------------------------------------------

TEST_F(AssistantStoreTest, CreateAcceptsOnlyAFreshValidRecord) {
    struct Row {
        const char* what;
        std::function<void(ConversationRecord&)> change;
        const char* expected;
    };
    // Each row after the first changes one thing in an otherwise fresh record. The 512 and 513
    // byte titles mark the limit from both sides. The infinite date is set in both fields, so the
    // record still has equal dates and only the non-finite value can be refused.
    const std::vector<Row> rows{
        {"fresh", [](ConversationRecord&) {}, "success"},
        {"metadata revision 1", [](ConversationRecord& r) { r.metadataRevision = 1; }, "conversation:invalidConversation"},
        {"history revision 1", [](ConversationRecord& r) { r.historyRevision = 1; }, "conversation:invalidConversation"},
        {"next turn 2", [](ConversationRecord& r) { r.nextTurnOrdinal = 2; }, "conversation:invalidConversation"},
        {"updated after creation", [](ConversationRecord& r) { r.updatedAt = r.createdAt.addingSeconds(1); },
         "conversation:invalidConversation"},
        // The conversation port's own words: a title the record policy
        // refuses is this store's invalidConversation, not the policy's error.
        {"blank title", [](ConversationRecord& r) { r.title = " \n\t "; }, "conversation:invalidConversation"},
        {"title of 513 bytes", [](ConversationRecord& r) { r.title = std::string(513, 't'); },
         "conversation:invalidConversation"},
        {"title of 512 bytes", [](ConversationRecord& r) { r.title = std::string(512, 't'); }, "success"},
        {"non-finite date",
         [](ConversationRecord& r) { r.createdAt = r.updatedAt = Date{std::numeric_limits<double>::infinity()}; },
         "conversation:invalidConversation"},
    };
    std::uint8_t n = 1;
    std::size_t accepted = 0;
    for (const Row& row : rows) {
        // Every row gets an id of its own, so a refusal cannot come from an id taken by an earlier
        // row.
        ConversationRecord record = freshRecord(n++);
        row.change(record);
        EXPECT_EQ(ended(conversations_->createConversation(record, {})), row.expected) << row.what;
        if (std::string(row.expected) == "success") ++accepted;
        // The count must stay the same after a refusal, which shows that nothing was stored. It
        // ends at 2, for the fresh record and the title of 512 bytes.
        EXPECT_EQ(run(conversations_->listConversations({})).size(), accepted) << row.what;
    }
}

TEST_F(AssistantStoreTest, TheStoreHoldsFiftyConversationsAndAFullStoreRefusesBeforeLookingAtTheId) {
    for (std::uint8_t n = 1; n <= Store::maximumConversations; ++n) {
        // Stops the test at the first failure, since the checks below mean nothing unless the
        // store is really full.
        ASSERT_EQ(ended(conversations_->createConversation(freshRecord(n), {})), "success") << int(n);
    }
    EXPECT_EQ(ended(conversations_->createConversation(freshRecord(51), {})), "conversation:capacityExceeded");
    // An id already stored, even with an identical record: the full store answers first.
    EXPECT_EQ(ended(conversations_->createConversation(freshRecord(1), {})), "conversation:capacityExceeded");
    // The record was never renamed, so its revision is still 0. This leaves 49 conversations, and
    // the create of id 1 can now get as far as the id check.
    run(conversations_->deleteConversation(conversationID(2), 0, {}));
    // With room, the same identical record is a taken id.
    EXPECT_EQ(ended(conversations_->createConversation(freshRecord(1), {})), "conversation:revisionConflict");
    // The refused create above took no place, so this one becomes the fiftieth.
    EXPECT_EQ(ended(conversations_->createConversation(freshRecord(51), {})), "success");
    EXPECT_EQ(run(conversations_->listConversations({})).size(), Store::maximumConversations);
}

TEST_F(AssistantStoreTest, ListsNewestFirstWithTheIdsTextBreakingTies) {
    EXPECT_TRUE(run(conversations_->listConversations({})).empty());
    // Equal dates: by the ids' upper-case text, "…0A" < "…0C" < "…F0".
    for (std::uint8_t n : {0xf0, 0x0c, 0x0a}) run(conversations_->createConversation(freshRecord(n), {}));
    auto ids = [&] {
        std::vector<ConversationID> out;
        for (const auto& r : run(conversations_->listConversations({}))) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector{conversationID(0x0a), conversationID(0x0c), conversationID(0xf0)}));

    // A rename dates the record by the store's clock and brings it to the head.
    clock_.advance(90s);
    const ConversationRecord renamed = run(conversations_->renameConversation(conversationID(0xf0), "Later", 0, {}));
    EXPECT_EQ(renamed.updatedAt, clock_.now());
    // Only the renamed record moves. The other two still have equal dates and keep their order by
    // id.
    EXPECT_EQ(ids(), (std::vector{conversationID(0xf0), conversationID(0x0a), conversationID(0x0c)}));
}

TEST_F(AssistantStoreTest, ARequestChangeLeavesTheDateAndThePlaceInTheList) {
    ConversationBuilder older(0x20);
    ConversationBuilder newer(0x21);
    open(older);
    // Dated five seconds after the older conversation, so it heads the list unless the request
    // below wrongly redates the older one.
    run(conversations_->createConversation(
        ConversationRecord(newer.snapshot().conversation.id, "Newer", baseDate.addingSeconds(5)), {}));
    ask(older, "What is a B-tree?", "A balanced search tree.");
    const auto list = run(conversations_->listConversations({}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, newer.snapshot().conversation.id);
    EXPECT_EQ(list[1].updatedAt, baseDate);
    // Shows that the request changes did reach the older record, so its unchanged date is not
    // simply the result of nothing having happened.
    EXPECT_EQ(list[1].historyRevision, 3u);
}

TEST_F(AssistantStoreTest, RenameAndDeleteRefusalsChangeNothing) {
    run(conversations_->createConversation(freshRecord(1), {}));
    // Brings the metadata revision to 1. In the rows below 0 is therefore stale, 2 is ahead and 1
    // is the revision that matches.
    run(conversations_->renameConversation(conversationID(1), "Second", 0, {}));
    struct Row {
        const char* what;
        // A function and not a ready awaitable, so each call is made only when its row is reached.
        std::function<asio::awaitable<void>()> call;
        const char* expected;
    };
    auto rename = [&](ConversationID id, std::string title, std::uint64_t expected) {
        // The inner lambda is a coroutine that reads its captures from the closure object. That
        // object is held in rows and so outlives the run; calling a temporary closure would leave
        // the coroutine with dangling captures. The co_await drops the returned record, so that
        // renames and deletes fit one type.
        return [=, this]() -> asio::awaitable<void> {
            (void)co_await conversations_->renameConversation(id, title, expected, {});
        };
    };
    auto remove = [&](ConversationID id, std::uint64_t expected) {
        return [=, this] { return conversations_->deleteConversation(id, expected, {}); };
    };
    // The title rows use the matching revision 1, so only the title can be the cause. The rows
    // with a wrong revision use a valid title for the same reason.
    const std::vector<Row> rows{
        {"rename of an id not stored", rename(conversationID(9), "X", 0), "conversation:parentMissing"},
        {"rename from a stale revision", rename(conversationID(1), "X", 0), "conversation:revisionConflict"},
        {"rename from a revision ahead", rename(conversationID(1), "X", 2), "conversation:revisionConflict"},
        {"rename from the largest revision", rename(conversationID(1), "X", largest), "conversation:revisionConflict"},
        {"rename to a blank title", rename(conversationID(1), "  \n ", 1), "conversation:invalidConversation"},
        {"rename to 513 bytes", rename(conversationID(1), std::string(513, 'x'), 1),
         "conversation:invalidConversation"},
        {"delete of an id not stored", remove(conversationID(9), 0), "conversation:parentMissing"},
        {"delete from a stale revision", remove(conversationID(1), 0), "conversation:revisionConflict"},
    };
    const std::optional<ConversationSnapshot> before = run(conversations_->loadConversation(conversationID(1), {}));
    for (const Row& row : rows) {
        EXPECT_EQ(ended(row.call()), row.expected) << row.what;
        // Compares the whole snapshot after every row, so a partial change such as a raised
        // revision with the old title would be noticed.
        EXPECT_EQ(run(conversations_->loadConversation(conversationID(1), {})), before) << row.what;
    }
    EXPECT_EQ(before->conversation.metadataRevision, 1u);
    EXPECT_EQ(before->conversation.title, "Second");
}

TEST_F(AssistantStoreTest, RenameKeepsTheTitleExactlyAndDeleteTakesTheRequests) {
    ConversationBuilder builder(0x30);
    open(builder);
    ask(builder, "First?", "One.");
    // The expected revision is 0 although a request was asked before: requests raise the history
    // revision and leave the metadata revision alone. The surrounding white space must survive,
    // even though a title made only of white space is refused.
    const ConversationRecord renamed =
        run(conversations_->renameConversation(builder.snapshot().conversation.id, "  Padded title \n", 0, {}));
    EXPECT_EQ(renamed.title, "  Padded title \n");
    EXPECT_EQ(renamed.metadataRevision, 1u);
    EXPECT_EQ(stored(builder)->conversation, renamed);

    // Taken before the delete, because the owner is needed afterwards to ask for requests whose
    // conversation is gone.
    const AssistantOwner owner = builder.owner();
    run(conversations_->deleteConversation(owner.conversationID().value(), 1, {}));
    EXPECT_EQ(stored(builder), std::nullopt);
    // A deleted conversation gives parentMissing and not an empty list, so a caller can tell it
    // from one without requests.
    EXPECT_EQ(ended(conversations_->listAssistantRequests(owner, {})), "repository:parentMissing");
}

TEST_F(AssistantStoreTest, ACancelledCallFailsAndChangesNothing) {
    run(conversations_->createConversation(freshRecord(1), {}));
    const CancellationToken cancelled;
    cancelled.cancel();
    // Apart from the token, each call is one the store would accept, with a free id here and a
    // matching revision below, so cancellation is the only possible cause of failure.
    EXPECT_EQ(ended(conversations_->createConversation(freshRecord(2), cancelled)), "cancellation");
    EXPECT_EQ(ended(conversations_->listConversations(cancelled)), "cancellation");
    EXPECT_EQ(ended(conversations_->loadConversation(conversationID(1), cancelled)), "cancellation");
    EXPECT_EQ(ended(conversations_->renameConversation(conversationID(1), "New", 0, cancelled)), "cancellation");
    EXPECT_EQ(ended(conversations_->deleteConversation(conversationID(1), 0, cancelled)), "cancellation");
    const auto list = run(conversations_->listConversations({}));
    ASSERT_EQ(list.size(), 1u);
    // The title and revisions still equal the fresh record, so neither the cancelled rename nor
    // the cancelled delete took effect.
    EXPECT_EQ(list[0], freshRecord(1));
}

// ---- Limits at n and n + 1 -----------------------------------------------------------

std::string capacityOf(const ConversationSnapshot& snapshot) {
    // Calls the policy without a store and turns the outcome into the same kind of text that
    // ended() gives. A snapshot can then be tested at an exact byte count without being written
    // request by request.
    try {
        ConversationCapacityPolicy::validateCapacity(snapshot);
    } catch (...) {
        return failureName(std::current_exception());
    }
    return "success";
}

// Appends a failed first attempt with an answer of `answerBytes`, the way the
// store would have stored it (without the store).
void addFailed(ConversationBuilder& builder, std::size_t answerBytes) {
    // The question text carries the current number of requests, so it is built before the new one
    // is added. The answer is then set directly in the builder's snapshot, which leaves the
    // counters as store() made them.
    builder.store(builder.firstAttempt("Question " + std::to_string(builder.snapshot().requests.size()), false), "");
    builder.snapshot().requests.back().outputText = std::string(answerBytes, 'a');
}

// Grows the builder's conversation by failed requests with long answers to
// exactly `target` canonical bytes (one answer byte is one byte).
void fillTo(ConversationBuilder& builder, std::int64_t target) {
    // Grown on an estimate (each request adds itself, a comma and at most a
    // few digits of the counters), measured exactly at the end.
    std::int64_t estimate = envelopeBytes(builder.snapshot());
    // The margin covers one more answer of 60,000 bytes and 1,600 bytes for the rest of its
    // request. The loop stops while about one such request is still missing, and the last request
    // fills the gap.
    while (estimate + 61'600 < target) {
        addFailed(builder, 60'000);
        // Encodes only the new request. Measuring the whole envelope at every pass would encode
        // megabytes again each time. The 8 bytes allow for the comma and for counters that gain
        // digits.
        estimate += static_cast<std::int64_t>(AssistantRecordPolicy::encode(builder.snapshot().requests.back()).size()) + 8;
    }
    addFailed(builder, 0);
    auto& requests = builder.snapshot().requests;
    // Usually positive, and the last, still empty answer grows by it. It is negative when even the
    // empty request goes past the target, and then the answer before it is shortened instead.
    const std::int64_t rest = target - envelopeBytes(builder.snapshot());
    std::string& answer = rest >= 0 ? requests.back().outputText : requests[requests.size() - 2].outputText;
    // One resize serves both directions. With a rest of 500 the empty answer becomes 500 bytes;
    // with -300 the previous one goes from 60,000 to 59,700. The sum is signed, and the letter a
    // needs no escape in JSON, so characters and bytes agree.
    answer.resize(static_cast<std::size_t>(static_cast<std::int64_t>(answer.size()) + rest), 'a');
    // A fatal assertion in a helper returns only from the helper. The calling test goes on, but it
    // is already marked as failed.
    ASSERT_EQ(envelopeBytes(builder.snapshot()), target);
}

TEST(ConversationCapacityPolicyTest, AFinishedConversationMayHoldExactlyFourMebibytes) {
    ConversationBuilder builder(0x40);
    fillTo(builder, Store::maximumConversationBytes);
    ConversationSnapshot snapshot = builder.snapshot();
    EXPECT_EQ(capacityOf(snapshot), "success");
    // One more letter makes the envelope 4,194,305 bytes, one past the limit of 4,194,304.
    snapshot.requests.front().outputText += "a";
    EXPECT_EQ(capacityOf(snapshot), "conversation:capacityExceeded");
}

TEST(ConversationCapacityPolicyTest, AnActiveRequestCountsAtItsLargestSizeAndKeepsFortyBytesFree) {
    const std::int64_t activeLimit = Store::maximumConversationBytes - Store::activeConversationReserveBytes;
    // 4 MiB is 4,194,304 bytes, and 40 less is 4,194,264. The written number makes the test fail
    // if either constant changes.
    ASSERT_EQ(activeLimit, 4'194'264);
    ConversationBuilder builder(0x41);
    // The small active request appended below adds a comma and itself, and
    // counts 256 KiB whatever its own size.
    fillTo(builder, activeLimit - 1 - Store::maximumActiveRequestBytes);
    builder.snapshot().requests.push_back(builder.firstAttempt("Streaming now?", false));
    // The request is appended by hand, so the counters are raised by hand as well: one turn and
    // one history step, as for the creation of a first attempt.
    builder.snapshot().conversation.nextTurnOrdinal += 1;
    builder.snapshot().conversation.historyRevision += 1;
    ConversationSnapshot snapshot = builder.snapshot();
    EXPECT_EQ(capacityOf(snapshot), "success");
    // Lengthens a finished request and not the active one. The active one already counts at its
    // largest size, so a byte added to it would not move the total.
    snapshot.requests.front().outputText += "a";
    EXPECT_EQ(capacityOf(snapshot), "conversation:capacityExceeded");

    // Once the request has ended it counts its real size against the full limit.
    AssistantRequestRecord& ended = snapshot.requests.back();
    ended.revision = 1;
    ended.state = AssistantRequestState::failed;
    ended.failureCode = AssistantFailureCode::network;
    snapshot.conversation.historyRevision += 1;
    // The extra byte from above is still there. It fits now because the request counts its few
    // real bytes in place of 262,144 and the 40 reserved bytes are available again.
    EXPECT_EQ(capacityOf(snapshot), "success");
}

TEST(ConversationCapacityPolicyTest, RefusalsOfShapeAndCount) {
    ConversationBuilder builder(0x42);
    // Each case spoils one field in its own copy. The untouched snapshot must pass at the end,
    // which shows that the spoiled field was the cause.
    ConversationSnapshot blank = builder.snapshot();
    blank.conversation.title = "   ";
    EXPECT_EQ(capacityOf(blank), "conversation:invalidConversation");
    ConversationSnapshot zeroTurn = builder.snapshot();
    zeroTurn.conversation.nextTurnOrdinal = 0;
    EXPECT_EQ(capacityOf(zeroTurn), "conversation:invalidConversation");
    EXPECT_EQ(capacityOf(builder.snapshot()), "success");
}

// What the store holds after a first attempt was created and saved once:
// the builder follows without reading the whole conversation back.
void mirror(ConversationBuilder& builder, AssistantRequestRecord record) {
    auto& conversation = builder.snapshot().conversation;
    conversation.nextTurnOrdinal += 1;
    // One step for the create and one for the save. The turn moves once, since only the create of
    // a first attempt takes one.
    conversation.historyRevision += 2;
    builder.snapshot().requests.push_back(std::move(record));
}

TEST_F(AssistantStoreTest, TheHundredthRequestIsAcceptedAndTheNextRefusedByTheConversationLimit) {
    ConversationBuilder builder(0x43);
    open(builder);
    for (std::size_t i = 0; i < Store::maximumRequests; ++i) {
        AssistantRequestRecord record = builder.firstAttempt("Q" + std::to_string(i), false);
        ASSERT_EQ(ended(conversations_->createAssistantRequest(record, {})), "success") << i;
        // Each request is ended before the next is created, because an active one counts 256 KiB:
        // a hundred of them would need 26,214,400 bytes and hit the size limit long before the
        // count.
        record.revision = 1;
        record.state = AssistantRequestState::failed;
        record.failureCode = AssistantFailureCode::network;
        ASSERT_EQ(ended(conversations_->saveAssistantRequest(record, 0, {})), "success") << i;
        // Has to follow every step. The next firstAttempt is built from the builder's counters,
        // and a request frozen against an older conversation is refused with revisionConflict. The
        // record is moved last, when the store no longer needs it.
        mirror(builder, std::move(record));
    }
    ASSERT_EQ(builder.snapshot().requests.size(), 100u);
    const auto before = stored(builder);
    // Confirms that the hand-kept builder and the store agree after all hundred rounds, so the
    // refusal below is not caused by a builder that fell behind.
    EXPECT_EQ(before, builder.snapshot());
    EXPECT_EQ(ended(conversations_->createAssistantRequest(builder.firstAttempt("One more?", false), {})),
              "conversation:capacityExceeded");
    EXPECT_EQ(stored(builder), before);
}

TEST_F(AssistantStoreTest, AChangeOverTheSizeLimitIsRefusedAndChangesNothing) {
    ConversationBuilder builder(0x44);
    open(builder);
    // Twenty requests of 60,000-byte answers leave room for no 256 KiB
    // active request beyond the 4 MiB limit once the conversation passes
    // about 3.9 MiB: fill to there through the store itself.
    std::size_t made = 0;
    // The bound only ends the loop if the store never refuses. After 66 saved answers there are
    // 3,960,000 answer bytes, and 262,144 more would pass 4,194,264, so the refusal has to come by
    // then.
    for (; made < 80; ++made) {
        AssistantRequestRecord record = builder.firstAttempt("Q" + std::to_string(made), false);
        // The limit is met at the create and not at the save. The create already counted 256 KiB
        // for the request, so saving an ended one with a 60,000-byte answer fits in the room it
        // held.
        const std::string outcome = ended(conversations_->createAssistantRequest(record, {}));
        if (outcome != "success") {
            EXPECT_EQ(outcome, "conversation:capacityExceeded");
            break;
        }
        record.revision = 1;
        record.state = AssistantRequestState::failed;
        record.failureCode = AssistantFailureCode::network;
        record.outputText = std::string(60'000, 'b');
        ASSERT_EQ(ended(conversations_->saveAssistantRequest(record, 0, {})), "success") << made;
        mirror(builder, std::move(record));
    }
    // Fails if the loop ran out without a refusal, in which case the checks below would prove
    // nothing.
    ASSERT_LT(made, 80u);
    // The refused create left the conversation as it was; the next new
    // request would need 256 KiB that is not there.
    const ConversationSnapshot now = *stored(builder);
    EXPECT_EQ(now, builder.snapshot());
    // Measured apart from the store's own sum: the envelope and one active request together pass
    // the active limit, so the refusal was due and did not come too early.
    EXPECT_GT(envelopeBytes(now) + Store::maximumActiveRequestBytes, 4'194'264);
}

// ---- Requests --------------------------------------------------------------------------

TEST_F(AssistantStoreTest, FirstAttemptsTakeTurnsAndRetriesOnlyRaiseTheHistoryRevision) {
    ConversationBuilder builder(0x50);
    open(builder);
    // The history revision reaches 3 in the course of this one request, while the turn goes from 1
    // to 2 only once.
    const AssistantRequestRecord first = ask(builder, "What is Raft?", "A consensus protocol.");
    EXPECT_EQ(builder.snapshot().conversation.nextTurnOrdinal, 2u);
    EXPECT_EQ(builder.snapshot().conversation.historyRevision, 3u);

    // A retry repeats a turn that exists already, so it adds a second record and one history step
    // but must leave nextTurnOrdinal alone.
    const AssistantRequestRecord retry = builder.retryOf(first);
    run(conversations_->createAssistantRequest(retry, {}));
    follow(builder);
    EXPECT_EQ(builder.snapshot().conversation.nextTurnOrdinal, 2u);
    EXPECT_EQ(builder.snapshot().conversation.historyRevision, 4u);
    ASSERT_EQ(builder.snapshot().requests.size(), 2u);
    EXPECT_EQ(builder.snapshot().requests[1], retry);
    // Successful direct writes must not stay in the list; it is there for writes whose outcome
    // still has to be settled.
    EXPECT_TRUE(conversations_->unresolvedDirectAssistantWrites().empty());
}

TEST_F(AssistantStoreTest, RequestRefusals) {
    ConversationBuilder builder(0x51);
    open(builder);
    const AssistantRequestRecord first = ask(builder, "Q1", "A1");
    ConversationBuilder elsewhere(0x52); // never stored
    MeetingFixture meeting;
    // Frozen before the next question is asked, so by the time it is offered the conversation has
    // moved on and its counters no longer match.
    AssistantRequestRecord stale = builder.firstAttempt("Q2", false);
    ask(builder, "Q2 again", "A2");
    AssistantRequestRecord unknown = builder.firstAttempt("Q3", false);
    // Shaped like an ordinary first save, from revision 0 to 1. Only the missing create makes it
    // fail.
    unknown.revision = 1;
    unknown.state = AssistantRequestState::submitted;

    struct Row {
        const char* what;
        // An awaitable can be moved but not copied, and it runs once. The rows are therefore added
        // with push_back, since an initializer list would copy them, and each call is moved out
        // when it is run.
        asio::awaitable<void> call;
        const char* expected;
    };
    std::vector<Row> rows;
    rows.push_back({"the same request again", conversations_->createAssistantRequest(first, {}),
                    "repository:duplicateRequest"});
    rows.push_back({"a conversation not stored",
                    conversations_->createAssistantRequest(elsewhere.firstAttempt("Q", false), {}),
                    "repository:parentMissing"});
    rows.push_back({"a meeting's request", conversations_->createAssistantRequest(newRecord(meeting.context()), {}),
                    "repository:invalidRecord"});
    rows.push_back({"frozen against an older conversation", conversations_->createAssistantRequest(stale, {}),
                    "repository:revisionConflict"});
    rows.push_back({"a save of a request not stored", conversations_->saveAssistantRequest(unknown, 0, {}),
                    "repository:requestMissing"});
    const ConversationSnapshot before = *stored(builder);
    for (Row& row : rows) {
        EXPECT_EQ(ended(std::move(row.call)), row.expected) << row.what;
        // Compares the whole conversation after each refusal, so a counter raised before the check
        // that failed would be found.
        EXPECT_EQ(*stored(builder), before) << row.what;
    }
}

TEST_F(AssistantStoreTest, SaveAcceptsTheNextRevisionAndReplaysTheLastWithoutMovingAnything) {
    ConversationBuilder builder(0x53);
    open(builder);
    AssistantRequestRecord record = builder.firstAttempt("Explain quorum reads.", false);
    run(conversations_->createAssistantRequest(record, {}));
    record.revision = 1;
    record.state = AssistantRequestState::submitted;
    run(conversations_->saveAssistantRequest(record, 0, {}));
    record.revision = 2;
    record.state = AssistantRequestState::streaming;
    record.outputText = "A quorum read asks";
    run(conversations_->saveAssistantRequest(record, 1, {}));
    follow(builder);
    const ConversationSnapshot before = builder.snapshot();
    // One create and two saves make 3. The rows below must not raise it, whether they succeed or
    // not.
    EXPECT_EQ(before.conversation.historyRevision, 3u);

    // Goes from stored revision 2 straight to 4. The changed text keeps it from being a mere
    // repeat of the stored record.
    AssistantRequestRecord skipping = record;
    skipping.revision = 4;
    skipping.outputText += " a majority";
    // Has the stored revision 2 but other text. It must not pass as a replay, which is accepted
    // only for the identical record.
    AssistantRequestRecord sameRevision = record;
    sameRevision.outputText += " more";
    struct Row {
        const char* what;
        AssistantRequestRecord record;
        std::uint64_t expected;
        const char* outcome;
    };
    // Revision 2 is stored. The identical record is accepted with 2 or with 1 expected, the latter
    // being what a writer repeats when the reply to its save from 1 to 2 was lost. With 0 it is
    // too far back. Different text at revision 2 with 1 expected looks like a normal step, but
    // that step is already taken, so it is a conflict.
    const std::vector<Row> rows{
        {"the stored record at its revision", record, 2, "success"},
        {"the stored record one revision back (lost reply)", record, 1, "success"},
        {"the stored record two revisions back", record, 0, "repository:revisionConflict"},
        {"a record that skips a revision", skipping, 2, "repository:revisionConflict"},
        {"a record at the stored revision", sameRevision, 2, "repository:revisionConflict"},
        {"a record at the stored revision, one back", sameRevision, 1, "repository:revisionConflict"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ended(conversations_->saveAssistantRequest(row.record, row.expected, {})), row.outcome) << row.what;
        // Also checked for the rows that succeed: a replay must leave the history revision and the
        // record as they were.
        EXPECT_EQ(*stored(builder), before) << row.what;
    }
}

TEST_F(AssistantStoreTest, AdmittedOperationsOfTheWrongKindAreRefusedBeforeAnyChange) {
    ConversationBuilder builder(0x54);
    open(builder);
    AssistantRequestRecord record = builder.firstAttempt("Submitted at once?", false);
    // The conversation exists and the record was frozen against its current state, so the refusal
    // concerns the mode: this store does not take a request created as already submitted.
    auto submitted = writeCall(record, AssistantStoreWriteMode::createSubmitted());
    EXPECT_EQ(ended(conversations_->executeAssistantWrite(submitted->operation(), {})), "repository:invalidRecord");
    // A refused operation still belongs to its call, and the test has to finish it to give the
    // work back to the gate.
    submitted->finish();

    MeetingFixture meeting;
    auto meetingWrite = writeCall(newRecord(meeting.context()), AssistantStoreWriteMode::create());
    EXPECT_EQ(ended(conversations_->executeAssistantWrite(meetingWrite->operation(), {})), "repository:invalidRecord");
    meetingWrite->finish();

    auto meetingRead = DirectAssistantStoreCall::prepareRead(
        gate_, AssistantStoreReadPayload{AssistantStoreReadPayload::History{meeting.owner()}});
    EXPECT_EQ(ended(conversations_->executeAssistantRead(meetingRead->operation(), {})), "repository:invalidRecord");
    meetingRead->finish();

    // This payload names a request id and no owner. It is refused as the wrong purpose, whereas
    // the history read of a meeting above is refused as an invalid record.
    auto legacy = DirectAssistantStoreCall::prepareRead(
        gate_, AssistantStoreReadPayload{AssistantStoreReadPayload::LegacyMeetingRequest{RequestID{uuid(99)}}});
    EXPECT_EQ(ended(conversations_->executeAssistantRead(legacy->operation(), {})), "work:invalidPurpose");
    legacy->finish();

    auto meetingRecovery = DirectAssistantStoreCall::prepareRecovery(gate_, clock_.now(), AssistantOwnerKind::meeting);
    EXPECT_EQ(ended(conversations_->executeAssistantRecovery(meetingRecovery->operation(), {})),
              "work:invalidPurpose");
    meetingRecovery->finish();

    // None of the refused operations may have left a request behind, including the one that named
    // this conversation.
    EXPECT_TRUE(stored(builder)->requests.empty());
}

TEST_F(AssistantStoreTest, AdmittedWriteIsAcknowledgedAndLeavesNoIssue) {
    ConversationBuilder builder(0x55);
    open(builder);
    AssistantRequestRecord record = builder.firstAttempt("Admitted?", false);
    auto call = writeCall(record, AssistantStoreWriteMode::create());
    EXPECT_EQ(run(conversations_->executeAssistantWrite(call->operation(), {})), record);
    // The same operation cannot be claimed twice.
    EXPECT_EQ(ended(conversations_->executeAssistantWrite(call->operation(), {})), "work:alreadyClaimed");
    call->finish();
    // The write was acknowledged, so its issue is settled once the call is finished, and the gate
    // no longer lists it either.
    EXPECT_FALSE(call->operation()->issue()->isUnresolved());
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
    EXPECT_EQ(stored(builder)->requests, std::vector{record});
}

TEST_F(AssistantStoreTest, AFailedDirectWriteStaysAnUnresolvedIssueUntilItsOwnerResolvesIt) {
    ConversationBuilder builder(0x56);
    open(builder);
    const AssistantRequestRecord first = ask(builder, "Q", "A");
    // The record has already finished, but its id is taken, and that alone makes the create fail.
    EXPECT_EQ(ended(conversations_->createAssistantRequest(first, {})), "repository:duplicateRequest");
    auto issues = conversations_->unresolvedDirectAssistantWrites();
    ASSERT_EQ(issues.size(), 1u);
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(issues[0]->record(), nullptr);
    EXPECT_EQ(*issues[0]->record(), first);
    // The failure itself does not clear the entry. It stays until someone who knows the outcome
    // settles it, and only then does the list become empty.
    issues[0]->resolveByOwner();
    EXPECT_TRUE(conversations_->unresolvedDirectAssistantWrites().empty());
}

TEST_F(AssistantStoreTest, ReadsByIdentityHistoryAndContext) {
    ConversationBuilder builder(0x57);
    open(builder);
    const AssistantRequestRecord a = ask(builder, "First?", "One.");
    const AssistantRequestRecord b = ask(builder, "Second?", "Two.");
    const AssistantRequestRecord c = ask(builder, "Third?", "Three.");
    // A later change does not move a request.
    EXPECT_EQ(run(conversations_->listAssistantRequests(builder.owner(), {})), (std::vector{c, b, a}));
    EXPECT_EQ(run(conversations_->loadAssistantRequest(b.identity(), {})), b);
    // An unknown request in a stored conversation is an empty answer, while an unknown
    // conversation below is an error. Callers have to treat the two differently.
    EXPECT_EQ(run(conversations_->loadAssistantRequest(AssistantRequestIdentity(builder.owner(), RequestID{uuid(77)}),
                                                       {})),
              std::nullopt);
    ConversationBuilder missing(0x58);
    EXPECT_EQ(ended(conversations_->loadAssistantRequest(
                  AssistantRequestIdentity(missing.owner(), b.identity().requestID), {})),
              "repository:parentMissing");

    // Makes an admitted context read and finishes its call once the result is held. If run throws,
    // the finish is not reached.
    auto read = [&](AssistantOwner owner) {
        auto call = DirectAssistantStoreCall::prepareRead(
            gate_, AssistantStoreReadPayload{AssistantStoreReadPayload::Context{owner}});
        AssistantStoreReadResult result = run(conversations_->executeAssistantRead(call->operation(), {}));
        call->finish();
        return result;
    };
    EXPECT_EQ(read(builder.owner()).conversation, builder.snapshot());
    // A context read of a conversation that is not stored succeeds with an empty result, unlike
    // the load by identity above, which fails with parentMissing.
    const AssistantStoreReadResult none = read(missing.owner());
    EXPECT_EQ(none.conversation, std::nullopt);
    EXPECT_FALSE(none.request || none.meeting || !none.history.empty());
}

// ---- Recovery --------------------------------------------------------------------------

TEST_F(AssistantStoreTest, RecoveryEndsEveryActiveRequestAsInterrupted) {
    ConversationBuilder one(0x60);
    ConversationBuilder two(0x61);
    ConversationBuilder quiet(0x62);
    open(one);
    open(two);
    open(quiet);
    ask(one, "Done?", "Done.");
    ask(quiet, "Done too?", "Yes.");

    // Left in its first state and never submitted, so its recovery can say for certain that no
    // outcome is open.
    AssistantRequestRecord preparing = one.firstAttempt("Preparing?", false);
    run(conversations_->createAssistantRequest(preparing, {}));
    AssistantRequestRecord streaming = two.firstAttempt("Streaming?", false);
    run(conversations_->createAssistantRequest(streaming, {}));
    streaming.revision = 1;
    streaming.state = AssistantRequestState::submitted;
    run(conversations_->saveAssistantRequest(streaming, 0, {}));
    streaming.revision = 2;
    streaming.state = AssistantRequestState::streaming;
    streaming.outputText = "Half";
    run(conversations_->saveAssistantRequest(streaming, 1, {}));
    // The streaming request has moved the conversation on, and the next first attempt has to be
    // frozen against its current counters or the create would be refused.
    follow(two);
    AssistantRequestRecord submitted = two.firstAttempt("Submitted?", false);
    run(conversations_->createAssistantRequest(submitted, {}));
    submitted.revision = 1;
    submitted.state = AssistantRequestState::submitted;
    run(conversations_->saveAssistantRequest(submitted, 0, {}));
    // Reads the state just before recovery into the builders. The history checks below are made
    // against it.
    follow(one);
    follow(two);
    const ConversationSnapshot quietBefore = quiet.snapshot();

    const Date at = clock_.now();
    const AssistantRepositoryRecoveryReport report = run(conversations_->recoverInterruptedAssistantRequests(at, {}));
    EXPECT_EQ(report.recoveredCounts, (std::map<AssistantOwnerKind, std::int64_t>{{AssistantOwnerKind::conversation, 3}}));
    EXPECT_TRUE(report.unavailableKinds.empty());

    struct Row {
        const ConversationBuilder* builder;
        std::size_t place;
        std::uint64_t revision;
        bool outcomeUnknown;
    };
    // The preparing request follows the finished one in its conversation, at place 1, and goes
    // from revision 0 to 1. The streaming one goes from 2 to 3 and the submitted one from 1 to 2.
    // Both had been submitted, so their outcome is unknown; the preparing one had not.
    const std::vector<Row> rows{{&one, 1, 1, false}, {&two, 0, 3, true}, {&two, 1, 2, true}};
    for (const Row& row : rows) {
        const AssistantRequestRecord r = stored(*row.builder)->requests.at(row.place);
        EXPECT_EQ(r.state, AssistantRequestState::interrupted);
        EXPECT_EQ(r.failureCode, AssistantFailureCode::incompleteStream);
        EXPECT_EQ(r.revision, row.revision);
        EXPECT_EQ(r.outcomeUnknown, row.outcomeUnknown);
        EXPECT_EQ(r.updatedAt, at);
    }
    EXPECT_EQ(stored(one)->conversation.historyRevision, one.snapshot().conversation.historyRevision + 1);
    // The history revision rises once for each ended request: two were active here, one in the
    // other conversation. The conversation with none must stay entirely as it was.
    EXPECT_EQ(stored(two)->conversation.historyRevision, two.snapshot().conversation.historyRevision + 2);
    EXPECT_EQ(stored(quiet), quietBefore);

    // Nothing left to end: the count is 0 and no revision moves.
    const ConversationSnapshot settled = *stored(two);
    // Uses the same date again. Ended requests are no longer active, so a repeated recovery is
    // harmless to them and to the revisions.
    const AssistantRepositoryRecoveryReport again = run(conversations_->recoverInterruptedAssistantRequests(at, {}));
    EXPECT_EQ(again.recoveredCounts.at(AssistantOwnerKind::conversation), 0);
    EXPECT_EQ(stored(two), settled);
}

TEST_F(AssistantStoreTest, AFailedRecoveryChangesNoConversation) {
    ConversationBuilder one(0x63);
    ConversationBuilder two(0x64);
    open(one);
    open(two);
    run(conversations_->createAssistantRequest(one.firstAttempt("Active one?", false), {}));
    run(conversations_->createAssistantRequest(two.firstAttempt("Active two?", false), {}));
    follow(one);
    follow(two);

    // A date that cannot be stored (the gate refuses it before the store
    // sees it), and a recovery whose work was already given back: both
    // fail, and every conversation stays as it was.
    EXPECT_EQ(ended(conversations_->recoverInterruptedAssistantRequests(
                  Date{std::numeric_limits<double>::quiet_NaN()}, {})),
              "work:invalidCommand");
    auto finished = DirectAssistantStoreCall::prepareRecovery(gate_, clock_.now(), AssistantOwnerKind::conversation);
    finished->finish();
    // Only a failure is required here, not a particular one, because the point is what the store
    // holds afterwards.
    EXPECT_NE(ended(conversations_->executeAssistantRecovery(finished->operation(), {})), "success");

    EXPECT_EQ(stored(one), one.snapshot());
    EXPECT_EQ(stored(two), two.snapshot());
    // Names the state directly: the request is still active, so a later recovery can end it.
    EXPECT_EQ(stored(one)->requests[0].state, AssistantRequestState::preparing);
}

} // namespace
} // namespace nimbra::storetest

// Edits of generated meeting notes through the assistant coordinator, over
// the real request router with the real meeting store (workspace client and
// workspace server on loopback) and the in-memory conversation store: the
// edit limit, a base record that moved on, the size bounds of the edit text
// and of the stored record, and the requests that take no edit. Then the
// store commands of the conversation path that complete inside the call:
// retry refusals, preview and history.

#include "application/assistant/AssistantCoordinator.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "application/assistant/AssistantCommands.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/assistant/AssistantCoordinatorFixture.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/AssistantStoreFixture.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"
#include "persistence/meetings/CloudMeetingRequestFixture.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace {

using nimbra::testing::ScriptedAssistantProvider;
using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;
using State = AssistantRequestState;

// Builds the text a refused command is compared with: the prefix "other:" followed by the error's
// own description. Expected values made this way follow the wording of the error instead of
// repeating it in each test.
std::string coordinatorRefusal(const AssistantCoordinatorError& error) { return "other:" + error.description(); }

// The helpers storedNotes and storedQuestion write through the store and bypass the coordinator,
// so a record they made is absent from the coordinator's snapshot until a history call or an edit
// brings it in. That is why inStore and shown are checked separately: one reads the store, the
// other what the coordinator publishes.
class AssistantCoordinatorEditTest : public CloudMeetingRequestTest {
protected:
    void SetUp() override {
        store_ = makeStore();
        storeMeeting(store_, meeting_.meeting);
        // The repository, the provider and the coordinator share one gate, so expectSettled sees
        // the work of all three. The clock is handed over with a deleter that does nothing,
        // because the fixture owns it; the coordinator must therefore not outlive the fixture.
        coordinator_ = AssistantCoordinator::make(
            executor(), RoutedAssistantRepository::make(executor(), store_.store, conversations_, gate_), provider_,
            SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})), gate_, std::nullopt, nullptr);
        run(coordinator_->initialize());
    }

    // A completed notes request `n` of the meeting, stored through the
    // meeting store's own calls with `edits` edits of `editBytes` bytes each.
    AssistantRequestRecord storedNotes(std::uint8_t n, std::size_t edits, std::size_t editBytes = 6) {
        // The request ID comes from n, so records made in one test need different values of n.
        AssistantContextSnapshot context = meeting_.fixture.context(AssistantAction::generateNotes, "");
        context.requestID = RequestID(policytest::uuid(n));
        AssistantRequestRecord record = policytest::newRecord(context);
        EXPECT_EQ(outcomeName(create(store_, record)), "success");
        // The last argument of save is the revision being replaced. The record is created at
        // revision 0, submitted as 1 and completed as 2, each saved against the one before.
        record = advanced(record, State::submitted);
        EXPECT_EQ(outcomeName(save(store_, record, 0)), "success");
        record = advanced(record, State::completed);
        record.generatedNotes = policytest::notesFor(meeting_.fixture);
        EXPECT_EQ(outcomeName(save(store_, record, 1)), "success");
        // Each edit is appended and saved on its own, so the record gains one revision per edit:
        // with 19 edits it ends at revision 21. Edit revisions count from 1, independently of the
        // record's revision.
        for (std::size_t i = 0; i < edits; ++i) {
            record = advanced(record, State::completed);
            record.notesEdits.push_back(AssistantNotesEdit{UUID::random(), i + 1, std::string(editBytes, 'e'),
                                                           record.updatedAt});
            // For the first edit the record is at revision 3 and replaces revision 2.
            EXPECT_EQ(outcomeName(save(store_, record, record.revision - 1)), "success");
        }
        return record;
    }

    // A meeting question `n` that ended in `state`, stored the same way.
    AssistantRequestRecord storedQuestion(std::uint8_t n, State state) {
        AssistantRequestRecord record = meeting_.record(n);
        EXPECT_EQ(outcomeName(create(store_, record)), "success");
        record = advanced(record, State::submitted);
        EXPECT_EQ(outcomeName(save(store_, record, 0)), "success");
        // The answer text is set for a failed question as well, so a failed row differs from a
        // completed one by its state and failure code and not by an empty output.
        record = advanced(record, state, "The budget was approved.");
        if (state == State::failed) record.failureCode = AssistantFailureCode::network;
        EXPECT_EQ(outcomeName(save(store_, record, 1)), "success");
        return record;
    }

    // How a plain edit ended.
    std::string edit(const AssistantRequestIdentity& identity, std::string text) {
        // The exception of a refused edit is caught by attempt and turned into text; an edit that
        // went through reads "success". The caller passes only the identity, so the coordinator
        // has to find the base record itself.
        return failureName(attempt(coordinator_->editGeneratedNotes(identity, std::move(text))).failure);
    }

    // How an edit prepared on the base record `original` ended.
    std::string editOn(const AssistantRequestRecord& original, std::string text) {
        // Unlike edit, the base record is fixed here by the caller. This is what lets a test
        // present a record that is older than the stored one.
        auto command = PreparedAssistantCommand::prepareEdit(gate_, original, text, std::nullopt, std::nullopt, false);
        std::shared_ptr<AssistantCommandExecution> execution = run(coordinator_->executeAssistant(command, {}));
        execution->finish();
        // The result is either an exception or a command result. Returning early on the exception
        // keeps the checks below to edits that were written.
        if (const auto* failure = std::get_if<std::exception_ptr>(&execution->result())) return failureName(*failure);
        // The written record comes back with the meeting as it is stored now.
        EXPECT_EQ(std::get<AssistantCommandResult>(execution->result()).record()->notesEdits.back().text, text);
        EXPECT_TRUE(execution->ownerProjection() && execution->ownerProjection()->meeting);
        return "success";
    }

    AssistantRequestRecord inStore(const AssistantRequestRecord& record) { return storedRecord(record); }
    // This is the revision of the stored document, not the record's own counter. Comparing it
    // before and after a refusal also notices a rewrite that left the content equal, which
    // comparing records would miss. A request without a document gives "none".
    std::string storedRevision(const AssistantRequestRecord& record) {
        const auto document = storedRequest(requestDocumentID(record));
        return document ? document->revision : "none";
    }

    // Looks the record up in the coordinator's published snapshot and returns a copy, or nothing
    // when the request is not listed there.
    std::optional<AssistantRequestRecord> shown(const AssistantRequestIdentity& identity) {
        for (const auto& record : run(coordinator_->snapshot()).records) {
            if (record->identity() == identity) return *record;
        }
        return std::nullopt;
    }

    // The coordinator holds nothing in the gate and lists no open write.
    void expectSettled() {
        // Leases, claimed and unclaimed commands and unresolved writes are all checked, since a
        // command may leave any one of them behind without the others.
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_TRUE(gate.activePrimaryCommandIDs.empty());
        EXPECT_TRUE(gate.unclaimedPrimaryCommandIDs.empty());
        EXPECT_TRUE(gate.unresolvedWrites.empty());
        // This is called after refusals too, so a refused edit must reach its caller without being
        // recorded as the coordinator's last error.
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        EXPECT_TRUE(snapshot.writeIssues.empty());
        EXPECT_TRUE(snapshot.activeRequestIDs.empty());
        EXPECT_FALSE(snapshot.lastError.has_value());
    }

    // Notes are generated only for a meeting that has ended.
    RequestMeeting meeting_{SessionState::completed};
    Store store_;
    // Built with the fixture, before SetUp runs, from the executor, gate and clock of the base
    // fixture. The clock is passed as a plain pointer and stays owned there.
    std::shared_ptr<InMemoryConversationRepository> conversations_ =
        InMemoryConversationRepository::make(executor(), gate_, &clock_);
    std::shared_ptr<ScriptedAssistantProvider> provider_ = std::make_shared<ScriptedAssistantProvider>(gate_);
    // Declared last so that the fixture lets go of it first, before the provider, the
    // conversations and the store it was built over.
    std::shared_ptr<AssistantCoordinator> coordinator_;
};

// The two rows sit on either side of the limit: 19 earlier edits leave room for the twentieth, 20
// leave none.
TEST_F(AssistantCoordinatorEditTest, TheTwentiethEditIsStoredAndTheTwentyFirstRefused) {
    struct Row {
        const char* why;
        std::size_t earlier;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"19 earlier edits", 19, "success"},
        {"20 earlier edits", 20, coordinatorRefusal(AssistantCoordinatorError::editLimit())},
    };
    std::uint8_t n = 60;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const AssistantRequestRecord before = storedNotes(n++, row.earlier);
        // The record was written past the coordinator, so its history is read first to have it
        // listed. The check that follows makes sure of this; otherwise the later comparison after
        // a refusal would not show that the listed record stayed as it was.
        run(coordinator_->history(meeting_.fixture.owner()));
        ASSERT_EQ(shown(before.identity()), std::optional(before));
        const std::string documentRevision = storedRevision(before);

        EXPECT_EQ(edit(before.identity(), "Budget approved; minutes by Friday."), row.expected);
        if (row.expected != "success") {
            // A refusal is checked in three places: the record's content, the document's revision
            // and the record the coordinator shows.
            EXPECT_EQ(inStore(before), before);
            EXPECT_EQ(storedRevision(before), documentRevision) << "nothing was written";
            EXPECT_EQ(shown(before.identity()), std::optional(before));
            expectSettled();
            continue;
        }
        const AssistantRequestRecord after = inStore(before);
        ASSERT_EQ(after.notesEdits.size(), row.earlier + 1);
        const AssistantNotesEdit& added = after.notesEdits.back();
        // With 19 earlier edits the new one carries revision 20, while the record goes from
        // revision 21 to 22.
        EXPECT_EQ(added.revision, row.earlier + 1);
        EXPECT_EQ(added.text, "Budget approved; minutes by Friday.");
        // An exact comparison, which relies on the fixture's clock standing still between the edit
        // and this line.
        EXPECT_EQ(added.createdAt, clock_.now());
        EXPECT_EQ(after.revision, before.revision + 1);
        // An edit is added beside the generated notes and does not replace them.
        EXPECT_EQ(after.generatedNotes, before.generatedNotes);
        EXPECT_EQ(shown(before.identity()), std::optional(after));
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        ASSERT_TRUE(snapshot.ownerProjections.contains(meeting_.fixture.owner()));
        EXPECT_TRUE(snapshot.ownerProjections.at(meeting_.fixture.owner()).meeting.has_value());
        expectSettled();
    }
}

// An edit made on a record that has moved on since (another edit was saved)
// is refused, and the request stays free for the next edit.
TEST_F(AssistantCoordinatorEditTest, AnEditOnAStaleBaseIsRefused) {
    // The base has one edit and stands at revision 3. The edit accepted next takes it to 4, and
    // the one on the current record to 5.
    const AssistantRequestRecord base = storedNotes(70, 1);
    EXPECT_EQ(editOn(base, "First, on the current record."), "success");
    const AssistantRequestRecord moved = inStore(base);
    ASSERT_EQ(moved.revision, base.revision + 1);

    // The same base worked a moment ago; only the stored record has changed. The refusal must be
    // the one for an unavailable request, not the edit limit or busy.
    EXPECT_EQ(editOn(base, "Second, on the old record."), coordinatorRefusal(AssistantCoordinatorError::requestUnavailable()));
    EXPECT_EQ(inStore(base), moved);
    EXPECT_EQ(shown(base.identity()), std::optional(moved)) << "the first edit's record stays shown";
    expectSettled();

    EXPECT_EQ(editOn(moved, "Second, on the current record."), "success");
    // One edit from the setup and two accepted ones make three; the refused edit left no entry.
    EXPECT_EQ(inStore(base).notesEdits.size(), 3u);
    expectSettled();

    // Once the meeting is deleted its notes take no edit at all.
    const AssistantRequestRecord last = inStore(base);
    // Only the coordinator is told of the deletion. The record is still in the store, as the check
    // below shows, so the refusal cannot come from a missing document.
    run(coordinator_->forgetDeletedOwner(meeting_.fixture.owner()));
    EXPECT_EQ(editOn(last, "After the deletion."), coordinatorRefusal(AssistantCoordinatorError::sessionUnavailable()));
    EXPECT_EQ(inStore(base), last);
    EXPECT_FALSE(shown(base.identity()).has_value());
    expectSettled();
}

// The edit text may take 65,536 bytes; the stored record 262,144 bytes, the
// new edit included. One byte more is refused either way, and nothing is written.
TEST_F(AssistantCoordinatorEditTest, EditsAreBoundedByTheirTextAndByTheStoredRecord) {
    // Three edits of the largest text leave room for one more of a chosen size.
    auto roomLeft = [&](const AssistantRequestRecord& record) {
        // Builds the record as it would be after an edit with empty text, with the next revision,
        // the current time and the next edit number, and returns the bytes left for the text. The
        // probe must match the coordinator's own edit in encoded size, or the exact bounds below
        // would be off. The text is made of plain letters, so each one is counted as one byte.
        AssistantRequestRecord probe = record;
        probe.revision += 1;
        probe.updatedAt = clock_.now();
        probe.notesEdits.push_back(AssistantNotesEdit{UUID::random(), record.notesEdits.size() + 1, "", clock_.now()});
        return AssistantRecordPolicy::maximumRecordBytes - AssistantRecordPolicy::encode(probe).size();
    };
    struct Row {
        const char* why;
        std::size_t earlierEdits;
        std::size_t earlierBytes;
        std::ptrdiff_t overRoom; // the text's size against what is left, or
        std::size_t textBytes;   // a fixed size when there is room enough
        std::string expected;
    };
    const std::string limit = coordinatorRefusal(AssistantCoordinatorError::editLimit());
    // The first two rows test the text bound on a record without edits. The last two start from
    // three edits of 65,536 bytes, 196,608 in total, so less than 65,536 bytes remain once the
    // other fields are counted.
    const std::vector<Row> rows{
        {"text of 65,536 bytes", 0, 0, 0, 65'536, "success"},
        {"text of 65,537 bytes", 0, 0, 0, 65'537, limit},
        {"record of 262,144 bytes", 3, 65'536, 0, 0, "success"},
        {"record of 262,145 bytes", 3, 65'536, 1, 0, limit},
    };
    std::uint8_t n = 80;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const AssistantRequestRecord before = storedNotes(n++, row.earlierEdits, row.earlierBytes);
        const std::string documentRevision = storedRevision(before);
        std::size_t size = row.textBytes;
        if (row.earlierEdits > 0) {
            // With at most 65,535 bytes left, a text one byte over the room is still at most
            // 65,536 bytes and passes the text bound. A refusal of the last row can then come only
            // from the record bound. The check also catches an unsigned wrap in roomLeft if the
            // probe were already too large.
            ASSERT_LT(roomLeft(before), 65'536u) << "the row must reach the record bound";
            size = roomLeft(before) + static_cast<std::size_t>(row.overRoom);
        }
        EXPECT_EQ(edit(before.identity(), std::string(size, 't')), row.expected);
        if (row.expected == "success") {
            const AssistantRequestRecord after = inStore(before);
            EXPECT_EQ(after.notesEdits.back().text.size(), size);
            if (row.earlierEdits > 0) {
                // Exact equality shows that the record was filled to its last byte and that
                // roomLeft measured the same record the coordinator wrote.
                EXPECT_EQ(AssistantRecordPolicy::encode(after).size(), AssistantRecordPolicy::maximumRecordBytes);
            }
            EXPECT_EQ(shown(before.identity()), std::optional(after));
        } else {
            EXPECT_EQ(inStore(before), before);
            EXPECT_EQ(storedRevision(before), documentRevision);
            EXPECT_FALSE(shown(before.identity()).has_value()) << "a refused edit shows nothing new";
            // The refused request is not left marked as being edited.
            EXPECT_EQ(edit(before.identity(), "Short."), "success");
        }
        expectSettled();
    }
}

TEST_F(AssistantCoordinatorEditTest, OnlyStoredCompletedMeetingNotesTakeEdits) {
    ConversationBuilder chat;
    run(conversations_->createConversation(chat.snapshot().conversation, {}));
    AssistantRequestRecord conversationAnswer = chat.firstAttempt("Which option?");
    run(conversations_->createAssistantRequest(conversationAnswer, {}));
    // The answer is taken through submitted to completed, each save naming the revision it
    // replaces. It ends as a stored, completed request, so its state gives no reason to refuse the
    // edit.
    conversationAnswer.revision = 1;
    conversationAnswer.state = State::submitted;
    run(conversations_->saveAssistantRequest(conversationAnswer, 0, {}));
    conversationAnswer.revision = 2;
    conversationAnswer.state = State::completed;
    conversationAnswer.outputText = "The second.";
    run(conversations_->saveAssistantRequest(conversationAnswer, 1, {}));

    struct Row {
        const char* why;
        AssistantRequestIdentity identity;
    };
    const std::vector<Row> rows{
        {"a failed meeting question", storedQuestion(90, State::failed).identity()},
        {"a completed question without notes", storedQuestion(91, State::completed).identity()},
        {"a request never stored", meeting_.record(92).identity()},
        {"a conversation answer", conversationAnswer.identity()},
    };
    // Counted after the rows are built, because storing the two questions sends writes of its own
    // that must not be taken for writes by the edits.
    const std::size_t exchanges = exchangeCount();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(edit(row.identity, "Edited."), coordinatorRefusal(AssistantCoordinatorError::requestUnavailable()));
        EXPECT_FALSE(shown(row.identity).has_value());
        expectSettled();
    }
    for (const auto& exchange : server().exchangesSince(exchanges)) {
        EXPECT_NE(exchange.action, "put") << "only reads reach the workspace";
    }
    // Conversations live in memory and do not pass through the workspace server, so the exchange
    // check above says nothing about them. The answer is compared directly instead.
    EXPECT_EQ(run(conversations_->loadAssistantRequest(conversationAnswer.identity(), {})),
              std::optional(conversationAnswer));
}

// A second edit while the first is being written is refused as busy; the
// first is stored once its reply arrives.
TEST_F(AssistantCoordinatorEditTest, ASecondEditWhileTheFirstIsWrittenIsBusy) {
    const AssistantRequestRecord before = storedNotes(95, 0);
    const std::string documentRevision = storedRevision(before);
    // The workspace applies the first edit at once and answers it later.
    server().scriptFaults({WorkspaceFault::delayed("put", 1s)});
    // The edit blocks until its reply arrives, so it runs on another thread. The lambda refers to
    // locals, which stay valid even if an assertion leaves the test early: the future of
    // std::async waits for its task when it is destroyed.
    auto first = std::async(std::launch::async, [&] { return edit(before.identity(), "First."); });
    // Polls for at most 2000 rounds of 5 ms, about ten seconds. A changed document revision means
    // the first write has landed while its reply is still held back, and the second edit has to be
    // made within that one-second delay.
    bool applied = false;
    for (int i = 0; i < 2000 && !applied; ++i) {
        applied = storedRevision(before) != documentRevision;
        if (!applied) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(applied);
    EXPECT_EQ(edit(before.identity(), "Second."), coordinatorRefusal(AssistantCoordinatorError::busy()));
    EXPECT_EQ(first.get(), "success");
    server().clearFaults();
    const AssistantRequestRecord after = inStore(before);
    ASSERT_EQ(after.notesEdits.size(), 1u);
    EXPECT_EQ(after.notesEdits[0].text, "First.");
    EXPECT_EQ(shown(before.identity()), std::optional(after));
    expectSettled();
}

// ---- Store commands of the conversation path ---------------------------------------

using AssistantCoordinatorStoreCommandTest = AssistantCoordinatorTest;

// The stream is left open after its first delta, so the request keeps running through all the rows
// and is there to be disturbed.
TEST_F(AssistantCoordinatorStoreCommandTest, RetryIsRefusedForRequestsItCannotStartFrom) {
    provider_->scriptStream(StreamScript().started().delta("Partial").stayOpen());
    const AssistantRequestIdentity running = ask("Still answering?");
    for (int i = 0; i < 2000 && shown(running).outputText != "Partial"; ++i) std::this_thread::sleep_for(5ms);
    const AssistantRequestIdentity unknown(chat_.owner(), RequestID(UUID::random()));
    // An identity is an owner together with a request ID. This one borrows the running request's
    // ID under another conversation, so a lookup by the request ID alone would wrongly find the
    // running request.
    const AssistantRequestIdentity otherOwner(AssistantOwner::conversation(ConversationID(UUID::random())),
                                              running.requestID);
    struct Row {
        const char* why;
        AssistantRequestIdentity identity;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"a request still running", running, coordinatorRefusal(AssistantCoordinatorError::requestUnavailable())},
        {"a request never stored", unknown, coordinatorRefusal(AssistantCoordinatorError::requestUnavailable())},
        {"a conversation never stored", otherOwner, "repository:parentMissing"},
        {"a meeting request without a meeting store",
         AssistantRequestIdentity(AssistantOwner::meeting(SessionID(UUID::random())), running.requestID),
         "repository:backendUnavailable(meeting)"},
    };
    const std::size_t records = run(coordinator_->snapshot()).records.size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(ended(coordinator_->retry(row.identity)), row.expected);
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        EXPECT_EQ(snapshot.records.size(), records) << "no request was launched";
        // The one active request is the one asked at the start; a retry that launched would make
        // it two.
        EXPECT_EQ(snapshot.activeRequestIDs.size(), 1u);
    }
    EXPECT_EQ(provider_->streamCalls().size(), 1u);
    // The scripted stream never ends by itself, so the request is cancelled before the gate is
    // expected to be quiet.
    run(coordinator_->cancel(running));
    expectGateQuiet();
}

// A preview checks a context against its stored owner and changes nothing.
TEST_F(AssistantCoordinatorStoreCommandTest, PreviewChecksTheContextAgainstTheStoredOwnerOnly) {
    ConversationBuilder gone(41);
    open(gone);
    // The context is taken while the conversation still exists and is previewed after its
    // deletion.
    const AssistantRequestRecord orphan = gone.firstAttempt("Anyone there?");
    run(conversations_->deleteConversation(gone.snapshot().conversation.id, 0, {}));
    // A context frozen before the conversation's last change.
    ConversationBuilder stale = chat_;
    // The copy in stale was made before this exchange, so a context built from it describes the
    // conversation without the first answer.
    AssistantStoreTest::ask(chat_, "First?", "One.");
    const AssistantRequestRecord outdated = stale.firstAttempt("Second?");

    struct Row {
        const char* why;
        AssistantContextSnapshot context;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"a context of the stored conversation", chat_.firstAttempt("Next?").context(), "success"},
        {"a conversation deleted since", orphan.context(), "repository:parentMissing"},
        {"a context frozen before the last answer", outdated.context(), "repository:revisionConflict"},
    };
    // Both baselines are taken after the setup, so any later difference comes from a preview.
    const std::uint64_t revision = run(coordinator_->snapshot()).revision;
    const std::size_t requests = stored(chat_)->requests.size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const AssistantContextAssembly assembly = AssistantContextAssembly::make(row.context);
        auto command = PreparedAssistantCommand::preparePreview(gate_, assembly);
        std::shared_ptr<AssistantCommandExecution> execution = run(coordinator_->executeAssistant(command, {}));
        execution->finish();
        const auto* failure = std::get_if<std::exception_ptr>(&execution->result());
        EXPECT_EQ(failure ? failureName(*failure) : "success", row.expected);
        if (!failure) {
            const auto& result = std::get<AssistantCommandResult>(execution->result()).value;
            // A successful preview hands back the assembly it was given, unchanged.
            EXPECT_EQ(std::get<AssistantContextAssembly>(result), assembly);
        }
        EXPECT_TRUE(execution->closesOwnership());
        EXPECT_EQ(stored(chat_)->requests.size(), requests) << "nothing was created";
        expectGateQuiet();
    }
    EXPECT_EQ(run(coordinator_->snapshot()).revision, revision) << "nothing was published";
    EXPECT_TRUE(run(coordinator_->snapshot()).records.empty());
}

// History of an owner with a running request keeps the request's live text,
// not the older checkpoint the store holds.
TEST_F(AssistantCoordinatorStoreCommandTest, HistoryKeepsTheLiveRecordOfARunningRequest) {
    // Two holds make the timing certain. The first keeps the text back until the start is stored;
    // the second stops the stream after "Live", so that history is read while the request is
    // running.
    auto afterStart = std::make_shared<ScriptedHold>();
    auto hold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(
        StreamScript().started().pause(afterStart).delta("Live").pause(hold).delta(" text.").completed());
    const AssistantRequestIdentity identity = ask("Running?");
    // The start's checkpoint is stored before the text arrives.
    for (int i = 0; i < 2000 && (!storedRecord(identity) || storedRecord(identity)->revision < 2); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    afterStart->release();
    for (int i = 0; i < 2000 && shown(identity).outputText != "Live"; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(shown(identity).outputText, "Live");
    const auto checkpoint = storedRecord(identity);
    ASSERT_TRUE(checkpoint.has_value());
    // This difference is what the test needs: the store has no text while the coordinator already
    // shows "Live". If both agreed, the history check below could not tell which copy was used.
    EXPECT_EQ(checkpoint->outputText, "") << "the delta is too small for a checkpoint of its own";

    const std::vector<AssistantRequestRecord> listed = run(coordinator_->history(chat_.owner()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].outputText, "Live");
    EXPECT_EQ(listed[0].state, State::streaming);
    hold->release();
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(shown(identity).outputText, "Live text.");
    // Once the request has ended, the store has caught up and both copies are equal.
    EXPECT_EQ(storedRecord(identity), std::optional(shown(identity)));
    expectGateQuiet();
}

} // namespace
} // namespace nimbra::storetest

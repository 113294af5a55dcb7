/*
 * Checks how the workspace model takes a question from capture through reservation to execution,
 * and how it turns coordinator snapshots into the records, history and notices it shows. The first
 * group runs the model over a coordinator, with a scripted provider and a work gate; the second
 * has no coordinator and feeds the model hand-built snapshots. The model is touched inside onMain,
 * await or start: onMain for a plain call, await for work that can finish by itself, start with
 * runUntil where two operations must overlap. Options are adjusted before startModel, since the
 * model is built from them.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/AssistantWorkspaceFixture.hpp"

#include <string>
#include <vector>

#include "application/workgate/AssistantCoordinatorError.hpp"

namespace nimbra::workspacetest {
namespace {

using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;

// An exception_ptr can only be read by throwing it again. The Error handler stands first so that
// its own description is preferred over a general what(). A null pointer throws nothing and falls
// through to the last return, and an exception of any other type passes on to the caller.
std::string failureText(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(AssistantWorkspaceTest, AQuestionIsSubmittedStreamedAndCompletedThroughTheCoordinator) {
    startModel(options());
    ASSERT_EQ(onMain([&] { return model->readiness(); }), AssistantProviderReadiness::ready);
    EXPECT_EQ(onMain([&] { return model->statusDescription(); }), "Nimbra AI \u00b7 signed in");
    const ConversationID chat = newChat();
    const AssistantOwner owner = AssistantOwner::conversation(chat);

    // The hold parks the stream between "Hel" and "lo.", so the half-finished answer stays in
    // place until the test has looked at it. Without it the request could complete before the
    // first poll and the check for an active request would fail.
    auto hold = std::make_shared<ScriptedHold>();
    provider->scriptStream(StreamScript().started().delta("Hel").pause(hold).delta("lo.").completed());
    const std::optional<AssistantRequestIdentity> asked = ask(chat, "Ready?");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->owner, owner);
    // The record is looked up afresh on each poll, because it may be null until a snapshot has
    // brought it and a later snapshot may replace the object behind the pointer.
    ASSERT_TRUE(runUntil([&] {
        const AssistantRequestRecord* r = model->record(*asked);
        return r && r->outputText == "Hel";
    }));
    EXPECT_TRUE(onMain([&] { return model->active().contains(*asked); }));
    hold->release();
    ASSERT_TRUE(settle());
    // The lambda returns the record by value, so the checks below read a copy and need no further
    // turn on the main executor.
    const AssistantRequestRecord shown = onMain([&] { return *model->record(*asked); });
    EXPECT_EQ(shown.state, AssistantRequestState::completed);
    EXPECT_EQ(shown.outputText, "Hello.");
    EXPECT_EQ(shown.context().question.text, "Ready?");
    EXPECT_EQ(shown.configuration().provider, AssistantProviderKind::managedService);
    EXPECT_EQ(shown.configuration().modelIdentifier, "managed-default");
    // The conversation's projection came through: the library lists the request.
    EXPECT_EQ(onMain([&] { return model->conversations()->snapshot(chat)->requests.size(); }), 1u);
    // A completed request must have left every stage it passed through. An entry still in one of
    // these sets would count as work in flight and could refuse later questions.
    onMain([&] {
        EXPECT_TRUE(model->pending().empty());
        EXPECT_TRUE(model->preparedCommands().empty());
        EXPECT_TRUE(model->executingCommands().empty());
        EXPECT_FALSE(model->notice(owner).has_value());
    });
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
}

TEST_F(AssistantWorkspaceTest, AnOwnerDeletedBetweenCaptureAndPreparationIsRefused) {
    startModel(options());
    const ConversationID chat = newChat();
    const AssistantOwner owner = AssistantOwner::conversation(chat);
    // Capturing freezes the owner's epoch in the intent but reserves nothing. The deletion that
    // follows moves the owner on, which is what makes this intent stale.
    const AssistantSubmissionIntent intent = capture(chat, "Still there?");
    await([&] { return model->beginDeletion(owner); });
    // The exception is caught inside the lambda and turned into text there. If the model wrongly
    // accepted the intent, the lambda would return "reserved" and the comparison would show it.
    std::string refusal = onMain([&] {
        try {
            model->prepareSubmission(intent);
        } catch (...) {
            return failureText(std::current_exception());
        }
        return std::string("reserved");
    });
    EXPECT_EQ(refusal, AssistantSubmissionError::intentCancelledText);
    // Passing false ends the deletion without the owner being deleted, so the chat can take
    // questions again. Passing true, as the next test does, makes the model forget the owner's
    // records.
    await([&] { return model->endDeletion(owner, false); });
    // Back in service, but the intent froze the old owner epoch.
    refusal = onMain([&] {
        try {
            model->prepareSubmission(intent);
        } catch (...) {
            return failureText(std::current_exception());
        }
        return std::string("reserved");
    });
    EXPECT_EQ(refusal, AssistantSubmissionError::intentCancelledText);
    // Both refusals must come before anything is reserved. A leftover command would keep the
    // chat's slot taken and block the fresh capture below.
    EXPECT_TRUE(onMain([&] { return model->preparedCommands().empty(); }));
    // A fresh capture goes through.
    provider->scriptStream(StreamScript().started().delta("Yes.").completed());
    EXPECT_TRUE(ask(chat, "Still there?").has_value());
    EXPECT_TRUE(settle());
}

TEST_F(AssistantWorkspaceTest, AnOwnerDeletedWhileTheCoordinatorAdmitsIsCancelledAtOnce) {
    startModel(options());
    const ConversationID chat = newChat();
    const AssistantOwner owner = AssistantOwner::conversation(chat);
    provider->scriptStream(StreamScript().started().delta("Late").completed());
    OneShot<void> creation;
    // The store and the test share this one shot: the next request write waits on it until
    // creation.resume() is called. It has to be set before execute, or the write would go through
    // unheld.
    requests->nextWrite = creation;
    const AssistantSubmissionIntent intent = capture(chat, "Now?");
    const AssistantWorkspaceCommand command = onMain([&] { return model->prepareSubmission(intent); });
    // Started rather than awaited, because execute cannot finish while its write is held and the
    // test still has to begin the deletion in the meantime.
    auto executing = start([&] { return model->execute(command); });
    // The coordinator claimed the command and is storing the new request.
    ASSERT_TRUE(runUntil([&] { return requests->heldWrites == 1; }));
    EXPECT_FALSE(executing->done);
    auto deleting = start([&] { return model->beginDeletion(owner); });
    EXPECT_FALSE(deleting->done) << "the deletion waits for the owner's running command";
    // From here both operations can finish: the write returns, the command ends with its owner
    // already being deleted, and the deletion that waited for the command completes after it.
    creation.resume();
    ASSERT_TRUE(runUntil([&] { return executing->done && deleting->done; }));
    ASSERT_FALSE(executing->failure);
    // The outer value says that execute returned, the inner optional whether it has a request to
    // show. An empty inner value without a failure means the cancellation is a normal outcome, not
    // an error.
    EXPECT_FALSE(executing->value->has_value()); // cancelled at once: nothing to show
    await([&] { return model->endDeletion(owner, true); });
    ASSERT_TRUE(settle());
    onMain([&] {
        EXPECT_TRUE(model->history(owner).empty());
        EXPECT_TRUE(model->records().empty());
        EXPECT_FALSE(model->notice(owner).has_value());
    });
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
}

TEST_F(AssistantWorkspaceTest, SubmissionRulesRefuseInOrder) {
    modes->usable = false;
    startModel(options());
    const ConversationID chat = newChat();
    const ConversationID other = newChat("Other");
    const AssistantOwner owner = AssistantOwner::conversation(chat);
    // One call of canSubmit and its expected answer. With frozenMode true the question already
    // carries its mode, so the library's usability no longer matters; with false the library must
    // be usable at that moment.
    struct Row {
        const char* rule;
        std::optional<AssistantOwner> owner;
        AssistantAction action;
        bool frozenMode;
        bool expected;
    };
    // The second and third rows differ only in frozenMode, and that alone turns the refusal into
    // acceptance. The other refused rows set it to true, so the unusable modes cannot be the
    // reason for their refusal.
    const std::vector<Row> rows = {
        {"no owner", std::nullopt, AssistantAction::ask, true, false},
        {"modes unusable for a question", owner, AssistantAction::ask, false, false},
        {"modes already frozen", owner, AssistantAction::ask, true, true},
        {"a conversation only asks", owner, AssistantAction::generateNotes, true, false},
        {"meetings unavailable at start-up", AssistantOwner::meeting(SessionID::make()), AssistantAction::ask, true,
         false},
        {"a chat the library does not hold", AssistantOwner::conversation(ConversationID::make()),
         AssistantAction::ask, true, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(onMain([&] { return model->canSubmit(row.owner, row.action, row.frozenMode); }), row.expected)
            << row.rule;
    }

    // In flight: a reserved command counts, and two of them refuse a third.
    modes->usable = true;
    // Reserving without executing is enough to occupy the owner. The command stays pending until
    // it is executed or withdrawn, which lets the limits be tested without any provider traffic.
    const AssistantWorkspaceCommand first = onMain([&] { return model->prepareSubmission(capture(chat, "One")); });
    EXPECT_FALSE(onMain([&] { return model->canSubmit(owner, AssistantAction::ask, false); })) << "same owner pending";
    EXPECT_TRUE(onMain([&] { return model->canSubmit(AssistantOwner::conversation(other), AssistantAction::ask, false); }));
    const AssistantWorkspaceCommand second = onMain([&] { return model->prepareSubmission(capture(other, "Two")); });
    // The third chat has nothing pending of its own, so its refusal can only come from the total:
    // one command for the first chat and one for the other make two in flight.
    const ConversationID third = newChat("Third");
    EXPECT_FALSE(onMain([&] { return model->canSubmit(AssistantOwner::conversation(third), AssistantAction::ask, false); }))
        << "two in flight";
    // Withdrawing one frees a slot and shows the queued-cancel notice.
    EXPECT_TRUE(onMain([&] { return model->cancelUnclaimed(*first.core->requestIdentity()); }));
    // The second withdrawal finds nothing left to cancel and reports false, so a caller can tell a
    // real withdrawal from a repeated one.
    EXPECT_FALSE(onMain([&] { return model->cancelUnclaimed(*first.core->requestIdentity()); }));
    EXPECT_EQ(onMain([&] { return model->notice(owner); }),
              std::optional<std::string>(AssistantWorkspaceModel::queuedRequestCancelledNotice));
    EXPECT_TRUE(onMain([&] { return model->canSubmit(AssistantOwner::conversation(third), AssistantAction::ask, false); }));
    onMain([&] { model->cancelUnclaimed(*second.core->requestIdentity()); });
    EXPECT_TRUE(onMain([&] { return model->pending().empty(); }));
}

TEST_F(AssistantWorkspaceTest, ExecutingTheSameReservedCommandTwiceShowsTheRefusal) {
    startModel(options());
    const ConversationID chat = newChat();
    provider->scriptStream(StreamScript().started().delta("Once.").completed());
    const AssistantWorkspaceCommand command = onMain([&] { return model->prepareSubmission(capture(chat, "Once?")); });
    EXPECT_TRUE(await([&] { return model->execute(command); }).has_value());
    // The first run used up the reservation. Executing the same command again does not throw: it
    // returns no identity and puts the refusal in the owner's notice, where the next check reads
    // it.
    EXPECT_FALSE(await([&] { return model->execute(command); }).has_value());
    EXPECT_EQ(onMain([&] { return model->notice(AssistantOwner::conversation(chat)); }),
              std::optional<std::string>(AssistantSubmissionError::intentCancelledText));
    EXPECT_TRUE(settle());
}

TEST_F(AssistantWorkspaceTest, ConfigurationFollowsTheManagedProfile) {
    // Inputs on top, expected results below. A missing tokens value leaves the limit to the
    // profile, and the notes limit has no field because it is 2048 in every row.
    struct Row {
        std::optional<ManagedInteractiveAssistantProfile> profile;
        std::optional<ManagedNativeOptimizationProfile> rollout;
        std::optional<std::int64_t> tokens;
        std::string askIdentifier;
        std::int64_t askTokens;
        std::string notesIdentifier;
    };
    using P = ManagedInteractiveAssistantProfile;
    using R = ManagedNativeOptimizationProfile;
    // The two Sonnet V2 rows show what the rollout changes. With recordingReliabilityV1 a question
    // keeps the profile's identifier and its 4096 tokens; with screenContextV1 only the question's
    // identifier changes, while notes stay on managed-claude-sonnet-ocr-v2. The 300 in the last
    // row replaces the question's limit but leaves the notes at 2048.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, std::nullopt, "managed-default", 2048, "managed-default"},
        {P::cerebrasOCRV1, std::nullopt, std::nullopt, "managed-cerebras-ocr-v1", 2048, "managed-cerebras-ocr-v1"},
        {P::claudeSonnetOCRV1, std::nullopt, std::nullopt, "managed-claude-sonnet-ocr-v1", 4096,
         "managed-claude-sonnet-ocr-v1"},
        {P::claudeSonnetOCRV2, R::recordingReliabilityV1, std::nullopt, "managed-claude-sonnet-ocr-v2", 4096,
         "managed-claude-sonnet-ocr-v2"},
        {P::claudeSonnetOCRV2, R::screenContextV1, 300, "managed-claude-sonnet-screen-context-v1", 300,
         "managed-claude-sonnet-ocr-v2"},
    };
    for (const Row& row : rows) {
        AssistantWorkspaceModel::Options o = options();
        o.coordinator = nullptr; // construction only
        o.managedInteractiveProfile = row.profile;
        o.productionOptimizationProfile = row.rollout;
        o.testingMaximumOutputTokens = row.tokens;
        // The configuration is read straight after make, with no initialize in between, so it must
        // depend on the options alone.
        auto built = onMain([&] { return AssistantWorkspaceModel::make(main, o); });
        onMain([&] {
            const AssistantModelConfiguration ask = built->configuration(AssistantAction::ask);
            const AssistantModelConfiguration notes = built->configuration(AssistantAction::generateNotes);
            EXPECT_EQ(ask.provider, AssistantProviderKind::managedService);
            EXPECT_EQ(ask.modelIdentifier, row.askIdentifier);
            EXPECT_EQ(ask.maximumOutputTokens, row.askTokens);
            EXPECT_EQ(ask.timeoutSeconds, 90);
            EXPECT_EQ(notes.modelIdentifier, row.notesIdentifier);
            EXPECT_EQ(notes.maximumOutputTokens, 2048);
        });
    }
}

TEST_F(AssistantWorkspaceTest, TerminationDrainsEverythingAndWithdrawsQueuedWork) {
    startModel(options());
    const ConversationID chat = newChat();
    auto hold = std::make_shared<ScriptedHold>();
    provider->scriptStream(StreamScript().started().delta("Part").pause(hold).delta(" more").completed());
    const std::optional<AssistantRequestIdentity> running = ask(chat, "Long?");
    ASSERT_TRUE(running);
    const ConversationID other = newChat("Other");
    // Reserved but never executed, so termination meets both kinds of work at once: a request in
    // mid-stream and a command that has not reached the coordinator.
    const AssistantWorkspaceCommand queued = onMain([&] { return model->prepareSubmission(capture(other, "Queued")); });
    // The hold is still closed here, so the stream cannot end by itself. Termination has to finish
    // the running request rather than wait for its answer.
    auto terminating = start([&] { return model->prepareForTermination(); });
    ASSERT_TRUE(runUntil([&] { return terminating->done; }));
    onMain([&] {
        EXPECT_TRUE(model->preparedCommands().empty()) << "the queued submit was withdrawn";
        EXPECT_TRUE(model->pending().empty());
        EXPECT_TRUE(model->openWork().empty());
        // The frozen mode is passed as true so that the mode library has no say: the refusal comes
        // from the termination.
        EXPECT_FALSE(model->canSubmit(AssistantOwner::conversation(chat), AssistantAction::ask, true));
    });
    // The leases are polled rather than checked at once, because they may be given back slightly
    // after termination reports that it is done.
    EXPECT_TRUE(runUntil([&] { return gate->snapshot().activeLeaseIDs.empty(); }));
    EXPECT_TRUE(gate->snapshot().activePrimaryCommandIDs.empty());
    // Opened only now, so that the checks above cover a stream that was still held. The main queue
    // is then run empty before the model is let go.
    hold->release();
    main.runUntilIdle();
    (void)queued;
    model.reset();
}

} // namespace
} // namespace nimbra::workspacetest

namespace nimbra::workspacetest {
namespace {

// Snapshots built by hand, applied through the test entry: the revision gate,
// record merging and what one announcement covers.
class AssistantWorkspaceReceiveTest : public AssistantWorkspaceTest {
protected:
    // Without a coordinator no snapshot arrives by itself, so each change to the records comes
    // from a call to apply. The subscription is made on the main executor, where the model
    // announces its changes.
    void SetUp() override {
        AssistantWorkspaceModel::Options o = options();
        o.coordinator = nullptr;
        startModel(o);
        subscription.emplace(onMain([&] { return model->objectWillChange().subscribe([this] { ++announcements; }); }));
    }

    // The active set is worked out from the record states, so the two parts of a snapshot cannot
    // disagree. A streaming or submitted record is listed in both; a finished one appears only
    // among the records.
    static AssistantCoordinatorSnapshot snapshotOf(std::uint64_t revision,
                                                   std::vector<std::shared_ptr<const AssistantRequestRecord>> records) {
        AssistantCoordinatorSnapshot snapshot;
        snapshot.revision = revision;
        snapshot.records = std::move(records);
        for (const auto& record : snapshot.records) {
            if (isActive(record->state)) snapshot.activeRequestIDs.insert(record->identity());
        }
        return snapshot;
    }
    // Applies in one turn and counts the announcements of that turn.
    int apply(const AssistantCoordinatorSnapshot& snapshot) {
        // Cleared before each call, so the result covers this snapshot alone and not announcements
        // from earlier turns or from other model calls.
        announcements = 0;
        onMain([&] { model->receiveForTesting(snapshot); });
        return announcements;
    }
    std::string outputOf(const AssistantRequestIdentity& identity) {
        return onMain([&] {
            const AssistantRequestRecord* r = model->record(identity);
            return r ? r->outputText : std::string("<none>");
        });
    }

    policytest::ConversationBuilder chat;
    int announcements = 0;
    // Declared after the counter, so it is destroyed before the counter that its callback writes
    // to.
    std::optional<ObjectWillChange::Subscription> subscription;
};

TEST_F(AssistantWorkspaceReceiveTest, RevisionsGateSnapshotsAndRecords) {
    auto record = std::make_shared<AssistantRequestRecord>(policytest::recordIn(
        AssistantRequestState::streaming, chat.firstAttempt("Q").context(), 3));
    const AssistantRequestIdentity identity = record->identity();
    record->outputText = "v3";
    // The new record and the changed active set are announced together, so the expected count is
    // one and not two.
    EXPECT_EQ(apply(snapshotOf(10, {record})), 1);
    EXPECT_EQ(outputOf(identity), "v3");

    struct Row {
        const char* name;
        std::uint64_t snapshotRevision;
        std::uint64_t recordRevision;
        std::string output;
        std::string expectedOutput;
        int expectedAnnouncements;
    };
    // The rows build on each other, starting from snapshot 10 and record 3. Snapshot 9 is dropped
    // whole, although its record 5 is newer. Snapshot 10 is let in again because an equal revision
    // passes, but its record 2 is below 3 and is ignored. Record 3 with "v3b" then replaces "v3",
    // which also proves that the dropped 5 was not remembered.
    const std::vector<Row> rows = {
        {"an older snapshot changes nothing", 9, 5, "v5", "v3", 0},
        {"an older record is ignored", 10, 2, "v2", "v3", 0},
        {"an equal revision with other content replaces", 10, 3, "v3b", "v3b", 1},
        {"an equal record announces nothing", 10, 3, "v3b", "v3b", 0},
        {"a newer record replaces", 11, 4, "v4", "v4", 1},
    };
    for (const Row& row : rows) {
        // Each row gets a new object, so the model has to decide by revision and content. Passing
        // the same pointer would take the shortcut that is tested after the loop.
        auto copy = std::make_shared<AssistantRequestRecord>(*record);
        copy->revision = row.recordRevision;
        copy->outputText = row.output;
        EXPECT_EQ(apply(snapshotOf(row.snapshotRevision, {copy})), row.expectedAnnouncements) << row.name;
        EXPECT_EQ(outputOf(identity), row.expectedOutput) << row.name;
    }
    // The same shared record again: not even compared.
    const auto held = onMain([&] { return model->records().at(identity); });
    EXPECT_EQ(apply(snapshotOf(11, {held})), 0);
}

TEST_F(AssistantWorkspaceReceiveTest, UnavailableOwnersHaveNoRecordsAndActiveIsReplacedWhole) {
    policytest::ConversationBuilder other(41);
    auto mine = std::make_shared<const AssistantRequestRecord>(
        policytest::recordIn(AssistantRequestState::streaming, chat.firstAttempt("Q").context(), 1));
    auto theirs = std::make_shared<const AssistantRequestRecord>(
        policytest::recordIn(AssistantRequestState::submitted, other.firstAttempt("R").context(), 1));
    apply(snapshotOf(1, {mine, theirs}));
    EXPECT_EQ(onMain([&] { return model->active().size(); }), 2u);

    auto deleting = start([&] { return model->beginDeletion(chat.owner()); });
    ASSERT_TRUE(runUntil([&] { return deleting->done; }));
    // Both lookups hide the owner as soon as its deletion has begun, without waiting for a
    // snapshot. The underlying records map is checked only after the next one, when the entry is
    // dropped.
    onMain([&] {
        EXPECT_TRUE(model->history(chat.owner()).empty());
        EXPECT_EQ(model->record(mine->identity()), nullptr);
    });
    apply(snapshotOf(2, {mine, theirs}));
    onMain([&] {
        EXPECT_FALSE(model->records().contains(mine->identity())) << "removed at the next snapshot";
        // The snapshot still lists both requests as active, so the model itself must filter out
        // the one whose owner is unavailable.
        EXPECT_EQ(model->active(), (std::unordered_set<AssistantRequestIdentity>{theirs->identity()}));
    });
    // Returned to service: records come back with the next snapshot.
    await([&] { return model->endDeletion(chat.owner(), false); });
    // This snapshot carries only the returned owner's record. The other request therefore leaves
    // the active set, which shows that the set is replaced and not merged with the old one.
    apply(snapshotOf(3, {mine}));
    onMain([&] {
        EXPECT_EQ(model->history(chat.owner()).size(), 1u);
        EXPECT_EQ(model->active(), (std::unordered_set<AssistantRequestIdentity>{mine->identity()}));
    });
}

TEST_F(AssistantWorkspaceReceiveTest, HistoryOrder) {
    // A meeting: newest first.
    policytest::MeetingFixture meeting;
    std::vector<std::shared_ptr<const AssistantRequestRecord>> meetingRecords;
    // All three records share the meeting's context except for a new id and a creation time 0, 1
    // or 2 seconds after the base date. The expected order is therefore 2, 1, 0, the reverse of
    // how they are added.
    for (int i = 0; i < 3; ++i) {
        AssistantContextSnapshot context = meeting.context();
        context.requestID = RequestID::make();
        context.createdAt = policytest::baseDate.addingSeconds(i);
        meetingRecords.push_back(std::make_shared<const AssistantRequestRecord>(policytest::newRecord(context)));
    }
    // A conversation: by turn, then the conversation's order, then id text.
    const AssistantRequestRecord turn1 = chat.ask("One", "A");
    const AssistantRequestRecord retry1 = chat.store(chat.retryOf(turn1), "B");
    const AssistantRequestRecord turn2 = chat.firstAttempt("Two");
    // These two retries are not passed to store, unlike retry1, so the conversation's order has no
    // place for them and only their id text can rank them within the turn.
    AssistantRequestRecord unlistedA = chat.retryOf(turn1);
    AssistantRequestRecord unlistedB = chat.retryOf(turn1);
    // The ids are not known in advance, so the pair is swapped where needed to make unlistedA the
    // one with the smaller text. This lets the expected list below be written in a fixed order.
    if (unlistedB.id().rawValue.uppercaseString() < unlistedA.id().rawValue.uppercaseString()) std::swap(unlistedA, unlistedB);
    std::vector<std::shared_ptr<const AssistantRequestRecord>> all = meetingRecords;
    // The input order deliberately differs from the expected one, so a history that merely kept
    // the order of arrival would fail.
    const AssistantRequestRecord* shuffled[] = {&turn2, &unlistedB, &retry1, &unlistedA, &turn1};
    for (const AssistantRequestRecord* r : shuffled) {
        all.push_back(std::make_shared<const AssistantRequestRecord>(*r));
    }
    ConversationSnapshot projection = chat.snapshot();
    projection.conversation.updatedAt = projection.conversation.createdAt;
    // The chat must exist in the repository, and the library must have reloaded it, before a
    // projection can be applied to it.
    await([&] { return chats->createConversation(ConversationRecord(projection.conversation.id,
                                                                    projection.conversation.title,
                                                                    projection.conversation.createdAt), {}); });
    await([&] { return model->conversations()->reload(); });
    onMain([&] { model->conversations()->applyAssistantProjection(projection); });
    // A notice here would mean that the library had complained, and the conversation's order that
    // the last check relies on could be absent. The test stops rather than report a misleading
    // order.
    ASSERT_EQ(onMain([&] { return model->conversations()->notice().value_or(""); }), "");
    apply(snapshotOf(1, all));

    auto ids = [&](const AssistantOwner& owner) {
        return onMain([&] {
            std::vector<RequestID> out;
            for (const auto& r : model->history(owner)) out.push_back(r->id());
            return out;
        });
    };
    EXPECT_EQ(ids(meeting.owner()),
              (std::vector<RequestID>{meetingRecords[2]->id(), meetingRecords[1]->id(), meetingRecords[0]->id()}));
    // The first four belong to the first turn: turn1 and retry1 in the conversation's order, then
    // the two unlisted retries by id text. turn2 comes last because the turn is compared before
    // anything else.
    EXPECT_EQ(ids(chat.owner()),
              (std::vector<RequestID>{turn1.id(), retry1.id(), unlistedA.id(), unlistedB.id(), turn2.id()}));
}

} // namespace
} // namespace nimbra::workspacetest

namespace nimbra::workspacetest {
namespace {

TEST_F(AssistantWorkspaceTest, ReadinessNoticesAreClearedOnlyByALaterSuccess) {
    startModel(options());
    // Dispatching returns nothing to wait on, so the end of the check is recognised by both the
    // prepared commands and the open work being empty. Looking at only one of them could miss the
    // moment when the command moves from one to the other.
    auto check = [&] {
        onMain([&] { model->dispatchReadiness(); });
        ASSERT_TRUE(runUntil([&] { return model->preparedCommands().empty() && model->openWork().empty(); }));
    };
    auto notice = [&] { return onMain([&] { return model->globalNotice().value_or(""); }); };

    // A failed check shows its error, a later success clears it.
    provider->scriptReadiness({.error = nimbra::testing::providerFailure(AssistantFailureCode::network)});
    check();
    const std::string failed = notice();
    EXPECT_FALSE(failed.empty());
    EXPECT_EQ(onMain([&] { return model->readiness(); }), AssistantProviderReadiness::ready) << "a dispatched failure keeps it";
    // The scripted error served one check only. This one runs without a script and succeeds, which
    // clears the notice that the failed check had set.
    check();
    EXPECT_EQ(notice(), "");

    // A notice of another origin stays through a failure and a success.
    onMain([&] { model->setGlobalNotice(std::string("Another notice")); });
    provider->scriptReadiness({.error = nimbra::testing::providerFailure(AssistantFailureCode::network)});
    // The first call uses up the scripted failure and the second succeeds. Neither may touch a
    // notice that did not come from a readiness check.
    check();
    check();
    EXPECT_EQ(notice(), "Another notice");

    // Nothing is awaited after this call: the status text and the readiness must already have
    // changed when it returns.
    onMain([&] { model->beginManagedAccountDisconnection(); });
    EXPECT_EQ(onMain([&] { return model->statusDescription(); }), "Signing out\u2026");
    EXPECT_EQ(onMain([&] { return model->readiness(); }), AssistantProviderReadiness::notConfigured);
}

} // namespace
} // namespace nimbra::workspacetest

// Meeting questions run by the assistant coordinator over the real meeting
// store, workspace client and workspace server, beside the conversation
// store behind the same router: what the server stores, what the coordinator
// shows, how server faults on each write end a request, and that the gate
// ends holding nothing but the writes whose outcome stays open.

#include "application/assistant/AssistantMeetingFixture.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;

using AssistantCoordinatorMeetingTest = AssistantMeetingTest;

using State = AssistantRequestState;
using FailureCode = AssistantFailureCode;

const std::string unsaved = "The AI result could not be saved.";

// How the server answers the write a row aims at.
enum class Fault {
    none,
    conflict,      // 409: another revision is stored
    missing,       // 404
    invalid,       // 400
    limit,         // 413
    busy,          // 423: another writer holds the lease
    parentChanged, // 412: the meeting moved on (admissions only)
    unavailable,   // 503
    throttled,     // 429
    lostReply,     // applied, but the reply and the read-back are lost
};

const char* faultName(Fault fault) {
    switch (fault) {
    case Fault::none: return "none";
    case Fault::conflict: return "conflict";
    case Fault::missing: return "missing";
    case Fault::invalid: return "invalid";
    case Fault::limit: return "limit";
    case Fault::busy: return "busy";
    case Fault::parentChanged: return "parentChanged";
    case Fault::unavailable: return "unavailable";
    case Fault::throttled: return "throttled";
    case Fault::lostReply: return "lostReply";
    }
    return "?";
}

// The script that makes the next write by `action` meet `fault`. A write by
// put first reads what it is checked against (`readsBefore`), which a lost
// reply's faults must let through: the server takes the first scripted
// fault that matches a call. A new request reads the meeting and the request;
// a later write of it reads only the request while the meeting, which this
// store records and holds the lease of, has not changed since the request
// was checked against it.
std::vector<WorkspaceFault> faultsFor(Fault fault, const std::string& action, int readsBefore) {
    switch (fault) {
    case Fault::none: return {};
    case Fault::conflict: return {WorkspaceFault::errorReply(action, 409, "conflict")};
    case Fault::missing: return {WorkspaceFault::errorReply(action, 404, "missing")};
    case Fault::invalid: return {WorkspaceFault::errorReply(action, 400, "invalid")};
    case Fault::limit: return {WorkspaceFault::errorReply(action, 413, "limit")};
    case Fault::busy: return {WorkspaceFault::leaseHeldByOtherWriter(action)};
    case Fault::parentChanged: return {WorkspaceFault::errorReply(action, 412, "parentChanged")};
    case Fault::unavailable: return {WorkspaceFault::errorReply(action, 503, "unavailable")};
    case Fault::throttled: return {WorkspaceFault::throttle(action)};
    case Fault::lostReply: {
        std::vector<WorkspaceFault> faults;
        for (int i = 0; i < readsBefore; ++i) faults.push_back(WorkspaceFault::delayed("get", 0ms));
        faults.push_back(WorkspaceFault::closeAfterApplying(action));
        faults.push_back(WorkspaceFault::closeBeforeApplying("get"));
        return faults;
    }
    }
    return {};
}

// The admission document a parallel opening names: the meeting's and the
// request's ids, lower-case, joined by ".".
std::string admissionDocument(const AssistantRequestIdentity& identity) {
    return identity.owner.sessionID()->rawValue.lowercaseString() + "." + identity.requestID.rawValue.lowercaseString();
}


// A meeting question is written once, already submitted; its stream is
// stored as it grows and its completion replaces it, each time exactly what
// the coordinator shows.
TEST_F(AssistantCoordinatorMeetingTest, AMeetingQuestionIsCreatedSubmittedThenStreamedAndStoredAsShown) {
    start();
    auto beforeStream = std::make_shared<ScriptedHold>();
    auto afterStart = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript()
                                .holdFirst(beforeStream)
                                .started("resp-1")
                                .pause(afterStart)
                                .delta("The budget")
                                .delta(" was approved.")
                                .completed(AssistantUsage{std::nullopt, 12}));
    const std::size_t first = server().exchangeCount();
    const AssistantContextSnapshot context = meetingQuestion("Was the budget approved?");
    const Asked asked = submit(context);
    ASSERT_EQ(asked.outcome, "success");

    // The provider is asked only once the record is durable, as submitted,
    // through one write.
    ASSERT_TRUE(waitFor([&] { return beforeStream->waitingCount() == 1; }));
    const std::optional<AssistantRequestRecord> created = serverCopy(asked.identity);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->state, AssistantRequestState::submitted);
    EXPECT_EQ(created->context(), context);
    EXPECT_EQ(shown(asked.identity), *created);
    EXPECT_EQ(requestWritesSince(first), std::vector<std::string>{"put"});

    // The start is checkpointed at once.
    beforeStream->release();
    ASSERT_TRUE(waitFor([&] {
        const auto stored = serverCopy(asked.identity);
        return stored && stored->state == AssistantRequestState::streaming &&
               shown(asked.identity).revision == stored->revision;
    }));
    EXPECT_EQ(serverCopy(asked.identity)->revision, created->revision + 1);
    EXPECT_EQ(serverCopy(asked.identity), std::optional(shown(asked.identity)));

    afterStart->release();
    ASSERT_TRUE(waitUntilIdle(asked.identity));
    const AssistantRequestRecord done = shown(asked.identity);
    EXPECT_EQ(done.state, AssistantRequestState::completed);
    EXPECT_EQ(done.outputText, "The budget was approved.");
    EXPECT_EQ(done.providerResponseID, std::optional<std::string>("resp-1"));
    EXPECT_FALSE(done.outcomeUnknown);
    EXPECT_EQ(done.revision, created->revision + 2);
    EXPECT_EQ(serverCopy(asked.identity), std::optional(done));
    // The final write read the meeting again for its owners' view.
    const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
    ASSERT_TRUE(snapshot.ownerProjections.contains(meetingOwner()));
    const std::optional<MeetingSnapshot>& projected = snapshot.ownerProjections.at(meetingOwner()).meeting;
    ASSERT_TRUE(projected.has_value());
    EXPECT_EQ(projected->session.id, meeting_.meeting.session.id);

    // One admitted stream, without a parallel admission, released at the end.
    ASSERT_EQ(provider_->streamCalls().size(), 1u);
    const auto& request = provider_->streamCalls()[0]->request();
    EXPECT_TRUE(request.admitted);
    EXPECT_EQ(request.context, context);
    EXPECT_FALSE(request.parallelAdmission.document.has_value());
    EXPECT_EQ(provider_->cancelCount(), 1u);
    expectGateHolds();
}

// Under the rollout profile with parallel admission, a meeting question's
// record is admitted while the provider already starts; the provider learns
// which admission to wait for. A conversation question never opens so.
TEST_F(AssistantCoordinatorMeetingTest, AParallelOpeningNamesItsAdmissionAndStoresTheAnswerAsShown) {
    start({.profile = Profile::latencyFlowV2});
    ASSERT_TRUE(coordinator_->testingParallelAdmission());
    const AssistantContextSnapshot context = meetingQuestion("Was the budget approved?");
    provider_->scriptStream(context.identity(),
                            StreamScript().started("resp-p").delta("Yes, ").delta("it was.").completed());
    const std::size_t first = server().exchangeCount();
    const Asked asked = submit(context);
    ASSERT_EQ(asked.outcome, "success");
    ASSERT_TRUE(waitUntilIdle(asked.identity));

    const AssistantRequestRecord done = shown(asked.identity);
    EXPECT_EQ(done.state, State::completed);
    EXPECT_EQ(done.outputText, "Yes, it was.");
    EXPECT_FALSE(done.outcomeUnknown);
    EXPECT_EQ(serverCopy(asked.identity), std::optional(done));
    // The creation went out as one admission.
    const std::vector<std::string> writes = requestWritesSince(first);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), "admit");
    const auto call = provider_->lastStreamCall(asked.identity);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->request().parallelAdmission.document, std::optional(admissionDocument(asked.identity)));

    provider_->scriptStream(StreamScript().started().delta("Fine.").completed());
    const Asked chat = askConversation("And in general?");
    ASSERT_EQ(chat.outcome, "success");
    ASSERT_TRUE(waitUntilIdle(chat.identity));
    EXPECT_EQ(shown(chat.identity).state, State::completed);
    EXPECT_EQ(serverCopy(chat.identity), std::optional(shown(chat.identity)));
    const auto chatCall = provider_->lastStreamCall(chat.identity);
    ASSERT_NE(chatCall, nullptr);
    EXPECT_FALSE(chatCall->request().parallelAdmission.document.has_value());
    expectGateHolds();
}

// Under the rollout profile every delta asks for a checkpoint, but the
// streaming writes start at least a second apart (on the manual clock); the
// completion drops the one still waiting and writes the whole answer. Each
// stored checkpoint is a prefix of the answer, at the revision shown then.
TEST_F(AssistantCoordinatorMeetingTest, SpacedCheckpointsStorePrefixesAndTheCompletionTheWhole) {
    start({.profile = Profile::latencyFlowV2});
    auto afterStart = std::make_shared<ScriptedHold>();
    auto afterFirst = std::make_shared<ScriptedHold>();
    auto afterSecond = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript()
                                .started()
                                .pause(afterStart)
                                .delta("The budget")
                                .pause(afterFirst)
                                .delta(" was approved.")
                                .pause(afterSecond)
                                .completed());
    const Asked asked = askMeeting("Was the budget approved?");
    ASSERT_EQ(asked.outcome, "success");
    auto storedWith = [&](const std::string& output) {
        return waitFor([&] {
            const auto stored = serverCopy(asked.identity);
            return stored && stored->state == State::streaming && stored->outputText == output &&
                   shown(asked.identity).revision == stored->revision;
        });
    };
    // The first streaming write starts at once.
    ASSERT_TRUE(storedWith(""));
    const std::uint64_t started = serverCopy(asked.identity)->revision;

    afterStart->release();
    ASSERT_TRUE(waitFor([&] { return shown(asked.identity).outputText == "The budget"; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(serverCopy(asked.identity)->revision, started) << "the next write waits for its second";
    clock_.advance(999'999us);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(serverCopy(asked.identity)->revision, started);
    clock_.advance(1us);
    ASSERT_TRUE(storedWith("The budget"));
    EXPECT_EQ(serverCopy(asked.identity)->revision, started + 1);

    // The next one waits again; the completion does not wait for it.
    afterFirst->release();
    ASSERT_TRUE(waitFor([&] { return shown(asked.identity).outputText == "The budget was approved."; }));
    afterSecond->release();
    ASSERT_TRUE(waitUntilIdle(asked.identity));
    const AssistantRequestRecord done = shown(asked.identity);
    EXPECT_EQ(done.state, State::completed);
    EXPECT_EQ(done.revision, started + 2);
    EXPECT_EQ(serverCopy(asked.identity), std::optional(done));
    expectGateHolds();
}

// A retry of a failed meeting question is a new request admitted against
// the stored original, opened in parallel like any other question; the
// original stays as it was stored.
TEST_F(AssistantCoordinatorMeetingTest, ARetryIsAdmittedAgainstItsStoredOriginal) {
    start({.profile = Profile::latencyFlowV2});
    const AssistantContextSnapshot context = meetingQuestion("Who sends the minutes?");
    provider_->scriptStream(context.identity(), StreamScript().started().delta("Ana").failed(FailureCode::rateLimited));
    const Asked original = submit(context);
    ASSERT_EQ(original.outcome, "success");
    ASSERT_TRUE(waitUntilIdle(original.identity));
    const AssistantRequestRecord failed = shown(original.identity);
    ASSERT_EQ(failed.state, State::failed);
    ASSERT_EQ(serverCopy(original.identity), std::optional(failed));

    provider_->scriptStream(StreamScript().started().delta("Ana sends them.").completed());
    clock_.advance(30s);
    const auto [again, outcome] = retry(original.identity);
    ASSERT_EQ(outcome, "success");
    const AssistantRequestIdentity retried = *again;
    ASSERT_TRUE(waitUntilIdle(retried));
    const AssistantRequestRecord answer = shown(retried);
    EXPECT_EQ(answer.state, State::completed);
    EXPECT_EQ(answer.outputText, "Ana sends them.");
    EXPECT_EQ(answer.retryOfRequestID(), std::optional(original.identity.requestID));
    EXPECT_EQ(answer.context(), context.retry(retried.requestID, answer.context().createdAt));
    EXPECT_EQ(answer.context().createdAt, clock_.now());
    EXPECT_EQ(serverCopy(retried), std::optional(answer));
    EXPECT_EQ(serverCopy(original.identity), std::optional(failed));
    EXPECT_EQ(shown(original.identity), failed);
    const auto call = provider_->lastStreamCall(retried);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->request().parallelAdmission.document, std::optional(admissionDocument(retried)));
    expectGateHolds();
}

// A creation write the server refuses or leaves open ends the request before
// anything is stored of it: the submit hears the store's error, the record is
// shown failed but unsaved, and the write stays listed for repair. Only a
// parallel opening has handed the question to the provider by then, so only
// there may the provider have received it, unless the refusal was definite.
class CreationFaultTest : public AssistantMeetingTest {
protected:
    struct Row {
        Fault fault;
        std::string submitted; // what the admitted submit hears
        bool providerMayHaveIt; // under a parallel opening
    };

    void runTable(bool parallel, const std::vector<Row>& rows) {
        start(parallel ? Setup{.profile = Profile::latencyFlowV2} : Setup{});
        std::vector<AssistantRequestIdentity> open;
        for (const Row& row : rows) {
            SCOPED_TRACE(faultName(row.fault));
            const AssistantContextSnapshot context = meetingQuestion(faultName(row.fault));
            const AssistantRequestIdentity identity = context.identity();
            provider_->scriptStream(identity, StreamScript().started().delta("Never shown.").completed());
            server().scriptFaults(faultsFor(row.fault, parallel ? "admit" : "put", parallel ? 0 : 2));
            const std::size_t streamsBefore = provider_->streamCalls().size();

            const Admitted admitted = submitAdmitted(context);
            EXPECT_EQ(admitted.outcome, row.submitted);
            EXPECT_EQ(admitted.unresolvedWrites, 1u);
            ASSERT_TRUE(waitUntilIdle(identity));
            EXPECT_EQ(server().pendingFaults(), 0u);

            const AssistantRequestRecord record = shown(identity);
            EXPECT_EQ(record.state, State::failed);
            EXPECT_EQ(record.failureCode, std::optional(FailureCode::storage));
            EXPECT_EQ(record.outputText, "");
            EXPECT_EQ(record.outcomeUnknown, parallel && row.providerMayHaveIt);
            EXPECT_EQ(run(coordinator_->snapshot()).lastError, std::optional(unsaved));
            // Only a lost reply stored anything: the submitted record as written.
            const std::optional<AssistantRequestRecord> stored = serverCopy(identity);
            if (row.fault == Fault::lostReply) {
                AssistantRequestRecord written = policytest::newRecord(context);
                written.state = State::submitted;
                EXPECT_EQ(stored, std::optional(written));
            } else {
                EXPECT_FALSE(stored.has_value());
            }
            EXPECT_EQ(unresolvedStates(identity), std::vector{State::submitted});
            open.push_back(identity);
            // The provider was never asked under a normal opening; a parallel
            // one asked it for this very admission (unless the failure beat
            // the call to it).
            const auto calls = provider_->streamCalls();
            if (!parallel) {
                EXPECT_EQ(calls.size(), streamsBefore);
            } else if (calls.size() > streamsBefore) {
                EXPECT_EQ(calls.back()->request().parallelAdmission.document,
                          std::optional(admissionDocument(identity)));
            }
        }
        expectGateHolds(open);
    }
};

TEST_F(CreationFaultTest, ANormalOpeningNeverReachesTheProvider) {
    runTable(false, {
                        {Fault::conflict, "workspace:conflict", false},
                        {Fault::missing, "workspace:missing", false},
                        {Fault::invalid, "workspace:invalid", false},
                        {Fault::limit, "workspace:limit", false},
                        {Fault::busy, "workspace:busy", false},
                        {Fault::unavailable, "workspace:outcomeUnknown", false},
                        {Fault::throttled, "workspace:outcomeUnknown", false},
                        {Fault::lostReply, "workspace:outcomeUnknown", false},
                    });
}

TEST_F(CreationFaultTest, AParallelOpeningLeavesTheOutcomeOpenUnlessTheRefusalWasDefinite) {
    runTable(true, {
                       {Fault::conflict, "workspace:conflict", false},
                       {Fault::parentChanged, "workspace:conflict", false},
                       {Fault::missing, "workspace:missing", false},
                       {Fault::invalid, "workspace:invalid", false},
                       {Fault::limit, "workspace:limit", false},
                       {Fault::busy, "workspace:busy", false},
                       {Fault::unavailable, "workspace:outcomeUnknown", true},
                       {Fault::throttled, "workspace:temporarilyLimited", true},
                       {Fault::lostReply, "workspace:outcomeUnknown", true},
                   });
}

// A provider that cannot take the question ends it before it was handed
// over, in either opening: a durable record stores the refusal with the
// outcome known; without one (its creation was lost) the refusal can only be
// shown, unsaved.
class ReadinessRefusalTest : public AssistantMeetingTest {
protected:
    void runTable(bool parallel) {
        using nimbra::testing::ReadinessScript;
        struct Row {
            AssistantProviderReadiness readiness;
            Fault creation;
            std::string submitted;         // what the admitted submit hears
            std::optional<FailureCode> stored; // the refusal stored, or unsaved
        };
        const std::vector<Row> rows{
            {AssistantProviderReadiness::notConfigured, Fault::none, "success", FailureCode::notConfigured},
            {AssistantProviderReadiness::credentialUnavailable, Fault::none, "success",
             FailureCode::credentialUnavailable},
            // A normal opening never asks the provider once the creation
            // failed; a parallel one asked it meanwhile and hears its refusal first.
            {AssistantProviderReadiness::notConfigured, Fault::lostReply,
             parallel ? "provider:notConfigured" : "workspace:outcomeUnknown", std::nullopt},
        };
        start(parallel ? Setup{.profile = Profile::latencyFlowV2} : Setup{});
        std::vector<AssistantRequestIdentity> open;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string("readiness ") + std::to_string(static_cast<int>(row.readiness)) + ", creation " +
                         faultName(row.creation));
            provider_->setDefaultReadiness(ReadinessScript{row.readiness});
            const AssistantContextSnapshot context = meetingQuestion("Can you answer?");
            server().scriptFaults(faultsFor(row.creation, parallel ? "admit" : "put", parallel ? 0 : 2));
            EXPECT_EQ(submitAdmitted(context).outcome, row.submitted);
            ASSERT_TRUE(waitUntilIdle(context.identity()));
            EXPECT_EQ(server().pendingFaults(), 0u);

            const AssistantRequestRecord record = shown(context.identity());
            const std::optional<AssistantRequestRecord> stored = serverCopy(context.identity());
            EXPECT_EQ(record.state, State::failed);
            EXPECT_FALSE(record.outcomeUnknown);
            ASSERT_TRUE(stored.has_value());
            if (row.stored) {
                EXPECT_EQ(record.failureCode, row.stored);
                EXPECT_EQ(*stored, record);
                EXPECT_EQ(stored->revision, 1u);
            } else {
                EXPECT_EQ(record.failureCode, std::optional(FailureCode::storage));
                EXPECT_EQ(stored->state, State::submitted);
                EXPECT_EQ(unresolvedStates(context.identity()), std::vector{State::submitted});
                open.push_back(context.identity());
            }
        }
        EXPECT_TRUE(provider_->streamCalls().empty());
        expectGateHolds(open);
    }
};

TEST_F(ReadinessRefusalTest, InANormalOpening) { runTable(false); }
TEST_F(ReadinessRefusalTest, InAParallelOpening) { runTable(true); }

// Event scripts end each request with its state, and a fault on the write
// that stores the start (the streaming checkpoint) or the end (the final
// write) decides what is stored and what stays open. A write refused
// outright leaves the next write free: the failure is stored. A write left
// open fences the request's document until it is settled: the failure can
// only be shown, unsaved, and both writes stay listed.
TEST_F(AssistantCoordinatorMeetingTest, EventScriptsUnderServerFaultsOnTheCheckpointsAndTheFinalWrite) {
    enum class Ending { completed, failedEvent, earlyEnd };
    enum class Target { streamingCheckpoint, finalWrite };
    struct Row {
        Ending ending;
        Target target;
        Fault fault;
        State state;
        FailureCode code; // when not completed
        bool outcomeUnknown;
        std::optional<State> stored;              // the server's copy afterwards
        std::uint64_t storedRevision;             // after the creation's
        bool failureSaved;                        // what is shown is what the server holds
        std::vector<State> open;                  // the request's unresolved writes
    };
    const auto streaming = Target::streamingCheckpoint;
    const auto final = Target::finalWrite;
    const std::vector<Row> rows{
        // Without faults, each script's end is stored as shown.
        {Ending::completed, final, Fault::none, State::completed, {}, false, State::completed, 2, true, {}},
        {Ending::failedEvent, final, Fault::none, State::failed, FailureCode::rateLimited, true, State::failed, 2,
         true, {}},
        {Ending::earlyEnd, final, Fault::none, State::failed, FailureCode::incompleteStream, true, State::failed, 2,
         true, {}},
        // The start's checkpoint fails: the request fails there.
        {Ending::completed, streaming, Fault::conflict, State::failed, FailureCode::storage, true, State::failed, 1,
         true, {State::streaming}},
        {Ending::completed, streaming, Fault::unavailable, State::failed, FailureCode::storage, true,
         State::submitted, 0, false, {State::streaming, State::failed}},
        {Ending::completed, streaming, Fault::throttled, State::failed, FailureCode::storage, true, State::submitted,
         0, false, {State::streaming, State::failed}},
        {Ending::completed, streaming, Fault::lostReply, State::failed, FailureCode::storage, true,
         State::streaming, 1, false, {State::streaming, State::failed}},
        // The completion is not stored.
        {Ending::completed, final, Fault::conflict, State::failed, FailureCode::storage, true, State::failed, 2,
         true, {State::completed}},
        {Ending::completed, final, Fault::unavailable, State::failed, FailureCode::storage, true, State::streaming,
         1, false, {State::completed, State::failed}},
        {Ending::completed, final, Fault::throttled, State::failed, FailureCode::storage, true, State::streaming, 1,
         false, {State::completed, State::failed}},
        {Ending::completed, final, Fault::lostReply, State::failed, FailureCode::storage, true, State::completed, 2,
         false, {State::completed, State::failed}},
        // The provider's failure is not stored.
        {Ending::failedEvent, final, Fault::conflict, State::failed, FailureCode::storage, true, State::streaming, 1,
         false, {State::failed}},
        {Ending::failedEvent, final, Fault::unavailable, State::failed, FailureCode::storage, true, State::streaming,
         1, false, {State::failed}},
        {Ending::failedEvent, final, Fault::lostReply, State::failed, FailureCode::storage, true, State::failed, 2,
         false, {State::failed}},
    };
    start();
    std::vector<AssistantRequestIdentity> open;
    for (const Row& row : rows) {
        const std::string why = std::string(faultName(row.fault)) + " on the " +
                                (row.target == streaming ? "streaming checkpoint" : "final write") + ", ending " +
                                std::to_string(static_cast<int>(row.ending));
        SCOPED_TRACE(why);
        auto beforeStream = std::make_shared<ScriptedHold>();
        auto afterStart = std::make_shared<ScriptedHold>();
        StreamScript script = StreamScript().holdFirst(beforeStream).started("resp").pause(afterStart).delta("Partial");
        if (row.ending == Ending::completed) script.completed();
        if (row.ending == Ending::failedEvent) script.failed(FailureCode::rateLimited);
        const AssistantContextSnapshot context = meetingQuestion(why);
        provider_->scriptStream(context.identity(), script);
        const Asked asked = submit(context);
        ASSERT_EQ(asked.outcome, "success");
        ASSERT_TRUE(waitFor([&] { return beforeStream->waitingCount() == 1; }));
        const std::uint64_t created = serverCopy(asked.identity)->revision;

        if (row.target == streaming) {
            server().scriptFaults(faultsFor(row.fault, "put", 1));
            beforeStream->release();
            // The failed checkpoint stops the flight while the stream waits.
            ASSERT_TRUE(waitUntilIdle(asked.identity));
        } else {
            beforeStream->release();
            ASSERT_TRUE(waitFor([&] {
                const auto stored = serverCopy(asked.identity);
                return stored && stored->state == State::streaming &&
                       shown(asked.identity).revision == stored->revision;
            }));
            server().scriptFaults(faultsFor(row.fault, "put", 1));
            afterStart->release();
            ASSERT_TRUE(waitUntilIdle(asked.identity));
        }
        afterStart->release();
        EXPECT_EQ(server().pendingFaults(), 0u);

        const AssistantRequestRecord record = shown(asked.identity);
        EXPECT_EQ(record.state, row.state);
        if (row.state == State::completed) {
            EXPECT_EQ(record.failureCode, std::nullopt);
            EXPECT_EQ(record.outputText, "Partial");
        } else {
            EXPECT_EQ(record.failureCode, std::optional(row.code));
        }
        EXPECT_EQ(record.outcomeUnknown, row.outcomeUnknown);
        const std::optional<AssistantRequestRecord> stored = serverCopy(asked.identity);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->state, row.stored);
        EXPECT_EQ(stored->revision, created + row.storedRevision);
        if (row.failureSaved) {
            EXPECT_EQ(*stored, record);
        } else {
            // Shown failed, unsaved, at the revision last acknowledged.
            EXPECT_EQ(run(coordinator_->snapshot()).lastError, std::optional(unsaved));
            EXPECT_NE(*stored, record);
        }
        EXPECT_EQ(unresolvedStates(asked.identity), row.open);
        for (std::size_t i = 0; i < row.open.size(); ++i) open.push_back(asked.identity);
        server().clearFaults();
    }
    expectGateHolds(open);
}

// History merges what the stores hold of both kinds into one snapshot: newest
// first, then by request id, a conversation's request before a meeting's of
// the same id and instant. A running flight keeps its own record; a newer
// stored revision replaces the one in memory.
TEST_F(AssistantCoordinatorMeetingTest, HistoryMergesBothKindsIntoOneOrderedSnapshot) {
    start();
    // Another start of the application over the same stores, recovered now,
    // while nothing runs.
    const std::shared_ptr<AssistantCoordinator> later = makeCoordinator();
    run(later->initialize());
    provider_->setDefaultStream(StreamScript().started().delta("Answer.").completed());

    const Date at = policytest::baseDate.addingSeconds(100);
    const RequestID low{policytest::uuid(0x11)};
    const RequestID tie{policytest::uuid(0x22)};
    auto asked = [&](AssistantContextSnapshot context, Date createdAt, std::optional<RequestID> id) {
        context.createdAt = createdAt;
        if (id) {
            context.requestID = *id;
            if (auto* chat = std::get_if<AssistantConversationContext>(&context.scope.value)) {
                chat->logicalRootRequestID = *id;
            }
        }
        const Asked submitted = submit(context);
        EXPECT_EQ(submitted.outcome, "success");
        EXPECT_TRUE(waitUntilIdle(submitted.identity));
        EXPECT_EQ(shown(submitted.identity).state, State::completed);
        return submitted.identity;
    };
    const auto meetingOld = asked(meetingQuestion("Oldest?"), at.addingSeconds(-50), std::nullopt);
    const auto meetingTie = asked(meetingQuestion("Tie, meeting?"), at, tie);
    const auto chatTie = asked(conversationQuestion("Tie, conversation?"), at, tie);
    const auto chatLow = asked(conversationQuestion("Lower id?"), at, low);
    const auto meetingNew = asked(meetingQuestion("Newest?"), at.addingSeconds(50), std::nullopt);
    const std::vector<AssistantRequestIdentity> order{meetingNew, chatLow, chatTie, meetingTie, meetingOld};
    auto identities = [](const AssistantCoordinatorSnapshot& snapshot) {
        std::vector<AssistantRequestIdentity> listed;
        for (const auto& record : snapshot.records) listed.push_back(record->identity());
        return listed;
    };
    EXPECT_EQ(identities(run(coordinator_->snapshot())), order);

    // The later coordinator knows nothing until it reads each owner's history.
    EXPECT_TRUE(run(later->snapshot()).records.empty());
    const std::vector<AssistantRequestRecord> meetingHistory = run(later->history(meetingOwner()));
    const std::vector<AssistantRequestRecord> chatHistory = run(later->history(chat_.owner()));
    std::vector<AssistantRequestIdentity> listed;
    for (const auto& record : meetingHistory) listed.push_back(record.identity());
    EXPECT_EQ(listed, (std::vector{meetingNew, meetingTie, meetingOld}));
    listed.clear();
    for (const auto& record : chatHistory) listed.push_back(record.identity());
    EXPECT_EQ(listed, (std::vector{chatLow, chatTie}));
    const AssistantCoordinatorSnapshot merged = run(later->snapshot());
    EXPECT_EQ(identities(merged), order);
    for (const auto& record : merged.records) {
        EXPECT_EQ(std::optional(*record), serverCopy(record->identity()));
        EXPECT_EQ(*record, shown(record->identity()));
    }
    // A chat's history brings its projection; a meeting's does not read the
    // whole meeting again.
    EXPECT_FALSE(merged.ownerProjections.contains(meetingOwner()));
    EXPECT_TRUE(merged.ownerProjections.contains(chat_.owner()));

    // A request streaming in the first coordinator: its stored copy holds
    // the start only.
    auto afterStart = std::make_shared<ScriptedHold>();
    auto hold = std::make_shared<ScriptedHold>();
    const AssistantContextSnapshot running = [&] {
        AssistantContextSnapshot context = meetingQuestion("Still running?");
        context.createdAt = at.addingSeconds(60);
        return context;
    }();
    provider_->scriptStream(
        running.identity(),
        StreamScript().started().pause(afterStart).delta("Partial").pause(hold).delta(" answer.").completed());
    ASSERT_EQ(submit(running).outcome, "success");
    ASSERT_TRUE(waitFor([&] {
        const auto stored = serverCopy(running.identity());
        return stored && stored->state == State::streaming && shown(running.identity()).revision == stored->revision;
    }));
    const AssistantRequestRecord storedStart = *serverCopy(running.identity());
    // Seven bytes more queue no checkpoint.
    afterStart->release();
    ASSERT_TRUE(waitFor([&] { return shown(running.identity()).outputText == "Partial"; }));
    EXPECT_EQ(storedStart.outputText, "");
    EXPECT_EQ(shown(running.identity()).revision, storedStart.revision);
    // The flight's own record wins over the store's in its coordinator…
    const std::vector<AssistantRequestRecord> whileRunning = run(coordinator_->history(meetingOwner()));
    ASSERT_EQ(whileRunning.size(), 4u);
    EXPECT_EQ(whileRunning.front().identity(), running.identity());
    EXPECT_EQ(whileRunning.front().outputText, "Partial");
    // …while the other one shows what is stored…
    EXPECT_EQ(run(later->history(meetingOwner())).front(), storedStart);
    // …until a newer revision is stored.
    hold->release();
    ASSERT_TRUE(waitUntilIdle(running.identity()));
    const std::vector<AssistantRequestRecord> afterwards = run(later->history(meetingOwner()));
    ASSERT_EQ(afterwards.size(), 4u);
    EXPECT_EQ(afterwards.front().state, State::completed);
    EXPECT_EQ(afterwards.front().outputText, "Partial answer.");
    EXPECT_EQ(std::optional(afterwards.front()), serverCopy(running.identity()));
    EXPECT_EQ(identities(run(later->snapshot())).front(), running.identity());
    EXPECT_EQ(run(later->snapshot()).records.size(), 6u);
    expectGateHolds();
}

} // namespace
} // namespace nimbra::storetest

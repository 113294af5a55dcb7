// Writes of the assistant coordinator whose outcome it never learnt: the
// start-up recovery, and the repair command that sends such a write again.
// The real request router and conversation store, with a store in front that
// refuses chosen writes before they reach it (the store never claims them,
// so each stays an unresolved write issue in the gate).

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantCoordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <utility>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/assistant/AssistantCoordinatorFixture.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "support/assistant/ForwardingAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace {

using nimbra::testing::CancelScript;
using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;
using State = AssistantRequestState;

// What the refusing store throws in place of the store's answer.
class RefusedStoreWrite : public std::runtime_error {
public:
    RefusedStoreWrite() : std::runtime_error("the request store is out of reach") {}
};

const std::string refusedWriteName = "other:the request store is out of reach";

// The conversation store behind a switch: writes whose record matches the
// rule, and recoveries while switched on, fail before the store sees them.
// Everything else reaches the real store unchanged.
class WriteRefusingRepository final : public nimbra::testing::ForwardingAssistantRepository {
public:
    using Rule = std::function<bool(const AssistantRequestRecord&)>;

    explicit WriteRefusingRepository(std::shared_ptr<InMemoryConversationRepository> store)
        : ForwardingAssistantRepository(store), store_(std::move(store)) {}

    // Any thread.
    void refuseWrites(Rule rule) {
        const std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }
    void refuseWritesIn(std::set<State> states) {
        refuseWrites([states](const AssistantRequestRecord& r) { return states.contains(r.state); });
    }
    // The next write waits for `hold` before it reaches the store.
    void holdNextWrite(std::shared_ptr<ScriptedHold> hold) {
        const std::lock_guard lock(mutex_);
        hold_ = std::move(hold);
    }
    void refuseRecovery(bool refuse) {
        const std::lock_guard lock(mutex_);
        refuseRecovery_ = refuse;
    }
    std::size_t refusedWrites() const {
        const std::lock_guard lock(mutex_);
        return refused_;
    }



    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        const auto* payload = std::get_if<AssistantWritePayload>(&operation->payload());
        const AssistantRequestRecord* record = payload ? payload->record() : nullptr;
        if (record && refuses(*record)) throw RefusedStoreWrite();
        std::shared_ptr<ScriptedHold> hold;
        {
            const std::lock_guard lock(mutex_);
            hold = std::exchange(hold_, nullptr);
        }
        if (hold) {
            const CancellationToken uncancelled;
            co_await hold->wait(uncancelled);
        }
        co_return co_await store_->executeAssistantWrite(std::move(operation), std::move(cancellation));
    }
    boost::asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        {
            const std::lock_guard lock(mutex_);
            if (refuseRecovery_) throw RefusedStoreWrite();
        }
        return store_->executeAssistantRecovery(std::move(operation), std::move(cancellation));
    }

private:
    bool refuses(const AssistantRequestRecord& record) {
        const std::lock_guard lock(mutex_);
        if (!rule_ || !rule_(record)) return false;
        ++refused_;
        return true;
    }

    const std::shared_ptr<InMemoryConversationRepository> store_;
    mutable std::mutex mutex_;
    Rule rule_;                   // guarded by mutex_
    std::shared_ptr<ScriptedHold> hold_; // guarded by mutex_
    bool refuseRecovery_ = false; // guarded by mutex_
    std::size_t refused_ = 0;     // guarded by mutex_
};

class AssistantCoordinatorRepairTest : public AssistantCoordinatorTest {
protected:
    // The coordinator is started by each test, over the refusing store.
    void SetUp() override { open(chat_); }

    void start() {
        coordinator_ = AssistantCoordinator::make(
            executor(), RoutedAssistantRepository::make(executor(), nullptr, refusing_, gate_), provider_,
            SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})), gate_, std::nullopt, nullptr);
        run(coordinator_->initialize());
        startUpWrites_ = gate_->snapshot().unresolvedWrites;
    }

    // Runs the repair of `issue` and finishes its execution.
    std::shared_ptr<AssistantCommandExecution> repair(const std::shared_ptr<AssistantWriteIssue>& issue) {
        auto command = PreparedAssistantCommand::prepareRepair(gate_, issue);
        std::shared_ptr<AssistantCommandExecution> execution = run(coordinator_->executeAssistant(command, {}));
        execution->finish();
        return execution;
    }

    static std::string outcomeOf(const AssistantCommandExecution& execution) {
        if (const auto* failure = std::get_if<std::exception_ptr>(&execution.result())) return failureName(*failure);
        return "success";
    }

    // The shown write issue of the request whose record is in `state`.
    std::shared_ptr<AssistantWriteIssue> issueIn(const AssistantRequestIdentity& identity, State state) {
        for (const auto& issue : run(coordinator_->snapshot()).writeIssues) {
            const AssistantRequestRecord* written = issue->record();
            if (written && written->identity() == identity && written->state == state) return issue;
        }
        return nullptr;
    }

    // The request writes shown as unresolved (the start-up's meeting
    // recovery, which has no store here, left out).
    std::vector<AcceptedWriteID> shownRequestWrites() {
        std::vector<AcceptedWriteID> ids;
        for (const auto& issue : run(coordinator_->snapshot()).writeIssues) {
            if (issue->record()) ids.push_back(issue->id());
        }
        return ids;
    }

    // No work is held in the gate, and the unresolved writes are those of the
    // start-up and exactly the `expected` ones.
    void expectGateHolds(const std::vector<std::shared_ptr<AssistantWriteIssue>>& expected) {
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_TRUE(gate.activePrimaryCommandIDs.empty());
        EXPECT_TRUE(gate.unclaimedPrimaryCommandIDs.empty());
        std::unordered_set<AcceptedWriteID> unresolved;
        for (const AcceptedWriteIssue& row : gate.unresolvedWrites) unresolved.insert(row.id);
        std::unordered_set<AcceptedWriteID> wanted;
        for (const AcceptedWriteIssue& row : startUpWrites_) wanted.insert(row.id);
        for (const auto& issue : expected) wanted.insert(issue->id());
        EXPECT_EQ(unresolved, wanted);
    }

    // A request of the chat whose stream starts and whose streaming and
    // ending writes are refused: it is shown failed, not saved, with its
    // submitted record stored and two unresolved writes.
    AssistantRequestIdentity askWithLostWrites() {
        refusing_->refuseWritesIn({State::streaming, State::failed});
        provider_->scriptStream(StreamScript().started("resp-7").stayOpen());
        const AssistantRequestIdentity identity = ask("What changed?");
        EXPECT_TRUE(waitUntilIdle(identity));
        refusing_->refuseWrites(nullptr);
        return identity;
    }

    std::shared_ptr<WriteRefusingRepository> refusing_ = std::make_shared<WriteRefusingRepository>(conversations_);
};

// Start-up ends every request the store still holds as running; finished
// ones are left exactly as stored.
TEST_F(AssistantCoordinatorRepairTest, StartUpInterruptsActiveRecordsAndLeavesFinishedOnes) {
    struct Row {
        const char* why;
        State stored;
        State after;
        bool outcomeUnknown;
    };
    const std::vector<Row> rows{
        {"preparing", State::preparing, State::interrupted, false},
        {"submitted", State::submitted, State::interrupted, true},
        {"streaming", State::streaming, State::interrupted, true},
        {"completed", State::completed, State::completed, false},
        {"failed", State::failed, State::failed, false},
        {"cancelled", State::cancelled, State::cancelled, false},
    };
    std::vector<AssistantRequestRecord> seeded;
    for (const Row& row : rows) {
        AssistantRequestRecord record = chat_.firstAttempt(row.why);
        run(conversations_->createAssistantRequest(record, {}));
        if (row.stored != State::preparing) {
            record.revision = 1;
            record.state = State::submitted;
            run(conversations_->saveAssistantRequest(record, 0, {}));
        }
        if (row.stored != State::preparing && row.stored != State::submitted) {
            record.revision = 2;
            record.state = row.stored;
            record.outputText = row.stored == State::cancelled ? "" : "Partial answer";
            if (row.stored == State::failed) record.failureCode = AssistantFailureCode::network;
            if (row.stored == State::cancelled) record.failureCode = AssistantFailureCode::cancelled;
            run(conversations_->saveAssistantRequest(record, 1, {}));
        }
        seeded.push_back(record);
        follow(chat_);
    }
    clock_.advance(30s);
    start();
    const AssistantRepositoryRecoveryReport report = run(coordinator_->snapshot()).recoveryReport;
    EXPECT_EQ(report.recoveredCounts.at(AssistantOwnerKind::conversation), 3);
    EXPECT_FALSE(report.unavailableKinds.contains(AssistantOwnerKind::conversation));

    const std::vector<AssistantRequestRecord> listed = run(coordinator_->history(chat_.owner()));
    ASSERT_EQ(listed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].why);
        const AssistantRequestRecord& before = seeded[i];
        const auto stored = storedRecord(before.identity());
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(shown(before.identity()), *stored) << "shown as stored";
        if (rows[i].after == rows[i].stored) {
            EXPECT_EQ(*stored, before) << "a finished record is not touched";
            continue;
        }
        EXPECT_EQ(stored->state, State::interrupted);
        EXPECT_EQ(stored->failureCode, std::optional(AssistantFailureCode::incompleteStream));
        EXPECT_EQ(stored->outcomeUnknown, rows[i].outcomeUnknown);
        EXPECT_EQ(stored->revision, before.revision + 1);
        EXPECT_EQ(stored->outputText, before.outputText);
        EXPECT_EQ(stored->updatedAt, clock_.now());
    }
    EXPECT_TRUE(shownRequestWrites().empty());
    expectGateHolds({});
}

// A recovery the store never ran leaves its owner kind unavailable for the
// coordinator's life, and its write shown as unresolved; it cannot be
// repaired, only dismissed by its owner.
TEST_F(AssistantCoordinatorRepairTest, AFailedStartUpRecoveryLeavesItsKindUnavailableAndItsWriteUnresolved) {
    AssistantStoreTest::ask(chat_, "Still streaming?", "Partial", State::streaming);
    refusing_->refuseRecovery(true);
    start();
    const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
    EXPECT_TRUE(snapshot.recoveryReport.unavailableKinds.contains(AssistantOwnerKind::conversation));
    const auto recovery = std::find_if(snapshot.writeIssues.begin(), snapshot.writeIssues.end(), [](const auto& issue) {
        return issue->recoveryKind() == std::optional(AssistantOwnerKind::conversation);
    });
    ASSERT_NE(recovery, snapshot.writeIssues.end()) << "the recovery write is shown as unresolved";
    EXPECT_TRUE((*recovery)->isUnresolved());

    EXPECT_EQ(ended(coordinator_->history(chat_.owner())), "repository:backendUnavailable(conversation)");
    EXPECT_EQ(storedRecord(chat_.snapshot().requests[0].identity())->state, State::streaming)
        << "nothing was recovered";
    try {
        (void)PreparedAssistantCommand::prepareRepair(gate_, *recovery);
        ADD_FAILURE() << "a recovery write was accepted for repair";
    } catch (...) {
        EXPECT_EQ(failureName(std::current_exception()), "work:invalidReconciliation");
    }
    // Nothing the next start-up would need is lost: the store still answers.
    refusing_->refuseRecovery(false);
    EXPECT_EQ(run(conversations_->recoverInterruptedAssistantRequests(clock_.now(), {})).recoveredCounts.at(
                  AssistantOwnerKind::conversation),
              1);
    (*recovery)->resolveByOwner();
    EXPECT_FALSE((*recovery)->isUnresolved());
    std::erase_if(startUpWrites_, [&](const AcceptedWriteIssue& row) { return row.id == (*recovery)->id(); });
    expectGateHolds({});
}

// The flight's streaming write was lost: the repair stores it, then ends the
// request interrupted, since no flight will ever finish it.
TEST_F(AssistantCoordinatorRepairTest, RepairingAStreamingWriteStoresItAndEndsTheRequestInterrupted) {
    start();
    const AssistantRequestIdentity identity = askWithLostWrites();
    EXPECT_EQ(refusing_->refusedWrites(), 2u) << "the streaming write and the failed write";
    const AssistantRequestRecord unsaved = shown(identity);
    EXPECT_EQ(unsaved.state, State::failed);
    EXPECT_EQ(unsaved.failureCode, std::optional(AssistantFailureCode::storage));
    EXPECT_TRUE(unsaved.outcomeUnknown);
    EXPECT_EQ(run(coordinator_->snapshot()).lastError, std::optional<std::string>("The AI result could not be saved."));
    EXPECT_EQ(storedRecord(identity)->state, State::submitted);
    const auto streamingWrite = issueIn(identity, State::streaming);
    const auto failedWrite = issueIn(identity, State::failed);
    ASSERT_TRUE(streamingWrite && failedWrite);
    expectGateHolds({streamingWrite, failedWrite});

    const std::uint64_t published = run(coordinator_->snapshot()).revision;
    const auto execution = repair(streamingWrite);
    ASSERT_EQ(outcomeOf(*execution), "success");
    const AssistantRequestRecord* result = std::get<AssistantCommandResult>(execution->result()).record();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->state, State::interrupted);
    EXPECT_EQ(result->failureCode, std::optional(AssistantFailureCode::incompleteStream));
    EXPECT_TRUE(result->outcomeUnknown);
    EXPECT_FALSE(result->generatedNotes.has_value());
    EXPECT_EQ(result->providerResponseID, std::optional<std::string>("resp-7"));
    EXPECT_EQ(result->revision, 3u) << "the streaming write at 2, then the interruption";
    EXPECT_EQ(storedRecord(identity), std::optional(*result));
    EXPECT_EQ(shown(identity), *result);
    EXPECT_TRUE(execution->ownerProjection().has_value());
    EXPECT_GT(run(coordinator_->snapshot()).revision, published);
    EXPECT_FALSE(streamingWrite->isUnresolved()) << "the repair resolved the write it sent again";
    EXPECT_EQ(shownRequestWrites(), std::vector<AcceptedWriteID>{failedWrite->id()});

    // The other lost write is stale now: the store refuses it, the request
    // stays as stored, and both the old write and its re-send stay open.
    const auto stale = repair(failedWrite);
    EXPECT_EQ(outcomeOf(*stale), "repository:revisionConflict");
    EXPECT_EQ(shown(identity), *result);
    EXPECT_EQ(storedRecord(identity), std::optional(*result));
    EXPECT_TRUE(failedWrite->isUnresolved());
    ASSERT_EQ(stale->issues().size(), 2u) << "the execution lists the request's unresolved writes";
    expectGateHolds(stale->issues());
}

// The completing write was lost: the repair stores the completed record as it
// was sent and shows it; nothing else is written.
TEST_F(AssistantCoordinatorRepairTest, RepairingACompletedWriteStoresItUnchanged) {
    start();
    refusing_->refuseWritesIn({State::completed, State::failed});
    provider_->scriptStream(StreamScript().started("resp-8").delta("All done.").completed());
    const AssistantRequestIdentity identity = ask("Done?");
    ASSERT_TRUE(waitUntilIdle(identity));
    refusing_->refuseWrites(nullptr);
    EXPECT_EQ(shown(identity).state, State::failed);
    EXPECT_EQ(shown(identity).failureCode, std::optional(AssistantFailureCode::storage));
    // The store holds the last write it acknowledged (submitted, or a
    // streaming checkpoint when one got through before the completion).
    const auto before = storedRecord(identity);
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(isActive(before->state));
    const auto completedWrite = issueIn(identity, State::completed);
    ASSERT_TRUE(completedWrite);

    const auto execution = repair(completedWrite);
    ASSERT_EQ(outcomeOf(*execution), "success");
    const AssistantRequestRecord* result = std::get<AssistantCommandResult>(execution->result()).record();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, *completedWrite->record()) << "the record as it was sent";
    EXPECT_EQ(result->state, State::completed);
    EXPECT_EQ(result->outputText, "All done.");
    EXPECT_EQ(result->revision, before->revision + 1);
    EXPECT_EQ(storedRecord(identity), std::optional(*result));
    EXPECT_EQ(shown(identity), *result);
    // The refreshed projection holds the completed record.
    ASSERT_TRUE(execution->ownerProjection() && execution->ownerProjection()->conversation);
    const auto& requests = execution->ownerProjection()->conversation->requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], *result);
    const auto failedWrite = issueIn(identity, State::failed);
    ASSERT_TRUE(failedWrite);
    expectGateHolds({failedWrite});
}

// The repair stores the lost write, but its interruption write is lost too:
// the command fails with the store's error, the request is shown as an
// unsaved failure, and the interruption write stays open.
TEST_F(AssistantCoordinatorRepairTest, ARepairWhoseInterruptionWriteFailsShowsAnUnsavedFailure) {
    start();
    const AssistantRequestIdentity identity = askWithLostWrites();
    const auto streamingWrite = issueIn(identity, State::streaming);
    const auto failedWrite = issueIn(identity, State::failed);
    ASSERT_TRUE(streamingWrite && failedWrite);
    auto updates = std::make_shared<std::optional<AssistantCoordinatorUpdates>>(run(coordinator_->updates()));
    const std::uint64_t before = run((*updates)->next())->revision;

    refusing_->refuseWritesIn({State::interrupted});
    const auto execution = repair(streamingWrite);
    EXPECT_EQ(outcomeOf(*execution), refusedWriteName);
    const auto stored = storedRecord(identity);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, *streamingWrite->record()) << "the re-sent write itself was stored";
    EXPECT_FALSE(streamingWrite->isUnresolved());

    const AssistantRequestRecord unsaved = shown(identity);
    EXPECT_EQ(unsaved.state, State::failed);
    EXPECT_EQ(unsaved.failureCode, std::optional(AssistantFailureCode::storage));
    EXPECT_TRUE(unsaved.outcomeUnknown);
    EXPECT_FALSE(unsaved.generatedNotes.has_value());
    EXPECT_EQ(unsaved.revision, stored->revision) << "nothing beyond the store's copy was adopted";
    // Observers were told before the command returned.
    const auto published = run((*updates)->next());
    ASSERT_TRUE(published.has_value());
    EXPECT_GT(published->revision, before);
    EXPECT_EQ(published->lastError, std::optional<std::string>("The AI result could not be saved."));

    const auto interruption = issueIn(identity, State::interrupted);
    ASSERT_TRUE(interruption) << "the lost interruption write is shown";
    EXPECT_EQ(interruption->record()->revision, stored->revision + 1);
    const auto& listed = execution->issues();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& i) { return i->id() == interruption->id(); }));
    expectGateHolds({failedWrite, interruption});
}

// The owner is deleted while the repair's write is under way: the write
// lands, but nothing of the deleted owner is shown again.
TEST_F(AssistantCoordinatorRepairTest, ARepairThatOutlivesItsOwnerShowsNothingOfIt) {
    start();
    const AssistantRequestIdentity identity = askWithLostWrites();
    const auto streamingWrite = issueIn(identity, State::streaming);
    ASSERT_TRUE(streamingWrite);
    auto hold = std::make_shared<ScriptedHold>(false);
    refusing_->holdNextWrite(hold);
    auto repairing = std::async(std::launch::async, [&] { return repair(streamingWrite); });
    for (int i = 0; i < 2000 && hold->waitingCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(hold->waitingCount(), 1u);

    run(coordinator_->forgetDeletedOwner(chat_.owner()));
    EXPECT_TRUE(run(coordinator_->snapshot()).records.empty());
    hold->release();
    const auto execution = repairing.get();
    EXPECT_EQ(outcomeOf(*execution), "other:" + AssistantCoordinatorError::sessionUnavailable().description());
    EXPECT_TRUE(run(coordinator_->snapshot()).records.empty()) << "the deleted owner's request came back";
    EXPECT_FALSE(streamingWrite->isUnresolved()) << "the write itself landed";
    EXPECT_EQ(storedRecord(identity), std::optional(*streamingWrite->record()));
}

// A lost create: the repair creates the request, then ends it interrupted;
// it never reached the provider, so its outcome is known.
TEST_F(AssistantCoordinatorRepairTest, RepairingALostCreateStoresTheRequestAndInterruptsIt) {
    start();
    refusing_->refuseWritesIn({State::preparing});
    provider_->scriptStream(StreamScript().started().delta("Never.").completed());
    const AssistantRequestIdentity identity = ask("Lost at once?");
    ASSERT_TRUE(waitUntilIdle(identity));
    refusing_->refuseWrites(nullptr);
    EXPECT_TRUE(provider_->streamCalls().empty()) << "nothing was sent";
    EXPECT_FALSE(storedRecord(identity).has_value());
    const AssistantRequestRecord unsaved = shown(identity);
    EXPECT_EQ(unsaved.state, State::failed);
    EXPECT_EQ(unsaved.failureCode, std::optional(AssistantFailureCode::storage));
    EXPECT_FALSE(unsaved.outcomeUnknown);
    const auto lostCreate = issueIn(identity, State::preparing);
    ASSERT_TRUE(lostCreate);

    const auto execution = repair(lostCreate);
    ASSERT_EQ(outcomeOf(*execution), "success");
    const AssistantRequestRecord* result = std::get<AssistantCommandResult>(execution->result()).record();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->state, State::interrupted);
    EXPECT_EQ(result->failureCode, std::optional(AssistantFailureCode::incompleteStream));
    EXPECT_FALSE(result->outcomeUnknown);
    EXPECT_EQ(result->revision, 1u);
    EXPECT_EQ(storedRecord(identity), std::optional(*result));
    EXPECT_EQ(shown(identity), *result);
    expectGateHolds({});
}

// While a flight still holds the request a repair is refused as busy; a
// write its owner dismissed cannot be repaired at all.
TEST_F(AssistantCoordinatorRepairTest, ARepairIsRefusedWhileAFlightHoldsTheRequestOrOnceTheWriteIsSettled) {
    start();
    auto cancelHold = std::make_shared<ScriptedHold>();
    provider_->scriptCancel(CancelScript{nullptr, cancelHold});
    refusing_->refuseWritesIn({State::streaming});
    provider_->scriptStream(StreamScript().started("resp-9").stayOpen());
    const AssistantRequestIdentity identity = ask("Busy?");
    // The streaming write is lost; the flight then waits for the provider's cancel.
    std::shared_ptr<AssistantWriteIssue> lost;
    for (int i = 0; i < 2000 && !lost; ++i) {
        lost = issueIn(identity, State::streaming);
        if (!lost) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(lost);
    ASSERT_TRUE(run(coordinator_->snapshot()).activeRequestIDs.contains(identity));

    const auto busy = repair(lost);
    EXPECT_EQ(outcomeOf(*busy), "other:" + AssistantCoordinatorError::busy().description());
    EXPECT_TRUE(lost->isUnresolved());
    EXPECT_EQ(storedRecord(identity)->state, State::submitted) << "nothing was sent again";

    cancelHold->release();
    ASSERT_TRUE(waitUntilIdle(identity));
    refusing_->refuseWrites(nullptr);
    // The flight stored its failure over the lost write's revision.
    EXPECT_EQ(storedRecord(identity), std::optional(shown(identity)));
    EXPECT_EQ(shown(identity).state, State::failed);
    lost->resolveByOwner();
    try {
        (void)PreparedAssistantCommand::prepareRepair(gate_, lost);
        ADD_FAILURE() << "a settled write was accepted for repair";
    } catch (...) {
        EXPECT_EQ(failureName(std::current_exception()), "work:invalidReconciliation");
    }
    expectGateHolds({});
}

} // namespace
} // namespace nimbra::storetest

// Stopping assistant requests wherever their flight waits, over the real
// request router and conversation store with the scripted AI provider: by
// the coordinator's cancel command and by a caller that gives up waiting for
// an executed submit; an owner forgotten before a new flight's first step;
// executed submits and their creation latch; and the start-up recovery run
// concurrently or with a kind failing.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantCoordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/notes/MeetingRecapStore.hpp"
#include "application/assistant/AssistantCoordinatorFixture.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "support/assistant/ForwardingAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace {

using nimbra::testing::LocalInputScript;
using nimbra::testing::ReadinessScript;
using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;

using StoreRule = std::function<bool(const AssistantStoreOperation&)>;

// ---- A store the test can stop -------------------------------------------------------

// The conversation store as the router sees it, with switches for the test:
// the first store call that matches a switch waits in the switch's hold, then
// fails with its error or goes on to the store unchanged. Each switch serves
// one call; calls that match none pass at once.
class SwitchedConversationStore final : public nimbra::testing::ForwardingAssistantRepository {
public:
    struct Switch {
        StoreRule matches;
        std::shared_ptr<ScriptedHold> hold{};
        std::exception_ptr error{};
    };

    explicit SwitchedConversationStore(std::shared_ptr<InMemoryConversationRepository> store)
        : ForwardingAssistantRepository(store), store_(std::move(store)) {}

    void add(Switch step) {
        std::lock_guard lock(mutex_);
        switches_.push_back(std::move(step));
    }
    std::size_t recoveryCount() const {
        std::lock_guard lock(mutex_);
        return recoveries_;
    }
    // Admitted reads and writes asked for so far.
    std::size_t requestCallCount() const {
        std::lock_guard lock(mutex_);
        return requestCalls_;
    }



    asio::awaitable<AssistantStoreReadResult> executeAssistantRead(std::shared_ptr<AssistantStoreOperation> operation,
                                                                   CancellationToken token) override {
        countRequestCall();
        co_await pass(operation, token);
        co_return co_await store_->executeAssistantRead(std::move(operation), std::move(token));
    }
    asio::awaitable<AssistantRequestRecord> executeAssistantWrite(std::shared_ptr<AssistantStoreOperation> operation,
                                                                  CancellationToken token) override {
        countRequestCall();
        co_await pass(operation, token);
        co_return co_await store_->executeAssistantWrite(std::move(operation), std::move(token));
    }
    asio::awaitable<AssistantRepositoryRecoveryReport> executeAssistantRecovery(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken token) override {
        {
            std::lock_guard lock(mutex_);
            ++recoveries_;
        }
        co_await pass(operation, token);
        co_return co_await store_->executeAssistantRecovery(std::move(operation), std::move(token));
    }

private:
    void countRequestCall() {
        std::lock_guard lock(mutex_);
        ++requestCalls_;
    }

    asio::awaitable<void> pass(std::shared_ptr<AssistantStoreOperation> operation, CancellationToken token) {
        std::optional<Switch> taken;
        {
            std::lock_guard lock(mutex_);
            for (auto it = switches_.begin(); it != switches_.end(); ++it) {
                if (it->matches(*operation)) {
                    taken = std::move(*it);
                    switches_.erase(it);
                    break;
                }
            }
        }
        if (!taken) co_return;
        if (taken->hold) co_await taken->hold->wait(std::move(token));
        if (taken->error) std::rethrow_exception(taken->error);
    }

    const std::shared_ptr<InMemoryConversationRepository> store_;
    mutable std::mutex mutex_;
    std::vector<Switch> switches_; // guarded by mutex_
    std::size_t recoveries_ = 0;   // guarded by mutex_
    std::size_t requestCalls_ = 0; // guarded by mutex_
};

bool readsContext(const AssistantStoreOperation& operation) {
    const auto* read = std::get_if<AssistantStoreReadPayload>(&operation.payload());
    return read && std::holds_alternative<AssistantStoreReadPayload::Context>(read->value);
}

const AssistantWritePayload::Request* writtenRequest(const AssistantStoreOperation& operation) {
    const auto* write = std::get_if<AssistantWritePayload>(&operation.payload());
    return write ? std::get_if<AssistantWritePayload::Request>(&write->value) : nullptr;
}

StoreRule writeInMode(AssistantStoreWriteMode::Kind kind) {
    return [kind](const AssistantStoreOperation& operation) {
        const auto* request = writtenRequest(operation);
        return request && request->mode.kind == kind;
    };
}

StoreRule writeOfState(AssistantRequestState state) {
    return [state](const AssistantStoreOperation& operation) {
        const auto* request = writtenRequest(operation);
        return request && request->record.state == state;
    };
}

StoreRule recoveryOf(AssistantOwnerKind kind) {
    return [kind](const AssistantStoreOperation& operation) { return operation.recoveryKind() == kind; };
}

std::string refusal(const Error& error) { return "other:" + error.description(); }

// ---- Fixture ----------------------------------------------------------------------------

class AssistantCoordinatorCancelTest : public AssistantCoordinatorTest {
protected:
    // The fixture's coordinator, with the switched store behind the router
    // and a recap store on the manual clock.
    void SetUp() override {
        coordinator_ = makeCoordinator(switched_);
        run(coordinator_->initialize());
        startUpWrites_ = gate_->snapshot().unresolvedWrites;
        open(chat_);
    }

    std::shared_ptr<AssistantCoordinator> makeCoordinator(std::shared_ptr<SwitchedConversationStore> store) {
        return AssistantCoordinator::make(
            executor(), RoutedAssistantRepository::make(executor(), nullptr, std::move(store), gate_), provider_,
            SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})), gate_, std::nullopt, recaps_);
    }

    // Starts `operation` on the test's executor; from a handler of that
    // executor it runs at once up to its first suspension.
    template <class T>
    std::future<Outcome<T>> spawn(asio::awaitable<T> operation) {
        auto promise = std::make_shared<std::promise<Outcome<T>>>();
        std::future<Outcome<T>> future = promise->get_future();
        asio::co_spawn(executor(), boxed(std::move(operation)),
                       [promise](std::exception_ptr failure, std::optional<Value<T>> value) {
                           Outcome<T> outcome;
                           if (failure) {
                               outcome.failure = failure;
                           } else {
                               outcome.value = std::move(value);
                           }
                           promise->set_value(std::move(outcome));
                       });
        return future;
    }

    template <class T>
    Outcome<T> settled(std::future<Outcome<T>>& future) {
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return";
            Outcome<T> outcome;
            outcome.failure = std::make_exception_ptr(std::runtime_error("timed out"));
            return outcome;
        }
        return future.get();
    }

    // Runs `step` as one turn of the coordinator: the calls it starts run
    // there at once, one after the other, up to their first suspension, and
    // whatever they queue on the coordinator (a new flight's first step)
    // comes after all of them.
    void inOneTurn(std::function<void()> step) {
        std::promise<void> done;
        asio::post(coordinator_->strand(), [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    static bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
        return condition();
    }

    AssistantContextAssembly assembly(const AssistantRequestRecord& record) {
        return AssistantContextAssembly::make(record.context());
    }

    PreparedAssistantCommand::Pointer submitCommand(const AssistantRequestRecord& record,
                                                    const std::optional<ScreenContextImage>& image = std::nullopt) {
        return PreparedAssistantCommand::prepareSubmit(gate_, assembly(record), record.configuration(), image,
                                                       std::nullopt, std::nullopt, false);
    }

    // No lease, command or reservation of any request is held.
    void expectNothingRunning() {
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_TRUE(gate.activePrimaryCommandIDs.empty());
        EXPECT_TRUE(gate.unclaimedPrimaryCommandIDs.empty());
    }

    // The same, and no write left unresolved since the start-up.
    void expectGateEmpty() {
        expectNothingRunning();
        EXPECT_EQ(gate_->snapshot().unresolvedWrites, startUpWrites_);
    }

    std::shared_ptr<SwitchedConversationStore> switched_ = std::make_shared<SwitchedConversationStore>(conversations_);
    std::shared_ptr<MeetingRecapStore> recaps_ = MeetingRecapStore::make(2s, 0s, clock_);
};

// ---- Cancel at each wait ------------------------------------------------------------

enum class Suspension {
    beforeStart,    // launched, its task not yet started
    contextRead,    // the conversation read before anything is written
    creationWrite,  // the record's creation in the store
    readiness,      // the provider's readiness answer
    localInput,     // screen input prepared by the provider
    submittedWrite, // the conversation request's move to submitted
    recapEnds,      // waiting for a background recap, which then ends
    recapTimesOut,  // the same, until the wait's time limit
    stream,         // between two events of the reply
    streamingWrite, // a streaming checkpoint write, with newer text pending
    finalWrite,     // the completed record's write
};

enum class Canceller {
    command, // the coordinator's cancel
    caller,  // the caller of an executed submit stops waiting for its creation
};

struct CancelCase {
    const char* at;
    Suspension suspension;
    Canceller by;
    AssistantRequestState state;
    std::optional<std::uint64_t> storedRevision; // none: nothing reached the store
    bool outcomeUnknown;
    bool streamed; // the provider was asked to stream
    // Caller rows: how the executed submit ended ("record": with the created record).
    std::string execution;
};

TEST_F(AssistantCoordinatorCancelTest, CancelStopsTheRequestAtEveryWait) {
    using enum Suspension;
    using State = AssistantRequestState;
    const std::string cancelledText = refusal(AssistantProviderFailure(AssistantFailureCode::cancelled));
    const std::vector<CancelCase> cases{
        {"before the task starts", beforeStart, Canceller::command, State::cancelled, std::nullopt, false, false, ""},
        {"during the context read", contextRead, Canceller::command, State::cancelled, std::nullopt, false, false, ""},
        {"during the creation write", creationWrite, Canceller::command, State::cancelled, 1, false, false, ""},
        {"during readiness", readiness, Canceller::command, State::cancelled, 1, false, false, ""},
        {"during local input", localInput, Canceller::command, State::cancelled, 1, false, false, ""},
        {"during the write to submitted", submittedWrite, Canceller::command, State::cancelled, 2, false, false, ""},
        {"during the recap wait, until the recap ends", recapEnds, Canceller::command, State::cancelled, 2, false,
         false, ""},
        {"during the recap wait, until it times out", recapTimesOut, Canceller::command, State::cancelled, 2, false,
         false, ""},
        {"during the stream", stream, Canceller::command, State::cancelled, 3, true, true, ""},
        // The write under way is adopted; the final write follows it.
        {"during a streaming checkpoint write", streamingWrite, Canceller::command, State::cancelled, 3, true, true,
         ""},
        // Completion won in the gate: the cancel waits, the request stays completed.
        {"during the final write", finalWrite, Canceller::command, State::completed, 3, false, true, ""},
        {"before the task starts", beforeStart, Canceller::caller, State::cancelled, std::nullopt, false, false,
         cancelledText},
        {"during the context read", contextRead, Canceller::caller, State::cancelled, std::nullopt, false, false,
         cancelledText},
        // The wait for the creation is not cut short: the caller gets the
        // record, the flight then ends it cancelled.
        {"during the creation write", creationWrite, Canceller::caller, State::cancelled, 1, false, false, "record"},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(std::string(c.at) + (c.by == Canceller::command ? ", by the cancel command" : ", by the caller"));
        const std::size_t cancelsBefore = provider_->cancelCount();
        const std::size_t streamsBefore = provider_->streamCalls().size();
        const std::size_t readinessBefore = provider_->readinessCalls().size();
        const std::size_t storeCallsBefore = switched_->requestCallCount();

        AssistantRequestRecord record = chat_.firstAttempt(c.at);
        std::optional<ScreenContextImage> image;
        auto hold = std::make_shared<ScriptedHold>();
        auto afterStart = std::make_shared<ScriptedHold>();
        switch (c.suspension) {
        case beforeStart: break;
        case contextRead: switched_->add({readsContext, hold}); break;
        case creationWrite: switched_->add({writeInMode(AssistantStoreWriteMode::Kind::create), hold}); break;
        case readiness:
            provider_->scriptReadiness(ReadinessScript{AssistantProviderReadiness::ready, nullptr, hold});
            break;
        case localInput: {
            // A screen image captured now, for a question asked now.
            AssistantContextSnapshot context = record.context();
            context.createdAt = clock_.now();
            record = policytest::newRecord(context);
            image = ScreenContextImage{policytest::imageFor(record.owner(), clock_.now()),
                                       std::vector<std::uint8_t>(50'000, 0xFF)};
            provider_->scriptLocalInput(LocalInputScript{true, "prepared", nullptr, hold});
            break;
        }
        case submittedWrite: switched_->add({writeOfState(State::submitted), hold}); break;
        case recapEnds:
        case recapTimesOut: ASSERT_TRUE(recaps_->beginRecap(clock_.continuousTime())); break;
        case streamingWrite:
            provider_->scriptStream(
                record.identity(),
                StreamScript().started().delta("Partial").pause(afterStart).delta(" more").completed());
            switched_->add({writeOfState(State::streaming), hold});
            break;
        case stream:
            provider_->scriptStream(record.identity(), StreamScript()
                                                           .started()
                                                           .pause(afterStart)
                                                           .delta("Partial")
                                                           .pause(hold)
                                                           .delta(" more")
                                                           .completed());
            break;
        case finalWrite:
            provider_->scriptStream(record.identity(),
                                    StreamScript().started().pause(afterStart).delta("Whole answer.").completed());
            switched_->add({writeOfState(State::completed), hold});
            break;
        }
        const AssistantRequestIdentity identity = record.identity();

        // Start the request; before its task starts, the cancel comes in the
        // coordinator's turn that launches it.
        PreparedAssistantCommand::Pointer command =
            c.by == Canceller::caller ? submitCommand(record, image) : nullptr;
        CancellationToken caller;
        std::future<Outcome<AssistantRequestIdentity>> submitted;
        std::future<Outcome<std::shared_ptr<AssistantCommandExecution>>> executed;
        std::future<Outcome<void>> cancelled;
        if (c.suspension == beforeStart) {
            inOneTurn([&] {
                if (c.by == Canceller::command) {
                    submitted = spawn(
                        coordinator_->submit(assembly(record), record.configuration(), std::nullopt, image));
                    cancelled = spawn(coordinator_->cancel(identity));
                } else {
                    executed = spawn(coordinator_->executeAssistant(command, caller));
                    caller.cancel();
                }
            });
        } else {
            if (c.by == Canceller::command) {
                ASSERT_EQ(run(coordinator_->submit(assembly(record), record.configuration(), std::nullopt, image)),
                          identity);
            } else {
                executed = spawn(coordinator_->executeAssistant(command, caller));
            }
            // Wait until the flight waits where this row stops it.
            switch (c.suspension) {
            case beforeStart: break;
            case contextRead:
            case creationWrite:
            case submittedWrite:
            case readiness: ASSERT_TRUE(waitFor([&] { return hold->waitingCount() == 1; })); break;
            case streamingWrite:
                // The start's checkpoint is being written; the text after it waits.
                ASSERT_TRUE(waitFor([&] { return hold->waitingCount() == 1; }));
                ASSERT_TRUE(waitFor([&] { return shown(identity).outputText == "Partial"; }));
                break;
            case localInput:
                // Readiness is answered at once, and the flight goes on to
                // the prepared input in the same turn of the coordinator.
                ASSERT_TRUE(waitFor([&] { return provider_->readinessCalls().size() == readinessBefore + 1; }));
                break;
            case recapEnds:
            case recapTimesOut:
                // The recap wait's time limit is the only alarm on the clock.
                ASSERT_TRUE(waitFor([&] { return clock_.pendingAlarmCountForTesting() == 1; }));
                break;
            case stream:
            case finalWrite:
                // The start's checkpoint is adopted before the text goes on,
                // so the stored revisions of these rows do not depend on timing.
                ASSERT_TRUE(waitFor([&] { return shown(identity).revision == 2; }));
                afterStart->release();
                if (c.suspension == stream) {
                    ASSERT_TRUE(waitFor([&] { return shown(identity).outputText == "Partial"; }));
                } else {
                    ASSERT_TRUE(waitFor([&] { return hold->waitingCount() == 1; }));
                }
                break;
            }
            if (c.by == Canceller::command) {
                cancelled = spawn(coordinator_->cancel(identity));
            } else {
                caller.cancel();
            }
        }

        // A store call under way is never cut short, and the recap wait
        // ignores the cancel: those flights end once their wait does. The
        // provider's waits and local input end at once: their holds stay
        // shut until the row has been checked.
        const bool waitOutlivesCancel = c.suspension == contextRead || c.suspension == creationWrite ||
                                        c.suspension == submittedWrite || c.suspension == recapEnds ||
                                        c.suspension == recapTimesOut || c.suspension == streamingWrite ||
                                        c.suspension == finalWrite;
        if (c.by == Canceller::command && waitOutlivesCancel) {
            // The cancel reaches the coordinator before this later call.
            (void)run(coordinator_->snapshot());
            EXPECT_NE(cancelled.wait_for(50ms), std::future_status::ready) << "the cancel waits for the flight";
        }
        if (c.suspension == recapEnds) recaps_->endRecap();
        if (c.suspension == recapTimesOut) clock_.advance(recaps_->maximumRecapWait());
        if (waitOutlivesCancel) hold->release();

        if (submitted.valid()) {
            EXPECT_EQ(settled(submitted).name(), "success");
        }
        if (cancelled.valid()) {
            EXPECT_EQ(settled(cancelled).name(), "success");
        }
        ASSERT_TRUE(waitUntilIdle(identity));
        if (c.by == Canceller::caller) {
            const Outcome<std::shared_ptr<AssistantCommandExecution>> outcome = settled(executed);
            ASSERT_TRUE(outcome.value.has_value()) << outcome.name();
            const std::shared_ptr<AssistantCommandExecution> execution = *outcome.value;
            EXPECT_FALSE(execution->closesOwnership()) << "the flight closes the request's reservation";
            if (c.execution == "record") {
                const auto* result = std::get_if<AssistantCommandResult>(&execution->result());
                ASSERT_TRUE(result && result->record());
                EXPECT_EQ(result->record()->revision, 0u);
                EXPECT_EQ(result->record()->state, State::preparing);
            } else {
                const auto* failure = std::get_if<std::exception_ptr>(&execution->result());
                ASSERT_NE(failure, nullptr);
                EXPECT_EQ(failureName(*failure), c.execution);
            }
            execution->finish();
        }
        if (c.suspension == recapTimesOut) recaps_->endRecap();
        hold->release();
        afterStart->release();

        const AssistantRequestRecord shownRecord = shown(identity);
        EXPECT_EQ(shownRecord.state, c.state);
        EXPECT_EQ(shownRecord.failureCode,
                  c.state == State::cancelled ? std::optional(AssistantFailureCode::cancelled) : std::nullopt);
        EXPECT_EQ(shownRecord.outcomeUnknown, c.outcomeUnknown);
        const std::optional<AssistantRequestRecord> stored = storedRecord(identity);
        if (c.storedRevision) {
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->revision, *c.storedRevision);
            EXPECT_EQ(*stored, shownRecord) << "what is shown is what is stored";
        } else {
            EXPECT_FALSE(stored.has_value());
            EXPECT_EQ(shownRecord.revision, 0u);
        }
        if (c.suspension == stream || c.suspension == streamingWrite) {
            EXPECT_EQ(shownRecord.outputText, "Partial");
        }
        if (c.suspension == finalWrite) {
            EXPECT_EQ(shownRecord.outputText, "Whole answer.");
        }
        if (c.suspension == beforeStart) {
            EXPECT_EQ(switched_->requestCallCount(), storeCallsBefore) << "the flight stopped at its first step";
        }
        if (c.suspension == localInput) {
            const auto prepared = provider_->localInputCalls();
            ASSERT_FALSE(prepared.empty());
            EXPECT_EQ(prepared.back().prepared, nullptr) << "the preparation was stopped";
        }
        // The provider is asked to stop once per flight, whatever stopped it.
        EXPECT_EQ(provider_->cancelCount(), cancelsBefore + 1);
        EXPECT_EQ(provider_->streamCalls().size(), streamsBefore + (c.streamed ? 1u : 0u));
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        EXPECT_FALSE(snapshot.activeRequestIDs.contains(identity));
        EXPECT_FALSE(snapshot.controls.contains(identity));
        EXPECT_EQ(snapshot.lastError, std::nullopt);
        EXPECT_EQ(clock_.pendingAlarmCountForTesting(), 0u);
        expectGateEmpty();
        follow(chat_);
    }
}

// Two cancels of one running request: the second finds the first pending in
// the gate and only waits for the flight; the provider is asked once.
TEST_F(AssistantCoordinatorCancelTest, TwoCancelsAtOnceBothReturnOnceTheFlightHasEnded) {
    const AssistantRequestRecord record = chat_.firstAttempt("Long answer?");
    const AssistantRequestIdentity identity = record.identity();
    auto hold = std::make_shared<ScriptedHold>();
    provider_->scriptStream(identity, StreamScript().started().delta("Partial").pause(hold).completed());
    run(coordinator_->submit(assembly(record), record.configuration(), std::nullopt, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return shown(identity).outputText == "Partial"; }));
    std::future<Outcome<void>> first;
    std::future<Outcome<void>> second;
    inOneTurn([&] {
        first = spawn(coordinator_->cancel(identity));
        second = spawn(coordinator_->cancel(identity));
    });
    // Each returns only once the flight is over.
    EXPECT_EQ(settled(second).name(), "success");
    EXPECT_FALSE(run(coordinator_->snapshot()).activeRequestIDs.contains(identity));
    EXPECT_EQ(settled(first).name(), "success");
    EXPECT_EQ(shown(identity).state, AssistantRequestState::cancelled);
    EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(shown(identity)));
    EXPECT_EQ(provider_->cancelCount(), 1u);
    hold->release();
    expectGateEmpty();
}

// A submit admitted in the gate but not yet handed to the coordinator: the
// cancel withdraws it, and it can no longer start.
TEST_F(AssistantCoordinatorCancelTest, ACancelBeforeTheSubmitIsExecutedWithdrawsIt) {
    const AssistantRequestRecord record = chat_.firstAttempt("Never mind?");
    const PreparedAssistantCommand::Pointer submit = submitCommand(record);
    const std::shared_ptr<AssistantRequestControl> control = submit->control();
    ASSERT_NE(control, nullptr);
    const std::shared_ptr<AssistantCommandExecution> execution =
        run(coordinator_->executeAssistant(control->prepareCancel(), CancellationToken()));
    const auto* result = std::get_if<AssistantCommandResult>(&execution->result());
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(std::holds_alternative<AssistantCommandResult::Cancelled>(result->value));
    EXPECT_FALSE(execution->closesOwnership());
    execution->finish();
    EXPECT_TRUE(control->isRetired());

    EXPECT_NE(ended(coordinator_->executeAssistant(submit, CancellationToken())), "success");
    const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
    EXPECT_TRUE(snapshot.records.empty());
    EXPECT_TRUE(snapshot.activeRequestIDs.empty());
    EXPECT_TRUE(provider_->readinessCalls().empty());
    EXPECT_EQ(provider_->cancelCount(), 0u);
    expectGateEmpty();
}

// Nothing runs for a finished request, nor for one the coordinator never
// launched: the cancel changes nothing and publishes nothing.
TEST_F(AssistantCoordinatorCancelTest, ACancelOfAFinishedOrUnknownRequestChangesNothing) {
    const AssistantRequestRecord finished = chat_.firstAttempt("Done?");
    provider_->scriptStream(finished.identity(), StreamScript().started().delta("Yes.").completed());
    const AssistantRequestIdentity identity =
        run(coordinator_->submit(assembly(finished), finished.configuration(), std::nullopt, std::nullopt));
    ASSERT_TRUE(waitUntilIdle(identity));
    follow(chat_);
    const AssistantRequestIdentity unknown = chat_.firstAttempt("Unheard?").identity();
    for (const AssistantRequestIdentity& target : {identity, unknown}) {
        SCOPED_TRACE(target == identity ? "finished" : "unknown");
        const AssistantCoordinatorSnapshot before = run(coordinator_->snapshot());
        const std::size_t cancels = provider_->cancelCount();
        run(coordinator_->cancel(target));
        const AssistantCoordinatorSnapshot after = run(coordinator_->snapshot());
        EXPECT_EQ(after.revision, before.revision);
        ASSERT_EQ(after.records.size(), before.records.size());
        for (std::size_t i = 0; i < after.records.size(); ++i) EXPECT_EQ(*after.records[i], *before.records[i]);
        EXPECT_EQ(provider_->cancelCount(), cancels);
    }
    EXPECT_EQ(shown(identity).state, AssistantRequestState::completed);
    EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(shown(identity)));
    expectGateEmpty();
}

// ---- A deleted owner forgotten before a flight's first step ------------------------------

// The owner is forgotten in the turn of the coordinator that launched the
// request, before its task's first step: the task finds no record, and must
// still end its flight as any flight of a deleted owner ends.
TEST_F(AssistantCoordinatorCancelTest, AnOwnerForgottenBeforeTheFlightsFirstStepLeavesNothingHeld) {
    const std::string storageText = refusal(AssistantProviderFailure(AssistantFailureCode::storage));
    std::uint8_t conversation = 60;
    for (const bool executedSubmit : {false, true}) {
        SCOPED_TRACE(executedSubmit ? "an executed submit" : "the coordinator's submit");
        ConversationBuilder chat(++conversation);
        open(chat);
        const AssistantRequestRecord record = chat.firstAttempt("Question?");
        const AssistantRequestIdentity identity = record.identity();
        const std::size_t readinessBefore = provider_->readinessCalls().size();
        const std::size_t streamsBefore = provider_->streamCalls().size();
        const std::size_t storeCallsBefore = switched_->requestCallCount();

        PreparedAssistantCommand::Pointer command = executedSubmit ? submitCommand(record) : nullptr;
        std::future<Outcome<AssistantRequestIdentity>> submitted;
        std::future<Outcome<std::shared_ptr<AssistantCommandExecution>>> executed;
        std::future<Outcome<void>> forgotten;
        inOneTurn([&] {
            if (executedSubmit) {
                executed = spawn(coordinator_->executeAssistant(command, CancellationToken()));
            } else {
                submitted = spawn(
                    coordinator_->submit(assembly(record), record.configuration(), std::nullopt, std::nullopt));
            }
            forgotten = spawn(coordinator_->forgetDeletedOwner(chat.owner()));
        });

        EXPECT_EQ(settled(forgotten).name(), "success");
        if (executedSubmit) {
            // The waiting submit returns: nothing was stored.
            const Outcome<std::shared_ptr<AssistantCommandExecution>> outcome = settled(executed);
            ASSERT_TRUE(outcome.value.has_value()) << outcome.name();
            const std::shared_ptr<AssistantCommandExecution> execution = *outcome.value;
            const auto* failure = std::get_if<std::exception_ptr>(&execution->result());
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failureName(*failure), storageText);
            EXPECT_FALSE(execution->closesOwnership());
            execution->finish();
        } else {
            const Outcome<AssistantRequestIdentity> outcome = settled(submitted);
            ASSERT_TRUE(outcome.value.has_value()) << outcome.name();
            EXPECT_EQ(*outcome.value, identity);
        }
        // The reservation is closed and its credits are back in their bank.
        if (executedSubmit) {
            const std::shared_ptr<AssistantOwnership>& ownership = command->ownership();
            EXPECT_TRUE(ownership->core()->isClosing());
            EXPECT_EQ(ownership->core()->busyCount(), 0u);
            EXPECT_FALSE(gate_->assistantReservationIsLive(ownership->permit()));
        }
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        EXPECT_TRUE(snapshot.activeRequestIDs.empty()) << "no flight stays";
        EXPECT_TRUE(snapshot.controls.empty());
        for (const auto& shownRecord : snapshot.records) EXPECT_NE(shownRecord->owner(), chat.owner());
        EXPECT_FALSE(storedRecord(identity).has_value());
        // The flight never took a step of its own.
        EXPECT_EQ(switched_->requestCallCount(), storeCallsBefore);
        EXPECT_EQ(provider_->readinessCalls().size(), readinessBefore);
        EXPECT_EQ(provider_->streamCalls().size(), streamsBefore);
        EXPECT_EQ(ended(coordinator_->history(chat.owner())),
                  refusal(AssistantCoordinatorError::sessionUnavailable()));
        expectGateEmpty();
    }
}

// ---- Executed submits ------------------------------------------------------------------

TEST_F(AssistantCoordinatorCancelTest, AnExecutedSubmitAnswersOnceItsRecordIsCreated) {
    const AssistantRequestRecord record = chat_.firstAttempt("What next?");
    const AssistantRequestIdentity identity = record.identity();
    auto readiness = std::make_shared<ScriptedHold>();
    provider_->scriptReadiness(ReadinessScript{AssistantProviderReadiness::ready, nullptr, readiness});
    provider_->scriptStream(identity, StreamScript().started().delta("Ship it.").completed());

    CancellationToken caller;
    const std::shared_ptr<AssistantCommandExecution> execution =
        run(coordinator_->executeAssistant(submitCommand(record), caller));
    // The answer comes with the creation; the flight still waits for readiness.
    EXPECT_TRUE(run(coordinator_->snapshot()).activeRequestIDs.contains(identity));
    const auto* result = std::get_if<AssistantCommandResult>(&execution->result());
    ASSERT_TRUE(result && result->record());
    const AssistantRequestRecord& created = *result->record();
    EXPECT_EQ(created.identity(), identity);
    EXPECT_EQ(created.state, AssistantRequestState::preparing);
    EXPECT_EQ(created.revision, 0u);
    EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(created));
    // The conversation as it stands after the creation comes along.
    ASSERT_TRUE(execution->ownerProjection() && execution->ownerProjection()->conversation);
    const auto& requests = execution->ownerProjection()->conversation->requests;
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [&](const AssistantRequestRecord& r) { return r.identity() == identity; }));
    EXPECT_EQ(execution->projectionError(), std::nullopt);
    EXPECT_TRUE(execution->issues().empty());
    EXPECT_FALSE(execution->closesOwnership());

    // A caller that gives up after it has its answer stops nothing.
    caller.cancel();
    readiness->release();
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(shown(identity).state, AssistantRequestState::completed);
    EXPECT_EQ(shown(identity).outputText, "Ship it.");
    EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(shown(identity)));
    // The execution still holds the command's root until it is finished.
    EXPECT_FALSE(gate_->snapshot().activeLeaseIDs.empty());
    execution->finish();
    expectGateEmpty();
}

TEST_F(AssistantCoordinatorCancelTest, AFailedRefreshAfterTheCreationStillAnswersWithTheRecord) {
    const AssistantRequestRecord record = chat_.firstAttempt("What next?");
    const AssistantRequestIdentity identity = record.identity();
    provider_->scriptStream(identity, StreamScript().started().delta("Ship it.").completed());
    // The read before the creation passes; the refresh after it fails.
    switched_->add({readsContext});
    switched_->add({readsContext, nullptr, std::make_exception_ptr(std::runtime_error("The store went away."))});

    const std::shared_ptr<AssistantCommandExecution> execution =
        run(coordinator_->executeAssistant(submitCommand(record), CancellationToken()));
    const auto* result = std::get_if<AssistantCommandResult>(&execution->result());
    ASSERT_TRUE(result && result->record());
    EXPECT_EQ(result->record()->identity(), identity);
    EXPECT_EQ(execution->ownerProjection(), std::nullopt);
    EXPECT_EQ(execution->projectionError(), std::optional<std::string>("The store went away."));
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(shown(identity).state, AssistantRequestState::completed);
    execution->finish();
    expectGateEmpty();
}

TEST_F(AssistantCoordinatorCancelTest, ACallerCancelledBeforeTheCallLaunchesNothing) {
    const AssistantRequestRecord record = chat_.firstAttempt("What next?");
    CancellationToken caller;
    caller.cancel();
    const std::uint64_t revision = run(coordinator_->snapshot()).revision;
    const std::shared_ptr<AssistantCommandExecution> execution =
        run(coordinator_->executeAssistant(submitCommand(record), caller));
    const auto* failure = std::get_if<std::exception_ptr>(&execution->result());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failureName(*failure), "cancellation");
    // Nothing took the reservation over: finishing the execution closes it.
    EXPECT_TRUE(execution->closesOwnership());
    execution->finish();
    const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
    EXPECT_EQ(snapshot.revision, revision);
    EXPECT_TRUE(snapshot.records.empty());
    EXPECT_TRUE(provider_->readinessCalls().empty());
    expectGateEmpty();
}

// ---- Start-up recovery ------------------------------------------------------------------

TEST_F(AssistantCoordinatorCancelTest, AStartUpCalledWhileOneRunsIsBusyAndTheFirstFinishes) {
    auto store = std::make_shared<SwitchedConversationStore>(conversations_);
    auto hold = std::make_shared<ScriptedHold>();
    store->add({recoveryOf(AssistantOwnerKind::conversation), hold});
    coordinator_ = makeCoordinator(store);

    std::future<Outcome<AssistantRepositoryRecoveryReport>> first = spawn(coordinator_->initialize());
    ASSERT_TRUE(waitFor([&] { return hold->waitingCount() == 1; }));
    EXPECT_EQ(ended(coordinator_->initialize()), refusal(AssistantCoordinatorError::busy()));
    // Nothing is served before the start-up has finished.
    const AssistantRequestRecord record = chat_.firstAttempt("Too early?");
    EXPECT_EQ(ended(coordinator_->submit(assembly(record), record.configuration(), std::nullopt, std::nullopt)),
              refusal(AssistantCoordinatorError::notInitialized()));
    hold->release();
    const Outcome<AssistantRepositoryRecoveryReport> report = settled(first);
    ASSERT_TRUE(report.value.has_value()) << report.name();
    EXPECT_EQ(report.value->unavailableKinds, std::set<AssistantOwnerKind>{AssistantOwnerKind::meeting});
    EXPECT_EQ(report.value->recoveredCounts,
              (std::map<AssistantOwnerKind, std::int64_t>{{AssistantOwnerKind::conversation, 0}}));
    EXPECT_EQ(store->recoveryCount(), 1u); // the meeting kind has no store to ask

    // Later calls answer the same report without asking the store again.
    const std::uint64_t revision = run(coordinator_->snapshot()).revision;
    EXPECT_EQ(run(coordinator_->initialize()), *report.value);
    EXPECT_EQ(store->recoveryCount(), 1u);
    EXPECT_EQ(run(coordinator_->snapshot()).revision, revision);
    // And requests are served now.
    provider_->scriptStream(record.identity(), StreamScript().started().delta("Now.").completed());
    const AssistantRequestIdentity identity =
        run(coordinator_->submit(assembly(record), record.configuration(), std::nullopt, std::nullopt));
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(shown(identity).state, AssistantRequestState::completed);
}

TEST_F(AssistantCoordinatorCancelTest, AKindWhoseRecoveryFailsStaysUnavailable) {
    // The router has no meeting store; here the conversation store fails too.
    auto store = std::make_shared<SwitchedConversationStore>(conversations_);
    store->add({recoveryOf(AssistantOwnerKind::conversation), nullptr,
                std::make_exception_ptr(AssistantRepositoryError::invalidRecord())});
    coordinator_ = makeCoordinator(store);
    const AssistantRepositoryRecoveryReport report = run(coordinator_->initialize());
    EXPECT_EQ(report.unavailableKinds,
              (std::set<AssistantOwnerKind>{AssistantOwnerKind::meeting, AssistantOwnerKind::conversation}));
    EXPECT_TRUE(report.recoveredCounts.empty());

    const std::string conversationUnavailable = "repository:backendUnavailable(conversation)";
    const AssistantRequestRecord record = chat_.firstAttempt("Anyone there?");
    EXPECT_EQ(ended(coordinator_->submit(assembly(record), record.configuration(), std::nullopt, std::nullopt)),
              conversationUnavailable);
    EXPECT_EQ(ended(coordinator_->history(chat_.owner())), conversationUnavailable);
    const policytest::MeetingFixture meeting;
    EXPECT_EQ(ended(coordinator_->submit(AssistantContextAssembly::make(meeting.context()),
                                         policytest::configuration(), std::nullopt, std::nullopt)),
              "repository:backendUnavailable(meeting)");
    // For the coordinator's life: the store answering again changes nothing.
    EXPECT_EQ(run(coordinator_->initialize()), report);
    EXPECT_EQ(ended(coordinator_->history(chat_.owner())), conversationUnavailable);
    EXPECT_TRUE(provider_->readinessCalls().empty());
    expectNothingRunning();
}

TEST_F(AssistantCoordinatorCancelTest, AStartUpThatCannotPrepareItsRecoveryCanRunAgain) {
    auto store = std::make_shared<SwitchedConversationStore>(conversations_);
    coordinator_ = makeCoordinator(store);
    const Date now = clock_.now();
    // A recovery needs a date it can store.
    clock_.setNow(Date{std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(ended(coordinator_->initialize()), "work:invalidCommand");
    EXPECT_EQ(store->recoveryCount(), 0u);
    clock_.setNow(now);
    const AssistantRepositoryRecoveryReport report = run(coordinator_->initialize());
    EXPECT_EQ(report.unavailableKinds, std::set<AssistantOwnerKind>{AssistantOwnerKind::meeting});
    EXPECT_EQ(store->recoveryCount(), 1u);
    expectNothingRunning();
}

} // namespace
} // namespace nimbra::storetest

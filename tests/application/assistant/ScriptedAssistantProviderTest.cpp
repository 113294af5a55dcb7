// The scripted provider is the coordinator's peer in every assistant test, so
// its own contract is checked here on a real work gate: claims only in its
// gate and only once, every receipt and role returned, events in stream order
// whichever thread sends them, holds that wait until released or cancelled,
// and cancels counted and acted on.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/assistant/AssistantTestSupport.hpp"
#include "application/context/AssistantPolicyFixtures.hpp"
#include "foundation/async/AsyncTestSupport.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::scriptedassistantprovidertest {
namespace {

namespace asio = boost::asio;
using namespace assistanttest;
using testing::CancelScript;
using testing::LocalInputScript;
using testing::providerFailure;
using testing::ReadinessScript;
using testing::ScriptedAssistantProvider;
using testing::ScriptedHold;
using testing::ScriptedPreparedInput;
using testing::StreamScript;
using Event = AssistantProviderEvent;
using Readiness = AssistantProviderReadiness;
using WorkCode = AssistantWorkError::Code;

// Reserves a request and leaves its admission unclaimed; closeRequest claims it later. The
// identity goes to both the gate and the ownership, so the two agree on whose request it is.
std::shared_ptr<AssistantOwnership> ownRequestIn(const std::shared_ptr<ApplicationWorkGate>& gate,
                                                 const AssistantRequestIdentity& identity) {
    auto permit = gate->prepareAssistantReservation(AssistantReservationKind::request, freshCommand(), identity,
                                                    false, false);
    return AssistantOwnership::make(gate, std::move(permit), identity);
}

// Ends a request as its command would: its admission claimed and finished,
// then its ownership closed. Harmless twice.
void closeRequest(const std::shared_ptr<AssistantOwnership>& ownership) {
    const auto& gate = ownership->gate();
    try {
        // A claim yields the root lease, which finish hands straight back. On a second call the
        // claim throws, the catch swallows it and close simply runs again; TearDown relies on this
        // after tests that have closed the request themselves.
        gate->finish(gate->claimAssistantAdmission(ownership->permit(), ownership->permit().admission()));
    } catch (...) {
        // Claimed already: nothing more to give back.
    }
    ownership->close();
}

// Everything a consumer read from a stream, and how it ended.
struct DrainedStream {
    std::vector<Event> events;
    // Stays at its default, success, when the stream ends by itself; otherwise it is the exception
    // that reading threw.
    Outcome end;
};

// Takes the pointer by value so that the coroutine's frame keeps the stream alive between reads.
// An empty result from next ends the loop. A throw ends it too, but the events read so far are
// still returned beside the error.
asio::awaitable<DrainedStream> drainEvents(std::shared_ptr<AssistantProviderEventStream> events) {
    DrainedStream drained;
    try {
        while (auto event = co_await events->next()) drained.events.push_back(*event);
    } catch (...) {
        drained.end = outcomeOfException(std::current_exception());
    }
    co_return drained;
}

Event startedAt(std::string id, std::int64_t sequence) { return Event{Event::Started{std::move(id), sequence}}; }
Event deltaAt(std::string text, std::int64_t sequence) { return Event{Event::Delta{std::move(text), sequence}}; }
Event completedAt(std::int64_t sequence) { return Event{Event::Completed{std::nullopt, sequence}}; }
Event failedAt(AssistantFailureCode code, std::int64_t sequence) { return Event{Event::Failed{code, sequence}}; }

Outcome providerRefusal(AssistantFailureCode code) { return AssistantProviderFailure(code); }

// Members are built in the order declared, and later ones use earlier ones: the provider needs the
// gate, the image needs the context's owner, and the request needs both gate and context. Keep
// that order when adding fields. Each test gets a fresh set, with one request already reserved.
class ScriptedAssistantProviderTest : public ::testing::Test {
protected:
    // Runs posted work when a test pumps it, so a test can stop at a suspended coroutine and look
    // around.
    ManualMainExecutor main;
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<ScriptedAssistantProvider> provider = std::make_shared<ScriptedAssistantProvider>(gate);
    AssistantContextSnapshot context = policytest::MeetingFixture().context();
    AssistantModelConfiguration configuration = policytest::configuration();
    ScreenContextImage image{policytest::imageFor(context.identity().owner, policytest::baseDate), {0xFF, 0xD8, 0xFF}};
    std::shared_ptr<AssistantOwnership> request = ownRequestIn(gate, context.identity());

    // Every test ends with its request closed and nothing left in the gate:
    // no receipt, role or lease of the provider outlives its call or stream.
    void TearDown() override {
        closeRequest(request);
        // Queued handlers can still hold a role or lease in a coroutine frame, so they run before
        // the gate is checked.
        main.runUntilIdle();
        expectEmptyGate(*gate);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return ::nimbra::testing::runToEnd(main, std::move(work));
    }

    template <class T>
    Outcome outcomeOfRun(asio::awaitable<T> work) {
        // Pumps until nothing is left to run and then looks at the done flag, so a call that hangs
        // becomes a test failure rather than a blocked test.
        auto spawned = ::nimbra::testing::spawnRecorded(main.executor(), std::move(work));
        main.runUntilIdle();
        if (!spawned->done) {
            ADD_FAILURE() << "the call is still suspended";
            return ok;
        }
        // get rethrows what the coroutine threw, so it has to run inside outcomeOf.
        return outcomeOf([&] { (void)spawned->get(); });
    }

    // Roles of the request's attempt not on loan. A loan and its return each
    // exchange a lease in the gate, so the gate's lease count cannot show a
    // role kept; the attempt's idle roles can.
    std::size_t idleRoles() const { return request->native()->idleRoles().size(); }

    // Each call makes a new operation on the fixture's attempt, because an operation can be
    // claimed just once. The defaults give a stream with a default recap, a default admission and
    // no image.
    std::shared_ptr<AssistantProviderOperation> streamOperation(TestingMeetingRecap recap = {},
                                                                TestingParallelAdmission admission = {},
                                                                std::optional<ScreenContextImage> withImage = {}) {
        return AssistantProviderOperation::stream(request->native(), context, configuration, std::move(withImage),
                                                  std::move(recap), std::move(admission));
    }

    std::shared_ptr<AssistantProviderEventStream> openStream(std::shared_ptr<AssistantProviderOperation> operation) {
        // The reply must hold a stream; std::get throws for another alternative. The stream comes
        // back unread and keeps the attempt's producer role until it ends or its last owner lets
        // go.
        AssistantProviderReply reply = run(provider->executeAssistantProvider(std::move(operation), CancellationToken{}));
        return std::get<std::shared_ptr<AssistantProviderEventStream>>(reply.value);
    }

    DrainedStream drain(std::shared_ptr<AssistantProviderEventStream> events) {
        return run(drainEvents(std::move(events)));
    }
};

// ---- Claims -------------------------------------------------------------------------------

TEST_F(ScriptedAssistantProviderTest, ClaimsOnlyInItsOwnGateAndOnlyOnce) {
    EXPECT_EQ(provider->workGate(), gate);
    auto otherGate = std::make_shared<ApplicationWorkGate>();
    // The foreign request has the same identity as the fixture's, so the gate is the one thing
    // that can cause the refusal.
    auto foreign = ownRequestIn(otherGate, context.identity());
    struct Row {
        const char* name;
        std::function<std::shared_ptr<AssistantProviderOperation>(const std::shared_ptr<AssistantOwnership>&)> make;
    };
    const std::vector<Row> rows{
        {"readiness", [&](const auto& owner) { return AssistantProviderOperation::readiness(owner->native(), configuration); }},
        {"stream", [&](const auto& owner) {
             return AssistantProviderOperation::stream(owner->native(), context, configuration, std::nullopt);
         }},
        {"cancel", [&](const auto& owner) { return AssistantProviderOperation::cancel(owner->native()); }},
    };
    provider->setDefaultStream(StreamScript().started().delta("x").completed());
    // One script: a refused claim that used it up would leave the default (ready).
    provider->scriptReadiness(ReadinessScript{Readiness::notConfigured});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t refusedBefore = provider->refusedClaimCount();
        const std::size_t streamsBefore = provider->streamCalls().size();
        const std::size_t cancelsBefore = provider->cancelCount();

        // The foreign operation is offered first, so the script it must not use up is still there
        // for the accepted call.
        EXPECT_EQ(outcomeOfRun(provider->executeAssistantProvider(row.make(foreign), CancellationToken{})),
                  work(WorkCode::incompatibleGate));
        EXPECT_EQ(provider->refusedClaimCount(), refusedBefore + 1);
        // A refused claim is not a received call and uses up no script.
        EXPECT_EQ(provider->streamCalls().size(), streamsBefore);
        EXPECT_EQ(provider->cancelCount(), cancelsBefore);

        // Kept in a variable because the same object is offered again below, where its spent claim
        // must be refused.
        auto operation = row.make(request);
        AssistantProviderReply reply = run(provider->executeAssistantProvider(operation, CancellationToken{}));
        // The reply's type tells which row this is. The stream is read to its end, giving its
        // producer role back; three events are the default script's started, delta and completed.
        if (auto* events = std::get_if<std::shared_ptr<AssistantProviderEventStream>>(&reply.value)) {
            EXPECT_EQ(drain(*events).events.size(), 3U);
        } else if (auto* readiness = std::get_if<Readiness>(&reply.value)) {
            EXPECT_EQ(*readiness, Readiness::notConfigured);
        } else {
            EXPECT_TRUE(std::holds_alternative<AssistantProviderReply::Cancelled>(reply.value));
        }
        EXPECT_EQ(outcomeOfRun(provider->executeAssistantProvider(operation, CancellationToken{})),
                  work(WorkCode::alreadyClaimed));
        // One refusal for the foreign gate and one for the second claim: starting from 0, the rows
        // leave the count at 2, 4 and 6.
        EXPECT_EQ(provider->refusedClaimCount(), refusedBefore + 2);
    }
    // The loop made nine calls, three a row, but just the accepted one of each row is on record.
    EXPECT_EQ(provider->readinessCalls().size(), 1U);
    EXPECT_EQ(provider->streamCalls().size(), 1U);
    EXPECT_EQ(provider->cancelCount(), 1U);
    // Prepared input belongs to a stream only.
    EXPECT_EQ(outcomeOfRun(provider->executeAssistantProvider(
                  AssistantProviderOperation::readiness(request->native(), configuration),
                  std::make_shared<ScriptedPreparedInput>("x", context.identity()), CancellationToken{})),
              work(WorkCode::invalidPurpose));
    // TearDown checks the fixture's gate alone, so the second gate is emptied and checked here.
    closeRequest(foreign);
    expectEmptyGate(*otherGate);
}

// ---- Readiness --------------------------------------------------------------------------

TEST_F(ScriptedAssistantProviderTest, ReadinessAnswersAsScripted) {
    // The admitted entry may throw, so it has an outcome and an answer; the answer is compared
    // when the outcome is success. The plain entry has an answer alone.
    struct Row {
        const char* name;
        ReadinessScript script;
        Outcome admittedOutcome;
        Readiness admittedAnswer;
        Readiness plainAnswer;
    };
    const std::vector<Row> rows{
        {"ready", {Readiness::ready}, ok, Readiness::ready, Readiness::ready},
        {"not configured", {Readiness::notConfigured}, ok, Readiness::notConfigured, Readiness::notConfigured},
        {"credential unavailable", {Readiness::credentialUnavailable}, ok, Readiness::credentialUnavailable,
         Readiness::credentialUnavailable},
        // The plain entry never throws: a refusal reads as an unavailable credential.
        {"throws", {Readiness::ready, providerFailure(AssistantFailureCode::rateLimited)},
         providerRefusal(AssistantFailureCode::rateLimited), Readiness::ready, Readiness::credentialUnavailable},
    };
    AssistantModelConfiguration other = configuration;
    other.modelIdentifier = "other-model";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Queued twice because each call takes one script: the first serves the admitted call, the
        // second the plain one.
        provider->scriptReadiness(row.script);
        provider->scriptReadiness(row.script);
        const std::size_t idle = idleRoles();
        auto operation = AssistantProviderOperation::readiness(request->native(), configuration);
        Readiness answered = Readiness::ready;
        // A coroutine lambda reaches its captures through the lambda object, so it is a named
        // local that outlives the run instead of a temporary.
        auto admitted = [&]() -> asio::awaitable<void> {
            const CancellationToken token;
            AssistantProviderReply reply = co_await provider->executeAssistantProvider(operation, token);
            answered = std::get<Readiness>(reply.value);
        };
        EXPECT_EQ(outcomeOfRun(admitted()), row.admittedOutcome);
        if (row.admittedOutcome == ok) {
            EXPECT_EQ(answered, row.admittedAnswer);
        }
        // Holds for the throwing row too: a failed answer must return what the claim took.
        EXPECT_EQ(idleRoles(), idle);
        EXPECT_EQ(run(provider->readiness(other, CancellationToken{})), row.plainAnswer);
    }
    const auto calls = provider->readinessCalls();
    // Four rows with two calls each make eight entries, admitted at even indexes and plain at odd
    // ones.
    ASSERT_EQ(calls.size(), 2 * rows.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].admitted, i % 2 == 0);
        EXPECT_EQ(calls[i].configuration, i % 2 == 0 ? configuration : other);
    }
    // Past the queue, the default answers.
    EXPECT_EQ(run(provider->readiness(configuration, CancellationToken{})), Readiness::ready);
}

// ---- Streams ------------------------------------------------------------------------------

TEST_F(ScriptedAssistantProviderTest, StreamsRunTheirScripts) {
    AssistantUsage usage{10, 12};
    // A Failed event is an ordinary item, after which the stream ends with success. A failure
    // given to finishWith is thrown to the reader instead, and shows in end rather than in events.
    struct Row {
        const char* name;
        StreamScript script;
        std::vector<Event> events;
        Outcome end;
    };
    // Steps are numbered by their position, from 0. In the mis-numbered row, event sends its own
    // number unchanged but still takes up a position: started carries 1 at position 0, a gets 1, b
    // carries 7 at position 2, and completed gets 3. A script that runs out without completed
    // still ends the stream, as the early end and empty rows show.
    const std::vector<Row> rows{
        {"complete reply", StreamScript().started("r1").delta("Hel").delta("lo").completed(usage),
         {startedAt("r1", 0), deltaAt("Hel", 1), deltaAt("lo", 2), Event{Event::Completed{usage, 3}}}, ok},
        {"early end", StreamScript().started("r1").delta("a"), {startedAt("r1", 0), deltaAt("a", 1)}, ok},
        {"empty", StreamScript(), {}, ok},
        {"mis-numbered", StreamScript().event(startedAt("r1", 1)).delta("a").event(deltaAt("b", 7)).completed(),
         {startedAt("r1", 1), deltaAt("a", 1), deltaAt("b", 7), completedAt(3)}, ok},
        {"failed event", StreamScript().failed(AssistantFailureCode::rateLimited),
         {failedAt(AssistantFailureCode::rateLimited, 0)}, ok},
        {"ends with a failure", StreamScript().started("r1").finishWith(providerFailure(AssistantFailureCode::network)),
         {startedAt("r1", 0)}, providerRefusal(AssistantFailureCode::network)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        provider->scriptStream(row.script);
        const DrainedStream drained = drain(openStream(streamOperation()));
        EXPECT_EQ(drained.events, row.events);
        EXPECT_EQ(drained.end, row.end);
        // The call's log must match what the consumer read. Termination is finished in all rows,
        // also the one that ends with a failure, since it is the script and not a cancel that
        // ended the stream.
        auto call = provider->lastStreamCall();
        EXPECT_TRUE(call->handedOut());
        EXPECT_EQ(call->sent(), row.events);
        EXPECT_EQ(call->termination(), StreamTermination::finished);
    }
    // A stream that throws before it is handed out, plainly and admitted.
    provider->scriptStream(StreamScript().throwFirst(providerFailure(AssistantFailureCode::authentication)).started());
    provider->scriptStream(StreamScript().throwFirst(providerFailure(AssistantFailureCode::authentication)));
    EXPECT_EQ(outcomeOfRun(provider->executeAssistantProvider(streamOperation(), CancellationToken{})),
              providerRefusal(AssistantFailureCode::authentication));
    EXPECT_EQ(outcomeOfRun(provider->stream(context, configuration, CancellationToken{})),
              providerRefusal(AssistantFailureCode::authentication));
    const auto calls = provider->streamCalls();
    // Calls that threw are recorded too: six rows plus two make eight, with the admitted one at
    // index 6 and the plain one last.
    ASSERT_EQ(calls.size(), rows.size() + 2);
    EXPECT_FALSE(calls[rows.size()]->handedOut());
    EXPECT_TRUE(calls[rows.size()]->request().admitted);
    EXPECT_FALSE(calls.back()->request().admitted);
    EXPECT_TRUE(calls.back()->sent().empty());
}

TEST_F(ScriptedAssistantProviderTest, ARequestsOwnScriptGoesFirst) {
    auto otherContext = context;
    otherContext.requestID = RequestID{UUID::random()};
    // The shared script is queued before the others, yet the first call must take its own. The
    // second call for that request finds no script of its own left and falls back to this one.
    provider->scriptStream(StreamScript().failed(AssistantFailureCode::refused));
    provider->scriptStream(otherContext.identity(), StreamScript().started("theirs"));
    provider->scriptStream(context.identity(), StreamScript().started("mine"));
    const auto first = drain(openStream(streamOperation()));
    const auto second = drain(std::make_shared<AssistantProviderEventStream>(
        run(provider->stream(context, configuration, CancellationToken{}))));
    const auto third = drain(std::make_shared<AssistantProviderEventStream>(
        run(provider->stream(otherContext, configuration, CancellationToken{}))));
    EXPECT_EQ(first.events, std::vector<Event>{startedAt("mine", 0)});
    EXPECT_EQ(second.events, std::vector<Event>{failedAt(AssistantFailureCode::refused, 0)});
    EXPECT_EQ(third.events, std::vector<Event>{startedAt("theirs", 0)});
}

TEST_F(ScriptedAssistantProviderTest, RecordsWhatTheCallerBound) {
    const std::string document = "0f8fad5b-d9cb-469f-a165-70867728950e.7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const TestingMeetingRecap recap{"Earlier: the budget was approved.", false};
    const TestingParallelAdmission admission{document};
    auto prepared = std::make_shared<ScriptedPreparedInput>("screen", context.identity());
    provider->scriptStream(StreamScript().completed());
    auto reply = run(provider->executeAssistantProvider(streamOperation(recap, admission, image), prepared,
                                                        CancellationToken{}));
    (void)drain(std::get<std::shared_ptr<AssistantProviderEventStream>>(reply.value));
    provider->scriptStream(StreamScript().completed());
    (void)drain(std::make_shared<AssistantProviderEventStream>(
        run(provider->stream(context, configuration, image, CancellationToken{}))));

    const auto calls = provider->streamCalls();
    ASSERT_EQ(calls.size(), 2U);
    const auto& admitted = calls[0]->request();
    EXPECT_TRUE(admitted.admitted);
    EXPECT_EQ(admitted.context, context);
    EXPECT_EQ(admitted.configuration, configuration);
    EXPECT_EQ(admitted.image, image);
    EXPECT_EQ(admitted.meetingRecap, recap);
    EXPECT_EQ(admitted.parallelAdmission, admission);
    // Pointers are compared here and for the attempt, so the provider must record the same
    // objects, not equal copies.
    EXPECT_EQ(admitted.preparedInput, prepared);
    EXPECT_EQ(admitted.attempt, request->native());
    // The plain entry has no operation to carry a recap, an admission or an attempt, so those stay
    // at their defaults; the image is a parameter and is recorded.
    const auto& plain = calls[1]->request();
    EXPECT_FALSE(plain.admitted);
    EXPECT_EQ(plain.image, image);
    EXPECT_EQ(plain.meetingRecap, TestingMeetingRecap{});
    EXPECT_EQ(plain.parallelAdmission, TestingParallelAdmission{});
    EXPECT_EQ(plain.attempt, nullptr);
}

TEST_F(ScriptedAssistantProviderTest, EventsFromManyThreadsArriveInStreamOrder) {
    constexpr int perThread = 300;
    auto pause = std::make_shared<ScriptedHold>();
    // The pause keeps the script from completing, so the stream stays open while both threads push
    // into it.
    provider->scriptStream(StreamScript().started("r1").pause(pause).completed());
    auto events = openStream(streamOperation());
    auto call = provider->lastStreamCall();
    // The consumer reads while the threads push: each event resumes it by a
    // post from the pushing thread.
    auto drained = ::nimbra::testing::spawnRecorded(main.executor(), drainEvents(events));
    // Each thread subtracts one after its last push, so 0 means that both have sent everything.
    std::atomic<int> pushing{2};
    auto push = [&](char tag) {
        // stayOpen is needed in every pushed piece: a script that merely runs out ends the stream.
        for (int i = 0; i < perThread; ++i) call->run(StreamScript().delta(tag + std::to_string(i)).stayOpen());
        pushing.fetch_sub(1);
    };
    std::thread a(push, 'a');
    std::thread b(push, 'b');
    // This thread runs the consumer while the others push. The check does not leave the test on
    // failure, because destroying a thread that has not been joined would terminate the process.
    EXPECT_TRUE(main.runUntil([&] { return pushing.load() == 0; }));
    a.join();
    b.join();
    // The paused completion follows on the releasing thread.
    std::thread releaser([&] { pause->release(); });
    releaser.join();
    ASSERT_TRUE(main.runUntil([&] { return drained->done.load(); }));

    const DrainedStream result = drained->get();
    EXPECT_EQ(result.end, ok);
    // 600 deltas plus started and completed make 602 events.
    ASSERT_EQ(result.events.size(), static_cast<std::size_t>(2 * perThread + 2));
    EXPECT_EQ(result.events, call->sent());
    // The threads may interleave freely, but each one's deltas must keep their own order. For a0,
    // b0, a1 the counters go to 1 and 0, then 1 and 1, then 2 and 1.
    int nextA = 0;
    int nextB = 0;
    for (std::size_t i = 0; i < result.events.size(); ++i) {
        // Numbers are given across both threads, so they must match the position with no gap or
        // repeat, from 0 to 601.
        EXPECT_EQ(result.events[i].sequence(), static_cast<std::int64_t>(i));
        if (const auto* delta = std::get_if<Event::Delta>(&result.events[i].value)) {
            int& next = delta->text[0] == 'a' ? nextA : nextB;
            EXPECT_EQ(delta->text.substr(1), std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(nextA, perThread);
    EXPECT_EQ(nextB, perThread);
    EXPECT_TRUE(std::holds_alternative<Event::Completed>(result.events.back().value));
}

TEST_F(ScriptedAssistantProviderTest, APausedStreamWaitsForItsRelease) {
    auto pause = std::make_shared<ScriptedHold>();
    provider->scriptStream(StreamScript().started("r1").delta("a").pause(pause).delta("b").completed());
    auto drained = ::nimbra::testing::spawnRecorded(main.executor(), drainEvents(openStream(streamOperation())));
    // Pumping stops with the consumer suspended in its third read: started and a are out, and the
    // script stands at the pause.
    main.runUntilIdle();
    auto call = provider->lastStreamCall();
    EXPECT_FALSE(drained->done);
    EXPECT_EQ(call->sent().size(), 2U);
    EXPECT_FALSE(call->termination());
    pause->release();
    // The consumer resumes on the main executor, so it needs another pump after the release;
    // numbering goes on at 2 as if there had been no pause.
    main.runUntilIdle();
    ASSERT_TRUE(drained->done);
    EXPECT_EQ(drained->get().events, (std::vector<Event>{startedAt("r1", 0), deltaAt("a", 1), deltaAt("b", 2),
                                                          completedAt(3)}));
}

TEST_F(ScriptedAssistantProviderTest, AnOpenStreamHoldsItsProducerRoleUntilItEnds) {
    provider->scriptStream(StreamScript().started("r1").stayOpen());
    auto events = openStream(streamOperation());
    // The request is closed but the attempt cannot settle while the stream runs.
    closeRequest(request);
    EXPECT_FALSE(request->native()->isSettled());
    EXPECT_GT(leaseCount(*gate), 0);
    // The consumer lets go: the role goes back and the gate empties.
    events.reset();
    EXPECT_EQ(provider->lastStreamCall()->termination(), StreamTermination::cancelled);
    EXPECT_TRUE(request->native()->isSettled());
    expectEmptyGate(*gate);
    // Later steps are dropped, not sent.
    provider->lastStreamCall()->run(StreamScript().delta("late"));
    EXPECT_EQ(provider->lastStreamCall()->sent().size(), 1U);
}

// ---- Holds ----------------------------------------------------------------------------------

TEST_F(ScriptedAssistantProviderTest, HeldCallsWaitUntilReleasedOrCancelled) {
    // script queues an answer that waits on the given hold, and call starts the matching call with
    // the given token, so one loop can drive four kinds of call.
    struct Row {
        const char* name;
        std::function<void(std::shared_ptr<ScriptedHold>)> script;
        std::function<asio::awaitable<void>(CancellationToken)> call;
    };
    // Reduces calls of different result types to an awaitable of void so they fit one row type. It
    // takes the awaitable by value, which keeps it alive in the coroutine's frame.
    auto discard = [](auto awaitable) -> asio::awaitable<void> { (void)co_await std::move(awaitable); };
    const std::vector<Row> rows{
        {"readiness", [&](auto hold) { provider->scriptReadiness(ReadinessScript{Readiness::ready, nullptr, hold}); },
         [&](CancellationToken token) {
             return discard(provider->executeAssistantProvider(
                 AssistantProviderOperation::readiness(request->native(), configuration), token));
         }},
        {"stream", [&](auto hold) { provider->scriptStream(StreamScript().holdFirst(hold).completed()); },
         [&](CancellationToken token) { return discard(provider->executeAssistantProvider(streamOperation(), token)); }},
        {"cancel", [&](auto hold) { provider->scriptCancel(CancelScript{nullptr, hold}); },
         [&](CancellationToken token) {
             return discard(provider->executeAssistantProvider(AssistantProviderOperation::cancel(request->native()),
                                                               token));
         }},
        {"local input",
         [&](auto hold) { provider->scriptLocalInput(LocalInputScript{true, "prepared", nullptr, hold}); },
         [&](CancellationToken token) {
             return discard(provider->prepareLocalInput(context, configuration, image, request->native(), token));
         }},
    };
    const std::size_t idle = idleRoles();
    for (const Row& row : rows) {
        for (const bool cancel : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (cancel ? ", cancelled" : ", released"));
            // A new hold for each pass, because a released one stays open and would not stop the
            // next call.
            auto hold = std::make_shared<ScriptedHold>();
            row.script(hold);
            CancellationToken token;
            auto spawned = ::nimbra::testing::spawnRecorded(main.executor(), row.call(token));
            main.runUntilIdle();
            EXPECT_FALSE(spawned->done);
            EXPECT_EQ(hold->waitingCount(), 1U);
            if (cancel) {
                // The call was given a copy of the token, and cancelling this one must reach it.
                token.cancel();
            } else {
                hold->release();
            }
            main.runUntilIdle();
            ASSERT_TRUE(spawned->done);
            // A release lets the call succeed; a cancel must surface as CancellationError, not as
            // a provider failure.
            EXPECT_EQ(outcomeOf([&] { spawned->get(); }), cancel ? cancelled() : ok);
            EXPECT_EQ(hold->waitingCount(), 0U);
            // The receipt or role taken for the call went back either way.
            EXPECT_EQ(idleRoles(), idle);
        }
    }
    // A hold that does not heed cancellation keeps its call after the token
    // tripped, still holding the claim's receipt, until it is released.
    auto deaf = std::make_shared<ScriptedHold>(false);
    provider->scriptReadiness(ReadinessScript{Readiness::notConfigured, nullptr, deaf});
    CancellationToken token;
    Readiness answered = Readiness::ready;
    auto slow = [&]() -> asio::awaitable<void> {
        auto operation = AssistantProviderOperation::readiness(request->native(), configuration);
        AssistantProviderReply reply = co_await provider->executeAssistantProvider(operation, token);
        answered = std::get<Readiness>(reply.value);
    };
    auto spawned = ::nimbra::testing::spawnRecorded(main.executor(), slow());
    main.runUntilIdle();
    token.cancel();
    main.runUntilIdle();
    EXPECT_FALSE(spawned->done);
    // The claim took something from the attempt's idle roles and must keep it while the call is
    // alive, cancelled or not.
    EXPECT_LT(idleRoles(), idle);
    deaf->release();
    main.runUntilIdle();
    ASSERT_TRUE(spawned->done);
    // The scripted answer still arrives: this call ends by the release, and the tripped token does
    // not turn it into a cancellation.
    EXPECT_EQ(answered, Readiness::notConfigured);
    EXPECT_EQ(idleRoles(), idle);

    // A released hold stays open.
    auto open = std::make_shared<ScriptedHold>();
    // Released before anyone waits, so the call below must pass straight through.
    open->release();
    provider->scriptReadiness(ReadinessScript{Readiness::notConfigured, nullptr, open});
    EXPECT_EQ(run(provider->readiness(configuration, CancellationToken{})), Readiness::notConfigured);
}

// ---- Cancels -------------------------------------------------------------------------------

TEST_F(ScriptedAssistantProviderTest, CancelsAreCountedAndEndTheirStreams) {
    // A plain cancel by identity ends that request's stream only.
    auto otherContext = context;
    otherContext.requestID = RequestID{UUID::random()};
    // Both streams use the provider's default script, which leaves them open until something ends
    // them.
    auto mine = std::make_shared<AssistantProviderEventStream>(run(provider->stream(context, configuration, {})));
    auto theirs = std::make_shared<AssistantProviderEventStream>(run(provider->stream(otherContext, configuration, {})));
    run(provider->cancel(context.identity()));
    // A provider cancel reaches the reader as a provider failure with the cancelled code, unlike a
    // tripped token, which gives CancellationError.
    EXPECT_EQ(drain(mine).end, providerRefusal(AssistantFailureCode::cancelled));
    EXPECT_FALSE(provider->lastStreamCall(otherContext.identity())->termination());
    // Looks up by identity: the other stream was opened later, so simply taking the newest call
    // would give the wrong one.
    EXPECT_EQ(provider->lastStreamCall(context.identity()), provider->streamCalls()[0]);

    // An admitted cancel claims its operation and ends its attempt's stream.
    auto admitted = openStream(streamOperation());
    auto producerIdle = [&] {
        const auto idle = request->native()->idleRoles();
        return std::find(idle.begin(), idle.end(), AssistantProviderWorkRole::producer) != idle.end();
    };
    EXPECT_FALSE(producerIdle());
    AssistantProviderReply reply = run(provider->executeAssistantProvider(
        AssistantProviderOperation::cancel(request->native()), CancellationToken{}));
    EXPECT_TRUE(std::holds_alternative<AssistantProviderReply::Cancelled>(reply.value));
    EXPECT_EQ(drain(admitted).end, providerRefusal(AssistantFailureCode::cancelled));
    EXPECT_TRUE(producerIdle()); // the stream's producer role is back

    // A provider that ignores cancels, and one whose cancel fails.
    provider->setCancelEndsStreams(false);
    // The previous cancel returned the producer role, so the same attempt can open another stream.
    auto ignored = openStream(streamOperation());
    run(provider->cancel(context.identity()));
    EXPECT_FALSE(provider->lastStreamCall()->termination());
    // Switched back on so that the scripted failures, and not this setting, are what keep the
    // stream open below.
    provider->setCancelEndsStreams(true);
    provider->scriptCancel(CancelScript{providerFailure(AssistantFailureCode::network)});
    provider->scriptCancel(CancelScript{providerFailure(AssistantFailureCode::network)});
    run(provider->cancel(context.identity())); // the plain cancel never fails
    EXPECT_EQ(outcomeOfRun(provider->executeAssistantProvider(AssistantProviderOperation::cancel(request->native()),
                                                              CancellationToken{})),
              providerRefusal(AssistantFailureCode::network));
    EXPECT_FALSE(provider->lastStreamCall()->termination());

    const auto calls = provider->cancelCalls();
    // Cancels that failed or ended nothing are counted too. In order: plain, admitted, plain while
    // ignored, plain failing, admitted failing, which gives the flags below.
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(provider->cancelCount(), 5U);
    const std::vector<bool> admittedFlags{false, true, false, false, true};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].admitted, admittedFlags[i]);
        EXPECT_EQ(calls[i].identity, context.identity());
    }
    // Both streams are still open. Dropping them ends them, so that TearDown finds no producer
    // role on loan.
    theirs.reset();
    ignored.reset();
}

// ---- Local input -----------------------------------------------------------------------------

TEST_F(ScriptedAssistantProviderTest, LocalInputIsPreparedUnderTheAttempt) {
    const std::size_t idle = idleRoles();
    auto prepare = [&](std::shared_ptr<AssistantAttemptScope> scope) {
        return provider->prepareLocalInput(context, configuration, image, std::move(scope), CancellationToken{});
    };
    auto input = run(prepare(request->native()));
    auto prepared = std::dynamic_pointer_cast<ScriptedPreparedInput>(input);
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->label(), "prepared");
    EXPECT_EQ(prepared->request(), context.identity());

    // Declining gives a null input without an error, while the failure queued next is thrown
    // although its first field says true.
    provider->scriptLocalInput(LocalInputScript{false});
    EXPECT_EQ(run(prepare(request->native())), nullptr);
    provider->scriptLocalInput(LocalInputScript{true, "x", providerFailure(AssistantFailureCode::invalidContext)});
    EXPECT_EQ(outcomeOfRun(prepare(request->native())), providerRefusal(AssistantFailureCode::invalidContext));
    // An attempt of another gate is refused before any work.
    auto otherGate = std::make_shared<ApplicationWorkGate>();
    auto foreign = ownRequestIn(otherGate, context.identity());
    EXPECT_EQ(outcomeOfRun(prepare(foreign->native())), work(WorkCode::incompatibleGate));
    closeRequest(foreign);
    expectEmptyGate(*otherGate);
    // The prepared input is still held here, so it must not keep a role of the attempt.
    EXPECT_EQ(idleRoles(), idle);

    // Disabled: nothing is prepared, but the call is still recorded.
    provider->setLocalInputPreparationEnabled(false);
    EXPECT_FALSE(provider->localInputPreparationEnabled());
    EXPECT_EQ(run(prepare(request->native())), nullptr);

    const auto calls = provider->localInputCalls();
    // Default, declined, failed, foreign and disabled make five. Unlike a refused claim, the
    // refused foreign attempt is on record.
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(calls[0].prepared, prepared);
    EXPECT_EQ(calls[0].context, context);
    EXPECT_EQ(calls[0].configuration, configuration);
    EXPECT_EQ(calls[0].image, image);
    EXPECT_EQ(calls[0].scope, request->native());
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].prepared, nullptr);
}

} // namespace
} // namespace nimbra::scriptedassistantprovidertest

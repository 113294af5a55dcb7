/*
 * Checks when a gate lets an assistant key removal go ahead and how a wait for that moment ends.
 * Each test prepares reservations on an ApplicationWorkGate, moves them through claim, lease
 * returns and close or revocation, and looks at the outcome of a readiness check or of a parked
 * wait. Live request, readiness and credential reservations hold a removal back until they are
 * closed and their leases are back. The lock-based waits report through a callback stored by
 * Recorder; the awaitable ones run as coroutines on a manually driven executor, with the cancel or
 * the last lease return coming from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "application/assistant/AssistantTestSupport.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/ApplicationWorkGateAssistantAsync.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra::assistantkeyremovaltest {
namespace {

using namespace assistanttest;
using Kind = AssistantReservationKind;
using WorkCode = AssistantWorkError::Code;
namespace asio = boost::asio;

// Makes a reservation under a fresh command, so several can stand on one gate. Only the request
// kind carries a request identity; for the other kinds the optional stays empty and `owner` has no
// effect.
AssistantGateReservation prepare(ApplicationWorkGate& gate, Kind kind, std::uint8_t owner = 1) {
    std::optional<AssistantRequestIdentity> request;
    if (kind == Kind::request) request = meetingRequest(owner, 1);
    return gate.prepareAssistantReservation(kind, freshCommand(), request, false, false);
}

// Returns every lease a reservation holds and closes it, as an owner does
// at the end of a claimed command: core, native, close, root last.
void endClaimed(ApplicationWorkGate& gate, const AssistantGateReservation& r, const ApplicationWorkLease& root) {
    for (const auto& lease : r.core()) gate.finish(lease);
    for (const auto& lease : r.native()) gate.finish(lease);
    gate.closeAssistantReservation(r);
    // The reservation still counts after its close while the root lease is out, so this finish is
    // the step that can release a waiting removal.
    gate.finish(root);
}

// Records how each lock-based wait ended: nothing yet, ready, or an error.
struct Recorder {
    struct Entry {
        std::atomic<int> completions{0};
        std::optional<Outcome> outcome;
    };
    // Each callback keeps a raw pointer to its entry. Holding entries by unique_ptr keeps those
    // addresses valid when a later make() grows the vector.
    std::vector<std::unique_ptr<Entry>> entries;

    // Adds one entry per call, so the index used to read a result is the order of the make()
    // calls, counted from 0. The recorder has to outlive any wait that may still complete.
    std::shared_ptr<AssistantKeyRemovalWait> make() {
        entries.push_back(std::make_unique<Entry>());
        Entry* entry = entries.back().get();
        // A null exception pointer means the removal may go ahead and is stored as ok. The counter
        // is separate from the outcome because a second completion would overwrite the outcome
        // unnoticed.
        return std::make_shared<AssistantKeyRemovalWait>([entry](std::exception_ptr error) {
            ++entry->completions;
            entry->outcome = error ? outcomeOfException(error) : ok;
        });
    }
    const Entry& operator[](std::size_t i) const { return *entries[i]; }
};

// ---- Readiness checks -----------------------------------------------------------

struct ReadyCase {
    // `live` is the kind of the one reservation on the gate, and `ready` tells whether a removal
    // may proceed beside it.
    Kind live;
    bool ready;
};

class AssistantKeyRemovalReadiness : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(AssistantKeyRemovalReadiness, OnlyKeyUsersHoldARemovalBack) {
    ApplicationWorkGate gate;
    const auto r = prepare(gate, GetParam().live);
    // The check reports a refusal by throwing, which outcomeOf turns into a comparable value. For
    // example, a live request gives busy, while a live storage reservation gives ok.
    EXPECT_EQ(outcomeOf([&] { gate.requireAssistantKeyRemovalReady(); }), GetParam().ready ? ok : busy());
    // A closing key user still counts until its leases are back.
    gate.closeAssistantReservation(r);
    EXPECT_EQ(outcomeOf([&] { gate.requireAssistantKeyRemovalReady(); }), GetParam().ready ? ok : busy());
}

// Request, readiness and credential are the three kinds that hold a removal back. The last row
// shows that another credential removal does not.
INSTANTIATE_TEST_SUITE_P(Table, AssistantKeyRemovalReadiness,
                         ::testing::Values(ReadyCase{Kind::request, false}, ReadyCase{Kind::readiness, false},
                                           ReadyCase{Kind::credential, false}, ReadyCase{Kind::storage, true},
                                           ReadyCase{Kind::repair, true}, ReadyCase{Kind::context, true},
                                           ReadyCase{Kind::credentialRemoval, true}));

// A key user that returned every lease and then closed leaves no root to
// drain later: the close removes its record, so it holds no removal back.
TEST(AssistantKeyRemovalClose, AClosedCredentialReservationWithEveryLeaseBackDoesNotBlock) {
    ApplicationWorkGate gate;
    const auto credential = prepare(gate, Kind::credential);
    const auto root = gate.claimAssistantAdmission(credential, credential.admission());
    for (const auto& lease : credential.core()) gate.finish(lease);
    for (const auto& lease : credential.native()) gate.finish(lease);
    gate.finish(root);
    // No lease is out any more, yet the reservation is still open, and that alone keeps the gate
    // busy.
    EXPECT_EQ(outcomeOf([&] { gate.requireAssistantKeyRemovalReady(); }), busy());
    gate.closeAssistantReservation(credential);
    EXPECT_EQ(outcomeOf([&] { gate.requireAssistantKeyRemovalReady(); }), ok);
    // A zero count shows that the record itself is gone, not merely passed over by the readiness
    // check.
    EXPECT_EQ(gate.assistantReservationCountForTesting(), 0);
}

TEST(AssistantCredentialAccess, RunningKeyUsersLoseAccessToARemoval) {
    ApplicationWorkGate gate;
    const auto request = prepare(gate, Kind::request);
    EXPECT_EQ(outcomeOf([&] { gate.validateAssistantCredentialAccess(request); }), ok);
    const auto removal = prepare(gate, Kind::credentialRemoval);
    // Preparing the removal is enough to take access away from the running request; no wait has to
    // be registered and no lease returned first.
    EXPECT_EQ(outcomeOf([&] { gate.validateAssistantCredentialAccess(request); }), work(WorkCode::retiring));
    EXPECT_EQ(outcomeOf([&] { gate.validateAssistantCredentialAccess(removal); }), ok); // its own kind plays no part
    gate.closeAssistantReservation(request);
    // The removal is still open here, but the request's own close now decides the answer:
    // unavailable instead of retiring.
    EXPECT_EQ(outcomeOf([&] { gate.validateAssistantCredentialAccess(request); }), work(WorkCode::unavailable));
}

// ---- The lock-based wait --------------------------------------------------------------

class AssistantKeyRemovalWaitTest : public ::testing::Test {
protected:
    ApplicationWorkGate gate;
    Recorder recorder;
};

TEST_F(AssistantKeyRemovalWaitTest, RefusesWhatIsNotAnOpenRemoval) {
    ApplicationWorkGate other;
    const auto credential = prepare(other, Kind::credential);
    // Refusals reach the caller through the wait's callback rather than as an exception from this
    // call, which is why they can be read from the recorder below.
    gate.awaitAssistantKeyRemovalReady(credential, recorder.make()); // another gate's, and not a removal
    other.awaitAssistantKeyRemovalReady(credential, recorder.make()); // not a removal
    const auto removal = prepare(gate, Kind::credentialRemoval);
    gate.closeAssistantReservation(removal);
    // The reservation is of the right kind and from this gate, so only its earlier close can cause
    // the refusal.
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(recorder[i].outcome, work(WorkCode::unavailable));
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 0);
}

TEST_F(AssistantKeyRemovalWaitTest, ReadyAtOnceRegistersNothing) {
    (void)prepare(gate, Kind::storage);
    const auto removal = prepare(gate, Kind::credentialRemoval);
    // The storage reservation is live but is no key user, so the wait completes inside this call
    // and takes no waiter slot.
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    EXPECT_EQ(recorder[0].outcome, ok);
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 0);
}

TEST_F(AssistantKeyRemovalWaitTest, TheLastLeaseOfTheLastKeyUserReleasesTheRemoval) {
    const auto request = prepare(gate, Kind::request);
    // Claiming turns the admission into a root lease that the test has to return itself. It is
    // kept back until the end to show that the close alone does not release the wait.
    const auto root = gate.claimAssistantAdmission(request, request.admission());
    const auto removal = prepare(gate, Kind::credentialRemoval);
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 1);
    for (const auto& lease : request.core()) gate.finish(lease);
    for (const auto& lease : request.native()) gate.finish(lease);
    gate.closeAssistantReservation(request);
    EXPECT_FALSE(recorder[0].outcome.has_value()); // the root lease is still out
    gate.finish(root);
    EXPECT_EQ(recorder[0].outcome, ok);
    // Several finishes and a close came before the release, and together they must complete the
    // wait just once.
    EXPECT_EQ(recorder[0].completions, 1);
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 0);
}

// The last key user may go by a close or a revocation rather than a finish;
// the removal must not wait for some later, unrelated finish.
struct GoneCase {
    // The name becomes the suffix of the generated test name, so it may hold only letters, digits
    // and underscores.
    std::string name;
    // Ends the key user `r` without any later finish of a lease.
    void (*end)(ApplicationWorkGate&, const AssistantGateReservation&);
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class AssistantKeyRemovalRelease : public ::testing::TestWithParam<GoneCase> {};

TEST_P(AssistantKeyRemovalRelease, ReleasesTheWaitWhenTheLastKeyUserGoes) {
    ApplicationWorkGate gate;
    Recorder recorder;
    const auto request = prepare(gate, Kind::request);
    // Core and native leases go back before the wait exists, so no finish is left that could
    // release it. The unclaimed admission still keeps the request counted.
    for (const auto& lease : request.core()) gate.finish(lease);
    for (const auto& lease : request.native()) gate.finish(lease);
    const auto removal = prepare(gate, Kind::credentialRemoval);
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    // The wait has to be parked at this point; had it completed at once, the outcome below would
    // say nothing about the way the key user ended.
    ASSERT_EQ(gate.keyRemovalWaiterCountForTesting(), 1);

    GetParam().end(gate, request);

    EXPECT_FALSE(gate.assistantReservationIsLive(request));
    EXPECT_EQ(recorder[0].outcome, ok);
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssistantKeyRemovalRelease,
    ::testing::Values(
        // Revoked before its claim, then closed: the close returns the idle cancel lease last.
        GoneCase{"RevokedThenClosed",
                 [](ApplicationWorkGate& g, const AssistantGateReservation& r) {
                     (void)g.revokeAssistantAdmission(r, r.admission(), true);
                     g.closeAssistantReservation(r);
                 }},
        // Closed first; the revocation returns the admission root last.
        GoneCase{"ClosedThenRevoked",
                 [](ApplicationWorkGate& g, const AssistantGateReservation& r) {
                     g.closeAssistantReservation(r);
                     (void)g.revokeAssistantAdmission(r, r.admission(), true);
                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(AssistantKeyRemovalWaitTest, ClosingTheRemovalItselfEndsItsWaitAtOnce) {
    (void)prepare(gate, Kind::readiness);
    const auto removal = prepare(gate, Kind::credentialRemoval);
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    // The readiness reservation is still live, so the wait ends because its own removal is gone,
    // with unavailable and not ok.
    gate.closeAssistantReservation(removal);
    EXPECT_EQ(recorder[0].outcome, work(WorkCode::unavailable));
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 0);
}

TEST_F(AssistantKeyRemovalWaitTest, CancellationCompletesOnceAndLeavesNothing) {
    const auto user = prepare(gate, Kind::readiness);
    const auto removal = prepare(gate, Kind::credentialRemoval);
    auto wait = recorder.make();
    gate.awaitAssistantKeyRemovalReady(removal, wait);
    gate.cancelKeyRemovalWait(wait);
    // The second cancel finds the wait already completed and must change nothing; the completion
    // count at the end of this part stays at 1.
    gate.cancelKeyRemovalWait(wait);
    EXPECT_EQ(recorder[0].outcome, cancelled());
    EXPECT_EQ(gate.keyRemovalWaiterCountForTesting(), 0);
    // A later pass finds nothing to complete.
    for (const auto& lease : user.native()) gate.finish(lease);
    gate.closeAssistantReservation(user);
    // An admission can still be claimed after the close. Returning the root at once takes away the
    // last thing that kept this key user counted.
    gate.finish(gate.claimAssistantAdmission(user, user.admission()));
    EXPECT_EQ(recorder[0].completions, 1);

    // A wait cancelled before it reaches the gate is refused by the gate.
    auto early = recorder.make();
    gate.cancelKeyRemovalWait(early);
    // The wait remembers its cancellation, so handing it over now yields cancelled instead of
    // parking it, although the removal is still open.
    gate.awaitAssistantKeyRemovalReady(removal, early);
    EXPECT_EQ(recorder[1].outcome, cancelled());
}

TEST(AssistantKeyRemovalCapacity, SettlementAndRemovalWaitersShareOneLimit) {
    // The last argument is the limit on parked waiters, here 3: two removal waits and one
    // settlement wait fill it, and a fourth of either sort is refused.
    ApplicationWorkGate gate(ApplicationWorkGateLimits(128, 8, 64, 3));
    Recorder recorder;
    const auto readiness = prepare(gate, Kind::readiness);
    const auto removal = prepare(gate, Kind::credentialRemoval);
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());

    const auto update = gate.reserveUpdate(UpdateOperationID::make());
    std::optional<SettlementWait::Result> settled;
    gate.awaitSettlement(update, std::make_shared<SettlementWait>([&](SettlementWait::Result r) { settled = r; }));
    EXPECT_FALSE(settled.has_value()); // third waiter parked
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    // The removal itself is open and valid, so the error names the waiter capacity and not
    // unavailable.
    EXPECT_EQ(recorder[2].outcome, capacity(ApplicationWorkCapacity::waiters));
    std::optional<SettlementWait::Result> refused;
    gate.awaitSettlement(update, std::make_shared<SettlementWait>([&](SettlementWait::Result r) { refused = r; }));
    ASSERT_TRUE(refused.has_value());
    // std::get throws if the result holds something other than an exception, so a settlement that
    // wrongly succeeded would also fail the test here.
    EXPECT_EQ(outcomeOfException(std::get<std::exception_ptr>(*refused)), capacity(ApplicationWorkCapacity::waiters));
    // The key user ends: both parked removals are released together.
    for (const auto& lease : readiness.native()) gate.finish(lease);
    gate.closeAssistantReservation(readiness);
    // Finishing the root ends the only key user and completes waits 0 and 1 in one go. Wait 2 was
    // refused earlier and never parked, so it plays no part.
    gate.finish(gate.claimAssistantAdmission(readiness, readiness.admission()));
    EXPECT_EQ(recorder[0].outcome, ok);
    EXPECT_EQ(recorder[1].outcome, ok);
}

TEST(AssistantKeyRemovalCapacity, AReadyWaitSucceedsEvenWhenTheLimitIsReached) {
    ApplicationWorkGate gate(ApplicationWorkGateLimits(128, 8, 64, 1));
    Recorder recorder;
    const auto lease = gate.admitRoot(ApplicationActivity::exportFile);
    const auto update = gate.reserveUpdate(UpdateOperationID::make());
    gate.awaitSettlement(update, std::make_shared<SettlementWait>([](SettlementWait::Result) {}));
    gate.cancelBeforeNativeHandoff(update); // clears the update (its wait completes)
    gate.awaitSettlement(update, std::make_shared<SettlementWait>([](SettlementWait::Result) {}));
    const auto removal = prepare(gate, Kind::credentialRemoval);
    gate.awaitAssistantKeyRemovalReady(removal, recorder.make());
    // The export's root lease is still out at this point; ordinary activity of that sort does not
    // hold a key removal back.
    EXPECT_EQ(recorder[0].outcome, ok);
    gate.finish(lease);
}

// ---- The awaitable wait, cancelled from another thread ---------------------------------

TEST(AssistantKeyRemovalAsync, ACancelFromAnotherThreadEndsTheWait) {
    ManualMainExecutor main;
    auto gate = std::make_shared<ApplicationWorkGate>();
    const auto user = prepare(*gate, Kind::request);
    const auto removal = prepare(*gate, Kind::credentialRemoval);
    CancellationToken token;
    std::optional<Outcome> ended;
    // The lambda captures the test's locals by reference, so the coroutine has to finish before
    // they go out of scope; the second runUntilIdle brings it to its end.
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            // asio::detached discards an exception that leaves the coroutine, so it is caught here
            // and kept as an outcome the test can compare.
            try {
                co_await waitForAssistantKeyRemovalReady(gate, removal, token);
                ended = ok;
            } catch (...) {
                ended = outcomeOfException(std::current_exception());
            }
        },
        asio::detached);
    main.runUntilIdle();
    // The first run takes the coroutine up to its suspension. Without a parked waiter, the cancel
    // below would test the path of an already cancelled token instead.
    ASSERT_EQ(gate->keyRemovalWaiterCountForTesting(), 1);
    // Joining at once makes the cancel complete before the next check, so the empty result there
    // cannot be due to a thread that has not run yet.
    std::thread([&] { token.cancel(); }).join();
    EXPECT_FALSE(ended.has_value()); // resumed by a post, never inline on the cancelling thread
    main.runUntilIdle();
    EXPECT_EQ(ended, cancelled());
    EXPECT_EQ(gate->keyRemovalWaiterCountForTesting(), 0);
    (void)user;
}

TEST(AssistantKeyRemovalAsync, ReadinessFromAnotherThreadResumesTheWaiter) {
    ManualMainExecutor main;
    auto gate = std::make_shared<ApplicationWorkGate>();
    const auto user = prepare(*gate, Kind::readiness);
    // The root is claimed before the removal is prepared, so the second thread has every lease it
    // needs to end this user.
    const auto root = gate->claimAssistantAdmission(user, user.admission());
    const auto removal = prepare(*gate, Kind::credentialRemoval);
    std::optional<Outcome> ended;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            const CancellationToken token;
            // There is no catch here: a failed wait would leave `ended` empty, and the checks
            // after the thread would report it.
            co_await waitForAssistantKeyRemovalReady(gate, removal, token);
            ended = ok;
        },
        asio::detached);
    main.runUntilIdle();
    std::thread([&] { endClaimed(*gate, user, root); }).join();
    // The other thread has already been joined, but the coroutine resumes only when the executor
    // is driven on this thread, so it is run until the result appears.
    EXPECT_TRUE(main.runUntil([&] { return ended.has_value(); }));
    EXPECT_EQ(ended, ok);
}

TEST(AssistantKeyRemovalAsync, AnAlreadyCancelledTokenFailsAtOnce) {
    ManualMainExecutor main;
    auto gate = std::make_shared<ApplicationWorkGate>();
    const auto removal = prepare(*gate, Kind::credentialRemoval);
    CancellationToken token;
    token.cancel();
    std::optional<Outcome> ended;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            try {
                // No key user is live, so the removal would be ready at once; the cancelled token
                // takes precedence over that readiness.
                co_await waitForAssistantKeyRemovalReady(gate, removal, token);
                ended = ok;
            } catch (...) {
                ended = outcomeOfException(std::current_exception());
            }
        },
        asio::detached);
    main.runUntilIdle();
    EXPECT_EQ(ended, cancelled());
}

} // namespace
} // namespace nimbra::assistantkeyremovaltest

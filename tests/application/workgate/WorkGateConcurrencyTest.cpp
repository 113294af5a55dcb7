/*
 * Exercises the gate's coroutine waits and its behaviour under real threads. The WorkGateAsync
 * tests reserve an update while a lease is still out, park a coroutine in awaitUpdateSettlement,
 * and then finish the lease or cancel the token to see where and how often the waiter resumes; one
 * of them covers the awaitable withContinuation instead. ManualMainExecutor makes the order of
 * steps exact on one thread, while a thread pool with a strand brings in a second thread. The
 * WorkGateConcurrency tests call a shared gate from several threads and check totals after joining
 * them, since the interleaving itself cannot be predicted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/workgate/WorkGateTestSupport.hpp"
#include "application/workgate/ApplicationWorkGateAsync.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra::workgateconcurrencytest {
namespace {

using namespace workgatetest;

namespace asio = boost::asio;

TEST(WorkGateAsync, SettlementIsResumedByPostNeverInline) {
    ManualMainExecutor main;
    auto gate = std::make_shared<ApplicationWorkGate>();
    // The lease is taken before the update is reserved, so the settlement stays open until this
    // lease is finished.
    const auto lease = gate->admitRoot(ApplicationActivity::assistant);
    const auto reservation = gate->reserveUpdate(UpdateOperationID::make());
    std::optional<UpdateSettlement> settlement;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            const CancellationToken token;
            settlement = co_await awaitUpdateSettlement(gate, reservation, token);
        },
        asio::detached);
    // Runs the coroutine up to its suspension. The waiter count of 1 proves that it is parked,
    // without which the later check for no inline resume would mean nothing.
    main.runUntilIdle();
    EXPECT_EQ(gate->snapshot().settlementWaiterCount, 1);
    gate->finish(lease);
    EXPECT_FALSE(settlement.has_value()); // the finishing call did not run the waiter
    // The resumption was queued on the main executor by finish, so it takes this second run to
    // deliver the settlement.
    main.runUntilIdle();
    // ASSERT stops the test here if the waiter never resumed, since the next lines dereference the
    // optional.
    ASSERT_TRUE(settlement.has_value());
    EXPECT_TRUE(settlement->isSettled());
    EXPECT_EQ(settlement->operation, reservation.operation());
}

TEST(WorkGateAsync, AWaiterResumedFromAnotherThreadRunsOnItsOwnStrand) {
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool);
    auto gate = std::make_shared<ApplicationWorkGate>();
    const auto lease = gate->admitRoot(ApplicationActivity::storageMutation);
    const auto reservation = gate->reserveUpdate(UpdateOperationID::make());
    // Carries two facts out of the coroutine: whether it ran on its strand, and on which thread.
    // The promise also publishes them to the test thread without further locking.
    std::promise<std::pair<bool, std::thread::id>> resumed;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            const CancellationToken token;
            (void)co_await awaitUpdateSettlement(gate, reservation, token);
            resumed.set_value({strand.running_in_this_thread(), std::this_thread::get_id()});
        },
        asio::detached);
    // The coroutine starts on a pool thread at an unknown time, so the test polls until the waiter
    // is registered. Finishing the lease earlier could settle the update before anyone waits, and
    // no resumption from another thread would be tested.
    ASSERT_TRUE(eventually([&] { return gate->snapshot().settlementWaiterCount == 1; }));
    std::thread::id finisher;
    // A separate thread finishes the lease, and its id is recorded for comparison. Joining it at
    // once makes finisher readable here without a race.
    std::thread([&] {
        finisher = std::this_thread::get_id();
        gate->finish(lease);
    }).join();
    auto future = resumed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [onStrand, thread] = future.get();
    EXPECT_TRUE(onStrand);
    // The pool's threads were running for the finisher's whole life, so its id cannot be a reused
    // copy of one of theirs. Equal ids would mean the waiter ran inside finish.
    EXPECT_NE(thread, finisher);
    pool.join();
}

TEST(WorkGateAsync, CancellationFromAnotherThreadEndsTheWaitOnce) {
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool);
    auto gate = std::make_shared<ApplicationWorkGate>();
    const auto lease = gate->admitRoot(ApplicationActivity::assistant);
    const auto reservation = gate->reserveUpdate(UpdateOperationID::make());
    CancellationToken token;
    // Counts how often the wait ends, by settlement or by cancellation. It is atomic because a
    // pool thread writes it and the test thread reads it.
    std::atomic<int> ends{0};
    std::promise<bool> cancelled;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            try {
                (void)co_await awaitUpdateSettlement(gate, reservation, token);
                // Reaching this line means the wait settled in place of being cancelled. Passing
                // false makes the check on the future fail without leaving the test to time out.
                ++ends;
                cancelled.set_value(false);
            } catch (const CancellationError&) {
                ++ends;
                cancelled.set_value(strand.running_in_this_thread());
            }
        },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return gate->snapshot().settlementWaiterCount == 1; }));
    // The lease is still out at this point, so cancellation is what ends the wait.
    std::thread([&] { token.cancel(); }).join();
    auto future = cancelled.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get()); // cancelled, and resumed on its strand
    EXPECT_EQ(gate->snapshot().settlementWaiterCount, 0);
    // This would settle the update, but the cancelled waiter has already left the gate, as the
    // count of 0 shows.
    gate->finish(lease); // nothing left to resume
    // Joining the pool first lets any resumption queued by the finish above run, so a second
    // ending would show in the counter.
    pool.join();
    EXPECT_EQ(ends.load(), 1);
}

TEST(WorkGateAsync, AnAlreadyCancelledWaitEndsAtOnce) {
    ManualMainExecutor main;
    auto gate = std::make_shared<ApplicationWorkGate>();
    const auto lease = gate->admitRoot(ApplicationActivity::assistant);
    const auto reservation = gate->reserveUpdate(UpdateOperationID::make());
    CancellationToken token;
    // The token is cancelled before the coroutine starts. As the lease is still out, the wait has
    // to notice the cancelled token by itself instead of being woken or settled.
    token.cancel();
    bool cancelled = false;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            try {
                (void)co_await awaitUpdateSettlement(gate, reservation, token);
            } catch (const CancellationError&) {
                cancelled = true;
            }
        },
        asio::detached);
    main.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(gate->snapshot().settlementWaiterCount, 0);
    gate->finish(lease);
}

TEST(WorkGateAsync, AwaitableContinuationIsReturnedOnEveryPath) {
    ManualMainExecutor main;
    auto gate = std::make_shared<ApplicationWorkGate>();
    // The root stays out for the whole test and accounts for one lease, so a count of 2 inside a
    // body means one continuation and a count of 1 afterwards means both were returned.
    const auto root = gate->admitRoot(ApplicationActivity::contextRead);
    std::optional<int> value;
    bool failed = false;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            value = co_await withContinuation(gate, root, [&](const ApplicationWorkContext& work) -> asio::awaitable<int> {
                EXPECT_EQ(work.current->rootID(), root.id());
                // Suspends and resumes through the executor, so the next check shows that the
                // continuation lease is held across a suspension and not just until the first
                // co_await.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                EXPECT_EQ(leaseCount(*gate), 2);
                co_return 42;
            });
            try {
                co_await withContinuation(gate, root, [](const ApplicationWorkContext&) -> asio::awaitable<void> {
                    // The co_return after the throw is never reached, but it makes the lambda a
                    // coroutine. Without it the exception would leave the plain call before an
                    // awaitable existed, and the path under test would be skipped.
                    throw std::runtime_error("store failed");
                    co_return;
                });
            } catch (const std::runtime_error&) {
                failed = true;
            }
        },
        asio::detached);
    main.runUntilIdle();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(failed);
    EXPECT_EQ(leaseCount(*gate), 1);
    gate->finish(root);
}

// A claim and a revocation of one admission race: exactly one wins.
TEST(WorkGateConcurrency, ClaimAndRevocationRaceHasOneWinner) {
    ApplicationWorkGate gate;
    // Repeats the race on one gate, so a lease or identity left over from a round would show in
    // the later lease counts.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::pair<ApplicationCommandID, PrimaryAdmission>> admissions;
        for (int i = 0; i < 100; ++i) {
            const auto identity = ApplicationCommandID::make();
            admissions.emplace_back(identity, gate.preparePrimary(ApplicationActivity::settings, identity));
        }
        std::atomic<int> claims{0};
        std::atomic<int> revocations{0};
        std::thread claimer([&] {
            for (const auto& [identity, admission] : admissions) {
                try {
                    // The claimed root is finished at once. Counting comes after both calls, so an
                    // admission lost to the revoker throws past the increment and is counted by
                    // that side alone.
                    gate.finish(gate.claimPrimary(admission, ApplicationActivity::settings, identity));
                    ++claims;
                } catch (const ApplicationWorkGateError& e) {
                    EXPECT_EQ(e, ApplicationWorkGateError(GateCode::invalidPrimaryAdmission));
                }
            }
        });
        std::thread revoker([&] {
            // Walks the list backwards while the claimer walks forwards, so the two threads tend
            // to meet on the same admissions somewhere in between. A lost revocation does not
            // throw but returns another result.
            for (auto it = admissions.rbegin(); it != admissions.rend(); ++it) {
                if (gate.revokeUnclaimedPrimary(it->second) == PrimaryAdmissionRevocation::revoked) ++revocations;
            }
        });
        claimer.join();
        revoker.join();
        // With 100 admissions, a sum above 100 would mean one was both claimed and revoked, and a
        // sum below it that one was lost to both sides.
        EXPECT_EQ(claims + revocations, 100);
        EXPECT_EQ(leaseCount(gate), 0);
    }
}

// Many threads admitting, continuing, finishing, revoking, reserving and
// writing at once; the gate must end empty and consistent.
TEST(WorkGateConcurrency, StressEndsWithAnEmptyGate) {
    ApplicationWorkGate gate;
    const auto worker = [&](int seed) {
        for (int i = 0; i < 400; ++i) {
            try {
                // The seed shifts the sequence so that threads start on different operations. Over
                // 400 steps each thread runs each case 80 times.
                switch ((i + seed) % 5) {
                case 0: {
                    const auto root = gate.admitRoot(ApplicationActivity::exportFile);
                    const auto more = gate.retainContinuation(root);
                    gate.finish(root);
                    gate.finish(more);
                    break;
                }
                case 1: {
                    const auto identity = ApplicationCommandID::make();
                    const auto admission = gate.preparePrimary(ApplicationActivity::storageMutation, identity);
                    // Values of i that reach this case lie five apart and so alternate between
                    // even and odd, which gives 40 claims and 40 revocations per thread.
                    if (i % 2 == 0) {
                        const auto root = gate.claimPrimary(admission, ApplicationActivity::storageMutation, identity);
                        const auto write = gate.acceptWrite(root);
                        gate.markWrite(write, AcceptedWriteState::outcomeUnknown, root);
                        gate.resolveWrite(write, AcceptedWriteResolution::repositoryAcknowledged, root);
                        gate.finish(root);
                    } else {
                        EXPECT_EQ(gate.revokeUnclaimedPrimary(admission), PrimaryAdmissionRevocation::revoked);
                    }
                    break;
                }
                case 2: {
                    const auto r = gate.prepareCaptureReservation(CaptureReservationKind::storage,
                                                                  ApplicationCommandID::make());
                    const auto root = gate.claimCaptureAdmission(r, r.admission());
                    // The credit takes the place of the first core lease and authorises the write
                    // below. From here on the credit is finished, not the lease it replaced, and
                    // core().back() is the second of the two core leases.
                    const auto credit = gate.replaceCaptureCredit(r.core().front());
                    const auto write = gate.acceptCaptureWrite(r, credit);
                    gate.resolveWrite(write, AcceptedWriteResolution::repositoryAcknowledged, credit);
                    // The reservation is closed while its root, credit and remaining core lease
                    // are still out, so it drains through the three finishes that follow.
                    gate.closeCaptureReservation(r);
                    gate.finish(root);
                    gate.finish(credit);
                    gate.finish(r.core().back());
                    break;
                }
                case 3: {
                    const auto editor = gate.registerEditor(ApplicationEditorPurpose::assistantDraft, true);
                    // The editor starts dirty at revision 0. The call returns the new revision,
                    // which unregisterEditor needs to match the current state.
                    const auto revision = gate.setEditorDirty(editor, false, 0);
                    gate.unregisterEditor(editor, revision);
                    break;
                }
                case 4: {
                    const auto r = gate.prepareCaptureReservation(CaptureReservationKind::observation,
                                                                  ApplicationCommandID::make());
                    EXPECT_EQ(gate.revokeCaptureAdmission(r, r.admission(), true), PrimaryAdmissionRevocation::revoked);
                    // Here the one native lease goes back before the close, the reverse of case 2,
                    // so both orders run under load.
                    gate.finish(r.native().front());
                    gate.closeCaptureReservation(r);
                    (void)gate.snapshot();
                    break;
                }
                }
            } catch (const ApplicationWorkGateError& e) {
                // 8 threads hold at most 4 leases, 1 editor and 1 write each:
                // far below every limit, so nothing may be refused.
                ADD_FAILURE() << e.description();
            }
        }
    };
    std::vector<std::thread> threads;
    // Each thread gets its own copy of the worker, but the copies hold a reference to the same
    // gate. The joins below must come before the snapshot.
    for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
    for (auto& thread : threads) thread.join();

    const auto snap = gate.snapshot();
    EXPECT_TRUE(snap.activeLeaseIDs.empty());
    EXPECT_TRUE(snap.editorPresence.empty());
    EXPECT_TRUE(snap.unresolvedWrites.empty());
    EXPECT_TRUE(snap.activePrimaryCommandIDs.empty());
    // Empty means empty: the full limits are available again.
    const auto big = gate.prepareCaptureReservation(CaptureReservationKind::session, ApplicationCommandID::make());
    EXPECT_EQ(leaseCount(gate), 38);
    EXPECT_EQ(gate.revokeCaptureAdmission(big, big.admission(), true), PrimaryAdmissionRevocation::revoked);
    gate.closeCaptureReservation(big);
    for (const auto& l : big.core()) gate.finish(l);
    for (const auto& l : big.native()) gate.finish(l);
    EXPECT_EQ(leaseCount(gate), 0);
}

} // namespace
} // namespace nimbra::workgateconcurrencytest

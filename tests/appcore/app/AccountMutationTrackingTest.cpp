// The account and quit work sets: which waiters an end resumes and in what
// order, the wait that returns at once, the wait that does not look again,
// and the registration guard on each way out of a unit of work.

#include "appcore/app/AccountMutationTracking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::trackingtest {
namespace {

using Scope = AccountMutationTracking::Scope;

// Picks which of the two waits a helper awaits. There is no matching choice for work:
// `Scope::account` counts for the account set alone and `Scope::accountAndQuit` for both, so no
// test here has work that holds up quit but not the account set.
enum class SetKind { account, quit };

class AccountMutationTrackingTest : public ::testing::Test {
protected:
    // Parks a waiter on one set; it appends `name` to `resumed` once it returns.
    void wait(SetKind set, std::string name) {
        // The captures live in the closure, not in the coroutine frame. `co_spawn` is therefore
        // handed the closure itself and keeps it until the coroutine ends; spawning the result of
        // calling a local closure would leave `name` dangling once this method returns.
        auto body = [this, set, name]() -> boost::asio::awaitable<void> {
            if (set == SetKind::account) {
                co_await tracking.waitForAccountMutations();
            } else {
                co_await tracking.waitForOrdinaryQuitMutations();
            }
            resumed.push_back(name);
        };
        boost::asio::co_spawn(main.executor(), std::move(body), boost::asio::detached);
        // Runs the coroutine up to its wait, so the waiter is parked before this method returns
        // and the order of calls is the order of arrival. If the set is already empty, `name` is
        // in `resumed` by then.
        main.runUntilIdle();
    }

    // Declared ahead of `tracking` so that it is destroyed after it: the waiters' coroutines run
    // on this executor, and a tracking that goes away still lets go of those parked on it.
    ManualMainExecutor main;
    AccountMutationTracking tracking;
    // Grows for the whole test, so a test that goes through several rounds clears it at the start
    // of each.
    std::vector<std::string> resumed;
};

TEST_F(AccountMutationTrackingTest, AWaitOnAnEmptySetReturnsWithoutSuspending) {
    // Whether the wait returned before a turn queued just ahead of it: it
    // can only have if it never suspended.
    const auto returnsAtOnce = [this](SetKind set) {
        // Shared: a wait that does suspend outlives this call.
        struct Turns {
            bool otherTurnRan = false;
            bool atOnce = false;
        };
        auto turns = std::make_shared<Turns>();
        auto body = [this, set, turns]() -> boost::asio::awaitable<void> {
            // `post` never runs its handler inline, so this turn can run only once the coroutine
            // gives up the executor. With an empty set the wait returns first, `otherTurnRan` is
            // still false and `atOnce` becomes true. With open work the coroutine parks, the turn
            // runs, and `atOnce` stays false even after a later resumption.
            boost::asio::post(main.executor(), [turns] { turns->otherTurnRan = true; });
            if (set == SetKind::account) {
                co_await tracking.waitForAccountMutations();
            } else {
                co_await tracking.waitForOrdinaryQuitMutations();
            }
            turns->atOnce = !turns->otherTurnRan;
        };
        boost::asio::co_spawn(main.executor(), body, boost::asio::detached);
        main.runUntilIdle();
        return turns->atOnce;
    };
    EXPECT_TRUE(returnsAtOnce(SetKind::account));
    EXPECT_TRUE(returnsAtOnce(SetKind::quit));
    // Work that counts for the account set only leaves the quit set empty.
    auto capture = tracking.begin("performSessionStart", Scope::account);
    EXPECT_TRUE(returnsAtOnce(SetKind::quit));
    EXPECT_EQ(tracking.quitWaiterCount(), 0u);
    // Unlike the calls before it, this one leaves its coroutine parked, which is the one waiter
    // counted next. It must be drained by ending `capture`.
    EXPECT_FALSE(returnsAtOnce(SetKind::account));
    EXPECT_EQ(tracking.accountWaiterCount(), 1u);
    capture.end();
    main.runUntilIdle();
    EXPECT_EQ(tracking.accountWaiterCount(), 0u);
}

// Each row registers work, parks waiters, then ends work one id at a time;
// after each end it expects exactly the waiters named to have resumed so far.
struct EndRow {
    const char* name;
    // Operation names double as keys when the ends are looked up, so they must be unique within a
    // row.
    std::vector<std::pair<std::string, Scope>> work;
    std::vector<std::pair<SetKind, std::string>> waiters; // in arrival order
    // Each expected list is the whole of `resumed` up to that point, not just what this end added.
    std::vector<std::pair<std::string, std::vector<std::string>>> ends; // work ended → resumed so far
};

// The third row parks "quit" first yet expects "update", "signOut", "quit": arrival order holds
// only within one set, and the account set goes first whatever the order of arrival. The rows
// share one tracking, so each has to leave both sets empty for the next.
TEST_F(AccountMutationTrackingTest, EndsResumeTheWaitersOfTheSetsTheyEmpty) {
    const std::vector<EndRow> rows = {
        {"two account waiters, oldest first, by the end that empties the set",
         {{"refreshHistory", Scope::accountAndQuit}, {"performSessionStop", Scope::account}},
         {{SetKind::account, "first"}, {SetKind::account, "second"}},
         {{"refreshHistory", {}}, {"performSessionStop", {"first", "second"}}}},
        {"a capture command holds up sign-out but not quit",
         {{"performSessionStart", Scope::account}, {"saveNotes", Scope::accountAndQuit}},
         {{SetKind::account, "signOut"}, {SetKind::quit, "quit"}},
         {{"saveNotes", {"quit"}}, {"performSessionStart", {"quit", "signOut"}}}},
        {"one end emptying both sets resumes account waiters before quit waiters",
         {{"export", Scope::accountAndQuit}},
         {{SetKind::quit, "quit"}, {SetKind::account, "update"}, {SetKind::account, "signOut"}},
         {{"export", {"update", "signOut", "quit"}}}},
        {"ending work in another order changes nothing but the moment",
         {{"deleteSession", Scope::accountAndQuit}, {"prepareSessionMutation", Scope::accountAndQuit}},
         {{SetKind::quit, "quit"}},
         {{"prepareSessionMutation", {}}, {"deleteSession", {"quit"}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resumed.clear();
        std::map<std::string, AccountMutationTracking::Registration> open;
        // The map keeps the guards alive; a guard dropped here would end its work before any
        // waiter had parked. A repeated name would do just that, since `emplace` discards the
        // second guard.
        for (const auto& [operation, scope] : row.work) open.emplace(operation, tracking.begin(operation, scope));
        for (const auto& [set, name] : row.waiters) wait(set, name);
        EXPECT_TRUE(resumed.empty());
        // In the second row, ending "saveNotes" empties the quit set while "performSessionStart"
        // still holds the account set, so only "quit" has resumed. Ending "performSessionStart"
        // then adds "signOut".
        for (const auto& [operation, expected] : row.ends) {
            // Ends the work through its id, not through the guard, so the guard in `open` is later
            // destroyed with its work already gone.
            tracking.endAccountMutation(open.at(operation).id());
            main.runUntilIdle();
            EXPECT_EQ(resumed, expected) << "after ending " << operation;
        }
        EXPECT_FALSE(tracking.hasAccountWork());
        EXPECT_EQ(tracking.accountWaiterCount(), 0u);
        EXPECT_EQ(tracking.quitWaiterCount(), 0u);
    }
}

TEST_F(AccountMutationTrackingTest, ResumingOnlySchedulesTheWaiter) {
    auto work = tracking.begin("saveNotes", Scope::accountAndQuit);
    wait(SetKind::account, "signOut");
    bool resumedInsideEnd = false;
    // The end has to happen inside a turn of the executor, with `resumed` read before that turn is
    // over. A waiter resumed inline would already have added its name by then.
    boost::asio::post(main.executor(), [&] {
        work.end();
        resumedInsideEnd = !resumed.empty();
    });
    main.runUntilIdle();
    EXPECT_FALSE(resumedInsideEnd);
    EXPECT_EQ(resumed, std::vector<std::string>{"signOut"});
}

TEST_F(AccountMutationTrackingTest, EndingAnUnknownIdentifierChangesNeitherSet) {
    auto capture = tracking.begin("performCaptureControl", Scope::account);
    auto refresh = tracking.begin("refreshHistory", Scope::accountAndQuit);
    wait(SetKind::account, "signOut");
    wait(SetKind::quit, "quit");
    // Compared as a whole list later, so a changed entry or order would show as well as a changed
    // count.
    const auto before = tracking.openAccountWork();
    tracking.endAccountMutation(UUID::random());
    main.runUntilIdle();
    EXPECT_EQ(tracking.openAccountWork(), before);
    EXPECT_EQ(tracking.openQuitWork().size(), 1u);
    EXPECT_TRUE(resumed.empty());
    // An id ended twice: the second end is like an unknown one.
    const UUID refreshID = refresh.id();
    // Empties the quit set only: `capture` still holds the account set, so "signOut" stays parked
    // to the end of the test.
    refresh.end();
    main.runUntilIdle();
    EXPECT_EQ(resumed, std::vector<std::string>{"quit"});
    tracking.endAccountMutation(refreshID);
    main.runUntilIdle();
    EXPECT_EQ(resumed, std::vector<std::string>{"quit"});
    EXPECT_TRUE(capture.isOpen());
}

TEST_F(AccountMutationTrackingTest, AResumedWaiterDoesNotLookAgain) {
    auto first = tracking.begin("refreshHistory", Scope::accountAndQuit);
    wait(SetKind::account, "signOut");
    wait(SetKind::quit, "quit");
    // The sets empty, and new work arrives before the waiters get to run.
    std::optional<AccountMutationTracking::Registration> later;
    // Both steps share one turn, so the waiters are scheduled by the end but cannot run until
    // "saveNotes" is open. A waiter that checked its set again would park once more and `resumed`
    // would stay empty.
    boost::asio::post(main.executor(), [&] {
        first.end();
        // Stored outside the lambda because a guard local to it would end "saveNotes" with the
        // turn.
        later.emplace(tracking.begin("saveNotes", Scope::accountAndQuit));
    });
    main.runUntilIdle();
    EXPECT_EQ(resumed, (std::vector<std::string>{"signOut", "quit"}));
    // The waits have returned although work is open, so a caller may not take a returned wait as
    // proof that the set is still empty.
    EXPECT_TRUE(tracking.hasQuitWork());
}

TEST_F(AccountMutationTrackingTest, OpenWorkIsListedWithItsOperationInRegistrationOrder) {
    auto capture = tracking.begin("performSessionStart", Scope::account);
    auto refresh = tracking.begin("refreshHistory", Scope::accountAndQuit);
    auto save = tracking.begin("saveNotes", Scope::accountAndQuit);
    EXPECT_NE(capture.id(), refresh.id());
    EXPECT_EQ(refresh.operation(), "refreshHistory");
    const auto account = tracking.openAccountWork();
    ASSERT_EQ(account.size(), 3u);
    EXPECT_EQ(account[0], (AccountMutationTracking::OpenWork{capture.id(), "performSessionStart", Scope::account}));
    EXPECT_EQ(AccountMutationTracking::describe(account), "performSessionStart,refreshHistory,saveNotes");
    EXPECT_EQ(AccountMutationTracking::describe(tracking.openQuitWork()), "refreshHistory,saveNotes");
    refresh.end();
    EXPECT_FALSE(refresh.isOpen());
    // Removing the middle entry leaves the others in their order.
    EXPECT_EQ(AccountMutationTracking::describe(tracking.openAccountWork()), "performSessionStart,saveNotes");
    save.end();
    EXPECT_FALSE(tracking.hasQuitWork());
    EXPECT_TRUE(tracking.hasAccountWork());
    EXPECT_EQ(AccountMutationTracking::describe(tracking.openQuitWork()), "none");
}

// ---- The registration guard ---------------------------------------------------------

TEST_F(AccountMutationTrackingTest, TheGuardEndsItsWorkOnEveryWayOut) {
    // A normal return and an exception, each after a wait.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failure" : "success");
        resumed.clear();
        // The coroutine captures a copy, and resuming this one wakes it, so copies share one
        // state.
        OneShot<> proceed;
        auto body = [this, fails, proceed]() -> boost::asio::awaitable<void> {
            // The guard needs a name: a discarded temporary would end the work at the semicolon,
            // before the wait.
            const auto work = tracking.begin("saveNotes", Scope::accountAndQuit);
            co_await proceed.wait();
            if (fails) throw std::runtime_error("save failed");
        };
        std::exception_ptr failure;
        boost::asio::co_spawn(main.executor(), body, [&](std::exception_ptr e) { failure = e; });
        main.runUntilIdle();
        // Parked only after the coroutine has registered its work; with the set still empty this
        // wait would return at once.
        wait(SetKind::quit, "quit");
        EXPECT_TRUE(resumed.empty());
        proceed.resume();
        main.runUntilIdle();
        // The handler receives a null pointer after a normal return, so `failure` is set only in
        // the throwing round.
        EXPECT_EQ(failure != nullptr, fails);
        EXPECT_FALSE(tracking.hasAccountWork());
        EXPECT_EQ(resumed, std::vector<std::string>{"quit"});
    }

    // Cancellation: the parked await ends with an error and unwinds.
    resumed.clear();
    OneShot<> never;
    boost::asio::cancellation_signal cancel;
    auto cancelled = [this, never]() -> boost::asio::awaitable<void> {
        const auto work = tracking.begin("export", Scope::accountAndQuit);
        co_await never.wait();
    };
    // The slot travels with the completion token, which is how `co_spawn` links the signal to the
    // coroutine. `detached` drops the resulting exception, leaving the ended work as the visible
    // effect.
    boost::asio::co_spawn(main.executor(), cancelled,
                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    main.runUntilIdle();
    wait(SetKind::quit, "quit");
    EXPECT_TRUE(resumed.empty());
    // Terminal is the kind of cancellation a spawned coroutine accepts by default.
    cancel.emit(boost::asio::cancellation_type::terminal);
    main.runUntilIdle();
    EXPECT_FALSE(tracking.hasAccountWork());
    EXPECT_EQ(resumed, std::vector<std::string>{"quit"});
}

TEST_F(AccountMutationTrackingTest, TheGuardEndsItsWorkWhenItsCoroutineIsDestroyedUnresumed) {
    {
        // A coroutine parked on a timer of an executor that is destroyed
        // before the timer fires: its frame goes without resuming.
        ManualMainExecutor doomed;
        auto body = [this, &doomed]() -> boost::asio::awaitable<void> {
            const auto work = tracking.begin("refreshHistory", Scope::accountAndQuit);
            boost::asio::steady_timer later(doomed.context(), std::chrono::hours(1));
            co_await later.async_wait(boost::asio::use_awaitable);
        };
        boost::asio::co_spawn(doomed.executor(), body, boost::asio::detached);
        // Returns with the timer still pending, so the frame is parked with its guard open.
        doomed.runUntilIdle();
        EXPECT_EQ(AccountMutationTracking::describe(tracking.openAccountWork()), "refreshHistory");
        // This waiter runs on the fixture's executor, not on `doomed`, and so survives the end of
        // the block.
        wait(SetKind::account, "signOut");
    }
    // Checked before `main` runs again: the work ended while `doomed` was being destroyed, and
    // only the waiter's resumption still needs a turn.
    EXPECT_FALSE(tracking.hasAccountWork());
    main.runUntilIdle();
    EXPECT_EQ(resumed, std::vector<std::string>{"signOut"});
}

TEST_F(AccountMutationTrackingTest, AMovedGuardEndsOnceAndAGuardMayOutliveItsTracking) {
    auto work = tracking.begin("prepareSessionMutation", Scope::accountAndQuit);
    AccountMutationTracking::Registration binding = std::move(work);
    work.end(); // the moved-from guard holds nothing
    EXPECT_TRUE(binding.isOpen());
    // Assigning over an open guard ends what it held.
    binding = tracking.begin("deleteSession", Scope::accountAndQuit);
    EXPECT_EQ(AccountMutationTracking::describe(tracking.openAccountWork()), "deleteSession");

    AccountMutationTracking::Registration orphan;
    {
        AccountMutationTracking shortLived;
        orphan = shortLived.begin("export", Scope::account);
        EXPECT_TRUE(orphan.isOpen());
    }
    // `isOpen()` depends on the tracking still existing, not only on whether `end()` was called.
    EXPECT_FALSE(orphan.isOpen());
    orphan.end(); // nothing left to end
}

TEST_F(AccountMutationTrackingTest, WaitersStillParkedWhenTheTrackingGoesAreLetGo) {
    std::vector<std::string> released;
    auto shortLived = std::make_unique<AccountMutationTracking>();
    // Outlives the tracking: its end then finds nothing.
    auto work = shortLived->begin("saveNotes", Scope::accountAndQuit);
    for (const SetKind set : {SetKind::account, SetKind::quit}) {
        // Captures the pointer by reference and follows it only to start the wait; after resuming,
        // the body touches `released` alone.
        auto body = [&shortLived, &released, set]() -> boost::asio::awaitable<void> {
            if (set == SetKind::account) {
                co_await shortLived->waitForAccountMutations();
                released.push_back("account");
            } else {
                co_await shortLived->waitForOrdinaryQuitMutations();
                released.push_back("quit");
            }
        };
        boost::asio::co_spawn(main.executor(), body, boost::asio::detached);
    }
    // Both coroutines must reach their waits before the reset, or they would follow an empty
    // pointer.
    main.runUntilIdle();
    EXPECT_TRUE(released.empty());
    // Lets the waiters go with "saveNotes" never ended, so here too a returned wait does not mean
    // the work finished. They still need the next run of `main` to resume, account before quit.
    shortLived.reset();
    main.runUntilIdle();
    EXPECT_EQ(released, (std::vector<std::string>{"account", "quit"}));
    EXPECT_FALSE(work.isOpen());
    work.end();
}

} // namespace
} // namespace nimbra::trackingtest

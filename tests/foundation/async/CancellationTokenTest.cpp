#include "foundation/async/CancellationToken.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

TEST(CancellationToken, HandlerRunsExactlyOnceWhenManyThreadsCancel) {
    for (int round = 0; round < 50; ++round) {
        CancellationToken token;
        std::atomic<int> runs{0};
        auto registration = token.onCancel([&] { ++runs; });
        std::atomic<bool> go{false};
        std::vector<std::thread> cancellers;
        for (int i = 0; i < 4; ++i) {
            cancellers.emplace_back([&, copy = token] {
                while (!go.load()) std::this_thread::yield();
                copy.cancel();
            });
        }
        go = true;
        for (auto& t : cancellers) t.join();
        EXPECT_TRUE(token.isCancelled());
        EXPECT_EQ(runs.load(), 1);
    }
}

TEST(CancellationToken, HandlerRegisteredAfterCancelRunsBeforeOnCancelReturns) {
    CancellationToken token;
    token.cancel();
    int runs = 0;
    auto registration = token.onCancel([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    token.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(CancellationToken, RemovedOrDestroyedRegistrationNeverRuns) {
    CancellationToken token;
    int removedRuns = 0, destroyedRuns = 0, keptRuns = 0;
    auto removed = token.onCancel([&] { ++removedRuns; });
    { auto destroyed = token.onCancel([&] { ++destroyedRuns; }); }
    auto kept = token.onCancel([&] { ++keptRuns; });
    removed.remove();
    EXPECT_FALSE(removed.isActive());
    token.cancel();
    EXPECT_EQ(removedRuns, 0);
    EXPECT_EQ(destroyedRuns, 0);
    EXPECT_EQ(keptRuns, 1);
}

// A handler runs with no lock of the token held: it may register, remove and
// cancel again on the same token without deadlocking.
TEST(CancellationToken, HandlerMayUseTheTokenItRunsFor) {
    CancellationToken token;
    int nestedRuns = 0;
    CancellationRegistration nested;
    CancellationRegistration other = token.onCancel([] {});
    auto outer = token.onCancel([&] {
        token.cancel();
        other.remove();
        nested = token.onCancel([&] { ++nestedRuns; });
    });
    token.cancel();
    EXPECT_EQ(nestedRuns, 1);
}

TEST(CancellationToken, CopiesShareOneStateAndThrowIfCancelledReportsIt) {
    CancellationToken token;
    const CancellationToken copy = token;
    EXPECT_TRUE(copy == token);
    EXPECT_FALSE(CancellationToken() == token);
    EXPECT_NO_THROW(copy.throwIfCancelled());
    token.cancel();
    EXPECT_TRUE(copy.isCancelled());
    EXPECT_THROW(copy.throwIfCancelled(), CancellationError);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken sibling = parent.child();
    int childRuns = 0;
    auto registration = child.onCancel([&] { ++childRuns; });

    sibling.cancel();
    EXPECT_FALSE(parent.isCancelled());
    EXPECT_FALSE(child.isCancelled());

    parent.cancel();
    EXPECT_TRUE(child.isCancelled());
    EXPECT_EQ(childRuns, 1);

    CancellationToken late = parent.child();
    EXPECT_TRUE(late.isCancelled());
}

// Removal waits for a handler that is running on another thread, so whatever
// the handler touches may be destroyed once removal returns.
TEST(CancellationToken, RemovalWaitsForAHandlerRunningOnAnotherThread) {
    for (int round = 0; round < 20; ++round) {
        CancellationToken token;
        std::atomic<bool> started{false}, release{false}, finished{false};
        auto registration = token.onCancel([&] {
            started = true;
            while (!release.load()) std::this_thread::yield();
            finished = true;
        });
        std::thread canceller([&] { token.cancel(); });
        while (!started.load()) std::this_thread::yield();

        std::atomic<bool> finishedWhenRemoved{false};
        std::thread remover([&] {
            registration.remove();
            finishedWhenRemoved = finished.load();
        });
        for (int i = 0; i < 100; ++i) std::this_thread::yield(); // let the remover reach remove()
        release = true;
        remover.join();
        canceller.join();
        EXPECT_TRUE(finishedWhenRemoved.load());
    }
}

} // namespace
} // namespace nimbra

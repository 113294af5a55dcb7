#include "foundation/async/CancellationToken.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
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

namespace nimbra {
namespace {

// A helper that keeps its own child locally and hands out a grandchild.
CancellationToken operationToken(const CancellationToken& root) {
    auto op = root.child();
    return op.child();
}

// However the line of descent was made, a root's cancel reaches the
// youngest descendant, even when every intermediate token is gone.
TEST(CancellationToken, RootCancelReachesDescendantsWhoseAncestorsAreGone) {
    struct Shape {
        const char* name;
        CancellationToken (*descend)(const CancellationToken&);
    };
    const std::vector<Shape> shapes = {
        {"root.child()", [](const CancellationToken& r) { return r.child(); }},
        {"root.child().child()", [](const CancellationToken& r) { return r.child().child(); }},
        {"local child hands out its child", operationToken},
        {"five generations", [](const CancellationToken& r) { return r.child().child().child().child().child(); }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        CancellationToken root;
        CancellationToken descendant = shape.descend(root);
        int runs = 0;
        auto registration = descendant.onCancel([&] { ++runs; });
        EXPECT_FALSE(descendant.isCancelled());
        root.cancel();
        EXPECT_TRUE(descendant.isCancelled());
        EXPECT_EQ(runs, 1);
    }
}

// Cancelling a descendant reaches neither its ancestors nor its siblings.
TEST(CancellationToken, DescendantCancelStaysBelow) {
    CancellationToken root;
    CancellationToken middle = root.child();
    CancellationToken left = middle.child(), right = middle.child();
    left.cancel();
    EXPECT_FALSE(root.isCancelled());
    EXPECT_FALSE(middle.isCancelled());
    EXPECT_FALSE(right.isCancelled());
    middle.cancel();
    EXPECT_TRUE(right.isCancelled());
    EXPECT_FALSE(root.isCancelled());
}

// Dropping a child never waits for its handlers, even while another thread's
// parent cancel is running one that needs the lock the dropper holds.
TEST(CancellationToken, DroppingAChildNeverWaitsForARunningHandler) {
    CancellationToken parent;
    std::optional<CancellationToken> child = parent.child();
    std::mutex dropperLock;
    std::atomic<bool> handlerStarted{false};
    // The registration itself is kept outside the lock: removing a
    // registration does wait, as its contract says.
    auto registration = child->onCancel([&] {
        handlerStarted = true;
        std::lock_guard lock(dropperLock);
    });

    std::unique_lock held(dropperLock);
    std::thread canceller([&] { parent.cancel(); });
    while (!handlerStarted.load()) std::this_thread::yield();
    auto dropped = std::async(std::launch::async, [&] { child.reset(); });
    if (dropped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "dropping the child waited for the handler: deadlock";
        std::abort(); // the threads cannot be unwound
    }
    held.unlock();
    canceller.join();
    EXPECT_TRUE(parent.isCancelled());
}

// Many children made and dropped while the parent is cancelled from another
// thread: each live child is cancelled exactly once (no lost link, no
// use-after-free of a dropped one).
TEST(CancellationToken, ChildrenComingAndGoingDuringAParentCancel) {
    for (int round = 0; round < 50; ++round) {
        CancellationToken parent;
        std::atomic<int> runs{0};
        std::vector<CancellationToken> kept;
        std::vector<CancellationRegistration> registrations;
        for (int i = 0; i < 20; ++i) {
            kept.push_back(parent.child());
            registrations.push_back(kept.back().onCancel([&] { ++runs; }));
        }
        std::thread canceller([&] { parent.cancel(); });
        for (int i = 0; i < 20; ++i) (void)parent.child(); // made and dropped at once
        canceller.join();
        for (const auto& k : kept) EXPECT_TRUE(k.isCancelled());
        EXPECT_EQ(runs.load(), 20);
    }
}

} // namespace
} // namespace nimbra

#include "foundation/async/Actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/async/AsyncTestSupport.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {
namespace {

using boost::asio::awaitable;
using testing::spawnRecorded;

// A small actor: a counter touched only on its strand.
class Counter : public Actor, public std::enable_shared_from_this<Counter> {
public:
    explicit Counter(const boost::asio::any_io_executor& ex) : Actor(ex) {}

    awaitable<long> add(long n) {
        return callOnActor(strand(), [self = shared_from_this(), n]() -> awaitable<long> {
            if (!self->isOnActor()) throw std::logic_error("off the actor");
            self->state_.value += n;
            co_return self->state_.value;
        });
    }

    // Runs on the strand; reached through the member form of callOnActor.
    awaitable<long> addOnStrand(long n, std::string why) {
        if (!isOnActor()) throw std::logic_error("off the actor");
        co_await boost::asio::post(strand(), boost::asio::use_awaitable);
        state_.value += n + static_cast<long>(why.size());
        co_return state_.value;
    }

    awaitable<void> fail() {
        return callOnActor(strand(), [self = shared_from_this()]() -> awaitable<void> {
            co_await boost::asio::post(self->strand(), boost::asio::use_awaitable);
            throw std::runtime_error("refused");
        });
    }

private:
    struct State {
        long value = 0;
    };
    State state_; // strand only
};

struct CallerView {
    bool onActorAfter;
    bool onOwnExecutorAfter;
};

// After the call the caller is back on its own executor and no longer inside
// the actor's strand — whether the caller is itself a strand or a plain
// executor, and whether the call succeeded or failed.
TEST(Actor, CallerResumesOffTheActorStrand) {
    testing::ThreadPoolContext pool(2);
    auto counter = std::make_shared<Counter>(pool.executor());
    auto callerStrand = boost::asio::make_strand(pool.executor());

    auto fromStrand = spawnRecorded(callerStrand, [](std::shared_ptr<Counter> c, Strand own) -> awaitable<CallerView> {
        co_await c->add(1);
        co_return CallerView{c->isOnActor(), own.running_in_this_thread()};
    }(counter, callerStrand));

    auto afterFailure = spawnRecorded(callerStrand, [](std::shared_ptr<Counter> c, Strand own) -> awaitable<CallerView> {
        try {
            co_await c->fail();
        } catch (const std::runtime_error&) {
            co_return CallerView{c->isOnActor(), own.running_in_this_thread()};
        }
        throw std::logic_error("failure not delivered");
    }(counter, callerStrand));

    // A caller on the plain pool executor: the inline hop-back would run it on
    // the very thread that holds the actor's strand.
    auto fromPlain = spawnRecorded(pool.executor(), [](std::shared_ptr<Counter> c) -> awaitable<CallerView> {
        co_await c->add(1);
        co_return CallerView{c->isOnActor(), true};
    }(counter));

    while (!fromStrand->done || !afterFailure->done || !fromPlain->done) std::this_thread::yield();
    for (auto* view : {&fromStrand, &afterFailure, &fromPlain}) {
        const CallerView v = (*view)->get();
        EXPECT_FALSE(v.onActorAfter);
        EXPECT_TRUE(v.onOwnExecutorAfter);
    }
}

// The same on a single-threaded executor, where the inline hop-back would
// leave the actor strand marked as running in this thread.
TEST(Actor, CallerOnThePlainMainExecutorIsNotLeftInsideTheStrand) {
    ManualMainExecutor main;
    auto counter = std::make_shared<Counter>(main.executor());
    auto result = spawnRecorded(main.executor(), [](std::shared_ptr<Counter> c) -> awaitable<std::pair<long, bool>> {
        const long v = co_await c->add(5);
        co_return std::pair<long, bool>{v, c->isOnActor()};
    }(counter));
    main.runUntilIdle();
    EXPECT_EQ(result->get(), (std::pair<long, bool>{5, false}));
}

// Calls from many callers on a real pool are serialised on the strand: no
// update is lost (and ThreadSanitizer sees no race on the state).
TEST(Actor, CallsFromManyThreadsAreSerialised) {
    testing::ThreadPoolContext pool(4);
    auto counter = std::make_shared<Counter>(pool.executor());
    constexpr int callers = 8, calls = 100;
    std::vector<std::shared_ptr<testing::Spawned<void>>> results;
    for (int i = 0; i < callers; ++i) {
        results.push_back(spawnRecorded(pool.executor(), [](std::shared_ptr<Counter> c) -> awaitable<void> {
            for (int k = 0; k < calls; ++k) co_await c->add(1);
        }(counter)));
    }
    for (auto& r : results) {
        while (!r->done) std::this_thread::yield();
        EXPECT_NO_THROW(r->get());
    }
    auto total = spawnRecorded(pool.executor(), counter->add(0));
    while (!total->done) std::this_thread::yield();
    EXPECT_EQ(total->get(), long{callers} * calls);
}

// The callable (and its captures) lives until the operation ends, even across
// suspensions on the strand.
TEST(Actor, CapturesOfTheCallableOutliveSuspensions) {
    ManualMainExecutor main;
    auto counter = std::make_shared<Counter>(main.executor());
    OneShot<> gate;
    auto result = spawnRecorded(main.executor(), callOnActor(counter->strand(), [text = std::string(100, 'x'), gate]() -> awaitable<std::size_t> {
        co_await gate.wait();
        co_return text.size();
    }));
    main.runUntilIdle();
    gate.resume();
    main.runUntilIdle();
    EXPECT_EQ(result->get(), 100u);
}

// The member form keeps the actor and the arguments alive across the
// suspension and may be written inline in a co_await expression.
TEST(Actor, MemberFormRunsTheMemberOnTheStrand) {
    ManualMainExecutor main;
    auto counter = std::make_shared<Counter>(main.executor());
    auto result = spawnRecorded(main.executor(), [](std::shared_ptr<Counter> c) -> awaitable<std::pair<long, bool>> {
        const long v = co_await callOnActor(c->strand(), c, &Counter::addOnStrand, 2L, std::string("abc"));
        co_return std::pair<long, bool>{v, c->isOnActor()};
    }(counter));
    counter.reset();
    main.runUntilIdle();
    EXPECT_EQ(result->get(), (std::pair<long, bool>{5, false}));
}

TEST(Actor, PrebuiltAwaitableRunsOnTheStrand) {
    ManualMainExecutor main;
    auto counter = std::make_shared<Counter>(main.executor());
    auto probe = [](std::shared_ptr<Counter> c) -> awaitable<bool> { co_return c->isOnActor(); };
    auto result = spawnRecorded(main.executor(), callOnActor(counter->strand(), probe(counter)));
    main.runUntilIdle();
    EXPECT_TRUE(result->get());
}

} // namespace
} // namespace nimbra

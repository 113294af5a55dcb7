#pragma once

// Helpers shared by the async kit's tests: a real multi-threaded io_context,
// and running one coroutine to its end on a pumped executor.

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/detail/ParkedWaiter.hpp"

namespace nimbra::testing {

// An io_context run by `threads` threads until the pool is destroyed.
class ThreadPoolContext {
public:
    explicit ThreadPoolContext(int threads) : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ThreadPoolContext() {
        work_.reset();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The end of a spawned coroutine: its value or failure, once it has one.
template <class T>
struct Spawned {
    std::atomic<bool> done{false};
    std::optional<detail::Outcome<T>> outcome;

    T get() {
        EXPECT_TRUE(done.load());
        if (!outcome) throw std::logic_error("coroutine has not finished");
        return detail::unwrap<T>(std::move(*outcome));
    }
};

// Spawns `coroutine` on `executor`; `result` records its end.
template <class T, class Executor>
void spawnRecorded(const Executor& executor, boost::asio::awaitable<T> coroutine, std::shared_ptr<Spawned<T>> result) {
    boost::asio::co_spawn(executor, [](boost::asio::awaitable<T> c, std::shared_ptr<Spawned<T>> r) -> boost::asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(c);
                r->outcome.emplace(detail::valueOutcome<T>({}));
            } else {
                r->outcome.emplace(detail::valueOutcome<T>(co_await std::move(c)));
            }
        } catch (...) {
            r->outcome.emplace(detail::failureOutcome<T>(std::current_exception()));
        }
        r->done.store(true);
    }(std::move(coroutine), result), boost::asio::detached);
}

template <class T, class Executor>
std::shared_ptr<Spawned<T>> spawnRecorded(const Executor& executor, boost::asio::awaitable<T> coroutine) {
    auto result = std::make_shared<Spawned<T>>();
    spawnRecorded(executor, std::move(coroutine), result);
    return result;
}

// Runs `coroutine` on the pumped main executor until nothing is ready; returns
// its value (rethrows its failure). Fails the test if it is still suspended.
template <class T>
T runToEnd(ManualMainExecutor& main, boost::asio::awaitable<T> coroutine) {
    auto result = spawnRecorded(main.executor(), std::move(coroutine));
    main.runUntilIdle();
    return result->get();
}

} // namespace nimbra::testing

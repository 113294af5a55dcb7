#pragma once

// Helpers of the account adapter tests: coroutines run to their end on a real
// thread pool, with a time guard, and the keyring test session check.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace nimbra::testing {

// An io_context run by a few threads for the life of the object.
class AccountTestPool {
public:
    explicit AccountTestPool(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~AccountTestPool() {
        work_.reset();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `coroutine` on the pool and blocks until it ends; returns its value
    // or rethrows its failure. A coroutine still running after `guard` fails
    // the test (a hang, such as a prompt nobody answers, must not pass).
    template <class T>
    T run(boost::asio::awaitable<T> coroutine, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> future = promise->get_future();
        boost::asio::co_spawn(io_, [](boost::asio::awaitable<T> c, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(c);
                    p->set_value();
                } else {
                    p->set_value(co_await std::move(c));
                }
            } catch (...) {
                p->set_exception(std::current_exception());
            }
        }(std::move(coroutine), promise), boost::asio::detached);
        if (future.wait_for(guard) != std::future_status::ready) {
            ADD_FAILURE() << "the operation did not end within " << guard.count() << " ms";
            throw std::runtime_error("time guard expired");
        }
        return future.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// "unlocked" or "absent" under tests/support/keyring/run-with-keyring, empty
// otherwise (the plain test run, where the keyring cases are CTest's other
// entries).
inline std::string keyringTestSession() {
    const char* mode = std::getenv("NIMBRA_KEYRING_TEST_SESSION");
    return mode ? mode : "";
}

} // namespace nimbra::testing

// Skips the test unless it runs inside a keyring session of `mode`.
#define NIMBRA_REQUIRE_KEYRING_SESSION(mode)                                                                  \
    do {                                                                                                      \
        if (::nimbra::testing::keyringTestSession() != (mode)) {                                              \
            GTEST_SKIP() << "needs a keyring session \"" << (mode)                                            \
                         << "\": CTest runs it under tests/support/keyring/run-with-keyring";                 \
        }                                                                                                     \
    } while (0)

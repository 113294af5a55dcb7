#pragma once

// Runs the assistant models' calls on a manual main executor, as the
// application runs them on its GUI thread: `onMain` for a plain call (models
// may only be touched there), `await` for a coroutine, driven until it ends.
// Peers on other threads (the workspace server) are waited for in wall time.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "foundation/async/MainExecutor.hpp"

namespace nimbra::workspacetest {

class MainThreadHarness {
public:
    ManualMainExecutor main;

    // Runs `step` as one turn of the main executor, then whatever is ready.
    template <class F>
    auto onMain(F step) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            boost::asio::post(main.executor(), std::move(step));
            main.runUntilIdle();
        } else {
            std::optional<R> result;
            boost::asio::post(main.executor(), [&] { result.emplace(step()); });
            main.runUntilIdle();
            return std::move(*result);
        }
    }

    // A running coroutine's end, for tests that act while it waits.
    template <class T>
    struct Pending {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr failure;
        bool done = false;
    };

    // Starts `make()`'s coroutine on the main executor and runs what is ready.
    template <class F>
    auto start(F make) {
        using A = std::invoke_result_t<F&>;
        using T = typename A::value_type;
        auto pending = std::make_shared<Pending<T>>();
        auto body = [make = std::move(make), pending]() mutable -> boost::asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await make();
                    pending->value = true;
                } else {
                    pending->value.emplace(co_await make());
                }
            } catch (...) {
                pending->failure = std::current_exception();
            }
            pending->done = true;
        };
        boost::asio::co_spawn(main.executor(), std::move(body), boost::asio::detached);
        main.runUntilIdle();
        return pending;
    }

    // Runs the main executor until `done()` holds, waiting for other threads.
    // `done` runs as a handler of the main executor, so it may read models.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            bool holds = false;
            boost::asio::post(main.executor(), [&] { holds = done(); });
            main.runUntilIdle();
            if (holds) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            main.runUntil([] { return false; }, std::chrono::milliseconds(2));
        }
    }

    // Runs `make()`'s coroutine to its end; rethrows its failure.
    template <class F>
    auto await(F make) {
        auto pending = start(std::move(make));
        if (!runUntil([&] { return pending->done; })) throw std::runtime_error("the call did not end");
        if (pending->failure) std::rethrow_exception(pending->failure);
        using A = std::invoke_result_t<F&>;
        if constexpr (!std::is_void_v<typename A::value_type>) return std::move(*pending->value);
    }
};

} // namespace nimbra::workspacetest

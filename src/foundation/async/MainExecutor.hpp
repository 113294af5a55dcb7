#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

// Forward declarations keep Asio out of the many headers that only pass the
// main executor along; code that posts or spawns includes Asio itself.
namespace boost::asio {
class any_io_executor;
class io_context;
} // namespace boost::asio

namespace nimbra {

// The one main executor: where UI models live and where the application
// model's own work runs. In the app it is backed by the Qt event loop; in
// tests and headless tools by an io_context that the owner pumps
// (`ManualMainExecutor`).
//
//     boost::asio::co_spawn(main.executor(), model->refresh(), boost::asio::detached);
//
// Thread-safety: `executor()` and `isCurrent()` may be called from any
// thread; posting to the executor is thread-safe.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;

    virtual boost::asio::any_io_executor executor() const = 0;

    // True on the thread that is running the main executor's handlers.
    virtual bool isCurrent() const = 0;
};

// A main executor over an io_context that nobody runs in the background: the
// owner (a test) runs it by hand, on its own thread.
//
//     ManualMainExecutor main;
//     boost::asio::co_spawn(main.executor(), work(), boost::asio::detached);
//     main.runUntilIdle();               // deterministic: no wall-clock waits
//
// Thread-safety: the run functions are called by the owning thread only;
// other threads may post to `executor()` at any time.
class ManualMainExecutor final : public MainExecutor {
public:
    ManualMainExecutor();
    ~ManualMainExecutor() override;

    ManualMainExecutor(const ManualMainExecutor&) = delete;
    ManualMainExecutor& operator=(const ManualMainExecutor&) = delete;

    boost::asio::any_io_executor executor() const override;
    bool isCurrent() const override;

    // Runs handlers until none is ready, including handlers posted by the
    // handlers it runs. Never waits: work that another thread or a timer will
    // post later is not waited for. Returns the number of handlers run.
    std::size_t runUntilIdle();

    // Runs handlers, waiting for work from other threads and timers, until
    // `done()` holds (checked after each handler and before the first) or
    // `limit` of wall time passes. Returns whether `done()` held. For tests
    // whose peers are real threads.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The underlying io_context, for code that needs it by type (timers).
    boost::asio::io_context& context();

private:
    std::unique_ptr<boost::asio::io_context> context_;
};

} // namespace nimbra

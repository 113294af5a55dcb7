#include "adapters/audio/NativeDeadline.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "foundation/Locked.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

std::string NativeDeadlineError::description() const {
    return code_ == Code::timedOut ? "A native operation did not finish before its deadline."
                                   : "A native deadline had an unusable duration.";
}

namespace {

// Settles one race exactly once: the first resolution resumes the caller and
// cancels both tasks; later ones are ignored.
class DeadlineGate {
public:
    void registerContinuation(OneShot<void> continuation) {
        const bool completed = state_.withLock([&](State& s) {
            if (!s.completed) s.continuation = continuation;
            return s.completed;
        });
        // The caller was cancelled before it registered.
        if (completed) continuation.fail(std::make_exception_ptr(CancellationError()));
    }

    // Adds a task's token; cancels it at once when the race is already over.
    void addTask(const CancellationToken& task) {
        const bool completed = state_.withLock([&](State& s) {
            if (!s.completed) s.tasks.push_back(task);
            return s.completed;
        });
        if (completed) task.cancel();
    }

    void resolve(std::exception_ptr error) {
        std::optional<OneShot<void>> continuation;
        std::vector<CancellationToken> tasks;
        const bool first = state_.withLock([&](State& s) {
            if (s.completed) return false;
            s.completed = true;
            continuation = std::exchange(s.continuation, std::nullopt);
            tasks.swap(s.tasks);
            return true;
        });
        if (!first) return;
        if (continuation) {
            if (error) {
                continuation->fail(error);
            } else {
                continuation->resume();
            }
        }
        for (auto& task : tasks) task.cancel();
    }

    bool isCompleted() const {
        return state_.withLock([](const State& s) { return s.completed; });
    }

private:
    struct State {
        std::optional<OneShot<void>> continuation;
        std::vector<CancellationToken> tasks;
        bool completed = false;
    };
    Locked<State> state_;
};

bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

boost::asio::awaitable<void> runOperation(std::shared_ptr<DeadlineGate> gate,
                                          std::shared_ptr<NativeCaptureWorkScope> worker,
                                          NativeCaptureDeadlineRole role, NativeDeadlineOperation operation,
                                          CancellationToken lost) {
    std::exception_ptr failure;
    bool run = true;
    try {
        if (role == NativeCaptureDeadlineRole::systemStartup) {
            if (gate->isCompleted()) run = false;
            if (run) {
                worker->validate();
                lost.throwIfCancelled();
            }
        } else {
            worker->validate();
        }
    } catch (...) {
        failure = std::current_exception();
        run = false;
        gate->resolve(failure);
    }
    if (run) {
        try {
            co_await operation(worker, lost);
            gate->resolve(nullptr);
        } catch (...) {
            gate->resolve(std::current_exception());
        }
    }
    // Returned only now: native work that outlived its deadline stays counted.
    worker->finish();
}

boost::asio::awaitable<void> runTimer(std::shared_ptr<DeadlineGate> gate, std::shared_ptr<NativeCaptureWorkScope> timer,
                                      double seconds, CancellationToken lost) {
    try {
        timer->validate();
    } catch (...) {
        auto error = std::current_exception();
        if (!isCancellation(error)) gate->resolve(error);
        timer->finish();
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto sleeper = std::make_shared<boost::asio::steady_timer>(executor);
    sleeper->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    // The timer lives on this task's strand; a cancellation from any thread
    // reaches it by a post.
    CancellationRegistration registration =
        lost.onCancel([sleeper, executor] { boost::asio::post(executor, [sleeper] { sleeper->cancel(); }); });
    boost::system::error_code error;
    co_await sleeper->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    registration.remove();
    if (!error && !lost.isCancelled()) {
        gate->resolve(std::make_exception_ptr(NativeDeadlineError(NativeDeadlineError::Code::timedOut)));
    }
    timer->finish();
}

} // namespace

boost::asio::awaitable<void> withNativeDeadline(double seconds, std::shared_ptr<NativeCaptureWorkScope> parent,
                                                NativeCaptureDeadlineRole role, NativeDeadlineOperation operation,
                                                CancellationToken cancellation, boost::asio::any_io_executor executor) {
    // Refuses an unusable duration before anything is borrowed or started.
    if (!std::isfinite(seconds) || !(seconds > 0) || seconds >= 9223372036854775808.0)
        throw NativeDeadlineError(NativeDeadlineError::Code::invalidDuration);
    // Only a start gives up early; teardown work runs even for a cancelled caller.
    if (role == NativeCaptureDeadlineRole::systemStartup) cancellation.throwIfCancelled();
    // Forks the worker's and the timer's scopes; when the second fork fails,
    // the first scope is finished.
    std::shared_ptr<NativeCaptureWorkScope> worker = parent->fork(NativeCaptureWorkRole::deadlineWorker(role));
    std::shared_ptr<NativeCaptureWorkScope> timer;
    try {
        timer = parent->fork(NativeCaptureWorkRole::deadlineTimer(role));
    } catch (...) {
        worker->finish();
        throw;
    }
    // The gate the operation and the timer race to resolve; the caller's
    // cancellation resolves it too.
    auto gate = std::make_shared<DeadlineGate>();
    CancellationRegistration registration =
        cancellation.onCancel([gate] { gate->resolve(std::make_exception_ptr(CancellationError())); });
    // Registers for the gate's resolution, then starts the operation and the
    // timer, each on a strand of its own.
    OneShot<void> settled;
    gate->registerContinuation(settled);
    CancellationToken operationLost;
    boost::asio::co_spawn(boost::asio::make_strand(executor),
                          runOperation(gate, worker, role, std::move(operation), operationLost),
                          boost::asio::detached);
    gate->addTask(operationLost);
    CancellationToken timerLost;
    boost::asio::co_spawn(boost::asio::make_strand(executor), runTimer(gate, timer, seconds, timerLost),
                          boost::asio::detached);
    gate->addTask(timerLost);
    // Waits for the first resolution, which wins.
    std::exception_ptr failure;
    try {
        co_await settled.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    registration.remove();
    if (failure) std::rethrow_exception(failure);
}

} // namespace nimbra

#include "foundation/async/MainExecutor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace nimbra {

ManualMainExecutor::ManualMainExecutor() : context_(std::make_unique<boost::asio::io_context>(1)) {}

ManualMainExecutor::~ManualMainExecutor() = default;

boost::asio::any_io_executor ManualMainExecutor::executor() const { return context_->get_executor(); }

bool ManualMainExecutor::isCurrent() const { return context_->get_executor().running_in_this_thread(); }

std::size_t ManualMainExecutor::runUntilIdle() {
    std::size_t total = 0;
    for (;;) {
        // poll() stops the context when it runs out of work; restart so that
        // the next round (and the next call) can run again.
        context_->restart();
        const std::size_t ran = context_->poll();
        if (ran == 0) return total;
        total += ran;
    }
}

bool ManualMainExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Keeps run_one_for waiting (for a post from another thread) instead of
    // returning at once when nothing is pending.
    auto keepWaiting = boost::asio::make_work_guard(*context_);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        context_->restart();
        // Wait in short slices: a context with no outstanding work returns
        // at once, and a handler posted from another thread wakes it early.
        context_->run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    }
    return true;
}

boost::asio::io_context& ManualMainExecutor::context() { return *context_; }

} // namespace nimbra

#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

// Runs CPU-bound image work (encoding, validation, text recognition) on a
// small pool of worker threads, away from the caller's executor (the main
// executor for captures, the provider's strand for request input).
//
//     ValidatedScreenImage v = co_await ScreenImageProcessing::run(
//         [image, owner, now](const CancellationToken&) { return ScreenImageCodec::validated(image, owner, now); },
//         token);
//
// The job is a plain function called on a worker thread with a token that is
// cancelled when the caller's is; it checks it where it can stop early.
// - A caller already cancelled fails with CancellationError before anything starts.
// - When the job ends, the caller's token is checked again: a caller cancelled
//   meanwhile gets CancellationError and the result is dropped.
// - A failure of the job is passed on unchanged.
// The caller resumes on its own executor.
//
// Thread-safety: `run` may be called from any executor, concurrently. The
// pool has two threads, so a recognition job pins at most one of the
// machine's cores per caller and two in all.
namespace ScreenImageProcessing {

// The pool's executor. The pool lives until the program exits.
boost::asio::any_io_executor workerExecutor();
inline constexpr std::size_t workerThreads = 2;

// One thread for reading pixels from the X server (grabs, covering our own
// windows, fitting): a grab of a large monitor and its fitting take tens of
// milliseconds that the main executor must not spend. Being one thread, it
// also serialises every grab, so an X connection used only from jobs here
// is used by one thread at a time. Lives until the program exits.
boost::asio::any_io_executor captureExecutor();
inline constexpr std::size_t captureThreads = 1;

// `run`, on the given executor (`captureExecutor()` for grabs).
template <class Job>
auto runOn(boost::asio::any_io_executor executor, Job job, CancellationToken token)
    -> boost::asio::awaitable<std::invoke_result_t<Job&, const CancellationToken&>>;

template <class Job>
auto run(Job job, CancellationToken token)
    -> boost::asio::awaitable<std::invoke_result_t<Job&, const CancellationToken&>> {
    return runOn(workerExecutor(), std::move(job), std::move(token));
}

template <class Job>
auto runOn(boost::asio::any_io_executor executor, Job job, CancellationToken token)
    -> boost::asio::awaitable<std::invoke_result_t<Job&, const CancellationToken&>> {
    using Result = std::invoke_result_t<Job&, const CancellationToken&>;
    token.throwIfCancelled();
    // The job's token is a child of the caller's: cancelling the
    // caller reaches the job.
    auto body = [job = std::move(job)](CancellationToken jobToken) mutable -> boost::asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
            job(jobToken);
            co_return;
        } else {
            co_return job(jobToken);
        }
    };
    Task<Result> task = spawnTask(executor, token.child(), std::move(body));
    // The caller's cancellation is seen again once the job is done.
    if constexpr (std::is_void_v<Result>) {
        co_await task.join();
        token.throwIfCancelled();
    } else {
        Result value = co_await task.join();
        token.throwIfCancelled();
        co_return value;
    }
}

} // namespace ScreenImageProcessing
} // namespace nimbra

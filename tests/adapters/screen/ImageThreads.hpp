#pragma once

// Waiting for the screen capture's image threads at a test's end.

#include <cstddef>
#include <latch>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "adapters/screen/ScreenImageProcessing.hpp"

namespace nimbra::screentest {

// A capture's last steps on the image threads (handing its result to the main
// executor, then dropping their copies of its strand) can still run when a
// test has seen the result. Waits until every image thread has come round to a
// task of ours, which it only does once it is done with the capture's, so that
// a test's main executor can go after this returns.
inline void waitForImageThreads() {
    const auto drain = [](const boost::asio::any_io_executor& pool, std::size_t threads) {
        const auto count = static_cast<std::ptrdiff_t>(threads);
        std::latch allThere(count), done(count);
        for (std::ptrdiff_t i = 0; i < count; ++i)
            boost::asio::post(pool, [&] {
                allThere.arrive_and_wait(); // holds each thread until all are here
                done.count_down();
            });
        done.wait();
    };
    drain(ScreenImageProcessing::workerExecutor(), ScreenImageProcessing::workerThreads);
    drain(ScreenImageProcessing::captureExecutor(), ScreenImageProcessing::captureThreads);
}

} // namespace nimbra::screentest

/*
 * Checks that image work runs on a worker thread and how it reacts to cancellation, and how screen
 * frames are reduced to grey samples and compared. The job tests drive an awaitable through
 * runOnMain, which blocks the test thread until the work ends, so locals captured by reference
 * outlive the job. The probe tests are plain synchronous calls on bitmaps and byte vectors.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/ScreenChangeProbe.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"

namespace nimbra::screenimageprocessingtest {
namespace {

using namespace screentest;

TEST(ScreenImageProcessingTest, RunsTheJobOffTheCallerAndPassesItsFailureOn) {
    ManualMainExecutor main;
    const auto callerThread = std::this_thread::get_id();
    std::thread::id jobThread;
    auto job = [&](const CancellationToken&) {
        jobThread = std::this_thread::get_id();
        return 42;
    };
    EXPECT_EQ(runOnMain(main, ScreenImageProcessing::run(job, {})), 42);
    EXPECT_NE(jobThread, callerThread);

    auto failing = [](const CancellationToken&) -> int { throw std::runtime_error("job failed"); };
    EXPECT_THROW(runOnMain(main, ScreenImageProcessing::run(failing, {})), std::runtime_error);
}

TEST(ScreenImageProcessingTest, CancellationNeverStartsALateJobAndReachesARunningOne) {
    ManualMainExecutor main;
    std::atomic<bool> started = false;
    CancellationToken cancelled;
    cancelled.cancel();
    auto never = [&](const CancellationToken&) {
        started = true;
        return 1;
    };
    EXPECT_THROW(runOnMain(main, ScreenImageProcessing::run(never, cancelled)), CancellationError);
    EXPECT_FALSE(started);

    // The job sees the caller's cancellation, and even a result it then
    // returns is dropped.
    CancellationToken token;
    std::atomic<bool> jobSawCancel = false;
    auto running = [&](const CancellationToken& jobToken) {
        // Still false after the first half, since that job never ran, so the flag can serve again
        // as the start signal.
        started = true;
        while (!jobToken.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        jobSawCancel = true;
        return 7;
    };
    // Waiting for the start makes the cancel land while the job runs; an earlier cancel would only
    // repeat the case above.
    std::thread canceller([&] {
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        token.cancel();
    });
    EXPECT_THROW(runOnMain(main, ScreenImageProcessing::run(running, token)), CancellationError);
    canceller.join();
    EXPECT_TRUE(jobSawCancel);
}

TEST(ScreenChangeProbeTest, SamplesAreGreyRowsOfTheRequestedSize) {
    // Left half white, right half black, a red bar along the bottom fifth.
    ScreenBitmap frame = ScreenBitmap::filled(1920, 1080, 0xffffff);
    frame.fillRect(960, 0, 960, 1080, 0x000000);
    frame.fillRect(0, 864, 1920, 216, 0xff0000);
    // Each sample covers 4 x 3.6 pixels, so row 290 falls at about pixel row 1044, inside the red
    // bar that starts at 864.
    const auto sample = ScreenChangeProbe::sample(frame, 480, 300);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->size(), 480u * 300u);
    EXPECT_EQ((*sample)[10 * 480 + 10], 255);  // white, top left
    EXPECT_EQ((*sample)[10 * 480 + 470], 0);   // black, top right
    EXPECT_EQ((*sample)[290 * 480 + 10], 76);  // red's luma, bottom row: rows run top to bottom
    EXPECT_EQ(ScreenChangeProbe::sample(frame, 160, 100)->size(), 16'000u);
    EXPECT_FALSE(ScreenChangeProbe::sample(frame, 0, 100));
    EXPECT_FALSE(ScreenChangeProbe::sample(ScreenBitmap{}, 160, 100));

    // Every byte of b is 24 levels from a and gives 0.0, while 25 levels in c gives 1.0: small
    // steps count as no change. Samples of unequal size count as wholly changed.
    std::vector<std::uint8_t> a(100, 100), b(100, 124), c(100, 125);
    EXPECT_EQ(ScreenChangeProbe::difference(a, b), 0.0);
    EXPECT_EQ(ScreenChangeProbe::difference(a, c), 1.0);
    EXPECT_EQ(ScreenChangeProbe::difference(a, {}), 1.0);
}

} // namespace
} // namespace nimbra::screenimageprocessingtest

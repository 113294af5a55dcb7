/*
 * Checks how the logind adapter holds back sleep during a recording and reports sleep, lock and
 * session changes. A test starts the bus peers, builds an adapter on their address through the
 * fixture, then emits signals from the peers and pumps the main executor until the handlers have
 * counted them in a Deliveries. What is held is read from the peers' inhibitor list rather than
 * from the adapter. The adapter works on a second thread, so tests wait for a state before
 * checking it, and stop adapters before joining that thread.
 */
#include "adapters/system/LogindSystemInterruptions.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/system/LogindTestPeers.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra::logindsysteminterruptionstest {
namespace {

using testing::LogindTestPeers;
using Inhibitor = LogindTestPeers::Inhibitor;

// Tests compare whole lists of these entries, so a changed text or mode, or a second lock held at
// the same time, fails them.
const Inhibitor sleepDelay{"sleep", "Nimbra", "Pausing the meeting being recorded", "delay"};

// What one adapter delivered to the main thread.
struct Deliveries {
    int willSleep = 0;
    int sessionResigned = 0;
    std::optional<SleepDelay> heldDelay; // the last sleep's delay, kept until the test lets go
};

// The adapter's strand runs on an actors' thread of its own, as in the
// program; its handlers run on a main executor the test pumps.
class LogindSystemInterruptionsTest : public ::testing::Test {
protected:
    // Without a usable bus the test is skipped, or fails if NIMBRA_REQUIRE_SYSTEM_BUS is set to
    // anything, even an empty value. Both macros return from here, so the thread is then never
    // started.
    void SetUp() override {
        if (auto reason = LogindTestPeers::unavailableReason()) {
            if (std::getenv("NIMBRA_REQUIRE_SYSTEM_BUS") != nullptr) FAIL() << *reason;
            GTEST_SKIP() << *reason;
        }
        actorsThread_ = std::thread([this] { actors_.run(); });
    }

    // Also runs after a skipped SetUp or after finishAdapters. The adapter list is then empty,
    // resetting the guard again does nothing, and joinable() keeps join from being called on a
    // thread that isn't running.
    void TearDown() override {
        for (auto& adapter : adapters_) adapter->stop();
        adapters_.clear();
        work_.reset();
        if (actorsThread_.joinable()) actorsThread_.join();
        main_.runUntilIdle();
    }

    // Makes and starts an adapter on `address`, waiting until it watches.
    std::shared_ptr<LogindSystemInterruptions> startAdapter(const std::string& address, Deliveries& deliveries,
                                                            bool recordingBeforeStart = false) {
        bool watching = false;
        auto adapter = LogindSystemInterruptions::make(
            actors_.get_executor(), main_.executor(),
            {.busAddress = address, .onWatchingForTesting = [&watching] { watching = true; }});
        // Set before start, so the wish to hold sleep exists before there is a connection to take
        // a lock on.
        if (recordingBeforeStart) adapter->setRecording(true);
        adapter->start({
            .willSleep =
                [&deliveries](SleepDelay delay) {
                    ++deliveries.willSleep;
                    // Moving the delay out of the handler's argument lets it outlive the call.
                    // Emplacing destroys a delay still kept from an earlier sleep, so a test that
                    // needs the old one must move it out first.
                    deliveries.heldDelay.emplace(std::move(delay));
                },
            .sessionResignedActive = [&deliveries] { ++deliveries.sessionResigned; },
        });
        // D-Bus does not replay signals to late subscribers, so one emitted before the adapter
        // watches would be lost and the test would wait for it in vain.
        EXPECT_TRUE(main_.runUntil([&] { return watching; })) << "the adapter never reported watching";
        adapters_.push_back(adapter);
        return adapter;
    }

    // Ends every adapter's work on the actors' thread, so all it logs is written.
    void finishAdapters() {
        // The order matters: run() returns only once the work guard is gone and no work is left,
        // and the join then guarantees that the thread logs nothing after this point. The last
        // pump runs handlers already posted to the main executor.
        for (auto& adapter : adapters_) adapter->stop();
        adapters_.clear();
        work_.reset();
        if (actorsThread_.joinable()) actorsThread_.join();
        main_.runUntilIdle();
    }

    // Members are destroyed in reverse order, so the log sink outlives the adapters and the
    // executors. The work guard must come after the io_context it is built from; it keeps run()
    // from returning while no adapter has given it work yet.
    std::shared_ptr<log::RecordingSink> recorder_ = std::make_shared<log::RecordingSink>();
    log::ScopedSink sink_{recorder_};
    ManualMainExecutor main_;
    boost::asio::io_context actors_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{actors_.get_executor()};
    std::thread actorsThread_;
    std::vector<std::shared_ptr<LogindSystemInterruptions>> adapters_;
};

TEST_F(LogindSystemInterruptionsTest, SleepWaitsForTheHandlerWhileRecordingAndIsHeldAgainAfterWaking) {
    auto peers = LogindTestPeers::start(/*withLoginManager=*/true);
    Deliveries deliveries;
    auto adapter = startAdapter(peers->address(), deliveries);
    // Watching alone takes no lock; it appears once recording is switched on.
    EXPECT_EQ(peers->listInhibitors(), std::vector<Inhibitor>{});

    adapter->setRecording(true);
    EXPECT_EQ(peers->waitForInhibitors({sleepDelay}), std::vector<Inhibitor>{sleepDelay});

    peers->emitPrepareForSleep(true);
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.willSleep == 1; }));
    // The handler still holds the delay: the sleep waits for it.
    EXPECT_EQ(peers->listInhibitors(), std::vector<Inhibitor>{sleepDelay});
    deliveries.heldDelay->release();
    EXPECT_EQ(peers->waitForInhibitors({}), std::vector<Inhibitor>{});

    // Awake and still recording: the next sleep is held back again.
    peers->emitPrepareForSleep(false);
    EXPECT_EQ(peers->waitForInhibitors({sleepDelay}), std::vector<Inhibitor>{sleepDelay});

    // A sleep whose delay outlives the wake-up (the system stopped waiting):
    // letting go of it late must not release the delay of the next sleep.
    peers->emitPrepareForSleep(true);
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.willSleep == 2; }));
    // Moving from the optional's value keeps the old delay alive in `stale`, out of reach of the
    // emplace at the third sleep.
    SleepDelay stale = std::move(*deliveries.heldDelay);
    peers->emitPrepareForSleep(false);
    // Signals arrive in order: once the lock is in, the wake-up was seen.
    peers->lockSession();
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.sessionResigned == 1; }));
    // By now the wake-up has been handled, so this release comes from a sleep that is over. The
    // list read during the third sleep must still show the lock.
    stale.release();
    peers->emitPrepareForSleep(true);
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.willSleep == 3; }));
    EXPECT_EQ(peers->listInhibitors(), std::vector<Inhibitor>{sleepDelay});
    // Destroying the delay lets the sleep go just as release() did for the first one.
    deliveries.heldDelay.reset();
    EXPECT_EQ(peers->waitForInhibitors({}), std::vector<Inhibitor>{});

    peers->emitPrepareForSleep(false);
    EXPECT_EQ(peers->waitForInhibitors({sleepDelay}), std::vector<Inhibitor>{sleepDelay});
    adapter->setRecording(false);
    EXPECT_EQ(peers->waitForInhibitors({}), std::vector<Inhibitor>{});
}

TEST_F(LogindSystemInterruptionsTest, SleepWithNothingRecordingIsNotHeldButStillReported) {
    auto peers = LogindTestPeers::start(/*withLoginManager=*/true);
    Deliveries deliveries;
    startAdapter(peers->address(), deliveries);

    peers->emitPrepareForSleep(true);
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.willSleep == 1; }));
    EXPECT_EQ(peers->listInhibitors(), std::vector<Inhibitor>{});
    peers->emitPrepareForSleep(false);
    // A delay object is delivered even with no lock behind it; dropping it must leave the list
    // empty.
    deliveries.heldDelay.reset();
    EXPECT_EQ(peers->waitForInhibitors({}), std::vector<Inhibitor>{});
}

TEST_F(LogindSystemInterruptionsTest, RecordingBeforeStartIsHeldOnceConnected) {
    auto peers = LogindTestPeers::start(/*withLoginManager=*/true);
    Deliveries deliveries;
    startAdapter(peers->address(), deliveries, /*recordingBeforeStart=*/true);
    EXPECT_EQ(peers->waitForInhibitors({sleepDelay}), std::vector<Inhibitor>{sleepDelay});
}

TEST_F(LogindSystemInterruptionsTest, LockOrTheSessionTurningInactiveIsReported) {
    auto peers = LogindTestPeers::start(/*withLoginManager=*/true);
    Deliveries deliveries;
    startAdapter(peers->address(), deliveries);

    peers->lockSession();
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.sessionResigned == 1; }));
    peers->setSessionActive(false);
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.sessionResigned == 2; }));

    // Still inactive, then active again: neither is a turn to inactive. The
    // lock after them shows that only it was reported.
    peers->setSessionActive(false);
    peers->setSessionActive(true);
    peers->lockSession();
    // Waiting for at least three lets a surplus report end the wait too, and the exact comparison
    // below then catches it.
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.sessionResigned >= 3; }));
    // The condition is never true, so this pumps for the full 100 ms and gives an unwanted extra
    // delivery time to arrive.
    main_.runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(deliveries.sessionResigned, 3);

    // Going inactive counts again after the session was active in between, which shows that the
    // adapter followed the change back to active.
    peers->setSessionActive(false);
    ASSERT_TRUE(main_.runUntil([&] { return deliveries.sessionResigned == 4; }));
    EXPECT_EQ(deliveries.willSleep, 0);
}

TEST_F(LogindSystemInterruptionsTest, StopLetsGoOfTheSleepAndDeliversNothingMore) {
    auto peers = LogindTestPeers::start(/*withLoginManager=*/true);
    Deliveries stopped;
    auto adapter = startAdapter(peers->address(), stopped);
    adapter->setRecording(true);
    ASSERT_EQ(peers->waitForInhibitors({sleepDelay}), std::vector<Inhibitor>{sleepDelay});

    adapter->stop();
    EXPECT_EQ(peers->waitForInhibitors({}), std::vector<Inhibitor>{});

    // A second adapter that still watches shows when the signals were delivered.
    Deliveries witness;
    startAdapter(peers->address(), witness);
    peers->lockSession();
    peers->emitPrepareForSleep(true);
    // Once the witness has both signals, the bus has sent them out, so zero counts for the stopped
    // adapter mean more than that nothing has arrived yet.
    ASSERT_TRUE(main_.runUntil([&] { return witness.sessionResigned == 1 && witness.willSleep == 1; }));
    main_.runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(stopped.sessionResigned, 0);
    EXPECT_EQ(stopped.willSleep, 0);
}

struct UnavailableCase {
    const char* name;
    bool withBus;
    const char* expectedLine;
};

class LogindUnavailableTest : public LogindSystemInterruptionsTest,
                              public ::testing::WithParamInterface<UnavailableCase> {};

TEST_P(LogindUnavailableTest, IsLoggedOnceAndNothingIsHeld) {
    const UnavailableCase& c = GetParam();
    // Declared outside the branch so that the bus started there lives until the test ends.
    std::unique_ptr<LogindTestPeers> peers;
    std::string address = "unix:path=/nonexistent/nimbra-test/system_bus_socket";
    if (c.withBus) {
        peers = LogindTestPeers::start(/*withLoginManager=*/false);
        address = peers->address();
    }
    Deliveries deliveries;
    auto adapter = startAdapter(address, deliveries, /*recordingBeforeStart=*/true);
    // Switching recording off and on asks for the lock a second time; an adapter that logged each
    // failed attempt would write a second line.
    adapter->setRecording(false);
    adapter->setRecording(true);
    finishAdapters();

    // Comparing the whole list checks the wording and also that there is exactly one line. It is
    // read after finishAdapters, when the adapter's thread has ended.
    EXPECT_EQ(recorder_->lines("com.tolvane.Nimbra", "SystemInterruptions"), std::vector<std::string>{c.expectedLine});
    EXPECT_EQ(deliveries.willSleep, 0);
    EXPECT_EQ(deliveries.sessionResigned, 0);
}

// The two cases fail at different stages: with no bus the socket path does not exist, while with a
// bus but no login manager the connection works and the call is answered with a D-Bus error. The
// lambda makes each case's name the test's suffix, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogindUnavailableTest,
    ::testing::Values(
        UnavailableCase{"NoSystemBus", false,
                        "system_interruptions_unavailable reason=no_system_bus error=\"No such file or directory\""},
        UnavailableCase{"NoLoginManager", true,
                        "system_interruptions_unavailable reason=no_login_manager "
                        "error=org.freedesktop.DBus.Error.ServiceUnknown"}),
    [](const ::testing::TestParamInfo<UnavailableCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace nimbra::logindsysteminterruptionstest

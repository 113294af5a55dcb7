// SIGTERM, SIGINT and SIGHUP reach the GUI thread as one call each, through
// the signalfd, with no signal handler installed.
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/shell/TerminationSignals.hpp"

namespace nimbra::gui::terminationsignalstest {

// Blocks the three signals in this (the GUI) thread for one test, so that a
// raised signal stays pending for the watcher instead of ending the process.
class BlockedSignals {
public:
    BlockedSignals() {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &previous_);
        EXPECT_TRUE(TerminationSignalWatcher::blockTerminationSignals());
    }
    ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_{};
};

struct SignalCase {
    int signo;
    const char* name;
};

class TerminationSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TerminationSignals, ARaisedSignalIsOneCallOnTheGuiThread) {
    BlockedSignals blocked;
    std::vector<int> received;
    bool offGuiThread = false;
    const auto guiThread = std::this_thread::get_id();
    TerminationSignalWatcher watcher([&](int signo) {
        offGuiThread = offGuiThread || std::this_thread::get_id() != guiThread;
        received.push_back(signo);
    });
    ASSERT_TRUE(watcher.isWatching());
    // No handler: the disposition stays the default one.
    struct sigaction current {};
    ::sigaction(GetParam().signo, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);

    ASSERT_EQ(::raise(GetParam().signo), 0);
    EXPECT_TRUE(received.empty()) << "delivered inline, not through the event loop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
    // Nothing more arrives afterwards.
    QCoreApplication::processEvents();
    QTest::qWait(20);
    EXPECT_EQ(received, std::vector<int>{GetParam().signo});
    EXPECT_FALSE(offGuiThread);
}

INSTANTIATE_TEST_SUITE_P(EachSignal, TerminationSignals,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST(TerminationSignalsEach, SignalsInARowAreEachSeenInOrder) {
    BlockedSignals blocked;
    std::vector<int> received;
    TerminationSignalWatcher watcher([&](int signo) { received.push_back(signo); });
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 5000));
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 5000));
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 3; }, 5000));
    EXPECT_EQ(received, (std::vector<int>{SIGHUP, SIGINT, SIGTERM}));
}

} // namespace nimbra::gui::terminationsignalstest

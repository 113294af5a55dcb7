// The reduce-motion setting is read by child processes and never waited
// for: the value follows what the desktop reports, change by change.

#include <functional>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "gui/platform/ReduceMotionSetting.hpp"

namespace nimbra::gui::reducemotionsettingtest {
namespace {

bool pumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

QStringList shell(const char* script) { return {QStringLiteral("sh"), QStringLiteral("-c"), QString::fromUtf8(script)}; }

TEST(ReduceMotionSetting, FollowsTheFirstReadingAndEveryReportedChange) {
    // The first reading says animations are off; the watch then reports them
    // on, then off again.
    auto setting = ReduceMotionSetting::make(
        shell("sleep 0.3; echo false"),
        shell("sleep 1; echo 'enable-animations: true'; sleep 0.5; echo 'enable-animations: false'; sleep 30"));
    std::vector<bool> changes;
    QObject::connect(setting.get(), &ReduceMotionSetting::changed, [&](bool reduced) { changes.push_back(reduced); });
    // Nothing waits for the reading: until it answers, motion is not reduced.
    EXPECT_FALSE(setting->reduced());
    EXPECT_TRUE(pumpUntil([&] { return changes.size() >= 3; })) << changes.size() << " changes";
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(setting->reduced());
}

TEST(ReduceMotionSetting, WithoutTheSettingMotionIsNotReduced) {
    struct Row {
        const char* name;
        QStringList get;
        QStringList monitor;
    };
    const Row rows[] = {
        {"no such program", {QStringLiteral("/nonexistent/gsettings")}, {QStringLiteral("/nonexistent/gsettings")}},
        {"an unknown key", shell("echo 'No such key' >&2; exit 1"), shell("exit 1")},
        {"a value that is not a boolean", shell("echo 7"), shell("echo 'enable-animations: maybe'")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto setting = ReduceMotionSetting::make(r.get, r.monitor);
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 500) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            EXPECT_FALSE(setting->reduced());
        }
    }
}

} // namespace
} // namespace nimbra::gui::reducemotionsettingtest

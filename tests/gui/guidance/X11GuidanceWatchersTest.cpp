// The guidance's global input watchers on a private X server: clicks, double
// clicks, right clicks and wheel notches sent through XTEST arrive
// with their counts, places and deltas; another program's window under a
// target is watched for moves and its end.

#include <functional>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QStyleHints>
#include <QThread>

#include "gui/platform/GuidanceDisplayGeometry.hpp"
#include "gui/platform/XInputGuidanceWatchers.hpp"
#include "support/x11/X11FakeInput.hpp"
#include "support/x11/X11ShownWindow.hpp"

namespace nimbra::gui::x11guidancewatcherstest {
namespace {

bool pumpUntil(const std::function<bool()>& done, int milliseconds = 4000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void xdotool(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

using Type = GuidanceMouseEvent::Type;

TEST(X11GuidanceWatchers, ClicksArriveWithTheirCountsAndPlaces) {
    auto watchers = XInputGuidanceWatchers::open();
    ASSERT_TRUE(watchers) << "XInput 2 is missing on the test server";
    std::vector<GuidanceMouseEvent> events;
    auto token = watchers->watchMouse([&](const GuidanceMouseEvent& e) { events.push_back(e); });
    xdotool({"mousemove", "--sync", "200", "150"});

    struct Row {
        const char* name;
        QStringList click; // xdotool's arguments; none: a double click at once
        std::vector<std::pair<Type, int>> presses; // downs with their counts
        int releases;
    };
    const Row rows[] = {
        {"left click", {"click", "1"}, {{Type::leftDown, 1}}, 1},
        // Both clicks in one write: see support/x11/X11FakeInput.hpp.
        {"double click", {}, {{Type::leftDown, 1}, {Type::leftDown, 2}}, 2},
        {"right click", {"click", "3"}, {{Type::rightDown, 1}}, 0},
    };
    const int pause = QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100;
    const double height = GuidanceDisplayGeometry::desktopHeight();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Whatever is still on its way arrives; the next click starts a new count.
        pumpUntil([] { return false; }, pause);
        events.clear();
        if (r.click.isEmpty()) {
            ASSERT_TRUE(nimbra::testing::X11FakeInput::click(1, 2));
        } else {
            xdotool(r.click);
        }
        // Every event the click makes has arrived, then a moment for any
        // that should not be there.
        const std::size_t expected = r.presses.size() + std::size_t(r.releases);
        EXPECT_TRUE(pumpUntil([&] { return events.size() >= expected; }, 30000))
            << events.size() << " of " << expected << " events arrived";
        pumpUntil([] { return false; }, 200);
        std::vector<std::pair<Type, int>> presses;
        int releases = 0;
        for (const GuidanceMouseEvent& e : events) {
            if (e.type == Type::leftUp) {
                ++releases;
            } else {
                presses.emplace_back(e.type, e.clickCount);
            }
            // Bottom-left space: y counts from the bottom of the desktop.
            EXPECT_EQ(e.location, (ScreenPoint{200, height - 150}));
        }
        EXPECT_EQ(presses, r.presses);
        EXPECT_EQ(releases, r.releases);
    }
}

TEST(X11GuidanceWatchers, WheelNotchesAreLineDeltasAndWatchesEndWithTheirTokens) {
    auto watchers = XInputGuidanceWatchers::open();
    ASSERT_TRUE(watchers);
    std::vector<GuidanceScrollEvent> scrolls;
    auto token = watchers->watchScroll([&](const GuidanceScrollEvent& e) { scrolls.push_back(e); });
    const double lines = QGuiApplication::styleHints()->wheelScrollLines();
    struct Row {
        const char* button;
        double dx, dy;
    };
    for (const Row& r : {Row{"4", 0, lines}, Row{"5", 0, -lines}, Row{"6", lines, 0}, Row{"7", -lines, 0}}) {
        SCOPED_TRACE(r.button);
        scrolls.clear();
        xdotool({"click", r.button});
        ASSERT_TRUE(pumpUntil([&] { return !scrolls.empty(); }, 30000));
        // Raw motion is watched too (scroll valuators): a notch still counts once.
        pumpUntil([] { return false; }, 200);
        ASSERT_EQ(scrolls.size(), 1u);
        EXPECT_EQ(scrolls[0].dx, r.dx);
        EXPECT_EQ(scrolls[0].dy, r.dy);
        EXPECT_FALSE(scrolls[0].precise);
    }
    // Pointer motion moves no scroll valuator: no scrolling. The server
    // hands events on in order, so once a notch sent after the motion has
    // arrived, anything the motion made has too.
    scrolls.clear();
    xdotool({"mousemove", "--sync", "300", "250"});
    xdotool({"mousemove", "--sync", "320", "200"});
    xdotool({"click", "4"});
    ASSERT_TRUE(pumpUntil([&] { return !scrolls.empty(); }, 30000));
    pumpUntil([] { return false; }, 200);
    ASSERT_EQ(scrolls.size(), 1u) << "the motion scrolled";
    EXPECT_EQ(scrolls[0].dy, lines);
    // A watch that has ended hears nothing, while one still open hears the notch.
    std::vector<GuidanceScrollEvent> stillWatched;
    auto open = watchers->watchScroll([&](const GuidanceScrollEvent& e) { stillWatched.push_back(e); });
    token.reset();
    scrolls.clear();
    xdotool({"click", "5"});
    ASSERT_TRUE(pumpUntil([&] { return !stillWatched.empty(); }, 30000));
    EXPECT_TRUE(scrolls.empty());
}

// The window under a target: moving it calls the watch once, and so does
// its end; raising it (restacking alone) does not; where only the root is,
// nothing is watched.
TEST(X11GuidanceWatchers, TheWindowUnderATargetIsWatchedForMovesAndItsEnd) {
    auto watchers = XInputGuidanceWatchers::open();
    ASSERT_TRUE(watchers);
    QProcess form;
    form.start(QStringLiteral(NIMBRA_TEST_FORM), {QStringLiteral("line"), QStringLiteral("300"), QStringLiteral("26"),
                                                   QStringLiteral("-geometry"), QStringLiteral("+400+300")});
    ASSERT_TRUE(form.waitForStarted(30000));
    ASSERT_TRUE(pumpUntil([] { return nimbra::testing::shownWindow("Form").has_value(); }, 60000));
    const auto window = nimbra::testing::shownWindow("Form");
    ASSERT_TRUE(window);
    const QPointF centre(window->frame.midX(), window->frame.midY());
    const ScreenPoint at = GuidanceDisplayGeometry::fromRoot(centre);

    EXPECT_FALSE(watchers->watchWindowAt(GuidanceDisplayGeometry::fromRoot(QPointF(1800, 1000)), [] {}))
        << "the bare root was watched";
    int raised = 0;
    auto raisedToken = watchers->watchWindowAt(at, [&] { ++raised; });
    ASSERT_TRUE(raisedToken) << "no window found under the point";
    xdotool({"windowraise", QString::number(window->id)});
    // A second watch reads the window tree: the raise's events are in by then.
    int moved = 0;
    auto movedToken = watchers->watchWindowAt(at, [&] { ++moved; });
    ASSERT_TRUE(movedToken);
    EXPECT_EQ(raised, 0) << "restacking counted as a move";
    xdotool({"windowmove", "--sync", QString::number(window->id), "600", "500"});
    EXPECT_TRUE(pumpUntil([&] { return moved == 1; }, 30000)) << "the move went unseen";
    // A watch ends with its first call.
    xdotool({"windowmove", "--sync", QString::number(window->id), "620", "520"});
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(moved, 1);

    const auto movedWindow = nimbra::testing::shownWindow("Form");
    ASSERT_TRUE(movedWindow);
    int ended = 0;
    auto endedToken = watchers->watchWindowAt(
        GuidanceDisplayGeometry::fromRoot(QPointF(movedWindow->frame.midX(), movedWindow->frame.midY())),
        [&] { ++ended; });
    ASSERT_TRUE(endedToken);
    form.kill();
    form.waitForFinished(5000);
    EXPECT_TRUE(pumpUntil([&] { return ended == 1; }, 30000)) << "the window's end went unseen";
}

} // namespace
} // namespace nimbra::gui::x11guidancewatcherstest

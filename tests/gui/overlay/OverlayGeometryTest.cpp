// Where the overlay panel goes: clamping into a display, the display it
// belongs to, its first place, growing and keyboard moves.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gui/overlay/OverlayGeometry.hpp"

namespace nimbra::gui::overlaygeometrytest {
namespace {

namespace Geometry = OverlayGeometry;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(OverlayGeometry, ClampingKeepsTheFrameInsideTheDisplayLessItsMargin) {
    const QRectF display(0, 0, 1920, 1080);
    struct Row {
        const char* name;
        QRectF frame;
        QRectF bounds;
        QRectF expected;
    };
    const Row rows[] = {
        {"inside: unchanged", {100, 100, 720, 150}, display, {100, 100, 720, 150}},
        {"past the left and top edges", {-50, -20, 720, 150}, display, {8, 8, 720, 150}},
        {"past the right and bottom edges", {1500, 1000, 720, 150}, display, {1192, 922, 720, 150}},
        {"too narrow and too low: widened, raised", {100, 100, 300, 40}, display, {100, 100, 560, 80}},
        {"wider than the display: the inner width", {0, 0, 900, 150}, {0, 0, 500, 400}, {8, 8, 484, 150}},
        {"taller than the display: the inner height", {0, 0, 720, 600}, {0, 0, 1000, 300}, {8, 8, 720, 284}},
        {"a collapsed strip fitting its content: kept", {100, 100, 720, 105}, display, {100, 100, 720, 105}},
        {"a second display to the right", {1800, 50, 720, 150}, {1920, 0, 1280, 1024}, {1928, 50, 720, 150}},
        {"infinite origin: default size at the inner top left", {inf, 10, 720, 150}, display, {8, 8, 720, 150}},
        {"undefined size: default size at the inner top left", {300, 300, nan, 150}, display, {8, 8, 720, 150}},
        {"a display of 16 points: unchanged", {-50, -50, 100, 100}, {0, 0, 16, 900}, {-50, -50, 100, 100}},
        {"a display of 16 points high: unchanged", {-50, -50, 100, 100}, {0, 0, 900, 16}, {-50, -50, 100, 100}},
        {"bounds not finite: unchanged", {-50, -50, 100, 100}, {0, 0, inf, 900}, {-50, -50, 100, 100}},
        {"bounds of 17 points: clamped", {0, 0, 720, 150}, {0, 0, 17, 17}, {8, 8, 1, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Geometry::clamped(row.frame, row.bounds), row.expected);
    }
}

TEST(OverlayGeometry, TheTargetDisplayIsTheOneOverlappedMostTheEarlierOnATie) {
    const std::vector<QRectF> two{{0, 0, 1000, 800}, {1000, 0, 1000, 800}};
    struct Row {
        const char* name;
        QRectF frame;
        std::vector<QRectF> displays;
        std::optional<std::size_t> expected;
    };
    const Row rows[] = {
        {"no display", {0, 0, 720, 150}, {}, std::nullopt},
        {"mostly on the second", {900, 10, 720, 150}, two, 1},
        {"mostly on the first", {500, 10, 720, 150}, two, 0},
        {"equal halves: the first listed", {640, 10, 720, 150}, two, 0},
        {"equal halves, listed the other way: that first", {640, 10, 720, 150}, {two[1], two[0]}, 0},
        {"on neither: the first", {5000, 5000, 720, 150}, two, 0},
        {"a later display equal to the best one does not win", {100, 100, 100, 100},
         {{0, 0, 50, 50}, {0, 0, 1000, 1000}, {0, 0, 1000, 1000}}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Geometry::targetDisplay(row.frame, row.displays), row.expected);
    }
}

TEST(OverlayGeometry, ThePanelStartsCentredBelowTheTopOfTheAvailableArea) {
    EXPECT_EQ(Geometry::initialFrame({720, 150}, {0, 0, 1920, 1080}), QRectF(600, 36, 720, 150));
    // A panel bar at the top of a second display shifts the available area.
    EXPECT_EQ(Geometry::initialFrame({720, 150}, {1920, 28, 1280, 996}), QRectF(2200, 64, 720, 150));
}

// The panel's first place keeps clear of the console (its title, its page
// header with a meeting's Export and Delete, and the page the user opened)
// and of the display's lower third, so that the panel, grown downwards from
// there as a chat expands it, still leaves the lower third free: on screens
// at 100 % and 200 %, with the console in the places it takes.
TEST(OverlayGeometry, ThePanelStartsClearOfTheConsoleAndOfTheLowerThird) {
    const QRectF at100(0, 0, 1920, 1080), at200(0, 0, 960, 540), bar100(0, 0, 1920, 1040);
    const auto console = [](QRectF frame, double header = 180) {
        return Geometry::ConsolePlace{frame, QRectF(frame.left(), frame.top(), frame.width(), header)};
    };
    struct Row {
        const char* name;
        QRectF available;
        Geometry::ConsolePlace console;
        QRectF expected;
        bool clearOfConsole;
    };
    const Row rows[] = {
        {"100 %: no console", at100, {}, {600, 36, 720, 150}, true},
        {"100 %: a console lower down: the top is clear", at100, console({410, 300, 1100, 700}), {600, 36, 720, 150},
         true},
        {"100 %: room above the header: just above it", at100, console({410, 180, 1100, 700}), {600, 22, 720, 150},
         true},
        {"100 %: a narrow console at the top: beside it", at100, console({100, 20, 800, 700}), {908, 36, 720, 150},
         true},
        {"100 %: room only at its left", at100, console({1000, 20, 800, 700}), {272, 36, 720, 150}, true},
        {"100 %: a short console at the top: below it", at100, console({200, 20, 1500, 120}, 100),
         {600, 148, 720, 150}, true},
        {"100 %: a console beside the panel's place", at100, console({1400, 0, 500, 200}), {600, 36, 720, 150}, true},
        // Below the console or at the bottom of the display the panel would
        // grow over the lower third (or be pushed up over the console).
        {"100 %: a wide console at the top: not below it", at100, console({200, 20, 1500, 600}), {600, 36, 720, 150},
         false},
        // The first launch: the console centred, with no room around it.
        {"100 %: a centred console filling the display", at100, console({410, 140, 1100, 800}), {600, 36, 720, 150},
         false},
        {"100 % with a panel bar: a centred console", bar100, console({410, 120, 1100, 800}), {600, 36, 720, 150},
         false},
        {"100 %: a maximised console", at100, console({0, 0, 1920, 1080}), {600, 36, 720, 150}, false},
        {"200 %: no console", at200, {}, {120, 36, 720, 150}, true},
        {"200 %: a console filling the display", at200, console({0, 0, 960, 540}, 120), {120, 36, 720, 150}, false},
        {"200 %: a small console at the right", at200, console({600, 100, 350, 300}, 100), {120, 36, 720, 150},
         false},
        {"200 %: a small console low down", at200, console({100, 260, 500, 270}, 80), {120, 36, 720, 150}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QRectF frame = Geometry::initialFrame({720, 150}, row.available, row.console);
        EXPECT_EQ(frame, row.expected);
        EXPECT_EQ(!frame.intersects(row.console.frame), row.clearOfConsole);
        EXPECT_LE(frame.bottom(), Geometry::freeBelow(row.available)) << "the panel starts in the lower third";
        // Grown to its tallest from there, with the top edge kept and
        // nothing for the clamp to push up, the lower third stays free.
        const QRectF open = Geometry::expanded(frame, true, 5000, row.available);
        EXPECT_EQ(Geometry::clamped(open, row.available), open);
        EXPECT_EQ(open.top(), frame.top());
        EXPECT_LE(open.bottom(), Geometry::freeBelow(row.available)) << "grown over the lower third";
    }
}

TEST(OverlayGeometry, ExpandingKeepsTheTopEdge) {
    const QRectF display(0, 0, 1920, 1080);
    const QRectF collapsed(100, 200, 800, 150);
    const QRectF open = Geometry::expanded(collapsed, true, 2000, display);
    EXPECT_EQ(open, QRectF(100, 200, 800, 520));
    EXPECT_EQ(Geometry::expanded(open, false, 2000, display), collapsed);
    // Collapsed, as tall as the composer and the controls ask, with no band
    // beneath them; the strip's height while that is not known.
    EXPECT_EQ(Geometry::expanded(open, false, 104.5, display), QRectF(100, 200, 800, 105));
    EXPECT_EQ(Geometry::expanded(open, false, 0, display), collapsed);
    EXPECT_EQ(Geometry::expanded(open, false, 20, display), QRectF(100, 200, 800, 80));
    // Expanded near the bottom, the clamp moves it up.
    EXPECT_EQ(Geometry::clamped(Geometry::expanded({100, 900, 720, 150}, true, 2000, display), display),
              QRectF(100, 552, 720, 520));
}

// The expanded panel is as tall as its content asks, never shorter than
// the collapsed strip, and never so tall that it covers the display's lower
// third: a 1080p display at 200 % has 540 rows, of which the panel takes at
// most 324 (not the 520 that filled it).
TEST(OverlayGeometry, TheExpandedPanelFitsItsContentAndLeavesTheLowerThirdFree) {
    struct Row {
        const char* name;
        double wanted;
        QRectF available;
        double height;
    };
    const Row rows[] = {
        {"a one-line answer at 100 %", 236, {0, 0, 1920, 1040}, 236},
        {"a long answer at 100 %", 1400, {0, 0, 1920, 1040}, 520},
        {"a one-line answer at 200 %", 236, {0, 0, 960, 540}, 236},
        {"a long answer at 200 %", 1400, {0, 0, 960, 540}, 324},
        {"a 4K display at 200 %", 1400, {0, 0, 1920, 1080}, 520},
        {"nothing to show yet", 0, {0, 0, 1920, 1040}, 150},
        {"a fractional height rounds up", 236.2, {0, 0, 1920, 1040}, 237},
        {"a display lower than the strip", 1400, {0, 0, 800, 200}, 150},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QRectF top = Geometry::initialFrame({720, 150}, row.available);
        const QRectF open = Geometry::expanded(top, true, row.wanted, row.available);
        EXPECT_EQ(open, QRectF(top.x(), top.y(), 720, row.height));
        if (row.available.height() >= 540) {
            EXPECT_LE(open.bottom(), row.available.top() + row.available.height() * 2 / 3)
                << "the lower third of the display is covered";
        }
    }
    // Without a display it grows to the tallest expanded height at most.
    EXPECT_EQ(Geometry::expanded({0, 0, 720, 150}, true, 5000, std::nullopt).height(), 520);
}

TEST(OverlayGeometry, MovesGoOneStepAndUpIsTowardsTheTop) {
    const QRectF frame(500, 500, 720, 150);
    struct Row {
        KeyboardShortcutAction action;
        std::optional<QRectF> expected;
    };
    const Row rows[] = {
        {KeyboardShortcutAction::moveUp, QRectF(500, 428, 720, 150)},
        {KeyboardShortcutAction::moveDown, QRectF(500, 572, 720, 150)},
        {KeyboardShortcutAction::moveLeft, QRectF(428, 500, 720, 150)},
        {KeyboardShortcutAction::moveRight, QRectF(572, 500, 720, 150)},
        {KeyboardShortcutAction::toggleOverlay, std::nullopt},
        {KeyboardShortcutAction::ask, std::nullopt},
        {KeyboardShortcutAction::newQuestion, std::nullopt},
        {KeyboardShortcutAction::openSettings, std::nullopt},
        {KeyboardShortcutAction::toggleSession, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Geometry::moved(frame, row.action), row.expected) << static_cast<int>(row.action);
    }
    // A move past the left edge stops at the margin.
    const QRectF display(0, 0, 1920, 1080);
    EXPECT_EQ(Geometry::clamped(*Geometry::moved({40, 500, 720, 150}, KeyboardShortcutAction::moveLeft), display),
              QRectF(8, 500, 720, 150));
}

} // namespace
} // namespace nimbra::gui::overlaygeometrytest

// What screen reads black out of the guidance's own drawing.

#include <gtest/gtest.h>

#include "adapters/screen/OwnDrawingRegistry.hpp"

namespace nimbra::owndrawingregistrytest {
namespace {

using namespace std::chrono_literals;

// What the panel shows now stays masked for as long as it shows, however
// long ago it was reported (a still panel with reduced motion repaints
// nothing); what it showed before lingers a quarter second.
TEST(OwnDrawingRegistry, WhatIsShownNowStaysMaskedAndWhatWasShownLingersAQuarterSecond) {
    OwnDrawingRegistry registry;
    const HostInstant start{std::chrono::seconds(100)};
    const ScreenRect first{10, 20, 30, 40}, second{100, 100, 5, 5};
    registry.showing(7, {first}, start);
    struct Row {
        std::chrono::milliseconds at;
        std::vector<ScreenRect> painted;
    };
    auto grown = [](ScreenRect r) { return r.outsetBy(2, 2); };
    for (const Row& r : {Row{0ms, {grown(first)}}, Row{5000ms, {grown(first)}}}) {
        EXPECT_EQ(registry.snapshot(start + r.at).painted, r.painted) << r.at.count();
    }
    // Replaced at 6 s: the first lingers until 6.25 s.
    registry.showing(7, {second}, start + 6000ms);
    for (const Row& r : {Row{6000ms, {grown(second), grown(first)}}, Row{6250ms, {grown(second), grown(first)}},
                         Row{6251ms, {grown(second)}}, Row{60000ms, {grown(second)}}}) {
        EXPECT_EQ(registry.snapshot(start + r.at).painted, r.painted) << r.at.count();
    }
    // Hidden: only the lingering rest, then nothing.
    registry.showing(7, {}, start + 70000ms);
    EXPECT_EQ(registry.snapshot(start + 70100ms).painted, std::vector<ScreenRect>{grown(second)});
    EXPECT_TRUE(registry.snapshot(start + 70300ms).painted.empty());
    // The same rectangles reported again change nothing.
    registry.showing(9, {first}, start + 80000ms);
    registry.showing(9, {first}, start + 80100ms);
    EXPECT_EQ(registry.snapshot(start + 80100ms).painted.size(), 1u);
}

TEST(OwnDrawingRegistry, ExemptWindowsStayWhenMaskingIsSwitchedOffAndForgettingDropsWhatAWindowShows) {
    OwnDrawingRegistry registry;
    const HostInstant now{std::chrono::seconds(5)};
    registry.exempt(7);
    registry.exempt(7);
    registry.exempt(9);
    registry.showing(7, {ScreenRect{0, 0, 10, 10}}, now);
    registry.showing(9, {ScreenRect{50, 0, 10, 10}}, now);
    registry.setMaskingEnabledForTesting(false);
    const auto off = registry.snapshot(now);
    EXPECT_EQ(off.exempt, (std::vector<std::uint32_t>{7, 9}));
    EXPECT_TRUE(off.painted.empty());
    registry.setMaskingEnabledForTesting(true);
    registry.forget(7);
    const auto on = registry.snapshot(now);
    EXPECT_EQ(on.exempt, (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(on.painted, std::vector<ScreenRect>{(ScreenRect{48, -2, 14, 14})});
}

} // namespace
} // namespace nimbra::owndrawingregistrytest

// What screen reads black out of the guidance's own drawing.

#include <gtest/gtest.h>

#include "adapters/screen/OwnDrawingRegistry.hpp"

namespace nimbra::owndrawingregistrytest {
namespace {

using namespace std::chrono_literals;

TEST(OwnDrawingRegistry, PaintedRectanglesCountForAQuarterSecondGrownByTwoPixels) {
    OwnDrawingRegistry registry;
    const HostInstant start{std::chrono::seconds(100)};
    registry.painted({ScreenRect{10, 20, 30, 40}}, start);
    registry.painted({ScreenRect{100, 100, 5, 5}}, start + 200ms);
    struct Row {
        std::chrono::milliseconds at;
        std::size_t rects;
    };
    for (const Row& r : {Row{0ms, 2}, Row{250ms, 2}, Row{251ms, 1}, Row{450ms, 1}, Row{451ms, 0}}) {
        EXPECT_EQ(registry.snapshot(start + r.at).painted.size(), r.rects) << r.at.count();
    }
    EXPECT_EQ(registry.snapshot(start).painted.front(), (ScreenRect{8, 18, 34, 44}));
}

TEST(OwnDrawingRegistry, ExemptWindowsStayWhenMaskingIsSwitchedOff) {
    OwnDrawingRegistry registry;
    const HostInstant now{std::chrono::seconds(5)};
    registry.exempt(7);
    registry.exempt(7);
    registry.exempt(9);
    registry.painted({ScreenRect{0, 0, 10, 10}}, now);
    registry.setMaskingEnabledForTesting(false);
    const auto off = registry.snapshot(now);
    EXPECT_EQ(off.exempt, (std::vector<std::uint32_t>{7, 9}));
    EXPECT_TRUE(off.painted.empty());
    registry.setMaskingEnabledForTesting(true);
    registry.forget(7);
    const auto on = registry.snapshot(now);
    EXPECT_EQ(on.exempt, (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(on.painted.size(), 1u);
}

} // namespace
} // namespace nimbra::owndrawingregistrytest

// Scroll decoding from XInput 2 raw events: wheel buttons as line deltas,
// scroll valuators as precise deltas, and what the server emulated counted
// once. Xvfb's test device has no scroll valuators, so the valuator rows are
// tried here, as the X server would report them.

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gui/platform/GuidanceScrollDecoding.hpp"

namespace nimbra::gui {

void PrintTo(const GuidanceScrollDelta& d, std::ostream* os) {
    *os << "(" << d.dx << ", " << d.dy << (d.precise ? ", precise)" : ", lines)");
}

namespace guidancescrolldecodingtest {
namespace {

using Delta = GuidanceScrollDelta;

TEST(GuidanceScrollDecoding, WheelButtonsAreLineDeltasAndEmulatedOnesNone) {
    struct Row {
        int button;
        bool emulated;
        std::optional<Delta> expected;
    };
    const Row rows[] = {
        {4, false, Delta{0, 3, false}},  {5, false, Delta{0, -3, false}}, {6, false, Delta{3, 0, false}},
        {7, false, Delta{-3, 0, false}}, {4, true, std::nullopt},         {7, true, std::nullopt},
        {1, false, std::nullopt},        {3, false, std::nullopt},        {8, false, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "button " << r.button << (r.emulated ? " emulated" : ""));
        EXPECT_EQ(GuidanceScrollDecoder::button(r.button, r.emulated, 3), r.expected);
    }
    EXPECT_EQ(GuidanceScrollDecoder::button(5, false, 7), (Delta{0, -7, false})) << "the platform's lines per notch";
}

// A device (number 12) with a relative vertical axis on valuator 3 and a
// horizontal one on valuator 2; another (number 14) with absolute axes.
class ScrollValuators : public ::testing::Test {
protected:
    void SetUp() override {
        decoder.setDevice(12, {{3, ScrollAxis::vertical, 120, false}, {2, ScrollAxis::horizontal, 120, false}});
        decoder.setDevice(14, {{2, ScrollAxis::vertical, 15, true}, {3, ScrollAxis::horizontal, -15, true}});
    }
    std::optional<Delta> motion(int device, std::vector<std::pair<int, double>> values, bool emulated = false) {
        return decoder.motion(device, values, emulated);
    }
    GuidanceScrollDecoder decoder;
};

TEST_F(ScrollValuators, ChangesAreThirtyPointsPerIncrementWithTheWheelsSigns) {
    struct Row {
        const char* name;
        int device;
        std::vector<std::pair<int, double>> values;
        std::optional<Delta> expected;
    };
    const Row rows[] = {
        {"one increment down", 12, {{3, 120}}, Delta{0, -30, true}},
        {"half an increment up", 12, {{3, -60}}, Delta{0, 15, true}},
        {"right", 12, {{2, 240}}, Delta{-60, 0, true}},
        {"both axes", 12, {{2, -12}, {3, 12}}, Delta{3, -3, true}},
        {"pointer motion only", 12, {{0, 5}, {1, -7}}, std::nullopt},
        {"no change", 12, {{3, 0}}, std::nullopt},
        {"unknown device", 13, {{3, 120}}, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(motion(r.device, r.values), r.expected);
    }
}

TEST_F(ScrollValuators, AbsoluteAxesCountFromTheLastValueAndTheFirstGivesNoJump) {
    // (vertical, horizontal) values one after the other; an inverted
    // increment on the horizontal axis turns the sign round.
    struct Row {
        const char* name;
        std::vector<std::pair<int, double>> values;
        std::optional<Delta> expected;
    };
    const Row rows[] = {
        {"first values after a reset", {{2, 9000}, {3, -400}}, std::nullopt},
        {"down by one increment", {{2, 9015}}, Delta{0, -30, true}},
        {"up by two", {{2, 8985}}, Delta{0, 60, true}},
        {"inverted horizontal", {{3, -415}}, Delta{-30, 0, true}},
        {"the same value again", {{2, 8985}}, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(motion(14, r.values), r.expected);
    }
    // The devices changed: the stored values are stale, and the next value
    // starts again rather than jumping by the distance to the old one.
    decoder.clear();
    decoder.setDevice(14, {{2, ScrollAxis::vertical, 15, true}});
    EXPECT_EQ(motion(14, {{2, 100}}), std::nullopt);
    EXPECT_EQ(motion(14, {{2, 115}}), (Delta{0, -30, true}));
}

TEST_F(ScrollValuators, EmulatedMotionIsNotCountedButMovesTheBaseline) {
    // A wheel press on a device with scroll valuators arrives as the button
    // and as emulated valuator motion: the button counts, the motion not.
    EXPECT_EQ(motion(12, {{3, 120}}, true), std::nullopt);
    EXPECT_EQ(motion(14, {{2, 0}}), std::nullopt);
    EXPECT_EQ(motion(14, {{2, 15}}, true), std::nullopt);
    EXPECT_EQ(motion(14, {{2, 30}}), (Delta{0, -30, true})) << "from the emulated value, not from 0";
}

TEST_F(ScrollValuators, AxesWithoutAnIncrementAreNotScrollAxes) {
    decoder.setDevice(16, {{3, ScrollAxis::vertical, 0, false}});
    EXPECT_FALSE(decoder.knows(16));
    EXPECT_EQ(motion(16, {{3, 120}}), std::nullopt);
    // Setting a device again replaces its axes.
    decoder.setDevice(12, {{2, ScrollAxis::vertical, 60, false}});
    EXPECT_EQ(motion(12, {{3, 120}}), std::nullopt);
    EXPECT_EQ(motion(12, {{2, 60}}), (Delta{0, -30, true}));
}

} // namespace
} // namespace guidancescrolldecodingtest
} // namespace nimbra::gui

// The overlay opacity row's decisions: normalising stored values, the slider
// positions and what each writes, the percentage in several locales, and
// when the slider is disabled with which caption.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/settings/OverlayOpacityPolicy.hpp"

namespace nimbra::overlayopacitypolicytest {
namespace {

using namespace OverlayOpacityPolicy;

// Follows an opacity from its stored form to the screen and back: normalized() makes any stored
// number usable, position() turns it into a whole slider step, value() turns a step into the
// number to store, and percentText() words it for a locale. position() and percentText() are given
// raw stored values here, so they have to cope with out-of-range and non-finite input themselves.
TEST(OverlayOpacityPolicyTest, StoredValuesAreShownNormalised) {
    struct Row {
        double stored;
        double shown;
        int position;
        const char* percent;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // NaN and both infinities become 0.65 rather than the nearest limit, while finite values are
    // clamped to 0.2 and 1. Values between steps keep their own number and percentage, and only
    // the slider rounds: 0.63 × 20 = 12.6 gives position 13, and 0.92 × 20 = 18.4 gives 18.
    const std::vector<Row> table{
        {nan, 0.65, 13, "65%"},       {infinity, 0.65, 13, "65%"}, {-infinity, 0.65, 13, "65%"},
        {0.1, 0.2, 4, "20%"},         {0.2, 0.2, 4, "20%"},        {-3, 0.2, 4, "20%"},
        {1.7, 1.0, 20, "100%"},       {1.0, 1.0, 20, "100%"},      {0.65, 0.65, 13, "65%"},
        {0.63, 0.63, 13, "63%"},      {0.92, 0.92, 18, "92%"},     {0.2000001, 0.2000001, 4, "20%"},
    };
    for (const Row& row : table) {
        EXPECT_DOUBLE_EQ(normalized(row.stored), row.shown) << row.stored;
        EXPECT_EQ(position(row.stored), row.position) << row.stored;
        EXPECT_EQ(percentText(row.stored, "en_US"), row.percent) << row.stored;
    }
}

TEST(OverlayOpacityPolicyTest, EveryPositionWritesAFifthOfItsStepAndRoundTrips) {
    EXPECT_DOUBLE_EQ(value(minimumPosition), 0.2);
    EXPECT_DOUBLE_EQ(value(maximumPosition), 1.0);
    // One step is worth five percent: step 13 writes 0.65 and reads "65%". The plain equality
    // demands exactly the double that step / 20.0 yields, so a value reached by repeated addition
    // could fail.
    for (int step = minimumPosition; step <= maximumPosition; ++step) {
        EXPECT_EQ(value(step), step / 20.0) << step;
        EXPECT_EQ(position(value(step)), step) << step;
        EXPECT_EQ(percentText(value(step), "en_US"), std::to_string(step * 5) + "%") << step;
    }
    // Positions outside the slider's range never write outside 0.2 … 1.
    EXPECT_DOUBLE_EQ(value(0), 0.2);
    // Unclamped, 40 / 20 would write 2.
    EXPECT_DOUBLE_EQ(value(40), 1.0);
}

TEST(OverlayOpacityPolicyTest, PercentFollowsTheLocale) {
    // German and French put a no-break space before the sign, and Turkish puts the sign first, so
    // appending "%" to the number is not enough.
    EXPECT_EQ(percentText(0.65, "de_DE"), "65\u00A0%");
    EXPECT_EQ(percentText(0.65, "fr_FR"), "65\u00A0%");
    EXPECT_EQ(percentText(0.65, "tr_TR"), "%65");
}

TEST(OverlayOpacityPolicyTest, SliderAndCaptionFollowTransparency) {
    struct Row {
        bool reduce;
        bool compositing;
        bool enabled;
        const char* caption;
    };
    // When both causes hold, the caption names reduced transparency.
    const std::vector<Row> table{
        {false, true, true, "Changes apply immediately. Text and buttons stay fully visible."},
        {true, true, false, "Reduce transparency is on. The overlay uses a solid background."},
        {false, false, false, "No compositing manager is running. The overlay uses a solid background."},
        {true, false, false, "Reduce transparency is on. The overlay uses a solid background."},
    };
    for (const Row& row : table) {
        EXPECT_EQ(sliderEnabled(row.reduce, row.compositing), row.enabled);
        EXPECT_EQ(caption(row.reduce, row.compositing), row.caption);
    }
}

} // namespace
} // namespace nimbra::overlayopacitypolicytest

// The screen-awareness symbol: a slash across the display only while screen
// awareness is off, and the display in the accent colour while it is on.

#include <gtest/gtest.h>

#include <QtGui/QImage>

#include "gui/assistant/OverlayScreenIcon.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::overlayscreenicontest {
namespace {

TEST(OverlayScreenIconTest, TheSlashShowsOnlyWhileOff) {
    const QImage on = OverlayScreenIcon::pixmap(true).toImage();
    const QImage off = OverlayScreenIcon::pixmap(false).toImage();
    ASSERT_EQ(on.size(), QSize(OverlayScreenIcon::width, OverlayScreenIcon::height));
    // The middle of the slash lies inside the display's empty screen.
    const QPoint middle(10, 9);
    EXPECT_EQ(qAlpha(on.pixel(middle)), 0);
    EXPECT_GT(qAlpha(off.pixel(middle)), 128);
    // The display's frame: accent while on, secondary while off.
    bool accentSeen = false;
    for (int x = 0; x < on.width(); ++x) {
        for (int y = 0; y < on.height(); ++y) {
            const QColor pixel = on.pixelColor(x, y);
            if (pixel.alpha() > 200 && qAbs(pixel.hue() - NimbraTheme::accent().hue()) < 12) accentSeen = true;
        }
    }
    EXPECT_TRUE(accentSeen);
}

} // namespace
} // namespace nimbra::gui::overlayscreenicontest

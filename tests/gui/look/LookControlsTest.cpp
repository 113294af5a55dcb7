// The application's style sheet on the controls beyond the plain ones: a
// tool button that opens a menu, the combo box, the slider, divider lines,
// and a disabled push button, each painted on a known ground and read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QToolButton>

#include "gui/look/NimbraTheme.hpp"
#include "LookPixels.hpp"

namespace nimbra::gui::lookcontrolstest {

using namespace lookpixels;

struct Host : GroundWindow {
    explicit Host(QWidget* child, QSize size = QSize(320, 120))
        : GroundWindow(child, 10, size, Qt::AlignLeft | Qt::AlignTop) {}
};

// Pixels of `image` inside `area` clearly apart from `fill`.
int countApart(const QImage& image, const QRect& area, const QColor& fill) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (!near(image.pixelColor(x, y), fill, 48)) ++count;
        }
    }
    return count;
}

QColor at(Host& host, const QWidget& child, QPoint point) { return host.pixel(child, point); }

TEST(LookControls, AMenuButtonIsRoundedWithAChevronAfterItsTitle) {
    auto* button = new QToolButton;
    button->setText(QStringLiteral("Export"));
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(button);
    menu->addAction(QStringLiteral("Markdown"));
    button->setMenu(menu);
    Host host(button);
    // Rounded like the push buttons, on the theme's raised fill.
    EXPECT_TRUE(near(at(host, *button, QPoint(0, 0)), host.ground, 2)) << hex(at(host, *button, QPoint(0, 0)));
    EXPECT_TRUE(near(at(host, *button, QPoint(4, button->height() / 2)), NimbraTheme::elevated(), 2));
    const QImage image = host.image();
    const QPoint origin = button->mapTo(&host.window, QPoint(0, 0));
    // The chevron: ink standing out from the fill in the room right of the
    // title, centred on the button's middle; none low in the right corner,
    // where a corner triangle would sit.
    const QColor fill = NimbraTheme::elevated();
    const QRect chevron(origin + QPoint(button->width() - 22, button->height() / 2 - 5), QSize(14, 10));
    EXPECT_GE(countApart(image, chevron, fill), 6);
    const QRect corner(origin + QPoint(button->width() - 12, button->height() - 6), QSize(8, 3));
    EXPECT_EQ(countApart(image, corner, fill), 0);
}

TEST(LookControls, TheComboBoxIsRoundedOnTheRaisedFill) {
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("Newest first"), QStringLiteral("Oldest first")});
    Host host(combo);
    EXPECT_TRUE(near(at(host, *combo, QPoint(0, 0)), host.ground, 2)) << hex(at(host, *combo, QPoint(0, 0)));
    EXPECT_TRUE(near(at(host, *combo, QPoint(4, combo->height() / 2)), NimbraTheme::elevated(), 2))
        << hex(at(host, *combo, QPoint(4, combo->height() / 2)));
}

// The drop-down is no square button over the box's rounded right edge: its
// corners show the ground, its right end the box's own fill, and a light
// chevron sits inside it, dimmer while the box is disabled.
TEST(LookControls, TheComboBoxDropDownKeepsTheRoundedEdgeAndShowsAChevron) {
    int brightest[2] = {0, 0};
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        auto* combo = new QComboBox;
        combo->addItems({QStringLiteral("Newest first"), QStringLiteral("Oldest first")});
        combo->setEnabled(enabled);
        Host host(combo);
        const int right = combo->width() - 1;
        const int bottom = combo->height() - 1;
        for (const QPoint corner : {QPoint(right, 0), QPoint(right, bottom)}) {
            EXPECT_TRUE(near(at(host, *combo, corner), host.ground, 2)) << hex(at(host, *combo, corner));
        }
        const QImage image = host.image();
        const QPoint origin = combo->mapTo(&host.window, QPoint(0, 0));
        // Above and below the chevron, across the drop-down and up to the
        // rounded edge: the box's fill only, no outline of a button.
        const int middle = combo->height() / 2;
        int strays = 0;
        for (int y = 3; y < combo->height() - 3; ++y) {
            if (std::abs(y - middle) < 7) continue;
            for (int x = combo->width() - 28; x <= combo->width() - 5; ++x) {
                if (!near(image.pixelColor(origin + QPoint(x, y)), NimbraTheme::elevated(), 1)) ++strays;
            }
        }
        EXPECT_EQ(strays, 0);
        const QRect dropDown(origin + QPoint(combo->width() - 24, 2), QSize(22, combo->height() - 4));
        int& top = brightest[enabled ? 0 : 1];
        for (int y = dropDown.top(); y <= dropDown.bottom(); ++y) {
            for (int x = dropDown.left(); x <= dropDown.right(); ++x) top = std::max(top, image.pixelColor(x, y).lightness());
        }
        EXPECT_GT(top, NimbraTheme::elevated().lightness() + 100);
    }
    EXPECT_GT(brightest[0], brightest[1] + 10);
}

TEST(LookControls, TheSliderFillsItsThinGrooveWithTheAccentUpToARoundHandle) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setValue(50);
    slider->setFixedWidth(240);
    Host host(slider);
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.minimum = 0;
    option.maximum = 100;
    option.sliderPosition = 50;
    option.sliderValue = 50;
    option.orientation = Qt::Horizontal;
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    ASSERT_FALSE(handle.isEmpty());
    const int middle = handle.center().y();
    // Accent left of the handle, not right of it.
    EXPECT_TRUE(near(at(host, *slider, QPoint(handle.left() / 2, middle)), NimbraTheme::accent(), 3))
        << hex(at(host, *slider, QPoint(handle.left() / 2, middle)));
    const int right = (handle.right() + slider->width()) / 2;
    EXPECT_FALSE(near(at(host, *slider, QPoint(right, middle)), NimbraTheme::accent(), 40));
    // Thin: 4 pixels above the groove's middle is the ground again.
    EXPECT_TRUE(near(at(host, *slider, QPoint(handle.left() / 2, middle - 4)), host.ground, 2));
    // The round handle: filled at its centre, the ground at its corner.
    EXPECT_FALSE(near(at(host, *slider, handle.center()), host.ground, 20));
    EXPECT_TRUE(near(at(host, *slider, handle.topLeft()), host.ground, 30)) << hex(at(host, *slider, handle.topLeft()));
}

TEST(LookControls, DividersAreOneHairlineInTheStrokeColour) {
    for (const QFrame::Shadow shadow : {QFrame::Sunken, QFrame::Plain}) {
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(shadow);
        divider->setFixedWidth(200);
        Host host(divider);
        EXPECT_EQ(divider->height(), 1) << shadow;
        const QColor line = at(host, *divider, QPoint(100, 0));
        EXPECT_TRUE(near(line, over(host.ground, QColor(255, 255, 255), NimbraTheme::stroke().alphaF()), 2))
            << shadow << " " << hex(line);
    }
}

TEST(LookControls, ADisabledPushButtonRecedesAllOver) {
    QColor fill[2];
    QColor edge[2];
    for (const bool enabled : {true, false}) {
        auto* button = new QPushButton(QStringLiteral("Continue"));
        button->setEnabled(enabled);
        Host host(button);
        fill[enabled] = at(host, *button, QPoint(4, button->height() / 2));
        edge[enabled] = at(host, *button, QPoint(button->width() / 2, 0));
    }
    EXPECT_TRUE(near(fill[true], NimbraTheme::elevated(), 2)) << hex(fill[true]);
    EXPECT_TRUE(near(fill[false], NimbraTheme::surface(), 2)) << hex(fill[false]);
    // The edge fades toward what lies under it: fainter than the enabled edge.
    EXPECT_LT(std::abs(edge[false].red() - fill[false].red()), std::abs(edge[true].red() - fill[true].red()))
        << hex(edge[false]) << " " << hex(edge[true]);
}

// A menu's window is square and so is its border: each corner pixel is the
// border's (a rounded border left the window's own ground showing outside
// it).
TEST(LookControls, AMenusBorderRunsAlongItsSquareWindow) {
    QMenu menu;
    menu.addAction(QStringLiteral("Settings\u2026"));
    menu.addAction(QStringLiteral("Quit Nimbra"));
    menu.setAttribute(Qt::WA_DontShowOnScreen);
    menu.show();
    QApplication::processEvents();
    const QImage image = menu.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    for (const QPoint corner : {QPoint(0, 0), QPoint(image.width() - 1, 0), QPoint(0, image.height() - 1),
                                QPoint(image.width() - 1, image.height() - 1)}) {
        // Neither the window's own ground nor the menu's fill: the border.
        const QColor pixel = image.pixelColor(corner);
        const QColor fill = image.pixelColor(corner.x() == 0 ? 2 : image.width() - 3, image.height() / 2);
        EXPECT_FALSE(near(pixel, NimbraTheme::background(), 3)) << corner.x() << "," << corner.y() << " " << hex(pixel);
        EXPECT_FALSE(near(pixel, fill, 3)) << corner.x() << "," << corner.y() << " " << hex(pixel);
    }
}

} // namespace nimbra::gui::lookcontrolstest

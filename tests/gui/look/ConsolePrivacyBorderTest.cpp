// The console's capture-privacy ring: shown once while enabled and attached,
// on top of the window's children, 4 pixels inside the window's edge at any
// size, gone when disabled, and never in the way of a click.

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "gui/look/ConsolePrivacyBorder.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::consoleprivacybordertest {

QList<ConsolePrivacyBorderView*> rings(const QWidget& window) {
    return window.findChildren<ConsolePrivacyBorderView*>(Qt::FindDirectChildrenOnly);
}

// Teal: green and blue well above red, unlike any grey.
bool isAccentDot(const QColor& pixel) { return pixel.green() - pixel.red() > 50 && pixel.blue() - pixel.red() > 50; }

// Accent pixels within one pixel of the vertical line x.
int accentAlongColumn(const QImage& image, int x, int fromY, int toY) {
    int count = 0;
    for (int y = fromY; y < toY; ++y) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (isAccentDot(image.pixelColor(x + dx, y))) {
                ++count;
                break;
            }
        }
    }
    return count;
}

struct ConsoleWindow {
    ConsoleWindow() {
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // A control that reaches the window's edges, under the ring.
        button = new QPushButton(QStringLiteral("Beneath the ring"), &window);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(button);
        window.resize(400, 300);
        window.show();
        QApplication::processEvents();
    }

    QImage image() { return window.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

    QWidget window;
    QPushButton* button = nullptr;
};

TEST(ConsolePrivacyBorder, EnabledAndAttachedShowsOneRingThatRepeatedUpdatesOnlyRedraw) {
    ConsoleWindow console;
    ConsolePrivacyBorder border;
    // Enabled before there is a window: nothing to draw yet.
    border.setEnabled(true);
    EXPECT_EQ(border.view(), nullptr);
    border.attach(&console.window);
    ASSERT_EQ(rings(console.window).size(), 1);
    ConsolePrivacyBorderView* ring = border.view();
    ASSERT_NE(ring, nullptr);
    for (int update = 0; update < 3; ++update) {
        border.setEnabled(true);
        border.attach(&console.window);
    }
    EXPECT_EQ(rings(console.window).size(), 1);
    EXPECT_EQ(border.view(), ring);
    EXPECT_TRUE(ring->isVisible());
    EXPECT_EQ(ring->geometry(), console.window.rect());

    // A child added later stays beneath it.
    auto* later = new QLabel(QStringLiteral("later"), &console.window);
    later->show();
    QApplication::processEvents();
    EXPECT_EQ(console.window.children().last(), ring);

    border.setEnabled(false);
    EXPECT_TRUE(rings(console.window).isEmpty());
    EXPECT_EQ(border.view(), nullptr);
    border.setEnabled(true);
    EXPECT_EQ(rings(console.window).size(), 1);
}

TEST(ConsolePrivacyBorder, MovesWithTheWindowItIsAttachedToAndGoesWithTheBorder) {
    ConsoleWindow first;
    ConsoleWindow second;
    {
        ConsolePrivacyBorder border;
        border.setEnabled(true);
        border.attach(&first.window);
        border.attach(&second.window);
        EXPECT_TRUE(rings(first.window).isEmpty());
        EXPECT_EQ(rings(second.window).size(), 1);
    }
    EXPECT_TRUE(rings(second.window).isEmpty());
}

TEST(ConsolePrivacyBorder, TheRingLiesFourPixelsInsideTheEdgeAtEverySize) {
    ConsoleWindow console;
    ConsolePrivacyBorder border;
    border.attach(&console.window);
    border.setEnabled(true);
    for (const QSize size : {QSize(400, 300), QSize(700, 520), QSize(260, 180)}) {
        SCOPED_TRACE(size.width());
        console.window.resize(size);
        QApplication::processEvents();
        ASSERT_EQ(border.view()->geometry(), QRect(QPoint(0, 0), size));
        const QImage image = console.image();
        const int middle = size.height() / 2;
        // Dots on the line 4 pixels in on the left and right, none at the
        // window's own edge or well inside.
        EXPECT_GE(accentAlongColumn(image, 4, middle - 30, middle + 30), 10);
        EXPECT_GE(accentAlongColumn(image, size.width() - 5, middle - 30, middle + 30), 10);
        EXPECT_EQ(accentAlongColumn(image, 12, middle - 30, middle + 30), 0);
    }
    border.setEnabled(false);
    QApplication::processEvents();
    const QImage image = console.image();
    EXPECT_EQ(accentAlongColumn(image, 4, 100, 200), 0);
}

TEST(ConsolePrivacyBorder, CornerRadiusIsHalfTheShorterSideUpTo26) {
    struct Case {
        QSizeF window;
        double radius;
    };
    const Case cases[] = {
        {{400, 300}, 26},
        {{60, 300}, 26},   // inset 52 wide: exactly the limit
        {{56, 300}, 24},   // inset 48 wide
        {{300, 40}, 16},   // inset 32 tall
        {{8, 8}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ConsolePrivacyBorderView::cornerRadius(c.window), c.radius) << c.window.width();
    }
    EXPECT_EQ(ConsolePrivacyBorderView::ringRect(QSizeF(400, 300)), QRectF(4, 4, 392, 292));
}

TEST(ConsolePrivacyBorder, ClicksOnTheRingReachTheControlsBeneath) {
    ConsoleWindow console;
    ConsolePrivacyBorder border;
    border.attach(&console.window);
    border.setEnabled(true);
    QSignalSpy clicks(console.button, &QPushButton::clicked);
    for (const QPoint point : {QPoint(4, 150), QPoint(200, 4), QPoint(200, 150)}) {
        EXPECT_EQ(console.window.childAt(point), console.button);
        QTest::mouseClick(console.window.windowHandle(), Qt::LeftButton, Qt::NoModifier, point);
    }
    EXPECT_EQ(clicks.count(), 3);
}

} // namespace nimbra::gui::consoleprivacybordertest

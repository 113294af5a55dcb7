// The navigation rows of the console and of settings wear the application's
// ring, just outside their shape, only when the keyboard brought focus to
// them: not for the focus a window hands out as it opens, nor for focus a
// click gives.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QWidget>

#include "gui/console/ConsoleNavigationRow.hpp"
#include "gui/look/FocusRing.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/settings/SettingsView.hpp"
#include "LookPixels.hpp"

namespace nimbra::gui::focusringtest {

using namespace lookpixels;

TEST(LookFocusRing, KeyboardReasonsRingAndAReturningWindowKeepsWhatItHad) {
    struct Case {
        Qt::FocusReason reason;
        bool before;
        bool after;
    };
    const Case cases[] = {
        {Qt::TabFocusReason, false, true},         {Qt::BacktabFocusReason, false, true},
        {Qt::ShortcutFocusReason, false, true},    {Qt::MouseFocusReason, true, false},
        {Qt::OtherFocusReason, true, false},       {Qt::MenuBarFocusReason, true, false},
        {Qt::ActiveWindowFocusReason, true, true}, {Qt::ActiveWindowFocusReason, false, false},
        {Qt::PopupFocusReason, true, true},        {Qt::PopupFocusReason, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FocusRing::arrivedByKeyboard(c.before, c.reason), c.after) << c.reason << " " << c.before;
    }
}

struct RowCase {
    const char* name;
    std::function<QWidget*(const QString&)> make;
};

// Accent pixels just outside the row's left edge, where the ring runs and
// nothing else is accent.
int ringPixels(QWidget& window, QWidget& row) {
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QPoint origin = row.mapTo(&window, QPoint(0, 0));
    return countNear(image, QRect(origin + QPoint(-3, 12), QSize(2, row.height() - 24)), NimbraTheme::accent(), 40);
}

TEST(LookFocusRing, NavigationRowsRingOnlyForKeyboardFocus) {
    const RowCase cases[] = {
        {"console", [](const QString& title) { return new ConsoleNavigationRow(title, "house"); }},
        {"settings", [](const QString& title) { return new SettingsNavigationRow(title); }},
    };
    for (const RowCase& row : cases) {
        SCOPED_TRACE(row.name);
        QWidget window;
        window.setAttribute(Qt::WA_DontShowOnScreen);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(10, 10, 10, 10);
        QWidget* first = row.make(QStringLiteral("Home"));
        QWidget* second = row.make(QStringLiteral("Sessions"));
        layout->addWidget(first);
        layout->addWidget(second);
        window.resize(260, 140);
        window.show();
        QApplication::setActiveWindow(&window);
        QApplication::processEvents();
        // The window's first focus, handed out as it opens, draws no ring.
        if (first->hasFocus()) {
            EXPECT_EQ(ringPixels(window, *first), 0);
        }

        // Focus a click gives (or a program's own setFocus) draws none.
        second->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        ASSERT_TRUE(second->hasFocus());
        EXPECT_EQ(ringPixels(window, *second), 0);

        // Tab moves the focus: the row it lands on is ringed, 2 pixels wide.
        QTest::keyClick(second, Qt::Key_Backtab, Qt::ShiftModifier);
        QApplication::processEvents();
        ASSERT_TRUE(first->hasFocus());
        EXPECT_GE(ringPixels(window, *first), 2 * (first->height() - 24) * 3 / 4);
        EXPECT_EQ(ringPixels(window, *second), 0);

        // Focus a click then moves elsewhere carries no ring with it.
        second->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        EXPECT_EQ(ringPixels(window, *second), 0);
        EXPECT_EQ(ringPixels(window, *first), 0);
    }
}

// Each window keeps its own answer: after Tab in one window, another that
// opens hands out its first focus without a ring, and the first window,
// active again, gets its ring back.
TEST(LookFocusRing, AWindowThatOpensStartsWithoutARingWhateverAnotherHad) {
    QWidget first;
    first.setAttribute(Qt::WA_DontShowOnScreen);
    auto* firstLayout = new QVBoxLayout(&first);
    firstLayout->setContentsMargins(10, 10, 10, 10);
    QWidget* a = new ConsoleNavigationRow(QStringLiteral("Home"), "house");
    QWidget* b = new ConsoleNavigationRow(QStringLiteral("Sessions"), "folder");
    firstLayout->addWidget(a);
    firstLayout->addWidget(b);
    first.resize(260, 140);
    first.show();
    QApplication::setActiveWindow(&first);
    b->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(b, Qt::Key_Backtab, Qt::ShiftModifier);
    QApplication::processEvents();
    ASSERT_EQ(FocusRing::shownOn(), a);

    QWidget second;
    second.setAttribute(Qt::WA_DontShowOnScreen);
    auto* secondLayout = new QVBoxLayout(&second);
    QWidget* c = new ConsoleNavigationRow(QStringLiteral("Settings"), "gearshape");
    secondLayout->addWidget(c);
    second.resize(260, 100);
    second.show();
    QApplication::setActiveWindow(&second);
    c->setFocus(Qt::ActiveWindowFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(c->hasFocus());
    EXPECT_EQ(FocusRing::shownOn(), nullptr) << "a window that just opened shows a ring";

    QApplication::setActiveWindow(&first);
    QApplication::processEvents();
    EXPECT_EQ(FocusRing::shownOn(), a) << "the first window lost its ring";
}

} // namespace nimbra::gui::focusringtest

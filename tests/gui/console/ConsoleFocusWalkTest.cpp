// A Tab walk through every page of the console under the program's look,
// over the real application model: each stop Tab reaches wears the one
// focus ring (the accent just outside the control), and no control shows
// any focus of its own, nor the ring, when a press of the mouse gave it the
// focus. The sidebar's ring follows the selection the model makes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractSlider>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QToolButton>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "gui/console/ConsoleNavigationRow.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/console/ConsoleSidebar.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/look/CaretlessGrab.hpp"
#include "gui/look/FocusRing.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/modes/ModesPanes.hpp"
#include "gui/settings/AudioSetupPanes.hpp"
#include "gui/settings/SettingsPanes.hpp"
#include "gui/look/LookPixels.hpp"

namespace nimbra::gui::consolefocuswalktest {
namespace {

using lookpixels::near;

QImage imageOf(QWidget& widget) { return grabWithoutCarets(widget).toImage().convertToFormat(QImage::Format_ARGB32); }

// The ring's pixels around `control`: accent pixels in the band just
// outside its edges that are not there once the ring is hidden (a control
// beside it may be accent itself).
int ringPixels(QWidget& control) {
    QWidget* window = control.window();
    const QImage with = imageOf(*window);
    std::vector<QWidget*> rings;
    for (QWidget* ring : window->findChildren<QWidget*>(QStringLiteral("focusRing"))) {
        if (!ring->isVisible()) continue;
        ring->hide();
        rings.push_back(ring);
    }
    const QImage without = imageOf(*window);
    for (QWidget* ring : rings) ring->show();
    const int reach = static_cast<int>(FocusRing::gap + FocusRing::width);
    const QRect inner(control.mapTo(window, QPoint(0, 0)), control.size());
    const QRect outer = inner.adjusted(-reach, -reach, reach, reach) & with.rect();
    int count = 0;
    for (int y = outer.top(); y <= outer.bottom(); ++y) {
        for (int x = outer.left(); x <= outer.right(); ++x) {
            if (inner.contains(x, y)) continue;
            const QColor pixel = with.pixelColor(x, y);
            if (pixel != without.pixelColor(x, y) && near(pixel, NimbraTheme::accent(), 60)) ++count;
        }
    }
    return count;
}

// The outer 3 pixels of two pictures of one control are the same.
bool sameEdge(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const bool edge = x < 3 || y < 3 || x >= a.width() - 3 || y >= a.height() - 3;
            if (edge && a.pixel(x, y) != b.pixel(x, y)) return false;
        }
    }
    return true;
}

std::string describe(const QWidget& widget) {
    const QString name = widget.objectName().isEmpty() ? widget.accessibleName() : widget.objectName();
    return std::string(widget.metaObject()->className()) + " '" + name.toStdString() + "'";
}

// A press on these opens a popup or moves a value: no place for a click
// that only gives the focus.
bool pressActs(const QWidget& widget) {
    if (qobject_cast<const QComboBox*>(&widget) || qobject_cast<const QAbstractSlider*>(&widget)) return true;
    const auto* tool = qobject_cast<const QToolButton*>(&widget);
    return tool && tool->menu() != nullptr;
}

class ConsoleFocusWalkTest : public appmodeltest::AppModelCaptureTest {
protected:
    void TearDown() override {
        onMain([&] { view.reset(); });
        AppModelCaptureTest::TearDown();
    }

    void open() {
        readyToStart();
        onMain([&] {
            const AppAreas areas = model->areas();
            registerAudioSetupPanes(panes, areas);
            registerModesPanes(panes, areas, main);
            SettingsPageOptions settings;
            settings.globalShortcutsAvailable = false;
            settings.openLink = [](const std::string&) {};
            registerSettingsPanes(panes, areas, std::move(settings));
            ConsoleViewOptions options;
            options.dates = ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC"));
            options.openLink = [](const std::string&) {};
            view = std::make_unique<ConsoleView>(areas, panes, options);
            view->resize(1100, 900);
            view->show();
            QApplication::setActiveWindow(view.get());
        });
        settle();
    }

    void settle() {
        main.runUntilIdle();
        onMain([] { QApplication::processEvents(); });
        main.runUntilIdle();
    }

    ConsoleNavigationRow* row(const char* title) {
        for (ConsoleNavigationRow* candidate : view->sidebar()->rows())
            if (candidate->text() == QString::fromUtf8(title)) return candidate;
        return nullptr;
    }

    // Tabs from the page's own sidebar row round the window once; every
    // stop reached, in order.
    std::vector<QPointer<QWidget>> walk(const char* page, std::vector<std::string>& unringed) {
        std::vector<QPointer<QWidget>> stops;
        onMain([&] { row(page)->setFocus(Qt::OtherFocusReason); });
        settle();
        for (int step = 0; step < 80; ++step) {
            onMain([&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); });
            settle();
            QWidget* now = onMain([] { return QApplication::focusWidget(); });
            if (now == nullptr) break;
            if (std::find(stops.begin(), stops.end(), now) != stops.end()) break;
            stops.emplace_back(now);
            if (onMain([&] { return ringPixels(*now); }) < 8) unringed.push_back(describe(*now));
        }
        return stops;
    }

    // A press of the mouse gives `control` the focus: nothing about it may
    // change from the look it has without focus, and no ring shows.
    void pressAndCheck(QWidget* control, std::vector<std::string>& drawn) {
        if (!onMain([&] { return control->isVisible() && control->isEnabled() && !pressActs(*control); })) return;
        onMain([&] {
            QTest::mousePress(control, Qt::LeftButton, {}, control->rect().center());
            // Let go outside: a button that was pressed is not clicked.
            QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(-40, -40));
        });
        settle();
        if (!onMain([&] { return control->hasFocus(); })) return; // takes no focus from a click
        const QImage focused = onMain([&] { return imageOf(*control); });
        const int ring = onMain([&] { return ringPixels(*control); });
        onMain([&] { control->clearFocus(); });
        settle();
        const QImage unfocused = onMain([&] { return imageOf(*control); });
        // A text field shows its caret while it has focus: its edge must not change.
        const bool text = onMain([&] {
            return qobject_cast<QLineEdit*>(control) || qobject_cast<QPlainTextEdit*>(control) ||
                   qobject_cast<QTextEdit*>(control);
        });
        if (ring > 0 || (text ? !sameEdge(focused, unfocused) : focused != unfocused))
            drawn.push_back(describe(*control));

    }

    void walkPage(const char* page, const std::string& label) {
        std::vector<std::string> unringed;
        const std::vector<QPointer<QWidget>> stops = walk(page, unringed);
        EXPECT_GE(stops.size(), 3u) << label << ": Tab reached too little";
        EXPECT_EQ(unringed, std::vector<std::string>{}) << label << ": stops without the ring";
        std::vector<std::string> drawn;
        for (const QPointer<QWidget>& stop : stops)
            if (stop) pressAndCheck(stop, drawn);
        EXPECT_EQ(drawn, std::vector<std::string>{}) << label << ": focus shown after a click";
    }

    ConsolePanes panes;
    std::unique_ptr<ConsoleView> view;
};

TEST_F(ConsoleFocusWalkTest, EveryTabStopOfEveryPageWearsTheRingAndNoClickShowsAny) {
    open();
    struct Page {
        const char* row;
        ConsoleDestination destination;
        std::optional<SettingsSection> section;
        const char* label;
    };
    const Page pages[] = {
        {"Home", ConsoleDestination::home(), std::nullopt, "Home"},
        {"Sessions", ConsoleDestination::sessions(), std::nullopt, "Sessions"},
        {"AI Modes", ConsoleDestination::modes(), std::nullopt, "AI Modes"},
        {"Settings", ConsoleDestination::settings(), SettingsSection::account, "Settings, Account"},
        {"Settings", ConsoleDestination::settings(), SettingsSection::audio, "Settings, Audio & overlay"},
        {"Settings", ConsoleDestination::settings(), SettingsSection::shortcuts, "Settings, Shortcuts"},
        {"Settings", ConsoleDestination::settings(), SettingsSection::privacy, "Settings, Privacy"},
        {"Settings", ConsoleDestination::settings(), SettingsSection::ai, "Settings, AI & notes"},
    };
    for (const Page& page : pages) {
        onMain([&] {
            if (page.section) model->setSettingsSection(*page.section);
            model->setDestination(page.destination);
        });
        settle();
        walkPage(page.row, page.label);
    }
}

// The ring on a sidebar row moves with the selection when the page changes
// from elsewhere; after a click it moves without a ring.
TEST_F(ConsoleFocusWalkTest, TheSidebarsRingFollowsTheSelection) {
    open();
    onMain([&] {
        row("Sessions")->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(row("Sessions"), Qt::Key_Backtab, Qt::ShiftModifier);
    });
    settle();
    ASSERT_EQ(onMain([] { return FocusRing::shownOn(); }), row("Home"));
    onMain([&] { model->setDestination(ConsoleDestination::sessions()); });
    settle();
    EXPECT_TRUE(onMain([&] { return row("Sessions")->hasFocus(); }));
    EXPECT_EQ(onMain([] { return FocusRing::shownOn(); }), row("Sessions")) << "the ring stayed behind";
    EXPECT_GE(onMain([&] { return ringPixels(*row("Sessions")); }), 8);

    onMain([&] { QTest::mouseClick(row("AI Modes"), Qt::LeftButton); });
    settle();
    EXPECT_TRUE(onMain([&] { return row("AI Modes")->hasFocus(); })) << "the focus stayed on a row not selected";
    EXPECT_EQ(onMain([] { return FocusRing::shownOn(); }), nullptr) << "a click shows no ring";
}

} // namespace
} // namespace nimbra::gui::consolefocuswalktest

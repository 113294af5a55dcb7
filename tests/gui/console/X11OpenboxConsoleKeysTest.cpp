// The console window's keys on a real X server with a window manager
// (tests/support/x11/with-xvfb --openbox), pressed through XTEST with
// xdotool: the application's key monitor, installed by the real model,
// takes Ctrl+comma before the focused line edit and opens the settings
// page; other keys still reach the line edit.

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "appcore/app/AppModelFixture.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/console/ConsoleWindow.hpp"
#include "gui/platform/QtLocalKeyboardMonitor.hpp"

namespace nimbra::gui::x11consolekeystest {
namespace {

class X11OpenboxConsoleWindow : public appmodeltest::AppModelTest {
protected:
    void TearDown() override {
        onMain([&] { window.reset(); });
    }

    // Runs Qt's events as turns of the model's main executor (in the
    // application the Qt loop is that executor) until `done` holds there.
    bool pumpUntil(const std::function<bool()>& done, int milliseconds = 4000) {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            onMain([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
            if (onMain(done)) return true;
            if (timer.elapsed() > milliseconds) return false;
            QThread::msleep(5);
        }
    }

    static void xdotool(const QStringList& arguments) {
        ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
    }

    std::unique_ptr<ConsoleWindow> window;
};

TEST_F(X11OpenboxConsoleWindow, CtrlCommaOpensSettingsAndTheFocusedFieldGetsNothing) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("NIMBRA_WINDOW_MANAGER"))
        << "run under tests/support/x11/with-xvfb --openbox";
    // The model over the application's own key monitor.
    std::weak_ptr<AppModel> weak;
    auto monitor = std::make_shared<QtLocalKeyboardMonitor>(
        [&weak](const LocalKeyDown& key) {
            auto bound = weak.lock();
            return bound && KeyboardShortcutPolicy::resolve(key.keyCode, key.modifiers, key.overlayFocused,
                                                            key.isRepeat, bound->shortcutConfiguration())
                                .has_value();
        },
        [] { return nullptr; });
    AppModel::Environment e = environment(ModelOptions{});
    e.keyboardMonitor = monitor;
    model = onMain([&] { return AppModel::make(std::move(e)); });
    weak = model;
    startUp();

    ConsolePanes panes;
    QLineEdit* field = nullptr;
    panes.registerPane(std::string(ConsolePanes::rootKey), [&field](QWidget* parent) {
        field = new QLineEdit(parent);
        field->setObjectName(QStringLiteral("field"));
        return field;
    });
    onMain([&] { window = std::make_unique<ConsoleWindow>(model->areas(), panes, ShellActions{}); });
    ASSERT_NE(field, nullptr);
    onMain([&] { window->bringForward(); });
    ASSERT_TRUE(pumpUntil([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    xdotool({"windowactivate", "--sync", QString::number(window->winId())});
    onMain([&] { field->setFocus(); });
    ASSERT_TRUE(pumpUntil([&] { return field->hasFocus(); }));
    ASSERT_NE(onMain([&] { return model->destination(); }), ConsoleDestination::settings());

    xdotool({"key", "ctrl+comma"});
    EXPECT_TRUE(pumpUntil([&] { return model->destination() == ConsoleDestination::settings(); }));
    pumpUntil([] { return false; }, 200);
    EXPECT_TRUE(field->text().isEmpty()) << field->text().toStdString();

    // Keys that are no shortcut still reach the field.
    xdotool({"key", "a"});
    EXPECT_TRUE(pumpUntil([&] { return field->text() == QStringLiteral("a"); }));
}

} // namespace
} // namespace nimbra::gui::x11consolekeystest

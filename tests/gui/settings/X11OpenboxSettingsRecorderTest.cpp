// The shortcut recorder on a real X server with a window manager
// (tests/support/x11/with-xvfb --openbox): Ctrl+Q held through XTEST past
// a fast key repeat (xset r rate 200 30) is recorded once as Ctrl+Q, and
// the sheet's Ctrl+Q action never fires, with the application's own key
// monitor installed by the real model.

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtGui/QAction>
#include <QtGui/QWindow>

#include "application/context/KeyboardShortcutPolicy.hpp"
#include "gui/platform/QtLocalKeyboardMonitor.hpp"
#include "gui/settings/ShortcutRecorderSheet.hpp"
#include "SettingsPageFixture.hpp"

namespace nimbra::gui::x11settingsrecordertest {
namespace {

class X11OpenboxSettingsRecorder : public settingspagetest::SettingsPageTest {
protected:
    ~X11OpenboxSettingsRecorder() override {
        QProcess::execute(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("rate")});
    }

    // Runs Qt's events as turns of the model's main executor until `done`.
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

    static void run(const QString& program, const QStringList& arguments) {
        ASSERT_EQ(QProcess::execute(program, arguments), 0)
            << program.toStdString() << ' ' << arguments.join(' ').toStdString();
    }
};

TEST_F(X11OpenboxSettingsRecorder, HeldCtrlQIsOneChordAndNoQuit) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("NIMBRA_WINDOW_MANAGER"))
        << "run under tests/support/x11/with-xvfb --openbox";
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

    // The recorder maps X keycodes through the server's own keymap.
    evdevKeyTable = false;
    SettingsView* settings = openSettings(SettingsSection::shortcuts);
    ASSERT_TRUE(pumpUntil([&] { return settings->windowHandle() && settings->windowHandle()->isExposed(); }));
    run(QStringLiteral("xdotool"), {"windowactivate", "--sync", QString::number(settings->winId())});
    KeyboardShortcutSettingsView* page = shortcutsPage();
    onMain([&] { QTest::mouseClick(page->row(KeyboardShortcutAction::toggleOverlay)->caps, Qt::LeftButton); });
    ShortcutRecorderSheet* sheet = page->sheet();
    ASSERT_NE(sheet, nullptr);
    int quits = 0;
    auto* quit = new QAction(sheet);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    sheet->addAction(quit);
    QObject::connect(quit, &QAction::triggered, [&quits] { ++quits; });
    ASSERT_TRUE(pumpUntil([&] { return sheet->isActiveWindow() && sheet->field()->hasFocus(); }));
    const std::uint64_t revision = onMain([&] { return page->editor()->revision(); });

    run(QStringLiteral("xset"), {"r", "rate", "200", "30"});
    run(QStringLiteral("xdotool"), {"keydown", "ctrl+q"});
    // Held well past the repeat delay: a dozen repeats arrive meanwhile.
    pumpUntil([] { return false; }, 700);
    EXPECT_NE(page->sheet(), nullptr) << "nothing is delivered while the key is held";
    run(QStringLiteral("xdotool"), {"keyup", "q"});
    run(QStringLiteral("xdotool"), {"keyup", "ctrl"});
    ASSERT_TRUE(pumpUntil([&] { return page->sheet() == nullptr; }));
    pumpUntil([] { return false; }, 200);

    const KeyboardShortcutBinding binding = onMain([&] { return page->editor()->value().bindings[0]; });
    EXPECT_EQ(binding.keyCode, 12u);
    EXPECT_EQ(binding.modifiers, KeyboardShortcutModifiers::command());
    EXPECT_EQ(onMain([&] { return page->editor()->revision(); }), revision + 1) << "one chord";
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(onMain([&] { return model->shortcutRecordingActive(); }));
}

} // namespace
} // namespace nimbra::gui::x11settingsrecordertest

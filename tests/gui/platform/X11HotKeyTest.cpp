// The hot keys, the focus key and the local key monitor against a private X
// server with a window manager (tests/support/x11/with-xvfb --openbox),
// pressed through XTEST with xdotool.
#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtGui/QWindow>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include "application/context/KeyboardShortcutPolicy.hpp"
#include "gui/platform/KeyboardShortcutKeyTable.hpp"
#include "gui/platform/NativeGlobalKeyboardShortcutService.hpp"
#include "gui/platform/OverlayFocusShortcutController.hpp"
#include "gui/platform/OverlayPanelWindow.hpp"
#include "gui/platform/QtLocalKeyboardMonitor.hpp"
#include "gui/platform/X11Keymap.hpp"
#include "gui/platform/XcbConnection.hpp"

namespace nimbra::gui::x11hotkeytest {

using State = KeyboardShortcutRegistrationState;
using A = KeyboardShortcutAction;

// Runs the Qt event loop in short turns until the condition holds or the time is up, and returns
// which it was. The condition is called on every turn, so it may do work of its own, such as
// draining another client's events.
bool pumpUntil(const std::function<bool()>& done, int milliseconds = 4000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets events that should not come a fair chance to arrive.
void pumpFor(int milliseconds) {
    // The condition never holds, so the events are pumped for the whole time; the false result is
    // expected and ignored.
    pumpUntil([] { return false; }, milliseconds);
}

// Blocks until the program ends and pumps no Qt events meanwhile, so what it causes is handled at
// the next pump. A failed ASSERT leaves only this helper: the test is marked failed but its body
// goes on.
void run(const QString& program, const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(program, arguments), 0) << program.toStdString() << " "
                                                         << arguments.join(' ').toStdString();
}

void xdotool(const QStringList& arguments) { run("xdotool", arguments); }

// Called from a fixture's SetUp, a failure here keeps the test body from running. Called from a
// plain TEST, it only marks the test failed.
void requireWindowManager() {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("NIMBRA_WINDOW_MANAGER"))
        << "run under tests/support/x11/with-xvfb --openbox";
}

// Another X client: grabs chords and owns a focused window that records keys.
class OtherClient {
public:
    // A connection of its own makes this a separate client to the server, even though it lives in
    // the test process. Closing it releases its grabs and destroys its window.
    OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~OtherClient() { xcb_disconnect(connection_); }

    // A passive grab matches the modifier state exactly, so the chord is taken four times: alone,
    // with Caps Lock, with Num Lock (Mod2) and with both. Ctrl, mask 4, is grabbed as 4, 6, 20 and
    // 22.
    bool grab(std::uint8_t keycode, std::uint16_t modifiers) {
        bool ok = true;
        for (const int locks : {0, int{XCB_MOD_MASK_LOCK}, int{XCB_MOD_MASK_2}, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
            // The checked request waits for the server's verdict. An error comes back when another
            // client already holds this combination; null means the grab was taken.
            XcbReply<xcb_generic_error_t> error(xcb_request_check(
                connection_, xcb_grab_key_checked(connection_, 0, screen_->root, static_cast<std::uint16_t>(modifiers | locks), keycode,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
            // One refusal makes the result false, but the loop goes on. Any variants that did
            // succeed stay grabbed until the client is destroyed.
            ok = ok && !error;
        }
        return ok;
    }

    // A managed window at (x, y) that takes the input focus.
    void openFocusedWindow(int x, int y) {
        window_ = xcb_generate_id(connection_);
        // The values must stand in the order of their mask bits: the back pixel comes before the
        // event mask.
        const std::uint32_t values[] = {screen_->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        // Requests are buffered on this side. Without the flush, xdotool, a separate process,
        // could look for a window the server hasn't heard of yet.
        xcb_flush(connection_);
        xdotool({"windowactivate", "--sync", QString::number(window_)});
        xdotool({"windowfocus", "--sync", QString::number(window_)});
        // Events from opening and focusing are read and thrown away, so a test starts with an
        // empty list of key presses.
        drain();
        keyPresses.clear();
    }
    std::uint32_t window() const { return window_; }

    void drain() {
        // Polling returns null when nothing is waiting, so this never blocks. Callers repeat it
        // inside pumpUntil to wait for a key.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            XcbReply<xcb_generic_event_t> owned(event);
            // The top bit only marks events sent by another client, so it is masked off before the
            // type is compared.
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                keyPresses.push_back(reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
            }
        }
    }

    // X keycodes, oldest first; Tab, for instance, is 23.
    std::vector<std::uint8_t> keyPresses;

private:
    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
};

class X11HotKeyFixture : public ::testing::Test {
protected:
    // The tests press keys through xdotool on a managed display, so without a window manager they
    // stop here and not on a confusing timeout later.
    void SetUp() override { requireWindowManager(); }

    std::map<A, State> configure(const std::vector<KeyboardShortcutBinding>& bindings) {
        // Each call uses a fresh UUID and records only the action, since these tests check which
        // shortcut fired and how often.
        return service.configure(bindings, UUID::random(),
                                 [this](GlobalKeyboardShortcutEvent event) { events.push_back(event.action); });
    }
    std::size_t countOf(A action) const { return std::size_t(std::count(events.begin(), events.end(), action)); }

    NativeGlobalKeyboardShortcutService service;
    std::vector<A> events;
};

TEST_F(X11HotKeyFixture, DefaultsRegisterAndEachPressIsOneEvent) {
    const auto states = configure(KeyboardShortcutConfiguration::defaults().bindings);
    ASSERT_EQ(states.size(), 7u);
    for (const auto& [action, state] : states) EXPECT_EQ(state, State::registered) << int(action);

    struct Press {
        const char* chord;
        A action;
    };
    for (const Press press : {Press{"ctrl+backslash", A::toggleOverlay}, Press{"ctrl+alt+Return", A::ask},
                              Press{"ctrl+alt+n", A::newQuestion}, Press{"ctrl+alt+shift+j", A::moveLeft},
                              Press{"ctrl+alt+shift+i", A::moveUp}}) {
        events.clear();
        xdotool({"key", press.chord});
        EXPECT_TRUE(pumpUntil([&] { return !events.empty(); })) << press.chord;
        // The first event has arrived; the extra wait gives a second one for the same press time
        // to show up and fail the comparison.
        pumpFor(150);
        EXPECT_EQ(events, std::vector<A>{press.action}) << press.chord;
    }
    // Another chord on the same key is not the shortcut.
    events.clear();
    // The same key with Shift added: the modifiers must match exactly, not merely include the
    // shortcut's own.
    xdotool({"key", "ctrl+shift+backslash"});
    pumpFor(300);
    EXPECT_TRUE(events.empty());
}

TEST_F(X11HotKeyFixture, ChordTakenByAnotherClientIsAConflictAndTheOthersRegister) {
    OtherClient other;
    // This must come before configure, as the first client to grab a chord keeps it. The grab
    // lasts as long as the object, so the conflict holds for the whole test.
    ASSERT_TRUE(other.grab(57, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)); // Ctrl+Alt+N
    const auto states = configure(KeyboardShortcutConfiguration::defaults().bindings);
    EXPECT_EQ(states.at(A::newQuestion), State::conflict);
    for (const auto& [action, state] : states) {
        if (action != A::newQuestion) {
            EXPECT_EQ(state, State::registered) << int(action);
        }
    }
    // Registered has to mean working: a press must still arrive although a neighbouring grab was
    // refused.
    xdotool({"key", "ctrl+backslash"});
    EXPECT_TRUE(pumpUntil([&] { return countOf(A::toggleOverlay) == 1; }));
}

TEST_F(X11HotKeyFixture, AfterUnregisterAllAnotherClientCanGrabTheChord) {
    configure(KeyboardShortcutConfiguration::defaults().bindings);
    {
        // The inner scope closes this client before the second try, so nothing it may have grabbed
        // can get in the way of the client below.
        OtherClient other;
        EXPECT_FALSE(other.grab(51, XCB_MOD_MASK_CONTROL)); // Ctrl+backslash is ours
    }
    service.unregisterAll();
    OtherClient other;
    EXPECT_TRUE(other.grab(51, XCB_MOD_MASK_CONTROL));
}

TEST_F(X11HotKeyFixture, FiresWithNumLockAndCapsLockOn) {
    configure(KeyboardShortcutConfiguration::defaults().bindings);
    xdotool({"key", "Num_Lock", "Caps_Lock"});
    xdotool({"key", "ctrl+backslash"});
    // The result is kept and checked later, so that the locks are switched off first. They belong
    // to the server and would otherwise stay on for the tests that follow.
    const bool arrived = pumpUntil([&] { return countOf(A::toggleOverlay) == 1; });
    xdotool({"key", "Num_Lock", "Caps_Lock"});
    EXPECT_TRUE(arrived);
}

TEST_F(X11HotKeyFixture, HeldKeysToggleOnceAndMoveOnEveryRepeat) {
    configure(KeyboardShortcutConfiguration::defaults().bindings);
    // Repeats start after 200 ms and then come 30 times a second, so a hold of 0.8 s gives about
    // 18 of them, far more than the two the test must exceed.
    run("xset", {"r", "rate", "200", "30"});
    // One shell does the press, the wait and the release, so the length of the hold doesn't depend
    // on the test's own event loop.
    run("sh", {"-c", "xdotool keydown ctrl+backslash; sleep 0.8; xdotool keyup ctrl+backslash"});
    run("sh", {"-c", "xdotool keydown ctrl+alt+shift+j; sleep 0.8; xdotool keyup ctrl+alt+shift+j"});
    pumpUntil([&] { return countOf(A::moveLeft) > 2; });
    pumpFor(300);
    // Without numbers, xset puts the server's default repeat rate back.
    run("xset", {"r", "rate"});
    EXPECT_EQ(countOf(A::toggleOverlay), 1u);
    EXPECT_GT(countOf(A::moveLeft), 2u);
    // Let go and pressed again: a new press.
    xdotool({"key", "ctrl+backslash"});
    EXPECT_TRUE(pumpUntil([&] { return countOf(A::toggleOverlay) == 2; }));
    // Ctrl let go before the key: the release still ends the hold.
    xdotool({"keydown", "ctrl", "keydown", "backslash", "keyup", "ctrl", "keyup", "backslash"});
    EXPECT_TRUE(pumpUntil([&] { return countOf(A::toggleOverlay) == 3; }));
    xdotool({"key", "ctrl+backslash"});
    EXPECT_TRUE(pumpUntil([&] { return countOf(A::toggleOverlay) == 4; }));
}

// The overlay's toggle renews every registration (new ids, new grabs) while
// its chord is still down: the auto-repeats that follow are the same press.
TEST_F(X11HotKeyFixture, HeldToggleStaysOnePressAcrossARenewedRegistration) {
    const auto bindings = KeyboardShortcutConfiguration::defaults().bindings;
    // A named std::function, because the handler passes itself to each renewed configure. The
    // timer's lambda refers to it and to bindings, so both must live until the last renewal has
    // run.
    std::function<void(GlobalKeyboardShortcutEvent)> handler = [&](GlobalKeyboardShortcutEvent event) {
        events.push_back(event.action);
        // Later, as the overlay's show or hide does it.
        if (event.action == A::toggleOverlay) {
            // Deferred to the event loop, so the service isn't reconfigured from inside its own
            // callback. The renewal happens during one of the pumps below.
            QTimer::singleShot(0, [&] { service.configure(bindings, UUID::random(), handler); });
        }
    };
    service.configure(bindings, UUID::random(), handler);
    run("xset", {"r", "rate", "200", "30"});
    run("sh", {"-c", "xdotool keydown ctrl+backslash; sleep 0.8; xdotool keyup ctrl+backslash"});
    pumpFor(400);
    run("xset", {"r", "rate"});
    EXPECT_EQ(countOf(A::toggleOverlay), 1u);
    // Let go, then pressed again: a new press under the renewed registration.
    xdotool({"key", "ctrl+backslash"});
    EXPECT_TRUE(pumpUntil([&] { return countOf(A::toggleOverlay) == 2; }));
    // The second toggle has queued another renewal. Pumping on lets it run and shows that it adds
    // no third event.
    pumpFor(200);
    EXPECT_EQ(countOf(A::toggleOverlay), 2u);
}

// XWayland takes the grabs, but a Wayland compositor never routes its native
// windows' keys through them: nothing may read as registered there.
TEST_F(X11HotKeyFixture, UnderAWaylandCompositorEveryGlobalBindingIsUnavailable) {
    // The service was built before the variable is set, so configure itself has to look at the
    // environment on each call.
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    const auto states = configure(KeyboardShortcutConfiguration::defaults().bindings);
    // Cleared before the first ASSERT, which could otherwise leave the test early with the
    // variable still set.
    qunsetenv("WAYLAND_DISPLAY");
    ASSERT_EQ(states.size(), 7u);
    for (const auto& [action, state] : states) EXPECT_EQ(state, State::unavailable) << int(action);
    // In the X11 session that follows, the same bindings register.
    for (const auto& [action, state] : configure(KeyboardShortcutConfiguration::defaults().bindings)) {
        EXPECT_EQ(state, State::registered) << int(action);
    }
}

TEST(X11HotKeyKeymapTest, KeyTableMatchesTheServersKeymap) {
    XcbConnection connection;
    ASSERT_TRUE(connection.isConnected());
    const X11Keymap keymap = X11Keymap::read(connection);
    ASSERT_TRUE(keymap.isEvdev());
    xcb_connection_t* c = connection.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    // The count covers both ends of the server's keycode range, hence the + 1. The reply is one
    // flat array with a fixed number of keysyms per keycode.
    auto mapping = connection.afterReply(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr));
    ASSERT_TRUE(mapping);
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perKeycode = mapping->keysyms_per_keycode;
    for (const KeyboardShortcutKey& key : KeyboardShortcutKeyTable::keys()) {
        // The keymap must agree with the fixed table in both directions; the raw keysyms are then
        // checked separately against the server's own mapping.
        EXPECT_EQ(keymap.keycode(key.storedCode), key.x11Keycode) << key.storedCode;
        EXPECT_EQ(keymap.storedCode(key.x11Keycode), key.storedCode) << key.storedCode;
        // The US keysym sits on the keycode the table names, on some level.
        // F13…F20 are the exception: the evdev symbols give those keys
        // launcher keysyms (XF86Tools, XF86Launch5…).
        if (key.usKeysym >= 0xffca && key.usKeysym <= 0xffd1) continue;
        bool found = false;
        for (int level = 0; level < perKeycode; ++level) {
            // Rows start at the server's lowest keycode. With a minimum of 8, keycode 38 is row
            // 30, and its levels begin at 30 × perKeycode.
            found = found || keysyms[(key.x11Keycode - setup->min_keycode) * perKeycode + level] == key.usKeysym;
        }
        EXPECT_TRUE(found) << "stored code " << key.storedCode << " at keycode " << int(key.x11Keycode);
    }
}

// The overlay panel's stand-in: a plain top-level window with a composer,
// reporting the pointer to the focus key as the panel does.
class StandInPanel final : public QWidget, public OverlayPanelWindow {
public:
    StandInPanel() {
        setWindowTitle("stand-in panel");
        composer = new QLineEdit(this);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(composer);
        // Covers x 100 to 500 and y 100 to 300. The focus test moves the pointer to (300, 200) to
        // be inside and to (1300, 400) to be outside.
        setGeometry(100, 100, 400, 200);
    }
    // Null until Qt has created the native window, which is why the tests wait for a handle that
    // is exposed.
    const QWindow* panelWindow() const override { return windowHandle(); }
    bool panelIsVisible() const override { return isVisible(); }
    // Counts the request before acting on it, so a test can tell a key that never arrived from a
    // focus change that did not follow.
    void focusComposer(std::uint32_t) override {
        ++focusRequests;
        activateWindow();
        composer->setFocus();
    }

    // May be left empty, as in the monitor test; the enter and leave handlers check before calling
    // it.
    std::function<void(bool)> onPointer;
    QLineEdit* composer = nullptr;
    int focusRequests = 0;

protected:
    void enterEvent(QEnterEvent*) override {
        if (onPointer) onPointer(true);
    }
    void leaveEvent(QEvent*) override {
        if (onPointer) onPointer(false);
    }
};

TEST(X11HotKeyFocusTest, TabIsTakenOnlyWhileThePointerIsOverThePanel) {
    requireWindowManager();
    StandInPanel panel;
    OverlayFocusShortcutController focusKey([&](std::uint32_t time) { panel.focusComposer(time); });
    panel.onPointer = [&](bool inside) { focusKey.setPointerInside(inside); };
    panel.show();
    // Exposed means the window is really on screen; before that, moving the pointer there need not
    // produce an enter event.
    ASSERT_TRUE(pumpUntil([&] { return panel.windowHandle() != nullptr && panel.windowHandle()->isExposed(); }));

    OtherClient helper;
    // The window opens at (1200, 300), clear of the panel, and holds the input focus, so any key
    // that isn't grabbed ends up in its list.
    helper.openFocusedWindow(1200, 300);
    xdotool({"mousemove", "--sync", "1300", "400"});
    pumpFor(200);
    // Enabled while the pointer is away: only one of the two conditions holds, so Tab must not be
    // grabbed yet.
    focusKey.setEnabled(true); // the panel is shown and may take the focus

    // Pointer elsewhere: Tab belongs to the program in front.
    xdotool({"key", "Tab"});
    EXPECT_TRUE(pumpUntil([&] {
        helper.drain();
        return !helper.keyPresses.empty();
    })) << "the focused program never saw Tab";
    EXPECT_EQ(helper.keyPresses, std::vector<std::uint8_t>{23});
    EXPECT_EQ(panel.focusRequests, 0);

    // Pointer over the panel: Shift+Tab is not the focus key…
    helper.keyPresses.clear();
    xdotool({"mousemove", "--sync", "300", "200"});
    // Moving the pointer takes effect only when Qt delivers the enter event. Pressing before the
    // grab is in place would send the key to the helper.
    ASSERT_TRUE(pumpUntil([&] { return focusKey.state() == State::registered; }));
    xdotool({"key", "shift+Tab"});
    EXPECT_TRUE(pumpUntil([&] {
        helper.drain();
        return !helper.keyPresses.empty();
    }));
    EXPECT_EQ(panel.focusRequests, 0);
    // …and Tab focuses the composer, and nobody else sees it.
    helper.keyPresses.clear();
    xdotool({"key", "Tab"});
    // Waits for both, since the focus arrives some time after the request: the window manager has
    // to activate the panel first.
    EXPECT_TRUE(pumpUntil([&] { return panel.focusRequests == 1 && panel.composer->hasFocus(); }));
    pumpFor(200);
    // Reads what the server has sent the helper by now. Without this the list would be empty
    // whether or not Tab had leaked through.
    helper.drain();
    EXPECT_TRUE(helper.keyPresses.empty());
}

TEST(X11HotKeyMonitorTest, ResolvedChordIsConsumedAndOtherKeysReachTheWidget) {
    requireWindowManager();
    const KeyboardShortcutConfiguration configuration = KeyboardShortcutConfiguration::defaults();
    // The same policy call serves the monitor as its filter and the handler as its answer, so the
    // two can't disagree about a chord.
    auto resolves = [&](const LocalKeyDown& key) {
        return KeyboardShortcutPolicy::resolve(key.keyCode, key.modifiers, key.overlayFocused, key.isRepeat,
                                               configuration)
            .has_value();
    };
    // The key window is the shown panel: its keys are the overlay's.
    StandInPanel window;
    QtLocalKeyboardMonitor monitor(resolves, [&window] { return &window; });
    std::vector<LocalKeyDown> handled;
    // The handler's result decides the key's fate: true consumes it, false lets it go on to the
    // focused widget. The monitor stays active as long as the token does.
    auto token = monitor.addKeyDownMonitor([&](const LocalKeyDown& key) {
        handled.push_back(key);
        return resolves(key);
    });
    int actionTriggers = 0;
    // A rival for the same chord. If the monitor let Ctrl+comma through, this action would trigger
    // and the count would give it away.
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(action, &QAction::triggered, [&] { ++actionTriggers; });
    window.addAction(action);

    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }));
    xdotool({"windowactivate", "--sync", QString::number(window.winId())});
    window.composer->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return window.composer->hasFocus(); }));

    xdotool({"key", "ctrl+comma"});
    ASSERT_TRUE(pumpUntil([&] { return !handled.empty(); }));
    // Time for a duplicate delivery or a late trigger of the action to show up before the counts
    // are checked.
    pumpFor(200);
    ASSERT_EQ(handled.size(), 1u); // one decision for the window and the line edit
    EXPECT_EQ(handled[0].keyCode, KeyboardShortcutKeyCode::comma);
    EXPECT_EQ(handled[0].modifiers, KeyboardShortcutModifiers::command());
    EXPECT_TRUE(handled[0].overlayFocused);
    EXPECT_EQ(actionTriggers, 0);
    EXPECT_TRUE(window.composer->text().isEmpty());

    handled.clear();
    xdotool({"key", "a"});
    // The letter reaching the line edit proves that an unresolved key is passed on, although the
    // handler saw it as well.
    ASSERT_TRUE(pumpUntil([&] { return window.composer->text() == "a"; }));
    ASSERT_EQ(handled.size(), 1u);
    // Stored code 0 is the A key, not a missing value.
    EXPECT_EQ(handled[0].keyCode, 0u);
    EXPECT_EQ(handled[0].modifiers, KeyboardShortcutModifiers::none());

    // Removed with its token: the chord goes back to the window's own action.
    token.reset();
    xdotool({"key", "ctrl+comma"});
    // The action fires now, which also shows that its silence earlier was the monitor's doing and
    // not a shortcut that never worked.
    EXPECT_TRUE(pumpUntil([&] { return actionTriggers == 1; }));
}

} // namespace nimbra::gui::x11hotkeytest

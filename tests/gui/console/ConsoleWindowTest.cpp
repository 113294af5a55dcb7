// The console window and the tray over the real application model: the
// Meeting menu's and the tray's titles and enabled states as a meeting is
// prepared, recorded, paused and stopped through the menus themselves; the
// tray's label; Ctrl+Q; closing the window; the pane registry; the bar
// shown while the quit waits for work.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QtCore/QCoreApplication>
#include <QtGui/QCloseEvent>
#include <QtGui/QImage>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSystemTrayIcon>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/console/ConsoleWindow.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/shell/ShellTray.hpp"

namespace nimbra::gui::consolewindowtest {
namespace {

// What a menu shows: "title" for an enabled entry, "title (off)" for a
// disabled one, "-" for a separator; hidden entries left out.
std::vector<std::string> shown(const QMenu* menu) {
    std::vector<std::string> lines;
    for (const QAction* action : menu->actions()) {
        // Visibility is tested before the separator check, so a hidden separator leaves no "-"
        // behind and the lines match what a user would see.
        if (!action->isVisible()) continue;
        if (action->isSeparator()) {
            lines.push_back("-");
            continue;
        }
        // For example, a disabled "Pause capture" gives "Pause capture (off)", so one string
        // comparison covers both the title and the enabled state.
        lines.push_back(action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
    }
    return lines;
}

// Finds the first visible entry whose title matches exactly, or returns nullptr. A hidden entry
// counts as absent, so a null result also means "not offered at the moment".
QAction* entry(const QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->isVisible() && action->text() == title) return action;
    }
    return nullptr;
}

// Counts how often the shell asks the program for something. The window and the tray usually share
// one instance, so a count tells what was asked and not which of the two asked.
struct Calls {
    int openConsole = 0;
    int openSettings = 0;
    int checkForUpdates = 0;
    int quit = 0;
};

// The callbacks hold a reference to `calls`, so it must outlive each window or tray built from
// them. `updateState` is left empty, which stands for a program without an updater.
ShellActions recording(Calls& calls) {
    return ShellActions{
        .openConsole = [&calls] { ++calls.openConsole; },
        .openSettings = [&calls] { ++calls.openSettings; },
        .checkForUpdates = [&calls] { ++calls.checkForUpdates; },
        .quit = [&calls] { ++calls.quit; },
        .updateState = {},
    };
}

// Puts a real window and tray over the base fixture's model. Widgets are built, triggered and read
// through `onMain`, and the menus are compared as the plain lines `shown` makes of them.
class ConsoleMenusTest : public appmodeltest::AppModelCaptureTest {
protected:
    // The window was built from the model's areas and the tray from the model itself, so both are
    // destroyed, on the main thread, before the base fixture takes its own parts down.
    void TearDown() override {
        onMain([&] {
            tray.reset();
            window.reset();
        });
        AppModelCaptureTest::TearDown();
    }

    // Needs the model, so a test calls `readyToStart` first. Window and tray get separate actions
    // over the same counters.
    void open() {
        onMain([&] {
            window = std::make_unique<ConsoleWindow>(model->areas(), panes, recording(calls));
            tray = std::make_unique<ShellTray>(model, recording(calls));
        });
    }

    // Chooses the entry titled `title` of `menu`, as the user does.
    void choose(QMenu* menu, const char* title) {
        // A failed ASSERT in a helper returns from the helper alone: the test is marked as failed
        // but goes on with its next statement.
        QAction* action = entry(menu, QString::fromUtf8(title));
        ASSERT_NE(action, nullptr) << title;
        ASSERT_TRUE(action->isEnabled()) << title;
        onMain([&] { action->trigger(); });
    }

    // The lines are copied out on the main thread, so the caller can compare them without touching
    // the menu again.
    std::vector<std::string> meeting() {
        return onMain([&] { return shown(window->meetingMenu()); });
    }
    std::vector<std::string> trayMenu() {
        return onMain([&] { return shown(tray->menu()); });
    }

    // Declared before the window and the tray, so the registry and the counters are destroyed
    // after them. The registry stays empty in these tests, as the menus don't depend on what the
    // panes show.
    ConsolePanes panes;
    Calls calls;
    std::unique_ptr<ConsoleWindow> window;
    std::unique_ptr<ShellTray> tray;
};

// The Meeting menu at rest, compared before the meeting starts and again after it has stopped, so
// a state left over from the meeting would show up.
const std::vector<std::string> meetingIdle = {"Show / hide overlay", "New chat", "-", "Start meeting",
                                              "Pause capture (off)", "Stop session (off)"};

TEST_F(ConsoleMenusTest, MenusFollowAMeetingFromPreparationToItsStop) {
    readyToStart();
    open();
    // The label is asked from the model and not spelled out, so the test checks that the tray
    // passes it on, whatever its wording.
    const std::string idleLabel = onMain([&] { return model->captureStatusLabel(); });
    // The entries are updated in place, so a menu open meanwhile stays open.
    const QList<QAction*> trayEntries = tray->menu()->actions();
    // Kept as pointers for the comparison at the end of the test: equal lists then mean the same
    // action objects in the same order.
    const QList<QAction*> meetingEntries = window->meetingMenu()->actions();
    EXPECT_EQ(meeting(), meetingIdle);
    EXPECT_EQ(trayMenu(), (std::vector<std::string>{"Nimbra \u00B7 " + idleLabel + " (off)", "-", "Open console",
                                                    "Show / hide overlay", "-", "Start meeting", "-",
                                                    "Check for Updates\u2026 (off)", "Quit Nimbra"}));
    // The tooltip joins the name and the label with a plain space, while the menu's first line
    // puts a middle dot between them.
    EXPECT_EQ(tray->icon()->toolTip().toStdString(), "Nimbra " + idleLabel);

    // Chosen, not yet taken up by the coordinator: the start is being
    // prepared while no meeting is active.
    {
        // The pause lasts to the end of this block. That keeps the window between choosing the
        // start and the coordinator acting on it open long enough to be examined.
        ActorPause pause(executor());
        choose(window->meetingMenu(), "Start meeting");
        // Lets the main thread's queued updates reach the menus while the actors are still held.
        main.runUntilIdle();
        ASSERT_EQ(onMain([&] { return model->phase(); }), CapturePhase::idle);
        // The phase is still idle here, yet the start is off and the last entry has turned from
        // "Stop session" into "Cancel preparation". The phase alone therefore doesn't decide what
        // the menu shows.
        EXPECT_EQ(meeting(), (std::vector<std::string>{"Show / hide overlay", "New chat", "-", "Start meeting (off)",
                                                       "Pause capture (off)", "Cancel preparation"}));
        // No pause item, and the cancel takes the start's place.
        EXPECT_EQ(trayMenu(), (std::vector<std::string>{"Nimbra \u00B7 Preparing\u2026 (off)", "-", "Open console",
                                                        "Show / hide overlay", "-", "Cancel preparation", "-",
                                                        "Check for Updates\u2026 (off)", "Quit Nimbra"}));
        EXPECT_EQ(tray->icon()->toolTip(), QString::fromUtf8("Nimbra Preparing\u2026"));
        // The capture service holds the preparation once the actors run.
        capture_->script(testing::FakeCaptureCall::prepare, testing::FakeCall::hang());
    }

    // Preparing in the coordinator: the meeting is active, its sources shown.
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1 && model->phase() == CapturePhase::preparing; }));
    // The awaited condition can become true before the menus have caught up, so the main queue is
    // drained before they are read. The same step follows the later waits.
    main.runUntilIdle();
    const std::string preparingSources = onMain([&] { return model->sourceDescription(); });
    EXPECT_EQ(meeting(), (std::vector<std::string>{"Show / hide overlay", "New chat", "-", "Start meeting (off)",
                                                   "Pause capture (off)", "Cancel preparation"}));
    // An active meeting adds the line with its sources under the status line, so the tray goes
    // from nine lines to ten.
    EXPECT_EQ(trayMenu(), (std::vector<std::string>{"Nimbra \u00B7 Preparing\u2026 (off)", preparingSources + " (off)",
                                                    "-", "Open console", "Show / hide overlay", "-",
                                                    "Cancel preparation", "-", "Check for Updates\u2026 (off)",
                                                    "Quit Nimbra"}));

    // Recording.
    capture_->releaseHung();
    // The phase alone is not enough to wait for: "Pause capture" is expected to be enabled below,
    // and that depends on the second condition.
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && model->canPauseOrResumeCapture(); }));
    main.runUntilIdle();
    const std::string sources = onMain([&] { return model->sourceDescription(); });
    const std::string recordingLabel = onMain([&] { return model->captureStatusLabel(); });
    EXPECT_EQ(meeting(), (std::vector<std::string>{"Show / hide overlay", "New chat", "-", "Start meeting (off)",
                                                   "Pause capture", "Stop session"}));
    // Unlike during preparation, pause and stop are now both offered, which makes eleven lines.
    EXPECT_EQ(trayMenu(), (std::vector<std::string>{"Nimbra \u00B7 " + recordingLabel + " (off)", sources + " (off)",
                                                    "-", "Open console", "Show / hide overlay", "-", "Pause capture",
                                                    "Stop session", "-", "Check for Updates\u2026 (off)",
                                                    "Quit Nimbra"}));
    EXPECT_EQ(tray->icon()->toolTip(), QStringLiteral("Nimbra recording"));
    EXPECT_EQ(tray->label().icon, ShellTrayIcon::recording);

    // Paused, through the tray.
    choose(tray->menu(), "Pause capture");
    // Waits for the pause to be complete and for the model to accept a resume, so the entry below
    // is expected without "(off)".
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused && model->canPauseOrResumeCapture(); }));
    main.runUntilIdle();
    const std::string pausedLabel = onMain([&] { return model->captureStatusLabel(); });
    EXPECT_EQ(meeting(), (std::vector<std::string>{"Show / hide overlay", "New chat", "-", "Start meeting (off)",
                                                   "Resume capture", "Stop session"}));
    EXPECT_NE(entry(tray->menu(), QStringLiteral("Resume capture")), nullptr);
    EXPECT_EQ(tray->icon()->toolTip().toStdString(), "Nimbra " + pausedLabel);
    // The line above compares the tooltip with the model's own label. This one makes sure that the
    // label really changed and does not still say "recording".
    EXPECT_NE(tray->icon()->toolTip(), QStringLiteral("Nimbra recording"));
    // The recording icon belongs to active recording: a paused meeting goes back to the brand icon
    // although it has not ended.
    EXPECT_EQ(tray->label().icon, ShellTrayIcon::brand);

    // Stopping: the stop hangs in the capture service.
    capture_->script(testing::FakeCaptureCall::stop, testing::FakeCall::hang());
    choose(window->meetingMenu(), "Stop session");
    // The hanging stop keeps the model in this phase until it is released, so the menus can be
    // read without racing the end of the meeting.
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::stopping; }));
    main.runUntilIdle();
    // While stopping, the last entry keeps its title and is switched off, so a second stop can't
    // be chosen.
    EXPECT_EQ(meeting(), (std::vector<std::string>{"Show / hide overlay", "New chat", "-", "Start meeting (off)",
                                                   "Pause capture (off)", "Stop session (off)"}));
    // Recording showed eleven lines; the pause entry is now hidden, which leaves ten. The first
    // four, down to "Open console", are skipped and the other six compared. The size is asserted
    // first because `begin() + 4` needs that many lines.
    const std::vector<std::string> stopping = trayMenu();
    ASSERT_EQ(stopping.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(stopping.begin() + 4, stopping.end()),
              (std::vector<std::string>{"Show / hide overlay", "-", "Stop session (off)", "-",
                                        "Check for Updates\u2026 (off)", "Quit Nimbra"}));

    capture_->releaseHung();
    // Two waits: first for the work of the stop to settle, then for the model to allow a new
    // start, which the idle menu shows as an enabled "Start meeting".
    ASSERT_TRUE(settled());
    ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }));
    main.runUntilIdle();
    EXPECT_EQ(meeting(), meetingIdle);
    // `actions()` includes hidden entries, so this holds although the visible lines changed at
    // each stage. A menu cleared and refilled with the same titles would fail here.
    EXPECT_EQ(tray->menu()->actions(), trayEntries);
    EXPECT_EQ(window->meetingMenu()->actions(), meetingEntries);
}

TEST_F(ConsoleMenusTest, TheShellsItemsCallTheProgramAndQuitWaitsForItsOwnTurn) {
    readyToStart();
    open();
    // One item is taken from the window and one from the tray, so both are shown to be wired to
    // the actions they were given.
    choose(window->applicationMenu(), "Settings\u2026");
    choose(tray->menu(), "Open console");
    EXPECT_EQ(calls.openSettings, 1);
    EXPECT_EQ(calls.openConsole, 1);
    // Without an updater both update items stay off.
    EXPECT_FALSE(entry(window->applicationMenu(), QString::fromUtf8("Check for Updates\u2026"))->isEnabled());

    // Quit runs after the menu action has returned.
    choose(tray->menu(), "Quit Nimbra");
    // Still zero: triggering the entry has only queued the quit. The next line runs the event loop
    // once and lets it through.
    EXPECT_EQ(calls.quit, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.quit, 1);

    // Once shown, the model can bring the closed window back.
    onMain([&] {
        window->show();
        window->close();
    });
    ASSERT_FALSE(window->isVisible());
    // `openConsoleAction()` returns a callable, and the second pair of parentheses runs it.
    onMain([&] { model->openConsoleAction()(); });
    EXPECT_TRUE(window->isVisible());

    // The overlay toggle reaches the model's overlay.
    const bool visible = onMain([&] { return model->overlayIsVisible(); });
    // The result is compared with the state read beforehand, so the test works whether the overlay
    // starts shown or hidden.
    choose(window->meetingMenu(), "Show / hide overlay");
    EXPECT_TRUE(runUntil([&] { return model->overlayIsVisible() != visible; }));
}

// A platform that can hide windows from capture: the switch holds.
class SwitchableCapturePrivacy final : public WindowCapturePrivacyController {
public:
    bool available() const override { return true; }
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }

private:
    // Starts off, so the tests see the ring appear on the first toggle and go on the second.
    bool enabled_ = false;
};

// The model's capture-privacy switch puts the dotted ring around the
// console's contents and takes it away again; where the platform cannot
// hide windows (X11), the switch stays off and no ring claims protection.
class ConsolePrivacyRingTest : public ConsoleMenusTest {
protected:
    // The controller has to be in the options before `readyToStart` builds the model from them. A
    // null pointer stands for a platform that can't hide windows.
    void openWith(std::shared_ptr<WindowCapturePrivacyController> privacy) {
        ModelOptions options;
        options.windowCapturePrivacy = std::move(privacy);
        readyToStart(options);
        open();
        // A child of a hidden window reports `isVisible()` as false, so without this the ring
        // would look absent whatever the switch says.
        onMain([&] { window->show(); });
    }
    // The border may have no view at all, which counts as no ring, just like a view that exists
    // but is hidden.
    bool ringShown() {
        return onMain([&] {
            const auto* ring = window->privacyBorder().view();
            return ring != nullptr && ring->isVisible();
        });
    }
};

TEST_F(ConsolePrivacyRingTest, FollowsASwitchThePlatformHonours) {
    openWith(std::make_shared<SwitchableCapturePrivacy>());
    ASSERT_FALSE(ringShown());
    onMain([&] { model->toggleCapturePrivacy(); });
    EXPECT_TRUE(runUntil([&] { return ringShown(); }));
    onMain([&] { model->toggleCapturePrivacy(); });
    EXPECT_TRUE(runUntil([&] { return !ringShown(); }));
}

TEST_F(ConsolePrivacyRingTest, NeverClaimsProtectionOnX11) {
    openWith(nullptr);
    onMain([&] { model->toggleCapturePrivacy(); });
    // There is no change to wait for here, so the main queue is drained first. Otherwise the
    // checks could pass simply because the toggle had not taken effect yet.
    main.runUntilIdle();
    EXPECT_FALSE(onMain([&] { return model->capturePrivacyEnabled(); }));
    EXPECT_FALSE(ringShown());
}

TEST_F(ConsoleMenusTest, UpdateItemsFollowTheUpdateStateWhenTheirMenuOpens) {
    readyToStart();
    UpdateMenuState update{true, false, false, false};
    ShellActions actions = recording(calls);
    // Captured by reference, so the assignments further down are seen the next time a menu asks,
    // without building the window or the tray again.
    actions.updateState = [&update] { return update; };
    // Built here and not through `open()`, whose actions carry no update state.
    onMain([&] {
        window = std::make_unique<ConsoleWindow>(model->areas(), panes, actions);
        tray = std::make_unique<ShellTray>(model, actions);
    });
    // Emits `aboutToShow` by hand, which refreshes the update items as opening the menus would,
    // without putting a popup on the screen. Window and tray must agree.
    auto check = [&](bool enabled) {
        onMain([&] {
            Q_EMIT window->applicationMenu()->aboutToShow();
            Q_EMIT tray->menu()->aboutToShow();
        });
        EXPECT_EQ(entry(window->applicationMenu(), QString::fromUtf8("Check for Updates\u2026"))->isEnabled(), enabled);
        EXPECT_EQ(entry(tray->menu(), QString::fromUtf8("Check for Updates\u2026"))->isEnabled(), enabled);
    };
    check(true);
    choose(window->applicationMenu(), "Check for Updates\u2026");
    EXPECT_EQ(calls.checkForUpdates, 1);
    // The reservation turns the item off. The failure set further down turns it on again although
    // the reservation is still there, so a failed cycle outweighs it.
    update.hasReservation = true;
    check(false);
    update.cycleFailed = true;
    check(true);
}

// ---- Window behaviour (no model needed) ------------------------------------------------------------

TEST(ConsoleWindow, CtrlQQuitsAndClosingOnlyHides) {
    Calls calls;
    ConsolePanes panes;
    // Empty areas are enough: these tests deal with the window itself and need no model behind it.
    ConsoleWindow window(AppAreas{}, panes, recording(calls));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Nimbra"));
    EXPECT_EQ(window.size(), QSize(1100, 740));
    window.show();
    QApplication::setActiveWindow(&window);
    // Qt delivers shortcuts to the active window, so the key press below would be lost if the
    // window were not active yet.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    // Retries while running the event loop, because the quit may come a turn later than the key
    // press.
    QTRY_COMPARE(calls.quit, 1);

    // Closing hides the window but refuses the close itself: an accepted
    // close of the last window is what ends a Qt application.
    QCloseEvent close;
    // `sendEvent` returns after the window has handled the event, so the event's accepted flag can
    // be read straight away.
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.testAttribute(Qt::WA_QuitOnClose));
    // Gives a queued quit the chance to arrive. The count must stay at the one from Ctrl+Q.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.quit, 1);

    window.bringForward();
    EXPECT_TRUE(window.isVisible());
}

// A small or scaled desktop (a 1080p display at 200 % leaves 960×540) must
// not leave part of the console off the screen: the window and its least
// size shrink to the work area, and the page is never wider than the window.
TEST(ConsoleWindow, FirstShowingFitsASmallScreensWorkArea) {
    Calls calls;
    ConsolePanes panes;
    // Registered before the window is built, because the window makes its root pane while it is
    // being constructed.
    panes.registerPane(std::string(ConsolePanes::rootKey), [](QWidget* parent) {
        auto* page = new QLabel(QStringLiteral("meetings"), parent);
        page->setObjectName(QStringLiteral("consolePage"));
        page->setMinimumSize(900, 620); // as the console's own pane asks
        return page;
    });
    ConsoleWindow window(AppAreas{}, panes, recording(calls));
    const QRect available = window.screen()->availableGeometry();
    // With a work area of 1116 by 788 or more, the default 1100 by 740 has room to spare and
    // nothing needs to shrink. On 960 by 540 the test runs.
    if (available.width() >= 1100 + 16 && available.height() >= 740 + 48)
        GTEST_SKIP() << "the screen's work area (" << available.width() << "x" << available.height()
                     << ") holds the console's whole default size";
    window.bringForward();
    QCoreApplication::processEvents();

    auto* page = window.findChild<QLabel*>(QStringLiteral("consolePage"));
    ASSERT_NE(page, nullptr);
    EXPECT_LE(window.width(), available.width());
    EXPECT_LE(window.height(), available.height());
    // The least size must fit as well, or the layout would push the window back past the work
    // area. The page alone asks for a height of 620, more than the 540 of such a screen.
    EXPECT_LE(window.minimumSizeHint().width(), available.width());
    EXPECT_LE(window.minimumSizeHint().height(), available.height());
    // The page may sit several widgets deep, so its corner is mapped into the window's coordinates
    // before all four edges are checked.
    const QRect pageInWindow(page->mapTo(&window, QPoint(0, 0)), page->size());
    EXPECT_TRUE(window.rect().contains(pageInWindow))
        << "page " << pageInWindow.width() << "x" << pageInWindow.height() << " at " << pageInWindow.x() << ","
        << pageInWindow.y() << " in a window of " << window.width() << "x" << window.height();

    // Shown again later, it keeps the size the user gave it, even past the
    // work area (a window stretched over two screens).
    window.hide();
    // On a work area of 960 by 540 this is 1000 by 570, larger than the first showing would allow.
    const QSize stretched = available.size() + QSize(40, 30);
    window.resize(stretched);
    window.bringForward();
    EXPECT_EQ(window.size(), stretched);
}

TEST(ConsoleWindow, PanesComeFromTheRegistryAndAMissingOneIsNamed) {
    Calls calls;
    ConsolePanes panes;
    EXPECT_FALSE(panes.has("console"));
    {
        ConsoleWindow window(AppAreas{}, panes, recording(calls));
        const QList<QWidget*> made = window.findChildren<QWidget*>();
        QWidget* root = nullptr;
        // Panes are recognised by their `paneKey` property, which the placeholder for a missing
        // pane carries too.
        for (QWidget* widget : made) {
            if (widget->property("paneKey").toString() == QStringLiteral("console")) root = widget;
        }
        ASSERT_NE(root, nullptr);
        // The placeholder's title is the key itself, so a missing pane can be identified on the
        // screen.
        auto* empty = qobject_cast<EmptyState*>(root);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->title(), QStringLiteral("console"));
    }

    panes.registerPane("console", [](QWidget* parent) {
        auto* page = new QLabel(QStringLiteral("meetings"), parent);
        page->setObjectName(QStringLiteral("meetingConsole"));
        return page;
    });
    EXPECT_TRUE(panes.has("console"));
    // A new window is needed: the pane was registered after the first one had already been given
    // its placeholder.
    ConsoleWindow window(AppAreas{}, panes, recording(calls));
    auto* page = window.findChild<QLabel*>(QStringLiteral("meetingConsole"));
    ASSERT_NE(page, nullptr);
    // The factory above doesn't set this property, so it must have been added after the widget was
    // made.
    EXPECT_EQ(page->property("paneKey").toString(), QStringLiteral("console"));
    EXPECT_EQ(window.findChild<EmptyState*>(), nullptr);

    // A factory that makes nothing counts as missing.
    panes.registerPane("settings", [](QWidget*) { return nullptr; });
    // Made without a parent, so the caller owns the widget and the `unique_ptr` deletes it.
    std::unique_ptr<QWidget> settings(panes.make("settings", nullptr));
    ASSERT_NE(settings, nullptr);
    auto* empty = qobject_cast<EmptyState*>(settings.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->title(), QStringLiteral("settings"));
}

TEST(ConsoleWindow, AMeetingPaneIsMadeForTheMeetingItShowsAndAMissingOneIsNamed) {
    ConsolePanes panes;
    MeetingPresentation meeting;
    meeting.id = SessionID::make();
    meeting.title = "Weekly sync";
    const std::string key(ConsolePaneKeys::meetingChat);

    // Nothing is registered under the key yet. The next checks show that asking gives a titled
    // placeholder and does not register a pane as a side effect.
    std::unique_ptr<QWidget> missing(panes.makeForMeeting(key, meeting, nullptr));
    auto* empty = qobject_cast<EmptyState*>(missing.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->title(), QString::fromStdString(key));
    EXPECT_FALSE(panes.hasMeetingPane(key));
    // A meeting pane is not a plain one under the same key.
    panes.registerPane(key, [](QWidget* parent) { return new QLabel(QStringLiteral("plain"), parent); });
    EXPECT_FALSE(panes.hasMeetingPane(key));

    // The label's text is built from the title and the id, so the check below proves that the
    // factory received this very meeting.
    panes.registerMeetingPane(key, [](const MeetingPresentation& shown, QWidget* parent) {
        return new QLabel(QString::fromStdString(shown.title + " " + shown.id.description()), parent);
    });
    ASSERT_TRUE(panes.hasMeetingPane(key));
    std::unique_ptr<QWidget> made(panes.makeForMeeting(key, meeting, nullptr));
    auto* label = qobject_cast<QLabel*>(made.get());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Weekly sync " + meeting.id.description());
    EXPECT_EQ(label->property("paneKey").toString(), QString::fromStdString(key));
}

TEST(ConsoleWindow, TheTerminationBarNamesTheWorkAndOffersToQuitAnyway) {
    Calls calls;
    ConsolePanes panes;
    ConsoleWindow window(AppAreas{}, panes, recording(calls));
    // The window must be on the screen, or the bar would report itself invisible in either case.
    window.show();
    auto* bar = window.findChild<QWidget*>(QStringLiteral("terminationBar"));
    auto* text = window.findChild<QLabel*>(QStringLiteral("terminationText"));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("quitAnywayButton"));
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(bar->isVisible());

    int quitAnyway = 0;
    // A non-empty list of work shows the bar, and the callback belongs to its button from then on.
    window.showTerminationProgress({"saving meeting notes", "stopping the recording"}, [&] { ++quitAnyway; });
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(text->text().contains(QStringLiteral("saving meeting notes")));
    EXPECT_TRUE(text->text().contains(QStringLiteral("stopping the recording")));
    EXPECT_EQ(button->text(), QStringLiteral("Quit Anyway"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(quitAnyway, 1);

    // An empty list means that nothing is being waited for, so the bar goes away.
    window.showTerminationProgress({}, [&] { ++quitAnyway; });
    EXPECT_FALSE(bar->isVisible());
    // `click()` reaches a hidden button, where a simulated mouse press might not. The count stays
    // at 1, so neither the old callback nor the one just passed is run.
    button->click();
    EXPECT_EQ(quitAnyway, 1);
}

TEST(ConsoleWindow, TheTerminationBarSaysWhatQuittingLosesAndQuitAnywayIsNeverTheDefault) {
    Calls calls;
    ConsolePanes panes;
    ConsoleWindow window(AppAreas{}, panes, recording(calls));
    window.show();
    auto* text = window.findChild<QLabel*>(QStringLiteral("terminationText"));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("quitAnywayButton"));
    ASSERT_NE(text, nullptr);
    ASSERT_NE(button, nullptr);

    int quitAnyway = 0;
    const std::string loss = "The last 3 minutes of this meeting are not saved yet and will be lost if you quit now.";
    window.showTerminationProgress({"Saving the meeting (waiting for storage)"}, [&] { ++quitAnyway; }, loss);
    // The text is the fixed opening, the work, a full stop and then the loss, which is added as
    // given.
    EXPECT_EQ(text->text().toStdString(),
              "Nimbra is still finishing: Saving the meeting (waiting for storage). " + loss);
    // Qt can make an auto-default button react to Return, so both flags have to be off.
    EXPECT_FALSE(button->isDefault());
    EXPECT_FALSE(button->autoDefault()) << "Return in the console never quits anyway";
    EXPECT_EQ(button->property("tint").toString(), QStringLiteral("destructive"));
    // Drawn in the alerts' destructive red, white text on it: a point of its
    // fill above the label, and the lightest point of the label.
    const QImage drawn = button->grab().toImage();
    ASSERT_FALSE(drawn.isNull());
    // The point is taken in the image's own pixels, so it also fits a scaled display. In a button
    // 30 pixels high it is row 6, in the middle column.
    const QColor fill = drawn.pixelColor(drawn.width() / 2, drawn.height() / 5);
    const QColor red = NimbraTheme::recording();
    // The differences of the three channels are added up: 4 in each gives 12 and passes, 5 in each
    // gives 15 and fails. That leaves room for slight shading but not for another colour.
    EXPECT_LE(std::abs(fill.red() - red.red()) + std::abs(fill.green() - red.green()) +
                  std::abs(fill.blue() - red.blue()),
              12)
        << fill.name().toStdString() << " is not " << red.name().toStdString();
    // Lightness runs from 0 to 255. The limit of 230 leaves room for smoothed glyph edges, while a
    // dark or greyed label would stay below it.
    int lightest = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) lightest = std::max(lightest, drawn.pixelColor(x, y).lightness());
    EXPECT_GE(lightest, 230) << "the label is white";
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(quitAnyway, 1);
}

} // namespace
} // namespace nimbra::gui::consolewindowtest

// The overlay panel under a real window manager (Xvfb with openbox, input
// through XTEST by xdotool): the window states it asks for after every
// show, that showing it takes no focus, that a click on the composer
// focuses it while a click on a button does not, that the no-focus flag
// comes back when focus leaves, and that the focus hot key is held only
// while the pointer is over the panel.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "gui/overlay/OverlayPanel.hpp"
#include "gui/overlay/OverlayPanelController.hpp"

namespace nimbra::gui::openboxoverlaypaneltest {
namespace {

// Runs an X client tool against the test's display; its standard output.
QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return {};
    }
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Lets the event loop run until `done` holds, at most `milliseconds`.
bool waitFor(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QTest::qWait(20);
    }
    return true;
}

QString windowId(const QWidget& widget) { return QString::number(widget.winId()); }

class X11OpenboxOverlayPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("NIMBRA_WINDOW_MANAGER")) {
            FAIL() << "needs a window manager: run under tests/support/x11/with-xvfb --openbox";
        }
        // An ordinary window of ours, focused, as the user's work.
        work.setWindowTitle(QStringLiteral("Work"));
        work.resize(400, 300);
        work.move(100, 600);
        work.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&work));
        runTool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), windowId(work)});
        ASSERT_TRUE(waitFor([&] { return work.isActiveWindow(); }));

        auto content = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(content.get());
        composer = new QLineEdit(content.get());
        composer->setObjectName(QStringLiteral("composer"));
        button = new QPushButton(QStringLiteral("Record"), content.get());
        button->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(composer);
        layout->addWidget(button);
        OverlayWindowCallbacks callbacks;
        callbacks.onFocusComposer = [this] { ++focusRequests; };
        controller = std::make_shared<OverlayPanelController>(std::move(content), std::move(callbacks), composer);
    }

    void TearDown() override { controller.reset(); }

    QString activeWindow() { return runTool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}); }

    // The panel's properties as xprop prints them.
    QString properties() {
        return runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), windowId(controller->panel()),
                                                 QStringLiteral("_NET_WM_STATE"), QStringLiteral("_NET_WM_DESKTOP"),
                                                 QStringLiteral("WM_NAME")});
    }

    // Every state asked for that the window manager supports (openbox keeps
    // no sticky state: a window on every desktop is its form of it), and
    // the window on every desktop.
    bool hasOverlayStates(const QString& text) {
        const QString supported =
            runTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTED")});
        const QStringList states{QStringLiteral("_NET_WM_STATE_ABOVE"), QStringLiteral("_NET_WM_STATE_STICKY"),
                                 QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"),
                                 QStringLiteral("_NET_WM_STATE_SKIP_PAGER")};
        int checked = 0;
        for (const QString& state : states) {
            if (!supported.contains(state)) continue;
            ++checked;
            if (!text.contains(state)) return false;
        }
        return checked >= 3 && text.contains(QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));
    }

    void showPanel() {
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller->panel()));
    }

    void pointerTo(const QPoint& global) {
        runTool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                            QString::number(global.x()), QString::number(global.y())});
    }
    void clickAt(const QWidget& widget) {
        pointerTo(widget.mapToGlobal(widget.rect().center()));
        runTool(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
    }

    QWidget work;
    std::shared_ptr<OverlayPanelController> controller;
    QLineEdit* composer = nullptr;
    QPushButton* button = nullptr;
    int focusRequests = 0;
};

// At start the console is shown just before the overlay, and the window
// manager places the console only once it maps it: the panel's first place
// keeps clear of where the console really stands, not of where it was
// asked to be, and of the display's lower third.
TEST_F(X11OpenboxOverlayPanelTest, ThePanelsFirstPlaceKeepsClearOfAConsoleShownJustBefore) {
    controller.reset();
    QWidget console;
    console.setObjectName(QStringLiteral("consoleWindow"));
    console.setWindowTitle(QStringLiteral("Nimbra"));
    console.resize(1100, 740);
    console.show();
    auto panel = std::make_shared<OverlayPanelController>(std::make_unique<QWidget>(), OverlayWindowCallbacks{});
    // The content asks for the height of the overlay's composer and
    // controls, as the overlay's own view does once it is made.
    panel->setWantedContentHeight(92);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&console));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel->panel()));
    const auto clear = [&] {
        const QRect available = console.screen()->availableGeometry();
        // Clear of the console, and of the lower third the panel would grow into.
        return !panel->panel().frameGeometry().intersects(console.frameGeometry()) &&
               panel->panel().frameGeometry().bottom() < available.top() + available.height() * 2 / 3;
    };
    EXPECT_TRUE(waitFor(clear)) << "the panel at " << panel->panel().frameGeometry().x() << ","
                                << panel->panel().frameGeometry().y() << " covers the console at "
                                << console.frameGeometry().x() << "," << console.frameGeometry().y() << " "
                                << console.frameGeometry().width() << "x" << console.frameGeometry().height();
    panel.reset();
}

TEST_F(X11OpenboxOverlayPanelTest, EveryShowAsksForTheOverlayStatesWithoutTakingFocus) {
    const QString before = activeWindow();
    ASSERT_EQ(before, windowId(work));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first show" : "shown again after a hide");
        showPanel();
        QString text;
        EXPECT_TRUE(waitFor([&] { return hasOverlayStates(text = properties()); })) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("WM_NAME(UTF8_STRING) = \"Nimbra assistance overlay\"")) ||
                    text.contains(QStringLiteral("WM_NAME(STRING) = \"Nimbra assistance overlay\"")))
            << text.toStdString();
        QTest::qWait(200);
        EXPECT_EQ(activeWindow(), before) << "showing the panel took the focus";
        EXPECT_FALSE(controller->panel().isActiveWindow());
        controller->hide();
        ASSERT_TRUE(waitFor([&] { return !controller->panel().isVisible(); }));
    }
}

TEST_F(X11OpenboxOverlayPanelTest, AClickOnTheComposerFocusesItAndTheFlagReturnsWhenFocusLeaves) {
    showPanel();
    // A button takes no focus.
    clickAt(*button);
    QTest::qWait(300);
    EXPECT_EQ(activeWindow(), windowId(work));
    EXPECT_FALSE(controller->panel().acceptsFocus());

    // The composer does: the panel becomes the active window.
    clickAt(*composer);
    EXPECT_TRUE(waitFor([&] { return controller->panel().isActiveWindow() && composer->hasFocus(); }));
    EXPECT_EQ(activeWindow(), windowId(controller->panel()));
    QTest::keyClicks(composer, QStringLiteral("hi"));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                                        QStringLiteral("ok")});
    EXPECT_TRUE(waitFor([&] { return composer->text() == QStringLiteral("hiok"); })) << composer->text().toStdString();

    // Focus goes back to the work window: the panel refuses focus again.
    runTool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), windowId(work)});
    EXPECT_TRUE(waitFor([&] { return work.isActiveWindow() && !controller->panel().acceptsFocus(); }));
    EXPECT_TRUE(controller->panel().windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    // And a show after that takes none either.
    controller->hide();
    showPanel();
    QTest::qWait(200);
    EXPECT_EQ(activeWindow(), windowId(work));
}

TEST_F(X11OpenboxOverlayPanelTest, TheFocusHotKeyIsHeldOnlyWhileThePointerIsOverThePanel) {
    controller->setFocusShortcutAllowed(true);
    controller->setFocusShortcutEnabled(true);
    pointerTo(work.mapToGlobal(work.rect().center()));
    showPanel();
    QTest::qWait(100);
    EXPECT_FALSE(controller->focusShortcutHeld());
    pointerTo(controller->panel().mapToGlobal(controller->panel().rect().center()));
    EXPECT_TRUE(waitFor([&] { return controller->focusShortcutHeld(); }));
    pointerTo(work.mapToGlobal(work.rect().center()));
    EXPECT_TRUE(waitFor([&] { return !controller->focusShortcutHeld(); }));

    // With the pointer back over the panel, Tab brings the focus into the
    // composer, with the key's own timestamp.
    pointerTo(controller->panel().mapToGlobal(controller->panel().rect().center()));
    ASSERT_TRUE(waitFor([&] { return controller->focusShortcutHeld(); }));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Tab")});
    EXPECT_TRUE(waitFor([&] { return controller->panel().isActiveWindow() && composer->hasFocus(); }));
    EXPECT_EQ(focusRequests, 1);
    EXPECT_EQ(composer->text(), QString()) << "the Tab itself reached the composer";
}

// The panel has no frame: the window manager resizes it from its edges.
TEST_F(X11OpenboxOverlayPanelTest, DraggingTheRightEdgeResizesThePanel) {
    showPanel();
    const QRect before = controller->panel().geometry();
    const QPoint edge = controller->panel().mapToGlobal(QPoint(before.width() - 2, before.height() / 2));
    pointerTo(edge);
    runTool(QStringLiteral("xdotool"), {QStringLiteral("mousedown"), QStringLiteral("1")});
    QTest::qWait(100);
    pointerTo(edge + QPoint(60, 0));
    QTest::qWait(100);
    pointerTo(edge + QPoint(120, 0));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("mouseup"), QStringLiteral("1")});
    EXPECT_TRUE(waitFor([&] { return controller->panel().width() >= before.width() + 100; }))
        << controller->panel().width();
    EXPECT_EQ(controller->panel().geometry().left(), before.left());
    EXPECT_EQ(activeWindow(), windowId(work)) << "resizing took no focus";
}

// Dragging the background, where no control lies, moves the whole panel;
// its size stays.
TEST_F(X11OpenboxOverlayPanelTest, DraggingTheBackgroundMovesThePanel) {
    showPanel();
    const QRect before = controller->panel().frameGeometry();
    // Inside the content margin, clear of the edges' resize band.
    const QPoint background = controller->panel().mapToGlobal(QPoint(before.width() / 2, 9));
    pointerTo(background);
    runTool(QStringLiteral("xdotool"), {QStringLiteral("mousedown"), QStringLiteral("1")});
    QTest::qWait(100);
    pointerTo(background + QPoint(-40, 30));
    QTest::qWait(100);
    pointerTo(background + QPoint(-80, 60));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("mouseup"), QStringLiteral("1")});
    EXPECT_TRUE(waitFor([&] { return controller->panel().frameGeometry().top() >= before.top() + 50; }))
        << controller->panel().frameGeometry().top() << " from " << before.top();
    EXPECT_NEAR(controller->panel().frameGeometry().left(), before.left() - 80, 4);
    EXPECT_EQ(controller->panel().size(), before.size());
    EXPECT_EQ(activeWindow(), windowId(work)) << "moving took no focus";
}

} // namespace
} // namespace nimbra::gui::openboxoverlaypaneltest

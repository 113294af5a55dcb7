// The overlay panel's controller without a window manager (offscreen):
// the window it makes, its first place, showing, hiding and close requests
// with their visibility reports, growing, keyboard moves, and the
// conditions under which the composer may take focus.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>

#include "gui/assistant/OverlayRecordingControlsView.hpp"
#include "gui/overlay/OverlayPanel.hpp"
#include "gui/overlay/OverlayPanelController.hpp"
#include "gui/overlay/OverlayPanelFactory.hpp"
#include "gui/platform/CompositorCheck.hpp"

namespace nimbra::gui::overlaypanelcontrollertest {
namespace {

// What the focus hot key's grab was asked to do; a press is sent through
// the receiver it was given.
struct FocusKeyRecord {
    int starts = 0;
    // True from start() until stop(), so a test can tell whether the key is held at this moment
    // and not only that it was once asked for.
    bool grabbed = false;
    // Empty while the key is not grabbed, since stop() clears it; a test must check it before
    // calling it.
    OverlayFocusShortcutBackend::Receiver receiver;
};

// Stands in for the real key grab and writes to a record it shares with the fixture. The
// controller side owns the backend and may destroy it, yet the record can still be read
// afterwards, which the test of the controller's destruction relies on.
class RecordingFocusKeyBackend final : public OverlayFocusShortcutBackend {
public:
    explicit RecordingFocusKeyBackend(std::shared_ptr<FocusKeyRecord> record) : record_(std::move(record)) {}
    // Reports a successful registration whatever happens, so these tests cover the path where the
    // grab works and no refusal by the system.
    KeyboardShortcutRegistrationState start(Receiver onEvent) override {
        ++record_->starts;
        record_->grabbed = true;
        record_->receiver = std::move(onEvent);
        return KeyboardShortcutRegistrationState::registered;
    }
    void stop() override {
        record_->grabbed = false;
        record_->receiver = nullptr;
    }

private:
    std::shared_ptr<FocusKeyRecord> record_;
};

class OverlayPanelControllerTest : public ::testing::Test {
protected:
    // Builds a new controller on a still hidden panel for each test. The content is moved into the
    // controller, so the fixture keeps only the raw composer pointer and the callbacks that write
    // to its own members.
    void SetUp() override {
        auto content = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(content.get());
        composer = new QLineEdit(content.get());
        layout->addWidget(composer);
        OverlayWindowCallbacks callbacks;
        callbacks.onVisibilityChanged = [this](bool visible) { reports.push_back(visible); };
        callbacks.onFocusComposer = [this] { ++focusRequests; };
        controller = std::make_shared<OverlayPanelController>(
            std::move(content), std::move(callbacks), composer,
            [record = focusKey](OverlayFocusShortcutController::Action action) {
                return std::make_unique<OverlayFocusShortcutController>(
                    std::make_unique<RecordingFocusKeyBackend>(record), std::move(action));
            });
    }

    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    QRect frame() const { return controller->panel().geometry(); }

    std::shared_ptr<FocusKeyRecord> focusKey = std::make_shared<FocusKeyRecord>();
    std::shared_ptr<OverlayPanelController> controller;
    // Not owned here: it is a Qt child of the content widget and is gone once that widget is
    // destroyed, so it must not be used after the controller is reset.
    QLineEdit* composer = nullptr;
    std::vector<bool> reports;
    int focusRequests = 0;
};

TEST_F(OverlayPanelControllerTest, ANewPanelIsHiddenFramelessAndCentredBelowTheTop) {
    const OverlayPanel& panel = controller->panel();
    EXPECT_FALSE(controller->isVisible());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("Nimbra assistance overlay"));
    const Qt::WindowFlags flags = panel.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    // The window type is compared as a whole under the mask. Qt::Tool shares its bits with other
    // types, so testFlag(Qt::Tool) would also hold for a splash screen.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel.minimumSize(), QSize(560, 80));
    const QRect screen = available();
    // Half the default width of 720 is 360, which centres the panel. On an available area 800 wide
    // starting at 0, x is 400 - 360 = 40 and the panel ends at 760.
    EXPECT_EQ(frame(), QRect(screen.x() + screen.width() / 2 - 360, screen.top() + 36, 720, 150));
    // Off X11 no compositing manager is asked for, so the panel stays opaque.
    EXPECT_EQ(controller->compositor().state(), CompositorCheck::State::unavailable);
    EXPECT_FALSE(panel.translucent());
}

TEST_F(OverlayPanelControllerTest, ShowHideAndCloseReportEachChangeOnce) {
    controller->show();
    controller->show();
    EXPECT_TRUE(controller->isVisible());
    EXPECT_TRUE(controller->panel().isVisible());
    controller->hide();
    controller->hide();
    EXPECT_FALSE(controller->panel().isVisible());
    controller->show();
    // A close request hides the panel and keeps it for the next show.
    EXPECT_FALSE(controller->panel().close());
    EXPECT_FALSE(controller->isVisible());
    EXPECT_FALSE(controller->panel().isVisible());
    controller->show();
    EXPECT_TRUE(controller->panel().isVisible());
    // Seven requests give five reports: the repeated show and the repeated hide are silent, and
    // the close request counts as a hide, which is the second false.
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(OverlayPanelControllerTest, ExpandingKeepsTheTopEdgeAndMovesStayOnTheDisplay) {
    controller->show();
    const QRect collapsed = frame();
    // Expanded, as tall as the content asks with the panel's padding round
    // it, and never past the share of the display it may take.
    // Collapsed, as tall as its composer and controls ask, no taller than the strip.
    controller->setWantedContentHeight(81);
    // The new height applies at once, without a call to setExpanded. 81 is already above the
    // minimum height of 80, so the result comes from the content and its padding and not from the
    // lower limit.
    EXPECT_EQ(frame(), QRect(collapsed.x(), collapsed.y(), collapsed.width(), 81 + 2 * OverlayPanel::padding));
    controller->setWantedContentHeight(200);
    EXPECT_EQ(frame(), collapsed) << "collapsed, the panel stays a strip";
    // The wanted height of 200 was kept while the strip capped it, so expanding uses it without
    // being told again.
    controller->setExpanded(true);
    EXPECT_EQ(frame(), QRect(collapsed.x(), collapsed.y(), collapsed.width(), 200 + 2 * OverlayPanel::padding));
    controller->setWantedContentHeight(5000);
    const int most = static_cast<int>(OverlayGeometry::expandedMaximum(QRectF(available())));
    EXPECT_EQ(frame(), QRect(collapsed.x(), collapsed.y(), collapsed.width(), most));
    // QRect::bottom() is the last row inside, top + height - 1. The multiplication comes first on
    // purpose: for a height of 800, 800 * 2 / 3 is 533, while 2 / 3 on its own would be 0 in
    // integers.
    EXPECT_LE(frame().bottom(), available().top() + available().height() * 2 / 3);
    controller->setExpanded(false);
    EXPECT_EQ(frame(), collapsed);

    controller->move(KeyboardShortcutAction::moveUp);
    // Counted from the top of the available area, the panel starts at 36 and a step is 72, so a
    // full step would end at -36 and the margin stops it at 8. The two moves down then lead to 80
    // and 152, below the start.
    EXPECT_EQ(frame().y(), std::max(available().top() + 8, collapsed.y() - 72)) << "up is towards the top";
    controller->move(KeyboardShortcutAction::moveDown);
    controller->move(KeyboardShortcutAction::moveDown);
    EXPECT_GT(frame().y(), collapsed.y());
    // Forty steps of 72 are 2880 points, far more than the way from the centred start to the left
    // edge, so the last steps all push against the margin.
    for (int step = 0; step < 40; ++step) controller->move(KeyboardShortcutAction::moveLeft);
    EXPECT_EQ(frame().x(), available().left() + 8) << "stops at the margin";

    // Hidden, or another action: nothing moves.
    const QRect before = frame();
    controller->move(KeyboardShortcutAction::toggleOverlay);
    EXPECT_EQ(frame(), before);
    controller->hide();
    // The panel stands at the left margin here, so a move left would prove nothing: the clamp
    // would hold it in place even if hidden panels did move.
    controller->move(KeyboardShortcutAction::moveRight);
    EXPECT_EQ(frame(), before);
}

TEST_F(OverlayPanelControllerTest, MenusDialogsAndModalWindowsKeepTheComposerFromFocus) {
    EXPECT_FALSE(controller->canFocusComposer()) << "not allowed, not shown";
    controller->setFocusShortcutAllowed(true);
    EXPECT_FALSE(controller->canFocusComposer()) << "not shown";
    controller->show();
    // Permission and a shown panel are enough here. setFocusShortcutEnabled has not been called,
    // so it plays no part in this condition; it matters for holding the key.
    EXPECT_TRUE(controller->canFocusComposer());

    QMenu menu;
    menu.addAction(QStringLiteral("Item"));
    // popup() returns at once, where exec() would block in its own event loop, so the checks below
    // run with the menu still open.
    menu.popup(QPoint(10, 10));
    EXPECT_FALSE(controller->canFocusComposer()) << "a menu is open";
    controller->focusComposer(0);
    EXPECT_EQ(focusRequests, 0) << "the hot key did something under an open menu";
    menu.hide();
    EXPECT_TRUE(controller->canFocusComposer());

    QWidget owner;
    owner.show();
    // Must be declared after owner. Locals are destroyed in reverse order, so the dialog leaves
    // its parent first; otherwise owner would delete a child that lives on the stack.
    QDialog sheet(&owner);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.open();
    // The dialog belongs to another window and not to the panel, and still keeps the composer from
    // focus.
    EXPECT_FALSE(controller->canFocusComposer()) << "a window-modal dialog is shown";
    sheet.close();
    EXPECT_TRUE(controller->canFocusComposer());

    QDialog modal;
    // Set before show(), because Qt does not apply a change of modality to a window that is
    // already visible.
    modal.setWindowModality(Qt::ApplicationModal);
    modal.show();
    EXPECT_FALSE(controller->canFocusComposer()) << "a modal window runs";
    modal.close();
    EXPECT_TRUE(controller->canFocusComposer());

    controller->setFocusShortcutAllowed(false);
    EXPECT_FALSE(controller->canFocusComposer());
}

TEST_F(OverlayPanelControllerTest, TheFocusHotKeyIsHeldOnlyWithThePointerInside) {
    // Created before the first call on the controller, so the count at the end covers every change
    // in this test.
    QSignalSpy held(controller.get(), &OverlayPanelController::focusShortcutHeldChanged);
    controller->setFocusShortcutAllowed(true);
    controller->setFocusShortcutEnabled(true);
    controller->show();
    EXPECT_FALSE(controller->focusShortcutHeld()) << "the pointer is elsewhere";

    EXPECT_FALSE(focusKey->grabbed);

    // No real pointer is moved: the event is sent straight to the panel. sendEvent delivers it
    // before returning and does not take ownership, so the result can be checked on the next line
    // and the same object sent again later.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&controller->panel(), &enter);
    EXPECT_TRUE(controller->focusShortcutHeld());
    EXPECT_TRUE(focusKey->grabbed) << "the key is grabbed with the pointer over the panel";
    // A press of the grabbed key brings the focus into the composer.
    ASSERT_TRUE(focusKey->receiver);
    focusKey->receiver(true, 0);
    focusKey->receiver(false, 0);
    // The pair of calls, first true and then false, makes one request: the false one adds nothing.
    EXPECT_EQ(focusRequests, 1);
    EXPECT_EQ(controller->panel().focusWidget(), composer);
    controller->panel().refuseFocus();
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&controller->panel(), &leave);
    EXPECT_FALSE(controller->focusShortcutHeld());
    EXPECT_FALSE(focusKey->grabbed) << "the key is released when the pointer leaves";

    // Inside, but the model withdraws its permission, or the panel hides.
    QApplication::sendEvent(&controller->panel(), &enter);
    controller->setFocusShortcutEnabled(false);
    EXPECT_FALSE(controller->focusShortcutHeld());
    controller->setFocusShortcutEnabled(true);
    // Held again without another Enter event, so the controller remembers that the pointer is
    // inside while the key is disabled.
    EXPECT_TRUE(controller->focusShortcutHeld());
    controller->hide();
    EXPECT_FALSE(controller->focusShortcutHeld());
    EXPECT_FALSE(focusKey->grabbed);
    // In order: enter true, leave false, enter true, disabled false, enabled true, hidden false.
    // An assertion that stops the test, since at(5) below needs all six entries.
    ASSERT_EQ(held.count(), 6) << "one signal per change";
    EXPECT_EQ(held.at(0).at(0).toBool(), true);
    EXPECT_EQ(held.at(5).at(0).toBool(), false);
}

TEST_F(OverlayPanelControllerTest, TheFocusHotKeyFocusesTheComposerAndTellsTheModel) {
    controller->show();
    controller->focusComposer(0);
    EXPECT_EQ(focusRequests, 0) << "not allowed";
    EXPECT_FALSE(controller->panel().acceptsFocus());
    controller->setFocusShortcutAllowed(true);
    controller->focusComposer(0);
    EXPECT_EQ(focusRequests, 1);
    EXPECT_TRUE(controller->panel().acceptsFocus());
    // For a window, focusWidget() names the child that will get focus on activation, so this holds
    // even if the offscreen window is not active.
    EXPECT_EQ(controller->panel().focusWidget(), composer);
    // The flag comes back once the window loses focus.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&controller->panel(), &deactivate);
    EXPECT_FALSE(controller->panel().acceptsFocus());
    // The flag is checked on the native window too, beside the panel's own answer. windowHandle()
    // is null until that window is created, which show() has done by now.
    EXPECT_TRUE(controller->panel().windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
}

// The factory the model is given: a hidden panel holding the recording row,
// and the visibility reaches the model's callback.
TEST(OverlayPanelFactory, MakesAHiddenPanelWithTheRecordingRow) {
    // Declared before the window, so it outlives the callback that refers to it.
    std::vector<bool> reports;
    OverlayWindowCallbacks callbacks;
    callbacks.onVisibilityChanged = [&](bool visible) { reports.push_back(visible); };
    const auto window = makeOverlayPanelFactory({})(std::move(callbacks));
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    auto* controller = dynamic_cast<OverlayPanelController*>(window.get());
    ASSERT_NE(controller, nullptr);
    auto* row = controller->panel().findChild<OverlayRecordingControlsView*>();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->state().startStop.title, "Record");
    EXPECT_FALSE(row->state().startStop.enabled);
    window->show();
    // Collapsed, the strip ends below its row of controls, with no empty
    // band beneath them.
    QApplication::processEvents();
    const OverlayPanel& panel = controller->panel();
    // The point at the row's full height lies just past its last pixel line, so the difference
    // below is the exact gap: a panel 120 high with a row ending at 100 leaves 20.
    const int rowBottom = row->mapTo(&panel, QPoint(0, row->height())).y();
    EXPECT_LE(panel.height() - rowBottom, OverlayPanel::padding + 8)
        << "the collapsed panel is " << panel.height() << " high, its controls end at " << rowBottom;
    window->hide();
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

TEST_F(OverlayPanelControllerTest, GoingAwayReleasesTheFocusKey) {
    controller->setFocusShortcutAllowed(true);
    controller->setFocusShortcutEnabled(true);
    controller->show();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&controller->panel(), &enter);
    // Without a grab at this point, the final check would pass even if destruction released
    // nothing.
    ASSERT_TRUE(focusKey->grabbed);
    EXPECT_EQ(controller->panelWindow(), controller->panel().windowHandle());
    EXPECT_TRUE(controller->panelIsVisible());
    // Drops the fixture's own reference, with the panel still shown and the pointer still inside,
    // so neither a hide nor a leave has released the key beforehand.
    controller.reset();
    EXPECT_FALSE(focusKey->grabbed);
}

} // namespace
} // namespace nimbra::gui::overlaypanelcontrollertest

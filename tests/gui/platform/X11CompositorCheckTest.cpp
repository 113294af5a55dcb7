// The compositor check against a private X server: none on a bare server;
// present, with the change signal, while another client owns the
// compositing manager's selection; none again when that client goes.

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <xcb/xcb.h>

#include "gui/overlay/OverlayPanel.hpp"
#include "gui/overlay/OverlayPanelController.hpp"
#include "gui/platform/CompositorCheck.hpp"

namespace nimbra::gui::compositorchecktest {
namespace {

// A client that claims screen 0's compositing manager selection, as a
// compositing manager does when it starts.
class FakeCompositingManager {
public:
    FakeCompositingManager() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_) != 0) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char name[] = "_NET_WM_CM_S0";
        auto* atom = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
        if (atom == nullptr) return;
        selection_ = atom->atom;
        std::free(atom);
    }
    ~FakeCompositingManager() { leave(); }

    bool ready() const { return connection_ != nullptr && xcb_connection_has_error(connection_) == 0 && selection_; }

    // Takes the selection and waits until the server has done it.
    void claim() {
        xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
        std::free(xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    }
    void leave() {
        if (connection_ != nullptr) xcb_disconnect(connection_);
        connection_ = nullptr;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
};

TEST(X11CompositorCheck, AnswersNoneOnABareServerAndFollowsTheSelectionOwner) {
    CompositorCheck check;
    ASSERT_EQ(check.state(), CompositorCheck::State::none) << "the bare server has no compositing manager";
    QSignalSpy changes(&check, &CompositorCheck::presenceChanged);

    FakeCompositingManager manager;
    ASSERT_TRUE(manager.ready());
    manager.claim();
    ASSERT_TRUE(changes.wait(5000)) << "no change signal for the new owner";
    EXPECT_TRUE(check.present());
    EXPECT_EQ(changes.takeFirst().at(0).toBool(), true);

    // A check made now answers from the owner query alone.
    CompositorCheck later;
    EXPECT_TRUE(later.present());

    // The manager's client goes: the selection has no owner any more.
    QSignalSpy laterChanges(&later, &CompositorCheck::presenceChanged);
    manager.leave();
    ASSERT_TRUE(changes.wait(5000)) << "no change signal when the owner left";
    EXPECT_FALSE(check.present());
    EXPECT_EQ(changes.takeFirst().at(0).toBool(), false);
    ASSERT_TRUE(laterChanges.count() == 1 || laterChanges.wait(5000));
    EXPECT_FALSE(later.present());
    EXPECT_EQ(changes.count(), 0) << "one signal per change";
}

// The overlay panel is drawn see-through only while a compositing manager
// runs; otherwise its transparent pixels would show as black.
TEST(X11CompositorCheck, TheOverlayPanelIsTranslucentOnlyWhileAManagerComposites) {
    OverlayPanelController controller(std::make_unique<QWidget>(), OverlayWindowCallbacks{});
    controller.show();
    EXPECT_FALSE(controller.panel().translucent());
    QSignalSpy changes(&controller.compositor(), &CompositorCheck::presenceChanged);
    FakeCompositingManager manager;
    ASSERT_TRUE(manager.ready());
    manager.claim();
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_TRUE(controller.panel().translucent());
    manager.leave();
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_FALSE(controller.panel().translucent());
}

TEST(X11CompositorCheck, AnUnreachableDisplayIsUnavailable) {
    CompositorCheck check(QStringLiteral(":4095"), -1);
    EXPECT_EQ(check.state(), CompositorCheck::State::unavailable);
    EXPECT_FALSE(check.present());
}

} // namespace
} // namespace nimbra::gui::compositorchecktest

// The display locator, and the X11 screen it reads, against private X
// servers laid out for each case: two RandR monitors side by side on a
// server with a second X screen, monitors changing while the locator is
// open, a server that goes away, and servers without RandR or shared
// memory. The pointer is moved through XTEST with xdotool, the
// monitors are set with xrandr, as a user's tools would.
//
// The display numbers are worked out here from the server (the id of a
// monitor's first output, else its name atom): the same numbers the
// screen capture gives its displays, so the captured display is found.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "adapters/screen/DisplayLocator.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "support/x11/PrivateXServer.hpp"

namespace nimbra::x11displaylocatortest {
namespace {

using testing::PrivateXServer;

// The test's own look at the server: an atom, the first RandR output.
class ServerFacts {
public:
    explicit ServerFacts(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~ServerFacts() { xcb_disconnect(c_); }
    ServerFacts(const ServerFacts&) = delete;
    ServerFacts& operator=(const ServerFacts&) = delete;

    bool connected() const { return xcb_connection_has_error(c_) == 0; }

    std::uint32_t atom(const std::string& name) const {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const std::uint32_t value = reply ? reply->atom : 0;
        std::free(reply);
        return value;
    }

    std::uint32_t firstOutput() const {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        xcb_randr_get_screen_resources_current_reply_t* reply = xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, root), nullptr);
        std::uint32_t output = 0;
        if (reply && xcb_randr_get_screen_resources_current_outputs_length(reply) > 0)
            output = xcb_randr_get_screen_resources_current_outputs(reply)[0];
        std::free(reply);
        return output;
    }

private:
    xcb_connection_t* c_;
};

// A 1600 x 900 screen split into two monitors of 800 x 900, left holding
// the output, right a virtual one, and a small second X screen beside it.
class X11DisplayLocatorTest : public ::testing::Test {
protected:
    X11DisplayLocatorTest()
        : server_({"-screen", "0", "1600x900x24", "-screen", "1", "640x480x24"}), facts_(server_.display()) {}

    void SetUp() override {
        ASSERT_TRUE(facts_.connected());
        left_ = facts_.firstOutput();
        right_ = facts_.atom("NIMBRA-RIGHT");
        ASSERT_NE(left_, 0u) << "the server has no RandR output";
        ASSERT_EQ(xrandr({"--setmonitor", "NIMBRA-LEFT", "800/200x900/150+0+0", "screen"}), 0);
        ASSERT_EQ(xrandr({"--setmonitor", "NIMBRA-RIGHT", "800/200x900/150+800+0", "none"}), 0);
        locator_ = X11DisplayLocator::open(server_.display().c_str());
        ASSERT_TRUE(locator_);
    }

    int xrandr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xrandr");
        return server_.run(arguments);
    }

    void movePointer(int screen, int x, int y) {
        ASSERT_EQ(server_.run({"xdotool", "mousemove", "--screen", std::to_string(screen), std::to_string(x),
                               std::to_string(y)}),
                  0);
    }

    // The crop centre of a pointing request about `display`: none when the
    // locator does not know that display.
    std::optional<ScreenPoint> cropCenter(std::uint32_t display) const {
        const std::optional<ScreenRect> frame = locator_->frame(display);
        if (!frame) return std::nullopt;
        return displayCropCenter(*frame, locator_->pointer());
    }

    PrivateXServer server_;
    ServerFacts facts_;
    std::uint32_t left_ = 0, right_ = 0;
    std::shared_ptr<X11DisplayLocator> locator_;
};

TEST_F(X11DisplayLocatorTest, EachDisplayIsFoundByItsNumberAndCentredOnThePointerItHolds) {
    EXPECT_EQ(locator_->frame(left_), (ScreenRect{0, 0, 800, 900}));
    EXPECT_EQ(locator_->frame(right_), (ScreenRect{800, 0, 800, 900}));
    // No display bears 0, nor a name that no monitor has.
    EXPECT_EQ(locator_->frame(0), std::nullopt);
    EXPECT_EQ(locator_->frame(facts_.atom("NIMBRA-NOWHERE")), std::nullopt);

    const ScreenPoint middle{0.5, 0.5};
    struct Row {
        const char* name;
        int screen, x, y;
        std::optional<ScreenPoint> pointer; // as the locator reads it
        ScreenPoint left, right;            // the crop centre for each display
    };
    const Row rows[] = {
        {"inside the left display", 0, 200, 225, ScreenPoint{200, 225}, ScreenPoint{0.25, 0.25}, middle},
        // y grows downwards: low on the display is near 1.
        {"low in the right display", 0, 1000, 675, ScreenPoint{1000, 675}, middle, ScreenPoint{0.25, 0.75}},
        {"on the shared edge: the right display's", 0, 800, 450, ScreenPoint{800, 450}, middle, ScreenPoint{0, 0.5}},
        {"on the other X screen: nowhere on ours", 1, 100, 100, std::nullopt, middle, middle},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        movePointer(row.screen, row.x, row.y);
        EXPECT_EQ(locator_->pointer(), row.pointer);
        EXPECT_EQ(cropCenter(left_), row.left);
        EXPECT_EQ(cropCenter(right_), row.right);
    }
}

// Monitors come and go while the program runs: every call asks the server.
TEST_F(X11DisplayLocatorTest, MonitorsThatChangeAreReadAfresh) {
    movePointer(0, 1200, 800);
    ASSERT_EQ(xrandr({"--delmonitor", "NIMBRA-RIGHT"}), 0);
    EXPECT_EQ(locator_->frame(right_), std::nullopt);

    ASSERT_EQ(xrandr({"--setmonitor", "NIMBRA-RIGHT", "800/200x450/75+800+450", "none"}), 0);
    EXPECT_EQ(locator_->frame(right_), (ScreenRect{800, 450, 800, 450}));
    EXPECT_EQ(cropCenter(right_), (ScreenPoint{0.5, 350.0 / 450}));

    // Without the split the output's own monitor covers the whole screen.
    ASSERT_EQ(xrandr({"--delmonitor", "NIMBRA-RIGHT"}), 0);
    ASSERT_EQ(xrandr({"--delmonitor", "NIMBRA-LEFT"}), 0);
    EXPECT_EQ(locator_->frame(left_), (ScreenRect{0, 0, 1600, 900}));
    EXPECT_EQ(cropCenter(left_), (ScreenPoint{0.75, 800.0 / 900}));
}

// A server gone (the session ended, the display was unplugged remotely)
// answers nothing rather than stale frames, and cannot be opened again.
TEST_F(X11DisplayLocatorTest, AServerThatWentAwayAnswersNothing) {
    movePointer(0, 200, 225);
    ASSERT_TRUE(locator_->pointer());
    const std::string display = server_.display();
    server_.stop();
    EXPECT_EQ(locator_->frame(left_), std::nullopt);
    EXPECT_EQ(locator_->pointer(), std::nullopt);
    EXPECT_EQ(X11DisplayLocator::open(display.c_str()), nullptr);
}

// Nested and remote servers may lack RandR or shared memory. The screen
// still opens and stays usable: without RandR it has one display, the
// whole screen, numbered 1 (the number the capture gives it there);
// without shared memory pixels come through the plain protocol.
TEST(X11ScreenWithoutExtensionsTest, EachMissingExtensionHasItsFallback) {
    struct Row {
        const char* name;
        std::vector<std::string> leftOut;
        bool randr;
    };
    const Row rows[] = {
        {"without RandR", {"RANDR"}, false},
        {"without shared memory", {"MIT-SHM"}, true},
        {"without either", {"RANDR", "MIT-SHM"}, false},
    };
    const ScreenRect whole{0, 0, 1024, 768};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments{"-screen", "0", "1024x768x24"};
        for (const std::string& extension : row.leftOut) arguments.insert(arguments.end(), {"-extension", extension});
        PrivateXServer server(arguments);
        ASSERT_EQ(server.run({"xdotool", "mousemove", "512", "192"}), 0);

        std::optional<X11Screen> screen = X11Screen::open(server.display().c_str());
        ASSERT_TRUE(screen);
        const std::vector<X11Monitor> monitors = screen->monitors();
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(monitors.front().frame, whole);
        if (!row.randr) {
            EXPECT_EQ(monitors.front().number, 1u);
        }
        const ScreenBitmap* shot = screen->grab(ScreenRect{10, 10, 40, 30});
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->width, 40);
        EXPECT_EQ(shot->height, 30);
        EXPECT_FALSE(screen->isBroken());

        const std::shared_ptr<X11DisplayLocator> locator = X11DisplayLocator::open(server.display().c_str());
        ASSERT_TRUE(locator);
        const std::optional<ScreenRect> frame = locator->frame(monitors.front().number);
        ASSERT_EQ(frame, whole);
        EXPECT_EQ(displayCropCenter(*frame, locator->pointer()), (ScreenPoint{0.5, 0.25}));
    }
}

} // namespace
} // namespace nimbra::x11displaylocatortest

// Screen capture against a real X server: run through
// tests/support/x11/with-xvfb (CTest does), which gives each run a private
// 1920 x 1080 Xvfb.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <set>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/NativeScreenContextService.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/ScreenTextLayout.hpp"
#include "adapters/screen/ScreenChangeSampler.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/X11KeyPressClock.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "application/context/ScreenContextFailure.hpp"

extern char** environ;

namespace nimbra::x11screentest {
namespace {

using namespace screentest;
using Code = ScreenContextFailure::Code;

// A program started for one test and stopped by its process id.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    }
    ~Child() { stop(); }
    int wait() {
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        wait();
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// The test's own X connection, for windows, monitors and the pointer.
class XDisplay {
public:
    XDisplay() : c_(xcb_connect(nullptr, nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~XDisplay() { xcb_disconnect(c_); }

    xcb_connection_t* c() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return a;
    }

    // A window of one colour without properties; override-redirect unless
    // `managed`, so that a window manager (when one runs) frames it.
    xcb_window_t bareWindow(int x, int y, int w, int h, std::uint32_t rgb, bool managed = false) {
        const xcb_window_t id = xcb_generate_id(c_);
        const std::uint32_t values[] = {rgb, managed ? 0u : 1u};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root(), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        return id;
    }

    // Sets a property to raw bytes of the given type and format.
    void setProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint8_t format, const std::string& bytes) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, name, type, format,
                            static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
    }

    // A mapped window of one colour that says it belongs to `pid` and `cls`.
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb, std::uint32_t pid, const std::string& cls,
                        bool managed = false) {
        const xcb_window_t id = bareWindow(x, y, w, h, rgb, managed);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        const std::string wmClass = "nimbra" + std::string(1, '\0') + cls + std::string(1, '\0');
        setProperty(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass);
        if (managed) {
            // Placed where asked (a user-given position and size), not where
            // the window manager would choose.
            std::uint32_t hints[18] = {1u | 2u, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                       static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                                18, hints);
        }
        xcb_map_window(c_, id);
        sync();
        return id;
    }

    // A window of one colour 32 bits deep (an ARGB visual, as programs
    // that want translucency under a compositor ask for), override-redirect;
    // nothing when the server offers no such visual.
    std::optional<xcb_window_t> argbWindow(int x, int y, int w, int h) {
        xcb_visualid_t visual = 0;
        for (auto depth = xcb_screen_allowed_depths_iterator(screen_); depth.rem && !visual; xcb_depth_next(&depth))
            if (depth.data->depth == 32)
                for (auto v = xcb_depth_visuals_iterator(depth.data); v.rem; xcb_visualtype_next(&v))
                    if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                        visual = v.data->visual_id;
                        break;
                    }
        if (!visual) return std::nullopt;
        const xcb_colormap_t colormap = xcb_generate_id(c_);
        xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap, root(), visual);
        const xcb_window_t id = xcb_generate_id(c_);
        // In the order of their mask bits: back pixel, border pixel,
        // override-redirect, colormap (a deeper visual than the root's
        // needs all of them).
        const std::uint32_t values[] = {0xff000000u, 0, 1, colormap};
        xcb_create_window(c_, 32, id, root(), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          visual, XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
                          values);
        xcb_free_colormap(c_, colormap);
        return id;
    }

    // A mapped window that shows `picture`, override-redirect (as
    // notifications, menus and tooltips are) unless `managed`; 32 bits
    // deep, painted opaque, when `depth` says so (override-redirect then).
    xcb_window_t pictureWindow(int x, int y, const ScreenBitmap& picture, bool managed, std::uint8_t depth = 24) {
        xcb_window_t id = 0;
        if (depth == 32) {
            const std::optional<xcb_window_t> argb = argbWindow(x, y, picture.width, picture.height);
            if (!argb) return 0;
            id = *argb;
        } else {
            id = bareWindow(x, y, picture.width, picture.height, 0, managed);
            depth = screen_->root_depth;
        }
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, depth, pixmap, id, static_cast<std::uint16_t>(picture.width),
                          static_cast<std::uint16_t>(picture.height));
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, pixmap, 0, nullptr);
        // Sent in bands of rows: one request may carry only so much.
        const int band = std::max(1, 60000 / std::max(1, picture.width));
        for (int top = 0; top < picture.height; top += band) {
            const int rows = std::min(band, picture.height - top);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(picture.width) * rows * 4);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < picture.width; ++x) {
                    const std::uint32_t rgb = picture.rgbAt(x, top + y) | 0xff000000u; // opaque where it has alpha
                    std::memcpy(bytes.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4, &rgb, 4);
                }
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(picture.width),
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, depth,
                          static_cast<std::uint32_t>(bytes.size()), bytes.data());
        }
        xcb_change_window_attributes(c_, id, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_free_gc(c_, gc);
        xcb_free_pixmap(c_, pixmap);
        if (managed) {
            std::uint32_t hints[18] = {1u | 2u, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                       static_cast<std::uint32_t>(picture.width),
                                       static_cast<std::uint32_t>(picture.height)};
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                                18, hints);
        }
        xcb_map_window(c_, id);
        sync();
        return id;
    }

    void warpPointer(int x, int y) {
        xcb_warp_pointer(c_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        sync();
    }

    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run through tests/support/x11/with-xvfb";
    }

    // A capture's last steps on the image threads (handing its result to the
    // main executor, then dropping their copies of its strand) can still be
    // running when the test has seen the result. Those copies must be gone
    // before `main_` and its io_context are: wait until every image thread
    // has come round to a task of ours, which it only does once it is done
    // with the capture's.
    void TearDown() override {
        screentest::waitForImageThreads();
    }

    std::shared_ptr<NativeScreenContextService> service(std::shared_ptr<TestingScreenImageHandoff> handoff = nullptr,
                                                        TestingNativeLatencySink latency = {}) {
        NativeScreenContextService::Options options;
        options.imageHandoff = std::move(handoff);
        options.latencyMetrics = std::move(latency);
        return NativeScreenContextService::make(main_, options);
    }

    std::vector<ScreenContextSource> list(NativeScreenContextService& s) {
        return runOnMain(main_, s.availableSources({}));
    }

    // Waits (listing again) until a window whose label holds `title` is listed.
    std::optional<ScreenContextSource> waitForWindow(NativeScreenContextService& s, const std::string& prefix) {
        for (int i = 0; i < 100; ++i) {
            for (const ScreenContextSource& source : list(s))
                if (source.kind == ScreenContextSourceKind::window && source.label.find(prefix) != std::string::npos)
                    return source;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    template <class F>
    std::optional<Code> failureOf(F&& call) {
        return failureCode<ScreenContextFailure>(std::forward<F>(call));
    }

    ManualMainExecutor main_;
    XDisplay x_;
};

// Two virtual monitors on the one output of Xvfb, removed again at the end.
class X11MonitorsTest : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        auto* resources = xcb_randr_get_screen_resources_current_reply(
            x_.c(), xcb_randr_get_screen_resources_current(x_.c(), x_.root()), nullptr);
        ASSERT_NE(resources, nullptr);
        ASSERT_GT(xcb_randr_get_screen_resources_current_outputs_length(resources), 0);
        output_ = xcb_randr_get_screen_resources_current_outputs(resources)[0];
        free(resources);
        left_ = x_.atom("NIMBRA-LEFT");
        right_ = x_.atom("NIMBRA-RIGHT");
        addMonitor(left_, 0, 800, true, true);
        addMonitor(right_, 800, 800, false, false);
        x_.sync();
    }
    void TearDown() override {
        if (left_) xcb_randr_delete_monitor(x_.c(), x_.root(), left_);
        if (right_) xcb_randr_delete_monitor(x_.c(), x_.root(), right_);
        x_.sync();
    }
    // libxcb 1.15 mis-sizes its SetMonitor request (the server then drops
    // the connection), so the request is written out by hand.
    void addMonitor(xcb_atom_t name, int x, int width, bool primary, bool withOutput) {
        xcb_randr_monitor_info_t info{};
        info.name = name;
        info.primary = primary;
        info.nOutput = withOutput ? 1 : 0;
        info.x = static_cast<std::int16_t>(x);
        info.width = static_cast<std::uint16_t>(width);
        info.height = 600;
        info.width_in_millimeters = 200;
        info.height_in_millimeters = 150;
        std::vector<std::uint8_t> body(8 + sizeof info + (withOutput ? 4 : 0));
        const xcb_window_t root = x_.root();
        std::memcpy(body.data() + 4, &root, 4);
        std::memcpy(body.data() + 8, &info, sizeof info);
        if (withOutput) std::memcpy(body.data() + 8 + sizeof info, &output_, 4);
        static xcb_protocol_request_t request = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        iovec parts[3];
        parts[2].iov_base = body.data();
        parts[2].iov_len = body.size();
        const xcb_void_cookie_t cookie{xcb_send_request(x_.c(), XCB_REQUEST_CHECKED, parts + 2, &request)};
        xcb_generic_error_t* error = xcb_request_check(x_.c(), cookie);
        EXPECT_EQ(error, nullptr) << "RandR refused the monitor";
        free(error);
    }

    xcb_randr_output_t output_ = 0;
    xcb_atom_t left_ = 0, right_ = 0;
};

TEST_F(X11MonitorsTest, CurrentDisplayFollowsThePointerAcrossTwoMonitors) {
    auto s = service();
    std::vector<ScreenContextSource> displays;
    for (const ScreenContextSource& source : list(*s))
        if (source.kind == ScreenContextSourceKind::display) displays.push_back(source);
    ASSERT_EQ(displays.size(), 2u) << "monitors: " << displays.front().label;
    const std::uint32_t leftNumber = output_;
    const std::uint32_t rightNumber = right_;
    EXPECT_EQ(displays[0].label, "Display " + std::to_string(displays[0].sourceID) + " \u2014 entire selected display");

    struct Row {
        const char* name;
        int x, y;
        std::uint32_t expected;
    };
    const Row rows[] = {
        {"on the shared edge: the right monitor", 800, 300, rightNumber},
        {"inside the left monitor", 100, 100, leftNumber},
        {"off both: the primary", 1700, 900, leftNumber},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        x_.warpPointer(row.x, row.y);
        const ScreenContextImage image = runOnMain(main_, s->captureCurrentDisplay(meetingOwner, {}));
        EXPECT_EQ(image.metadata.source,
                  (ScreenContextSource{ScreenContextSourceKind::display, row.expected, "Current display"}));
        EXPECT_EQ(image.metadata.pixelWidth, 800);
        EXPECT_EQ(image.metadata.pixelHeight, 600);
        EXPECT_NO_THROW(ScreenImageCodec::validated(image, meetingOwner, SystemClock::shared().now()));
    }
}

TEST_F(X11Test, OwnWindowsComeBackBlackAndAreNeverListed) {
    const auto pid = static_cast<std::uint32_t>(getpid());
    const xcb_window_t mine = x_.window(100, 100, 300, 200, 0xff00ff, pid, "Editor");
    const xcb_window_t byClass = x_.window(500, 100, 200, 200, 0x00ff00, 1, "Nimbra");
    const xcb_window_t foreign = x_.window(800, 100, 200, 200, 0xffff00, 1, "Editor");
    auto s = service();
    const auto sources = list(*s);
    std::vector<std::uint32_t> windows;
    for (const ScreenContextSource& source : sources)
        if (source.kind == ScreenContextSourceKind::window) windows.push_back(source.sourceID);
    EXPECT_EQ(windows, std::vector<std::uint32_t>{foreign});

    ScreenContextSource display = sources.front();
    ASSERT_EQ(display.kind, ScreenContextSourceKind::display);
    const ScreenContextImage image = runOnMain(main_, s->capture(display, meetingOwner, {}));
    const ValidatedScreenImage valid = ScreenImageCodec::validated(image, meetingOwner, SystemClock::shared().now());
    const ScreenBitmap& pixels = valid.bitmap();
    ASSERT_EQ(pixels.width, 1920);
    const auto brightness = [&](int x, int y) {
        const std::uint32_t rgb = pixels.rgbAt(x, y);
        return (rgb >> 16) + ((rgb >> 8) & 0xff) + (rgb & 0xff);
    };
    EXPECT_LT(brightness(250, 200), 40u);  // ours by process: black
    EXPECT_LT(brightness(600, 200), 40u);  // ours by class: black
    EXPECT_GT(brightness(900, 200), 450u); // the foreign yellow window stays

    // A window of ours never becomes a capture, even through a made-up source.
    const ScreenContextSource ownSource{ScreenContextSourceKind::window, mine, "nimbra \u2014 Untitled window"};
    EXPECT_EQ(failureOf([&] { runOnMain(main_, s->capture(ownSource, meetingOwner, {})); }), Code::sourceUnavailable);
    xcb_destroy_window(x_.c(), mine);
    xcb_destroy_window(x_.c(), byClass);
    xcb_destroy_window(x_.c(), foreign);
    x_.sync();
}

// A compositing manager of the test's own (xcompmgr, without shadows) for
// as long as it lives, unless the run already has one; ready once it owns
// the compositing selection, as programs that ask for translucent windows
// check.
class CompositingManager {
public:
    explicit CompositingManager(XDisplay& x) {
        if (!std::getenv("NIMBRA_COMPOSITOR")) manager_.emplace(std::vector<std::string>{"xcompmgr", "-n"});
        const xcb_atom_t selection = x.atom("_NET_WM_CM_S0");
        for (int i = 0; i < 400 && !ready_; ++i) {
            auto* owner = xcb_get_selection_owner_reply(x.c(), xcb_get_selection_owner(x.c(), selection), nullptr);
            ready_ = owner && owner->owner != XCB_NONE;
            free(owner);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool ready() const { return ready_; }

private:
    std::optional<Child> manager_;
    bool ready_ = false;
};

TEST_F(X11Test, AForeignWindowAboveOursShowsAndIsReadWhereItCoversOurs) {
    // Bottom to top, under a compositor: a foreign window partly under ours,
    // ours, a notification of another program partly over ours, and a
    // window that draws nothing over a corner of ours. What the screen
    // shows of the foreign windows is captured and read; only what shows of
    // ours is black. The notification is as opaque with a 32-bit visual
    // (translucency a compositor could show, painted opaque) as with the
    // root's.
    CompositingManager compositor(x_);
    ASSERT_TRUE(compositor.ready()) << "xcompmgr never took the compositing selection";
    const auto pid = static_cast<std::uint32_t>(getpid());
    const ScreenBitmap notification = loadFixture("notification.png");
    const std::uint32_t ground = notification.rgbAt(4, 4); // the notification's dark box
    const int noteX = 400, noteY = 420;
    const auto near = [](std::uint32_t a, std::uint32_t b) {
        int difference = 0;
        for (int shift : {0, 8, 16})
            difference += std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
        return difference < 40;
    };

    for (const std::uint8_t depth : {std::uint8_t{24}, std::uint8_t{32}}) {
        SCOPED_TRACE(std::to_string(depth) + "-bit notification");
        const xcb_window_t below = x_.window(50, 50, 200, 200, 0x00ffff, 1, "Viewer");
        const xcb_window_t mine = x_.window(100, 100, 600, 400, 0xff00ff, pid, "Console");
        const xcb_window_t above = x_.pictureWindow(noteX, noteY, notification, false, depth);
        ASSERT_NE(above, 0u) << "the server offers no 32-bit visual";
        const xcb_window_t inputOnly = xcb_generate_id(x_.c());
        const std::uint32_t overrideRedirect = 1;
        xcb_create_window(x_.c(), 0, inputOnly, x_.root(), 100, 100, 250, 150, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        xcb_map_window(x_.c(), inputOnly);
        x_.sync();
        // The compositor paints the notification over ours on the screen.
        {
            std::optional<X11Screen> raw = X11Screen::open();
            ASSERT_TRUE(raw);
            bool painted = false;
            for (int i = 0; i < 200 && !painted; ++i) {
                const ScreenBitmap* shot = raw->grab({noteX + 2.0, noteY + 2.0, 4, 4});
                painted = shot && near(shot->rgbAt(1, 1), ground);
                if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            ASSERT_TRUE(painted) << "the compositor never showed the notification";
        }

        auto s = service();
        const ScreenContextSource display = list(*s).front();
        ASSERT_EQ(display.kind, ScreenContextSourceKind::display);
        const ScreenContextImage image = runOnMain(main_, s->capture(display, meetingOwner, {}));
        const ValidatedScreenImage valid = ScreenImageCodec::validated(image, meetingOwner, SystemClock::shared().now());
        const ScreenBitmap& pixels = valid.bitmap();
        ASSERT_EQ(pixels.width, 1920);
        const auto brightness = [&](int x, int y) {
            const std::uint32_t rgb = pixels.rgbAt(x, y);
            return (rgb >> 16) + ((rgb >> 8) & 0xff) + (rgb & 0xff);
        };
        struct Row {
            const char* name;
            int x, y;
            enum { black, lit, notification } shows;
        };
        const Row rows[] = {
            {"ours, uncovered", 650, 150, Row::black},
            {"ours under the window that draws nothing", 200, 200, Row::black},
            {"the notification over ours", noteX + 4, noteY + 4, Row::notification},
            {"the notification beside ours", noteX + 455, noteY + 4, Row::notification},
            {"the notification below ours", noteX + 4, noteY + 115, Row::notification},
            {"the foreign window under ours, where ours lies", 200, 240, Row::black},
            {"the foreign window under ours, where it shows", 70, 70, Row::lit},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            if (row.shows == Row::lit)
                EXPECT_GT(brightness(row.x, row.y), 450u);
            else if (row.shows == Row::black)
                EXPECT_LT(brightness(row.x, row.y), 40u);
            else
                EXPECT_TRUE(near(pixels.rgbAt(row.x, row.y), ground)) << std::hex << pixels.rgbAt(row.x, row.y);
        }
        // The notification is read whole, as a region of its own, and its
        // three lines with it.
        ASSERT_TRUE(valid.textLayout());
        double readArea = 0;
        for (const ScreenTextRegion& region : valid.textLayout()->regions)
            if (region.windowID == above)
                for (const ScreenRect& piece : region.visible) readArea += piece.width * piece.height;
        EXPECT_DOUBLE_EQ(readArea, double(notification.width) * notification.height) << [&] {
            std::ostringstream out;
            for (const ScreenTextRegion& region : valid.textLayout()->regions) {
                out << region.windowID << ":";
                for (const ScreenRect& piece : region.visible)
                    out << " " << piece.x << "," << piece.y << " " << piece.width << "x" << piece.height;
                out << "; ";
            }
            return out.str() + " above=" + std::to_string(above);
        }();
        TesseractScreenOCROptions options;
        options.layout = valid.textLayout().get();
        const TesseractScreenOCRResult read =
            TesseractScreenOCR::recognizeNow(pixels, TestingScreenOCRMode::accurate, {}, options);
        for (const std::string_view line :
             {"Build finished: reconcile 418", "Six payments need a manual review", "Open the report to see them"})
            EXPECT_NE(read.text.find(line), std::string::npos) << line << " is not in:\n" << read.text;

        for (const xcb_window_t w : {inputOnly, above, mine, below}) xcb_destroy_window(x_.c(), w);
        x_.sync();
    }
}

TEST_F(X11Test, AForeignWindowShowsItsContentAndItsWords) {
    Child viewer({"display", "-geometry", "+300+200", "-title", "Quarterly notes", fixturePath("document.png")});
    ASSERT_TRUE(viewer.started());
    auto s = service();
    const auto source = waitForWindow(*s, "\u2014 Quarterly notes");
    ASSERT_TRUE(source) << "the viewer's window never appeared";
    // The viewer maps its window before it draws the image into it.
    std::optional<ScreenContextImage> drawn;
    for (int i = 0; i < 100 && !drawn; ++i) {
        ScreenContextImage image = runOnMain(main_, s->capture(*source, conversationOwner, {}));
        const auto bitmap = ScreenImageCodec::decodeBounded(image.jpegData);
        if (bitmap && std::any_of(bitmap->pixels.begin(), bitmap->pixels.end(), [](std::uint8_t b) { return b < 64; }))
            drawn = std::move(image);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(drawn) << "the viewer never drew its image";
    const ScreenContextImage& image = *drawn;
    EXPECT_EQ(image.metadata.source, *source);
    const ValidatedScreenImage valid = ScreenImageCodec::validated(image, conversationOwner, SystemClock::shared().now());
    const ScreenBitmap fixture = loadFixture("document.png");
    // The viewer's window may be a pixel larger than its image.
    ASSERT_GE(valid.bitmap().width, fixture.width);
    ASSERT_GE(valid.bitmap().height, fixture.height);
    ASSERT_LE(valid.bitmap().width, fixture.width + 2);
    ScreenBitmap shown = ScreenBitmap::filled(fixture.width, fixture.height, 0);
    for (int y = 0; y < fixture.height; ++y)
        for (int x = 0; x < fixture.width; ++x) shown.setRGB(x, y, valid.bitmap().rgbAt(x, y));
    EXPECT_GE(peakSignalToNoise(shown, fixture).value_or(0), 30.0);

    const TesseractScreenOCRResult text =
        runOnMain(main_, TesseractScreenOCR::recognize(image.jpegData, TestingScreenOCRMode::accurate, {}));
    std::istringstream expected(fixtureText("document.txt")), read(text.text);
    std::size_t words = 0, found = 0;
    const std::string all = " " + text.text + " ";
    for (std::string word; expected >> word; ++words) found += all.find(word) != std::string::npos ? 1 : 0;
    EXPECT_GE(found * 10, words * 9) << text.text;

    // The window closes: its listed source is gone.
    viewer.stop();
    x_.sync();
    EXPECT_EQ(failureOf([&] { runOnMain(main_, s->capture(*source, conversationOwner, {})); }), Code::sourceUnavailable);
}

TEST_F(X11Test, TwoCapturesAtOnceGiveBusyAndTheHandoffGetsTheCurrentDisplay) {
    auto handoff = std::make_shared<TestingScreenImageHandoff>(true);
    std::vector<TestingNativeLatencyMetric> samples;
    auto s = service(handoff, [&](const TestingNativeLatencyMetric& m) { samples.push_back(m); });
    std::optional<ScreenContextImage> first, second;
    std::exception_ptr firstFailure, secondFailure;
    bool firstDone = false, secondDone = false;
    spawnInto(main_, s->captureCurrentDisplay(meetingOwner, {}), first, firstFailure, firstDone);
    spawnInto(main_, s->captureCurrentDisplay(meetingOwner, {}), second, secondFailure, secondDone);
    ASSERT_TRUE(main_.runUntil([&] { return firstDone && secondDone; }, std::chrono::seconds(60)));
    settle(main_);
    EXPECT_EQ(failureOf([&] {
                  if (secondFailure) std::rethrow_exception(secondFailure);
              }),
              Code::busy);
    ASSERT_TRUE(first);
    // The first capture published its bitmap, once.
    const auto taken = handoff->take(*first, meetingOwner, SystemClock::shared().now());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bitmap().width, 1920);
    EXPECT_FALSE(handoff->take(*first, meetingOwner, SystemClock::shared().now()));

    // One capture ran: its four phases, in order, the total the longest.
    using Phase = TestingNativeLatencyMetric::Phase;
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].phase, Phase::captureEnumeration);
    EXPECT_EQ(samples[1].phase, Phase::capturePixels);
    EXPECT_EQ(samples[2].phase, Phase::captureCodec);
    EXPECT_EQ(samples[3].phase, Phase::captureTotal);
    for (const auto& sample : samples) EXPECT_LE(sample.milliseconds, samples[3].milliseconds);
}

TEST_F(X11Test, SamplerReadsLinesOfAFullScreenAndSamplesGrey) {
    Child viewer({"display", "-geometry", "+0+0", "-title", "Screen", fixturePath("screen.png")});
    ASSERT_TRUE(viewer.started());
    auto s = service();
    ASSERT_TRUE(waitForWindow(*s, "\u2014 Screen"));
    const std::uint32_t number = list(*s).front().sourceID;

    auto sampler = ScreenChangeSampler::make(main_);
    std::optional<std::vector<std::uint8_t>> grey;
    // The viewer maps its window before it draws the text into it.
    for (int i = 0; i < 100; ++i) {
        grey = runOnMain(main_, sampler->sample(number, ScreenChangeSampler::fieldWidth, ScreenChangeSampler::fieldHeight));
        ASSERT_TRUE(grey);
        if (std::count_if(grey->begin(), grey->end(), [](std::uint8_t g) { return g < 128; }) > 1000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(grey->size(), 480u * 300u);
    EXPECT_EQ(runOnMain(main_, sampler->sample(number, 160, 100))->size(), 16'000u);
    EXPECT_FALSE(runOnMain(main_, sampler->sample(number + 12345, 160, 100)));

    const auto lines = runOnMain(main_, sampler->readLines(number));
    ASSERT_TRUE(lines);
    EXPECT_GE(lines->size(), 30u);
    EXPECT_FALSE(runOnMain(main_, sampler->readLines(number + 12345)));
}

TEST_F(X11Test, OddWindowPropertiesAreCleanedOrIgnored) {
    // Properties are whatever other programs put there: each row sets some
    // on a fresh window and says what the capture side makes of them.
    const xcb_atom_t netName = x_.atom("_NET_WM_NAME"), utf8 = x_.atom("UTF8_STRING"), pidAtom = x_.atom("_NET_WM_PID");
    const auto cardinal = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
    std::string longTitle = "a";
    for (int i = 0; i < 3000; ++i) longTitle += "\u00e9"; // 6,001 bytes: the 4,096 read end inside an é
    std::string keptTitle = "a";
    for (int i = 0; i < 2047; ++i) keptTitle += "\u00e9";
    struct Set {
        xcb_atom_t name, type;
        std::uint8_t format;
        std::string bytes;
    };
    struct Row {
        const char* name;
        std::vector<Set> properties;
        std::optional<std::string> title;
        std::optional<std::int32_t> processID;
        std::optional<std::string> windowClass;
    };
    const std::string nul(1, '\0');
    const Row rows[] = {
        {"nothing set", {}, {}, {}, {}},
        {"invalid UTF-8 name gives way to a Latin-1 WM_NAME",
         {{netName, utf8, 8, "\xff\xfe name"}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "Caf\xe9 menu"}},
         "Caf\u00e9 menu", {}, {}},
        {"invalid UTF-8 in both names: no title",
         {{netName, utf8, 8, "\xc3"}, {XCB_ATOM_WM_NAME, utf8, 8, "ok\xe9\x80"}}, {}, {}, {}},
        {"controls become spaces, format characters are left out",
         {{netName, utf8, 8, "Line one\nLine two\tend\x1b[2J\u0085x\u202e" "evil\u200b"}},
         "Line one Line two end [2J xevil", {}, {}},
        {"a Latin-1 C1 control becomes a space", {{XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "a\x85" "b"}}, "a b", {}, {}},
        {"an over-long name keeps its whole characters", {{netName, utf8, 8, longTitle}}, keptTitle, {}, {}},
        {"a name of the wrong type or format is ignored",
         {{netName, XCB_ATOM_STRING, 8, "wrong type"}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 32, "wrong format"}},
         {}, {}, {}},
        {"a process id", {{pidAtom, XCB_ATOM_CARDINAL, 32, cardinal(4242)}}, {}, 4242, {}},
        {"a process id as text", {{pidAtom, XCB_ATOM_STRING, 8, "4242"}}, {}, {}, {}},
        {"a process id of 0", {{pidAtom, XCB_ATOM_CARDINAL, 32, cardinal(0)}}, {}, {}, {}},
        {"a process id past the signed range", {{pidAtom, XCB_ATOM_CARDINAL, 32, cardinal(0xffffffffu)}}, {}, {}, {}},
        {"two process ids", {{pidAtom, XCB_ATOM_CARDINAL, 32, cardinal(7) + cardinal(8)}}, {}, {}, {}},
        {"a class", {{XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, "inst" + nul + "Ed\ttor" + nul}}, {}, {}, "Ed tor"},
        {"a class without its separator", {{XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, "justone"}}, {}, {}, {}},
        {"an empty class", {{XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, "inst" + nul + nul}}, {}, {}, {}},
        {"a class of the wrong type", {{XCB_ATOM_WM_CLASS, utf8, 8, "inst" + nul + "Editor" + nul}}, {}, {}, {}},
    };
    std::optional<X11Screen> screen = X11Screen::open();
    ASSERT_TRUE(screen);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const xcb_window_t id = x_.bareWindow(10, 10, 50, 50, 0xffffff);
        for (const Set& set : row.properties) x_.setProperty(id, set.name, set.type, set.format, set.bytes);
        x_.sync();
        const std::optional<X11Window> window = screen->window(id);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title, row.title);
        EXPECT_EQ(window->processID, row.processID);
        EXPECT_EQ(window->windowClass, row.windowClass);
        xcb_destroy_window(x_.c(), id);
    }
    EXPECT_FALSE(screen->isBroken());

    // Listed, a cleaned title becomes the label; a window without a class
    // (no owning application) is not listed at all.
    const xcb_window_t titled = x_.window(100, 100, 200, 100, 0xffffff, 1, "Viewer");
    x_.setProperty(titled, netName, utf8, 8, "Report\r\nfinal\u202e");
    const xcb_window_t classless = x_.bareWindow(400, 100, 200, 100, 0xffffff);
    x_.setProperty(classless, netName, utf8, 8, "No class");
    xcb_map_window(x_.c(), classless);
    x_.sync();
    std::vector<std::string> labels;
    for (const ScreenContextSource& source : list(*service()))
        if (source.kind == ScreenContextSourceKind::window) labels.push_back(source.label);
    EXPECT_EQ(labels, std::vector<std::string>{"Viewer \u2014 Report  final"});
    xcb_destroy_window(x_.c(), titled);
    xcb_destroy_window(x_.c(), classless);
    x_.sync();
}

TEST_F(X11Test, AWindowPartlyOffTheScreenIsCapturedAsFarAsItIsVisible) {
    // Only the visible part of a window can be grabbed; the image must show
    // that part at its own size, never stretched to the window's frame.
    struct Row {
        const char* name;
        int x, width;
        int visibleWidth; // 0: nothing visible
    };
    const Row rows[] = {
        {"half off the left edge", -550, 1100, 550},
        {"past the right edge", 1620, 800, 300},
        {"wholly off the screen", 2000, 400, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const xcb_window_t window = x_.window(row.x, 300, row.width, 520, 0x3060c0, 1, "Slides");
        auto s = service();
        std::optional<ScreenContextSource> source;
        for (const ScreenContextSource& listed : list(*s))
            if (listed.kind == ScreenContextSourceKind::window && listed.sourceID == window) source = listed;
        ASSERT_TRUE(source);
        if (row.visibleWidth == 0) {
            EXPECT_EQ(failureOf([&] { runOnMain(main_, s->capture(*source, meetingOwner, {})); }),
                      Code::sourceUnavailable);
        } else {
            const ScreenContextImage image = runOnMain(main_, s->capture(*source, meetingOwner, {}));
            EXPECT_EQ(image.metadata.pixelWidth, row.visibleWidth);
            EXPECT_EQ(image.metadata.pixelHeight, 520);
            const ValidatedScreenImage valid = ScreenImageCodec::validated(image, meetingOwner, SystemClock::shared().now());
            // Every pixel is the window's own blue: no black padding, no
            // neighbour pulled in.
            const ScreenBitmap& pixels = valid.bitmap();
            for (int y = 0; y < pixels.height; y += 13)
                for (int x = 0; x < pixels.width; x += 11) {
                    const std::uint32_t rgb = pixels.rgbAt(x, y);
                    ASSERT_NEAR(static_cast<int>(rgb >> 16), 0x30, 12) << x << "," << y;
                    ASSERT_NEAR(static_cast<int>(rgb & 0xff), 0xc0, 12) << x << "," << y;
                }
        }
        xcb_destroy_window(x_.c(), window);
        x_.sync();
    }
}

// The shared-memory segments this process created, by id, from the kernel's
// list (their keys are private, so the creator's pid tells ours apart).
std::set<long> ownSharedMemorySegments() {
    std::set<long> ids;
    std::ifstream list("/proc/sysvipc/shm");
    std::string line;
    std::getline(list, line); // the heading
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, perms = 0, size = 0, creator = 0;
        if (fields >> key >> id >> perms >> size >> creator && creator == getpid()) ids.insert(id);
    }
    return ids;
}

TEST_F(X11Test, GrabsKeepOneSharedMemorySegmentAndOneBitmap) {
    const std::set<long> before = ownSharedMemorySegments();
    std::optional<X11Screen> screen = X11Screen::open();
    ASSERT_TRUE(screen);
    const auto added = [&] {
        std::set<long> now = ownSharedMemorySegments();
        for (long id : before) now.erase(id);
        return now;
    };
    const ScreenBitmap* whole = screen->grab(screen->rootFrame());
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->isValid());
    const std::uint8_t* buffer = whole->pixels.data();
    const std::set<long> first = added();
    ASSERT_EQ(first.size(), 1u) << "no segment kept after a grab";
    // The same size again, and a smaller one, read into the same segment
    // and filled into the same buffer.
    const ScreenBitmap* again = screen->grab(screen->rootFrame());
    ASSERT_TRUE(again);
    EXPECT_EQ(added(), first);
    EXPECT_EQ(again->pixels.data(), buffer) << "a fresh buffer for a grab of the same size";
    const ScreenBitmap* small = screen->grab(ScreenRect{10, 10, 100, 50});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 100);
    EXPECT_EQ(small->height, 50);
    EXPECT_TRUE(small->isValid());
    EXPECT_EQ(small->pixels.data(), buffer) << "a fresh buffer for a smaller grab";
    EXPECT_EQ(added(), first);
    // It goes with the connection (once the server has let go of it too).
    screen.reset();
    for (int i = 0; i < 50 && !added().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(added().empty());
}

TEST_F(X11Test, TheMainExecutorKeepsTurningWhileACaptureReadsPixels) {
    // The test holds the X server (a server grab on its own connection) from
    // the moment the capture has listed what is on the screen, so the
    // capture's pixel read waits. A handler posted to the main executor then
    // must run while the read still waits: the read is not on that executor.
    XDisplay holder;
    std::atomic<bool> released{false}, ungrabbed{false};
    bool held = false;
    std::thread releaser;
    auto s = service(nullptr, [&](const TestingNativeLatencyMetric& metric) {
        if (metric.phase != TestingNativeLatencyMetric::Phase::captureEnumeration) return;
        xcb_grab_server(holder.c());
        holder.sync();
        held = true;
        // Should the read block the main executor (this thread), the server
        // is let go after a while, so that the test fails rather than hangs.
        releaser = std::thread([&] {
            for (int i = 0; i < 30 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ungrabbed = true;
            xcb_ungrab_server(holder.c());
            holder.sync();
        });
    });
    std::optional<ScreenContextImage> image;
    std::exception_ptr failure;
    bool done = false;
    spawnInto(main_, s->captureCurrentDisplay(meetingOwner, {}), image, failure, done);
    ASSERT_TRUE(main_.runUntil([&] { return held; }, std::chrono::seconds(60)));
    bool turned = false, whileHeld = false;
    boost::asio::post(main_.executor(), [&] {
        turned = true;
        whileHeld = !ungrabbed;
    });
    const bool ran = main_.runUntil([&] { return turned; }, std::chrono::seconds(20));
    released = true;
    releaser.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(whileHeld) << "the main executor waited for the pixel read";
    ASSERT_TRUE(main_.runUntil([&] { return done; }, std::chrono::seconds(60)));
    settle(main_);
    ASSERT_FALSE(failure);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->metadata.pixelWidth, 1920);
}

TEST_F(X11Test, KeyClockResetsAfterAKeyPress) {
    X11KeyPressClock keys;
    ASSERT_TRUE(keys.isWatching());
    EXPECT_EQ(keys.secondsSinceLastKeyPress(), std::numeric_limits<double>::infinity());
    Child press({"xdotool", "key", "a"});
    ASSERT_TRUE(press.started());
    EXPECT_EQ(press.wait(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (keys.secondsSinceLastKeyPress() > 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(keys.secondsSinceLastKeyPress(), 5.0);
    EXPECT_GE(keys.secondsSinceLastKeyPress(), 0.0);
}

// ---- Under a window manager --------------------------------------------------

// Runs under `with-xvfb --openbox`, which starts openbox and says so in
// NIMBRA_WINDOW_MANAGER; the window manager reparents each client into a
// frame with a title bar.
class X11WindowManagerTest : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped()) return;
        for (int i = 0; i < 200 && !managed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (managed()) return;
        if (std::getenv("NIMBRA_WINDOW_MANAGER")) FAIL() << "the window manager never started";
        GTEST_SKIP() << "no window manager: run through tests/support/x11/with-xvfb --openbox";
    }

    bool managed() {
        auto* reply = xcb_get_property_reply(
            x_.c(), xcb_get_property(x_.c(), 0, x_.root(), x_.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        const bool found = reply && xcb_get_property_value_length(reply) == 4;
        free(reply);
        return found;
    }

    // The frame the window manager put `client` in, once it is mapped there.
    std::optional<ScreenRect> frameOf(xcb_window_t client) {
        for (int i = 0; i < 100; ++i) {
            auto* tree = xcb_query_tree_reply(x_.c(), xcb_query_tree(x_.c(), client), nullptr);
            const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
            free(tree);
            auto* attributes =
                xcb_get_window_attributes_reply(x_.c(), xcb_get_window_attributes(x_.c(), client), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (parent != XCB_NONE && parent != x_.root() && viewable) {
                // The top-level window holding the client (the frame).
                xcb_window_t top = parent;
                for (;;) {
                    auto* up = xcb_query_tree_reply(x_.c(), xcb_query_tree(x_.c(), top), nullptr);
                    const xcb_window_t next = up ? up->parent : XCB_NONE;
                    free(up);
                    if (next == x_.root() || next == XCB_NONE) break;
                    top = next;
                }
                auto* g = xcb_get_geometry_reply(x_.c(), xcb_get_geometry(x_.c(), top), nullptr);
                if (!g) return std::nullopt;
                const ScreenRect frame{static_cast<double>(g->x), static_cast<double>(g->y),
                                       static_cast<double>(g->width + 2 * g->border_width),
                                       static_cast<double>(g->height + 2 * g->border_width)};
                free(g);
                return frame;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }
};

// A desktop whose window manager has nothing to manage yet lists nothing,
// and a window mapped then is listed.
TEST_F(X11WindowManagerTest, AnEmptyDesktopListsNoWindowThenTheOneMapped) {
    auto screen = X11Screen::open();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->windows().empty());
    const xcb_window_t shown = x_.window(200, 200, 300, 200, 0x00ff00, 1, "Viewer", true);
    x_.sync();
    ASSERT_TRUE(frameOf(shown));
    EXPECT_EQ(screen->windows().size(), 1u);
}

TEST_F(X11WindowManagerTest, FramedWindowsAreListedCapturedAndCoveredWithTheirFrames) {
    const auto pid = static_cast<std::uint32_t>(getpid());
    const xcb_atom_t netName = x_.atom("_NET_WM_NAME"), utf8 = x_.atom("UTF8_STRING");
    const xcb_window_t mine = x_.window(100, 150, 300, 200, 0xff00ff, pid, "Editor", true);
    const xcb_window_t theirs = x_.window(900, 150, 400, 300, 0x00ff00, 1, "Viewer", true);
    x_.setProperty(theirs, netName, utf8, 8, "Theirs");
    x_.sync();
    const std::optional<ScreenRect> myFrame = frameOf(mine);
    const std::optional<ScreenRect> theirFrame = frameOf(theirs);
    ASSERT_TRUE(myFrame && theirFrame) << "the window manager never framed the windows";
    // A frame is larger than its client: at least a title bar above it.
    ASSERT_GT(myFrame->height, 200);

    // Listed: the client window (not its frame), by its own properties.
    auto s = service();
    std::vector<ScreenContextSource> windows;
    ScreenContextSource display;
    for (const ScreenContextSource& source : list(*s)) {
        if (source.kind == ScreenContextSourceKind::window) windows.push_back(source);
        else if (display.label.empty()) display = source;
    }
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], (ScreenContextSource{ScreenContextSourceKind::window, theirs, "Viewer \u2014 Theirs"}));

    // A window capture holds the client area, without the frame's title bar.
    const ScreenContextImage window = runOnMain(main_, s->capture(windows[0], conversationOwner, {}));
    const ValidatedScreenImage shot = ScreenImageCodec::validated(window, conversationOwner, SystemClock::shared().now());
    ASSERT_EQ(shot.bitmap().width, 400);
    ASSERT_EQ(shot.bitmap().height, 300);
    for (const auto& [x, y] : {std::pair{1, 1}, std::pair{398, 1}, std::pair{200, 150}, std::pair{1, 298}}) {
        const std::uint32_t rgb = shot.bitmap().rgbAt(x, y);
        EXPECT_LT(rgb >> 16, 40u) << x << "," << y;
        EXPECT_GT((rgb >> 8) & 0xff, 200u) << x << "," << y;
    }

    // A display capture covers our window with its whole frame, title bar
    // included, which the raw screen shows in the window manager's colours.
    std::optional<X11Screen> screen = X11Screen::open();
    ASSERT_TRUE(screen);
    const int titleX = static_cast<int>(myFrame->x + myFrame->width / 2), titleY = static_cast<int>(myFrame->y + 4);
    const ScreenBitmap* raw = screen->grab(*myFrame);
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->rgbAt(titleX - static_cast<int>(myFrame->x), 4), 0u) << "the title bar is black anyway";
    const ScreenContextImage image = runOnMain(main_, s->capture(display, meetingOwner, {}));
    const ValidatedScreenImage valid = ScreenImageCodec::validated(image, meetingOwner, SystemClock::shared().now());
    ASSERT_EQ(valid.bitmap().width, 1920);
    const auto brightness = [&](int x, int y) {
        const std::uint32_t rgb = valid.bitmap().rgbAt(x, y);
        return (rgb >> 16) + ((rgb >> 8) & 0xff) + (rgb & 0xff);
    };
    EXPECT_LT(brightness(titleX, titleY), 40u);                              // our title bar
    EXPECT_LT(brightness(250, static_cast<int>(myFrame->maxY()) - 100), 40u); // our client area
    EXPECT_GT(brightness(1100, 300), 200u);                                  // their client area

    // Minimised, their window is no longer on screen: not listed, and its
    // earlier source cannot be captured.
    Child minimise({"xdotool", "windowminimize", std::to_string(theirs)});
    ASSERT_TRUE(minimise.started());
    EXPECT_EQ(minimise.wait(), 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::vector<ScreenContextSource> sources = list(*s);
        gone = std::none_of(sources.begin(), sources.end(), [&](const ScreenContextSource& source) {
            return source.kind == ScreenContextSourceKind::window;
        });
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "the minimised window is still listed";
    EXPECT_EQ(failureOf([&] { runOnMain(main_, s->capture(windows[0], conversationOwner, {})); }),
              Code::sourceUnavailable);

    xcb_destroy_window(x_.c(), mine);
    xcb_destroy_window(x_.c(), theirs);
    x_.sync();
}

TEST_F(X11WindowManagerTest, ANotificationIsAWindowOfItsOwnAboveTheWindowsItLiesOver) {
    // A page of another program, and a notification (override-redirect:
    // the window manager never lists it) half over the page and half over
    // the desktop, on a plain wallpaper.
    const std::uint32_t wallpaper = 0x5d7389;
    xcb_change_window_attributes(x_.c(), x_.root(), XCB_CW_BACK_PIXEL, &wallpaper);
    xcb_clear_area(x_.c(), 0, x_.root(), 0, 0, 0, 0);
    const ScreenBitmap notification = loadFixture("notification.png");
    const xcb_window_t page = x_.pictureWindow(300, 200, loadFixture("document.png"), true);
    ASSERT_TRUE(frameOf(page)) << "the window manager never framed the page";
    const xcb_window_t popup = x_.pictureWindow(1000, 330, notification, false);

    std::optional<X11Screen> screen = X11Screen::open();
    ASSERT_TRUE(screen);
    const std::vector<X11Window> unmanaged = screen->unmanagedWindows();
    ASSERT_TRUE(std::any_of(unmanaged.begin(), unmanaged.end(), [&](const X11Window& w) { return w.id == popup; }));
    const std::vector<X11Window> managed = screen->windows();
    EXPECT_TRUE(std::none_of(managed.begin(), managed.end(), [&](const X11Window& w) { return w.id == popup; }));

    // The capture a request reads, without a hand-off: the notification is
    // a region of its own, above the page, and read whole.
    auto s = service();
    const ScreenContextImage image = runOnMain(main_, s->captureCurrentDisplay(meetingOwner, {}));
    const ValidatedScreenImage valid = ScreenImageCodec::validated(image, meetingOwner, SystemClock::shared().now());
    ASSERT_TRUE(valid.textLayout());
    const std::vector<ScreenTextRegion>& regions = valid.textLayout()->regions;
    const auto indexOf = [&](std::uint32_t id) {
        return std::find_if(regions.begin(), regions.end(), [&](const ScreenTextRegion& r) { return r.windowID == id; }) -
               regions.begin();
    };
    ASSERT_LT(indexOf(popup), indexOf(page));
    ASSERT_LT(indexOf(page), static_cast<std::ptrdiff_t>(regions.size()));
    EXPECT_EQ(regions[static_cast<std::size_t>(indexOf(popup))].visible,
              (std::vector<ScreenRect>{{1000, 330, static_cast<double>(notification.width),
                                        static_cast<double>(notification.height)}}));
    TesseractScreenOCROptions options;
    options.layout = valid.textLayout().get();
    const TesseractScreenOCRResult r =
        TesseractScreenOCR::recognizeNow(valid.bitmap(), TestingScreenOCRMode::accurate, {}, options);
    for (const std::string_view line : {"Build finished: reconcile 418", "Six payments need a manual review",
                                    "Open the report to see them"})
        EXPECT_NE(r.text.find(line), std::string::npos) << line << " is not in:\n" << r.text;

    xcb_destroy_window(x_.c(), popup);
    xcb_destroy_window(x_.c(), page);
    xcb_change_window_attributes(x_.c(), x_.root(), XCB_CW_BACK_PIXMAP, std::array<std::uint32_t, 1>{XCB_NONE}.data());
    xcb_clear_area(x_.c(), 0, x_.root(), 0, 0, 0, 0);
    x_.sync();
}

} // namespace
} // namespace nimbra::x11screentest

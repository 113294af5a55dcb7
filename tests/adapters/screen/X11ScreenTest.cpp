// Screen capture against a real X server: run through
// tests/support/x11/with-xvfb (CTest does), which gives each run a private
// 1920 x 1080 Xvfb.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/NativeScreenContextService.hpp"
#include "adapters/screen/ScreenChangeSampler.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/X11KeyPressClock.hpp"
#include "application/context/ScreenContextFailure.hpp"

extern char** environ;

namespace nimbra {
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

    // A mapped window of one colour that says it belongs to `pid` and `cls`.
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb, std::uint32_t pid, const std::string& cls) {
        const xcb_window_t id = xcb_generate_id(c_);
        const std::uint32_t values[] = {rgb, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root(), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        const std::string wmClass = "nimbra" + std::string(1, '\0') + cls + std::string(1, '\0');
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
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

} // namespace
} // namespace nimbra

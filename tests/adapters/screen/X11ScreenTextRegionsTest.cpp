// Screen text of real desktops: terminals of another process on a private X
// server, captured for a request, handed over and read the way the request
// reads them, and read by the guidance's sampler. Each row lays out one
// desktop (a wallpaper, windows, maybe our mark and callout) and checks
// every window's words.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/NativeScreenContextService.hpp"
#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/ScreenChangeSampler.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "support/x11/PrivateXServer.hpp"

extern char** environ;

namespace nimbra::x11screentextregionstest {
namespace {

using namespace screentest;
using testing::PrivateXServer;

// A terminal of its own process, stopped by its process id.
class Terminal {
public:
    Terminal(const std::string& display, const std::string& title, const std::string& geometry,
             const std::string& ground, const std::string& ink, const std::string& file) {
        std::vector<std::string> arguments{"xterm", "-display", display, "-title", title, "-geometry", geometry,
                                           "-bg", ground, "-fg", ink, "-fa", "DejaVu Sans Mono", "-fs", "12",
                                           "-hold", "-e", "cat", file};
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    }
    ~Terminal() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

std::size_t wordsInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    std::vector<std::size_t> row(actual.size() + 1, 0), previous(actual.size() + 1, 0);
    for (const std::string& e : expected) {
        for (std::size_t j = 1; j <= actual.size(); ++j)
            row[j] = e == actual[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
        std::swap(row, previous);
    }
    return previous[actual.size()];
}

struct Window {
    const char* title;
    const char* geometry; // columns x rows + x + y
    const char* ground;
    const char* ink;
    const char* text; // a committed fixture text
};

struct Desktop {
    const char* name;
    const char* wallpaper;       // a colour, or a fixture image
    std::vector<Window> windows; // mapped in this order: the last on top
    bool marked;                 // our mark around the text and a callout over the corner
};

class X11ScreenTextRegionsTest : public ::testing::Test {
protected:
    // The image threads may still hold copies of the main executor from a
    // capture's last steps; wait until each has come round to a task of
    // ours, which it only does once it is done with those.
    void TearDown() override {
        drain(ScreenImageProcessing::workerExecutor(), ScreenImageProcessing::workerThreads);
        drain(ScreenImageProcessing::captureExecutor(), ScreenImageProcessing::captureThreads);
    }

    static void drain(const boost::asio::any_io_executor& pool, std::size_t threads) {
        const auto count = static_cast<std::ptrdiff_t>(threads);
        std::latch allThere(count), done(count);
        for (std::ptrdiff_t i = 0; i < count; ++i)
            boost::asio::post(pool, [&] {
                allThere.arrive_and_wait();
                done.count_down();
            });
        done.wait();
    }

    // Waits until the window titled `title` is mapped and its text drawn
    // (its pixels hold ink and stay the same from one grab to the next).
    static std::optional<X11Window> drawn(X11Screen& screen, const std::string& title) {
        std::vector<std::uint8_t> before;
        for (int i = 0; i < 400; ++i) {
            for (const X11Window& window : screen.windows()) {
                if (window.title != title || !window.viewable) continue;
                const ScreenBitmap* grab = screen.grab(window.frame);
                if (!grab) break;
                const std::uint32_t ground = grab->rgbAt(grab->width - 1, grab->height - 1);
                int ink = 0;
                for (int y = 0; y < grab->height; ++y)
                    for (int x = 0; x < grab->width; ++x) ink += grab->rgbAt(x, y) != ground;
                if (ink > 500 && grab->pixels == before) return window;
                before = grab->pixels;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    ManualMainExecutor main_;
};

TEST_F(X11ScreenTextRegionsTest, EveryWindowOfADesktopIsReadWholeWhateverTheWallpaper) {
    if (std::system("command -v xterm >/dev/null 2>&1") != 0) GTEST_SKIP() << "xterm is not installed";
    const std::vector<Desktop> desktops{
        {"a dark terminal on a light gradient wallpaper", "wallpaper-light.png",
         {{"Terminal", "80x16+160+100", "#1e1e1e", "#d4d4d4", "terminal.txt"}}, false},
        {"two terminals side by side", "#5d7389",
         {{"Editor", "66x15+20+60", "white", "#202020", "editor.txt"},
          {"Page", "62x15+640+60", "#f4f4f4", "#202020", "page.txt"}},
         false},
        {"a light window on mid-grey with our mark", "#808080",
         {{"Account", "40x6+420+260", "white", "#202020", "sparse.txt"}}, true},
        {"a light window on a dark wallpaper with our mark", "#202428",
         {{"Account", "40x6+420+260", "white", "#202020", "sparse.txt"}}, true},
        {"a light window on mid-grey", "#808080", {{"Account", "40x6+420+260", "white", "#202020", "sparse.txt"}},
         false},
    };
    for (const Desktop& desktop : desktops) {
        SCOPED_TRACE(desktop.name);
        PrivateXServer server({"-screen", "0", "1920x1080x24"});
        if (desktop.wallpaper[0] == '#')
            ASSERT_EQ(server.run({"xsetroot", "-solid", desktop.wallpaper}), 0);
        else // sets the root's background, then exits with 1 on a server without a window manager
            server.run({"display", "-window", "root", fixturePath(desktop.wallpaper)});
        std::vector<std::unique_ptr<Terminal>> terminals;
        std::optional<X11Screen> screen = X11Screen::open(server.display().c_str());
        ASSERT_TRUE(screen);
        std::vector<X11Window> shown;
        for (const Window& w : desktop.windows) {
            terminals.push_back(std::make_unique<Terminal>(server.display(), w.title, w.geometry, w.ground, w.ink,
                                                           std::string(NIMBRA_SCREEN_FIXTURE_SOURCES) + "/" + w.text));
            ASSERT_TRUE(terminals.back()->started());
            const std::optional<X11Window> window = drawn(*screen, w.title);
            ASSERT_TRUE(window) << w.title << " never showed its text";
            shown.push_back(*window);
        }
        auto drawing = std::make_shared<OwnDrawingRegistry>();
        if (desktop.marked) {
            // The outline's strokes around the window's two lines (clear of
            // their glyphs) and a callout over its lower right corner, as
            // the guidance panel shows them.
            const ScreenRect f = shown.front().frame;
            const double line = f.height / 6, x0 = f.x - 6, x1 = f.x + f.width * 0.8, y0 = f.y - 6,
                         y1 = f.y + 2 * line + 6;
            drawing->showing(1, {{x0, y0, x1 - x0, 3}, {x0, y1 - 3, x1 - x0, 3}, {x0, y0, 3, y1 - y0},
                                 {x1 - 3, y0, 3, y1 - y0}, {f.maxX() - 120, f.maxY() - 40, 320, 120}},
                             SystemClock::shared().hostTime());
        }

        // The capture a request takes, handed over with its bitmap, and read
        // as the request reads it.
        auto handoff = std::make_shared<TestingScreenImageHandoff>(true);
        NativeScreenContextService::Options options;
        options.display = server.display();
        options.imageHandoff = handoff;
        options.ownDrawing = drawing;
        auto service = NativeScreenContextService::make(main_, options);
        const ScreenContextImage image = runOnMain(main_, service->captureCurrentDisplay(meetingOwner, {}));
        const std::optional<ValidatedScreenImage> validated =
            handoff->take(image, meetingOwner, SystemClock::shared().now());
        ASSERT_TRUE(validated);
        const TesseractScreenOCRResult r =
            runOnMain(main_, TesseractScreenOCR::recognize(validated->bitmap(), TestingScreenOCRMode::accurate, {},
                                                           nullptr, validated->textLayout()));

        // Each window's words, in order, among the lines inside it (the
        // image shows the whole root); all of them in order in the text,
        // the top window first.
        const auto recallOf = [&](const char* reader, const std::vector<ScreenTextLine>& lines, std::size_t i) {
            const std::vector<std::string> words = wordsOf(fixtureText(desktop.windows[i].text));
            std::string own;
            for (const ScreenTextLine& line : lines)
                if (shown[i].frame.contains(ScreenPoint{line.box.midX() * 1920, (1 - line.box.midY()) * 1080}))
                    own += line.text + "\n";
            const double recall =
                static_cast<double>(wordsInOrder(words, wordsOf(own))) / static_cast<double>(words.size());
            std::printf("[ recall ] %s, %s, %s: %.0f %%\n", desktop.name, desktop.windows[i].title, reader,
                        100 * recall);
            EXPECT_GE(recall, 0.9) << desktop.windows[i].title << " read by the " << reader << " as:\n" << own;
        };
        std::vector<std::string> expected;
        for (std::size_t i = desktop.windows.size(); i-- > 0;) {
            recallOf("request", r.lines, i);
            const std::vector<std::string> words = wordsOf(fixtureText(desktop.windows[i].text));
            expected.insert(expected.end(), words.begin(), words.end());
        }
        EXPECT_GE(static_cast<double>(wordsInOrder(expected, wordsOf(r.text))),
                  0.9 * static_cast<double>(expected.size()))
            << "the screen read as:\n"
            << r.text;

        // The guidance's own reading of the screen (to follow a scroll or
        // show a mark again) reads it window by window too.
        auto sampler = ScreenChangeSampler::make(main_, drawing, server.display());
        const std::vector<X11Monitor> monitors = screen->monitors();
        ASSERT_FALSE(monitors.empty());
        const std::optional<std::vector<ScreenTextLine>> sampled =
            runOnMain(main_, sampler->readLines(monitors.front().number));
        ASSERT_TRUE(sampled);
        for (std::size_t i = desktop.windows.size(); i-- > 0;) recallOf("sampler", *sampled, i);
    }
}

} // namespace
} // namespace nimbra::x11screentextregionstest

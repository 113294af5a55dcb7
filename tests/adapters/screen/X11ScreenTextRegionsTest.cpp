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
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ScreenTestSupport.hpp"
#include "adapters/screen/NativeScreenContextService.hpp"
#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/ScreenChangeSampler.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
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

// The lines of a committed text that hold a word with a letter. A test
// run's progress rows (dots and a percentage) are left out: the engine
// reads rows of dots as it likes, and two of them in a row often as one.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> words = wordsOf(line);
        if (std::any_of(words.begin(), words.end(), [](const std::string& w) {
                return std::any_of(w.begin(), w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
            }))
            lines.push_back(line);
    }
    return lines;
}

// Two words alike but for a misread letter or so (a quarter of the word).
bool alike(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1), previous(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(row, previous);
    }
    return previous[b.size()] <= std::max<std::size_t>(1, a.size() / 4);
}

// How many of `words` are found in order, each alike, in `actual`.
std::size_t alikeInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    std::vector<std::size_t> row(actual.size() + 1, 0), previous(actual.size() + 1, 0);
    for (const std::string& e : expected) {
        for (std::size_t j = 1; j <= actual.size(); ++j)
            row[j] = alike(e, actual[j - 1]) ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
        std::swap(row, previous);
    }
    return previous[actual.size()];
}

// How many of `line`'s words one read line, or two in a row (a line the
// engine split), holds in order at best.
std::size_t bestLineMatch(const std::string& line, const std::vector<ScreenTextLine>& read) {
    const std::vector<std::string> words = wordsOf(line);
    std::size_t best = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        best = std::max(best, alikeInOrder(words, wordsOf(read[i].text)));
        if (i + 1 < read.size())
            best = std::max(best, alikeInOrder(words, wordsOf(read[i].text + " " + read[i + 1].text)));
    }
    return best;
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
    // Our pointer resting under a line of the top window (its row, counted
    // from 0, and column in the terminal's cells); -1: none.
    int pointedRow = -1;
    int pointedColumn = 0;
    // The share of each window's words, and of the screen's, to be read in
    // order: a test run's rules and rows of dots make up a good part of its
    // words, and the engine reads them loosely.
    double recall = 0.9;
};

class X11ScreenTextRegionsTest : public ::testing::Test {
protected:
    // The image threads may still hold copies of the main executor from a
    // capture's last steps; wait until each has come round to a task of
    // ours, which it only does once it is done with those.
    void TearDown() override {
        screentest::waitForImageThreads();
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
    // Test runs as a terminal shows them: the failing test's line under
    // the summary's rule is the line a user asks about.
    const std::vector<Desktop> desktops{
        {"a dark test run on a light gradient wallpaper", "wallpaper-light.png",
         {{"Tests", "80x17+300+160", "#1e1e1e", "#d4d4d4", "failure.txt"}}, false, -1, 0, 0.85},
        {"a light test run on a dark wallpaper", "#202428",
         {{"Tests", "80x17+520+300", "white", "#202020", "failure.txt"}}, false, -1, 0, 0.85},
        {"a dark test run beside a light page", "#5d7389",
         {{"Page", "62x15+20+60", "#f4f4f4", "#202020", "page.txt"},
          {"Tests", "80x17+660+120", "#1e1e1e", "#d4d4d4", "failure.txt"}},
         false, -1, 0, 0.85},
        {"a dark test run over a light page", "#808080",
         {{"Page", "62x15+200+100", "#f4f4f4", "#202020", "page.txt"},
          {"Tests", "80x17+480+340", "#263238", "#e0e0e0", "failure.txt"}},
         false, -1, 0, 0.85},
        {"a dark test run with our pointer at the failing test's name", "wallpaper-light.png",
         {{"Tests", "80x17+300+160", "#1e1e1e", "#d4d4d4", "failure.txt"}}, false, 12, 34, 0.85},
        {"a light test run with our pointer at the failing test's name", "#202428",
         {{"Tests", "80x17+520+300", "white", "#202020", "failure.txt"}}, false, 12, 34, 0.85},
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
        if (desktop.pointedRow >= 0) {
            // The pointer as the guidance panel reports what it shows: the
            // arrow and the ring of its pulse, one rectangle a pixel high
            // per row of each (a painted shape comes as such rows).
            const ScreenRect f = shown.back().frame;
            const double cellWidth = (f.width - 4) / 80, cellHeight = (f.height - 4) / 17;
            const double tipX = f.x + 2 + desktop.pointedColumn * cellWidth;
            const double tipY = f.y + 2 + (desktop.pointedRow + 1) * cellHeight;
            std::vector<ScreenRect> pointer;
            for (int dy = 0; dy < 24; ++dy) pointer.push_back({tipX, tipY + dy, 1 + dy * 0.55, 1});
            for (int dy = -14; dy <= 14; ++dy) {
                const double dx = std::sqrt(14.0 * 14 - dy * dy);
                pointer.push_back({tipX - dx, tipY + dy, 2, 1});
                pointer.push_back({tipX + dx - 2, tipY + dy, 2, 1});
            }
            drawing->showing(1, std::move(pointer), SystemClock::shared().hostTime());
        }

        // The capture a request takes, read as the request reads it: from
        // the image alone, which brings its layout (the hand-off, when the
        // rollout profile has one, hands over the same).
        auto handoff = std::make_shared<TestingScreenImageHandoff>(true);
        NativeScreenContextService::Options options;
        options.display = server.display();
        options.imageHandoff = handoff;
        options.ownDrawing = drawing;
        auto service = NativeScreenContextService::make(main_, options);
        const ScreenContextImage image = runOnMain(main_, service->captureCurrentDisplay(meetingOwner, {}));
        const std::optional<ValidatedScreenImage> handed =
            handoff->take(image, meetingOwner, SystemClock::shared().now());
        ASSERT_TRUE(handed);
        const ValidatedScreenImage validated =
            ScreenImageCodec::validated(image, meetingOwner, SystemClock::shared().now());
        ASSERT_TRUE(validated.textLayout());
        ASSERT_TRUE(handed->textLayout());
        EXPECT_EQ(*validated.textLayout(), *handed->textLayout());
        const TesseractScreenOCRResult r =
            runOnMain(main_, TesseractScreenOCR::recognize(validated.bitmap(), TestingScreenOCRMode::accurate, {},
                                                           nullptr, validated.textLayout()));

        // Each window's words, in order, among the lines inside it (the
        // image shows the whole root); all of them in order in the text,
        // the top window first.
        // Every line of it too, each with at least half its words (a letter
        // misread here and there): a line cut short or lost is the one a
        // user asks about, and whole-window recall hides it.
        const auto recallOf = [&](const char* reader, const std::vector<ScreenTextLine>& lines, std::size_t i) {
            const std::string reference = fixtureText(desktop.windows[i].text);
            const std::vector<std::string> words = wordsOf(reference);
            std::string own;
            std::vector<ScreenTextLine> inside;
            for (const ScreenTextLine& line : lines)
                if (shown[i].frame.contains(ScreenPoint{line.box.midX() * 1920, (1 - line.box.midY()) * 1080})) {
                    own += line.text + "\n";
                    inside.push_back(line);
                }
            const double recall =
                static_cast<double>(alikeInOrder(words, wordsOf(own))) / static_cast<double>(words.size());
            std::printf("[ recall ] %s, %s, %s: %.0f %%\n", desktop.name, desktop.windows[i].title, reader,
                        100 * recall);
            EXPECT_GE(recall, desktop.recall) << desktop.windows[i].title << " read by the " << reader << " as:\n"
                                              << own;
            for (const std::string& line : linesOf(reference)) {
                const std::size_t count = wordsOf(line).size();
                EXPECT_GE(2 * bestLineMatch(line, inside), count)
                    << desktop.windows[i].title << " read by the " << reader << " lost the line \"" << line
                    << "\"; it read:\n"
                    << own;
            }
        };
        std::vector<std::string> expected;
        for (std::size_t i = desktop.windows.size(); i-- > 0;) {
            recallOf("request", r.lines, i);
            const std::vector<std::string> words = wordsOf(fixtureText(desktop.windows[i].text));
            expected.insert(expected.end(), words.begin(), words.end());
        }
        EXPECT_GE(static_cast<double>(wordsInOrder(expected, wordsOf(r.text))),
                  desktop.recall * static_cast<double>(expected.size()))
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

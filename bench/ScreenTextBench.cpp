// Screen reading costs of the pointer overlay's watchers.
//
// Recognition: one rendered 1920 x 1080 screen of 60 short text lines, per
// profile, as a ratio to the 0.8 s between whole-screen samples (goal: the
// accurate profile, which requests and the sampler use, at most 1.25).
//
// Dense screens: 1920 x 1080 full of text (sixty full-width lines of code,
// tables of numbers and prose in a monospaced face), a light and a dark
// theme, read with the accurate profile:
//   - "cold": a first reading, every line read, in bands by several
//     engines at once; the words that differ from one engine reading the
//     whole screen are counted;
//   - "sampled": the sampler's reading at each interval while the user
//     works: between two readings two lines changed (one cleared, one put
//     back), and the reading reuses what it read of the unchanged strips.
// Goals: the cold and the sampled reading each at most 1.0 of the interval
// for both themes (the cold one printed with MET or MISSED, and with the
// cores the benchmark may use: the reading takes half of the machine's
// cores, at most four engines, whatever the affinity).
//
// Wall time is what the goal counts; the processor time of all threads is
// printed beside it ("cpu_ratio_to_0.8s"), because on a machine shared with
// other work the wall time says more about the neighbours than about us.
//
// Desktops read window by window, as a request or the guidance reads a
// capture with the layout of its windows:
//   - a dense 1920 x 1080 desktop of four windows of thirty lines each (two
//     dark, two light), cold: how long until the window under the pointer
//     is read and handed over (goal: at most 1.0 of the interval) and until
//     the whole desktop is (goal: at most 2.5), with each window's recall
//     (goal: at least 90 % of its words, in order, among the lines inside it);
//   - each window's recall on the smaller desktops of the tests (a dark
//     terminal on a light wallpaper, two windows side by side, a sparse
//     window on grey and dark wallpapers with and without our mark).
//
// Change sampling: per frame, a 480 x 300 grey sample of a 1920 x 1080 frame
// plus the comparison of two samples, as a ratio to memcmp of two full
// frames measured in the same iteration (goal: at most 1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sched.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <leptonica/allheaders.h>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenChangeProbe.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenTextLayout.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

constexpr double samplingInterval = 0.8;

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ScreenBitmap renderedScreen(const std::string& name = "screen.png") {
    const std::string path = std::string(NIMBRA_SCREEN_FIXTURES) + "/" + name;
    PIX* read = pixRead(path.c_str());
    if (!read) throw std::runtime_error("cannot read " + path);
    PIX* colour = pixConvertTo32(read);
    pixDestroy(&read);
    ScreenBitmap bitmap = ScreenBitmap::filled(static_cast<int>(pixGetWidth(colour)), static_cast<int>(pixGetHeight(colour)), 0);
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x) {
            l_int32 r = 0, g = 0, b = 0;
            pixGetRGBPixel(colour, x, y, &r, &g, &b);
            bitmap.setRGB(x, y, (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
                                    static_cast<std::uint32_t>(b));
        }
    pixDestroy(&colour);
    return bitmap;
}

void BM_Recognition(benchmark::State& state, TestingScreenOCRMode mode) {
    static const ScreenBitmap screen = renderedScreen();
    const CancellationToken token;
    double seconds = 0, processor = 0;
    std::int64_t lines = 0;
    TesseractScreenOCR::recognizeNow(screen, mode, token); // the engine's one-time start-up is not counted
    for (auto _ : state) {
        const auto start = Clock::now();
        const double processorStart = processorSeconds();
        const TesseractScreenOCRResult result = TesseractScreenOCR::recognizeNow(screen, mode, token);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        processor += processorSeconds() - processorStart;
        lines = result.lineCount;
        benchmark::DoNotOptimize(result);
    }
    const double perRecognition = seconds / static_cast<double>(state.iterations());
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["ratio_to_0.8s"] = perRecognition / samplingInterval;
    state.counters["cpu_ratio_to_0.8s"] = processor / static_cast<double>(state.iterations()) / samplingInterval;
}
BENCHMARK_CAPTURE(BM_Recognition, fast, TestingScreenOCRMode::fast)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Recognition, accurate, TestingScreenOCRMode::accurate)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs `read` once per iteration and sets the ratio counters of its wall
// and processor time.
template <class Read>
void measureReadings(benchmark::State& state, Read read) {
    double seconds = 0, processor = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double processorStart = processorSeconds();
        read();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        processor += processorSeconds() - processorStart;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio_to_0.8s"] = seconds / iterations / samplingInterval;
    state.counters["cpu_ratio_to_0.8s"] = processor / iterations / samplingInterval;
}

// `engines`: at most that many engines at once; 0 for the program's own
// bound (half the cores, at most four).
void BM_DenseCold(benchmark::State& state, const char* theme, int engines) {
    const ScreenBitmap screen = renderedScreen(theme);
    const CancellationToken token;
    std::int64_t lines = 0;
    const auto read = [&] {
        return engines > 0
                   ? TesseractScreenOCR::recognizeNow(screen, TestingScreenOCRMode::accurate, token, nullptr, engines)
                   : TesseractScreenOCR::recognizeNow(screen, TestingScreenOCRMode::accurate, token);
    };
    read(); // engines' start-up
    measureReadings(state, [&] { lines = read().lineCount; });
    state.counters["lines"] = static_cast<double>(lines);
    const double ratio = state.counters["ratio_to_0.8s"];
    if (engines > 0) {
        std::printf("dense %s, first full read with at most %d engines: %.2f of the 0.8 s interval; processor %.2f\n",
                    theme, engines, ratio, static_cast<double>(state.counters["cpu_ratio_to_0.8s"]));
        return;
    }
    // How far the bands read side by side stray from one engine reading the
    // whole screen: the engine reads a line from the lines around it, so a
    // few words come out differently (on the dense screens the bands' words
    // are the better ones).
    const auto words = [](const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string word; in >> word;) all.push_back(word);
        return all;
    };
    const auto banded = words(read().text);
    const auto single =
        words(TesseractScreenOCR::recognizeNow(screen, TestingScreenOCRMode::accurate, token, nullptr, 1).text);
    // Words of the single reading missing from the bands' in order
    // (longest common subsequence).
    std::vector<std::size_t> row(banded.size() + 1, 0), previous(banded.size() + 1, 0);
    for (const std::string& word : single) {
        for (std::size_t j = 1; j <= banded.size(); ++j)
            row[j] = word == banded[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
        std::swap(row, previous);
    }
    const std::size_t differing = single.size() - previous[banded.size()];
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
    std::printf("dense %s, first full read on %d cores: %.2f of the 0.8 s interval (goal <= 1.0) %s; processor %.2f; "
                "%zu words, %zu of one engine's reading of the whole screen not among them\n",
                theme, cores, ratio, ratio <= 1.0 ? "MET" : "MISSED",
                static_cast<double>(state.counters["cpu_ratio_to_0.8s"]), banded.size(), differing);
}

void BM_DenseSampled(benchmark::State& state, const char* theme) {
    const ScreenBitmap screen = renderedScreen(theme);
    const std::uint32_t ground = screen.rgbAt(0, 0);
    const CancellationToken token;
    ScreenTextReuse reuse;
    TesseractScreenOCR::recognizeNow(screen, TestingScreenOCRMode::accurate, token, &reuse);
    // Each reading differs from the one before in two lines: the line
    // cleared last time comes back and the next one is cleared.
    int cleared = 0;
    std::int64_t lines = 0;
    double rowsRead = 0;
    measureReadings(state, [&] {
        cleared = (cleared + 7) % 60;
        ScreenBitmap changed = screen;
        changed.fillRect(0, 26 + 17 * cleared - 13, changed.width, 17, ground);
        lines = TesseractScreenOCR::recognizeNow(changed, TestingScreenOCRMode::accurate, token, &reuse).lineCount;
        rowsRead += reuse.lastRowsRead();
    });
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["rows_read"] = rowsRead / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_DenseCold, light, "dense-light.png", 0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_DenseCold, dark, "dense-dark.png", 0)->Unit(benchmark::kMillisecond)->Iterations(3);
// One engine reading the whole screen, for comparison.
BENCHMARK_CAPTURE(BM_DenseCold, light_one_engine, "dense-light.png", 1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DenseSampled, light, "dense-light.png")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_DenseSampled, dark, "dense-dark.png")->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- Desktops read window by window ------------------------------------------------

// The lines [first, first + count) of a committed fixture text, as words.
std::vector<std::string> fixtureWords(const std::string& name, std::size_t first = 0, std::size_t count = 100000) {
    std::ifstream in(std::string(NIMBRA_SCREEN_FIXTURE_SOURCES) + "/" + name);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::vector<std::string> words;
    std::size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
        if (index < first || index >= first + count) continue;
        std::istringstream split(line);
        for (std::string word; split >> word;) {
            std::string clean;
            for (unsigned char c : word)
                if (std::isalnum(c)) clean.push_back(static_cast<char>(std::tolower(c)));
            if (!clean.empty()) words.push_back(clean);
        }
    }
    return words;
}

std::vector<std::string> wordsOfText(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string word; split >> word;) {
        std::string clean;
        for (unsigned char c : word)
            if (std::isalnum(c)) clean.push_back(static_cast<char>(std::tolower(c)));
        if (!clean.empty()) words.push_back(clean);
    }
    return words;
}

std::size_t inOrder(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    std::vector<std::size_t> row(actual.size() + 1, 0), previous(actual.size() + 1, 0);
    for (const std::string& e : expected) {
        for (std::size_t j = 1; j <= actual.size(); ++j)
            row[j] = e == actual[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
        std::swap(row, previous);
    }
    return previous[actual.size()];
}

struct DesktopWindow {
    const char* name;
    std::uint32_t id;
    ScreenRect frame; // image pixels
    std::vector<std::string> words;
};

struct Desktop {
    const char* fixture;
    std::vector<DesktopWindow> bottomToTop;
    std::vector<ScreenRect> ours;
    std::optional<ScreenPoint> pointer;
};

// The fixture as its capture's JPEG decodes, and its layout.
std::pair<ScreenBitmap, ScreenTextLayout> captured(const Desktop& desktop) {
    const EncodedScreenImage jpeg = ScreenImageCodec::encode(renderedScreen(desktop.fixture));
    std::optional<ScreenBitmap> image = ScreenImageCodec::decodeBounded(jpeg.data);
    if (!image) throw std::runtime_error("the JPEG does not decode");
    std::vector<ScreenTextWindow> windows;
    for (const DesktopWindow& w : desktop.bottomToTop) windows.push_back({w.id, w.frame});
    const ScreenRect whole{0, 0, static_cast<double>(image->width), static_cast<double>(image->height)};
    ScreenTextLayout layout =
        ScreenTextLayoutPolicy::layout(windows, desktop.ours, {}, whole, image->width, image->height, desktop.pointer);
    return {std::move(*image), std::move(layout)};
}

// Each window's recall: its words found in order among the lines inside it.
std::vector<double> recallByWindow(const Desktop& desktop, const TesseractScreenOCRResult& result, int width,
                                   int height) {
    std::vector<double> recalls;
    for (const DesktopWindow& w : desktop.bottomToTop) {
        std::string own;
        for (const ScreenTextLine& line : result.lines)
            if (w.frame.contains(ScreenPoint{line.box.midX() * width, (1 - line.box.midY()) * height}))
                own += line.text + "\n";
        recalls.push_back(static_cast<double>(inOrder(w.words, wordsOfText(own))) /
                          static_cast<double>(w.words.size()));
    }
    return recalls;
}

std::string recallLine(const Desktop& desktop, const std::vector<double>& recalls, bool& met) {
    std::string line;
    char figure[64];
    for (std::size_t i = 0; i < recalls.size(); ++i) {
        std::snprintf(figure, sizeof figure, "%s%s %.0f %%", i ? ", " : "", desktop.bottomToTop[i].name,
                      100 * recalls[i]);
        line += figure;
        met = met && recalls[i] >= 0.9;
    }
    return line;
}

const Desktop& denseDesktop() {
    static const Desktop desktop{"desktop-dense.png",
                                 {{"dark terminal", 1, {10, 10, 945, 530}, fixtureWords("screen.txt", 0, 30)},
                                  {"light page", 2, {965, 10, 945, 530}, fixtureWords("screen.txt", 30, 30)},
                                  {"light editor", 3, {10, 550, 945, 520}, fixtureWords("screen.txt", 0, 30)},
                                  {"dark page", 4, {965, 550, 945, 520}, fixtureWords("screen.txt", 30, 30)}},
                                 {},
                                 ScreenPoint{1400, 300}};
    return desktop;
}

void BM_DenseDesktop(benchmark::State& state) {
    const Desktop& desktop = denseDesktop();
    const auto [image, layout] = captured(desktop);
    const CancellationToken token;
    TesseractScreenOCROptions options;
    options.layout = &layout;
    TesseractScreenOCR::recognizeNow(image, TestingScreenOCRMode::accurate, token, options); // engines' start-up

    double first = 0, whole = 0, processor = 0;
    std::vector<double> recalls;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double processorStart = processorSeconds();
        std::atomic<double> firstAt{-1};
        options.firstRegionRead = [&](const std::vector<ScreenTextLine>&) {
            firstAt = std::chrono::duration<double>(Clock::now() - start).count();
        };
        const TesseractScreenOCRResult result =
            TesseractScreenOCR::recognizeNow(image, TestingScreenOCRMode::accurate, token, options);
        whole += std::chrono::duration<double>(Clock::now() - start).count();
        processor += processorSeconds() - processorStart;
        first += firstAt;
        recalls = recallByWindow(desktop, result, image.width, image.height);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double firstRatio = first / iterations / samplingInterval, wholeRatio = whole / iterations / samplingInterval;
    state.counters["first_ratio_to_0.8s"] = firstRatio;
    state.counters["ratio_to_0.8s"] = wholeRatio;
    state.counters["cpu_ratio_to_0.8s"] = processor / iterations / samplingInterval;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
    bool recallMet = true;
    const std::string recallText = recallLine(desktop, recalls, recallMet);
    std::printf("dense desktop 1920 x 1080 of four windows, first read on %d cores: the window under the pointer "
                "ready at %.2f of the 0.8 s interval (goal <= 1.0) %s; the whole desktop at %.2f (goal <= 2.5) %s; "
                "processor %.2f; per-window recall %s (goal >= 90 %%) %s\n",
                cores, firstRatio, firstRatio <= 1.0 ? "MET" : "MISSED", wholeRatio,
                wholeRatio <= 2.5 ? "MET" : "MISSED",
                static_cast<double>(state.counters["cpu_ratio_to_0.8s"]), recallText.c_str(),
                recallMet ? "MET" : "MISSED");
}
BENCHMARK(BM_DenseDesktop)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DesktopRecall(benchmark::State& state) {
    const std::vector<ScreenRect> markAndCallout{
        {366, 286, 215, 4}, {366, 313, 215, 4}, {366, 286, 4, 31}, {577, 286, 4, 31}, {800, 380, 321, 121}};
    const std::vector<std::string> sparse = fixtureWords("sparse.txt");
    const std::vector<Desktop> desktops{
        {"desktop-terminal.png", {{"terminal", 11, {200, 120, 760, 420}, fixtureWords("terminal.txt")}}, {}, {}},
        {"desktop-side.png",
         {{"page", 21, {650, 60, 590, 560}, fixtureWords("page.txt")},
          {"editor", 22, {40, 60, 580, 560}, fixtureWords("editor.txt")}},
         {},
         {}},
        {"desktop-sparse-grey.png", {{"window", 31, {360, 200, 560, 240}, sparse}}, {}, {}},
        {"desktop-sparse-grey-marked.png", {{"window", 31, {360, 200, 560, 240}, sparse}}, markAndCallout, {}},
        {"desktop-sparse-dark.png", {{"window", 41, {360, 200, 560, 240}, sparse}}, {}, {}},
        {"desktop-sparse-dark-marked.png", {{"window", 41, {360, 200, 560, 240}, sparse}}, markAndCallout, {}},
    };
    std::vector<std::string> lines(desktops.size());
    bool met = true;
    for (auto _ : state) {
        met = true;
        for (std::size_t d = 0; d < desktops.size(); ++d) {
            const auto [image, layout] = captured(desktops[d]);
            TesseractScreenOCROptions options;
            options.layout = &layout;
            const TesseractScreenOCRResult result =
                TesseractScreenOCR::recognizeNow(image, TestingScreenOCRMode::accurate, {}, options);
            lines[d] = recallLine(desktops[d], recallByWindow(desktops[d], result, image.width, image.height), met);
        }
    }
    for (std::size_t d = 0; d < desktops.size(); ++d) std::printf("%s: %s\n", desktops[d].fixture, lines[d].c_str());
    std::printf("per-window recall on the test desktops (goal >= 90 %% each) %s\n", met ? "MET" : "MISSED");
}
BENCHMARK(BM_DesktopRecall)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChangeSample(benchmark::State& state) {
    ScreenBitmap a = ScreenBitmap::filled(1920, 1080, 0);
    std::mt19937 random(3);
    for (std::uint8_t& byte : a.pixels) byte = static_cast<std::uint8_t>(random());
    ScreenBitmap b = a;
    b.pixels.back() ^= 1; // memcmp must read to the end
    const auto reference = *ScreenChangeProbe::sample(a, 480, 300);
    double sampling = 0, baseline = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const auto sample = ScreenChangeProbe::sample(b, 480, 300);
        const double difference = ScreenChangeProbe::difference(reference, *sample);
        benchmark::DoNotOptimize(difference);
        sampling += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        const int same = std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size());
        benchmark::DoNotOptimize(same);
        benchmark::ClobberMemory();
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["ratio_to_memcmp"] = sampling / baseline;
}
BENCHMARK(BM_ChangeSample)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

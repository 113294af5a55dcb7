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
// Change sampling: per frame, a 480 x 300 grey sample of a 1920 x 1080 frame
// plus the comparison of two samples, as a ratio to memcmp of two full
// frames measured in the same iteration (goal: at most 1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <leptonica/allheaders.h>

#include "adapters/guidance/ScreenChangeProbe.hpp"
#include "adapters/screen/ScreenBitmap.hpp"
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

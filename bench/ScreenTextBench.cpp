// Screen reading costs of the pointer overlay's watchers.
//
// Recognition: one rendered 1920 x 1080 screen of 60 text lines, per
// profile, as a ratio to the 0.8 s between whole-screen samples (goal: the
// accurate profile, which requests and the sampler use, at most 1.25).
//
// Wall time is what the goal counts; the processor time of all threads is
// printed beside it ("cpu_ratio_to_0.8s"), because on a machine shared with
// other work the wall time says more about the neighbours than about us.
//
// Change sampling: per frame, a 480 x 300 grey sample of a 1920 x 1080 frame
// plus the comparison of two samples, as a ratio to memcmp of two full
// frames measured in the same iteration (goal: at most 1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>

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

ScreenBitmap renderedScreen() {
    const std::string path = std::string(NIMBRA_SCREEN_FIXTURES) + "/screen.png";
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

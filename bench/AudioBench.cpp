// Audio capture and on-device speech.
//
// - Ring: one offer + pop of a 480-frame stereo buffer (10 ms at 48 kHz)
//   against memcpy of the same bytes twice (in and out); "xMemcpy" is the ratio.
// - Drain tick: the hand-off draining a full ring (32 slots of 512 frames)
//   into a mailbox; "shareOf5ms" is its time as a share of the 5 ms tick.
// - Recogniser: CPU seconds per audio second of the general model over a
//   fixed spoken clip, the whole path (48 kHz stereo packets, downmix,
//   libsoxr to 16 kHz, decoder) for one source, two sources at once (one
//   decoder thread each), and bare pocketsphinx on the same 16 kHz samples.
//   Targets: at most 0.2 per source, under 0.5 for both.

#include <benchmark/benchmark.h>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "adapters/audio/RealtimeSystemAudioHandoff.hpp"
#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "adapters/speech/SpeechResampler.hpp"
#include "realtime/audio/RealtimeAudioRing.h"

namespace {

using namespace nimbra;

double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double memcpySeconds = 0;

void BM_MemcpyBaseline(benchmark::State& state) {
    std::vector<float> in(960, 0.25f), mid(960), out(960);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(mid.data(), in.data(), in.size() * sizeof(float));
        benchmark::ClobberMemory();
        std::memcpy(out.data(), mid.data(), mid.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
    }
    memcpySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
}
BENCHMARK(BM_MemcpyBaseline)->Name("Ring/memcpyBaseline");

void BM_RingOfferPop(benchmark::State& state) {
    NBRealtimeAudioRing* ring = NBRealtimeAudioRingCreate(true, 192000, 48000.0);
    std::vector<float> in(960, 0.25f), out(2 * 8192);
    NBAudioBuffer buffer{2, static_cast<std::uint32_t>(in.size() * sizeof(float)), in.data()};
    NBAudioBufferList list{1, &buffer};
    NBRealtimeAudioChunk chunk{};
    std::uint64_t time = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        NBRealtimeAudioRingOffer(ring, &list, ++time);
        NBRealtimeAudioRingPop(ring, out.data(), 8192, &chunk);
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    if (memcpySeconds > 0) state.counters["xMemcpy"] = seconds / memcpySeconds;
    NBRealtimeAudioRingClose(ring);
    NBRealtimeAudioRingDestroy(ring);
}
BENCHMARK(BM_RingOfferPop)->Name("Ring/offerPop480Stereo");

void BM_DrainTick(benchmark::State& state) {
    std::vector<float> in(1024, 0.25f);
    NBAudioBuffer buffer{2, static_cast<std::uint32_t>(in.size() * sizeof(float)), in.data()};
    NBAudioBufferList list{1, &buffer};
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
        RealtimeSystemAudioHandoff handoff(AudioStreamDescription::float32Interleaved(48000.0, 2),
                                           CaptureClock{0.0, 0}, mailbox);
        for (std::uint64_t i = 0; i < 32; ++i) NBRealtimeAudioRingOffer(handoff.ringForIOProc(), &list, 1 + i);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        handoff.drainNow();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        mailbox->finish(std::nullopt);
        state.ResumeTiming();
    }
    state.counters["shareOf5ms"] = total / static_cast<double>(state.iterations()) / 0.005;
}
BENCHMARK(BM_DrainTick)->Name("Handoff/fullRingDrainTick");

std::vector<float> clip16k() {
    std::ifstream in(NIMBRA_SPEECH_CLIP, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = bytes.find("data");
    std::vector<float> samples;
    if (at == std::string::npos) return samples;
    for (std::size_t i = at + 8; i + 1 < bytes.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
        samples.push_back(v / 32768.0f);
    }
    return samples;
}

// The clip as the computer-audio path delivers it: 48 kHz stereo packets.
std::vector<std::vector<std::vector<float>>> clipPackets(const std::vector<float>& mono16k) {
    SpeechResampler up(16000.0, 48000.0);
    auto up48 = up.process({mono16k}, 0.0).samples;
    auto tail = up.flush().samples;
    up48.insert(up48.end(), tail.begin(), tail.end());
    std::vector<std::vector<std::vector<float>>> packets;
    for (std::size_t at = 0; at < up48.size(); at += 2048) {
        const std::size_t n = std::min<std::size_t>(2048, up48.size() - at);
        std::vector<float> channel(up48.begin() + at, up48.begin() + at + n);
        packets.push_back({channel, channel});
    }
    return packets;
}

// One source's whole path; returns the CPU seconds of the calling thread.
double decodeWholePath(const std::vector<std::vector<std::vector<float>>>& packets) {
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto recognizer = PocketsphinxRecognizer::create({});
    SpeechResampler resampler(48000.0, 16000.0);
    double t = 0;
    std::size_t words = 0;
    for (const auto& p : packets) {
        auto out = resampler.process(p, t);
        t += p.front().size() / 48000.0;
        for (auto& h : recognizer->feed(out.samples.data(), out.samples.size(), out.startSeconds)) words += h.words.size();
    }
    for (auto& h : recognizer->endOfInput()) words += h.words.size();
    benchmark::DoNotOptimize(words);
    return cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
}

void BM_RecognizerOneSource(benchmark::State& state) {
    const auto mono = clip16k();
    const auto packets = clipPackets(mono);
    const double audio = mono.size() / 16000.0;
    double cpu = 0;
    for (auto _ : state) cpu += decodeWholePath(packets);
    state.counters["cpuPerAudioSecond"] = cpu / static_cast<double>(state.iterations()) / audio;
}
BENCHMARK(BM_RecognizerOneSource)->Name("Recognizer/generalModel/oneSource")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecognizerTwoSources(benchmark::State& state) {
    const auto mono = clip16k();
    const auto packets = clipPackets(mono);
    const double audio = mono.size() / 16000.0;
    double cpu = 0;
    for (auto _ : state) {
        double a = 0, b = 0;
        std::thread first([&] { a = decodeWholePath(packets); });
        std::thread second([&] { b = decodeWholePath(packets); });
        first.join();
        second.join();
        cpu += a + b;
    }
    state.counters["cpuPerAudioSecond"] = cpu / static_cast<double>(state.iterations()) / audio;
}
BENCHMARK(BM_RecognizerTwoSources)->Name("Recognizer/generalModel/twoSources")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BarePocketsphinx(benchmark::State& state) {
    const auto mono = clip16k();
    std::vector<short> pcm(mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) pcm[i] = static_cast<short>(mono[i] * 32767.0f);
    const std::string dir = PocketsphinxRecognizer::defaultModelDirectory().string();
    err_set_logfp(nullptr);
    const double audio = mono.size() / 16000.0;
    double cpu = 0;
    for (auto _ : state) {
        const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (dir + "/en-us").c_str(), "-lm",
                                       (dir + "/en-us.lm.bin").c_str(), "-dict", (dir + "/cmudict-en-us.dict").c_str(),
                                       "-samprate", "16000", nullptr);
        ps_decoder_t* ps = ps_init(config);
        ps_start_utt(ps);
        for (std::size_t at = 0; at < pcm.size(); at += 1600)
            ps_process_raw(ps, pcm.data() + at, std::min<std::size_t>(1600, pcm.size() - at), FALSE, FALSE);
        ps_end_utt(ps);
        benchmark::DoNotOptimize(ps_get_hyp(ps, nullptr));
        ps_free(ps);
        cmd_ln_free_r(config);
        cpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }
    state.counters["cpuPerAudioSecond"] = cpu / static_cast<double>(state.iterations()) / audio;
}
BENCHMARK(BM_BarePocketsphinx)->Name("Recognizer/generalModel/barePocketsphinx")->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();

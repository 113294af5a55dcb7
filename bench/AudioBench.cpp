// Audio capture and on-device speech.
//
// - Ring: one offer + pop of a 480-frame stereo buffer (10 ms at 48 kHz)
//   against memcpy of the same bytes twice (in and out); "xMemcpy" is the ratio.
// - Drain tick: the hand-off draining a full ring (32 slots of 512 frames)
//   into a mailbox; "shareOf5ms" is its time as a share of the 5 ms tick.
// - Recogniser: CPU seconds per audio second of the general model, the whole
//   path of one source (48 kHz stereo packets, downmix, libsoxr to 16 kHz,
//   decoder) beside bare pocketsphinx (its defaults, its own silence
//   handling, the whole input as one utterance) on the same 16 kHz samples,
//   for speech (the three spoken phrases), a quiet source (a minute at
//   -60 dBFS) and the speech over a -43 dBFS hum; then both sources at once
//   (one decoder thread each). Each prints "pipeline", "bare" and their
//   ratio, and for speech the word error rate of both against the spoken
//   text ("werPipeline", "werBare"). Each figure includes the decoder's
//   creation (the model's load, once a meeting); "…NoLoad" is the same rate
//   without it, and "loadSeconds" the load itself. The clip is short, so the
//   load weighs heavily on its figures; ".../meeting" runs them on about
//   three minutes of a meeting (turns of a few sentences each, a clear
//   synthetic voice), where the load is amortised as in a meeting and the
//   word error rate covers many utterances, and ".../runOnTalk" on three
//   minutes of one run-on sentence, where every utterance ends at the length
//   bound. Targets: at most 0.2 per source on speech, 0.05 on quiet, under
//   0.5 of a core for both sources, and the pipeline's word error rate
//   within one point of bare pocketsphinx's.
// - Word error against bare: the meeting spoken clearly, a quarter faster,
//   18 dB quieter and over a -37 dBFS hum, the pipeline's word error less
//   bare pocketsphinx's in points beside the goal of 1.
// - Drift: ten minutes of phrases, how far the finals' starts move off the
//   speech from the first minute to the last, beside the goal of 50 ms.
// - Source offset: clicks that both sources hear from one render of the
//   speakers (through a private sound server: the microphone a 16 or 48 kHz
//   input remapped from the speakers' monitor, the computer audio the
//   monitor itself), each source's record stream placing them as capture
//   does; "offsetMs" the mean distance between the two placements of a
//   click, "worstMs" the largest, beside the goal of 50 ms.

#include <benchmark/benchmark.h>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "adapters/audio/PulseAudioConnection.hpp"
#include "adapters/audio/FragmentClock.hpp"
#include "adapters/audio/PulseRecordStream.hpp"
#include "adapters/audio/RealtimeSystemAudioHandoff.hpp"
#include "support/audio/PulseAudioTestServer.hpp"
#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "support/audio/WordErrorRate.hpp"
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

const char* const spokenText = "hello world this is a test of the meeting recorder please send the quarterly report "
                                "to the team the budget review starts at nine tomorrow";

std::vector<float> wav16k(const char* path) {
    std::ifstream in(path, std::ios::binary);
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

// A quiet room: a minute of white noise at -60 dBFS RMS, the same every run.
std::vector<float> quiet16k() {
    std::vector<float> samples(60 * 16000);
    std::uint32_t state = 12345;
    for (float& s : samples) {
        state = state * 1664525u + 1013904223u;
        // Uniform in [-a, a] has RMS a / sqrt(3).
        s = (static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.001f * 1.7320508f;
    }
    return samples;
}

// The samples as the computer-audio path delivers them: 48 kHz stereo packets.
std::vector<std::vector<std::vector<float>>> packets48k(const std::vector<float>& mono16k) {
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

struct Decoded {
    double cpuSeconds = 0;  // the whole run, the decoder's creation included
    double loadSeconds = 0; // the decoder's creation alone (the model's load, once a meeting)
    std::string text;
};

// One source's whole path, on the calling thread.
Decoded decodeWholePath(const std::vector<std::vector<std::vector<float>>>& packets) {
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto recognizer = PocketsphinxRecognizer::create({});
    Decoded decoded;
    decoded.loadSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    SpeechResampler resampler(48000.0, 16000.0);
    double t = 0;
    auto keep = [&](const std::vector<SpeechHypothesis>& hypotheses) {
        for (const auto& h : hypotheses) {
            if (!h.isFinal) continue;
            if (!decoded.text.empty()) decoded.text += ' ';
            decoded.text += h.text;
        }
    };
    for (const auto& p : packets) {
        auto out = resampler.process(p, t);
        t += static_cast<double>(p.front().size()) / 48000.0;
        keep(recognizer->feed(out.samples.data(), out.samples.size(), out.startSeconds));
    }
    auto tail = resampler.flush();
    keep(recognizer->feed(tail.samples.data(), tail.samples.size(), tail.startSeconds));
    keep(recognizer->endOfInput());
    recognizer.reset();
    decoded.cpuSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    return decoded;
}

// Bare pocketsphinx with its defaults (its own silence removal), on the
// calling thread. Decoders are made one at a time (the library's log handle).
std::mutex bareLifecycle;

Decoded decodeBare(const std::vector<float>& mono16k) {
    std::vector<short> pcm(mono16k.size());
    for (std::size_t i = 0; i < mono16k.size(); ++i)
        pcm[i] = static_cast<short>(std::lrint(std::clamp(mono16k[i], -1.0f, 1.0f) * 32767.0f));
    const std::string dir = PocketsphinxRecognizer::defaultModelDirectory().string();
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    {
        std::lock_guard lock(bareLifecycle);
        err_set_logfp(nullptr);
        config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (dir + "/en-us").c_str(), "-lm",
                             (dir + "/en-us.lm.bin").c_str(), "-dict", (dir + "/cmudict-en-us.dict").c_str(),
                             "-samprate", "16000", nullptr);
        ps = ps_init(config);
    }
    const double loaded = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    ps_start_utt(ps);
    for (std::size_t at = 0; at < pcm.size(); at += 1600)
        ps_process_raw(ps, pcm.data() + at, std::min<std::size_t>(1600, pcm.size() - at), FALSE, FALSE);
    ps_end_utt(ps);
    Decoded decoded;
    if (const char* hyp = ps_get_hyp(ps, nullptr)) decoded.text = hyp;
    {
        std::lock_guard lock(bareLifecycle);
        ps_free(ps);
        cmd_ln_free_r(config);
    }
    decoded.cpuSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    decoded.loadSeconds = loaded - start;
    return decoded;
}

// The words of a text, lower case, without punctuation.
std::vector<std::string> wordsOf(const std::string& text) {
    std::string plain;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        plain += std::isalpha(u) || c == '\'' ? static_cast<char>(std::tolower(u)) : ' ';
    }
    std::istringstream in(plain);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Word error rate: word-level edit distance over the reference's length.
double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
    return speech::wordErrorRate(wordsOf(reference), wordsOf(hypothesis));
}

// One source on `samples`: the pipeline beside bare pocketsphinx.
void recognizerFigures(benchmark::State& state, const std::vector<float>& samples, const char* reference) {
    const auto packets = packets48k(samples);
    const double audio = static_cast<double>(samples.size()) / 16000.0;
    double pipeline = 0, bare = 0, pipelineLoad = 0, bareLoad = 0;
    Decoded lastPipeline, lastBare;
    for (auto _ : state) {
        lastPipeline = decodeWholePath(packets);
        lastBare = decodeBare(samples);
        pipeline += lastPipeline.cpuSeconds;
        bare += lastBare.cpuSeconds;
        pipelineLoad += lastPipeline.loadSeconds;
        bareLoad += lastBare.loadSeconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pipeline"] = pipeline / n / audio;
    state.counters["bare"] = bare / n / audio;
    state.counters["xBare"] = bare > 0 ? pipeline / bare : 0;
    // The model's load is paid once a meeting, not per audio second: the
    // rates without it are what an hour of recording costs.
    state.counters["pipelineNoLoad"] = (pipeline - pipelineLoad) / n / audio;
    state.counters["bareNoLoad"] = (bare - bareLoad) / n / audio;
    state.counters["loadSeconds"] = pipelineLoad / n;
    if (reference != nullptr) {
        state.counters["werPipeline"] = wordErrorRate(reference, lastPipeline.text);
        state.counters["werBare"] = wordErrorRate(reference, lastBare.text);
    }
}

// The run-on talk's text: the three phrases, 24 times over.
std::string runOnText() {
    std::string text;
    for (int i = 0; i < 24; ++i) {
        if (!text.empty()) text += ' ';
        text += spokenText;
    }
    return text;
}

std::string textOf(const char* path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void BM_RecognizerSpeech(benchmark::State& state) {
    recognizerFigures(state, wav16k(NIMBRA_SPEECH_CLIP), spokenText);
}
BENCHMARK(BM_RecognizerSpeech)->Name("Recognizer/oneSource/speech")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecognizerMeeting(benchmark::State& state) {
    recognizerFigures(state, wav16k(NIMBRA_SPEECH_MEETING), textOf(NIMBRA_SPEECH_MEETING_TEXT).c_str());
}
BENCHMARK(BM_RecognizerMeeting)->Name("Recognizer/oneSource/meeting")->Unit(benchmark::kMillisecond)->Iterations(1);

std::string fixture(const char* name) { return std::string(NIMBRA_SPEECH_FIXTURES) + "/" + name; }

// The pipeline's word error against bare pocketsphinx's on the same three
// minutes of meeting, in points ("pointsOverBare", negative when the
// pipeline does better; goal: at most 1).
void wordErrorAgainstBare(benchmark::State& state, const char* wav) {
    const auto samples = wav16k(fixture(wav).c_str());
    const std::string reference = textOf(NIMBRA_SPEECH_MEETING_TEXT);
    const auto packets = packets48k(samples);
    double pipeline = 0;
    double bare = 0;
    for (auto _ : state) {
        pipeline = wordErrorRate(reference, decodeWholePath(packets).text);
        bare = wordErrorRate(reference, decodeBare(samples).text);
    }
    state.counters["werPipeline"] = pipeline;
    state.counters["werBare"] = bare;
    state.counters["pointsOverBare"] = (pipeline - bare) * 100.0;
    state.counters["goalPoints"] = 1.0;
}

void BM_WordErrorClear(benchmark::State& state) { wordErrorAgainstBare(state, "meeting.wav"); }
BENCHMARK(BM_WordErrorClear)->Name("Recognizer/wordErrorAgainstBare/clear")->Unit(benchmark::kSecond)->Iterations(1);
void BM_WordErrorFast(benchmark::State& state) { wordErrorAgainstBare(state, "meetingFast.wav"); }
BENCHMARK(BM_WordErrorFast)->Name("Recognizer/wordErrorAgainstBare/fast")->Unit(benchmark::kSecond)->Iterations(1);
void BM_WordErrorQuiet(benchmark::State& state) { wordErrorAgainstBare(state, "meetingQuiet.wav"); }
BENCHMARK(BM_WordErrorQuiet)->Name("Recognizer/wordErrorAgainstBare/quiet")->Unit(benchmark::kSecond)->Iterations(1);
void BM_WordErrorHum(benchmark::State& state) { wordErrorAgainstBare(state, "meetingOverHum.wav"); }
BENCHMARK(BM_WordErrorHum)->Name("Recognizer/wordErrorAgainstBare/hum")->Unit(benchmark::kSecond)->Iterations(1);

// Ten minutes of the three phrases in turn, 0.33 to 1.67 s of quiet apart,
// each its own utterance, through the general model. Each final's start is
// compared with where its phrase's speech starts (0.3 s into the fixture):
// "driftMs" is how much further off the finals of the last minute are than
// those of the first (goal: at most 50), "worstOffMs" the farthest any is.
void BM_RecognizerDrift(benchmark::State& state) {
    const std::vector<float> phrases[] = {wav16k(fixture("phraseA.wav").c_str()),
                                          wav16k(fixture("phraseB.wav").c_str()),
                                          wav16k(fixture("phraseC.wav").c_str())};
    std::vector<float> audio;
    std::vector<double> speechStarts;
    for (std::size_t k = 0; audio.size() < 600 * 16000; ++k) {
        audio.resize(audio.size() + 16000 * (1 + (k * 7) % 5) / 3, 0.0f);
        speechStarts.push_back(static_cast<double>(audio.size()) / 16000.0 + 0.3);
        audio.insert(audio.end(), phrases[k % 3].begin(), phrases[k % 3].end());
    }
    const double length = static_cast<double>(audio.size()) / 16000.0;
    std::vector<double> starts;
    for (auto _ : state) {
        starts.clear();
        auto recognizer = PocketsphinxRecognizer::create({});
        auto keep = [&](const std::vector<SpeechHypothesis>& hypotheses) {
            for (const auto& h : hypotheses)
                if (h.isFinal) starts.push_back(h.startSeconds);
        };
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            keep(recognizer->feed(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at), at / 16000.0));
        keep(recognizer->endOfInput());
    }
    double worst = 0;
    double first = 0, last = 0;
    int inFirst = 0, inLast = 0;
    for (const double start : starts) {
        // The phrase whose speech starts nearest.
        const auto nearest = std::min_element(speechStarts.begin(), speechStarts.end(), [&](double a, double b) {
            return std::fabs(a - start) < std::fabs(b - start);
        });
        const double off = start - *nearest;
        worst = std::max(worst, std::fabs(off));
        if (*nearest < 60.0) {
            first += off;
            ++inFirst;
        } else if (*nearest > length - 60.0) {
            last += off;
            ++inLast;
        }
    }
    const double drift = inFirst > 0 && inLast > 0 ? last / inLast - first / inFirst : 0;
    state.counters["utterances"] = static_cast<double>(speechStarts.size());
    state.counters["finals"] = static_cast<double>(starts.size());
    state.counters["driftMs"] = std::fabs(drift) * 1000.0;
    state.counters["worstOffMs"] = worst * 1000.0;
    state.counters["goalMs"] = 50.0;
}
BENCHMARK(BM_RecognizerDrift)->Name("Recognizer/drift/tenMinutes")->Unit(benchmark::kSecond)->Iterations(1);

void BM_RecognizerRunOnTalk(benchmark::State& state) {
    recognizerFigures(state, wav16k(NIMBRA_SPEECH_CONTINUOUS), runOnText().c_str());
}
BENCHMARK(BM_RecognizerRunOnTalk)->Name("Recognizer/oneSource/runOnTalk")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RecognizerSilence(benchmark::State& state) { recognizerFigures(state, quiet16k(), nullptr); }
BENCHMARK(BM_RecognizerSilence)->Name("Recognizer/oneSource/silence")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecognizerSpeechOverHum(benchmark::State& state) {
    recognizerFigures(state, wav16k(NIMBRA_SPEECH_CLIP_OVER_HUM), spokenText);
}
BENCHMARK(BM_RecognizerSpeechOverHum)
    ->Name("Recognizer/oneSource/speechOverHum")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Both sources at once, each on its own thread: "pipeline" and "bare" are
// the CPU of both together per audio second (a share of one core).
void bothSourcesFigures(benchmark::State& state, const std::vector<float>& samples) {
    const auto packets = packets48k(samples);
    const double audio = static_cast<double>(samples.size()) / 16000.0;
    double pipeline = 0, bare = 0, pipelineLoad = 0, bareLoad = 0;
    for (auto _ : state) {
        Decoded a, b, c, d;
        std::thread first([&] { a = decodeWholePath(packets); });
        std::thread second([&] { b = decodeWholePath(packets); });
        first.join();
        second.join();
        std::thread third([&] { c = decodeBare(samples); });
        std::thread fourth([&] { d = decodeBare(samples); });
        third.join();
        fourth.join();
        pipeline += a.cpuSeconds + b.cpuSeconds;
        bare += c.cpuSeconds + d.cpuSeconds;
        pipelineLoad += a.loadSeconds + b.loadSeconds;
        bareLoad += c.loadSeconds + d.loadSeconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pipeline"] = pipeline / n / audio;
    state.counters["bare"] = bare / n / audio;
    state.counters["xBare"] = bare > 0 ? pipeline / bare : 0;
    state.counters["pipelineNoLoad"] = (pipeline - pipelineLoad) / n / audio;
    state.counters["bareNoLoad"] = (bare - bareLoad) / n / audio;
}

void BM_RecognizerBothSources(benchmark::State& state) { bothSourcesFigures(state, wav16k(NIMBRA_SPEECH_CLIP)); }
BENCHMARK(BM_RecognizerBothSources)
    ->Name("Recognizer/bothSources/speech")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_RecognizerBothSourcesMeeting(benchmark::State& state) {
    bothSourcesFigures(state, wav16k(NIMBRA_SPEECH_MEETING));
}
BENCHMARK(BM_RecognizerBothSourcesMeeting)
    ->Name("Recognizer/bothSources/meeting")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A 48 kHz stereo WAV of `clicks` 4 ms 2 kHz bursts, 0.4 s apart after half
// a second of quiet, and half a second of quiet after the last.
std::filesystem::path writeClicks(const std::filesystem::path& directory, int clicks) {
    constexpr std::uint32_t rate = 48000;
    std::vector<std::int16_t> samples;
    const auto frames = static_cast<std::uint32_t>(rate * (0.5 + 0.4 * clicks + 0.5));
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate - 0.5;
        const double inClick = t >= 0 ? std::fmod(t, 0.4) : -1;
        const bool loud = t >= 0 && t < 0.4 * clicks && inClick < 0.004;
        const double v = loud ? 0.8 * std::sin(2 * 3.14159265358979 * 2000 * inClick) : 0.0;
        const auto s16 = static_cast<std::int16_t>(std::lrint(v * 32767));
        samples.push_back(s16);
        samples.push_back(s16);
    }
    const std::filesystem::path path = directory / "clicks.wav";
    std::ofstream out(path, std::ios::binary);
    const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(2);
    put32(rate);
    put32(rate * 4);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
    return path;
}

// The host times, in seconds, where one record stream placed the starts of
// the clicks it heard (a loud sample after 0.2 s of quiet).
struct ClickPlaces {
    std::mutex mutex;
    double rate = 0;
    double lastLoud = -1;
    std::vector<double> clicks;

    static void onFragment(void* context, const float* samples, std::uint32_t frames, std::uint8_t channels,
                           std::uint64_t hostTime) {
        auto* self = static_cast<ClickPlaces*>(context);
        std::lock_guard lock(self->mutex);
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (std::fabs(samples[std::size_t{i} * channels]) <= 0.2f) continue;
            const double t = static_cast<double>(hostTime) / 1e9 + static_cast<double>(i) / self->rate;
            if (self->lastLoud < 0 || t - self->lastLoud > 0.2) self->clicks.push_back(t);
            self->lastLoud = t;
        }
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return clicks.size();
    }
};

void BM_SourceOffset(benchmark::State& state) {
    const auto micRate = static_cast<std::uint32_t>(state.range(0));
    if (auto reason = nimbra::testing::PulseAudioTestServer::unavailableReason()) {
        state.SkipWithError(reason->c_str());
        return;
    }
    constexpr int clicks = 10;
    auto server = nimbra::testing::PulseAudioTestServer::start();
    const std::string heard = "heard" + std::to_string(micRate);
    server->pactl({"load-module", "module-remap-source", "source_name=" + heard, "master=speakers.monitor",
                   "rate=" + std::to_string(micRate), "channels=1", "channel_map=mono"});
    const auto directory = std::filesystem::temp_directory_path() / ("nimbra-offset-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto wav = writeClicks(directory, clicks);
    std::vector<double> offsets;
    for (auto _ : state) {
        auto connection = PulseAudioConnection::connect({.serverAddress = server->address()});
        const std::optional<PulseDeviceInfo> speakers = connection->sink("speakers");
        if (!speakers) {
            state.SkipWithError("no speakers");
            break;
        }
        ClickPlaces microphone;
        microphone.rate = micRate;
        ClickPlaces computer;
        computer.rate = speakers->sampleRate;
        // The options capture gives each stream.
        PulseRecordStream micStream(connection, {heard, micRate, 1, 2048, "Nimbra microphone", std::nullopt},
                                    &ClickPlaces::onFragment, &microphone, nullptr);
        PulseRecordStream computerStream(
            connection, {speakers->monitorSourceName, speakers->sampleRate, 2, 2048, "Nimbra computer audio", speakers->index},
            &ClickPlaces::onFragment, &computer, nullptr);
        // Both streams settle before the first click.
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + FragmentClock::settlingNanoseconds / 1'000'000));
        server->play(wav, "speakers");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((microphone.count() < clicks || computer.count() < clicks) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        micStream.stop();
        computerStream.stop();
        std::lock_guard micLock(microphone.mutex);
        std::lock_guard computerLock(computer.mutex);
        for (std::size_t i = 0; i < std::min(microphone.clicks.size(), computer.clicks.size()); ++i)
            offsets.push_back(std::fabs(microphone.clicks[i] - computer.clicks[i]));
    }
    std::filesystem::remove_all(directory);
    double sum = 0, worst = 0;
    for (double offset : offsets) {
        sum += offset;
        worst = std::max(worst, offset);
    }
    state.counters["clicks"] = static_cast<double>(offsets.size());
    state.counters["offsetMs"] = offsets.empty() ? 0 : sum / static_cast<double>(offsets.size()) * 1000.0;
    state.counters["worstMs"] = worst * 1000.0;
    state.counters["goalMs"] = 50.0;
}
BENCHMARK(BM_SourceOffset)->Name("Capture/sourceOffset/mic16kHz")->Arg(16000)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SourceOffset)->Name("Capture/sourceOffset/mic48kHz")->Arg(48000)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();

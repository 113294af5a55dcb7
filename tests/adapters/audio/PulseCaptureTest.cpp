// Microphone and computer-audio streams against a private sound server,
// recognised with the phrase grammar.

#include "adapters/audio/FragmentClock.hpp"
#include "adapters/audio/PulseMicrophoneStream.hpp"
#include "adapters/audio/PulseSystemAudioStream.hpp"
#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "adapters/speech/SpeechResampler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "foundation/async/AsyncTestSupport.hpp"
#include "support/AllocationCounter.hpp"
#include "support/audio/PulseAudioTestServer.hpp"

namespace nimbra::pulsecapturetest {
namespace {

using testing::speechFixture;

// Everything one mailbox delivered, read on the pumped executor.
struct Collected {
    std::vector<AudioPacket> packets;
    std::optional<AudioMailboxFailure> failure;
    bool ended = false;
};

boost::asio::awaitable<void> collect(std::shared_ptr<AudioMailbox> mailbox, std::shared_ptr<Collected> into) {
    while (auto event = co_await mailbox->next()) {
        if (auto* packet = std::get_if<AudioPacket>(&*event)) {
            into->packets.push_back(std::move(*packet));
        } else {
            into->failure = std::get<AudioMailboxFailure>(*event);
        }
    }
    into->ended = true;
}

// The finals the grammar recogniser hears in the packets, in seconds on the
// meeting timeline.
std::vector<SpeechHypothesis> recognise(const std::vector<AudioPacket>& packets) {
    PocketsphinxRecognizer::Options options;
    options.grammar = speechFixture("phrases.gram");
    auto recognizer = PocketsphinxRecognizer::create(options);
    std::vector<SpeechHypothesis> finals;
    auto keep = [&](std::vector<SpeechHypothesis> hs) {
        for (auto& h : hs)
            if (h.isFinal) finals.push_back(std::move(h));
    };
    if (packets.empty()) return finals;
    SpeechResampler resampler(packets.front().sampleRate, 16000.0);
    for (const auto& p : packets) {
        auto out = resampler.process(p.samples, p.startMicroseconds / 1e6);
        keep(recognizer->feed(out.samples.data(), out.samples.size(), out.startSeconds));
    }
    auto tail = resampler.flush();
    keep(recognizer->feed(tail.samples.data(), tail.samples.size(), tail.startSeconds));
    keep(recognizer->endOfInput());
    return finals;
}

// Both sources of one capture: the microphone (default source) and the
// computer audio (default sink's monitor through the ring and its drain).
struct LiveCapture {
    std::shared_ptr<PulseAudioConnection> connection;
    CaptureClock clock{hostSecondsNow(), 0};
    std::shared_ptr<AudioMailbox> micMailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    std::shared_ptr<AudioMailbox> systemMailbox =
        std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    std::shared_ptr<NativeCallbackDrain> micDrain = std::make_shared<NativeCallbackDrain>();
    std::shared_ptr<NativeCallbackDrain> notifications = std::make_shared<NativeCallbackDrain>();
    std::shared_ptr<NativeCallbackDrain> consumer = std::make_shared<NativeCallbackDrain>();
    std::shared_ptr<RealtimeSystemAudioHandoff> handoff;
    std::unique_ptr<PulseMicrophoneStream> microphone;
    std::unique_ptr<PulseSystemAudioStream> system;
    std::unique_ptr<RealtimeDrainTimer> timer;
    std::atomic<int> configurationChanges{0};
    std::shared_ptr<Collected> mic = std::make_shared<Collected>();
    std::shared_ptr<Collected> computer = std::make_shared<Collected>();

    LiveCapture(ManualMainExecutor& main, const std::string& address, bool withMicrophone = true) {
        connection = PulseAudioConnection::connect({.serverAddress = address});
        if (withMicrophone) {
            const std::optional<PulseDeviceInfo> input = PulseMicrophoneStream::chooseInput(*connection);
            if (!input) throw PulseAudioError("no microphone");
            microphone = std::make_unique<PulseMicrophoneStream>(connection, *input, micMailbox, clock, micDrain,
                                                                 [this] { configurationChanges.fetch_add(1); });
        }
        SystemAudioTap tap = PulseSystemAudioStream::resolveDefaultTap(*connection);
        handoff = std::make_shared<RealtimeSystemAudioHandoff>(tap.format(), clock, systemMailbox);
        system = std::make_unique<PulseSystemAudioStream>(connection, tap, handoff, notifications);
        timer = std::make_unique<RealtimeDrainTimer>(handoff, consumer);
        boost::asio::co_spawn(main.executor(), collect(micMailbox, mic), boost::asio::detached);
        boost::asio::co_spawn(main.executor(), collect(systemMailbox, computer), boost::asio::detached);
    }

    // Teardown in the order a real stop uses: no more buffers, no more
    // callbacks, one last drain, then the ends of the streams.
    void stop() {
        handoff->closeRing();
        micDrain->closeAdmission();
        notifications->closeAdmission();
        if (microphone) microphone->stop();
        system->stop();
        timer->cancel();
        handoff->drainNow();
        micMailbox->finish(std::nullopt);
        systemMailbox->finish(std::nullopt);
        EXPECT_TRUE(handoff->release());
    }
};

double now() { return hostSecondsNow(); }

TEST(PulseCaptureTest, EachSourceHearsItsOwnPhraseInItsPlayWindow) {
    NIMBRA_START_SOUND_SERVER(server);
    ManualMainExecutor main;
    LiveCapture capture(main, server->address());
    // Playing before both recording streams exist would go unheard.
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    const double before = now();
    server->playInBackground(speechFixture("phraseA.wav"), "speakers");
    server->playInBackground(speechFixture("phraseB.wav"), "micsink");
    ASSERT_TRUE(main.runUntil([&] { return server->playersFinished(); }, std::chrono::seconds(20)));
    ASSERT_EQ(server->playerFailures(), "");
    main.runUntil([] { return false; }, std::chrono::milliseconds(300)); // the monitor's latency
    const double after = now();
    capture.stop();
    ASSERT_TRUE(main.runUntil([&] { return capture.mic->ended && capture.computer->ended; }));
    EXPECT_FALSE(capture.mic->failure);
    EXPECT_FALSE(capture.computer->failure);
    EXPECT_EQ(capture.configurationChanges.load(), 0);

    auto computerFinals = recognise(capture.computer->packets);
    auto micFinals = recognise(capture.mic->packets);
    ASSERT_EQ(computerFinals.size(), 1u);
    ASSERT_EQ(micFinals.size(), 1u);
    EXPECT_EQ(computerFinals[0].text, "hello world this is a test of the meeting recorder");
    EXPECT_EQ(micFinals[0].text, "please send the quarterly report to the team");
    for (const auto& f : {computerFinals[0], micFinals[0]}) {
        EXPECT_GE(f.startSeconds, before - capture.clock.hostStartSeconds) << f.text;
        EXPECT_LE(f.endSeconds, after - capture.clock.hostStartSeconds) << f.text;
    }
    // Computer audio arrives as 48 kHz stereo, the microphone at its source's rate.
    ASSERT_FALSE(capture.computer->packets.empty());
    EXPECT_EQ(capture.computer->packets.front().samples.size(), 2u);
    EXPECT_EQ(capture.computer->packets.front().sampleRate, 48000.0);
    EXPECT_EQ(capture.mic->packets.front().sampleRate, 16000.0);
    // Packets never go back in time.
    for (std::size_t i = 1; i < capture.computer->packets.size(); ++i)
        ASSERT_GE(capture.computer->packets[i].startMicroseconds, capture.computer->packets[i - 1].startMicroseconds);
}

std::atomic<std::uint64_t> liveCallbackAllocations{0};
std::atomic<std::uint64_t> liveCallbacks{0};
thread_local std::uint64_t callbackStartCount = 0;

void probe(bool entering) {
    if (entering) {
        callbackStartCount = testing::countedAllocationsOnThisThread();
        testing::armAllocationCountingOnThisThread();
    } else {
        testing::disarmAllocationCountingOnThisThread();
        liveCallbackAllocations += testing::countedAllocationsOnThisThread() - callbackStartCount;
        ++liveCallbacks;
    }
}

TEST(PulseCaptureTest, TheComputerAudioReadCallbackAllocatesNothing) {
    NIMBRA_START_SOUND_SERVER(server);
    ManualMainExecutor main;
    LiveCapture capture(main, server->address(), false);
    PulseRecordStream::readCallbackProbeForTesting = &probe;
    // A null sink with nothing playing delivers its monitor in long blocks;
    // a player keeps the callbacks coming.
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 1; }, std::chrono::seconds(10)));
    server->playInBackground(speechFixture("phraseC.wav"), "speakers");
    ASSERT_TRUE(main.runUntil([&] { return server->playersFinished(); }, std::chrono::seconds(20)));
    ASSERT_EQ(server->playerFailures(), "");
    PulseRecordStream::readCallbackProbeForTesting = nullptr;
    capture.stop();
    ASSERT_TRUE(main.runUntil([&] { return capture.computer->ended; }));
    EXPECT_GT(liveCallbacks.load(), 5u);
    EXPECT_FALSE(capture.computer->packets.empty());
    EXPECT_EQ(liveCallbackAllocations.load(), 0u);
}

TEST(PulseCaptureTest, ServerChangesEndTheComputerAudioOrRestartTheMicrophone) {
    NIMBRA_START_SOUND_SERVER(server);
    struct Row {
        const char* name;
        std::function<void(testing::PulseAudioTestServer&)> change;
        std::optional<AudioMailboxFailure> computer;
        bool microphoneChange;
        std::optional<AudioMailboxFailure> microphone{};
    };
    const Row rows[] = {
        {"unload the speakers", [](auto& s) { s.unloadSink("speakers"); }, AudioMailboxFailure::sourceStopped(), false},
        {"change the default sink", [](auto& s) { s.setDefaultSink("micsink"); }, AudioMailboxFailure::sourceStopped(),
         false},
        {"change the default source", [](auto& s) { s.setDefaultSource("speakers.monitor"); }, std::nullopt, true},
        // A lost server cannot serve a restart: the microphone ends with its own failure.
        {"kill the daemon", [](auto& s) { s.kill(); }, AudioMailboxFailure::sourceStopped(), false,
         AudioMailboxFailure::sourceStopped()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!server->isRunning()) server->restart();
        // Back to the starting layout.
        server->pactl({"load-module", "module-null-sink", "sink_name=speakers", "rate=48000", "channels=2"});
        server->setDefaultSink("speakers");
        server->setDefaultSource("mic");
        ManualMainExecutor main;
        LiveCapture capture(main, server->address());
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        row.change(*server);
        if (row.computer) {
            EXPECT_TRUE(main.runUntil([&] { return capture.computer->ended; }, std::chrono::seconds(5)));
            EXPECT_EQ(capture.computer->failure, row.computer);
        }
        if (row.microphone) {
            EXPECT_TRUE(main.runUntil([&] { return capture.mic->ended; }, std::chrono::seconds(5)));
            EXPECT_EQ(capture.mic->failure, row.microphone);
        }
        if (row.microphoneChange) {
            EXPECT_TRUE(main.runUntil([&] { return capture.configurationChanges.load() > 0; }, std::chrono::seconds(5)));
        }
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(capture.configurationChanges.load(), row.microphoneChange ? 1 : 0);
        capture.stop();
        EXPECT_TRUE(main.runUntil([&] { return capture.mic->ended && capture.computer->ended; }));
        if (!row.computer) {
            EXPECT_FALSE(capture.computer->failure);
        }
    }
    // After a restart of the daemon a new connection records again.
    server->restart();
    ManualMainExecutor main;
    LiveCapture capture(main, server->address(), false);
    main.runUntil([&] { return !capture.computer->packets.empty(); }, std::chrono::seconds(5));
    EXPECT_FALSE(capture.computer->packets.empty());
    capture.stop();
    main.runUntil([&] { return capture.computer->ended; });
}

TEST(PulseCaptureTest, NoServerMeansConnectFails) {
    EXPECT_THROW(PulseAudioConnection::connect({.serverAddress = "unix:/nonexistent/nimbra/native",
                                                .connectTimeout = std::chrono::milliseconds(500)}),
                 PulseAudioError);
}

// A 48 kHz stereo WAV: half a second of quiet, a 4 ms 2 kHz burst, a second of quiet.
std::filesystem::path writeClick(const std::filesystem::path& directory) {
    constexpr std::uint32_t rate = 48000;
    std::vector<std::int16_t> samples;
    for (std::uint32_t i = 0; i < rate * 3 / 2; ++i) {
        const double t = static_cast<double>(i) / rate - 0.5;
        const double v = t >= 0 && t < 0.004 ? 0.8 * std::sin(2 * 3.14159265358979 * 2000 * t) : 0.0;
        const auto s16 = static_cast<std::int16_t>(std::lrint(v * 32767));
        samples.push_back(s16);
        samples.push_back(s16);
    }
    const std::filesystem::path path = directory / "click.wav";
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

// Where the first loud sample after `after` was placed, in seconds.
std::optional<double> clickAt(const std::vector<AudioPacket>& packets, double after) {
    for (const auto& p : packets) {
        for (std::size_t i = 0; i < p.frameCount(); ++i) {
            const double t = p.startMicroseconds / 1e6 + static_cast<double>(i) / p.sampleRate;
            if (t > after && std::fabs(p.samples[0][i]) > 0.2) return t;
        }
    }
    return std::nullopt;
}

// The microphone is the speakers' own output remapped (16 kHz mono, its own
// stream and fragments): both sources hear each click from one render of
// the sink. The computer audio comes from the sink's monitor, which gets
// every block as the sink renders it, ahead of playback by up to the sink's
// latency; placed as if heard when handed over, each click landed 42 ms
// before the microphone's, run after run.
TEST(PulseCaptureTest, AClickBothSourcesHearIsPlacedTogether) {
    NIMBRA_START_SOUND_SERVER(server);
    ASSERT_TRUE(server->pactl({"load-module", "module-remap-source", "source_name=heard", "master=speakers.monitor",
                               "rate=16000", "channels=1", "channel_map=mono"}));
    server->setDefaultSource("heard");
    const auto directory = std::filesystem::temp_directory_path() / ("nimbra-click-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path click = writeClick(directory);
    ManualMainExecutor main;
    LiveCapture capture(main, server->address());
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    // Both streams settle first (see the clock's own tests for its start).
    main.runUntil([] { return false; }, std::chrono::milliseconds(500 + FragmentClock::settlingNanoseconds / 1'000'000));
    constexpr int clicks = 4;
    for (int i = 0; i < clicks; ++i) {
        server->play(click, "speakers");
        main.runUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    main.runUntil([] { return false; }, std::chrono::milliseconds(500));
    capture.stop();
    std::filesystem::remove_all(directory);
    ASSERT_TRUE(main.runUntil([&] { return capture.mic->ended && capture.computer->ended; }));
    double after = 0;
    for (int i = 0; i < clicks; ++i) {
        const auto microphone = clickAt(capture.mic->packets, after);
        const auto computer = clickAt(capture.computer->packets, after);
        ASSERT_TRUE(microphone && computer) << "click " << i << " was not heard by both";
        EXPECT_LE(std::fabs(*microphone - *computer), 0.015)
            << "click " << i << ": microphone " << *microphone << " s, computer " << *computer << " s";
        after = std::max(*microphone, *computer) + 0.5;
    }
}

// What one record stream handed on: each piece's host time and samples
// (mono), written on its connection's main loop thread.
struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::vector<float>>> pieces;

    static void onFragment(void* context, const float* samples, std::uint32_t frames, std::uint8_t channels,
                           std::uint64_t hostTime) {
        auto* self = static_cast<Recorded*>(context);
        std::vector<float> mono(frames);
        for (std::uint32_t i = 0; i < frames; ++i) mono[i] = samples[std::size_t{i} * channels];
        std::lock_guard lock(self->mutex);
        self->pieces.emplace_back(hostTime, std::move(mono));
    }
    // The host time, in seconds, of the first loud sample.
    std::optional<double> click(double rate) {
        std::lock_guard lock(mutex);
        for (const auto& [start, samples] : pieces)
            for (std::size_t i = 0; i < samples.size(); ++i)
                if (std::fabs(samples[i]) > 0.2) return start / 1e9 + static_cast<double>(i) / rate;
        return std::nullopt;
    }
    // Where the handed-on audio ends, in seconds.
    double end(double rate) {
        std::lock_guard lock(mutex);
        if (pieces.empty()) return 0;
        return pieces.back().first / 1e9 + static_cast<double>(pieces.back().second.size()) / rate;
    }
};

// A capture whose stream's first reads run late (its connection's thread
// held up, as on a loaded machine, while the user already speaks): the audio
// of that time reaches the client in a burst, each read seeing only the
// fragment in hand. Capture after capture, that first audio must be kept, on
// time (against a second stream on its own connection that kept up) and
// with no hole after it.
TEST(PulseCaptureTest, AStreamWhoseFirstReadsRunLateKeepsItsFirstAudio) {
    NIMBRA_START_SOUND_SERVER(server);
    const auto directory = std::filesystem::temp_directory_path() / ("nimbra-late-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path click = writeClick(directory);
    constexpr double rate = 16000; // the test server's microphone
    const PulseRecordStream::Options options{"mic", 16000, 1, 2048, "Nimbra test", std::nullopt};
    auto keptUp = PulseAudioConnection::connect({.serverAddress = server->address()});
    for (int capture = 0; capture < 3; ++capture) {
        SCOPED_TRACE(capture);
        auto late = PulseAudioConnection::connect({.serverAddress = server->address()});
        Recorded lateAudio;
        Recorded reference;
        PulseRecordStream referenceStream(keptUp, options, &Recorded::onFragment, &reference, nullptr);
        PulseRecordStream lateStream(late, options, &Recorded::onFragment, &lateAudio, nullptr);
        const double started = hostSecondsNow();
        {
            // The late stream's thread is held up until the click was heard.
            PulseMainloopLock holdUp(late->mainloop());
            server->playInBackground(click, "micsink");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!reference.click(rate) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::optional<double> heard = reference.click(rate);
        ASSERT_TRUE(heard) << "the stream that kept up never heard the click";
        // The late stream hands on its audio once its timing settled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (lateAudio.end(rate) < *heard + 2.5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server->waitForPlayers();
        lateStream.stop();
        referenceStream.stop();
        ASSERT_EQ(server->playerFailures(), "");
        const std::optional<double> kept = lateAudio.click(rate);
        ASSERT_TRUE(kept) << "the late stream lost its first audio";
        EXPECT_LE(std::fabs(*kept - *heard), 0.05) << "late stream " << *kept - started << " s, kept up "
                                                   << *heard - started << " s after the start";
        std::lock_guard lock(lateAudio.mutex);
        ASSERT_FALSE(lateAudio.pieces.empty());
        EXPECT_LE(lateAudio.pieces.front().first / 1e9, *heard - 0.3) << "the audio before the click is kept too";
        for (std::size_t i = 1; i < lateAudio.pieces.size(); ++i) {
            const auto& [previous, samples] = lateAudio.pieces[i - 1];
            const double expected = previous / 1e9 + static_cast<double>(samples.size()) / rate;
            ASSERT_NEAR(lateAudio.pieces[i].first / 1e9, expected, 1e-6) << "a hole after piece " << i - 1;
        }
    }
    std::filesystem::remove_all(directory);
}

// A stop hands on the audio heard until it, though the server still has
// some of it on its way: a stream's fragments reach the client only whole,
// so a stop that did not wait for the last one would lose up to a fragment
// of the last words. Nothing heard after the stop is handed on, though the
// fragment that covers it goes on past it, and a stream that records on
// after a hand-on delivers more. Both ways a stop comes: the stream's own
// stop, and the hand-on a computer-audio stop asks for before it closes its
// ring.
TEST(PulseCaptureTest, AStopHandsOnTheAudioHeardUntilIt) {
    NIMBRA_START_SOUND_SERVER(server);
    constexpr double rate = 16000; // the test server's microphone
    // One-second fragments: that much may be on its way at a stop.
    const PulseRecordStream::Options options{"mic", 16000, 1, 16000, "Nimbra test", std::nullopt};
    // A clock of heard time apart from the microphone (whose latency a
    // second stream on it would lower): the speakers' monitor.
    const PulseRecordStream::Options clockOptions{"speakers.monitor", 48000, 2, 2048, "Nimbra clock", std::nullopt};
    auto connection = PulseAudioConnection::connect({.serverAddress = server->address()});
    auto clockConnection = PulseAudioConnection::connect({.serverAddress = server->address()});
    for (const bool handOnFirst : {false, true}) {
        SCOPED_TRACE(handOnFirst ? "hand on, then stop" : "stop");
        Recorded recorded;
        Recorded heard;
        PulseRecordStream clock(clockConnection, clockOptions, &Recorded::onFragment, &heard, nullptr);
        PulseRecordStream stream(connection, options, &Recorded::onFragment, &recorded, nullptr);
        // Read with the main loop held, so no read callback is half done.
        const auto pieces = [&] {
            PulseMainloopLock lock(connection->mainloop());
            std::lock_guard recordedLock(recorded.mutex);
            return recorded.pieces.size();
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pieces() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The stream has settled. A fragment arrives; the stop comes once
        // 0.4 s more was heard, while the next fragment is still on its way.
        const std::size_t seen = pieces();
        ASSERT_GT(seen, 0u) << "the stream handed nothing on";
        while (pieces() == seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(pieces(), seen) << "no fragment after the first";
        const double lastEnd = recorded.end(rate);
        while (heard.end(48000) < lastEnd + 0.4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const CaptureStopPoint at = CaptureStopPoint::startingNow();
        const double stopped = hostSeconds(at.heardUntil);
        ASSERT_GE(heard.end(48000), lastEnd + 0.4) << "the clock stream heard nothing more";
        if (handOnFirst) {
            stream.handOnHeldNow(at);
        } else {
            stream.stop(at);
        }
        EXPECT_GE(recorded.end(rate), stopped - 0.02)
            << "the audio handed on ends " << stopped - recorded.end(rate) << " s before the stop";
        // A stream that records on until its stop has heard a fragment more
        // once the clock heard this much past the stop.
        while (handOnFirst && heard.end(48000) < stopped + 1.2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stream.stop();
        EXPECT_LE(recorded.end(rate), stopped + 1.0 / rate + 1e-6)
            << "audio heard " << recorded.end(rate) - stopped << " s after the stop was handed on";
        clock.stop();
    }
}

} // namespace
} // namespace nimbra::pulsecapturetest

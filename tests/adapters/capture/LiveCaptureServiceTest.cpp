// The capture service end to end against a private sound server and the
// local recogniser (phrase grammar): what the user hears is what the stream
// says, and every way a run ends leaves nothing running.

#include "adapters/capture/NativeMeetingCaptureService.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "CaptureTestFailures.hpp"
#include "adapters/audio/FragmentClock.hpp"
#include "adapters/audio/PulseAudioConnection.hpp"
#include "adapters/capture/NativeAudioCapture.hpp"
#include "adapters/speech/NativeLocalSpeechDriver.hpp"
#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "foundation/async/AsyncTestSupport.hpp"
#include "support/audio/PulseAudioTestServer.hpp"

namespace nimbra::livecaptureservicetest {
namespace {

using testing::speechFixture;
using testing::spawnRecorded;
using testing::messageOf;

const std::string phraseA = "hello world this is a test of the meeting recorder";
const std::string phraseB = "please send the quarterly report to the team";
const std::string phraseC = "the budget review starts at nine tomorrow";

struct Collected {
    std::mutex mutex;
    std::vector<CaptureEvent> events;
    bool ended = false;
    std::exception_ptr failure;
};

boost::asio::awaitable<void> collect(std::shared_ptr<CaptureEventStream> stream, std::shared_ptr<Collected> into) {
    std::exception_ptr failure;
    try {
        while (auto event = co_await stream->next()) {
            std::lock_guard lock(into->mutex);
            into->events.push_back(std::move(*event));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard lock(into->mutex);
    into->failure = failure;
    into->ended = true;
}

// An engine that fails on its first samples, or hangs at the end of input.
class TroubledRecognizer final : public SpeechRecognizer {
public:
    enum class Trouble { failsOnInput, hangsAtEnd };
    explicit TroubledRecognizer(Trouble trouble) : trouble_(trouble) {}
    double sampleRate() const override { return 16000; }
    std::vector<SpeechHypothesis> feed(const float*, std::size_t, double) override {
        if (trouble_ == Trouble::failsOnInput) throw SpeechRecognizerError("decoder failed");
        return {};
    }
    std::vector<SpeechHypothesis> endOfInput() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return {};
    }

private:
    Trouble trouble_;
};

// Hears when speech reaches a source of the server, on a connection of its
// own: on a loaded machine a player's audio reaches its sink a good while
// after the player connects, so a stop timed from the player's start may
// come before any word was heard.
class SpeechReaches {
public:
    SpeechReaches(const std::shared_ptr<PulseAudioConnection>& connection, const std::string& source)
        : connection_(connection) {
        PulseMainloopLock lock(connection_->mainloop());
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 16000, 1};
        stream_ = pa_stream_new(connection_->context(), "speech probe", &format, nullptr);
        if (stream_ == nullptr) throw std::runtime_error("no probe stream");
        pa_stream_set_read_callback(stream_, &SpeechReaches::onRead, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // The capture's own fragment: the probe must not lower the source's
        // latency below what the capture asks for.
        attributes.fragsize = 2048 * sizeof(float);
        if (pa_stream_connect_record(stream_, source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_unref(stream_);
            throw std::runtime_error("the probe could not record " + source);
        }
    }
    ~SpeechReaches() {
        PulseMainloopLock lock(connection_->mainloop());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    SpeechReaches(const SpeechReaches&) = delete;
    SpeechReaches& operator=(const SpeechReaches&) = delete;

    bool heard() const { return heard_.load(); }

private:
    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<SpeechReaches*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            const auto* samples = static_cast<const float*>(data);
            for (std::size_t i = 0; data != nullptr && i < bytes / sizeof(float); ++i)
                if (std::fabs(samples[i]) > 0.05f) self->heard_.store(true);
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<PulseAudioConnection> connection_;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> heard_{false};
};

class LiveCaptureServiceTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Whatever a test left running is stopped here: a run or a start
        // still going would keep the pool's threads waiting on the main
        // executor, and their join would never return.
        if (service) {
            auto stopped = spawnRecorded(main.executor(), service->stop());
            if (!main.runUntil([&] { return stopped->done.load(); }, std::chrono::seconds(30))) {
                ADD_FAILURE() << "The capture did not stop within 30 s at the end of the test.";
                pool.io().stop();
            }
        }
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    static SpeechRecognizerFactory grammar(const std::string& name = "phrases.gram") {
        return [name](bool) -> std::unique_ptr<SpeechRecognizer> {
            PocketsphinxRecognizer::Options options;
            options.grammar = speechFixture(name);
            return PocketsphinxRecognizer::create(options);
        };
    }

    void build(const std::string& address, double stopDeadline = 6.0, SpeechRecognizerFactory factory = grammar()) {
        auto runtime = NativeCaptureRuntimeDependencies::live(false, pool.executor(), address);
        runtime.speechDriver = [this, factory](std::string locale, std::shared_ptr<NativeCaptureWorkScope> resource) {
            return std::shared_ptr<LocalSpeechDriver>(
                NativeLocalSpeechDriver::make(pool.executor(), std::move(locale), std::move(resource), false, factory));
        };
        auto liveAudio = runtime.audioDriver;
        runtime.audioDriver = [this, address](CaptureClock clock, std::shared_ptr<NativeCaptureRunScope> run) {
            PulseAudioConnection::Settings settings;
            settings.serverAddress = address;
            settings.connectTimeout = std::chrono::milliseconds(1500);
            auto driver = NativeAudioCapture::make(pool.executor(), clock, std::move(run), settings, restartBudget);
            lastAudio = driver;
            return std::shared_ptr<NativeAudioCaptureDriver>(driver);
        };
        service = NativeMeetingCaptureService::make({main.executor(), pool.executor()},
                                                    NativeCapturePreparationDependencies::live(), gate, runtime,
                                                    stopDeadline, false, std::nullopt);
    }

    // Awaits an operation of the service. One that outlasts `operationLimit`
    // is not left running: the fixture cancels it by stopping the capture,
    // waits for both to end, and fails with the reason.
    template <class T>
    T await(boost::asio::awaitable<T> operation) {
        auto result = spawnRecorded(main.executor(), std::move(operation));
        if (!main.runUntil([&] { return result->done.load(); }, operationLimit)) {
            auto stopped = spawnRecorded(main.executor(), service->stop());
            const bool ended = main.runUntil([&] { return result->done.load() && stopped->done.load(); },
                                             std::chrono::seconds(30));
            const std::string reason = "The capture operation did not finish within " +
                                       std::to_string(operationLimit.count()) + " ms; it was cancelled and " +
                                       (ended ? "the capture stopped." : "the capture did not stop within 30 s.");
            ADD_FAILURE() << reason;
            throw std::runtime_error(reason);
        }
        return result->get();
    }
    template <class T>
    std::exception_ptr failureOf(boost::asio::awaitable<T> operation) {
        try {
            await(std::move(operation));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::shared_ptr<Collected> start(std::set<AudioSourceKind> sources = {AudioSourceKind::microphone,
                                                                          AudioSourceKind::systemAudio}) {
        generation = GenerationID::make();
        auto stream = std::make_shared<CaptureEventStream>(
            await(service->start(CaptureConfiguration{sources, "en-US", 8.0}, CaptureIdentity{session, generation, 0})));
        auto collected = std::make_shared<Collected>();
        boost::asio::co_spawn(main.executor(), collect(stream, collected), boost::asio::detached);
        return collected;
    }

    bool ended(const std::shared_ptr<Collected>& c, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return main.runUntil(
            [&] {
                std::lock_guard lock(c->mutex);
                return c->ended;
            },
            limit);
    }

    // A start succeeds again once the previous run has settled.
    bool settled() {
        return main.runUntil(
            [&] {
                try {
                    await(service->prepare(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 8.0}, {}));
                    return true;
                } catch (...) {
                    return false;
                }
            },
            std::chrono::seconds(10));
    }

    // Waits until the source's stream shows an update with this text.
    // Waits for the transcript; only a failing test waits the whole time.
    // Generous, because a sanitizer build on two busy cores decodes slower
    // than the audio plays and a phrase's final can come many seconds late.
    bool heard(const std::shared_ptr<Collected>& c, AudioSourceKind source, const std::string& text, bool isFinal) {
        return main.runUntil(
            [&] {
                std::lock_guard lock(c->mutex);
                for (const auto& e : c->events)
                    if (e.kind() == CaptureEvent::Kind::transcript && e.transcriptUpdate().source == source &&
                        e.transcriptUpdate().text == text && e.transcriptUpdate().isFinal == isFinal)
                        return true;
                return false;
            },
            std::chrono::seconds(120));
    }

    void pump(std::chrono::milliseconds duration) {
        main.runUntil([] { return false; }, duration);
    }

    ManualMainExecutor main;
    testing::ThreadPoolContext pool{3};
    // Generous: a sanitizer build's start loads the recognisers, which on a
    // loaded machine (load 50 and more) took longer than 30 s.
    std::chrono::milliseconds operationLimit = std::chrono::seconds(120);
    MicrophoneRestartPolicy::Budget restartBudget;
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    SessionID session = SessionID::make();
    GenerationID generation = GenerationID::make();
    std::shared_ptr<NativeMeetingCaptureService> service;
    std::shared_ptr<NativeAudioCapture> lastAudio;
};

std::vector<TranscriptUpdate> finals(const Collected& c, AudioSourceKind source) {
    std::vector<TranscriptUpdate> out;
    for (const auto& e : c.events)
        if (e.kind() == CaptureEvent::Kind::transcript && e.transcriptUpdate().isFinal &&
            e.transcriptUpdate().source == source)
            out.push_back(e.transcriptUpdate());
    return out;
}

// What a source's finals said, for a failure's message.
std::string saidBy(const std::shared_ptr<Collected>& c, AudioSourceKind source) {
    std::lock_guard lock(c->mutex);
    std::string said = "finals:";
    for (const auto& f : finals(*c, source))
        said += " [" + std::to_string(f.startOffsetMicroseconds / 1000) + "-" +
                std::to_string(f.endOffsetMicroseconds / 1000) + " ms: " + f.text + "]";
    for (const auto& e : c->events)
        if (e.kind() == CaptureEvent::Kind::gap) said += " (a gap)";
    return said;
}

std::vector<CoverageGap> gaps(const Collected& c) {
    std::vector<CoverageGap> out;
    for (const auto& e : c.events)
        if (e.kind() == CaptureEvent::Kind::gap) out.push_back(e.coverageGap());
    return out;
}

TEST_F(LiveCaptureServiceTest, EachSourceIsTranscribedWithinItsPlayWindow) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    const double before = hostSecondsNow();
    auto run = start();
    const double started = hostSecondsNow();
    // Both recording streams must exist before anything plays, or a loaded
    // machine loses the phrases. The run's clock started between `before`
    // and `started`: a second of quiet first makes the play window's lower
    // bound meaningful.
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    pump(std::chrono::milliseconds(1000));
    const double playStart = hostSecondsNow() - started;
    server->playInBackground(speechFixture("phraseA.wav"), "speakers");
    server->playInBackground(speechFixture("phraseB.wav"), "micsink");
    ASSERT_TRUE(main.runUntil([&] { return server->playersFinished(); }, std::chrono::seconds(30)));
    ASSERT_EQ(server->playerFailures(), "");
    EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseA, true));
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseB, true));
    const double playEnd = hostSecondsNow() - before;
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
    const auto computer = finals(*run, AudioSourceKind::systemAudio);
    const auto microphone = finals(*run, AudioSourceKind::microphone);
    ASSERT_EQ(computer.size(), 1u);
    ASSERT_EQ(microphone.size(), 1u);
    EXPECT_EQ(computer[0].text, phraseA);
    EXPECT_EQ(microphone[0].text, phraseB);
    for (const auto& f : {computer[0], microphone[0]}) {
        EXPECT_GE(f.startOffsetMicroseconds / 1e6, playStart - 0.5) << f.text;
        EXPECT_LE(f.endOffsetMicroseconds / 1e6, playEnd + 0.5) << f.text;
    }
    EXPECT_TRUE(gaps(*run).empty());
    EXPECT_EQ(run->events.back().kind(), CaptureEvent::Kind::source);
}

// Meeting after meeting, the user speaks the moment recording starts: the
// first words race the streams' first fragments, the decoder's first
// utterance and its first results. Every meeting keeps its first phrase whole.
TEST_F(LiveCaptureServiceTest, EachMeetingKeepsItsFirstWords) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    for (int meeting = 0; meeting < 4; ++meeting) {
        SCOPED_TRACE(meeting);
        if (meeting > 0) {
            ASSERT_TRUE(settled());
        }
        session = SessionID::make();
        auto run = start({AudioSourceKind::microphone, AudioSourceKind::systemAudio});
        server->playInBackground(speechFixture("phraseA.wav"), "micsink");
        ASSERT_TRUE(main.runUntil([&] { return server->playersFinished(); }, std::chrono::seconds(30)));
        ASSERT_EQ(server->playerFailures(), "");
        EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseA, true));
        EXPECT_EQ(failureOf(service->stop()), nullptr);
        ASSERT_TRUE(ended(run));
        std::lock_guard lock(run->mutex);
        EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
        const auto microphone = finals(*run, AudioSourceKind::microphone);
        ASSERT_FALSE(microphone.empty());
        EXPECT_EQ(microphone.front().text, phraseA);
        EXPECT_TRUE(gaps(*run).empty());
    }
}

TEST_F(LiveCaptureServiceTest, PausesOverAHumEndTurnsWhileCaptureRuns) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    auto run = start({AudioSourceKind::systemAudio});
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 1; }, std::chrono::seconds(10)));
    // The three phrases with short pauses, over a steady -43 dBFS hum: each
    // is final at its pause, while the hum still plays.
    server->playInBackground(speechFixture("clipOverHum.wav"), "speakers");
    EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseA, true)) << saidBy(run, AudioSourceKind::systemAudio);
    EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseB, true)) << saidBy(run, AudioSourceKind::systemAudio);
    {
        std::lock_guard lock(run->mutex);
        EXPECT_FALSE(run->ended) << "the capture keeps running";
    }
    EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseC, true)) << saidBy(run, AudioSourceKind::systemAudio);
    server->waitForPlayers();
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
    EXPECT_TRUE(gaps(*run).empty());
}

// A meeting's decoders (tens of megabytes each) and its sound-server loop
// are built once, at its start, and go once its last words are in the
// stream: not when the next meeting starts.
TEST_F(LiveCaptureServiceTest, AFinishedRunIsReleasedOnceItsWordsAreOut) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    const std::uint64_t built = PocketsphinxRecognizer::decodersBuiltForTesting();
    const std::uint64_t alive = PocketsphinxRecognizer::decodersAliveForTesting();
    auto run = start();
    EXPECT_EQ(PocketsphinxRecognizer::decodersBuiltForTesting() - built, 2u) << "one decoder a source, and no other";
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    std::weak_ptr<NativeAudioCapture> audio = std::exchange(lastAudio, nullptr);
    server->playInBackground(speechFixture("phraseB.wav"), "micsink");
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseB, true));
    server->waitForPlayers();
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    {
        std::lock_guard lock(run->mutex);
        EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
        const auto microphone = finals(*run, AudioSourceKind::microphone);
        ASSERT_EQ(microphone.size(), 1u);
        EXPECT_EQ(microphone[0].text, phraseB);
    }
    EXPECT_TRUE(main.runUntil(
        [&] { return audio.expired() && PocketsphinxRecognizer::decodersAliveForTesting() == alive; },
        std::chrono::seconds(10)))
        << "sound-server loop " << (audio.expired() ? "released" : "kept") << ", decoders alive "
        << PocketsphinxRecognizer::decodersAliveForTesting() - alive;
    // The next meeting starts as before.
    ASSERT_TRUE(settled());
}

std::optional<TranscriptUpdate> finalWith(const Collected& c, AudioSourceKind source, const std::string& text) {
    for (const auto& f : finals(c, source))
        if (f.text == text) return f;
    return std::nullopt;
}

// Each phrase's finals from the two sources start within `bound` of each other.
void expectPlacedTogether(const Collected& c, std::initializer_list<std::string> phrases, std::int64_t bound) {
    for (const std::string& phrase : phrases) {
        const auto microphone = finalWith(c, AudioSourceKind::microphone, phrase);
        const auto computer = finalWith(c, AudioSourceKind::systemAudio, phrase);
        ASSERT_TRUE(microphone && computer) << phrase;
        EXPECT_LE(std::abs(microphone->startOffsetMicroseconds - computer->startOffsetMicroseconds), bound)
            << phrase << ": " << microphone->startOffsetMicroseconds << " " << computer->startOffsetMicroseconds;
    }
}

TEST_F(LiveCaptureServiceTest, ASuspendedSinkKeepsTheClockAndItsPauseIsAGap) {
    NIMBRA_START_SOUND_SERVER(server);
    // One player into both sinks: the microphone and the computer audio hear
    // the same sound at the same moment.
    ASSERT_TRUE(server->pactl({"load-module", "module-combine-sink", "sink_name=both", "slaves=speakers,micsink"}));
    build(server->address());
    // The run's clock starts between `before` and `started`: a time since
    // `started` is a lower bound of its offset, since `before` an upper one.
    const double before = hostSecondsNow();
    auto run = start();
    const double started = hostSecondsNow();
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    pump(std::chrono::milliseconds(1000));
    server->playInBackground(speechFixture("phraseC.wav"), "both");
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseC, true));
    EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseC, true));
    server->waitForPlayers();
    // The computer's sink is suspended for three seconds, then resumed.
    const double suspendedAt = hostSecondsNow();
    ASSERT_TRUE(server->pactl({"suspend-sink", "speakers", "1"}));
    pump(std::chrono::milliseconds(3000));
    ASSERT_TRUE(server->pactl({"suspend-sink", "speakers", "0"}));
    const double resumedAt = hostSecondsNow();
    pump(std::chrono::milliseconds(500));
    const double playAt = hostSecondsNow() - started;
    server->playInBackground(speechFixture("phraseA.wav"), "both");
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseA, true));
    EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseA, true));
    server->waitForPlayers();
    const double playedBy = hostSecondsNow() - before;
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
    // Both sources place the same sound at about the same time, before the
    // pause and after it: a closed-up pause would put the computer's audio
    // three seconds before the microphone's. The combining sink itself
    // starts one sound on its two sinks up to 0.15 s apart (see
    // ASoundBothSourcesHearFromOneRenderIsPlacedTogether for the capture's
    // own agreement).
    expectPlacedTogether(*run, {phraseC, phraseA}, 300'000);
    // After the pause the computer's audio is placed where it played.
    const auto afterPause = finalWith(*run, AudioSourceKind::systemAudio, phraseA);
    EXPECT_GE(afterPause->startOffsetMicroseconds / 1e6, playAt - 0.3);
    EXPECT_LE(afterPause->endOffsetMicroseconds / 1e6, playedBy + 0.3);
    // The pause is one closed gap of the computer's audio.
    const auto found = gaps(*run);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].source, AudioSourceKind::systemAudio);
    EXPECT_EQ(found[0].reason, CoverageGapReason::sourceUnavailable);
    ASSERT_TRUE(found[0].endOffsetMicroseconds.has_value());
    EXPECT_GE(found[0].startOffsetMicroseconds / 1e6, suspendedAt - started - 0.5);
    EXPECT_LE(found[0].startOffsetMicroseconds / 1e6, suspendedAt - before + 0.5);
    EXPECT_GE(*found[0].endOffsetMicroseconds / 1e6, resumedAt - started - 0.5);
    EXPECT_LE(*found[0].endOffsetMicroseconds / 1e6, resumedAt - before + 0.5);
}

TEST_F(LiveCaptureServiceTest, ASoundBothSourcesHearFromOneRenderIsPlacedTogether) {
    // The microphone is the speakers' own output at its own format (16 kHz
    // mono, longer fragments, its own stream and path): both sources hear
    // every sound from one and the same render of the sink, so its words
    // must be placed where the computer audio's are. A stream's first
    // timing reply describes the idle source (0.13-0.17 s of latency, 0
    // once it runs); taken at face value it moved a whole stream by that.
    // The computer audio comes from the sink's monitor, handed over as the
    // sink renders, ahead of playback by up to the sink's latency: placed
    // when handed over, its phrases landed about 42 ms before the
    // microphone's (see the click test of the record streams).
    //
    // The sounds play once both streams have settled: on a loaded machine a
    // stream's first base can be late, and the clock moves it back only
    // after a reading proves it, keeping the stamps it already handed on
    // (the clock's own tests cover that start). A phrase played within
    // those first seconds was placed up to 0.2 s apart on two busy cores.
    //
    // The default source is the speakers' monitor, as the server makes it
    // when no input is left. Recorded as the microphone it lacks the lead the
    // computer audio's stream is placed by: at a 16 kHz sink (2,048 frames
    // are 128 ms there) each phrase landed 128 ms early.
    for (const int rate : {16000, 48000}) {
        SCOPED_TRACE(rate);
        NIMBRA_START_SOUND_SERVER(server);
        server->unloadSource("mic");
        server->unloadSink("speakers");
        server->loadSink("speakers", rate, 2);
        server->setDefaultSink("speakers");
        ASSERT_TRUE(server->pactl({"load-module", "module-remap-source", "source_name=heard",
                                   "master=speakers.monitor", "rate=16000", "channels=1", "channel_map=mono"}));
        server->setDefaultSource("speakers.monitor");
        build(server->address());
        auto run = start();
        ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
        pump(std::chrono::milliseconds(500 + FragmentClock::settlingNanoseconds / 1'000'000));
        for (const std::string* phrase : {&phraseC, &phraseA}) {
            server->playInBackground(speechFixture(phrase == &phraseC ? "phraseC.wav" : "phraseA.wav"), "speakers");
            EXPECT_TRUE(heard(run, AudioSourceKind::microphone, *phrase, true));
            EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, *phrase, true));
            server->waitForPlayers();
        }
        EXPECT_EQ(failureOf(service->stop()), nullptr);
        ASSERT_TRUE(ended(run));
        std::lock_guard lock(run->mutex);
        EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
        expectPlacedTogether(*run, {phraseC, phraseA}, 50'000);
        EXPECT_TRUE(gaps(*run).empty());
        ASSERT_TRUE(settled());
    }
}

TEST_F(LiveCaptureServiceTest, AStopMidPhraseDeliversItsFinalBeforeTheSourceStops) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    auto run = start({AudioSourceKind::systemAudio});
    server->playInBackground(speechFixture("phraseA.wav"), "speakers");
    // Stop as soon as the whole phrase is heard, usually before the quiet
    // that would end the utterance on its own (the phrase grammar has no
    // final for half a phrase, so the stop cannot come earlier).
    EXPECT_TRUE(main.runUntil(
        [&] {
            std::lock_guard lock(run->mutex);
            for (const auto& e : run->events)
                if (e.kind() == CaptureEvent::Kind::transcript && e.transcriptUpdate().text == phraseA) return true;
            return false;
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    server->waitForPlayers();
    std::lock_guard lock(run->mutex);
    std::optional<std::size_t> finalAt, stoppedAt;
    for (std::size_t i = 0; i < run->events.size(); ++i) {
        const auto& e = run->events[i];
        if (e.kind() == CaptureEvent::Kind::transcript && e.transcriptUpdate().isFinal) finalAt = i;
        if (e.kind() == CaptureEvent::Kind::source && e.sourceChange().health == SourceHealth::stopped) stoppedAt = i;
    }
    ASSERT_TRUE(finalAt.has_value()) << "the phrase in progress is finalized at the stop";
    ASSERT_TRUE(stoppedAt.has_value());
    EXPECT_LT(*finalAt, *stoppedAt);
}

TEST_F(LiveCaptureServiceTest, ComputerAudioEndsWithAnOpenGapWhenItsSinkGoes) {
    NIMBRA_START_SOUND_SERVER(server);
    struct Row {
        const char* name;
        std::function<void(testing::PulseAudioTestServer&)> change;
    };
    const Row rows[] = {
        {"unload the speakers", [](auto& s) { s.unloadSink("speakers"); }},
        {"change the default sink", [](auto& s) { s.setDefaultSink("micsink"); }},
    };
    build(server->address());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server->pactl({"load-module", "module-null-sink", "sink_name=speakers", "rate=48000", "channels=2"});
        server->setDefaultSink("speakers");
        // The run's clock starts after `before`.
        const double before = hostSecondsNow();
        auto run = start();
        ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
        pump(std::chrono::milliseconds(300));
        const double changedAt = hostSecondsNow();
        row.change(*server);
        const double changedBy = hostSecondsNow();
        ASSERT_TRUE(ended(run));
        std::lock_guard lock(run->mutex);
        const auto found = gaps(*run);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].reason, CoverageGapReason::sourceUnavailable);
        EXPECT_EQ(found[0].source, AudioSourceKind::systemAudio);
        EXPECT_EQ(found[0].endOffsetMicroseconds, std::nullopt);
        // Nothing is heard once the sink went: the gap starts by then, give
        // or take the fragment on its way (earlier when the stream had handed
        // on nothing yet, at the run's start).
        EXPECT_LE(found[0].startOffsetMicroseconds / 1e6, changedBy - before + 0.5);
        EXPECT_GE(changedBy, changedAt);
        EXPECT_EQ(messageOf(run->failure),
                  "The Computer audio source stopped or changed. Start a new capture generation to continue.");
        EXPECT_TRUE(settled());
    }
}

// The capture held still as a process the system stopped: neither its
// sound-server callbacks nor its drain run. Undone when the result goes.
std::shared_ptr<void> holdCaptureStill(NativeAudioCapture& audio) {
    pa_threaded_mainloop* mainloop = audio.connectionForTesting()->mainloop();
    RealtimeDrainTimer::heldForTesting.store(true);
    pa_threaded_mainloop_lock(mainloop);
    return std::shared_ptr<void>(nullptr, [mainloop](void*) {
        pa_threaded_mainloop_unlock(mainloop);
        RealtimeDrainTimer::heldForTesting.store(false);
    });
}

// A stall longer than the server keeps for a stream (4 MiB, about 11 s of
// 48 kHz stereo): the server drops the newest audio, silently, and hands on
// what it kept once the capture reads again. The microphone here hears the
// same render as the computer audio (the speakers' output at 16 kHz mono,
// whose buffer holds a minute, so it loses nothing). Every sound must be
// placed where the microphone places it, before the stall and long after it,
// and the computer audio's gaps must lie within the stall, none over what the
// server kept: with the backlog placed as if heard when it was read, every
// later sentence landed 11 s late, the kept speech fell into the gap, and the
// lost audio was joined without one.
TEST_F(LiveCaptureServiceTest, AfterAStallLongerThanTheServersBufferComputerAudioStaysInTime) {
    struct Row {
        const char* name;
        bool captureHeld; // else the sound server is held still
    };
    constexpr double heldFor = 15.0;
    for (const Row& row : {Row{"the capture held still", true}, Row{"the sound server held still", false}}) {
        SCOPED_TRACE(row.name);
        NIMBRA_START_SOUND_SERVER(server);
        ASSERT_TRUE(server->pactl({"load-module", "module-remap-source", "source_name=heard",
                                   "master=speakers.monitor", "rate=16000", "channels=1", "channel_map=mono"}));
        server->setDefaultSource("heard");
        build(server->address());
        const double before = hostSecondsNow();
        auto run = start();
        const double started = hostSecondsNow();
        ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
        // The streams settle, and their timing replies (the first ones come
        // up to 1.5 s apart) have told them where they stand.
        pump(std::chrono::milliseconds(3500 + FragmentClock::settlingNanoseconds / 1'000'000));
        // Speech within the stall, in what the server keeps; a held server
        // plays nothing, so there it comes before.
        if (!row.captureHeld) {
            server->play(speechFixture("phraseC.wav"), "speakers");
        }
        double heldAt = 0;
        double letGoAt = 0;
        {
            heldAt = hostSecondsNow();
            std::shared_ptr<void> held;
            if (row.captureHeld) {
                held = holdCaptureStill(*lastAudio);
                server->playInBackground(speechFixture("phraseC.wav"), "speakers");
            } else {
                server->holdStill();
                held = std::shared_ptr<void>(nullptr, [&](void*) { server->letGo(); });
            }
            // The stillness is the stimulus, not a wait for anything.
            std::this_thread::sleep_for(std::chrono::duration<double>(heldFor));
            held.reset();
            letGoAt = hostSecondsNow();
        }
        EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseC, true)) << saidBy(run, AudioSourceKind::microphone);
        EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseC, true))
            << saidBy(run, AudioSourceKind::systemAudio);
        server->waitForPlayers();
        server->playInBackground(speechFixture("phraseA.wav"), "speakers");
        EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseA, true)) << saidBy(run, AudioSourceKind::microphone);
        EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseA, true))
            << saidBy(run, AudioSourceKind::systemAudio);
        server->waitForPlayers();
        EXPECT_EQ(failureOf(service->stop()), nullptr);
        ASSERT_TRUE(ended(run));
        const std::string said = saidBy(run, AudioSourceKind::systemAudio);
        std::lock_guard lock(run->mutex);
        EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
        expectPlacedTogether(*run, {phraseC, phraseA}, 100'000);
        // What the server kept is placed where it was heard: no gap covers
        // the speech in it, and every gap lies within the stall (a held
        // server's loss is known at its first timing reply after the burst
        // it renders on resuming, a request's interval and a reply's way
        // later). Held, the capture loses some and says so.
        const auto found = gaps(*run);
        if (row.captureHeld) {
            EXPECT_FALSE(found.empty()) << said;
        }
        const auto kept = finalWith(*run, AudioSourceKind::microphone, phraseC);
        for (const auto& gap : found) {
            SCOPED_TRACE(::testing::Message() << "a gap from " << gap.startOffsetMicroseconds / 1e6 << " s");
            EXPECT_EQ(gap.source, AudioSourceKind::systemAudio);
            ASSERT_TRUE(gap.endOffsetMicroseconds.has_value());
            const double start = gap.startOffsetMicroseconds / 1e6;
            const double end = *gap.endOffsetMicroseconds / 1e6;
            EXPECT_GE(start, heldAt - started - 0.3);
            EXPECT_LE(end, letGoAt - before + 0.5);
            if (kept && row.captureHeld) {
                EXPECT_TRUE(end <= kept->startOffsetMicroseconds / 1e6 || start >= kept->endOffsetMicroseconds / 1e6)
                    << "a gap over the speech the server kept, to " << end << " s";
            }
        }
        ASSERT_TRUE(settled());
    }
}

TEST_F(LiveCaptureServiceTest, ANewDefaultSourceRestartsTheMicrophoneOnce) {
    NIMBRA_START_SOUND_SERVER(server);
    server->loadSink("othersink", 16000, 1);
    server->loadMicrophone("othermic", "othersink");
    build(server->address());
    auto run = start({AudioSourceKind::microphone});
    pump(std::chrono::milliseconds(300));
    server->setDefaultSource("othermic");
    ASSERT_TRUE(main.runUntil([&] { return lastAudio->microphoneRestarts() == 1; }, std::chrono::seconds(5)));
    pump(std::chrono::milliseconds(300));
    server->playInBackground(speechFixture("phraseC.wav"), "othersink");
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseC, true));
    server->waitForPlayers();
    EXPECT_EQ(lastAudio->microphoneRestarts(), 1);
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
    const auto heard = finals(*run, AudioSourceKind::microphone);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].text, phraseC);
}

std::vector<SourceHealth> healthOf(const Collected& c, AudioSourceKind source) {
    std::vector<SourceHealth> out;
    for (const auto& e : c.events)
        if (e.kind() == CaptureEvent::Kind::source && e.sourceChange().source == source)
            out.push_back(e.sourceChange().health);
    return out;
}

// With its input unplugged the server falls back to a sink's monitor as the
// default source: recorded as the microphone, the speakers' words would be
// stored a second time as the user's.
TEST_F(LiveCaptureServiceTest, WithItsInputGoneTheMicrophoneRecordsNothingUntilAnInputReturns) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    const double before = hostSecondsNow();
    auto run = start();
    const double started = hostSecondsNow();
    const auto microphoneHealth = [&] {
        std::lock_guard lock(run->mutex);
        return healthOf(*run, AudioSourceKind::microphone);
    };
    const auto healthBecomes = [&](std::size_t count) {
        return main.runUntil([&] { return microphoneHealth().size() >= count; }, std::chrono::seconds(10));
    };
    ASSERT_TRUE(healthBecomes(2)); // preparing, running
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    server->playInBackground(speechFixture("phraseC.wav"), "micsink");
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseC, true));
    server->waitForPlayers();
    const double unpluggedAt = hostSecondsNow();
    server->unloadSource("mic");
    // The input is gone somewhere between the two: a loaded server takes a
    // while to unload it, and the audio until then is the microphone's.
    const double unpluggedBy = hostSecondsNow();
    EXPECT_TRUE(healthBecomes(3));
    server->playInBackground(speechFixture("phraseA.wav"), "speakers");
    EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseA, true));
    server->waitForPlayers();
    const double pluggedAt = hostSecondsNow();
    server->loadMicrophone("mic", "micsink");
    EXPECT_TRUE(healthBecomes(4));
    // Playing before the new stream records would go unheard.
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    server->playInBackground(speechFixture("phraseB.wav"), "micsink");
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseB, true));
    server->waitForPlayers();
    // The returning input announces itself more than once (a new source,
    // the default again, the source starting to run): one stream records it
    // from then on, and no second restart cuts a hole into its audio.
    EXPECT_EQ(lastAudio->microphoneRestarts(), 1);
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
    // Nothing the speakers played is stored as the microphone's.
    const auto microphone = finals(*run, AudioSourceKind::microphone);
    ASSERT_EQ(microphone.size(), 2u);
    EXPECT_EQ(microphone[0].text, phraseC);
    EXPECT_EQ(microphone[1].text, phraseB);
    const auto computer = finalWith(*run, AudioSourceKind::systemAudio, phraseA);
    ASSERT_TRUE(computer.has_value());
    // The microphone waits for an input as it did before its first one.
    EXPECT_EQ(healthOf(*run, AudioSourceKind::microphone),
              (std::vector<SourceHealth>{SourceHealth::preparing, SourceHealth::running, SourceHealth::preparing,
                                         SourceHealth::running, SourceHealth::stopped}));
    // One closed gap covers the time without an input, the speakers' phrase
    // inside it: from the last sample before the unplugging to the first
    // after the input came back.
    const auto found = gaps(*run);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].source, AudioSourceKind::microphone);
    EXPECT_EQ(found[0].reason, CoverageGapReason::sourceUnavailable);
    ASSERT_TRUE(found[0].endOffsetMicroseconds.has_value());
    EXPECT_GE(found[0].startOffsetMicroseconds, microphone[0].endOffsetMicroseconds);
    EXPECT_GE(found[0].startOffsetMicroseconds / 1e6, unpluggedAt - started - 0.5);
    EXPECT_LE(found[0].startOffsetMicroseconds / 1e6, unpluggedBy - before + 0.1);
    EXPECT_GE(*found[0].endOffsetMicroseconds / 1e6, pluggedAt - started);
    // How soon the returned input's first audio arrives is up to a loaded
    // server: the gap ends before the first words said into it, not by a clock.
    EXPECT_LE(*found[0].endOffsetMicroseconds, microphone[1].startOffsetMicroseconds);
    EXPECT_LE(found[0].startOffsetMicroseconds, computer->startOffsetMicroseconds);
    EXPECT_GE(*found[0].endOffsetMicroseconds, computer->endOffsetMicroseconds);
}

// A meeting stopped while the microphone has no input closes its gap at the
// stop, and ends normally.
TEST_F(LiveCaptureServiceTest, AStopWhileTheMicrophoneHasNoInputClosesItsGap) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    const double before = hostSecondsNow();
    auto run = start({AudioSourceKind::microphone});
    const double started = hostSecondsNow();
    pump(std::chrono::milliseconds(300));
    const double unpluggedAt = hostSecondsNow();
    server->unloadSource("mic");
    // The input is gone somewhere between the two: a loaded server takes a
    // while to unload it, and the audio until then is the microphone's.
    const double unpluggedBy = hostSecondsNow();
    ASSERT_TRUE(main.runUntil(
        [&] {
            std::lock_guard lock(run->mutex);
            return healthOf(*run, AudioSourceKind::microphone).size() >= 3;
        },
        std::chrono::seconds(10)));
    pump(std::chrono::milliseconds(500));
    const double stoppedAt = hostSecondsNow();
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    const double stoppedBy = hostSecondsNow();
    ASSERT_TRUE(ended(run));
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
    EXPECT_EQ(healthOf(*run, AudioSourceKind::microphone),
              (std::vector<SourceHealth>{SourceHealth::preparing, SourceHealth::running, SourceHealth::preparing,
                                         SourceHealth::stopped}));
    const auto found = gaps(*run);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].source, AudioSourceKind::microphone);
    EXPECT_EQ(found[0].reason, CoverageGapReason::sourceUnavailable);
    EXPECT_GE(found[0].startOffsetMicroseconds / 1e6, unpluggedAt - started - 0.5);
    EXPECT_LE(found[0].startOffsetMicroseconds / 1e6, unpluggedBy - before + 0.1);
    ASSERT_TRUE(found[0].endOffsetMicroseconds.has_value());
    EXPECT_GE(*found[0].endOffsetMicroseconds / 1e6, stoppedAt - started);
    EXPECT_LE(*found[0].endOffsetMicroseconds / 1e6, stoppedBy - before);
}

// With no input at all, a meeting does not record the speakers as its
// microphone: the start fails.
TEST_F(LiveCaptureServiceTest, WithoutAnyInputTheMicrophoneDoesNotStart) {
    NIMBRA_START_SOUND_SERVER(server);
    server->unloadSource("mic");
    build(server->address());
    const auto failure = failureOf(service->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 8.0},
                                                  CaptureIdentity{session, generation, 0}));
    EXPECT_EQ(messageOf(failure), "The sound server has no microphone input.");
    EXPECT_TRUE(settled());
}

TEST_F(LiveCaptureServiceTest, ADaemonKillFailsBothSourcesAndARestartRecordsAgain) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address());
    const double before = hostSecondsNow();
    auto run = start();
    pump(std::chrono::milliseconds(300));
    const double killedAt = hostSecondsNow();
    server->kill();
    ASSERT_TRUE(ended(run));
    {
        std::lock_guard lock(run->mutex);
        EXPECT_NE(run->failure, nullptr);
        // Each source lost the server, whichever noticed first and ended the
        // capture: each shows itself unavailable with one open gap of its own.
        const std::set<AudioSourceKind> both{AudioSourceKind::microphone, AudioSourceKind::systemAudio};
        std::set<AudioSourceKind> unavailable;
        for (const auto& e : run->events)
            if (e.kind() == CaptureEvent::Kind::source && e.sourceChange().health == SourceHealth::unavailable)
                unavailable.insert(e.sourceChange().source);
        EXPECT_EQ(unavailable, both);
        std::map<AudioSourceKind, int> gapsBySource;
        for (const auto& gap : gaps(*run)) {
            EXPECT_EQ(gap.reason, CoverageGapReason::sourceUnavailable);
            EXPECT_EQ(gap.endOffsetMicroseconds, std::nullopt);
            // From the last sample captured, however late the failure was read
            // (a monitor's audio is placed up to its sink's latency ahead).
            EXPECT_LE(gap.startOffsetMicroseconds / 1e6, killedAt - before + 0.1);
            ASSERT_TRUE(gap.source.has_value());
            ++gapsBySource[*gap.source];
        }
        EXPECT_EQ(gapsBySource, (std::map<AudioSourceKind, int>{{AudioSourceKind::microphone, 1},
                                                               {AudioSourceKind::systemAudio, 1}}));
    }
    ASSERT_TRUE(settled()) << "a server that went away is a certain release";
    server->restart();
    auto again = start({AudioSourceKind::systemAudio});
    server->playInBackground(speechFixture("phraseA.wav"), "speakers");
    EXPECT_TRUE(heard(again, AudioSourceKind::systemAudio, phraseA, true));
    server->waitForPlayers();
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(again));
    std::lock_guard lock(again->mutex);
    const auto heard = finals(*again, AudioSourceKind::systemAudio);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].text, phraseA);
}

TEST_F(LiveCaptureServiceTest, TroubledRecognizers) {
    NIMBRA_START_SOUND_SERVER(server);
    {
        SCOPED_TRACE("fails on input");
        build(server->address(), 6.0, [](bool) -> std::unique_ptr<SpeechRecognizer> {
            return std::make_unique<TroubledRecognizer>(TroubledRecognizer::Trouble::failsOnInput);
        });
        auto run = start({AudioSourceKind::microphone});
        server->playInBackground(speechFixture("phraseB.wav"), "micsink");
        ASSERT_TRUE(ended(run));
        server->waitForPlayers();
        std::lock_guard lock(run->mutex);
        const auto found = gaps(*run);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].reason, CoverageGapReason::recognitionFailure);
        EXPECT_EQ(messageOf(run->failure),
                  "Local recognition failed for Microphone. Saved finalized text remains available.");
    }
    ASSERT_TRUE(settled());
    {
        SCOPED_TRACE("hangs at the end");
        build(server->address(), 0.5, [](bool) -> std::unique_ptr<SpeechRecognizer> {
            return std::make_unique<TroubledRecognizer>(TroubledRecognizer::Trouble::hangsAtEnd);
        });
        auto run = start({AudioSourceKind::microphone});
        pump(std::chrono::milliseconds(200));
        const auto before = std::chrono::steady_clock::now();
        auto failure = failureOf(service->stop());
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(messageOf(failure),
                  "Capture finalization exceeded its 6-second deadline. Unfinalized audio cannot be recovered; the "
                  "session is interrupted.");
        EXPECT_LT(took, std::chrono::milliseconds(1400)) << "the stop fails at the deadline, not when the work ends";
        ASSERT_TRUE(ended(run));
        std::lock_guard lock(run->mutex);
        const auto found = gaps(*run);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].reason, CoverageGapReason::finalizationTimeout);
        EXPECT_EQ(found[0].source, std::nullopt);
    }
    EXPECT_TRUE(settled()) << "the late work returns its roles when it ends";
}

TEST_F(LiveCaptureServiceTest, NoDaemonFailsTheStartAndLeavesNothingRunning) {
    build("unix:/nonexistent/nimbra/native");
    auto failure = failureOf(service->start(CaptureConfiguration{{AudioSourceKind::systemAudio}, "en-US", 8.0},
                                            CaptureIdentity{session, generation, 0}));
    EXPECT_EQ(messageOf(failure),
              "Computer audio could not start. Check that the sound server is running and an output device is "
              "selected, then try again.");
    EXPECT_TRUE(settled());
    EXPECT_EQ(failureOf(service->stop()), nullptr) << "nothing to stop";
}

// A busy machine may hold the sound server or Nimbra itself still for a
// while. Afterwards the server hands on its backlog at once: that costs
// latency, never the recording. Both sources go on and hear what plays after
// the stall, and anything lost is at most a closed gap.
TEST_F(LiveCaptureServiceTest, AStallOfTheServerOrOfTheCaptureDoesNotEndTheRecording) {
    struct Row {
        const char* name;
        // Holds still for the duration; undoes it when destroyed.
        std::function<std::shared_ptr<void>(testing::PulseAudioTestServer&)> hold;
        std::chrono::seconds duration;
    };
    const Row rows[] = {
        {"the sound server held still",
         [](testing::PulseAudioTestServer& server) {
             server.holdStill();
             return std::shared_ptr<void>(nullptr, [&server](void*) { server.letGo(); });
         },
         std::chrono::seconds(3)},
        // A process the system stopped runs neither its sound-server
        // callbacks nor its drain; the server keeps the audio meanwhile.
        {"the capture held still",
         [this](testing::PulseAudioTestServer&) {
             pa_threaded_mainloop* mainloop = lastAudio->connectionForTesting()->mainloop();
             RealtimeDrainTimer::heldForTesting.store(true);
             pa_threaded_mainloop_lock(mainloop);
             return std::shared_ptr<void>(nullptr, [mainloop](void*) {
                 pa_threaded_mainloop_unlock(mainloop);
                 RealtimeDrainTimer::heldForTesting.store(false);
             });
         },
         std::chrono::seconds(3)},
        // A starved drain thread alone (a loaded machine), longer than the
        // ring's four seconds: the stream keeps handing on fragments
        // meanwhile, and what finds no room is a closed gap.
        {"the capture's drain held still",
         [](testing::PulseAudioTestServer&) {
             RealtimeDrainTimer::heldForTesting.store(true);
             return std::shared_ptr<void>(nullptr, [](void*) { RealtimeDrainTimer::heldForTesting.store(false); });
         },
         std::chrono::seconds(5)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NIMBRA_START_SOUND_SERVER(server);
        build(server->address());
        // The run's clock starts between `before` and `started`.
        const double before = hostSecondsNow();
        auto run = start();
        const double started = hostSecondsNow();
        ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
        pump(std::chrono::milliseconds(500));
        {
            auto held = row.hold(*server);
            // The stillness is the stimulus, not a wait for anything.
            std::this_thread::sleep_for(row.duration);
        }
        const double playAt = hostSecondsNow() - started;
        server->playInBackground(speechFixture("phraseA.wav"), "speakers");
        server->playInBackground(speechFixture("phraseB.wav"), "micsink");
        EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, phraseA, true));
        EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseB, true));
        server->waitForPlayers();
        const double playedBy = hostSecondsNow() - before;
        {
            std::lock_guard lock(run->mutex);
            EXPECT_FALSE(run->ended) << "the capture records on";
        }
        EXPECT_EQ(failureOf(service->stop()), nullptr);
        ASSERT_TRUE(ended(run));
        std::lock_guard lock(run->mutex);
        EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
        for (const auto& gap : gaps(*run)) {
            EXPECT_TRUE(gap.endOffsetMicroseconds.has_value()) << "an open gap from " << gap.startOffsetMicroseconds;
            EXPECT_NE(gap.reason, CoverageGapReason::processingOverflow);
        }
        // The words after the stall are placed where they played, not where
        // a backlog read late would put them.
        for (const auto& [source, phrase] : {std::pair{AudioSourceKind::systemAudio, &phraseA},
                                             std::pair{AudioSourceKind::microphone, &phraseB}}) {
            const auto placed = finalWith(*run, source, *phrase);
            ASSERT_TRUE(placed.has_value()) << *phrase;
            EXPECT_GE(placed->startOffsetMicroseconds / 1e6, playAt - 0.3) << *phrase;
            EXPECT_LE(placed->endOffsetMicroseconds / 1e6, playedBy + 0.3) << *phrase;
        }
        EXPECT_EQ(healthOf(*run, AudioSourceKind::systemAudio),
                  (std::vector<SourceHealth>{SourceHealth::preparing, SourceHealth::running, SourceHealth::stopped}));
        EXPECT_TRUE(settled());
    }
}

// A loaded machine: one spinning thread per core until destroyed.
class BusyLoops {
public:
    BusyLoops() {
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
            threads_.emplace_back([this] {
                while (!stopped_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoops() {
        stopped_.store(true);
        for (auto& thread : threads_) thread.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stopped_{false};
    std::vector<std::thread> threads_;
};

// The user stops while the sound server is held still (a busy machine), both
// sources talking: the stop waits for the audio still on its way from the
// server only so long, for both sources together, so the meeting ends
// cleanly within its finalization deadline with the words heard before the
// stop, and none of those the server delivers once it goes on (the end of
// the phrase, played after the stop).
TEST_F(LiveCaptureServiceTest, AStopWhileTheServerIsHeldStillEndsCleanly) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address(), 6.0, grammar("words.gram"));
    auto probes = PulseAudioConnection::connect({.serverAddress = server->address()});
    for (const std::chrono::seconds hold : {std::chrono::seconds(3), std::chrono::seconds(10)}) {
        SCOPED_TRACE(::testing::Message() << "held " << hold.count() << " s");
        session = SessionID::make();
        auto run = start();
        ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
        std::exception_ptr failure;
        {
            SpeechReaches speakers(probes, "speakers.monitor");
            SpeechReaches microphone(probes, "mic");
            server->playInBackground(speechFixture("phraseA.wav"), "speakers");
            server->playInBackground(speechFixture("phraseA.wav"), "micsink");
            ASSERT_TRUE(main.runUntil([&] { return speakers.heard() && microphone.heard(); }, std::chrono::seconds(20)));
            // "hello world" is said; the server is held still before "meeting
            // recorder", and the user stops 0.3 s into the hold. The times are
            // the stimulus, not waits for anything.
            pump(std::chrono::milliseconds(900));
            BusyLoops load;
            server->holdStill();
            std::thread release([&server, hold] {
                std::this_thread::sleep_for(hold);
                server->letGo();
            });
            pump(std::chrono::milliseconds(300));
            failure = failureOf(service->stop());
            release.join();
        }
        EXPECT_EQ(failure, nullptr) << messageOf(failure);
        ASSERT_TRUE(ended(run));
        server->waitForPlayers();
        {
            std::lock_guard lock(run->mutex);
            EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
            for (const auto& gap : gaps(*run)) EXPECT_NE(gap.reason, CoverageGapReason::finalizationTimeout);
            EXPECT_EQ(healthOf(*run, AudioSourceKind::systemAudio),
                      (std::vector<SourceHealth>{SourceHealth::preparing, SourceHealth::running, SourceHealth::stopped}));
            for (const AudioSourceKind source : {AudioSourceKind::systemAudio, AudioSourceKind::microphone}) {
                SCOPED_TRACE(displayName(source));
                const auto words = finals(*run, source);
                ASSERT_FALSE(words.empty()) << "the words said before the stop are kept";
                EXPECT_EQ(words.front().text.rfind("hello world", 0), 0u) << words.front().text;
                for (const auto& final : words)
                    EXPECT_EQ(final.text.find("recorder"), std::string::npos)
                        << "a word said after the stop: " << final.text;
            }
        }
        ASSERT_TRUE(settled());
    }
}

// A headset that is unplugged and plugged in again and again: the restart
// budget users run (4 a minute) postpones a return beyond it, and the
// microphone waits away meanwhile, as without an input; it resumes once the
// budget allows. Computer audio records on throughout and the meeting never
// ends. A minute is what lets a slow machine's first five rounds fall inside
// the window every time: the test waits for the microphone's return, not
// for the window to pass.
TEST_F(LiveCaptureServiceTest, AHeadsetThatComesAndGoesResumesEveryTime) {
    NIMBRA_START_SOUND_SERVER(server);
    restartBudget = MicrophoneRestartPolicy::Budget{}; // the app's own
    build(server->address());
    auto run = start();
    const auto microphoneHealth = [&] {
        std::lock_guard lock(run->mutex);
        return healthOf(*run, AudioSourceKind::microphone);
    };
    const auto healthBecomes = [&](std::size_t count, SourceHealth health) {
        return main.runUntil(
            [&] {
                const auto seen = microphoneHealth();
                return seen.size() >= count && seen[count - 1] == health;
            },
            // A postponed return waits for the budget's window.
            std::chrono::seconds(100));
    };
    ASSERT_TRUE(healthBecomes(2, SourceHealth::running));
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    server->playInBackground(speechFixture("clip.wav"), "speakers");
    for (std::size_t round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        server->unloadSource("mic");
        ASSERT_TRUE(healthBecomes(2 * round + 1, SourceHealth::preparing));
        server->loadMicrophone("mic", "micsink");
        ASSERT_TRUE(healthBecomes(2 * round + 2, SourceHealth::running));
    }
    EXPECT_EQ(lastAudio->microphoneRestarts(), 6);
    EXPECT_GE(lastAudio->microphoneRestartsPostponed(), 1) << "the fifth return came within the budget's window";
    ASSERT_TRUE(main.runUntil([&] { return server->recordingStreams() >= 2; }, std::chrono::seconds(10)));
    server->playInBackground(speechFixture("phraseB.wav"), "micsink");
    EXPECT_TRUE(heard(run, AudioSourceKind::microphone, phraseB, true));
    server->waitForPlayers();
    for (const std::string* phrase : {&phraseA, &phraseB, &phraseC})
        EXPECT_TRUE(heard(run, AudioSourceKind::systemAudio, *phrase, true));
    EXPECT_EQ(failureOf(service->stop()), nullptr);
    ASSERT_TRUE(ended(run));
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
    for (const auto& gap : gaps(*run)) {
        EXPECT_EQ(gap.source, AudioSourceKind::microphone);
        EXPECT_EQ(gap.reason, CoverageGapReason::sourceUnavailable);
        EXPECT_TRUE(gap.endOffsetMicroseconds.has_value());
    }
    EXPECT_EQ(healthOf(*run, AudioSourceKind::systemAudio),
              (std::vector<SourceHealth>{SourceHealth::preparing, SourceHealth::running, SourceHealth::stopped}));
}

// A meeting stopped a second or two after its start, the user talking from
// the first moment: the streams still hold that audio while their timing
// settles, and the server still has some on its way; the stop hands all of
// it on, for both sources, before it closes them.
TEST_F(LiveCaptureServiceTest, AMeetingStoppedSecondsAfterItsStartKeepsItsWords) {
    NIMBRA_START_SOUND_SERVER(server);
    build(server->address(), 6.0, grammar("words.gram"));
    auto probes = PulseAudioConnection::connect({.serverAddress = server->address()});
    for (const int stopAfter : {1000, 1500}) {
        SCOPED_TRACE(stopAfter);
        session = SessionID::make();
        auto run = start();
        SpeechReaches speakers(probes, "speakers.monitor");
        SpeechReaches microphone(probes, "mic");
        server->playInBackground(speechFixture("phraseA.wav"), "speakers");
        server->playInBackground(speechFixture("phraseA.wav"), "micsink");
        ASSERT_TRUE(main.runUntil([&] { return speakers.heard() && microphone.heard(); }, std::chrono::seconds(20)));
        // The user's stop, this long after the first word: the stimulus,
        // not a wait for anything.
        pump(std::chrono::milliseconds(stopAfter));
        EXPECT_EQ(failureOf(service->stop()), nullptr);
        ASSERT_TRUE(ended(run));
        server->waitForPlayers();
        {
            std::lock_guard lock(run->mutex);
            EXPECT_EQ(run->failure, nullptr) << messageOf(run->failure);
            for (const AudioSourceKind source : {AudioSourceKind::systemAudio, AudioSourceKind::microphone}) {
                SCOPED_TRACE(displayName(source));
                const auto words = finals(*run, source);
                ASSERT_FALSE(words.empty());
                EXPECT_EQ(words.front().text.rfind("hello world", 0), 0u) << words.front().text;
            }
        }
        ASSERT_TRUE(settled());
    }
}

// A start that outlasts the fixture's wait (here a recogniser slow to
// load) is cancelled and stopped by the fixture, which fails with the
// reason; nothing is left running to hang the teardown.
TEST_F(LiveCaptureServiceTest, AStartThatOutlastsTheWaitIsCancelledAndStopped) {
    NIMBRA_START_SOUND_SERVER(server);
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    build(server->address(), 6.0, [gate](bool) -> std::unique_ptr<SpeechRecognizer> {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
        return grammar()(false);
    });
    operationLimit = std::chrono::milliseconds(1000);
    ::testing::TestPartResultArray failures;
    std::exception_ptr thrown;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        try {
            start({AudioSourceKind::microphone});
        } catch (...) {
            thrown = std::current_exception();
        }
    }
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_EQ(failures.size(), 1);
    const std::string reported = failures.GetTestPartResult(0).message();
    const std::string reason =
        "The capture operation did not finish within 1000 ms; it was cancelled and the capture stopped.";
    EXPECT_TRUE(reported.size() >= reason.size() && reported.ends_with(reason)) << reported;
    EXPECT_NE(thrown, nullptr);
    operationLimit = std::chrono::seconds(120);
    EXPECT_TRUE(settled()) << "the cancelled start left nothing running";
}

} // namespace
} // namespace nimbra::livecaptureservicetest

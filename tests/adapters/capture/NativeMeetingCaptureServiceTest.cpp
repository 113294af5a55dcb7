// The capture service over scripted speech and audio drivers: starting and
// refusing runs, the event stream and its limits, failures and the ways a run
// ends.

#include "adapters/capture/NativeMeetingCaptureService.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CaptureTestFailures.hpp"
#include "ScriptedCaptureDrivers.hpp"
#include "application/session/CaptureCommands.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra::nativemeetingcaptureservicetest {
namespace {

using testing::ScriptedAudioDriver;
using testing::ScriptedSpeechDriver;
using testing::spawnRecorded;
using testing::errorOf;
using testing::messageOf;

const std::string consumerBehindText =
    "The transcript consumer fell behind its 128-event limit. Capture was interrupted to preserve honest coverage.";

// What a reader collected. Events read before an error are kept beside it, so a test can check
// both; a null failure means the stream ended normally.
struct StreamEnd {
    std::vector<CaptureEvent> events;
    bool ended = false;
    std::exception_ptr failure;
};

// Both pointers are taken by value so that the coroutine frame shares ownership, and the stream
// and the result stay alive while the reader is suspended.
boost::asio::awaitable<void> readAll(std::shared_ptr<CaptureEventStream> stream, std::shared_ptr<StreamEnd> into) {
    try {
        while (auto event = co_await stream->next()) into->events.push_back(std::move(*event));
    } catch (...) {
        into->failure = std::current_exception();
    }
    // Reached after a normal end and after an exception alike; otherwise readToEnd() would wait
    // out its whole limit on a failed stream.
    into->ended = true;
}

// Runs the service on a hand-driven main executor and a pool of two threads, with scripted drivers
// beneath it. A test sets script and audio as needed, calls build(), then startRun(), and only
// then asks driver() for the speech side of a source.
class CaptureServiceTest : public ::testing::Test {
protected:
    // The predicate is never true, so this pumps the main executor for the full 50 ms. The same
    // form is used elsewhere in the tests as a timed pump.
    void TearDown() override {
        // Let cancellation tasks and timers end before the executors go.
        main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    // May be called again within one test to replace the service; the gate stays the same. The
    // factories capture the fixture and read script and audio when a run asks for a driver, so
    // changes made before startRun() still take effect.
    void build(double stopDeadlineSeconds = 6.0, bool freshness = false) {
        NativeCapturePreparationDependencies preparation;
        preparation.microphoneStatus = [] { return 3; };
        preparation.requestMicrophoneAccess = []() -> boost::asio::awaitable<bool> { co_return true; };
        preparation.speechReadiness = [](CaptureConfiguration) -> boost::asio::awaitable<LocalSpeechReadiness> {
            co_return LocalSpeechReadiness{ReadinessState::ready, "ready"};
        };
        preparation.installSpeechAssets = [](CaptureConfiguration,
                                             const NativeCaptureReceipt&) -> boost::asio::awaitable<void> { co_return; };
        NativeCaptureRuntimeDependencies runtime;
        // Counts the lookups so that a test can tell whether a refusal came before or after this
        // step. "xx" stands for a language with no model, and any other identifier becomes
        // "en-US".
        runtime.supportedLocale = [this](std::string id) -> boost::asio::awaitable<std::optional<std::string>> {
            localeChecks.fetch_add(1);
            if (id == "xx") co_return std::nullopt;
            co_return "en-US";
        };
        runtime.speechDriver = [this](std::string, std::shared_ptr<NativeCaptureWorkScope> resource) {
            auto driver = std::make_shared<ScriptedSpeechDriver>(script);
            // Held while the map is changed, because driver() may look into it from the test's
            // thread. A later run's driver for the same source replaces the earlier one.
            std::lock_guard lock(mutex);
            drivers[*resource->role().source()] = driver;
            // Keeps the latest run's scope so that tests can wait for it to settle or borrow one
            // of its roles.
            runScope = resource->run();
            return std::shared_ptr<LocalSpeechDriver>(driver);
        };
        // Hands out the fixture's current audio driver, so successive runs share one object until
        // a test assigns another.
        runtime.audioDriver = [this](CaptureClock, std::shared_ptr<NativeCaptureRunScope>) {
            return std::shared_ptr<NativeAudioCaptureDriver>(audio);
        };
        service = NativeMeetingCaptureService::make({main.executor(), pool.executor()}, preparation, gate, runtime,
                                                    stopDeadlineSeconds, freshness, std::nullopt);
    }

    static CaptureConfiguration configuration(std::set<AudioSourceKind> sources, double buffer = 1.0,
                                              std::string locale = "en-US") {
        return CaptureConfiguration{std::move(sources), std::move(locale), buffer};
    }
    // Reads generation at the time of the call, so a test that wants a new generation must assign
    // it before starting.
    CaptureIdentity identity(std::int64_t offset = 0) const { return CaptureIdentity{session, generation, offset}; }

    // Pumps the main executor from the test's thread while the operation runs, then returns its
    // value or rethrows its exception. It may be called inside a runUntil predicate, as the retry
    // loops below do.
    template <class T>
    T await(boost::asio::awaitable<T> operation, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto result = spawnRecorded(main.executor(), std::move(operation));
        EXPECT_TRUE(main.runUntil([&] { return result->done.load(); }, limit));
        return result->get();
    }
    // Turns the outcome into a value to compare: null means the operation succeeded, and its
    // result is dropped.
    template <class T>
    std::exception_ptr failureOf(boost::asio::awaitable<T> operation) {
        try {
            await(std::move(operation));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // The previous run's last roles (a deadline's timer, say) come back a
    // moment after its stop returned; until then the gate refuses a start.
    void waitUntilSettled() {
        // There is no scope before the first run has made a speech driver, and then there is
        // nothing to wait for.
        if (runScope) {
            EXPECT_TRUE(main.runUntil([&] { return runScope->isSettled(); }));
        }
        // Pumps a further 20 ms so that work already posted to the main executor can run before
        // the next start.
        main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    }

    // Waits for the previous run first, because the gate would refuse a start while that run's
    // roles are still out. A refusal of the start itself is thrown to the caller. The stream is
    // shared because the reader coroutine needs its own hold on it.
    std::shared_ptr<CaptureEventStream> startRun(std::set<AudioSourceKind> sources, double buffer = 1.0) {
        waitUntilSettled();
        return std::make_shared<CaptureEventStream>(await(service->start(configuration(sources, buffer), identity())));
    }

    // Returns once the stream has ended, so the run must already be stopped or be ending by
    // itself; on a healthy run this fails after 20 seconds. Detaching loses no error, because
    // readAll() stores whatever the stream throws.
    std::shared_ptr<StreamEnd> readToEnd(std::shared_ptr<CaptureEventStream> stream) {
        auto end = std::make_shared<StreamEnd>();
        boost::asio::co_spawn(main.executor(), readAll(stream, end), boost::asio::detached);
        EXPECT_TRUE(main.runUntil([&] { return end->ended; }, std::chrono::seconds(20)));
        return end;
    }

    // The map's index operator creates a null entry for an unknown source, so ask only for sources
    // that the started run includes.
    std::shared_ptr<ScriptedSpeechDriver> driver(AudioSourceKind source) {
        std::lock_guard lock(mutex);
        return drivers[source];
    }

    // Retiring runs settle once every lent role is back.
    bool settles() {
        return main.runUntil(
            [&] {
                try {
                    await(service->readiness(configuration({AudioSourceKind::microphone})));
                } catch (...) {
                }
                return true;
            },
            std::chrono::seconds(1));
    }

    // Members are destroyed in reverse order, so the service at the end goes before the pool and
    // the main executor on which it was built.
    ManualMainExecutor main;
    testing::ThreadPoolContext pool{2};
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    SessionID session = SessionID::make();
    GenerationID generation = GenerationID::make();
    ScriptedSpeechDriver::Script script;
    std::shared_ptr<ScriptedAudioDriver> audio = std::make_shared<ScriptedAudioDriver>();
    // Guards drivers, which the speech factory fills and driver() reads.
    std::mutex mutex;
    std::map<AudioSourceKind, std::shared_ptr<ScriptedSpeechDriver>> drivers;
    std::atomic<int> localeChecks{0};
    std::shared_ptr<NativeCaptureRunScope> runScope;
    std::shared_ptr<NativeMeetingCaptureService> service;
};

// Keeps the order of the stream, so tests can tell the phases of a run by position. The payload is
// read only after the kind has been checked; the two filters below work the same way.
std::vector<std::pair<AudioSourceKind, SourceHealth>> healthOf(const std::vector<CaptureEvent>& events) {
    std::vector<std::pair<AudioSourceKind, SourceHealth>> out;
    for (const auto& e : events)
        if (e.kind() == CaptureEvent::Kind::source) out.emplace_back(e.sourceChange().source, e.sourceChange().health);
    return out;
}

std::vector<CoverageGap> gapsOf(const std::vector<CaptureEvent>& events) {
    std::vector<CoverageGap> out;
    for (const auto& e : events)
        if (e.kind() == CaptureEvent::Kind::gap) out.push_back(e.coverageGap());
    return out;
}

std::vector<TranscriptUpdate> updatesOf(const std::vector<CaptureEvent>& events) {
    std::vector<TranscriptUpdate> out;
    for (const auto& e : events)
        if (e.kind() == CaptureEvent::Kind::transcript) out.push_back(e.transcriptUpdate());
    return out;
}

TEST_F(CaptureServiceTest, ACleanRunReportsHealthTranscriptAndEndsNormally) {
    build();
    auto stream = startRun({AudioSourceKind::microphone, AudioSourceKind::systemAudio});
    EXPECT_EQ(audio->starts(), 1);
    // The partial and the final start at the same 1.0 seconds, and the test expects them to share
    // an id. The final carries spaces at both ends, which must be gone from the delivered text.
    driver(AudioSourceKind::microphone)->push({"hello world", 1.0, 1.5, false});
    driver(AudioSourceKind::microphone)->push({" hello world ", 1.0, 1.8, true});
    driver(AudioSourceKind::systemAudio)->push({"send the report", 2.0, 2.5, true});
    // Gives the pushed results time to reach the stream before the stop begins.
    main.runUntil([] { return false; }, std::chrono::milliseconds(100));
    await(service->stop());
    auto end = readToEnd(stream);
    EXPECT_EQ(end->failure, nullptr);
    using enum SourceHealth;
    const auto health = healthOf(end->events);
    // Two sources with three states each. The loops below check the states in pairs and not which
    // source came first, since that order is not part of the expectation.
    ASSERT_EQ(health.size(), 6u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(health[i].second, preparing);
    for (int i = 2; i < 4; ++i) EXPECT_EQ(health[i].second, running);
    for (int i = 4; i < 6; ++i) EXPECT_EQ(health[i].second, stopped);
    EXPECT_EQ(end->events.back().kind(), CaptureEvent::Kind::source);
    std::vector<TranscriptUpdate> mic, computer;
    // Results of the two sources may interleave in the stream, so they are separated before their
    // order is checked.
    for (auto& u : updatesOf(end->events)) (u.source == AudioSourceKind::microphone ? mic : computer).push_back(u);
    ASSERT_EQ(mic.size(), 2u);
    ASSERT_EQ(computer.size(), 1u);
    EXPECT_EQ(mic[0].id, mic[1].id) << "a partial and its final share one segment";
    EXPECT_EQ(mic[1].text, "hello world");
    EXPECT_TRUE(mic[1].isFinal);
    // Offsets are in whole microseconds: the pushed 1.0 seconds becomes 1,000,000.
    EXPECT_EQ(mic[1].startOffsetMicroseconds, 1'000'000);
    EXPECT_EQ(computer[0].text, "send the report");
    EXPECT_EQ(audio->stops(), 1);
    EXPECT_TRUE(gapsOf(end->events).empty());

    // The finished run retires and settles, so a new generation may start.
    generation = GenerationID::make();
    // Tries again while the start is refused with a CaptureFailure, since the old run may not have
    // retired yet. Any other exception leaves the predicate and fails the test.
    EXPECT_TRUE(main.runUntil([&] {
        try {
            auto again = startRun({AudioSourceKind::microphone});
            await(service->stop());
            return true;
        } catch (const CaptureFailure&) {
            return false;
        }
    }));
}

// A source whose input went away waits, shown as preparing, and the run goes
// on. Its gap is the hole in its audio once it is back, which its pipeline
// sees when audio came before; the service closes it when nothing came
// before, or when the run ends first.
TEST_F(CaptureServiceTest, ASourceAwayWaitsAndItsGapClosesWhenItsEndIsKnown) {
    using enum SourceHealth;
    // Here serviceGap says whether the service itself must add the gap. No packets are offered in
    // this test, so no pipeline sees a hole, and the row that leaves the gap to its pipeline ends
    // with none.
    struct Row {
        const char* name;
        bool capturedBefore;
        bool comesBack;
        bool serviceGap;
    };
    const Row rows[] = {
        {"back, nothing captured before", false, true, true},
        {"back, its pipeline sees the hole", true, true, false},
        {"still away at the stop", true, false, true},
    };
    build();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        generation = GenerationID::make();
        auto stream = startRun({AudioSourceKind::microphone});
        // Reports the source as gone from 0.5 seconds on. A later report of std::nullopt means
        // that it is back.
        audio->reportAvailability(AudioSourceKind::microphone,
                                  NativeAudioCaptureDriver::SourceAway{500'000, row.capturedBefore});
        if (row.comesBack) audio->reportAvailability(AudioSourceKind::microphone, std::nullopt);
        await(service->stop());
        auto end = readToEnd(stream);
        EXPECT_EQ(end->failure, nullptr);
        std::vector<SourceHealth> health;
        for (const auto& [source, h] : healthOf(end->events)) health.push_back(h);
        if (row.comesBack) {
            // The second preparing is the wait. A source that returns is running again before the
            // stop, while one still away goes straight from preparing to stopped.
            EXPECT_EQ(health, (std::vector<SourceHealth>{preparing, running, preparing, running, stopped}));
        } else {
            EXPECT_EQ(health, (std::vector<SourceHealth>{preparing, running, preparing, stopped}));
        }
        const auto gaps = gapsOf(end->events);
        ASSERT_EQ(gaps.size(), row.serviceGap ? 1u : 0u);
        if (row.serviceGap) {
            EXPECT_EQ(gaps[0].source, AudioSourceKind::microphone);
            EXPECT_EQ(gaps[0].reason, CoverageGapReason::sourceUnavailable);
            EXPECT_EQ(gaps[0].startOffsetMicroseconds, 500'000);
            ASSERT_TRUE(gaps[0].endOffsetMicroseconds.has_value());
            // The end comes from the time at which the source returned or the run stopped, which
            // varies between test runs, so only its lower bound is fixed.
            EXPECT_GE(*gaps[0].endOffsetMicroseconds, 500'000);
        }
    }
}

TEST_F(CaptureServiceTest, StartRefusals) {
    const std::string bufferText = "Capture requires a 0.25–8 second buffer limit and a valid session offset.";
    // The work gate refuses an unusable buffer before the service sees it.
    const std::string gateText = "The audio or language configuration is not supported.";
    struct Case {
        const char* name;
        double buffer;
        std::int64_t offset;
        std::string locale;
        std::string text; // empty: it starts
    };
    // Both limits are inclusive: 0.25 and 8.0 start, while 0.2499 and 8.0001 do not. The negative
    // offset comes with a valid buffer, so it passes the gate and is refused by the service with
    // its own text.
    const Case cases[] = {
        {"quarter second", 0.25, 0, "en-US", ""},
        {"eight seconds", 8.0, 0, "en-US", ""},
        {"just under", 0.2499, 0, "en-US", gateText},
        {"just over", 8.0001, 0, "en-US", gateText},
        {"infinite", std::numeric_limits<double>::infinity(), 0, "en-US", gateText},
        {"not a number", std::nan(""), 0, "en-US", gateText},
        {"negative offset", 1.0, -1, "en-US", bufferText},
        {"no language", 1.0, 0, "xx", "The local transcription language became unavailable."},
    };
    build();
    for (const auto& c : cases) {
        generation = GenerationID::make();
        waitUntilSettled();
        // Taken before the start so that the expectation below can show whether this case reached
        // the language lookup.
        const int checksBefore = localeChecks.load();
        auto failure = failureOf(
            service->start(configuration({AudioSourceKind::microphone}, c.buffer, c.locale), identity(c.offset)));
        if (c.text.empty()) {
            EXPECT_EQ(failure, nullptr) << c.name << ": " << messageOf(failure);
            await(service->stop());
        } else {
            EXPECT_EQ(messageOf(failure), c.text) << c.name;
            // The language refusal needs the lookup, so it is left out. The other refusals must
            // come before it and leave the count unchanged.
            if (c.text != "The local transcription language became unavailable.") {
                EXPECT_EQ(localeChecks.load(), checksBefore) << c.name << ": refused first";
            }
        }
        // A preparation is refused while a run is current, so one that reports ready shows that
        // the case left nothing behind. It is retried because roles may come back a little later.
        ASSERT_TRUE(main.runUntil([&] {
            try {
                // A refused or stopped start leaves nothing running.
                auto readiness = await(service->prepare(configuration({AudioSourceKind::microphone}), {}));
                return readiness.isReady();
            } catch (...) {
                return false;
            }
        })) << c.name;
    }
}

TEST_F(CaptureServiceTest, ASecondStartIsRefusedWhileARunIsCurrent) {
    build();
    auto stream = startRun({AudioSourceKind::microphone});
    // The configuration and identity are valid, so the refusal comes from the run that is already
    // current. Prepare is refused too, with a different text. The stop at the end must still
    // succeed, which shows that neither refusal disturbed the first run.
    auto failure = failureOf(service->start(configuration({AudioSourceKind::microphone}), identity()));
    EXPECT_EQ(messageOf(failure), "A capture generation is already active or starting.");
    auto prepare = failureOf(service->prepare(configuration({AudioSourceKind::microphone}), {}));
    EXPECT_EQ(messageOf(prepare), "Stop the current capture before preparing another one.");
    await(service->stop());
}

TEST_F(CaptureServiceTest, TextLimit) {
    // 16384 characters is the longest result that is accepted; one more ends the run.
    for (std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
        build();
        generation = GenerationID::make();
        auto stream = startRun({AudioSourceKind::microphone});
        driver(AudioSourceKind::microphone)->push({std::string(size, 'a'), 3.0, 4.0, true});
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        // The oversized result makes the run end by itself, so only the accepted size needs a stop
        // before the stream can be read to its end.
        if (size == 16384) await(service->stop());
        auto end = readToEnd(stream);
        const auto updates = updatesOf(end->events);
        const auto gaps = gapsOf(end->events);
        if (size == 16384) {
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(updates[0].text.size(), 16384u);
            EXPECT_EQ(end->failure, nullptr);
        } else {
            EXPECT_TRUE(updates.empty());
            ASSERT_EQ(gaps.size(), 1u);
            EXPECT_EQ(gaps[0].reason, CoverageGapReason::processingOverflow);
            EXPECT_EQ(gaps[0].source, AudioSourceKind::microphone);
            // The gap begins where the refused result began, at 3.0 seconds, and stays open
            // because nothing after it is covered.
            EXPECT_EQ(gaps[0].startOffsetMicroseconds, 3'000'000);
            EXPECT_EQ(gaps[0].endOffsetMicroseconds, std::nullopt);
            EXPECT_EQ(messageOf(end->failure), "A local recognition result exceeded the bounded text limit.");
            const auto health = healthOf(end->events);
            ASSERT_GE(health.size(), 3u);
            // The first two health events are preparing and running, so the third is the one
            // caused by the failure.
            EXPECT_EQ(health[2].second, SourceHealth::unavailable);
        }
    }
}

// A consumer more than 128 events behind: the events beyond the limit are
// lost, but the stream's last place holds an open gap from the first lost
// event, so the loss is visible; the run stops with the limit's text.
TEST_F(CaptureServiceTest, AConsumerFallingBehindGetsAClosingGap) {
    build();
    auto stream = startRun({AudioSourceKind::microphone});
    // Two health events are waiting already; push enough results to overflow.
    auto mic = driver(AudioSourceKind::microphone);
    // Nobody reads the stream during this loop. The two health events leave 126 of the 128 places
    // for results, so indexes 0 to 125 fit and index 126 is the first one lost. It starts at 1.0 +
    // 126 = 127 seconds, which is where the gap must begin.
    for (int i = 0; i < 200; ++i)
        mic->push({"word " + std::to_string(i), 1.0 + i, 1.5 + i, true});
    // The test never calls stop, so the one audio stop comes from the service's own reaction to
    // the overflow.
    ASSERT_TRUE(main.runUntil([&] { return audio->stops() == 1; }));
    auto end = readToEnd(stream);
    ASSERT_EQ(end->events.size(), 129u) << "128 events and the closing gap";
    const auto updates = updatesOf(end->events);
    ASSERT_EQ(updates.size(), 126u);
    const CaptureEvent& last = end->events.back();
    ASSERT_EQ(last.kind(), CaptureEvent::Kind::gap);
    const CoverageGap& gap = last.coverageGap();
    // The gap names no source, because the limit belongs to the stream that the sources share.
    EXPECT_EQ(gap.source, std::nullopt);
    EXPECT_EQ(gap.reason, CoverageGapReason::processingOverflow);
    EXPECT_EQ(gap.endOffsetMicroseconds, std::nullopt);
    EXPECT_EQ(gap.startOffsetMicroseconds, 127'000'000) << "the start of the first event that did not fit";
    EXPECT_EQ(messageOf(end->failure), consumerBehindText);
    EXPECT_TRUE(service->liveTranscriptUpdates(MeetingSnapshot{}).empty());
}

TEST_F(CaptureServiceTest, FinalizationFailuresEndTheStreamWithAGap) {
    // Each flag makes one part of the finish misbehave. The reason and the text must then agree
    // between the error thrown by stop and the end of the stream.
    struct Case {
        const char* name;
        bool failFinalize;
        bool holdFinalize;
        bool failAudioStop;
        CoverageGapReason reason;
        std::string text;
    };
    const std::string unclean = "Native capture did not finish cleanly; the session remains interrupted.";
    const std::string late =
        "Capture finalization exceeded its 6-second deadline. Unfinalized audio cannot be recovered; the session is "
        "interrupted.";
    const Case cases[] = {
        {"a pipeline fails", true, false, false, CoverageGapReason::interrupted, unclean},
        {"the audio stop fails", false, false, true, CoverageGapReason::interrupted, unclean},
        {"the deadline passes", false, true, false, CoverageGapReason::finalizationTimeout, late},
    };
    for (const auto& c : cases) {
        // Clears the flags of the previous case, which would otherwise carry over into this one.
        // The new audio driver does the same for failStop.
        script = {};
        script.failFinalize = c.failFinalize;
        script.holdFinalize = c.holdFinalize;
        audio = std::make_shared<ScriptedAudioDriver>();
        audio->failStop = c.failAudioStop;
        // A deadline of 0.3 seconds lets the held finalization time out quickly.
        build(0.3);
        generation = GenerationID::make();
        auto stream = startRun({AudioSourceKind::microphone, AudioSourceKind::systemAudio});
        const auto before = std::chrono::steady_clock::now();
        auto failure = failureOf(service->stop());
        EXPECT_EQ(messageOf(failure), c.text) << c.name;
        // Staying under 5 seconds shows that the short deadline was in force, as the default of 6
        // would take longer.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << c.name;
        auto end = readToEnd(stream);
        EXPECT_EQ(messageOf(end->failure), c.text) << c.name;
        const auto gaps = gapsOf(end->events);
        ASSERT_EQ(gaps.size(), 1u) << c.name;
        EXPECT_EQ(gaps[0].reason, c.reason) << c.name;
        EXPECT_EQ(gaps[0].source, std::nullopt) << c.name;
        EXPECT_EQ(gaps[0].endOffsetMicroseconds, std::nullopt) << c.name;
        // A run that did not finish cleanly must not show a source as stopped, the state with
        // which a clean run ends.
        for (const auto& [source, health] : healthOf(end->events)) EXPECT_NE(health, SourceHealth::stopped) << c.name;
        // Lets the held finalizations return, so that they are not left waiting when the fixture
        // is torn down.
        if (c.holdFinalize) {
            for (auto source : {AudioSourceKind::microphone, AudioSourceKind::systemAudio})
                driver(source)->releaseFinalize();
        }
        // After the failed finish the pipelines that did not settle are
        // cancelled; those that finalized have nothing left to cancel.
        const int cancels = c.failAudioStop ? 0 : 1;
        // Waits instead of checking at once, because the cancellations may arrive after stop has
        // already thrown.
        EXPECT_TRUE(main.runUntil([&] {
            return driver(AudioSourceKind::microphone)->cancelCalls() == cancels &&
                   driver(AudioSourceKind::systemAudio)->cancelCalls() == cancels;
        })) << c.name;
    }
}

TEST_F(CaptureServiceTest, ASourceFailureStopsTheRunWithItsGapAndText) {
    build();
    auto stream = startRun({AudioSourceKind::microphone, AudioSourceKind::systemAudio});
    // Two different failures are raised one right after the other without pumping in between, so
    // either may be handled first.
    audio->mailbox(AudioSourceKind::systemAudio)->finish(AudioMailboxFailure::sourceStopped());
    driver(AudioSourceKind::microphone)->failResults();
    ASSERT_TRUE(main.runUntil([&] { return audio->stops() == 1; }));
    auto end = readToEnd(stream);
    const auto gaps = gapsOf(end->events);
    ASSERT_EQ(gaps.size(), 2u) << "both failures are delivered";
    // Compared as a set because the order of the two failures is not fixed.
    std::set<CoverageGapReason> reasons{gaps[0].reason, gaps[1].reason};
    EXPECT_EQ(reasons, (std::set{CoverageGapReason::sourceUnavailable, CoverageGapReason::recognitionFailure}));
    for (const auto& gap : gaps) EXPECT_EQ(gap.endOffsetMicroseconds, std::nullopt);
    // The expected text depends on which gap came first in the stream, so the test accepts either
    // order but requires the final error to match the first gap.
    const auto first = gaps[0].source == AudioSourceKind::systemAudio
                           ? "The Computer audio source stopped or changed. Start a new capture generation to continue."
                           : "Local recognition failed for Microphone. Saved finalized text remains available.";
    EXPECT_EQ(messageOf(end->failure), first) << "the first failure wins";
    const auto health = healthOf(end->events);
    ASSERT_GE(health.size(), 2u);
    EXPECT_EQ(health[health.size() - 1].second, SourceHealth::stopped);
    EXPECT_EQ(audio->stops(), 1) << "one stop for two failures";
}

// A mailbox overflow ends the source for the rest of the generation, so
// its gap has no end: later audio was refused too.
TEST_F(CaptureServiceTest, AMailboxOverflowLeavesAnOpenGapAtTheRefusedPacket) {
    // Makes the speech driver leave its input unread until releaseInput(), so packets pile up in
    // the mailbox. It is set before the run starts, because the driver is made from script at that
    // time.
    script.pullAtOnce = false;
    build();
    auto stream = startRun({AudioSourceKind::microphone}, 0.25);
    auto mailbox = audio->mailbox(AudioSourceKind::microphone);
    std::int64_t refusedAt = -1;
    // The bound of 2000 packets, or 100 seconds of audio, ends the loop even if nothing is
    // refused, and refusedAt then stays at -1.
    for (int i = 0; i < 2000 && refusedAt < 0; ++i) {
        AudioPacket packet{{std::vector<float>(800, 0.1f)}, 16000, i * 50'000};
        if (!mailbox->offer(packet)) refusedAt = i * 50'000;
    }
    // 800 samples at 16 kHz last 50 ms, so 1200 packets make a minute and the packet at index 1200
    // is refused, at 1200 × 50,000 microseconds. The configured 0.25-second buffer does not lower
    // this limit.
    EXPECT_EQ(refusedAt, 60'000'000) << "a minute of 50 ms packets fits";
    // The queued audio is read only from here on, and the run is then expected to stop by itself.
    driver(AudioSourceKind::microphone)->releaseInput();
    ASSERT_TRUE(main.runUntil([&] { return audio->stops() == 1; }));
    auto end = readToEnd(stream);
    const auto gaps = gapsOf(end->events);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].reason, CoverageGapReason::processingOverflow);
    EXPECT_EQ(gaps[0].startOffsetMicroseconds, refusedAt);
    EXPECT_EQ(gaps[0].endOffsetMicroseconds, std::nullopt);
    EXPECT_EQ(messageOf(end->failure),
              "The Microphone processing buffer filled. Capture stopped with an explicit coverage gap.");
    EXPECT_FALSE(driver(AudioSourceKind::microphone)->inputs().empty()) << "the audio before the overflow is heard";
}

// A decoder that cannot keep up for a while (a busy machine) falls behind
// by the audio waiting for it, up to a minute of it, whatever the configured
// buffer: it catches up later and hears every packet, with no gap.
TEST_F(CaptureServiceTest, ADecoderFallingBehindForHalfAMinuteLosesNothing) {
    script.pullAtOnce = false;
    build();
    auto stream = startRun({AudioSourceKind::systemAudio}, 4.0);
    auto mailbox = audio->mailbox(AudioSourceKind::systemAudio);
    // Half a minute of 48 kHz stereo in 10 ms packets, none read yet.
    std::optional<int> refusedAt;
    // 480 frames at 48 kHz last 10 ms, so 3000 packets make 30 seconds, half of what the mailbox
    // holds. The loop stops at the first refusal and records its time in milliseconds.
    for (int i = 0; i < 3000 && !refusedAt; ++i) {
        AudioPacket packet{{std::vector<float>(480, 0.1f), std::vector<float>(480, 0.1f)}, 48000, i * 10'000};
        if (!mailbox->offer(std::move(packet))) refusedAt = i * 10;
    }
    EXPECT_EQ(refusedAt, std::nullopt) << "milliseconds in";
    EXPECT_NEAR(mailbox->queuedDuration(), 30.0, 1e-6);
    driver(AudioSourceKind::systemAudio)->releaseInput();
    // The backlog must be drained before the stop, so that finalization does not have to work
    // through half a minute of audio within its deadline.
    EXPECT_TRUE(main.runUntil([&] { return mailbox->queuedDuration() == 0.0; }, std::chrono::seconds(20)));
    // A failure of the stop is not thrown here; the check of the stream's end below reports it
    // with its text.
    failureOf(service->stop());
    auto end = readToEnd(stream);
    EXPECT_EQ(end->failure, nullptr) << messageOf(end->failure);
    EXPECT_TRUE(gapsOf(end->events).empty());
    std::size_t heard = 0;
    for (const auto& input : driver(AudioSourceKind::systemAudio)->inputs()) heard += input.samples.size();
    // The decoder receives one channel at 16 kHz, so 30 seconds of 48 kHz stereo become 480,000
    // samples. The tolerance of 16 samples is one millisecond, far less than a single lost packet
    // of 160.
    EXPECT_NEAR(static_cast<double>(heard), 30.0 * 16000.0, 16.0) << "every packet reached the decoder";
}

// When the stop's worker cannot be lent, the run cannot finish yet, but the
// recording must not go on: the audio is stopped and the input ended first.
TEST_F(CaptureServiceTest, AStopThatCannotStartItsWorkerStillStopsTheAudio) {
    build();
    auto stream = startRun({AudioSourceKind::microphone});
    // Confirms that the mailbox is open beforehand, so finding it closed later is the work of the
    // stop.
    ASSERT_FALSE(audio->mailbox(AudioSourceKind::microphone)->isClosed());
    // The run lends each role once: holding stopWorker makes the fork fail.
    auto held = runScope->borrow(NativeCaptureWorkRole::stopWorker());
    auto failure = failureOf(service->stop());
    // The caller gets the gate's own error for the role that could not be lent, and the checks
    // below show that the audio was stopped all the same.
    EXPECT_EQ(errorOf<CaptureWorkError>(failure), CaptureWorkError(CaptureWorkError::Code::creditUnavailable));
    EXPECT_EQ(audio->stops(), 1) << "the microphone does not stay on";
    EXPECT_TRUE(audio->mailbox(AudioSourceKind::microphone)->isClosed());
    EXPECT_TRUE(main.runUntil([&] { return driver(AudioSourceKind::microphone)->cancelCalls() == 1; }))
        << "recognition is cancelled too";
    // Gives the borrowed role back, since the run's scope cannot settle while it is out.
    held->finish();
}

TEST_F(CaptureServiceTest, TheConsumerEndingItsReadingStopsTheRun) {
    build();
    auto stream = startRun({AudioSourceKind::microphone});
    // Only the reading side is cancelled and stop is never called, so the audio stop that follows
    // must come from the service.
    stream->cancel();
    EXPECT_TRUE(main.runUntil([&] { return audio->stops() == 1; }));
    // Prepare is refused while a run is current, so its success shows that the run has ended
    // completely. It is retried until then.
    EXPECT_TRUE(main.runUntil([&] {
        try {
            await(service->prepare(configuration({AudioSourceKind::microphone}), {}));
            return true;
        } catch (...) {
            return false;
        }
    })) << "the run finished and settled";
    EXPECT_EQ(audio->stops(), 1) << "no second stop";
}

TEST_F(CaptureServiceTest, LiveTranscriptOnlyWhileHealthy) {
    // Turns on the freshness setting, which the other tests leave off.
    build(6.0, true);
    auto stream = startRun({AudioSourceKind::microphone});
    // Describes a meeting that is recording with the same session, generation and source as the
    // run, so that the service can match its live text to it.
    MeetingSnapshot meeting;
    meeting.session.id = session;
    meeting.session.state = SessionState::recording;
    meeting.session.configuration = configuration({AudioSourceKind::microphone});
    meeting.generations = std::vector<CaptureGenerationRecord>{
        CaptureGenerationRecord(generation, session, 0, 0)};
    driver(AudioSourceKind::microphone)->push({"so far", 1.0, 1.5, false});
    // The partial result passes through the pipeline before it is visible, so the test waits for
    // it to appear.
    ASSERT_TRUE(main.runUntil([&] { return !service->liveTranscriptUpdates(meeting).empty(); }));
    EXPECT_EQ(service->liveTranscriptUpdates(meeting).front().text, "so far");
    EXPECT_EQ(service->recognitionTiming(), std::nullopt);
    await(service->stop());
    // The snapshot still says recording, so the empty answer comes from the service knowing that
    // its run is over.
    EXPECT_TRUE(service->liveTranscriptUpdates(meeting).empty());
}

} // namespace
} // namespace nimbra::nativemeetingcaptureservicetest

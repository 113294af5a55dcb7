// One source's speech pipeline over a scripted driver: result mapping,
// conversion and its timeline, finishing, cancelling and the one failure.

#include "adapters/speech/LocalSpeechPipeline.hpp"

#include <gtest/gtest.h>

#include "adapters/capture/ScriptedCaptureDrivers.hpp"
#include "application/session/CaptureCommands.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra::localspeechpipelinetest {
namespace {

using testing::ScriptedSpeechDriver;
using testing::spawnRecorded;
constexpr auto mic = AudioSourceKind::microphone;

// Collects what the pipeline reports. The callbacks run on pool threads while the test reads, so
// each access to the lists takes the mutex.
struct Reported {
    std::mutex mutex;
    std::vector<TranscriptUpdate> updates;
    std::vector<CoverageGap> gaps; // delivered as events, not failures
    std::vector<std::pair<CoverageGap, std::string>> failures;
};

// Builds one microphone pipeline over a scripted driver. The pipeline works on a thread pool,
// while the operations a test awaits run on a main executor that moves only when the test pumps
// it. SetUp prepares ownership but no pipeline, so a test can set the script or queue audio before
// it calls make and prepare.
class PipelineTest : public ::testing::Test {
protected:
    // Each step needs the one before: the claimed command supplies the session for the identity,
    // its ownership makes the run, and the run lends the scope that the pipeline will hold.
    void SetUp() override {
        command = PreparedCaptureCommand::prepareStart(gate, CaptureConfiguration{{mic}, "en-US", 1.0}, "A", std::nullopt);
        call = command->claim(gate);
        identity = CaptureIdentity{command->authority()->sessionID, GenerationID::make(), 0};
        run = command->ownership()->makeRun(identity);
        resource = run->borrow(NativeCaptureWorkRole::speechResources(mic));
    }
    void TearDown() override {
        // The condition is never true, so this pumps the main executor for 20 ms and lets leftover
        // work end before the run is retired.
        main.runUntil([] { return false; }, std::chrono::milliseconds(20));
        run->retire();
        command->ownership()->close();
        call->finish();
    }

    // May be called again in one test after the earlier pipeline has settled; it uses whatever
    // reported, mailbox and resource hold at that moment.
    void make(ScriptedSpeechDriver::Script script = {}, CaptureClock clock = CaptureClock{hostSecondsNow(), 0}) {
        driver = std::make_shared<ScriptedSpeechDriver>(script);
        // The callbacks hold their own pointer to the current record. When a test swaps in a new
        // one, a late report from the old pipeline still lands in the old record.
        auto into = reported;
        LocalSpeechPipeline::Emit emit = [into](CaptureEvent event) -> boost::asio::awaitable<void> {
            // The lock may be held here because the coroutine never suspends before it returns.
            std::lock_guard lock(into->mutex);
            // Any event that is not a gap is read as a transcript update.
            if (event.kind() == CaptureEvent::Kind::gap) {
                into->gaps.push_back(event.coverageGap());
            } else {
                into->updates.push_back(event.transcriptUpdate());
            }
            co_return;
        };
        LocalSpeechPipeline::Fail fail = [into](AudioSourceKind, CoverageGap gap,
                                                CaptureFailure failure) -> boost::asio::awaitable<void> {
            std::lock_guard lock(into->mutex);
            into->failures.emplace_back(gap, failure.message());
            co_return;
        };
        pipeline = LocalSpeechPipeline::make(pool.executor(), mic, identity, driver, resource, mailbox, clock, emit,
                                             fail);
    }

    // Runs an operation to its end on the main executor and returns its exception instead of
    // throwing it; nullptr means success. Tests can then compare the outcome in one line or
    // rethrow it to check its type.
    template <class T>
    std::exception_ptr run_(boost::asio::awaitable<T> operation) {
        auto result = spawnRecorded(main.executor(), std::move(operation));
        EXPECT_TRUE(main.runUntil([&] { return result->done.load(); }));
        try {
            result->get();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Finishing needs a child scope made for that purpose. The scope is closed even when the
    // operation fails, because run_ hands the exception back as a value.
    std::exception_ptr finishPipeline() {
        auto scope = resource->fork(NativeCaptureWorkRole::speechFinalize(mic));
        auto failure = run_(pipeline->finish(scope));
        scope->finish();
        return failure;
    }
    std::exception_ptr cancelPipeline() {
        auto scope = resource->fork(NativeCaptureWorkRole::speechCancel(mic));
        auto failure = run_(pipeline->cancel(scope));
        scope->finish();
        return failure;
    }
    // Pumps the main executor while waiting. The condition must take the record's mutex itself if
    // it reads the lists.
    bool waitFor(const std::function<bool()>& done) { return main.runUntil(done, std::chrono::seconds(10)); }
    // Takes the mutex, so calling it with the lock already held would deadlock.
    std::size_t updateCount() {
        std::lock_guard lock(reported->mutex);
        return reported->updates.size();
    }

    // The executors outlive every actor made on them.
    ManualMainExecutor main;
    testing::ThreadPoolContext pool{2};
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<PreparedCaptureCommand> command;
    std::shared_ptr<CaptureCall> call;
    CaptureIdentity identity;
    std::shared_ptr<NativeCaptureRunScope> run;
    std::shared_ptr<NativeCaptureWorkScope> resource;
    std::shared_ptr<AudioMailbox> mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    std::shared_ptr<ScriptedSpeechDriver> driver;
    std::shared_ptr<LocalSpeechPipeline> pipeline;
    std::shared_ptr<Reported> reported = std::make_shared<Reported>();
};

// Makes one buffer per channel, filled with a constant level. The start is in microseconds; with
// the defaults a packet lasts 1024 / 48000 s, about 21,333 µs.
AudioPacket packet(std::int64_t start, std::size_t frames = 1024, double rate = 48000, std::size_t channels = 2) {
    return AudioPacket{std::vector<std::vector<float>>(channels, std::vector<float>(frames, 0.1f)), rate, start};
}

TEST_F(PipelineTest, ResultsBecomeUpdatesWithOneIdPerSegment) {
    make();
    ASSERT_EQ(run_(pipeline->prepare()), nullptr);
    // Results with the same start belong to one segment: the three at 1.2 s are growing versions
    // of one text and must share an id.
    driver->push({"the", 1.2, 1.4, false});
    driver->push({"the budget", 1.2, 1.8, false});
    driver->push({" the budget review ", 1.2, 2.0, true});
    driver->push({"late", 1.2, 2.2, false}); // a finalized start: dropped
    driver->push({"   ", 2.5, 2.6, true});   // blank final: nothing, but its start is final
    driver->push({"again", 2.5, 2.7, false});
    driver->push({"next", 3.0, 3.2, false});
    // Seven results give four updates: three for the segment at 1.2 s and one for "next". As
    // "next" is pushed last, its arrival shows the dropped ones were already passed over.
    ASSERT_TRUE(waitFor([&] { return updateCount() == 4; }));
    ASSERT_EQ(finishPipeline(), nullptr);
    // Taken only after finishing, since a callback that waits for this lock would hold up the
    // pipeline.
    std::lock_guard lock(reported->mutex);
    const auto& u = reported->updates;
    ASSERT_EQ(u.size(), 4u);
    EXPECT_EQ(u[0].id, u[1].id);
    EXPECT_EQ(u[1].id, u[2].id);
    // The spaces around the driver's text are trimmed.
    EXPECT_EQ(u[2].text, "the budget review");
    EXPECT_TRUE(u[2].isFinal);
    // 1.2 s becomes 1,200,000 µs, the same for each version of the segment.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(u[i].startOffsetMicroseconds, 1'200'000);
    EXPECT_EQ(u[2].endOffsetMicroseconds, 2'000'000);
    EXPECT_EQ(u[3].text, "next");
    EXPECT_NE(u[3].id, u[2].id);
    EXPECT_TRUE(reported->failures.empty());
    EXPECT_TRUE(pipeline->hasSettled());
}

TEST_F(PipelineTest, AnInvalidTimeRangeIsOneRecognitionFailure) {
    // A start before zero, an end before its start and an end that is not finite.
    const std::pair<double, double> ranges[] = {{-0.5, 1.0}, {2.0, 1.0}, {1.0, std::numeric_limits<double>::infinity()}};
    for (auto [start, end] : ranges) {
        if (pipeline) {
            // The previous pipeline returned the source's role when it settled.
            ASSERT_TRUE(pipeline->hasSettled());
            // The record, mailbox and borrowed scope are renewed together, so no report, queued
            // audio or ended scope from the last round reaches the next.
            reported = std::make_shared<Reported>();
            mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
            resource = run->borrow(NativeCaptureWorkRole::speechResources(mic));
        }
        make();
        ASSERT_EQ(run_(pipeline->prepare()), nullptr);
        driver->push({"bad", start, end, true});
        // A second bad result must not add a second failure; the count below stays at one.
        driver->push({"also bad", start, end, true});
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(reported->mutex);
            return !reported->failures.empty();
        }));
        // Cancelling must still succeed after a failure, and it settles the pipeline so that the
        // next round can borrow the role.
        ASSERT_EQ(cancelPipeline(), nullptr);
        std::lock_guard lock(reported->mutex);
        EXPECT_TRUE(reported->updates.empty()) << start;
        ASSERT_EQ(reported->failures.size(), 1u) << start;
        EXPECT_EQ(reported->failures[0].second,
                  "Local recognition returned an invalid audio time range for Microphone. Saved finalized text remains "
                  "available.");
        EXPECT_EQ(reported->failures[0].first.reason, CoverageGapReason::recognitionFailure);
    }
}

TEST_F(PipelineTest, FinishConvertsWhatIsQueuedOnAContiguousTimeline) {
    make();
    // The packets start at 1,000,000, 1,021,333 and 1,042,666 µs, each where the last one ends.
    // They are queued before prepare, so finishing has to work through a backlog.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mailbox->offer(packet(1'000'000 + i * 21'333)));
    ASSERT_EQ(run_(pipeline->prepare()), nullptr);
    ASSERT_EQ(finishPipeline(), nullptr);
    const auto inputs = driver->inputs();
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.front().start.seconds(), 1.0);
    std::size_t samples = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        samples += inputs[i].samples.size();
        if (i > 0) {
            // The end of an input is its start plus its sample count at 16 kHz. Comparing
            // MediaTime values avoids the rounding that seconds in floating point would bring.
            const MediaTime previousEnd =
                inputs[i - 1].start.adding(static_cast<std::int64_t>(inputs[i - 1].samples.size()), 16000);
            EXPECT_GE(inputs[i].start.compare(previousEnd), 0) << "inputs never overlap";
        }
    }
    // 3 × 1024 frames at 48 kHz make about 1024 samples at 16 kHz; the resampler may differ by up
    // to four at the edges.
    EXPECT_NEAR(static_cast<double>(samples), 3 * 1024 / 3.0, 4.0) << "48 kHz resampled to 16 kHz";
    EXPECT_TRUE(pipeline->hasSettled());
}

TEST_F(PipelineTest, AHoleInThePacketTimelineIsAClosedGapAndCaptureGoesOn) {
    make();
    // 1,024 frames at 48 kHz last 21,333 µs. Jitter of 60 ms is no hole; a
    // stream that heard nothing from 1.1 s to 7.5 s (a suspended sink) is.
    const std::int64_t starts[] = {1'000'000, 1'021'333, 1'102'667, 7'500'000, 7'521'333};
    // The second packet ends at 1,042,666 µs and the third starts at 1,102,667, which is the
    // tolerated jitter. The third ends at 1,124,000 and the fourth starts at 7,500,000, which is
    // the hole.
    for (std::int64_t start : starts) ASSERT_TRUE(mailbox->offer(packet(start)));
    ASSERT_EQ(run_(pipeline->prepare()), nullptr);
    ASSERT_EQ(finishPipeline(), nullptr);
    std::lock_guard lock(reported->mutex);
    EXPECT_TRUE(reported->failures.empty());
    ASSERT_EQ(reported->gaps.size(), 1u);
    const CoverageGap& gap = reported->gaps[0];
    EXPECT_EQ(gap.sessionID, identity.sessionID);
    EXPECT_EQ(gap.source, mic);
    EXPECT_EQ(gap.reason, CoverageGapReason::sourceUnavailable);
    // The gap begins where the last packet before it ends, 1,124,000 µs, and closes where the next
    // one starts.
    EXPECT_EQ(gap.startOffsetMicroseconds, 1'102'667 + 21'333);
    EXPECT_EQ(gap.endOffsetMicroseconds, std::optional<std::int64_t>(7'500'000));
    // The audio after the hole keeps its own time.
    bool after = false;
    for (const auto& input : driver->inputs()) after = after || input.start.seconds() >= 7.5;
    EXPECT_TRUE(after);
    // No input may start inside the hole, so it is not filled with silence either.
    for (const auto& input : driver->inputs())
        EXPECT_FALSE(input.start.seconds() > 1.2 && input.start.seconds() < 7.5) << input.start.seconds();
}

TEST_F(PipelineTest, CancelDropsQueuedAudioAndLaterResults) {
    ScriptedSpeechDriver::Script script;
    // The driver does not take input yet, so the packets are still waiting when cancel arrives.
    script.pullAtOnce = false;
    make(script);
    ASSERT_EQ(run_(pipeline->prepare()), nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mailbox->offer(packet(i * 21'333)));
    ASSERT_EQ(cancelPipeline(), nullptr);
    // From here on, input, a final result and a stopped source all come too late. Without the
    // cancel they would give text and a failure.
    driver->releaseInput();
    driver->push({"after cancel", 1.0, 2.0, true});
    mailbox->finish(AudioMailboxFailure::sourceStopped());
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
    // report time to show up.
    main.runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(driver->inputs().empty());
    std::lock_guard lock(reported->mutex);
    EXPECT_TRUE(reported->updates.empty());
    EXPECT_TRUE(reported->failures.empty());
    EXPECT_TRUE(pipeline->hasSettled());
}

TEST_F(PipelineTest, ScopesAndRepeatedPreparation) {
    make();
    // The scope is valid but made for cancelling, so finish must refuse it by its purpose.
    auto wrong = resource->fork(NativeCaptureWorkRole::speechCancel(mic));
    auto failure = run_(pipeline->finish(wrong));
    wrong->finish();
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureWorkError& e) {
        EXPECT_EQ(e.code(), CaptureWorkError::Code::invalidPurpose);
    } catch (...) {
        ADD_FAILURE() << "a cancel scope cannot finish";
    }
    // The refused finish did not use up the pipeline: it can still be prepared.
    ASSERT_EQ(run_(pipeline->prepare()), nullptr);
    auto again = run_(pipeline->prepare());
    EXPECT_THROW(std::rethrow_exception(again), CancellationError);
    // The rejected second prepare leaves the first one working, so finishing succeeds.
    ASSERT_EQ(finishPipeline(), nullptr);
}

// Every failure is read after the audio queued before it: on a loaded
// machine recognition may be seconds behind by then (here 100 s), yet a
// source that ended heard nothing after its last sample.
TEST_F(PipelineTest, FailuresAreReportedOnce) {
    struct Case {
        const char* name;
        double analyzerRate;
        AudioMailboxFailure failure;
        CoverageGapReason reason;
        std::string message;
        // Expected start of the gap. Overflow carries its own, 5,000,000 µs. A source that ended
        // uses the end of its last packet, 700,000 + 21,333 = 721,333, or 0 without audio. Failed
        // conversion uses the start of the packet it could not convert, 700,000.
        std::int64_t start;
        bool capturedAudio = true;
    };
    // The one packet: 1,024 frames at 48 kHz from 0.7 s, ending at 0.721333 s.
    const Case cases[] = {
        {"overflow", 16000, AudioMailboxFailure::overflow(5'000'000, 10'000), CoverageGapReason::processingOverflow,
         "The Microphone processing buffer filled. Capture stopped with an explicit coverage gap.", 5'000'000},
        {"source stopped", 16000, AudioMailboxFailure::sourceStopped(), CoverageGapReason::sourceUnavailable,
         "The Microphone source stopped or changed. Start a new capture generation to continue.", 721'333},
        {"source stopped before any audio", 16000, AudioMailboxFailure::sourceStopped(),
         CoverageGapReason::sourceUnavailable,
         "The Microphone source stopped or changed. Start a new capture generation to continue.", 0, false},
        {"format", 16000, AudioMailboxFailure::invalidFormat(), CoverageGapReason::sourceUnavailable,
         "The Microphone audio format became unavailable or unsupported.", 721'333},
        {"fractional rate", 22050.5, AudioMailboxFailure::sourceStopped(), CoverageGapReason::recognitionFailure,
         "Microphone could not be converted for local transcription.", 700'000},
    };
    for (const auto& c : cases) {
        if (pipeline) {
            // The previous pipeline returned the source's role when it settled.
            ASSERT_TRUE(pipeline->hasSettled());
            reported = std::make_shared<Reported>();
            mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
            resource = run->borrow(NativeCaptureWorkRole::speechResources(mic));
        }
        ScriptedSpeechDriver::Script script;
        script.sampleRate = c.analyzerRate;
        // The clock began 100 s ago. A gap start taken from the present time would be near
        // 100,000,000 µs and fail the check below.
        make(script, CaptureClock{hostSecondsNow() - 100.0, 0});
        if (c.capturedAudio) {
            ASSERT_TRUE(mailbox->offer(packet(700'000)));
        }
        // Queued behind the packet and before prepare, so the pipeline meets the audio first. That
        // is why the fractional rate row reports conversion and not the stopped source.
        mailbox->finish(c.failure);
        ASSERT_EQ(run_(pipeline->prepare()), nullptr) << c.name;
        driver->failResults(); // a later recognition failure is not reported again
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(reported->mutex);
            return !reported->failures.empty();
        })) << c.name;
        // After a failure, finishing may itself fail or leave the pipeline unsettled. Cancelling
        // then settles it, which the next row checks before it borrows the role again.
        if (finishPipeline() != nullptr || !pipeline->hasSettled()) {
            EXPECT_EQ(cancelPipeline(), nullptr) << c.name;
        }
        std::lock_guard lock(reported->mutex);
        ASSERT_EQ(reported->failures.size(), 1u) << c.name;
        const auto& [gap, message] = reported->failures[0];
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(gap.reason, c.reason) << c.name;
        EXPECT_EQ(gap.source, mic) << c.name;
        // An open gap has no end, unlike a hole in a running stream, which closes at the next
        // packet.
        EXPECT_EQ(gap.endOffsetMicroseconds, std::nullopt) << c.name << ": every gap of a source that ended is open";
        EXPECT_EQ(gap.startOffsetMicroseconds, c.start) << c.name;
    }
}

TEST(MediaTimeTest, SumsStayExactOrSaySo) {
    const MediaTime start = MediaTime::microseconds(1'000'000);
    const MediaTime end = start.adding(1, 16000);
    EXPECT_FALSE(end.rounded);
    // 2,000,000 is the least common multiple of 1,000,000 and 16,000. One second is then 2,000,000
    // units and one sample 125, so the sum is exactly 2,000,125.
    EXPECT_EQ(end.timescale, 2'000'000);
    EXPECT_EQ(end.value, 2'000'125);
    EXPECT_EQ(end.compare(start), 1);
    // Times on different scales compare by value: 500 µs is 1/2000 s.
    EXPECT_EQ(MediaTime::microseconds(500).compare(MediaTime{1, 2000, false}), 0);
    // 2147483647 is prime and shares no factor with 1,000,000, so an exact sum would need a
    // timescale of about 2.1 × 10^15. The result is rounded instead, and the flag tells the
    // caller.
    const MediaTime odd = start.adding(1, 2147483647);
    EXPECT_TRUE(odd.rounded);
}

} // namespace
} // namespace nimbra::localspeechpipelinetest

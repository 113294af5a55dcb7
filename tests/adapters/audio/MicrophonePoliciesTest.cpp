#include "adapters/audio/FragmentClock.hpp"
#include "adapters/audio/MicrophonePolicies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace nimbra::microphonepoliciestest {
namespace {

AudioPacket constant(std::size_t channels, float value, std::size_t frames = 480) {
    AudioPacket p;
    p.samples.assign(channels, std::vector<float>(frames, value));
    p.sampleRate = 48000.0;
    p.startMicroseconds = 99;
    return p;
}

TEST(MicrophonePoliciesTest, DownmixKeepsMonoAndStereoAndFoldsMore) {
    MicrophoneCallDownmix downmix;
    EXPECT_EQ(downmix.process(constant(2, 0.3f)).samples.size(), 2u);
    EXPECT_EQ(downmix.process(constant(1, 0.3f)).samples.size(), 1u);
    AudioPacket folded = downmix.process(constant(4, 0.01f));
    ASSERT_EQ(folded.samples.size(), 1u);
    EXPECT_EQ(folded.startMicroseconds, 99);
    EXPECT_EQ(folded.sampleRate, 48000.0);
}

TEST(MicrophonePoliciesTest, DownmixGainFollowsTheLevel) {
    // Four channels of 0.01: RMS 0.01, target 5.0; the gain rises slowly.
    MicrophoneCallDownmix downmix;
    const float expected[] = {1.4f, 1.76f, 2.084f};
    for (float gain : expected) {
        AudioPacket out = downmix.process(constant(4, 0.01f));
        EXPECT_NEAR(downmix.gain(), gain, 1e-4);
        EXPECT_NEAR(out.samples[0][0], 0.01f * gain, 1e-5);
    }
    // RMS 0.5 after 1.4: target 1.0, falls quickly to 1.2.
    MicrophoneCallDownmix falling;
    falling.process(constant(4, 0.01f));
    falling.process(constant(4, 0.5f));
    EXPECT_NEAR(falling.gain(), 1.2f, 1e-4);
    // RMS 0.001: the target is limited to 31.6; from 1.0 the gain becomes 4.06.
    MicrophoneCallDownmix quiet;
    quiet.process(constant(4, 0.001f));
    EXPECT_NEAR(quiet.gain(), 4.06f, 1e-4);
    // Silence leaves the gain alone.
    quiet.process(constant(4, 0.0003f));
    EXPECT_NEAR(quiet.gain(), 4.06f, 1e-4);
}

TEST(MicrophonePoliciesTest, DownmixClampsAndZeroesBadSamples) {
    MicrophoneCallDownmix downmix;
    AudioPacket loud = constant(3, 0.9f, 4);
    loud.samples[0][1] = std::numeric_limits<float>::infinity();
    AudioPacket out = downmix.process(loud);
    for (float s : out.samples[0]) {
        EXPECT_GE(s, -1.0f);
        EXPECT_LE(s, 1.0f);
    }
    EXPECT_EQ(out.samples[0][1], 0.0f); // infinite: silenced, never clamped to full scale
}

TEST(MicrophonePoliciesTest, RestartPolicyAdmitsFourInAMinuteAndCoalesces) {
    MicrophoneRestartPolicy policy;
    EXPECT_TRUE(policy.request());
    EXPECT_FALSE(policy.request()); // one pending request at a time
    struct Row {
        double now;
        bool allowed;
    };
    const Row rows[] = {{0, true}, {10, true}, {20, true}, {30, true}, {40, false}, {60, true}};
    for (const Row& row : rows) EXPECT_EQ(policy.begin(row.now), row.allowed) << row.now;
    EXPECT_TRUE(policy.request()); // begin cleared the pending flag
}

// A refused restart is postponed, not abandoned: the policy names the moment
// the window lets go of enough earlier restarts, and a restart then passes.
TEST(MicrophonePoliciesTest, RestartPolicyNamesWhenARefusedRestartMayRun) {
    MicrophoneRestartPolicy policy;
    EXPECT_EQ(policy.allowedAt(0.0), 0.0); // nothing used yet
    for (double at : {0.0, 1.0, 2.0, 3.0}) ASSERT_TRUE(policy.begin(at));
    ASSERT_FALSE(policy.begin(4.0));
    EXPECT_EQ(policy.allowedAt(4.0), 60.0);
    EXPECT_FALSE(policy.begin(59.5));
    EXPECT_TRUE(policy.begin(60.0));
    EXPECT_EQ(policy.allowedAt(60.0), 61.0); // the restart at 1 s is the oldest now

    MicrophoneRestartPolicy small({2, 5.0});
    ASSERT_TRUE(small.begin(10.0));
    ASSERT_TRUE(small.begin(12.0));
    EXPECT_FALSE(small.begin(13.0));
    EXPECT_EQ(small.allowedAt(13.0), 15.0);
    EXPECT_TRUE(small.begin(15.0));
}

TEST(MicrophonePoliciesTest, CopyInterleavedSplitsChannelsAndRefusesBadShapes) {
    const float stereo[] = {1, 2, 3, 4, 5, 6};
    auto packet = NativePCM::copyInterleaved(stereo, 3, 2, 48000.0, 7);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->samples[0], (std::vector<float>{1, 3, 5}));
    EXPECT_EQ(packet->samples[1], (std::vector<float>{2, 4, 6}));
    std::vector<float> big(9 * 8193, 0.0f);
    EXPECT_FALSE(NativePCM::copyInterleaved(big.data(), 8193, 1, 48000.0, 0));
    EXPECT_FALSE(NativePCM::copyInterleaved(big.data(), 10, 9, 48000.0, 0));
    EXPECT_FALSE(NativePCM::copyInterleaved(big.data(), 10, 1, 7999.0, 0));
    EXPECT_FALSE(NativePCM::copyInterleaved(big.data(), 0, 1, 48000.0, 0));
}

// A sink's monitor is what the speakers play: it is never the microphone.
TEST(MicrophonePoliciesTest, TheMicrophoneRecordsAnInputNeverAMonitor) {
    const PulseDeviceInfo speakersMonitor{0, "speakers.monitor", "", 0u, 48000, 2, 0};
    const PulseDeviceInfo headset{1, "headset", "", std::nullopt, 16000, 1, 0};
    const PulseDeviceInfo webcam{2, "webcam", "", std::nullopt, 48000, 2, 0};
    const PulseDeviceInfo micsinkMonitor{3, "micsink.monitor", "", 1u, 16000, 1, 0};
    struct Row {
        const char* name;
        std::string defaultSource;
        std::vector<PulseDeviceInfo> sources;
        std::optional<std::string> chosen;
    };
    const Row rows[] = {
        {"the default input", "webcam", {speakersMonitor, headset, webcam}, "webcam"},
        {"a monitor as default: the first input instead", "speakers.monitor", {speakersMonitor, headset, webcam},
         "headset"},
        {"an unknown default: the first input", "gone", {speakersMonitor, webcam}, "webcam"},
        {"only monitors: nothing", "speakers.monitor", {speakersMonitor, micsinkMonitor}, std::nullopt},
        {"no source at all", "", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto chosen = MicrophoneInputPolicy::choose(row.defaultSource, row.sources);
        EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, row.chosen);
    }
}

TEST(MicrophonePoliciesTest, RestartPolicyWithdrawnRequestsCountNoRestart) {
    MicrophoneRestartPolicy policy;
    // Changes that bring no input are withdrawn: the next change asks again,
    // and none of them uses up the four restarts of a minute.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(policy.request());
        EXPECT_FALSE(policy.request());
        policy.withdraw();
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(policy.begin(1.0 + i));
    EXPECT_FALSE(policy.begin(5.0));
}

constexpr std::uint64_t ms = 1'000'000;

// What a record stream hands on from its clock: released held audio first,
// then the fragment unless it is held; `stop` hands on what is still held.
struct HandedOn {
    std::uint64_t start;
    std::uint64_t frames;
    bool operator==(const HandedOn&) const = default;
};

void PrintTo(const HandedOn& h, std::ostream* os) { *os << "{" << h.start / 1e6 << " ms, " << h.frames << "}"; }

struct ClockedStream {
    explicit ClockedStream(double rate) : clock(rate) { clock.setHoldCapacity(std::uint64_t{1} << 30); }
    FragmentClock clock;
    std::vector<HandedOn> out;

    void take(FragmentClock::Release released) {
        if (released.frames > 0) out.push_back({released.start, released.frames});
    }
    void read(std::uint64_t callbackMilliseconds, std::uint64_t buffered, std::uint64_t frames) {
        const FragmentClock::Placement placed = clock.stamp(callbackMilliseconds * ms, buffered, frames);
        take(placed.released);
        if (!placed.held) out.push_back({placed.start, frames});
    }
    void stop() { take(clock.release()); }
    std::uint64_t frames() const {
        std::uint64_t total = 0;
        for (const HandedOn& h : out) total += h.frames;
        return total;
    }
};

TEST(MicrophonePoliciesTest, FragmentClockHoldsWhileSettlingAndNeverGoesBack) {
    ClockedStream stream(48000.0);
    // 480 frames = 10 ms. The first fragment: callback at 1 s, 20 ms buffered.
    stream.read(1000, 960, 480);
    // Jitter: the next callback is late by 3 ms.
    stream.read(1003, 960, 480);
    EXPECT_TRUE(stream.out.empty()) << "a settling stream's audio waits until its base is sure";
    // Read 30 ms before where the base puts it: the base was late. Nothing
    // was handed on yet, so all of it moves back.
    stream.read(990, 960, 480);
    // Far ahead (lost audio): the held audio goes first, then a new base.
    stream.read(1200, 480, 480);
    EXPECT_EQ(stream.out, (std::vector<HandedOn>{{950 * ms, 1440}}));
    // A break hands on what is held; after it, the fragment's own time, yet
    // never before the previous end.
    stream.take(stream.clock.markDiscontinuity());
    stream.read(1195, 480, 480);
    stream.stop();
    EXPECT_EQ(stream.out, (std::vector<HandedOn>{{950 * ms, 1440}, {1190 * ms, 480}, {1200 * ms, 480}}));
    stream.stop();
    EXPECT_EQ(stream.out.size(), 3u) << "a second stop has nothing more to hand on";
}

// A monitor's audio is heard its sink's latency after the monitor hands it
// over: every reading, the base's and the settling ones, is that much later.
TEST(MicrophonePoliciesTest, FragmentClockPlacesAMonitorsAudioWhenItIsHeard) {
    ClockedStream stream(48000.0);
    stream.clock.setPlaybackLead(40 * ms);
    stream.read(1000, 960, 480);
    stream.read(1010, 960, 480);
    // A reading 30 ms earlier than the base puts it still moves the base back.
    stream.read(990, 960, 480);
    stream.stop();
    EXPECT_EQ(stream.out, (std::vector<HandedOn>{{990 * ms, 1440}}));
}

TEST(MicrophonePoliciesTest, FragmentClockReadsLatenessWithinTheServerBufferAsALateCallback) {
    ClockedStream stream(48000.0);
    stream.clock.setServerBufferFrames(48000); // the server keeps one second
    stream.read(1000, 480, 480);
    // A client that read 700 ms late lost nothing: the server still held it.
    stream.read(1700, 480, 480);
    // Later than the whole buffer: the server must have dropped audio.
    stream.read(3000, 480, 480);
    stream.stop();
    EXPECT_EQ(stream.out, (std::vector<HandedOn>{{990 * ms, 960}, {2990 * ms, 480}}));
}

TEST(MicrophonePoliciesTest, FragmentClockKeepsTheLengthOfABreak) {
    ClockedStream stream(48000.0);
    stream.clock.setServerBufferFrames(48000 * 10); // a server buffer of ten seconds
    stream.read(1000, 480, 480);
    // The source holds 25 ms before the server has it: a base placed from
    // now on takes that in; contiguous audio is not moved by it.
    stream.clock.noteSourceLatency(25 * ms);
    stream.read(1011, 480, 480);
    // Suspended for three seconds, well within the server's buffer: the
    // first fragment after it is placed where it was heard, not laid against
    // the last one before (which would put all later audio 3 s early).
    stream.take(stream.clock.markDiscontinuity());
    stream.read(4000, 480, 480);
    stream.read(4012, 480, 480);
    // A reported hole of 100 ms hands on what is held and moves the clock on
    // by exactly that much.
    stream.take(stream.clock.skip(4800));
    stream.read(4120, 480, 480);
    EXPECT_EQ(stream.out,
              (std::vector<HandedOn>{{990 * ms, 960}, {3965 * ms, 960}, {4085 * ms, 480}}));
}

TEST(MicrophonePoliciesTest, FragmentClockPlacesItsBaseByTheMedianLatencyOfTheRunningSource) {
    ClockedStream stream(16000.0);
    // The server's first reply describes the idle source (a monitor's long
    // idle block): it must not shift the stream by 127 ms.
    stream.clock.noteSourceLatency(127 * ms);
    stream.read(1000, 160, 160);
    EXPECT_EQ(stream.clock.sourceLatency(), 0u);
    // Once running, one stray reply among steady ones moves nothing.
    for (std::uint64_t latency : {4, 5, 300, 6, 5}) stream.clock.noteSourceLatency(latency * ms);
    EXPECT_EQ(stream.clock.sourceLatency(), 5 * ms);
    stream.take(stream.clock.markDiscontinuity());
    stream.read(5000, 160, 160);
    stream.stop();
    EXPECT_EQ(stream.out, (std::vector<HandedOn>{{990 * ms, 160}, {4985 * ms, 160}}));
    // Only the last few replies count: the source's latency changed.
    for (int i = 0; i < 7; ++i) stream.clock.noteSourceLatency(40 * ms);
    EXPECT_EQ(stream.clock.sourceLatency(), 40 * ms);
}

// A stream whose first callback ran late: the source delivers 10 ms chunks
// (480 frames at 48 kHz), the one heard from 1000 + 10 i ms reaching the
// client at its end, but the client's thread was held up by `late`. It then
// reads the waiting chunks one callback each, each seeing only the chunk in
// hand (the rest still on its way to it), and keeps up from there. Every
// frame must reach the recogniser, back to back, and, where the lateness
// shows within the settling window, each at the time it was heard.
TEST(MicrophonePoliciesTest, FragmentClockKeepsEveryFrameOfAStreamWhoseFirstReadRanLate) {
    struct Row {
        std::uint64_t lateMilliseconds;
        // How late the first frame may be stamped: the tolerance that tells
        // jitter from lateness, or, past the settling window, what could not
        // be proven in it.
        std::uint64_t stampedLateAtMostMilliseconds;
    };
    constexpr std::uint64_t tolerance = FragmentClock::contiguityToleranceNanoseconds / ms;
    const Row rows[] = {{0, tolerance},   {15, tolerance},   {40, tolerance},   {150, tolerance},
                        {600, tolerance}, {1500, tolerance}, {1990, tolerance}, {2600, 600 + tolerance}};
    constexpr std::uint64_t chunks = 400;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "first read " << row.lateMilliseconds << " ms late");
        ClockedStream stream(48000.0);
        stream.clock.setServerBufferFrames(48000 * 4);
        for (std::uint64_t chunk = 0; chunk < chunks; ++chunk)
            stream.read(std::max<std::uint64_t>(1000 + row.lateMilliseconds, 1010 + 10 * chunk), 480, 480);
        stream.stop();
        ASSERT_FALSE(stream.out.empty());
        EXPECT_EQ(stream.frames(), chunks * 480) << "no audio dropped";
        EXPECT_GE(stream.out.front().start, 1000 * ms) << "never before it was heard";
        EXPECT_LE(stream.out.front().start, (1000 + row.stampedLateAtMostMilliseconds) * ms);
        for (std::size_t i = 1; i < stream.out.size(); ++i)
            EXPECT_EQ(stream.out[i].start, stream.out[i - 1].start + stream.out[i - 1].frames * ms / 48)
                << "stamps continuous at piece " << i;
    }
}

TEST(MicrophonePoliciesTest, FragmentClockMovesABaseOnlyForLatenessItCanProveWhileSettling) {
    struct Row {
        const char* name;
        std::uint64_t onTimeChunks;        // 10 ms chunks read on time before the early one
        std::uint64_t earlierMilliseconds; // how much earlier than the base puts it
        std::uint64_t firstStartMilliseconds;
    };
    const Row rows[] = {
        {"jitter within the tolerance", 3, 15, 990},
        {"a late base, proven while settling", 3, 40, 950},
        {"a late base, proven by the second fragment", 0, 25, 965},
        {"past the settling window", 250, 40, 990},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClockedStream stream(48000.0);
        stream.clock.setServerBufferFrames(48000 * 4);
        stream.read(1000, 480, 480);
        for (std::uint64_t k = 1; k <= row.onTimeChunks; ++k) stream.read(1000 + 10 * k, 480, 480);
        const std::uint64_t k = row.onTimeChunks + 1;
        for (std::uint64_t j = k; j < k + 10; ++j) stream.read(1000 + 10 * j - row.earlierMilliseconds, 480, 480);
        stream.stop();
        EXPECT_EQ(stream.out.front().start, row.firstStartMilliseconds * ms);
        EXPECT_EQ(stream.frames(), (k + 10) * 480);
        for (std::size_t i = 1; i < stream.out.size(); ++i)
            EXPECT_EQ(stream.out[i].start, stream.out[i - 1].start + stream.out[i - 1].frames * ms / 48);
    }
}

// A stream of 10 ms chunks (480 frames at 48 kHz) through a server that
// keeps one second for the client: the client reads some, the server replies
// with its timing. Every frame must be stamped with when it was heard, the
// clock moving on only by what the server dropped, where it dropped it.
struct TimedEvent {
    enum class Kind { read, reply } kind;
    std::uint64_t milliseconds; // the callback's time, or the reply's heard time
    std::uint64_t chunk;        // the chunk read (heard from 1000 + 10 chunk ms), or the chunks written
};

std::vector<TimedEvent> onTime(std::uint64_t from, std::uint64_t to) {
    std::vector<TimedEvent> events;
    for (std::uint64_t k = from; k < to; ++k) {
        events.push_back({TimedEvent::Kind::read, 1010 + 10 * k, k});
        if (k % 10 == 9) events.push_back({TimedEvent::Kind::reply, 1010 + 10 * k, k + 1});
    }
    return events;
}

TEST(MicrophonePoliciesTest, FragmentClockMovesOnByWhatTheServerDroppedWhereItDropped) {
    using Kind = TimedEvent::Kind;
    struct Row {
        const char* name;
        std::vector<TimedEvent> events;
        // Chunks at or after this one were heard `lostMilliseconds` later than
        // their place in the stream says.
        std::uint64_t firstAfterLoss;
        std::uint64_t lostMilliseconds;
    };
    // The client stalls from 2 s to 4 s; the server kept chunks 100 to 199,
    // dropped the second after (chunks heard 3000 to 3990 ms), and writes
    // from 4 s on as chunk 200 and after. The client reads its backlog at once.
    const auto heldClient = [&](std::uint64_t dropEndsMilliseconds, bool replyAmidTheBacklog) {
        std::vector<TimedEvent> events = onTime(0, 100);
        events.push_back({Kind::reply, 4000, 200});
        for (std::uint64_t k = 100; k < 200; ++k) {
            events.push_back({Kind::read, 4001, k});
            if (replyAmidTheBacklog && k == 109) events.push_back({Kind::reply, dropEndsMilliseconds + 100, 210});
        }
        for (std::uint64_t j = 0; j < 100; ++j) {
            events.push_back({Kind::read, dropEndsMilliseconds + 10 + 10 * j, 200 + j});
            if (j % 10 == 9) events.push_back({Kind::reply, dropEndsMilliseconds + 10 + 10 * j, 200 + j + 1});
        }
        return events;
    };
    // The server itself stalls from 2 s to 4 s, then renders the missed time
    // at once: nothing is lost, though the client reads it two seconds late.
    std::vector<TimedEvent> heldServer = onTime(0, 100);
    for (std::uint64_t k = 100; k < 300; ++k) {
        heldServer.push_back({Kind::read, 4000 + k / 10, k});
        if (k % 10 == 9) heldServer.push_back({Kind::reply, 1010 + 10 * k, k + 1});
    }
    const std::vector<TimedEvent> later = onTime(300, 400);
    heldServer.insert(heldServer.end(), later.begin(), later.end());
    // Keeping up, with replies whose latency is misjudged by 100 ms at times.
    std::vector<TimedEvent> misjudged = onTime(0, 300);
    for (auto& e : misjudged)
        if (e.kind == Kind::reply && e.chunk % 30 == 0) e.milliseconds += 100;
    // Held within the server's buffer (0.8 s): late reads, nothing lost.
    std::vector<TimedEvent> heldBriefly = onTime(0, 100);
    for (std::uint64_t k = 100; k < 180; ++k) heldBriefly.push_back({Kind::read, 2800, k});
    const std::vector<TimedEvent> rest = onTime(180, 300);
    heldBriefly.insert(heldBriefly.end(), rest.begin(), rest.end());

    const Row rows[] = {
        {"the client held past the server's buffer", heldClient(4000, false), 200, 1000},
        // The first reply came while the server still dropped (its buffer was
        // full until 4.1 s); the next one shows the rest of the loss.
        {"a reply while the server still dropped", heldClient(4100, true), 200, 1100},
        {"the server held, rendering the stall at once", heldServer, 0, 0},
        {"the client held within the server's buffer", heldBriefly, 0, 0},
        {"misjudged latencies while keeping up", misjudged, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClockedStream stream(48000.0);
        stream.clock.setServerBufferFrames(48000);
        std::vector<std::uint64_t> read; // the chunks read, in order
        for (const TimedEvent& e : row.events) {
            if (e.kind == Kind::reply) {
                stream.clock.noteStreamTiming(e.milliseconds * ms, e.chunk * 480);
            } else {
                stream.read(e.milliseconds, 480, 480);
                read.push_back(e.chunk);
            }
        }
        stream.stop();
        ASSERT_EQ(stream.frames(), read.size() * 480) << "every frame handed on";
        const auto heardAt = [&](std::uint64_t chunk) {
            return (1000 + 10 * chunk + (row.lostMilliseconds > 0 && chunk >= row.firstAfterLoss ? row.lostMilliseconds : 0)) * ms;
        };
        // Each chunk of each piece, the piece's frames laid back to back.
        std::uint64_t handed = 0;
        for (const HandedOn& piece : stream.out) {
            for (std::uint64_t frame = 0; frame < piece.frames; frame += 480) {
                const std::uint64_t chunk = read[(handed + frame) / 480];
                ASSERT_EQ(piece.start + frame * ms / 48, heardAt(chunk)) << "chunk " << chunk;
            }
            handed += piece.frames;
        }
    }
}

// Without room to hold, a late base stays late: audio keeps its order and
// nothing is dropped, which costs timing, never words.
TEST(MicrophonePoliciesTest, FragmentClockWithoutRoomToHoldHandsOnAtOnce) {
    FragmentClock clock(48000.0);
    EXPECT_EQ(clock.holdLimitFrames(), 0u);
    const auto first = clock.stamp(1000 * ms, 480, 480);
    EXPECT_FALSE(first.held);
    EXPECT_EQ(first.start, 990 * ms);
    const auto early = clock.stamp(960 * ms, 480, 480);
    EXPECT_FALSE(early.held);
    EXPECT_EQ(early.start, 1000 * ms);
    clock.setHoldCapacity(700);
    EXPECT_EQ(clock.markDiscontinuity().frames, 0u) << "nothing was held";
    EXPECT_TRUE(clock.stamp(2000 * ms, 480, 480).held);
    EXPECT_FALSE(clock.stamp(2010 * ms, 480, 480).held) << "a hold ends before it outgrows its room";
}

} // namespace
} // namespace nimbra::microphonepoliciestest

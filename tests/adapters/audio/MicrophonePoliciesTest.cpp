#include "adapters/audio/FragmentClock.hpp"
#include "adapters/audio/MicrophonePolicies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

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

TEST(MicrophonePoliciesTest, FragmentClockLaysFragmentsBackToBackAndNeverGoesBack) {
    constexpr std::uint64_t ms = 1'000'000;
    FragmentClock clock(48000.0);
    // 480 frames = 10 ms. The first fragment: callback at 1 s, 20 ms buffered.
    EXPECT_EQ(clock.stamp(1000 * ms, 960, 480).start, 980 * ms);
    // Jitter: the next callback is late by 3 ms; contiguous audio stays back to back.
    EXPECT_EQ(clock.stamp(1003 * ms, 960, 480).start, 990 * ms);
    // A callback that would place audio earlier than the previous end: never
    // placed back; read 30 ms before where the base puts it, it proves the
    // base late, and its audio, already covered on the clock, is left out.
    const FragmentClock::Placement early = clock.stamp(990 * ms, 960, 480);
    EXPECT_EQ(early.start, 1000 * ms);
    EXPECT_EQ(early.leftOutFrames, 480u);
    // Far ahead (lost audio): placed by its own time.
    EXPECT_EQ(clock.stamp(1200 * ms, 480, 480).start, 1190 * ms);
    // After a hole, its own time, yet never before the previous end.
    clock.markDiscontinuity();
    EXPECT_EQ(clock.stamp(1195 * ms, 480, 480).start, 1200 * ms);
}

// A monitor's audio is heard its sink's latency after the monitor hands it
// over: every reading, the base's and the settling ones, is that much later.
TEST(MicrophonePoliciesTest, FragmentClockPlacesAMonitorsAudioWhenItIsHeard) {
    constexpr std::uint64_t ms = 1'000'000;
    FragmentClock clock(48000.0);
    clock.setPlaybackLead(40 * ms);
    EXPECT_EQ(clock.stamp(1000 * ms, 960, 480).start, 1020 * ms);
    EXPECT_EQ(clock.stamp(1010 * ms, 960, 480).start, 1030 * ms);
    // A reading 30 ms earlier than the base puts it still moves the base back.
    const FragmentClock::Placement early = clock.stamp(990 * ms, 960, 480);
    EXPECT_EQ(early.start, 1040 * ms);
    EXPECT_EQ(early.leftOutFrames, 480u);
}

TEST(MicrophonePoliciesTest, FragmentClockReadsLatenessWithinTheServerBufferAsALateCallback) {
    constexpr std::uint64_t ms = 1'000'000;
    FragmentClock clock(48000.0);
    clock.setServerBufferFrames(48000); // the server keeps one second
    EXPECT_EQ(clock.stamp(1000 * ms, 480, 480).start, 990 * ms);
    // A client that read 700 ms late lost nothing: the server still held it.
    EXPECT_EQ(clock.stamp(1700 * ms, 480, 480).start, 1000 * ms);
    // Later than the whole buffer: the server must have dropped audio.
    EXPECT_EQ(clock.stamp(3000 * ms, 480, 480).start, 2990 * ms);
}

TEST(MicrophonePoliciesTest, FragmentClockKeepsTheLengthOfABreak) {
    constexpr std::uint64_t ms = 1'000'000;
    FragmentClock clock(48000.0);
    clock.setServerBufferFrames(48000 * 10); // a server buffer of ten seconds
    EXPECT_EQ(clock.stamp(1000 * ms, 480, 480).start, 990 * ms);
    // The source holds 25 ms before the server has it: a base placed from
    // now on takes that in; contiguous audio is not moved by it.
    clock.noteSourceLatency(25 * ms);
    EXPECT_EQ(clock.stamp(1011 * ms, 480, 480).start, 1000 * ms);
    // Suspended for three seconds, well within the server's buffer: the
    // first fragment after it is placed where it was heard, not laid against
    // the last one before (which would put all later audio 3 s early).
    clock.markDiscontinuity();
    EXPECT_EQ(clock.stamp(4000 * ms, 480, 480).start, 3965 * ms);
    EXPECT_EQ(clock.stamp(4012 * ms, 480, 480).start, 3975 * ms);
    // A reported hole of 100 ms moves the clock on by exactly that much.
    clock.skip(4800);
    EXPECT_EQ(clock.stamp(4120 * ms, 480, 480).start, 4085 * ms);
}

TEST(MicrophonePoliciesTest, FragmentClockPlacesItsBaseByTheMedianLatencyOfTheRunningSource) {
    constexpr std::uint64_t ms = 1'000'000;
    FragmentClock clock(16000.0);
    // The server's first reply describes the idle source (a monitor's long
    // idle block): it must not shift the stream by 127 ms.
    clock.noteSourceLatency(127 * ms);
    EXPECT_EQ(clock.stamp(1000 * ms, 160, 160).start, 990 * ms);
    EXPECT_EQ(clock.sourceLatency(), 0u);
    // Once running, one stray reply among steady ones moves nothing.
    for (std::uint64_t latency : {4, 5, 300, 6, 5}) clock.noteSourceLatency(latency * ms);
    EXPECT_EQ(clock.sourceLatency(), 5 * ms);
    clock.markDiscontinuity();
    EXPECT_EQ(clock.stamp(5000 * ms, 160, 160).start, 4985 * ms);
    // Only the last few replies count: the source's latency changed.
    for (int i = 0; i < 7; ++i) clock.noteSourceLatency(40 * ms);
    EXPECT_EQ(clock.sourceLatency(), 40 * ms);
}

// A stream whose first callback ran late: the source delivers 10 ms chunks
// (480 frames at 48 kHz), the one heard from 1000 + 10 i ms reaching the
// client at its end, but the client's thread was held up until 1150 ms. It
// then reads the waiting chunks one callback each, each seeing only the chunk
// in hand (the rest still on its way to it), and keeps up from there.
std::uint64_t lateFirstCallbackMilliseconds(std::uint64_t chunk) {
    return std::max<std::uint64_t>(1150, 1010 + 10 * chunk);
}

TEST(MicrophonePoliciesTest, FragmentClockMovesALateBaseBackWithoutGoingBack) {
    constexpr std::uint64_t ms = 1'000'000;
    FragmentClock clock(48000.0);
    clock.setServerBufferFrames(48000 * 4);
    std::uint64_t handedOnEnd = 0;
    std::uint64_t leftOut = 0;
    for (std::uint64_t chunk = 0; chunk < 100; ++chunk) {
        SCOPED_TRACE(chunk);
        const FragmentClock::Placement placed = clock.stamp(lateFirstCallbackMilliseconds(chunk) * ms, 480, 480);
        ASSERT_LE(placed.leftOutFrames, 480u);
        // The first callback alone can only place the stream late; later
        // audio stays back to back with what was handed on: no stamp goes
        // back, none leaps ahead.
        ASSERT_EQ(placed.start, chunk == 0 ? 1140 * ms : handedOnEnd);
        // The first frame handed on was heard at 1000 + 10 i ms plus what is
        // left out before it. Once settled, it is stamped there, within the
        // tolerance that tells jitter from lateness.
        const std::uint64_t heard = (1000 + 10 * chunk) * ms + placed.leftOutFrames * ms / 48;
        if (chunk >= 20) {
            ASSERT_GE(placed.start, heard);
            ASSERT_LE(placed.start, heard + FragmentClock::contiguityToleranceNanoseconds);
        }
        leftOut += placed.leftOutFrames;
        handedOnEnd = placed.start + (480 - placed.leftOutFrames) * ms / 48;
    }
    // What was left out is what the late base had already put on the clock.
    EXPECT_GE(leftOut, 48u * 120);
    EXPECT_LE(leftOut, 48u * 140);
}

TEST(MicrophonePoliciesTest, FragmentClockMovesABaseOnlyForLatenessItCanProveWhileSettling) {
    constexpr std::uint64_t ms = 1'000'000;
    struct Row {
        const char* name;
        std::uint64_t onTimeChunks; // 10 ms chunks read on time before the early one
        std::uint64_t earlierMilliseconds; // how much earlier than the base puts it
        std::uint64_t leftOutFrames;
    };
    const Row rows[] = {
        {"jitter within the tolerance", 3, 15, 0},
        {"a late base, proven while settling", 3, 40, 480},
        {"a late base, proven by the second fragment", 0, 25, 480},
        {"past the settling window", 250, 40, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FragmentClock clock(48000.0);
        clock.setServerBufferFrames(48000 * 4);
        ASSERT_EQ(clock.stamp(1000 * ms, 480, 480).start, 990 * ms);
        for (std::uint64_t k = 1; k <= row.onTimeChunks; ++k) {
            const auto placed = clock.stamp((1000 + 10 * k) * ms, 480, 480);
            ASSERT_EQ(placed.start, (990 + 10 * k) * ms);
            ASSERT_EQ(placed.leftOutFrames, 0u);
        }
        const std::uint64_t k = row.onTimeChunks + 1;
        const auto early = clock.stamp((1000 + 10 * k - row.earlierMilliseconds) * ms, 480, 480);
        EXPECT_EQ(early.start, (990 + 10 * k) * ms) << "never before the previous end";
        EXPECT_EQ(early.leftOutFrames, row.leftOutFrames);
        // Once caught up, the next fragment is back to back with the last
        // frame handed on, and nothing more is left out.
        if (row.leftOutFrames > 0) {
            std::uint64_t owed = row.earlierMilliseconds * 48 - early.leftOutFrames;
            std::uint64_t end = early.start + (480 - early.leftOutFrames) * ms / 48;
            for (std::uint64_t j = k + 1; owed > 0 && j < k + 10; ++j) {
                const auto next = clock.stamp((1000 + 10 * j - row.earlierMilliseconds) * ms, 480, 480);
                ASSERT_EQ(next.start, end);
                ASSERT_EQ(next.leftOutFrames, std::min<std::uint64_t>(owed, 480));
                owed -= next.leftOutFrames;
                end = next.start + (480 - next.leftOutFrames) * ms / 48;
            }
        }
    }
}

} // namespace
} // namespace nimbra::microphonepoliciestest

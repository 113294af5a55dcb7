/*
 * Drives the system audio handoff on a single test thread, with made-up buffers and host times in
 * place of a sound server. Audio goes in at the ring, either through the same IO proc a stream
 * calls or by a direct offer, and stays there until the test calls drainNow, which moves it to the
 * mailbox as packets. The mailbox is then read back through a manually run executor, so each step
 * happens at a known point. The order produce, drain, read therefore matters: what is queued
 * before one drain decides what the tests see.
 */
#include "adapters/audio/RealtimeSystemAudioHandoff.hpp"
#include "adapters/audio/SystemAudioCaptureError.hpp"
#include "realtime/audio/RealtimeAudioRingLayout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra::realtimesystemaudiohandofftest {
namespace {

using testing::spawnRecorded;

constexpr double kRate = 48000.0;
// Host times in nanoseconds; the clock starts at 100 s, meeting offset 2 s.
constexpr std::uint64_t kSecond = 1'000'000'000u;
// A host time maps to (host seconds - 100) * 1,000,000 + 2,000,000 microseconds, so 102 s becomes
// 4,000,000.
const CaptureClock kClock{100.0, 2'000'000};

// One interleaved stereo buffer with every sample at the same value: 1,024 frames are 2,048
// floats, or 8,192 bytes. The list points at the buffer member and that at the vector's storage,
// so a copied Buffer would still point into the original; pass it by reference.
struct Buffer {
    std::vector<float> samples;
    NBAudioBuffer buffer{};
    NBAudioBufferList list{};
    explicit Buffer(std::uint32_t frames, float value = 0.25f) : samples(2 * std::size_t{frames}, value) {
        buffer = {2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
        list = {1, &buffer};
    }
};

// Takes the path of a live callback, which reports nothing back: whether the audio was queued,
// dropped or refused shows only in the ring's counters or in the mailbox. The ring is fetched anew
// on each call.
void produce(RealtimeSystemAudioHandoff& handoff, const Buffer& b, std::uint64_t hostTime) {
    NBAudioTimeStamp stamp{hostTime, NBAudioTimeStampHostTimeValid};
    NBRealtimeAudioIOProc(nullptr, &b.list, &stamp, handoff.ringForIOProc());
}

// Collects what the mailbox holds without waiting for more. A read still unfinished once the
// executor is idle means the mailbox is empty but open; that read is not recorded. An empty
// optional at the end of the result therefore means the mailbox had already ended by itself. Call
// it once per mailbox, as it may finish it.
std::vector<std::optional<AudioMailboxEvent>> readAvailable(ManualMainExecutor& main, AudioMailbox& mailbox) {
    std::vector<std::optional<AudioMailboxEvent>> events;
    for (;;) {
        auto next = spawnRecorded(main.executor(), mailbox.next());
        main.runUntilIdle();
        if (!next->done.load()) {
            mailbox.finish(std::nullopt); // release the parked reader
            main.runUntilIdle();
            break;
        }
        auto event = next->get();
        events.push_back(event);
        if (!event) break;
    }
    return events;
}

TEST(RealtimeSystemAudioHandoffTest, AcceptsOnlyStereoPackedFloat) {
    using D = AudioStreamDescription;
    auto good = D::float32Interleaved(kRate, 2);
    auto planar = good;
    // Planar audio keeps each channel in a buffer of its own, so a frame there is one 4-byte
    // float, not the 8 bytes of an interleaved pair.
    planar.formatFlags |= D::isNonInterleaved;
    planar.bytesPerFrame = planar.bytesPerPacket = 4;
    struct Row {
        const char* name;
        D format;
        bool accepted;
    };
    // Each such row starts from the accepted format and changes a single field, so a refusal can
    // only come from that field.
    auto with = [&](auto change) {
        D f = good;
        change(f);
        return f;
    };
    const Row rows[] = {
        {"interleaved float", good, true},
        {"planar float", planar, true},
        {"mono", D::float32Interleaved(kRate, 1), false},
        {"big-endian", with([](D& f) { f.formatFlags |= D::isBigEndian; }), false},
        {"signed integer", with([](D& f) { f.formatFlags = D::isSignedInteger | D::isPacked; }), false},
        {"16 bits", with([](D& f) { f.bitsPerChannel = 16; }), false},
        {"not PCM", with([](D& f) { f.formatID = 0; }), false},
        {"bytes per packet", with([](D& f) { f.bytesPerPacket = 16; }), false},
        {"7,999 Hz", D::float32Interleaved(7999.0, 2), false},
        {"infinite rate", D::float32Interleaved(std::numeric_limits<double>::infinity(), 2), false},
    };
    for (const Row& row : rows) {
        auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
        // The constructor itself judges the format. The line after it runs only if nothing was
        // thrown, and an exception of another type leaves the loop and fails the test.
        try {
            RealtimeSystemAudioHandoff handoff(row.format, kClock, mailbox);
            EXPECT_TRUE(row.accepted) << row.name;
        } catch (const SystemAudioCaptureError& e) {
            EXPECT_FALSE(row.accepted) << row.name;
            EXPECT_EQ(e.code(), SystemAudioCaptureError::Code::invalidFormat) << row.name;
        }
    }
}

TEST(RealtimeSystemAudioHandoffTest, CapacityIsFourSecondsUpToTheRingLimit) {
    auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    RealtimeSystemAudioHandoff at48(AudioStreamDescription::float32Interleaved(48000.0, 2), kClock, mailbox);
    // 4 s * 48,000 frames.
    EXPECT_EQ(at48.capacityFrames(), 192000u);
    RealtimeSystemAudioHandoff at96(AudioStreamDescription::float32Interleaved(96000.0, 2), kClock, mailbox);
    // Four seconds would be 384,000 frames, so the limit of 262,144 applies, about 2.7 s at this
    // rate.
    EXPECT_EQ(at96.capacityFrames(), 262144u);
}

// After a stall the server hands on its backlog in small fragments faster
// than the 5 ms drain runs: two seconds of 1,024-frame fragments before one
// drain all reach the mailbox, back to back, and the source records on.
TEST(RealtimeSystemAudioHandoffTest, ABacklogBeforeOneDrainReachesTheMailboxWhole) {
    ManualMainExecutor main;
    auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    RealtimeSystemAudioHandoff handoff(AudioStreamDescription::float32Interleaved(kRate, 2), kClock, mailbox);
    constexpr std::uint32_t kFrames = 1024;
    // 96,000 / 1,024 is 93 in whole numbers, so one more makes 94 fragments, or 96,256 frames:
    // just over two seconds. That is far more than the ring's 32 slots, so the test passes only if
    // adjoining fragments share slots.
    constexpr std::uint64_t kFragments = 2 * 48000 / kFrames + 1;
    Buffer b(kFrames);
    // Works from the total frame count and rounds to the nearest nanosecond, so errors don't add
    // up over the fragments: 1,024 frames give 21,333,333 ns and 2,048 give 42,666,667 ns.
    const auto timeOf = [](std::uint64_t frames) {
        return 101 * kSecond + static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / kRate + 0.5);
    };
    for (std::uint64_t i = 0; i < kFragments; ++i) produce(handoff, b, timeOf(i * kFrames));
    NBRealtimeAudioRingFlush(handoff.ringForIOProc()); // the stream's end of its burst
    handoff.drainNow();
    EXPECT_EQ(handoff.ringFailure().code, 0);
    produce(handoff, b, timeOf(kFragments * kFrames)); // the stream goes on
    handoff.drainNow();
    auto events = readAvailable(main, *mailbox);
    // Frames seen so far, from which each packet's expected start is derived. The check thus holds
    // however the drain cuts the audio into packets, and a hole or an overlap of more than a
    // microsecond fails it.
    std::uint64_t frames = 0;
    // Only audio: the mailbox is still open when the reader stops.
    for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_TRUE(events[i].has_value()) << i;
        const auto* packet = std::get_if<AudioPacket>(&*events[i]);
        ASSERT_NE(packet, nullptr) << i;
        // 3 s on the meeting's timeline is host time 101 s.
        EXPECT_NEAR(static_cast<double>(packet->startMicroseconds),
                    3'000'000.0 + static_cast<double>(frames) * 1e6 / kRate, 1.0);
        frames += packet->frameCount();
    }
    EXPECT_EQ(frames, (kFragments + 1) * kFrames);
}

// Audio no slot can hold is lost, but only that: the mailbox sees no
// failure, and the next buffer that fits arrives at its own time, which
// leaves the hole in the timeline.
TEST(RealtimeSystemAudioHandoffTest, AnExcessIsAHoleNotTheEndOfTheSource) {
    ManualMainExecutor main;
    auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    RealtimeSystemAudioHandoff handoff(AudioStreamDescription::float32Interleaved(kRate, 2), kClock, mailbox);
    // 512 frames last about 10.7 ms but the buffers start 20 ms apart, so none adjoins the one
    // before. The 33rd, at 101.64 s, finds all 32 slots taken.
    Buffer b(512);
    // Every buffer a break of its own, so each takes one of the 32 slots.
    for (std::uint64_t i = 0; i < 33; ++i) produce(handoff, b, 101 * kSecond + i * 20'000'000);
    handoff.drainNow();
    EXPECT_EQ(NBRealtimeAudioRingDroppedFrames(handoff.ringForIOProc()), 512u);
    // The drain has emptied the slots, so this buffer fits again.
    produce(handoff, b, 102 * kSecond);
    handoff.drainNow();
    auto events = readAvailable(main, *mailbox);
    // Only audio, the mailbox still open when the reader stops.
    ASSERT_EQ(events.size(), 33u);
    // The last packet kept starts at 3,620,000; the lost one would have started at 3,640,000, and
    // the next to arrive is at 4,000,000.
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(std::get<AudioPacket>(*events[i]).startMicroseconds, 3'000'000 + std::int64_t(i) * 20'000);
    EXPECT_EQ(std::get<AudioPacket>(*events[32]).startMicroseconds, 4'000'000);
}

TEST(RealtimeSystemAudioHandoffTest, BadChunksAreDroppedAndReportedOnceAfterTheRest) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::uint64_t, float>> chunks; // host time, sample value
        int packets;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {"equal host times", {{101 * kSecond, 0.1f}, {101 * kSecond, 0.1f}}, 2},
        {"host time going back", {{102 * kSecond, 0.1f}, {101 * kSecond, 0.1f}, {103 * kSecond, 0.1f}}, 2},
        {"a NaN sample", {{101 * kSecond, 0.1f}, {102 * kSecond, nan}, {103 * kSecond, 0.1f}}, 2},
    };
    for (const Row& row : rows) {
        ManualMainExecutor main;
        auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
        RealtimeSystemAudioHandoff handoff(AudioStreamDescription::float32Interleaved(kRate, 2), kClock, mailbox);
        for (auto [time, value] : row.chunks) {
            Buffer b(64, value);
            // The ring closes at the drain's failure, so feed chunk by chunk
            // before any drain: all reach the ring first.
            NBAudioTimeStamp stamp{time, NBAudioTimeStampHostTimeValid};
            // Offered directly, not through produce, because the result is needed: the ring takes
            // the bad chunks too, which leaves it to the drain to find them.
            ASSERT_TRUE(NBRealtimeAudioRingOffer(handoff.ringForIOProc(), &b.list, stamp.hostTime));
        }
        handoff.drainNow();
        auto events = readAvailable(main, *mailbox);
        int packets = 0;
        int failures = 0;
        for (auto& e : events) {
            // The event is tested first because the list may close with an empty optional, which
            // marks the mailbox's end.
            if (e && std::holds_alternative<AudioPacket>(*e)) ++packets;
            if (e && std::holds_alternative<AudioMailboxFailure>(*e)) {
                ++failures;
                EXPECT_EQ(std::get<AudioMailboxFailure>(*e), AudioMailboxFailure::invalidFormat()) << row.name;
                // The count so far must already be the row's total, which proves that good chunks
                // after the bad one were still delivered ahead of the failure.
                EXPECT_EQ(packets, row.packets) << row.name << ": the failure comes last";
            }
        }
        EXPECT_EQ(packets, row.packets) << row.name;
        // A row that keeps all its chunks expects no failure: two of two give 0, two of three give
        // 1.
        EXPECT_EQ(failures, row.packets == static_cast<int>(row.chunks.size()) ? 0 : 1) << row.name;
    }
}

TEST(RealtimeSystemAudioHandoffTest, ARefusedPacketClosesTheRing) {
    ManualMainExecutor main;
    auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    RealtimeSystemAudioHandoff handoff(AudioStreamDescription::float32Interleaved(kRate, 2), kClock, mailbox);
    // Ending the mailbox before any audio arrives makes it refuse the drain's first packet.
    mailbox->finish(std::nullopt);
    Buffer b(64);
    produce(handoff, b, 101 * kSecond);
    handoff.drainNow();
    EXPECT_TRUE(handoff.callbacksDrained()); // closed, nothing in flight
    produce(handoff, b, 102 * kSecond);
    // The second buffer came after the ring closed, so it must not be queued.
    EXPECT_EQ(NBRealtimeAudioRingQueuedFrames(handoff.ringForIOProc()), 0u);
    EXPECT_TRUE(handoff.release());
    EXPECT_EQ(handoff.ringForIOProc(), nullptr);
}

TEST(RealtimeSystemAudioHandoffTest, ListenerFailuresMapToMailboxFailures) {
    struct Row {
        std::int32_t code;
        AudioMailboxFailure expected;
    };
    const Row rows[] = {{NBRealtimeAudioFailureInvalidFormat, AudioMailboxFailure::invalidFormat()},
                        {NBRealtimeAudioFailureSourceStopped, AudioMailboxFailure::sourceStopped()}};
    for (const Row& row : rows) {
        ManualMainExecutor main;
        auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
        RealtimeSystemAudioHandoff handoff(AudioStreamDescription::float32Interleaved(kRate, 2), kClock, mailbox);
        Buffer b(64);
        produce(handoff, b, 101 * kSecond);
        // Failing the ring after audio was queued checks the order: the drain still delivers that
        // audio, then the failure.
        handoff.failRing(row.code);
        handoff.drainNow();
        auto events = readAvailable(main, *mailbox);
        // The packet, the failure, and the empty optional that ends the mailbox.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<AudioPacket>(*events[0]));
        EXPECT_EQ(std::get<AudioMailboxFailure>(*events[1]), row.expected);
    }
}

TEST(RealtimeSystemAudioHandoffTest, ReleaseRefusesWhileACallbackIsInFlight) {
    auto mailbox = std::make_shared<AudioMailbox>(8.0, AudioMailbox::defaultMaximumBytes);
    RealtimeSystemAudioHandoff handoff(AudioStreamDescription::float32Interleaved(kRate, 2), kClock, mailbox);
    // Held only to fake a callback below. Its last use comes before the release that succeeds,
    // after which the handoff no longer gives out a ring.
    NBRealtimeAudioRing* ring = handoff.ringForIOProc();
    handoff.closeRing();
    // Stands for a callback that entered before the close and has not returned. Closing alone must
    // not allow the release while it may still use the ring.
    ring->callbacksInFlight.fetch_add(1);
    EXPECT_FALSE(handoff.callbacksDrained());
    EXPECT_FALSE(handoff.release());
    ring->callbacksInFlight.fetch_sub(1);
    EXPECT_TRUE(handoff.release());
}

} // namespace
} // namespace nimbra::realtimesystemaudiohandofftest

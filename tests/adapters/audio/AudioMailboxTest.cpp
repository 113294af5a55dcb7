/*
 * Checks a bounded queue that carries audio packets from a producer to a coroutine reader. offer()
 * either takes a packet or returns false, and a refusal also closes the mailbox with a failure;
 * finish() closes it from outside, with or without one. The reader awaits next(), which yields the
 * queued packets in order, then the failure if there is one, then empty values. Most tests offer
 * synthetic packets and drain them on an executor that runs only when pumped, which makes the
 * moment a reader waits or resumes exact. The last test uses a real producer thread.
 */
#include "adapters/audio/AudioMailbox.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/async/AsyncTestSupport.hpp"

namespace nimbra::audiomailboxtest {
namespace {

using testing::spawnRecorded;

// Samples are stored as one vector per channel, so a packet takes frames × channels × 4 bytes:
// 6,000 stereo frames are 48,000 bytes and last 0.125 s. Tests often use the start time just to
// tell packets apart.
AudioPacket packet(std::size_t frames, std::size_t channels = 1, double rate = 48000.0, std::int64_t start = 0) {
    AudioPacket p;
    p.samples.assign(channels, std::vector<float>(frames, 0.1f));
    p.sampleRate = rate;
    p.startMicroseconds = start;
    return p;
}

// Reads everything the mailbox still gives, on the pumped executor.
std::vector<std::optional<AudioMailboxEvent>> readAll(ManualMainExecutor& main, AudioMailbox& mailbox, int count) {
    std::vector<std::optional<AudioMailboxEvent>> events;
    for (int i = 0; i < count; ++i) {
        auto next = spawnRecorded(main.executor(), mailbox.next());
        // Nothing spawned on this executor runs until it is pumped.
        main.runUntilIdle();
        // A read that is still waiting ends the loop, so the result can be shorter than count;
        // callers check its size before indexing.
        if (!next->done.load()) break;
        events.push_back(next->get());
    }
    return events;
}

// False for a packet and for the empty end value. The comparison covers a failure's details too,
// such as the start and duration of an overflow.
bool isFailure(const std::optional<AudioMailboxEvent>& e, AudioMailboxFailure f) {
    return e && std::holds_alternative<AudioMailboxFailure>(*e) && std::get<AudioMailboxFailure>(*e) == f;
}

TEST(AudioMailboxTest, MalformedPacketsCloseWithInvalidFormat) {
    struct Row {
        const char* name;
        AudioPacket packet;
    };
    AudioPacket unequal = packet(100, 2);
    unequal.samples[1].pop_back();
    const Row rows[] = {
        {"0 frames", packet(0)},
        {"9 channels", packet(10, 9)},
        {"8,193 frames", packet(8193)},
        {"unequal channels", unequal},
        {"7,999 Hz", packet(10, 1, 7999.0)},
        {"192,001 Hz", packet(10, 1, 192001.0)},
        {"NaN rate", packet(10, 1, std::nan(""))},
        {"no channel", AudioPacket{{}, 48000.0, 0}},
    };
    for (const Row& row : rows) {
        ManualMainExecutor main;
        AudioMailbox mailbox(8.0, AudioMailbox::defaultMaximumBytes);
        EXPECT_FALSE(mailbox.offer(row.packet)) << row.name;
        // This packet is well formed, so its refusal can only come from the mailbox being closed.
        EXPECT_FALSE(mailbox.offer(packet(10))) << row.name << ": closed";
        // The failure is delivered once; the read after it gives the empty end value.
        auto events = readAll(main, mailbox, 2);
        ASSERT_EQ(events.size(), 2u) << row.name;
        EXPECT_TRUE(isFailure(events[0], AudioMailboxFailure::invalidFormat())) << row.name;
        EXPECT_FALSE(events[1].has_value()) << row.name;
    }
}

TEST(AudioMailboxTest, BoundsByBytesAndDuration) {
    // Stereo 48 kHz: 2 MiB is about 5.46 s, reached before an 8 s bound.
    // Mono 48 kHz: 8 s is reached first (2 MiB is about 10.92 s).
    struct Row {
        std::size_t channels;
        double maximumDuration;
        int acceptedPackets; // of 6,000 frames (0.125 s, exact in binary)
    };
    // A stereo packet is 48,000 bytes, and 2,097,152 / 48,000 is 43.7, so 43 fit. Mono takes 64
    // packets of 0.125 s to fill 8 s, using only 1,536,000 bytes. The last row fills 0.25 s with
    // two.
    const Row rows[] = {{2, 8.0, 43}, {1, 8.0, 64}, {1, 0.25, 2}};
    for (const Row& row : rows) {
        AudioMailbox mailbox(row.maximumDuration, AudioMailbox::defaultMaximumBytes);
        int accepted = 0;
        while (mailbox.offer(packet(6000, row.channels, 48000.0, accepted * 125'000))) ++accepted;
        EXPECT_EQ(accepted, row.acceptedPackets) << row.channels << " channels, " << row.maximumDuration << " s";
    }
}

TEST(AudioMailboxTest, ReachingABoundExactlyIsAllowed) {
    // Each 4,800-frame packet lasts 0.1 s. Doubling is exact in binary, so the sum equals the
    // bound and is not a rounding step above it.
    AudioMailbox byDuration(0.2, AudioMailbox::defaultMaximumBytes);
    EXPECT_TRUE(byDuration.offer(packet(4800)));
    EXPECT_TRUE(byDuration.offer(packet(4800))); // exactly 0.2 s
    EXPECT_FALSE(byDuration.offer(packet(1)));

    // 8,000 mono frames of 4-byte samples fill the 32,000 bytes exactly; one more frame is 4 bytes
    // too many.
    AudioMailbox byBytes(8.0, 4 * 8000);
    EXPECT_TRUE(byBytes.offer(packet(8000)));
    EXPECT_FALSE(byBytes.offer(packet(1)));

    AudioMailbox tooBig(8.0, 100);
    // 26 frames need 104 bytes.
    EXPECT_FALSE(tooBig.offer(packet(26))); // its own size is over the bound, even when empty
}

TEST(AudioMailboxTest, OverflowReportsTheRefusedPacketRoundedUp) {
    struct Row {
        std::size_t frames;
        double rate;
        std::int64_t expected;
    };
    // 1,024 / 44,100 s is 23,219.95 µs and becomes 23,220; one frame at 48 kHz is 20.83 µs and
    // becomes 21. The first row is exactly 10,000 µs and must not be pushed up to 10,001.
    const Row rows[] = {{480, 48000.0, 10'000}, {1024, 44100.0, 23'220}, {1, 48000.0, 21}};
    for (const Row& row : rows) {
        ManualMainExecutor main;
        // With a bound of one byte, even a single 4-byte sample overflows.
        AudioMailbox mailbox(8.0, 1);
        EXPECT_FALSE(mailbox.offer(packet(row.frames, 1, row.rate, 5'000'000)));
        auto events = readAll(main, mailbox, 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(isFailure(events[0], AudioMailboxFailure::overflow(5'000'000, row.expected)))
            << row.frames << " frames at " << row.rate;
    }
}

TEST(AudioMailboxTest, QueuedPacketsComeBeforeTheFailureAndTheFirstEndWins) {
    ManualMainExecutor main;
    AudioMailbox mailbox(0.25, AudioMailbox::defaultMaximumBytes);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mailbox.offer(packet(2400, 1, 48000.0, i)));
    // 0.15 s is queued and this packet lasts another 0.15 s, which passes the 0.25 s bound.
    EXPECT_FALSE(mailbox.offer(packet(7200, 1, 48000.0, 77)));
    mailbox.finish(AudioMailboxFailure::sourceStopped()); // too late: the overflow stays
    // Six reads cover three packets, the failure and two empty values: reading past the end
    // returns at once, however often it is repeated.
    auto events = readAll(main, mailbox, 6);
    ASSERT_EQ(events.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(events[i] && std::holds_alternative<AudioPacket>(*events[i]));
        EXPECT_EQ(std::get<AudioPacket>(*events[i]).startMicroseconds, i);
    }
    EXPECT_TRUE(isFailure(events[3], AudioMailboxFailure::overflow(77, 150'000)));
    EXPECT_FALSE(events[4]);
    EXPECT_FALSE(events[5]);
}

TEST(AudioMailboxTest, FinishWithoutFailureDeliversQueuedPacketsThenNone) {
    ManualMainExecutor main;
    AudioMailbox mailbox(8.0, AudioMailbox::defaultMaximumBytes);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mailbox.offer(packet(100)));
    mailbox.finish(std::nullopt);
    // A finish without a failure closes the mailbox to further packets just the same.
    EXPECT_FALSE(mailbox.offer(packet(100)));
    auto events = readAll(main, mailbox, 4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[2].has_value());
    EXPECT_FALSE(events[3].has_value());
    EXPECT_EQ(mailbox.queuedBytes(), 0u);
    EXPECT_EQ(mailbox.queuedDuration(), 0.0);
}

TEST(AudioMailboxTest, AWaitingReaderGetsPacketsDirectlyAndFailuresAtOnce) {
    ManualMainExecutor main;
    AudioMailbox mailbox(8.0, AudioMailbox::defaultMaximumBytes);
    auto first = spawnRecorded(main.executor(), mailbox.next());
    // Pumping lets the reader reach next() and suspend there. Without this the packet below would
    // be queued, and the direct handover would go untested.
    main.runUntilIdle();
    EXPECT_FALSE(first->done.load());
    EXPECT_TRUE(mailbox.offer(packet(100, 1, 48000.0, 42)));
    EXPECT_EQ(mailbox.queuedBytes(), 0u); // handed straight over
    main.runUntilIdle();
    auto event = first->get();
    ASSERT_TRUE(event && std::holds_alternative<AudioPacket>(*event));
    EXPECT_EQ(std::get<AudioPacket>(*event).startMicroseconds, 42);

    auto second = spawnRecorded(main.executor(), mailbox.next());
    main.runUntilIdle();
    mailbox.finish(AudioMailboxFailure::sourceStopped());
    main.runUntilIdle();
    EXPECT_TRUE(isFailure(second->get(), AudioMailboxFailure::sourceStopped()));
    // The waiting reader already consumed the failure, so a later read sees only the end.
    auto events = readAll(main, mailbox, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].has_value());

    // An invalid packet offered to a waiting reader reaches it as the failure.
    AudioMailbox other(8.0, AudioMailbox::defaultMaximumBytes);
    auto waiting = spawnRecorded(main.executor(), other.next());
    main.runUntilIdle();
    EXPECT_FALSE(other.offer(packet(0)));
    main.runUntilIdle();
    EXPECT_TRUE(isFailure(waiting->get(), AudioMailboxFailure::invalidFormat()));
}

TEST(AudioMailboxTest, RoundedDurationsNeverLeaveANegativeBacklog) {
    ManualMainExecutor main;
    AudioMailbox mailbox(8.0, AudioMailbox::defaultMaximumBytes);
    // 441 frames at 44.1 kHz last 0.01 s, which binary cannot hold exactly, so adding and
    // subtracting 700 of them can leave a tiny remainder. The total of 7 s and 1,234,800 bytes
    // stays within both bounds.
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(mailbox.offer(packet(441, 1, 44100.0)));
    readAll(main, mailbox, 700);
    // Compared exactly on purpose: an emptied mailbox must report zero, not a leftover of either
    // sign.
    EXPECT_EQ(mailbox.queuedDuration(), 0.0);
    EXPECT_EQ(mailbox.queuedBytes(), 0u);
}

TEST(AudioMailboxTest, ProducerThreadAndReaderSeeEveryPacketInOrder) {
    ManualMainExecutor main;
    AudioMailbox mailbox(8.0, AudioMailbox::defaultMaximumBytes);
    constexpr int kPackets = 3000;
    std::vector<std::int64_t> seen;
    bool ended = false;
    auto reader = [&]() -> boost::asio::awaitable<void> {
        // The empty end value stops the loop. A failure event would make std::get throw, so ended
        // would stay false.
        while (auto event = co_await mailbox.next()) {
            seen.push_back(std::get<AudioPacket>(*event).startMicroseconds);
        }
        ended = true;
    };
    // The coroutine uses the captures stored in the reader object, so that object has to be a
    // named local that outlives it.
    boost::asio::co_spawn(main.executor(), reader(), boost::asio::detached);
    std::thread producer([&] {
        for (int i = 0; i < kPackets;) {
            // The 3,000 packets amount to 30 s of audio, far over the 8 s bound, so the producer
            // waits while more than 4 s is queued. Only this thread adds packets, so the backlog
            // cannot grow between this check and the offer.
            if (mailbox.queuedDuration() > 4.0) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_TRUE(mailbox.offer(packet(480, 1, 48000.0, i)));
            ++i;
        }
        mailbox.finish(std::nullopt);
    });
    ASSERT_TRUE(main.runUntil([&] { return ended; }));
    producer.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) ASSERT_EQ(seen[i], i);
}

} // namespace
} // namespace nimbra::audiomailboxtest

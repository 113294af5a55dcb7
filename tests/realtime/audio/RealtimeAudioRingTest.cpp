/*
 * Exercises a bounded stereo ring that carries audio from a real-time callback to a consumer. A
 * test offers a buffer list with a host time, directly or through the IO procedure. The ring
 * splits it into left and right samples in a slot, and a pop copies the slot out with its time and
 * frame count. When slots pile up, contiguous buffers are gathered into one slot that stays
 * invisible until it is published, so tests that build a backlog flush before they drain. Some
 * tests set the ring's atomic fields by hand to stage moments that another thread would cause. A
 * ring must be closed, with no callback in flight, before it can be destroyed.
 */
#include "realtime/audio/RealtimeAudioRing.h"
#include "realtime/audio/RealtimeAudioRingLayout.hpp"
#include "support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Closes before destroying, because destroying an open ring is refused. The expectation sits in
// the deleter, so a test that leaves a callback counted as in flight fails when its ring goes out
// of scope. A null pointer never gets here: unique_ptr does not call its deleter for one.
struct RingDeleter {
    void operator()(NBRealtimeAudioRing* ring) const {
        NBRealtimeAudioRingClose(ring);
        EXPECT_TRUE(NBRealtimeAudioRingDestroy(ring));
    }
};
using RingPtr = std::unique_ptr<NBRealtimeAudioRing, RingDeleter>;

// The defaults hold 192,000 / 48,000 = 4 seconds, the longest span that creation accepts at this
// rate. A refused combination gives an empty pointer.
RingPtr makeRing(bool interleaved = true, std::uint32_t capacity = 192000, double rate = 48000.0) {
    return RingPtr(NBRealtimeAudioRingCreate(interleaved, capacity, rate));
}

// One interleaved stereo buffer whose samples count up from `base`.
struct Interleaved {
    // `list` points at `buffer`, which points into `samples`. A copy of this struct would still
    // point into the object it was copied from, so the tests build each one in place and keep it
    // alive during the offer.
    std::vector<float> samples;
    NBAudioBuffer buffer{};
    NBAudioBufferList list{};
    Interleaved(std::uint32_t frames, float base = 0.0f) : samples(2 * std::size_t{frames}) {
        // Frame n holds base + 2n on the left and base + 2n + 1 on the right, so a swapped channel
        // or a shifted frame shows up as a wrong number.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = base + static_cast<float>(i);
        // The size is in bytes over both channels: 3 frames are 6 floats, 24 bytes. Zero frames
        // give a size of 0.
        buffer = {2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
        list = {1, &buffer};
    }
};

// One buffer per channel, each with a constant value of its own so that the channels can be told
// apart after a pop. The two lengths are separate so that a test can make them disagree. As in
// Interleaved, the lists point into the object itself.
struct Planar {
    std::vector<float> left, right;
    NBAudioBuffer buffers[2]{};
    NBAudioBufferList list{};
    Planar(std::uint32_t frames, std::uint32_t rightFrames) : left(frames, 0.25f), right(rightFrames, -0.5f) {
        buffers[0] = {1, static_cast<std::uint32_t>(left.size() * sizeof(float)), left.data()};
        buffers[1] = {1, static_cast<std::uint32_t>(right.size() * sizeof(float)), right.data()};
        list = {2, buffers};
    }
};

// Room for the largest slot: left samples from index 0, right samples from index 8192. The right
// half starts there however few frames were popped.
std::vector<float> scratch() { return std::vector<float>(2 * NBRealtimeAudioMaximumFrames, 0.0f); }

TEST(RealtimeAudioRingTest, CreateRefusesBadCapacityAndRate) {
    struct Row {
        std::uint32_t capacity;
        double rate;
        bool created;
    };
    // The rows tell the limits apart. 262,145 frames at 96 kHz last under 3 seconds, so only the
    // frame limit can refuse them; 4,000 frames at 7,999 Hz are short, so only the rate can.
    // 32,000 frames at 8 kHz are exactly 4 seconds and still pass.
    const Row rows[] = {
        {0, 48000.0, false},
        {262145, 96000.0, false},
        {262144, 96000.0, true},
        {4000, 7999.0, false},
        {4000, 192001.0, false},
        {4000, std::numeric_limits<double>::infinity(), false},
        {4000, std::numeric_limits<double>::quiet_NaN(), false},
        {192000, 48000.0, true},
        {192001, 48000.0, false}, // more than 4 seconds
        {32000, 8000.0, true},
    };
    for (const Row& row : rows) {
        NBRealtimeAudioRing* ring = NBRealtimeAudioRingCreate(true, row.capacity, row.rate);
        EXPECT_EQ(ring != nullptr, row.created) << row.capacity << " frames at " << row.rate;
        // A refused row leaves `ring` null here, so these two calls also check that closing
        // accepts null and that destroying null reports success.
        NBRealtimeAudioRingClose(ring);
        EXPECT_TRUE(NBRealtimeAudioRingDestroy(ring));
    }
}

// The two offers carry unrelated host times and there is no backlog, so each takes a slot of its
// own and is visible without a flush.
TEST(RealtimeAudioRingTest, InterleavedBuffersAreSplitAndPoppedInOrder) {
    RingPtr ring = makeRing();
    Interleaved first(3, 0.0f), second(2, 100.0f);
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &first.list, 10));
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &second.list, 20));
    EXPECT_EQ(NBRealtimeAudioRingQueuedFrames(ring.get()), 5u);

    auto out = scratch();
    NBRealtimeAudioChunk chunk{};
    ASSERT_TRUE(NBRealtimeAudioRingPop(ring.get(), out.data(), NBRealtimeAudioMaximumFrames, &chunk));
    EXPECT_EQ(chunk.hostTime, 10u);
    EXPECT_EQ(chunk.frameCount, 3u);
    EXPECT_EQ((std::vector<float>(out.begin(), out.begin() + 3)), (std::vector<float>{0, 2, 4}));
    EXPECT_EQ((std::vector<float>(out.begin() + 8192, out.begin() + 8195)), (std::vector<float>{1, 3, 5}));
    ASSERT_TRUE(NBRealtimeAudioRingPop(ring.get(), out.data(), NBRealtimeAudioMaximumFrames, &chunk));
    EXPECT_EQ(chunk.hostTime, 20u);
    EXPECT_EQ(out[0], 100.0f);
    // `second` holds 100, 101, 102, 103: frame 1 has 102 on the left and 103 on the right.
    EXPECT_EQ(out[8192 + 1], 103.0f);
    EXPECT_FALSE(NBRealtimeAudioRingPop(ring.get(), out.data(), NBRealtimeAudioMaximumFrames, &chunk));
    // The queue count falls only by popping, so it is back at 0 once both slots are consumed.
    EXPECT_EQ(NBRealtimeAudioRingQueuedFrames(ring.get()), 0u);
    // The popped slot holds no audio any more.
    EXPECT_EQ(ring->slots[0].left[1], 0.0f);
    EXPECT_EQ(ring->slots[1].right[1], 0.0f);
}

// The destination size is counted in frames per channel and must cover a full slot, even though
// only 4 frames wait here. The last pop succeeds only because the three refused ones left the slot
// in place.
TEST(RealtimeAudioRingTest, PopRefusesASmallDestinationWithoutConsuming) {
    RingPtr ring = makeRing();
    Interleaved buffer(4);
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 1));
    auto out = scratch();
    NBRealtimeAudioChunk chunk{};
    EXPECT_FALSE(NBRealtimeAudioRingPop(ring.get(), out.data(), 8191, &chunk));
    EXPECT_FALSE(NBRealtimeAudioRingPop(ring.get(), nullptr, 8192, &chunk));
    EXPECT_FALSE(NBRealtimeAudioRingPop(ring.get(), out.data(), 8192, nullptr));
    EXPECT_TRUE(NBRealtimeAudioRingPop(ring.get(), out.data(), 8192, &chunk));
}

// Each row breaks one rule of the buffer layout. The failure reports a frame count only where the
// size gave a whole one: 64 bytes / 8 bytes per stereo frame = 8, and 8193 * 8 bytes = 8193. 12
// bytes are one and a half frames and report 0, as do wrong buffer or channel counts.
TEST(RealtimeAudioRingTest, MalformedBuffersRecordInvalidFormatAndClose) {
    struct Row {
        const char* name;
        bool interleaved;
        std::uint32_t buffers;
        std::uint32_t channels;
        std::uint32_t bytes;
        bool data;
        std::uint32_t failureFrames;
    };
    const Row rows[] = {
        {"two buffers for an interleaved ring", true, 2, 2, 64, true, 0},
        {"one channel in an interleaved buffer", true, 1, 1, 64, true, 0},
        {"a byte size that is not whole frames", true, 1, 2, 12, true, 0},
        {"more than 8,192 frames", true, 1, 2, 8193 * 8, true, 8193},
        {"no data", true, 1, 2, 64, false, 8},
        {"one buffer for a planar ring", false, 1, 1, 64, true, 0},
    };
    // Large enough for the oversized row too, so its stated byte size matches real memory.
    std::vector<float> data(2 * 8193, 0.5f);
    for (const Row& row : rows) {
        RingPtr ring = makeRing(row.interleaved);
        // Both entries are filled in every row; `row.buffers` decides how many of them the list
        // declares.
        NBAudioBuffer buffers[2] = {{row.channels, row.bytes, row.data ? data.data() : nullptr},
                                    {row.channels, row.bytes, row.data ? data.data() : nullptr}};
        NBAudioBufferList list{row.buffers, buffers};
        EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), &list, 77)) << row.name;
        NBRealtimeAudioFailure failure = NBRealtimeAudioRingFailure(ring.get());
        EXPECT_EQ(failure.code, NBRealtimeAudioFailureInvalidFormat) << row.name;
        EXPECT_EQ(failure.hostTime, 77u) << row.name;
        EXPECT_EQ(failure.frameCount, row.failureFrames) << row.name;
        // Closed: even a good buffer is refused now.
        Interleaved good(4);
        Planar goodPlanar(4, 4);
        // The good buffer matches the ring's own layout, so the closed state is the only reason
        // left to refuse it.
        EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), row.interleaved ? &good.list : &goodPlanar.list, 78));
    }
    // A null list counts as a format failure as well, not as an empty buffer.
    RingPtr ring = makeRing();
    EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), nullptr, 5));
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, NBRealtimeAudioFailureInvalidFormat);
}

TEST(RealtimeAudioRingTest, PlanarBuffersNeedMatchingSecondChannel) {
    RingPtr ring = makeRing(false);
    Planar good(4, 4);
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &good.list, 1));
    // 4 frames on the left are 16 bytes, 3 on the right are 12: both channels must hold the same
    // number of frames.
    Planar shortRight(4, 3);
    EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), &shortRight.list, 2));
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, NBRealtimeAudioFailureInvalidFormat);
    // Audio published before the failure is still there.
    auto out = scratch();
    NBRealtimeAudioChunk chunk{};
    ASSERT_TRUE(NBRealtimeAudioRingPop(ring.get(), out.data(), 8192, &chunk));
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[8192], -0.5f);
}

// False from an offer does not by itself mean that the ring has closed. An empty buffer gives
// false with failure code 0, and the next offer is accepted.
TEST(RealtimeAudioRingTest, AnEmptyBufferIsIgnoredAndKeepsTheRingOpen) {
    RingPtr ring = makeRing();
    Interleaved empty(0);
    EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), &empty.list, 1));
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
    Interleaved buffer(2);
    EXPECT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 2));
}

TEST(RealtimeAudioRingTest, TheFrameCapacityBindsBeforeTheSlots) {
    // 8,000 frames at 8 kHz are one second. Two offers of 4,000 fill it while using only two
    // slots, so the refusal of the next single frame comes from the frame capacity.
    RingPtr ring = makeRing(true, 8000, 8000.0);
    Interleaved buffer(4000);
    EXPECT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 1));
    EXPECT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 2)); // exactly the capacity
    Interleaved one(1);
    EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), &one.list, 3));
    // A full ring counts the loss in frames and sets no failure code, unlike a malformed buffer.
    EXPECT_EQ(NBRealtimeAudioRingDroppedFrames(ring.get()), 1u);
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
    EXPECT_EQ(NBRealtimeAudioRingQueuedFrames(ring.get()), 8000u);
}

// Host times of back-to-back buffers of `frames` at 48 kHz, from 1 s on.
std::uint64_t contiguousTime(std::uint64_t index, std::uint32_t frames) {
    // The time is computed from the total frame count and rounded once, so rounding errors do not
    // add up from buffer to buffer. Buffer 1 of 1,024 frames starts 21,333,333 ns after the first.
    return 1'000'000'000u + static_cast<std::uint64_t>(static_cast<double>(index * frames) * 1e9 / 48000.0 + 0.5);
}

struct Popped {
    std::vector<NBRealtimeAudioChunk> chunks;
    std::vector<float> left; // every popped left sample, in order
};

// Pops until the ring reports nothing more. It does not flush, so audio still being gathered stays
// behind unless the caller flushed first.
Popped popAll(NBRealtimeAudioRing* ring) {
    Popped popped;
    auto out = scratch();
    NBRealtimeAudioChunk chunk{};
    while (NBRealtimeAudioRingPop(ring, out.data(), 8192, &chunk)) {
        popped.chunks.push_back(chunk);
        // Only the first `frameCount` samples belong to this chunk; `out` is reused, and what lies
        // beyond may come from an earlier pop.
        popped.left.insert(popped.left.end(), out.begin(), out.begin() + chunk.frameCount);
    }
    return popped;
}

// After a stall the server hands on its backlog one small fragment after
// another, faster than any drain: two seconds of 1,024-frame fragments
// before the consumer pops once are all kept, gathered into full slots.
TEST(RealtimeAudioRingTest, TwoSecondsOfSmallBuffersBeforeOneDrainAreAllKept) {
    RingPtr ring = makeRing();
    constexpr std::uint32_t kFrames = 1024;
    // 96,000 / 1,024 is 93 in whole numbers, plus one makes 94 buffers or 96,256 frames. That is
    // far more buffers than slots but within the frame capacity, so they fit only if they are
    // gathered.
    constexpr std::uint64_t kBuffers = 2 * 48000 / kFrames + 1; // just over 2 s
    for (std::uint64_t i = 0; i < kBuffers; ++i) {
        // Each buffer starts where the previous one ended: `i * kFrames` frames of two samples
        // each. The highest value, 192,511, is still exact in a float.
        Interleaved buffer(kFrames, static_cast<float>(2 * i * kFrames));
        ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, contiguousTime(i, kFrames))) << i;
    }
    // True means that audio was still being gathered. Without this call the last frames would be
    // missing from the drain below.
    ASSERT_TRUE(NBRealtimeAudioRingFlush(ring.get()));
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
    EXPECT_EQ(NBRealtimeAudioRingDroppedFrames(ring.get()), 0u);
    const Popped popped = popAll(ring.get());
    ASSERT_LE(popped.chunks.size(), std::size_t{NBRealtimeAudioSlotCount});
    ASSERT_EQ(popped.left.size(), kBuffers * kFrames);
    // Every frame once, in order (left samples count up in steps of 2).
    for (std::size_t i = 0; i < popped.left.size(); ++i) ASSERT_EQ(popped.left[i], static_cast<float>(2 * i)) << i;
    // Each slot starts at its first frame's own time.
    std::uint64_t frames = 0;
    for (const auto& chunk : popped.chunks) {
        // `frames / kFrames` is the index of the buffer that opened this slot, which works because
        // a full slot of 8,192 frames takes exactly eight buffers of 1,024.
        EXPECT_EQ(chunk.hostTime, contiguousTime(frames / kFrames, kFrames));
        frames += chunk.frameCount;
    }
    // A consumer that keeps up still gets each buffer on its own, at once.
    Interleaved next(kFrames);
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &next.list, contiguousTime(kBuffers, kFrames)));
    // The drain removed the backlog, so this buffer counts as queued without a flush.
    EXPECT_EQ(NBRealtimeAudioRingQueuedFrames(ring.get()), kFrames);
}

// What no slot can hold any more is dropped and counted: the ring stays
// open, and the next buffer that fits keeps its own time, so the loss is a
// hole in the timeline rather than the end of the recording.
TEST(RealtimeAudioRingTest, AnExcessIsDroppedAndTheRingRecordsOn) {
    struct Row {
        const char* name;
        std::uint32_t frames;
        bool contiguous; // else every buffer is a break and takes a slot of its own
        std::uint64_t keptFrames;
    };
    // Whole buffers are kept or dropped, never split: 192,000 / 1,024 gives 187 buffers, 191,488
    // frames, and the 512 frames left over stay unused. In the second row 32 slots of 512 frames
    // hold 16,384, far below the frame capacity, so the slots run out first.
    const Row rows[] = {
        {"past the four seconds", 1024, true, 192000 / 1024 * 1024},
        {"past the 32 slots", 512, false, 32 * 512},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RingPtr ring = makeRing();
        const auto timeOf = [&](std::uint64_t i) {
            // 512 frames last about 10.7 ms. The extra 5 ms per buffer opens a gap before each
            // one, which prevents gathering.
            return row.contiguous ? contiguousTime(i, row.frames) : contiguousTime(i, row.frames) + i * 5'000'000u;
        };
        Interleaved buffer(row.frames);
        // Declared outside the loop because the number of offers is needed below for the expected
        // loss and for the next host time.
        std::uint64_t i = 0;
        // The results are ignored on purpose, as later offers are meant to be refused. With 1,024
        // frames this makes 234 offers, of which 187 are kept and 47 dropped, 48,128 frames.
        for (; i < 5 * 48000 / row.frames; ++i) NBRealtimeAudioRingOffer(ring.get(), &buffer.list, timeOf(i));
        NBRealtimeAudioRingFlush(ring.get());
        EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
        EXPECT_EQ(NBRealtimeAudioRingDroppedFrames(ring.get()), i * row.frames - row.keptFrames);
        EXPECT_EQ(popAll(ring.get()).left.size(), row.keptFrames);
        // The drain has made room, and no flush is needed because there is no backlog. The time
        // lies ten buffers further on, so the popped chunk must carry it unchanged rather than a
        // time continued from the last kept buffer.
        ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, timeOf(i + 10)));
        const Popped after = popAll(ring.get());
        ASSERT_EQ(after.chunks.size(), 1u);
        EXPECT_EQ(after.chunks[0].hostTime, timeOf(i + 10));
    }
}

// Buffers that do not continue one another (a break in the stream) are
// never gathered into one slot: each keeps its own time.
TEST(RealtimeAudioRingTest, ABreakStartsANewSlotEvenWhileGathering) {
    RingPtr ring = makeRing();
    Interleaved buffer(1000);
    // Builds the backlog at which gathering begins. The times are 1 ns apart while each buffer
    // lasts about 20.8 ms, so none continues the one before and each fills a slot.
    for (std::uint64_t i = 0; i < NBRealtimeAudioCoalescingBacklogSlots; ++i)
        ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 1000 + i));
    const std::uint64_t t0 = 5'000'000'000u;
    const std::uint64_t oneBuffer = static_cast<std::uint64_t>(1000 * 1e9 / 48000.0 + 0.5);
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, t0));
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, t0 + oneBuffer));     // continues
    // The gathered pair ends at t0 + 2 * oneBuffer, so this buffer starts one buffer length too
    // late. It forces the pair out as a slot of 2,000 frames and begins a new gathering, which is
    // why the count below has two buffers beyond the backlog and not three.
    ASSERT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, t0 + 3 * oneBuffer)); // a hole before it
    // Gathered audio is not visible before it is published.
    EXPECT_EQ(NBRealtimeAudioRingQueuedFrames(ring.get()), (NBRealtimeAudioCoalescingBacklogSlots + 2) * 1000u);
    ASSERT_TRUE(NBRealtimeAudioRingFlush(ring.get()));
    EXPECT_FALSE(NBRealtimeAudioRingFlush(ring.get())); // nothing left to publish
    const Popped popped = popAll(ring.get());
    ASSERT_EQ(popped.chunks.size(), NBRealtimeAudioCoalescingBacklogSlots + 2u);
    // The first chunk after the backlog, made of the two contiguous offers. It carries the time of
    // the first of them.
    const auto& gathered = popped.chunks[NBRealtimeAudioCoalescingBacklogSlots];
    EXPECT_EQ(gathered.hostTime, t0);
    EXPECT_EQ(gathered.frameCount, 2000u);
    EXPECT_EQ(popped.chunks.back().hostTime, t0 + 3 * oneBuffer);
    EXPECT_EQ(popped.chunks.back().frameCount, 1000u);
}

// Failing with a nonzero code also closes the ring. The host time stays 0 because no buffer caused
// the failure.
TEST(RealtimeAudioRingTest, FailKeepsTheFirstCodeAndCodeZeroDoesNothing) {
    RingPtr ring = makeRing();
    NBRealtimeAudioRingFail(ring.get(), 0);
    Interleaved buffer(2);
    EXPECT_TRUE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 1));
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
    EXPECT_FALSE(NBRealtimeAudioRingCallbacksDrained(ring.get())); // still open
    NBRealtimeAudioRingFail(ring.get(), NBRealtimeAudioFailureSourceStopped);
    NBRealtimeAudioRingFail(ring.get(), NBRealtimeAudioFailureInvalidFormat);
    NBRealtimeAudioFailure failure = NBRealtimeAudioRingFailure(ring.get());
    EXPECT_EQ(failure.code, NBRealtimeAudioFailureSourceStopped);
    EXPECT_EQ(failure.hostTime, 0u);
    EXPECT_TRUE(NBRealtimeAudioRingCallbacksDrained(ring.get()));
    EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 2));
}

// The code passes through -1 while a failure is being written. A reader then gets 0 instead of a
// half-written record. The field is put back by hand since no other thread will finish the write.
TEST(RealtimeAudioRingTest, AFailureBeingRecordedReadsAsNone) {
    RingPtr ring = makeRing();
    ring->failureCode.store(-1); // another thread has claimed but not yet published
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
    ring->failureCode.store(0);
}

// Only one producer may be inside an offer at a time. Finding the flag taken is reported as an
// invalid format with no frame count, and the ring closes.
TEST(RealtimeAudioRingTest, ASecondProducerClosesTheRing) {
    RingPtr ring = makeRing();
    ring->writerBusy.store(1); // the first producer is inside its offer
    Interleaved buffer(2);
    EXPECT_FALSE(NBRealtimeAudioRingOffer(ring.get(), &buffer.list, 9));
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, NBRealtimeAudioFailureInvalidFormat);
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).frameCount, 0u);
    // The refused offer must not clear a flag it did not set, or a third producer could enter
    // while the first is still writing.
    EXPECT_EQ(ring->writerBusy.load(), 1); // left to its owner
    ring->writerBusy.store(0);
}

// The input time wins if its valid flag is set, then `now`. With neither valid the buffer is not
// queued and the ring records a failure.
TEST(RealtimeAudioRingTest, IOProcChoosesAValidHostTimeOrFails) {
    Interleaved buffer(2);
    NBAudioTimeStamp valid{111, NBAudioTimeStampHostTimeValid};
    NBAudioTimeStamp invalid{222, 0};
    NBAudioTimeStamp now{333, NBAudioTimeStampHostTimeValid};
    struct Row {
        const NBAudioTimeStamp* now;
        const NBAudioTimeStamp* input;
        std::uint64_t expected; // 0: invalid format
    };
    const Row rows[] = {{&now, &valid, 111}, {&now, &invalid, 333}, {&now, nullptr, 333}, {&invalid, &invalid, 0}};
    for (const Row& row : rows) {
        RingPtr ring = makeRing();
        // The IO procedure returns 0 even when the buffer is refused, so the outcome can be read
        // only from the ring.
        EXPECT_EQ(NBRealtimeAudioIOProc(row.now, &buffer.list, row.input, ring.get()), 0);
        auto out = scratch();
        NBRealtimeAudioChunk chunk{};
        if (row.expected != 0) {
            ASSERT_TRUE(NBRealtimeAudioRingPop(ring.get(), out.data(), 8192, &chunk));
            EXPECT_EQ(chunk.hostTime, row.expected);
        } else {
            EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, NBRealtimeAudioFailureInvalidFormat);
            EXPECT_FALSE(NBRealtimeAudioRingPop(ring.get(), out.data(), 8192, &chunk));
        }
        // The in-flight count must return to 0 on the failing path as well, or the ring could not
        // be destroyed.
        EXPECT_EQ(ring->callbacksInFlight.load(), 0u);
    }
    EXPECT_EQ(NBRealtimeAudioIOProc(&now, &buffer.list, &valid, nullptr), 0);
}

// Uses a raw pointer because the test destroys the ring itself; a RingPtr would destroy it a
// second time. A refused destroy leaves the ring intact, so the calls after it may go on using it.
TEST(RealtimeAudioRingTest, DestroyWaitsForClosingAndCallbacksInFlight) {
    NBRealtimeAudioRing* ring = NBRealtimeAudioRingCreate(true, 4800, 48000.0);
    ASSERT_NE(ring, nullptr);
    EXPECT_FALSE(NBRealtimeAudioRingDestroy(ring)); // open
    NBRealtimeAudioRingClose(ring);
    ring->callbacksInFlight.fetch_add(1); // an IO procedure call is running
    EXPECT_FALSE(NBRealtimeAudioRingDestroy(ring));
    EXPECT_FALSE(NBRealtimeAudioRingCallbacksDrained(ring));
    ring->callbacksInFlight.fetch_sub(1);
    EXPECT_TRUE(NBRealtimeAudioRingCallbacksDrained(ring));
    EXPECT_TRUE(NBRealtimeAudioRingDestroy(ring));
    EXPECT_TRUE(NBRealtimeAudioRingDestroy(nullptr));
}

// A producer and a consumer on two threads: every frame arrives once, in
// order, with nothing torn, until the producer closes.
TEST(RealtimeAudioRingTest, ProducerAndConsumerOnTwoThreadsLoseNothing) {
    RingPtr ring = makeRing(true, 192000, 48000.0);
    constexpr int kBuffers = 20000;
    std::thread producer([&] {
        std::vector<float> samples(2 * 64);
        NBAudioBuffer buffer{2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
        NBAudioBufferList list{1, &buffer};
        NBAudioTimeStamp stamp{0, NBAudioTimeStampHostTimeValid};
        // The counter advances only after a buffer was handed over, so a wait for room retries the
        // same one. The producer backs off above 30 queued buffers, below the 32 slots.
        for (int i = 0; i < kBuffers;) {
            // Every sample of a buffer holds its index, so a slot mixing two buffers would not
            // match its host time.
            for (float& s : samples) s = static_cast<float>(i);
            // Times 1 ns apart do not continue buffers that last 1.3 ms, so none are gathered and
            // the consumer can expect exactly 64 frames per chunk.
            stamp.hostTime = static_cast<std::uint64_t>(i);
            // Wait for room instead of overflowing: the consumer is slower.
            if (NBRealtimeAudioRingQueuedFrames(ring.get()) > 64 * 30) {
                std::this_thread::yield();
                continue;
            }
            // A null `now` is fine here because the input stamp is valid. The return value tells
            // nothing about a dropped buffer; the consumer would notice it as a skipped host time.
            NBRealtimeAudioIOProc(nullptr, &list, &stamp, ring.get());
            ++i;
        }
        // The stream's end: what the ring still gathers is published.
        NBRealtimeAudioRingFlush(ring.get());
    });
    auto out = scratch();
    NBRealtimeAudioChunk chunk{};
    int expected = 0;
    // Ends by count, not by a closed ring, so it relies on the producer's final flush to deliver a
    // buffer still held back.
    while (expected < kBuffers) {
        if (!NBRealtimeAudioRingPop(ring.get(), out.data(), 8192, &chunk)) {
            // A failed pop normally just means empty. The check turns a recorded failure into a
            // test failure instead of an endless wait.
            ASSERT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(chunk.hostTime, static_cast<std::uint64_t>(expected));
        ASSERT_EQ(chunk.frameCount, 64u);
        ASSERT_EQ(out[63], static_cast<float>(expected));
        // The last frame of the right channel, at the far end of the samples copied for this
        // chunk.
        ASSERT_EQ(out[8192 + 63], static_cast<float>(expected));
        ++expected;
    }
    // The producer may still be in its flush when the last chunk arrives, so it has to end before
    // the ring is destroyed.
    producer.join();
}

TEST(RealtimeAudioRingTest, OfferPopAndIOProcAllocateNothing) {
    RingPtr ring = makeRing(true, 192000, 48000.0);
    Interleaved buffer(480);
    NBAudioTimeStamp stamp{1, NBAudioTimeStampHostTimeValid};
    auto out = scratch();
    NBRealtimeAudioChunk chunk{};
    std::uint64_t published = 0;
    // Counting starts only after the ring, the samples and the scratch space exist, since creating
    // those does allocate.
    nimbra::testing::AllocationCounting counting;
    for (int i = 0; i < 100000; ++i) {
        stamp.hostTime = static_cast<std::uint64_t>(i);
        if (i % 2 == 0) {
            published += NBRealtimeAudioRingOffer(ring.get(), &buffer.list, stamp.hostTime) ? 1 : 0;
        } else {
            NBRealtimeAudioIOProc(nullptr, &buffer.list, &stamp, ring.get());
            // Counted without a check, as the IO procedure does not report acceptance; a format
            // failure would show in the failure code at the end.
            ++published;
        }
        // Emptying the ring after each offer keeps it from filling up and from starting to gather.
        while (NBRealtimeAudioRingPop(ring.get(), out.data(), 8192, &chunk)) {
        }
    }
    EXPECT_EQ(counting.count(), 0u);
    EXPECT_EQ(published, 100000u);
    EXPECT_EQ(NBRealtimeAudioRingFailure(ring.get()).code, 0);
}

// Guards the test above: a counter that saw nothing would also report 0 there.
TEST(RealtimeAudioRingTest, TheAllocationCounterSeesAnAllocation) {
    nimbra::testing::AllocationCounting counting;
    auto* p = new std::vector<int>(100);
    delete p;
    EXPECT_GE(counting.count(), 1u);
}

} // namespace

#ifndef NIMBRA_REALTIME_AUDIO_RING_H
#define NIMBRA_REALTIME_AUDIO_RING_H

/*
 * The real-time audio ring: one preallocated, lock-free, single-producer /
 * single-consumer queue of 32 slots of up to 8,192 stereo frames each.
 *
 * The producer is the sound server's read callback of the computer-audio
 * stream (through NBRealtimeAudioIOProc); the consumer is the 5 ms drain of the
 * hand-off. Any malformed or late buffer is recorded as one failure code and
 * closes the ring for good; audio published before it can still be popped.
 *
 * A stalled consumer, or a server that hands on a backlog after a stall, must
 * cost latency, not the recording. Once a few published slots wait unread,
 * each buffer that continues the one before it (by host time) is gathered into
 * the slot being filled, which is published when full, with the next buffer
 * that finds the backlog cleared or does not continue it, or at a flush (the
 * producer flushes whenever it may fall silent: a pause, a stop): the 32 slots
 * then hold as much as the frame capacity allows, however small the buffers. A buffer that finds no room even so is
 * dropped and counted, and the ring stays open: the audio after it is placed
 * by its own host time, so the loss shows as a hole in the timeline.
 *
 *     NBRealtimeAudioRing* ring = NBRealtimeAudioRingCreate(true, 192000, 48000.0);
 *     NBRealtimeAudioIOProc(&now, &input, &inputTime, ring);        // producer
 *     NBRealtimeAudioRingFlush(ring);                               // producer, before a stop
 *     while (NBRealtimeAudioRingPop(ring, scratch, 8192, &chunk)) … // consumer
 *
 * Thread-safety: NBRealtimeAudioRingOffer, NBRealtimeAudioRingFlush and
 * NBRealtimeAudioIOProc are the one producer; NBRealtimeAudioRingPop is the one consumer. Close, Fail and
 * the queries may be called from any thread at any time. Destroy refuses while
 * an IO procedure call is in flight or the ring is open, so the owner may call
 * it again later. Nothing here locks, allocates (after Create), throws or
 * makes a system call.
 *
 * Host times are CLOCK_MONOTONIC nanoseconds.
 */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NBRealtimeAudioSlotCount = 32,
    NBRealtimeAudioMaximumFrames = 8192,
    NBRealtimeAudioMaximumCapacityFrames = 262144,
    /* Published slots left unread from which buffers are gathered into full slots. */
    NBRealtimeAudioCoalescingBacklogSlots = 4
};

/* Failure codes of the ring. */
enum {
    NBRealtimeAudioFailureNone = 0,
    NBRealtimeAudioFailureOverflow = 1,
    NBRealtimeAudioFailureInvalidFormat = 2,
    NBRealtimeAudioFailureSourceStopped = 3
};

typedef struct NBRealtimeAudioRing NBRealtimeAudioRing;

/* One buffer of a device buffer list. */
typedef struct NBAudioBuffer {
    uint32_t numberChannels;
    uint32_t dataByteSize;
    const void* data;
} NBAudioBuffer;

/* A device buffer list: one interleaved buffer, or one buffer per channel. */
typedef struct NBAudioBufferList {
    uint32_t numberBuffers;
    const NBAudioBuffer* buffers;
} NBAudioBufferList;

enum { NBAudioTimeStampHostTimeValid = 1u << 1 };

typedef struct NBAudioTimeStamp {
    uint64_t hostTime;
    uint32_t flags;
} NBAudioTimeStamp;

typedef struct NBRealtimeAudioChunk {
    uint64_t hostTime;
    uint32_t frameCount;
} NBRealtimeAudioChunk;

typedef struct NBRealtimeAudioFailure {
    int32_t code;
    uint64_t hostTime;
    uint32_t frameCount;
} NBRealtimeAudioFailure;

/* A zero-filled ring, or NULL when the capacity (1 to 262,144 frames, at most
 * 4 seconds) or the sample rate (finite, 8 to 192 kHz) is refused. */
NBRealtimeAudioRing* NBRealtimeAudioRingCreate(bool interleaved, uint32_t capacityFrames, double sampleRate);

/* Producer: takes one buffer, published at once or gathered into the slot
 * being filled; false when it was refused (malformed, closed, or dropped for
 * want of room). */
bool NBRealtimeAudioRingOffer(NBRealtimeAudioRing* ring, const NBAudioBufferList* input, uint64_t hostTime);

/* Producer: publishes the slot being filled, if any; false when nothing was
 * published. */
bool NBRealtimeAudioRingFlush(NBRealtimeAudioRing* ring);

/* Consumer: copies one slot into destination (left at 0, right at 8,192). */
bool NBRealtimeAudioRingPop(NBRealtimeAudioRing* ring, float* destination, uint32_t destinationCapacityFrames,
                            NBRealtimeAudioChunk* chunk);

void NBRealtimeAudioRingClose(NBRealtimeAudioRing* ring);
void NBRealtimeAudioRingFail(NBRealtimeAudioRing* ring, int32_t code);
NBRealtimeAudioFailure NBRealtimeAudioRingFailure(const NBRealtimeAudioRing* ring);
/* Published frames not yet popped (a slot still being filled is not counted). */
uint32_t NBRealtimeAudioRingQueuedFrames(const NBRealtimeAudioRing* ring);
/* Frames dropped for want of room since the ring was created. */
uint64_t NBRealtimeAudioRingDroppedFrames(const NBRealtimeAudioRing* ring);
bool NBRealtimeAudioRingCallbacksDrained(const NBRealtimeAudioRing* ring);

/* Frees a closed ring with no IO procedure call in flight; true when freed or
 * absent, false when refused (the ring stays valid). */
bool NBRealtimeAudioRingDestroy(NBRealtimeAudioRing* ring);

/* The IO procedure: offers the input with the input (else "now") host time.
 * clientData is the ring. Always returns 0; output is never touched. */
int32_t NBRealtimeAudioIOProc(const NBAudioTimeStamp* now, const NBAudioBufferList* input,
                              const NBAudioTimeStamp* inputTime, void* clientData);

#ifdef __cplusplus
}
#endif

#endif

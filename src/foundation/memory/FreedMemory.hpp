#pragma once

// Giving memory that work freed back to the system.
//
// The allocator keeps freed chunks in its arenas for reuse; after a burst
// that allocated much and freed it all (a library's documents decoded and
// dropped, a meeting's queues and copies, its speech decoders), the process
// would hold that memory for as long as it runs. Call this where such a burst
// has ended, never on a hot path: it walks every arena.
//
// Thread-safe: may be called from any thread.

namespace nimbra::memory {

// Returns free pages of every arena to the system; a no-op where the C
// library has no such call.
void returnFreedMemory() noexcept;

// Fixes the allocator's thresholds for the whole process; call once, first
// thing in main, before any thread exists. By default the C library raises
// its mmap threshold each time a large block is freed, so the blocks of the
// next meeting's decoders (models of tens of megabytes, in many pieces of a
// few hundred kilobytes) land in the arenas, where fragmentation keeps 45-90
// MB of them after the meeting even through `returnFreedMemory()`. Fixed,
// every large block is its own mapping, unmapped when freed.
void fixAllocatorThresholds() noexcept;

} // namespace nimbra::memory

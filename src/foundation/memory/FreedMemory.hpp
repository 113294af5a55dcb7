#pragma once

// Giving memory that work freed back to the system.
//
// The allocator keeps freed chunks in its arenas for reuse; after a burst
// that allocated much and freed it all (a library's documents decoded and
// dropped, a meeting's queues and copies), the process would hold that
// memory for as long as it runs. Call this where such a burst has ended,
// never on a hot path: it walks every arena.
//
// Thread-safe: may be called from any thread.

namespace nimbra::memory {

// Returns free pages of every arena to the system; a no-op where the C
// library has no such call.
void returnFreedMemory() noexcept;

} // namespace nimbra::memory

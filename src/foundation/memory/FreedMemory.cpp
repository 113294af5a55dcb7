#include "foundation/memory/FreedMemory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nimbra::memory {

namespace {

// Blocks from this size up are mappings of their own (the library's default
// starting value, no longer moved).
constexpr int kMmapThresholdBytes = 128 * 1024;
// Free memory at the top of a heap beyond this goes back at once.
constexpr int kTrimThresholdBytes = 1024 * 1024;

} // namespace

void returnFreedMemory() noexcept {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

void fixAllocatorThresholds() noexcept {
#if defined(__GLIBC__)
    (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}

} // namespace nimbra::memory

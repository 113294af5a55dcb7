/*
 * Counts heap requests per thread from inside the allocation path: through AddressSanitizer's
 * malloc hook when built with it, else through malloc, calloc and realloc defined here and
 * forwarded to glibc. Both routes end in noteAllocation, which changes the thread's counters only
 * while it is armed. An AllocationCounting object remembers the running total and arms its thread
 * until destroyed, so it must die on the thread that made it.
 */
#include "support/AllocationCounter.hpp"

#include <cstddef>

namespace {

// A depth, not a flag: after two arms and one disarm it is 1, and counting goes on.
thread_local int armedDepth = 0;
thread_local std::uint64_t counted = 0;
thread_local std::size_t largest = 0;

inline void noteAllocation(std::size_t size) noexcept {
    if (armedDepth > 0) {
        ++counted;
        if (size > largest) largest = size;
    }
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                          void (*freeHook)(const volatile void*));

namespace {
void onMalloc(const volatile void*, std::size_t size) { noteAllocation(size); }
void onFree(const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
} // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t size) {
    noteAllocation(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    noteAllocation(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    noteAllocation(size);
    return __libc_realloc(pointer, size);
}
}

#endif

namespace nimbra::testing {

void armAllocationCountingOnThisThread() noexcept { ++armedDepth; }
void disarmAllocationCountingOnThisThread() noexcept {
    if (armedDepth > 0) --armedDepth;
}
std::uint64_t countedAllocationsOnThisThread() noexcept { return counted; }

// The running total is never reset: with 7 at construction and 10 now, count() gives 3.
AllocationCounting::AllocationCounting() : start_(counted) {
    ::largest = 0;
#if defined(__SANITIZE_ADDRESS__)
    (void)hooksInstalled;
#endif
    armAllocationCountingOnThisThread();
}
AllocationCounting::~AllocationCounting() { disarmAllocationCountingOnThisThread(); }
std::uint64_t AllocationCounting::count() const { return counted - start_; }
std::size_t AllocationCounting::largest() const { return ::largest; }

} // namespace nimbra::testing

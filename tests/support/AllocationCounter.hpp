#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbra::testing {

// Counts heap allocations (malloc, calloc, realloc, operator new) that the
// calling thread makes while counting is armed on it. Used to prove that a
// real-time path allocates nothing:
//
//     testing::AllocationCounting counting;        // arms this thread
//     for (...) NBRealtimeAudioRingOffer(...);
//     EXPECT_EQ(counting.count(), 0u);
//
// Other threads are not counted; a callback on another thread arms itself
// with `armOnThisThread` / `disarmOnThisThread` and reads its own count.
// Works with and without AddressSanitizer (the sanitizer's allocation hooks,
// else a forwarding malloc).
class AllocationCounting {
public:
    AllocationCounting();
    ~AllocationCounting();
    AllocationCounting(const AllocationCounting&) = delete;
    AllocationCounting& operator=(const AllocationCounting&) = delete;

    std::uint64_t count() const;
    // The largest single allocation in bytes counted since this object was
    // made (on this thread).
    std::size_t largest() const;

private:
    std::uint64_t start_;
};

void armAllocationCountingOnThisThread() noexcept;
void disarmAllocationCountingOnThisThread() noexcept;
// Allocations counted on this thread while armed, since the thread began.
std::uint64_t countedAllocationsOnThisThread() noexcept;

} // namespace nimbra::testing

/*
 * Checks that closures run on a shared value through its lock neither lose updates nor drop their
 * return value.
 */
#include "foundation/Locked.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nimbra {
namespace {

// Many threads incrementing through withLock never lose an update.
TEST(Locked, ConcurrentUpdatesAreNotLost) {
    Locked<long> counter(0);
    constexpr int threads = 8, perThread = 10000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) counter.withLock([](long& c) { ++c; });
        });
    }
    // The workers hold references to counter, so all must finish before the total is read and
    // counter is destroyed.
    for (auto& w : workers) w.join();
    // 8 threads of 10,000 increments give 80,000.
    EXPECT_EQ(counter.snapshot(), long{threads} * perThread);
}

TEST(Locked, WithLockReturnsTheClosureResult) {
    Locked<std::vector<int>> values(std::vector<int>{1, 2, 3});
    const auto size = values.withLock([](std::vector<int>& v) {
        v.push_back(4);
        return v.size();
    });
    EXPECT_EQ(size, 4u);
}

} // namespace
} // namespace nimbra

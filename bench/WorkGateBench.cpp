// Cost of one admitted unit of work: admit a root lease and finish it. Every
// user command and background task pays this pair at least once, from any
// thread, so it must stay well under a microsecond uncontended.
//
// One iteration is one admit + finish pair, so "Time" is nanoseconds per pair
// (with 8 threads: per pair on each thread while all contend for the gate's
// lock); "pairs" is the total throughput. The baseline does the least any
// locked lease table must do: lock, insert one 16-byte key, unlock, lock,
// erase it, unlock.

#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>

#include "application/workgate/ApplicationWorkGate.hpp"

namespace {

using nimbra::ApplicationActivity;
using nimbra::ApplicationWorkGate;

ApplicationWorkGate& sharedGate() {
    static ApplicationWorkGate gate;
    return gate;
}

void BM_AdmitFinishPair(benchmark::State& state) {
    ApplicationWorkGate& gate = sharedGate();
    for (auto _ : state) {
        const auto lease = gate.admitRoot(ApplicationActivity::contextRead);
        gate.finish(lease);
        benchmark::DoNotOptimize(lease);
    }
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdmitFinishPair)->Name("WorkGate/admitFinish/threads:1");
BENCHMARK(BM_AdmitFinishPair)->Name("WorkGate/admitFinish")->Threads(8)->UseRealTime();

// What a lease costs with a continuation and a snapshot-free drain of two leases.
void BM_AdmitContinueFinish(benchmark::State& state) {
    ApplicationWorkGate& gate = sharedGate();
    for (auto _ : state) {
        const auto root = gate.admitRoot(ApplicationActivity::storageMutation);
        const auto continuation = gate.retainContinuation(root);
        gate.finish(continuation);
        gate.finish(root);
    }
}
BENCHMARK(BM_AdmitContinueFinish)->Name("WorkGate/admitContinueFinish/threads:1");

struct Key {
    std::uint64_t high, low;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.high ^ (k.low * 0x9E3779B97F4A7C15ULL); }
};

void BM_BaselineLockedMap(benchmark::State& state) {
    static std::mutex mutex;
    static std::unordered_map<Key, int, KeyHash> table(256);
    std::uint64_t counter = static_cast<std::uint64_t>(state.thread_index()) << 48;
    for (auto _ : state) {
        const Key key{++counter, counter * 0xBF58476D1CE4E5B9ULL};
        {
            std::lock_guard lock(mutex);
            table.emplace(key, 1);
        }
        {
            std::lock_guard lock(mutex);
            table.erase(key);
        }
    }
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineLockedMap)->Name("Baseline/lockedMap/threads:1");
BENCHMARK(BM_BaselineLockedMap)->Name("Baseline/lockedMap")->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// Freezing the context of a question about a long meeting, against decoding
// the meeting's document, which the caller has just done.
//
// The meeting lasts three hours with both sources talking (about 5,400
// final segments, 40 coverage gaps, 8 KiB of notes) and the request carries a
// 30 KiB mode; the limits are a user request's (98,304 bytes, 100 segments,
// 20 gaps). Measured in the same run:
//   - decode: json::parse + MeetingSnapshot::fromJSON of the meeting's JSON;
//   - assemble at 3 hours and at 1.5 hours.
// A counting allocator measures the heap bytes of one assembly. The program
// prints assemble/decode (goal: at most 0.25), 3 h / 1.5 h time (goal: at
// most 2.2, linear), the extra bytes allocated per extra segment (goal: at
// most 64: no text outside the window is copied) and the payload against
// its budget, and exits non-zero when a goal is missed.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>

#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "foundation/json/Json.hpp"
#include "support/context/SyntheticMeeting.hpp"

// ---- Counting allocator ----------------------------------------------------------

namespace {
std::atomic<std::size_t> allocatedBytes{0};
}

// Never inlined, as the library's own are not: inlined, g++ 12 sees a malloc
// freed by `operator delete`, or a `new` freed by free, and reports the pair
// as mismatched (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace nimbra;

struct Case {
    MeetingSnapshot meeting;
    std::string json;
};

// Two sources alternate, one segment each per ~4 seconds: 2,700 per source
// in three hours.
const Case& meetingOf(std::size_t segments) {
    static std::map<std::size_t, Case> cases;
    auto it = cases.find(segments);
    if (it == cases.end()) {
        testing::SyntheticMeetingOptions o;
        o.segments = segments;
        o.gaps = 40;
        o.noteRevisions = 3;
        o.noteBytes = 8'000;
        o.minimumWords = 6;
        o.maximumWords = 40;
        o.seed = 3;
        MeetingSnapshot meeting = testing::syntheticMeeting(o);
        std::string json = json::write(meeting.toJSON());
        it = cases.emplace(segments, Case{std::move(meeting), std::move(json)}).first;
    }
    return it->second;
}

const AssistantModeContextSnapshot& mode() {
    static const AssistantModeContextSnapshot snapshot = [] {
        AssistantModeRecord m;
        m.id = UUID::random();
        m.name = "Interview";
        m.instructions = std::string(30'000, 'i');
        m.createdAt = Date{800'000'000};
        m.updatedAt = m.createdAt;
        return AssistantModePolicy::contextSnapshot(m);
    }();
    return snapshot;
}

const AssistantContextLimits limits{98'304, 100, 20};

AssistantContextAssembly assembleOnce(const MeetingSnapshot& meeting) {
    return AssistantContextBuilder::assemble(meeting, RequestID::make(), AssistantQuestion{"What did we decide?"},
                                             AssistantAction::ask, true, limits, Date{800'400'000}, mode(), {},
                                             std::nullopt);
}

struct Measured {
    double seconds = 0;
    std::size_t heapBytes = 0;
    std::size_t payloadBytes = 0;
};
// By benchmark and meeting size ("Assemble/5400"); the bodies fill the
// bytes, the reporter the seconds.
std::map<std::string, Measured> results;

constexpr std::size_t threeHours = 5'400;
constexpr std::size_t ninetyMinutes = 2'700;

std::string keyOf(const char* function, std::size_t segments) {
    return std::string(function) + "/" + std::to_string(segments);
}

void BM_Decode(benchmark::State& state) {
    const Case& c = meetingOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        MeetingSnapshot decoded = MeetingSnapshot::fromJSON(json::parse(c.json));
        benchmark::DoNotOptimize(decoded);
    }
}

void BM_Assemble(benchmark::State& state) {
    const std::size_t segments = static_cast<std::size_t>(state.range(0));
    const Case& c = meetingOf(segments);
    (void)mode();
    std::size_t payload = 0;
    for (auto _ : state) {
        AssistantContextAssembly a = assembleOnce(c.meeting);
        payload = a.encodedPayload.size();
        benchmark::DoNotOptimize(a);
    }
    const std::size_t before = allocatedBytes.load();
    (void)assembleOnce(c.meeting);
    Measured& m = results[keyOf("BM_Assemble", segments)];
    m.heapBytes = allocatedBytes.load() - before;
    m.payloadBytes = payload;
    state.counters["payload"] = static_cast<double>(payload);
    state.counters["heapBytes"] = static_cast<double>(m.heapBytes);
}

BENCHMARK(BM_Decode)->Arg(threeHours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assemble)->Arg(threeHours)->Arg(ninetyMinutes)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of each run by its function and
// argument: of the single run, or the median when the runs are repeated
// (the repetitions and the other aggregates share the name, so matching on
// the name alone kept whichever came last: the deviation, under
// repetitions).
class Capture : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (median) {
                results[key].seconds = seconds;
                medians_.insert(key);
            } else if (run.run_type == Run::RT_Iteration && !medians_.count(key)) {
                results[key].seconds = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)meetingOf(threeHours);
    (void)meetingOf(ninetyMinutes);
    Capture reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const Measured& decode = results[keyOf("BM_Decode", threeHours)];
    const Measured& full = results[keyOf("BM_Assemble", threeHours)];
    const Measured& half = results[keyOf("BM_Assemble", ninetyMinutes)];
    if (!(decode.seconds > 0) || !(full.seconds > 0) || !(half.seconds > 0)) {
        std::printf("a run is missing (filtered out?): no ratios\n");
        return 1;
    }
    const double budget = static_cast<double>(AssistantContextLimits::encodedBudget(mode(), limits.maximumEncodedBytes));
    const double overDecode = full.seconds / decode.seconds;
    const double linear = full.seconds / half.seconds;
    const double perSegment = (static_cast<double>(full.heapBytes) - static_cast<double>(half.heapBytes)) /
                              static_cast<double>(threeHours - ninetyMinutes);
    const bool met = overDecode <= 0.25 && linear <= 2.2 && perSegment <= 64;
    std::printf("meeting JSON %zu bytes (%zu segments); payload %zu of %.0f budget bytes\n",
                meetingOf(threeHours).json.size(), threeHours, full.payloadBytes, budget);
    std::printf("assemble 3 h / decode: %.3f (goal <= 0.25) %s\n", overDecode, overDecode <= 0.25 ? "met" : "MISSED");
    std::printf("assemble 3 h / 1.5 h: %.3f (goal <= 2.2) %s\n", linear, linear <= 2.2 ? "met" : "MISSED");
    std::printf("heap per assembly: 3 h %zu bytes, 1.5 h %zu bytes; %.1f bytes per extra segment (goal <= 64) %s\n",
                full.heapBytes, half.heapBytes, perSegment, perSegment <= 64 ? "met" : "MISSED");
    return met ? 0 : 1;
}

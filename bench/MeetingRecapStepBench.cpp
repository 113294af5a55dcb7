// One live-recap step's decision against ordering the meeting's usable
// segments the way an assistant context does, on the same live meeting.
//
// The live meeting runs three hours: about 4,300 final segments of about 120
// bytes from both sources. Every completed block is recapped, and groups were
// merged as the scheduler would have merged them, so the step finds nothing
// to do: the case it meets on nearly every new segment. Measured in the same
// run, each the time of the call alone:
//   - builder: AssistantContextBuilder::orderedUsableSegments (the copies);
//   - step: MeetingRecapStepPolicy::decide on the same meeting;
//   - the same two on the meeting's first hour.
// Prints step/builder for three hours (goal: at most 1.5) and for one hour,
// and the step's one-hour time against its three-hour time; exits non-zero
// when the goal is missed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "appcore/app/MeetingRecapStepPolicy.hpp"
#include "application/context/AssistantContextBuilder.hpp"
#include "support/context/SyntheticMeeting.hpp"

namespace {

using namespace nimbra;
using Stopwatch = std::chrono::steady_clock;

struct Live {
    MeetingSnapshot meeting;
    MeetingRecap::Entries entries;
    std::int64_t completedBlocks = 0;
};

// Recaps every completed block and merges as the scheduler does: after each
// new recap, while the dropped blocks' recaps outgrow a message, four of
// them become one.
Live live(std::size_t segments, std::uint64_t seed) {
    Live l;
    l.meeting = testing::syntheticMeeting({.segments = segments,
                                           .gaps = 0,
                                           .blankPercent = 0,
                                           .correctedPercent = 0,
                                           .awkwardText = false,
                                           .minimumWords = 16,
                                           .maximumWords = 24,
                                           .state = SessionState::recording,
                                           .seed = seed});
    const std::vector<TranscriptSegment> usable = AssistantContextBuilder::orderedUsableSegments(l.meeting, true);
    const auto usableCount = static_cast<std::int64_t>(usable.size());
    l.completedBlocks = usableCount / MeetingRecap::blockSize;
    const std::string recap(420, 'r');
    const std::string mergedText(700, 'm');
    for (std::int64_t b = 0; b < l.completedBlocks; ++b) {
        const MeetingRecap::Block block = *MeetingRecap::block(b, usable);
        l.entries.emplace(b, MeetingRecap::Entry(b, block.startOffsetMicroseconds(), block.endOffsetMicroseconds(), recap));
        const std::int64_t dropped = MeetingRecap::droppedBlockCount((b + 1) * MeetingRecap::blockSize);
        while (auto group = MeetingRecap::mergeCandidate(l.entries, dropped, MeetingRecap::mergeThresholdBytes)) {
            const auto merged = MeetingRecap::merged(*group, MeetingRecap::Reply::withText(mergedText));
            if (!merged) break;
            for (const auto& entry : *group) l.entries.erase(entry.firstBlock);
            l.entries.emplace(merged->firstBlock, *merged);
        }
    }
    return l;
}

const Live& threeHours() {
    static const Live l = live(4'300, 11);
    return l;
}
const Live& oneHour() {
    static const Live l = live(1'433, 11);
    return l;
}

std::map<std::string, double> secondsPerIteration;

void runBuilder(benchmark::State& state, const Live& l, const char* name) {
    double total = 0;
    for (auto _ : state) {
        const auto start = Stopwatch::now();
        auto ordered = AssistantContextBuilder::orderedUsableSegments(l.meeting, true);
        benchmark::DoNotOptimize(ordered.data());
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        total += took;
        state.SetIterationTime(took);
    }
    secondsPerIteration[name] = total / static_cast<double>(state.iterations());
}

void runStep(benchmark::State& state, const Live& l, const char* name) {
    const std::map<std::int64_t, MeetingRecap::AttemptState> noBlockAttempts;
    const std::map<std::string, MeetingRecap::AttemptState> noMergeAttempts;
    double total = 0;
    for (auto _ : state) {
        const auto start = Stopwatch::now();
        auto step = MeetingRecapStepPolicy::decide({.meeting = l.meeting,
                                                    .recentEndOrder = true,
                                                    .entries = l.entries,
                                                    .blockAttempts = noBlockAttempts,
                                                    .mergeAttempts = noMergeAttempts,
                                                    .loggedCount = l.completedBlocks,
                                                    .now = ContinuousInstant{std::chrono::hours(4)}});
        benchmark::DoNotOptimize(step.kind);
        const double took = std::chrono::duration<double>(Stopwatch::now() - start).count();
        total += took;
        state.SetIterationTime(took);
        if (step.kind != MeetingRecapStepPolicy::Kind::idle) state.SkipWithError("the step found work to do");
    }
    secondsPerIteration[name] = total / static_cast<double>(state.iterations());
}

void BM_BuilderThreeHours(benchmark::State& state) { runBuilder(state, threeHours(), "builder3"); }
void BM_StepThreeHours(benchmark::State& state) { runStep(state, threeHours(), "step3"); }
void BM_BuilderOneHour(benchmark::State& state) { runBuilder(state, oneHour(), "builder1"); }
void BM_StepOneHour(benchmark::State& state) { runStep(state, oneHour(), "step1"); }

BENCHMARK(BM_BuilderThreeHours)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepThreeHours)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuilderOneHour)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepOneHour)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)threeHours();
    (void)oneHour();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double builder3 = secondsPerIteration["builder3"];
    const double step3 = secondsPerIteration["step3"];
    const double builder1 = secondsPerIteration["builder1"];
    const double step1 = secondsPerIteration["step1"];
    if (!(builder3 > 0) || !(step3 > 0) || !(builder1 > 0) || !(step1 > 0)) {
        std::printf("a run is missing (filtered out?): no ratios\n");
        return 1;
    }
    std::printf("three hours: %zu segments, %lld blocks, %zu recap entries\n", threeHours().meeting.segments.size(),
                static_cast<long long>(threeHours().completedBlocks), threeHours().entries.size());
    std::printf("three hours: builder %.1f us, step %.1f us, step / builder %.3f (goal <= 1.5)\n", builder3 * 1e6,
                step3 * 1e6, step3 / builder3);
    std::printf("one hour: builder %.1f us, step %.1f us, step / builder %.3f\n", builder1 * 1e6, step1 * 1e6,
                step1 / builder1);
    std::printf("step one hour / three hours: %.3f\n", step1 / step3);
    const bool met = step3 / builder3 <= 1.5;
    std::printf("%s\n", met ? "goal met" : "GOAL MISSED");
    return met ? 0 : 1;
}

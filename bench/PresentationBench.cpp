// Projecting the console's meeting list, against decoding the meetings it
// is projected from (what a history refresh has just done for them).
//
// The cache holds 1,000 meetings of 200 segments each (both sources, some
// corrected, three gaps, notes). Measured in the same run, each the time of
// the step alone (setting up and freeing are left out):
//   - decode: json::parse + MeetingSnapshot::fromJSON of every meeting;
//   - cold: a new projection projects all of them;
//   - after one change: a projection that has seen them all projects again
//     after one meeting got a new segment (the next meeting each time);
//   - after one reported change: the same, the change reported as the
//     application model reports what it stores, so that only that meeting
//     is looked at;
//   - full rebuild: every meeting projected from scratch, for reference.
// Prints cold/decode (goal: at most 0.5) and both after-one-change/decode
// (goal: at most 0.02), and exits non-zero when a goal is missed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "foundation/json/Json.hpp"
#include "support/context/SyntheticMeeting.hpp"

namespace {

using namespace nimbra;
using Stopwatch = std::chrono::steady_clock;

constexpr std::size_t meetingCount = 1'000;
constexpr std::size_t segmentsPerMeeting = 200;

struct Fixture {
    MeetingSnapshots snapshots;
    std::vector<SessionID> ids;
    std::vector<std::string> documents;
    std::size_t documentBytes = 0;
};

const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture f;
        for (std::size_t i = 0; i < meetingCount; ++i) {
            testing::SyntheticMeetingOptions o;
            o.segments = segmentsPerMeeting;
            o.gaps = 3;
            o.noteRevisions = 2;
            o.noteBytes = 600;
            o.seed = i + 1;
            MeetingSnapshot meeting = testing::syntheticMeeting(o);
            meeting.session.createdAt = Date{800'000'000.0 + 3'600.0 * static_cast<double>(i)};
            meeting.session.title = "Meeting " + std::to_string(i);
            f.documents.push_back(json::write(meeting.toJSON()));
            f.documentBytes += f.documents.back().size();
            // The cache holds meetings as a refresh decoded them.
            MeetingSnapshot decoded = MeetingSnapshot::fromJSON(json::parse(f.documents.back()));
            f.ids.push_back(decoded.session.id);
            f.snapshots.emplace(decoded.session.id, std::move(decoded));
        }
        return f;
    }();
    return built;
}

const std::unordered_set<SessionID> noneDeleted;
const std::vector<TranscriptUpdate> noProvisional;

PresentationInputs inputsOver(const MeetingSnapshots& snapshots) {
    return PresentationInputs{.snapshots = snapshots,
                              .locallyDeletedSessions = noneDeleted,
                              .currentProvisional = noProvisional,
                              .activeSessionID = std::nullopt,
                              .elapsedSeconds = 0};
}

// Seconds per iteration of each benchmark, as its body timed the step.
std::map<std::string, double> secondsPerIteration;

double since(Stopwatch::time_point start) {
    return std::chrono::duration<double>(Stopwatch::now() - start).count();
}

void record(benchmark::State& state, const char* name, double total) {
    secondsPerIteration[name] = total / static_cast<double>(state.iterations());
}

void BM_Decode(benchmark::State& state) {
    const Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        std::vector<MeetingSnapshot> decoded;
        decoded.reserve(f.documents.size());
        const auto start = Stopwatch::now();
        for (const std::string& document : f.documents) {
            decoded.push_back(MeetingSnapshot::fromJSON(json::parse(document)));
        }
        const double took = since(start);
        total += took;
        state.SetIterationTime(took);
        benchmark::DoNotOptimize(decoded);
    }
    record(state, "decode", total);
    state.counters["MB"] = static_cast<double>(f.documentBytes) / 1e6;
}

void BM_ProjectCold(benchmark::State& state) {
    const Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        auto projection = std::make_unique<MeetingPresentationProjection>();
        const auto start = Stopwatch::now();
        MeetingPresentationList list = projection->project(inputsOver(f.snapshots));
        const double took = since(start);
        total += took;
        state.SetIterationTime(took);
        benchmark::DoNotOptimize(list);
    }
    record(state, "cold", total);
}

// A new segment 4 s after the meeting's last one, and its addition.
TranscriptSegment segmentAfterLast(const MeetingSnapshot& meeting) {
    TranscriptSegment segment = meeting.segments.back();
    segment.id = SegmentID::make();
    segment.startOffsetMicroseconds += 4'000'000;
    segment.endOffsetMicroseconds += 4'000'000;
    return segment;
}

void appendSegment(MeetingSnapshot& meeting, TranscriptSegment segment) {
    meeting.segments.push_back(std::move(segment));
    ++meeting.session.transcriptRevision;
}

void BM_ProjectAfterOneChange(benchmark::State& state) {
    const Fixture& f = fixture();
    MeetingSnapshots snapshots = f.snapshots;
    MeetingPresentationProjection projection;
    MeetingPresentationList list = projection.project(inputsOver(snapshots));
    std::size_t next = 0;
    double total = 0;
    for (auto _ : state) {
        MeetingSnapshot& meeting = snapshots.at(f.ids[next++ % f.ids.size()]);
        TranscriptSegment segment = segmentAfterLast(meeting);
        const auto start = Stopwatch::now();
        appendSegment(meeting, std::move(segment));
        list = projection.project(inputsOver(snapshots));
        const double took = since(start);
        total += took;
        state.SetIterationTime(took);
        benchmark::DoNotOptimize(list);
    }
    if (projection.projectedInLastCallForTesting() != 1) state.SkipWithError("more than the changed meeting projected");
    record(state, "afterOneChange", total);
}

// The same change reported to the projection as the application model
// reports what it stores: only the changed meeting is looked at.
void BM_ProjectAfterOneReportedChange(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto snapshots = std::make_shared<MeetingSnapshots>(f.snapshots);
    PresentationInputs inputs = inputsOver(*snapshots);
    inputs.cache = snapshots;
    MeetingPresentationProjection projection;
    MeetingPresentationList list = projection.project(inputs);
    std::size_t next = 0;
    double total = 0;
    for (auto _ : state) {
        const SessionID id = f.ids[next++ % f.ids.size()];
        MeetingSnapshot& meeting = snapshots->at(id);
        TranscriptSegment segment = segmentAfterLast(meeting);
        const auto start = Stopwatch::now();
        appendSegment(meeting, std::move(segment));
        projection.noteChanged(*snapshots, id);
        list = projection.project(inputs);
        const double took = since(start);
        total += took;
        state.SetIterationTime(took);
        benchmark::DoNotOptimize(list);
    }
    if (projection.projectedInLastCallForTesting() != 1 || projection.examinedInLastCallForTesting() != 1) {
        state.SkipWithError("more than the changed meeting looked at");
    }
    record(state, "afterOneReportedChange", total);
}

void BM_FullRebuild(benchmark::State& state) {
    const Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        const auto start = Stopwatch::now();
        MeetingPresentationList list = projectMeetingPresentations(inputsOver(f.snapshots));
        const double took = since(start);
        total += took;
        state.SetIterationTime(took);
        benchmark::DoNotOptimize(list);
    }
    record(state, "fullRebuild", total);
}

BENCHMARK(BM_Decode)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectCold)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectAfterOneChange)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProjectAfterOneReportedChange)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRebuild)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double decode = secondsPerIteration["decode"];
    const double cold = secondsPerIteration["cold"];
    const double afterOne = secondsPerIteration["afterOneChange"];
    const double full = secondsPerIteration["fullRebuild"];
    const double afterOneReported = secondsPerIteration["afterOneReportedChange"];
    if (!(decode > 0) || !(cold > 0) || !(afterOne > 0) || !(afterOneReported > 0)) {
        std::printf("a run is missing (filtered out?): no ratios\n");
        return 1;
    }
    const double coldRatio = cold / decode;
    const double afterOneRatio = afterOne / decode;
    const double afterOneReportedRatio = afterOneReported / decode;
    std::printf("%zu meetings of %zu segments, %.1f MB of JSON\n", meetingCount, segmentsPerMeeting,
                static_cast<double>(fixture().documentBytes) / 1e6);
    std::printf("decode %.2f ms, cold projection %.2f ms, after one change %.1f us, full rebuild %.2f ms\n",
                decode * 1e3, cold * 1e3, afterOne * 1e6, full * 1e3);
    std::printf("cold / decode: %.3f (goal <= 0.5)\n", coldRatio);
    std::printf("after one change / decode: %.5f (goal <= 0.02)\n", afterOneRatio);
    std::printf("after one reported change %.1f us, / decode: %.6f (goal <= 0.02)\n", afterOneReported * 1e6,
                afterOneReportedRatio);
    if (full > 0) std::printf("full rebuild / decode: %.3f (reference)\n", full / decode);
    const bool met = coldRatio <= 0.5 && afterOneRatio <= 0.02 && afterOneReportedRatio <= 0.02;
    std::printf("%s\n", met ? "goals met" : "GOAL MISSED");
    return met ? 0 : 1;
}

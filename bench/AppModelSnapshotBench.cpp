// The cost of one coordinator snapshot in the application model while a
// meeting records: the live meeting gets one new segment and new
// provisional lines per snapshot, beside 200 cached meetings of 500
// segments each. The model should pay for what changed: the snapshot of a
// meeting of 5,600 segments should cost about what one of 100 costs, and
// the cached meetings should not multiply the cost.
//
// Every snapshot goes through `receive` on the main executor, as the
// observation task delivers it: the intake, the cache store, the projection
// and the published list. The live meeting is put back to its starting size
// every 100 snapshots, outside the measured time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "appcore/app/AppModel.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "AppModelBenchFixtures.hpp"

namespace nimbra {
namespace {

constexpr std::int64_t second = 1'000'000;

using bench::counted;
constexpr int snapshotsPerRound = 100;
constexpr int rounds = 40;

MeetingSnapshot meetingOf(SessionID id, SessionState state, double createdAt) {
    return bench::meetingOf(id, "Weekly planning", state, createdAt, "en-US");
}

TranscriptSegment segmentAt(const MeetingSnapshot& meeting, std::int64_t index) {
    TranscriptSegment segment;
    segment.id = SegmentID{counted()};
    segment.sessionID = meeting.session.id;
    segment.source = index % 3 == 0 ? AudioSourceKind::systemAudio : AudioSourceKind::microphone;
    segment.startOffsetMicroseconds = index * 2 * second;
    segment.endOffsetMicroseconds = index * 2 * second + second;
    segment.recognizedText = "We agreed to move the release review to Thursday, segment " + std::to_string(index);
    return segment;
}

class Fixture {
public:
    Fixture(int cachedMeetings, int liveSegments) {
        run([&] {
            AppModel::Environment environment;
            environment.main = &main_;
            environment.actorExecutor = actors_.get_executor();
            environment.clock = clock_;
            model_ = AppModel::make(std::move(environment));
            std::uint64_t revision = 0;
            for (int m = 0; m < cachedMeetings; ++m) {
                MeetingSnapshot cached = meetingOf(SessionID{counted()}, SessionState::completed, 1000.0 + m);
                for (int s = 0; s < 500; ++s) cached.segments.push_back(segmentAt(cached, s));
                CoordinatorSnapshot snapshot;
                snapshot.revision = ++revision;
                snapshot.active = std::move(cached);
                AppModelTestAccess::receive(*model_, snapshot);
            }
            live_ = meetingOf(SessionID{counted()}, SessionState::recording, 5000.0);
            for (int s = 0; s < liveSegments; ++s) live_.segments.push_back(segmentAt(live_, s));
            start_ = live_;
            revision_ = revision;
            deliver();
        });
    }

    ~Fixture() {
        run([&] { model_.reset(); });
    }

    // Nanoseconds per snapshot, averaged over every round.
    double measure() {
        double total = 0;
        run([&] {
            for (int round = 0; round < rounds; ++round) {
                live_ = start_;
                deliver(); // the reset is projected outside the measured time
                const auto begin = std::chrono::steady_clock::now();
                for (int i = 0; i < snapshotsPerRound; ++i) {
                    live_.segments.push_back(segmentAt(live_, static_cast<std::int64_t>(live_.segments.size())));
                    ++live_.session.transcriptRevision;
                    deliver();
                }
                total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
            }
            benchmark::DoNotOptimize(model_->sessions().size());
        });
        return total / (rounds * snapshotsPerRound);
    }

private:
    template <class F>
    void run(F step) {
        boost::asio::post(main_.executor(), step);
        main_.runUntilIdle();
    }

    void deliver() {
        CoordinatorSnapshot snapshot;
        snapshot.revision = ++revision_;
        snapshot.elapsedOffsetMicroseconds = static_cast<std::int64_t>(live_.segments.size()) * 2 * second;
        snapshot.sources = {{AudioSourceKind::microphone, SourceHealth::running},
                            {AudioSourceKind::systemAudio, SourceHealth::running}};
        snapshot.operation = CoordinatorOperation::idle;
        // Two unfinished lines after the last stored one, new each time.
        for (int p = 0; p < 2; ++p) {
            TranscriptUpdate update;
            update.id = SegmentID{counted()};
            update.identity.sessionID = live_.session.id;
            update.startOffsetMicroseconds = snapshot.elapsedOffsetMicroseconds + p * second;
            update.endOffsetMicroseconds = update.startOffsetMicroseconds + second;
            update.text = "and then we";
            snapshot.provisional.push_back(std::move(update));
        }
        snapshot.active = live_;
        AppModelTestAccess::receive(*model_, snapshot);
    }

    ManualMainExecutor main_;
    boost::asio::io_context actors_;
    std::shared_ptr<const Clock> clock_ = std::make_shared<ManualClock>(Date{800000000.0});
    std::shared_ptr<AppModel> model_;
    MeetingSnapshot live_;
    MeetingSnapshot start_;
    std::uint64_t revision_ = 0;
};

double shortWithCached = 0;
double longWithCached = 0;
double longAlone = 0;

void BM_AppModelSnapshots(benchmark::State& state) {
    for (auto _ : state) {
        {
            Fixture fixture(200, 100);
            shortWithCached = fixture.measure();
        }
        {
            Fixture fixture(200, 5600);
            longWithCached = fixture.measure();
        }
        {
            Fixture fixture(0, 5600);
            longAlone = fixture.measure();
        }
    }
    state.counters["ns_100"] = shortWithCached;
    state.counters["ns_5600"] = longWithCached;
    state.counters["ns_5600_alone"] = longAlone;
}
BENCHMARK(BM_AppModelSnapshots)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace nimbra

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using nimbra::longAlone;
    using nimbra::longWithCached;
    using nimbra::shortWithCached;
    const double growth = longWithCached / shortWithCached;
    const double cached = longWithCached / longAlone;
    std::printf("snapshot, 100 segments, 200 cached meetings: %.0f ns\n", shortWithCached);
    std::printf("snapshot, 5,600 segments, 200 cached meetings: %.0f ns\n", longWithCached);
    std::printf("snapshot, 5,600 segments, no cached meeting: %.0f ns\n", longAlone);
    std::printf("5,600 / 100 segments: %.2f (goal <= 1.5)\n", growth);
    std::printf("with / without the cached meetings: %.2f (goal <= 2)\n", cached);
    return growth <= 1.5 && cached <= 2.0 ? 0 : 1;
}

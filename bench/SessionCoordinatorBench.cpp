// Cost per final transcript segment on the inline path of a long meeting.
//
// A recording meeting receives final segments one at a time; each is saved
// as its own checkpoint under the mutation lock, joins the meeting and is
// published to an observer that keeps the last snapshot (as the application
// model does). The store answers in constant time, recording reliability is
// on (so acknowledged evidence is kept too). A meeting that already holds
// 5,600 segments must cost no more than 1.5 times per segment what one with
// 100 does: nothing per segment may grow with the meeting.
//
// "Time" is per meeting of N segments; items_per_second counts segments.
// The program prints the ratio of the per-segment costs at the end.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "application/session/SessionCoordinator.hpp"
#include "foundation/Clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbra;

// A store whose every call costs the same, whatever the meeting holds.
class ConstantStore final : public MeetingRepository {
public:
    asio::awaitable<void> createSession(MeetingSnapshot) override { co_return; }
    asio::awaitable<void> saveCheckpoint(SessionCheckpoint checkpoint) override {
        benchmark::DoNotOptimize(checkpoint);
        co_return;
    }
    asio::awaitable<std::vector<SessionRecord>> listSessions() override { co_return std::vector<SessionRecord>{}; }
    asio::awaitable<std::optional<MeetingSnapshot>> loadSession(SessionID) override { co_return std::nullopt; }
    asio::awaitable<void> deleteSession(SessionID) override { co_return; }
    asio::awaitable<std::int64_t> recoverInterruptedSessions(Date) override { co_return 0; }
};

// Hands out one stream per generation and finishes it on stop.
class BenchCapture final : public MeetingCaptureService {
public:
    asio::awaitable<CaptureReadiness> readiness(CaptureConfiguration c) override { co_return ready(c); }
    asio::awaitable<CaptureReadiness> prepare(CaptureConfiguration c, CancellationToken) override { co_return ready(c); }
    asio::awaitable<CaptureEventStream> start(CaptureConfiguration, CaptureIdentity identity) override {
        auto [stream, continuation] = CaptureEventStream::make();
        producer.emplace(continuation);
        this->identity = identity;
        co_return std::move(stream);
    }
    asio::awaitable<void> stop() override {
        if (producer) producer->finish();
        co_return;
    }

    std::optional<CaptureEventStream::Continuation> producer;
    CaptureIdentity identity;

private:
    static CaptureReadiness ready(const CaptureConfiguration& c) {
        CaptureReadiness r;
        for (AudioSourceKind s : c.sources) r.sources.push_back(SourceReadiness{s, ReadinessState::ready, ""});
        r.transcription = ReadinessState::ready;
        return r;
    }
};

template <class T>
void runToEnd(asio::io_context& io, asio::awaitable<T> work) {
    bool done = false;
    auto wrapper = [](asio::awaitable<T> w, bool* flag) -> asio::awaitable<void> {
        try {
            co_await std::move(w);
        } catch (...) {
        }
        *flag = true;
    };
    asio::co_spawn(io, wrapper(std::move(work), &done), asio::detached);
    while (!done) {
        io.restart();
        io.poll();
    }
}

// An observer that keeps the last snapshot it saw.
asio::awaitable<void> observe(std::shared_ptr<SessionCoordinator> coordinator,
                              std::shared_ptr<std::optional<CoordinatorSnapshot>> last) {
    auto stream = co_await coordinator->updates();
    while (auto snapshot = co_await stream.next()) *last = std::move(*snapshot);
}

void BM_FinalSegments(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        asio::io_context io;
        auto capture = std::make_shared<BenchCapture>();
        auto clock = std::make_shared<ManualClock>(Date{1}, HostInstant{std::chrono::seconds(1)});
        auto coordinator = SessionCoordinator::make(io.get_executor(), std::make_shared<ConstantStore>(), capture,
                                                    SessionClock(clock), nullptr,
                                                    ManagedNativeOptimizationProfile::recordingReliabilityV1);
        auto last = std::make_shared<std::optional<CoordinatorSnapshot>>();
        asio::co_spawn(io, observe(coordinator, last), asio::detached);
        runToEnd(io, coordinator->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 1.0}, "Bench"));
        const CaptureIdentity identity = capture->identity;
        state.ResumeTiming();

        for (int i = 0; i < count; ++i) {
            TranscriptUpdate update{SegmentID::make(), identity, AudioSourceKind::microphone, i * 1000, i * 1000 + 900,
                                    "a final segment of ordinary length, about sixty bytes long", true};
            (void)capture->producer->yield(CaptureEvent::transcript(std::move(update)));
            io.restart();
            io.poll();
        }

        state.PauseTiming();
        if (!last->has_value() || (*last)->active->segments.size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("not every segment was applied");
        }
        runToEnd(io, coordinator->stop());
        runToEnd(io, coordinator->shutdown());
        io.restart();
        io.poll();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// Named ".../meeting/100" and ".../meeting/5600" by their argument.
BENCHMARK(BM_FinalSegments)
    ->Name("SessionCoordinator/finalSegment/meeting")
    ->Arg(100)
    ->Arg(5600)
    ->Unit(benchmark::kMillisecond);

// Keeps the per-segment rate of each meeting size to print the ratio: of the
// single run, or the median when the runs are repeated.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end() || run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) rates[run.run_name.args] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates; // by meeting size
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto small = reporter.rates.find("100");
    const auto large = reporter.rates.find("5600");
    if (small != reporter.rates.end() && large != reporter.rates.end() && large->second > 0) {
        std::printf("per-segment cost, 5,600-segment meeting / 100-segment meeting: %.2fx (goal <= 1.5x)\n",
                    small->second / large->second);
    }
    benchmark::Shutdown();
    return 0;
}

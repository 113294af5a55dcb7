// Applying coordinator snapshots to the assistant workspace model while one
// answer streams: each snapshot holds the streaming record, grown by one
// 4-byte delta, beside 200 completed records whose 32 KiB contexts (and the
// records themselves) are shared between snapshots, as the coordinator
// publishes them. The snapshots are built before timing and applied through
// the test entry, one main-executor turn each, with one observer that reads
// the streaming record at every announcement.
//
// Printed: ns per snapshot with a 1 KiB answer and with a 64 KiB answer
// (goal: the second at most 1.5× the first, since a snapshot should cost what
// changed, not the size of what it holds), and a bare loop over the same
// snapshots' record pointers for reference. Exits non-zero when the goal is
// missed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace {

using namespace nimbra;
using Stopwatch = std::chrono::steady_clock;

constexpr std::size_t completedRecords = 200;
constexpr std::size_t contextBytes = 32 * 1024;
constexpr std::size_t snapshotsPerCase = 2'048;

class Fixture {
public:
    Fixture() {
        // Models are made and observed on the main executor only.
        boost::asio::post(main_.executor(), [this] { setUp(); });
        main_.runUntilIdle();
    }

    void setUp() {
        AssistantWorkspaceModel::Options options;
        options.workGate = std::make_shared<ApplicationWorkGate>();
        options.clock = &clock_;
        model_ = AssistantWorkspaceModel::make(main_, options);
        observer_ = model_->objectWillChange().subscribe([this] {
            if (const AssistantRequestRecord* r = model_->record(streaming_)) readBytes_ += r->outputText.size();
        });
        for (std::size_t i = 0; i < completedRecords; ++i) {
            policytest::ConversationBuilder chat(static_cast<std::uint8_t>(i % 200));
            AssistantRequestRecord record = chat.firstAttempt(std::string(contextBytes, 'q'));
            record.state = AssistantRequestState::completed;
            record.revision = 3;
            record.outputText = "Done.";
            completed_.push_back(std::make_shared<const AssistantRequestRecord>(std::move(record)));
        }
        policytest::ConversationBuilder chat(201);
        streamingBase_ = std::make_shared<AssistantRequestRecord>(chat.firstAttempt(std::string(contextBytes, 's')));
        streamingBase_->state = AssistantRequestState::streaming;
        streaming_ = streamingBase_->identity();
    }

    // Snapshots of the streaming record from `startBytes` of answer, 4 bytes more each.
    std::vector<AssistantCoordinatorSnapshot> snapshots(std::size_t startBytes) {
        std::vector<AssistantCoordinatorSnapshot> list;
        std::string text(startBytes, 'a');
        for (std::size_t i = 0; i < snapshotsPerCase; ++i) {
            text += "abcd";
            auto record = std::make_shared<AssistantRequestRecord>(*streamingBase_); // shares the context
            record->outputText = text;
            record->revision = ++revision_;
            AssistantCoordinatorSnapshot snapshot;
            snapshot.revision = revision_;
            snapshot.records.reserve(completed_.size() + 1);
            snapshot.records.push_back(std::move(record));
            snapshot.records.insert(snapshot.records.end(), completed_.begin(), completed_.end());
            snapshot.activeRequestIDs.insert(streaming_);
            list.push_back(std::move(snapshot));
        }
        return list;
    }

    // ns per snapshot applied, each in a turn of its own with its announcement.
    double apply(const std::vector<AssistantCoordinatorSnapshot>& list) {
        const auto start = Stopwatch::now();
        for (const AssistantCoordinatorSnapshot& snapshot : list) {
            boost::asio::post(main_.executor(), [&] { model_->receiveForTesting(snapshot); });
            main_.runUntilIdle();
        }
        return std::chrono::duration<double, std::nano>(Stopwatch::now() - start).count() /
               static_cast<double>(list.size());
    }

    static double bare(const std::vector<AssistantCoordinatorSnapshot>& list, std::size_t& sink) {
        const auto start = Stopwatch::now();
        for (const AssistantCoordinatorSnapshot& snapshot : list) {
            for (const auto& record : snapshot.records) sink += record->revision;
        }
        return std::chrono::duration<double, std::nano>(Stopwatch::now() - start).count() /
               static_cast<double>(list.size());
    }

    std::size_t readBytes() const { return readBytes_; }

private:
    ManualMainExecutor main_;
    ManualClock clock_{policytest::baseDate};
    std::shared_ptr<AssistantWorkspaceModel> model_;
    std::optional<ObjectWillChange::Subscription> observer_;
    std::vector<std::shared_ptr<const AssistantRequestRecord>> completed_;
    std::shared_ptr<AssistantRequestRecord> streamingBase_;
    AssistantRequestIdentity streaming_{AssistantOwner::conversation(ConversationID::make()), RequestID::make()};
    std::uint64_t revision_ = 0;
    std::size_t readBytes_ = 0;
};

double smallNs = 0;
double largeNs = 0;
double bareNs = 0;

void BM_WorkspaceSnapshots(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Fixture fixture;
        const auto small = fixture.snapshots(1024);
        const auto large = fixture.snapshots(64 * 1024);
        state.ResumeTiming();
        smallNs = fixture.apply(small);
        largeNs = fixture.apply(large);
        std::size_t sink = 0;
        bareNs = Fixture::bare(large, sink);
        benchmark::DoNotOptimize(sink);
        benchmark::DoNotOptimize(fixture.readBytes());
    }
}
BENCHMARK(BM_WorkspaceSnapshots)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ratio = largeNs / smallNs;
    std::printf("workspace snapshot, 1 KiB answer: %.0f ns\n", smallNs);
    std::printf("workspace snapshot, 64 KiB answer: %.0f ns\n", largeNs);
    std::printf("bare loop over the record pointers: %.0f ns\n", bareNs);
    std::printf("64 KiB / 1 KiB: %.2f (goal <= 1.5)\n", ratio);
    return ratio <= 1.5 ? 0 : 1;
}

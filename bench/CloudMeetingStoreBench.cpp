// Checkpoint saves of a recording meeting through the cloud meeting store
// (merge one new segment, encode, commit) against the loopback workspace
// server, as the meeting grows from 500 to 8,000 segments. Three savers per
// size, in the same run: the store with the lean profile (the save starts
// from the document it acknowledged last, no read), the store without a
// profile (it reads the document before each save), and a bare client put of
// the same document. Goal: the lean save at most 1.5x the bare put at every
// size, growing no faster than the document.

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MeetingStoreBenchSupport.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/async/Actor.hpp"
#include "persistence/meetings/CloudMeetingPolicy.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::bench;
namespace asio = boost::asio;

constexpr int savesPerSize = 20;
constexpr double goal = 1.5;

// One server per measured saver: the server keeps every request body it
// received, and a history of the whole run would grow the heap by GBs.
LoopbackHarness& harness() {
    static LoopbackHarness shared;
    return shared;
}

// Only the new exchanges: the whole history holds every request body of the
// run, and copying it each time would dwarf the saves themselves.
std::size_t requestBytesSince(const testing::WorkspaceServer& server, std::size_t from) {
    std::size_t bytes = 0;
    for (const auto& exchange : server.exchangesSince(from)) bytes += exchange.request.body.size();
    return bytes;
}

enum class Saver { lean, plain, bare };

struct Result {
    double seconds = 0;
    // Of `seconds`, the part on the saving thread before the send: decoding
    // the baseline, merging the checkpoint and encoding the document.
    double localSeconds = 0;
    double bytes = 0;
};
std::map<std::pair<int, Saver>, Result> results;

void save(benchmark::State& state, Saver saver) {
    LoopbackHarness& f = harness();
    const auto size = static_cast<std::size_t>(state.range(0));
    f.serve();
    std::optional<ManagedNativeOptimizationProfile> profile;
    if (saver == Saver::lean) profile = ManagedNativeOptimizationProfile::latencyFlowV1;
    auto [client, scope] = f.client(profile);
    CloudMeetingRepository::Options options;
    options.scope = scope;
    options.profile = profile;
    auto store = CloudMeetingRepository::make(f.io.get_executor(), client, std::make_shared<ApplicationWorkGate>(),
                                              options);
    MeetingSnapshot meeting = CloudMeetingPolicy::sorted(recordingMeeting(size));
    const std::string id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
    auto commitOf = [&](std::optional<CloudWorkspaceDocument> previous, EncodedDocument encoded) {
        CloudMeetingCommit write{CloudWorkspaceCollection::sessions, id, std::move(previous), encoded.data,
                                 encoded.summary, encoded.active, scope, std::nullopt, std::nullopt, true, {}};
        f.run(callOnActor(store->strand(), store, &CloudMeetingRepository::commit, write));
    };
    commitOf(std::nullopt, MeetingDocuments::encodeMeeting(meeting));
    std::string revision = f.server->storedDocument(benchAccount, "sessions", id)->revision;

    double seconds = 0;
    double localSeconds = 0;
    std::size_t bytes = 0;
    std::size_t n = size;
    for (auto _ : state) {
        SessionCheckpoint checkpoint;
        checkpoint.session = meeting.session;
        checkpoint.session.transcriptRevision += 1;
        checkpoint.segments = {recordingSegment(meeting, n++)};
        std::optional<EncodedDocument> prepared;
        if (saver == Saver::bare) {
            // The bare put is timed alone: the same document, already built.
            meeting = CloudMeetingPolicy::applying(checkpoint, meeting);
            prepared = MeetingDocuments::encodeMeeting(meeting);
        }
        const std::size_t from = f.server->exchangeCount();
        const auto started = std::chrono::steady_clock::now();
        if (saver == Saver::bare) {
            revision = f.run(client->put(CloudWorkspaceCollection::sessions, id, revision, UUID::random(),
                                         prepared->data, prepared->summary, true, scope, {}))
                           .revision;
        } else {
            std::optional<CloudWorkspaceDocument> previous;
            if (saver == Saver::lean) {
                std::promise<std::optional<CloudWorkspaceDocument>> lean;
                asio::post(store->strand(), [&] { lean.set_value(store->leanBaseline(key)); });
                previous = lean.get_future().get();
            } else {
                previous = f.run(callOnActor(store->strand(), store, &CloudMeetingRepository::document,
                                             CloudWorkspaceCollection::sessions, id, scope, false,
                                             CancellationToken()));
            }
            const auto local = std::chrono::steady_clock::now();
            MeetingSnapshot base = CloudMeetingRepository::decodedMeeting(*previous, meeting.session.id);
            meeting = CloudMeetingPolicy::applying(checkpoint, base);
            EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
            localSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - local).count();
            commitOf(std::move(previous), std::move(encoded));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        bytes += requestBytesSince(*f.server, from);
    }
    const double iterations = static_cast<double>(state.iterations());
    results[{static_cast<int>(size), saver}] =
        Result{seconds / iterations, localSeconds / iterations, static_cast<double>(bytes) / iterations};
    state.counters["request_bytes_per_save"] = static_cast<double>(bytes) / iterations;
    f.run(callOnActor(store->strand(), store, &CloudMeetingRepository::shutdown));
}

void BM_LeanSave(benchmark::State& state) { save(state, Saver::lean); }
void BM_SaveWithoutProfile(benchmark::State& state) { save(state, Saver::plain); }
void BM_BarePut(benchmark::State& state) { save(state, Saver::bare); }

#define SIZES ->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)
BENCHMARK(BM_BarePut) SIZES->Iterations(savesPerSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LeanSave) SIZES->Iterations(savesPerSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveWithoutProfile) SIZES->Iterations(savesPerSize)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    bool met = true;
    double firstLean = 0, firstLocal = 0, firstBare = 0, firstBytes = 0;
    for (int size : {500, 1000, 2000, 4000, 8000}) {
        auto lean = results.find({size, Saver::lean});
        auto bare = results.find({size, Saver::bare});
        auto plain = results.find({size, Saver::plain});
        if (lean == results.end() || bare == results.end() || plain == results.end()) continue;
        const Result& l = lean->second;
        const double ratio = l.seconds / bare->second.seconds;
        met = met && ratio <= goal;
        if (firstLean == 0) {
            firstLean = l.seconds;
            firstLocal = l.localSeconds;
            firstBare = bare->second.seconds;
            firstBytes = l.bytes;
        }
        std::printf("%5d segments: lean save %.2f ms (decode, merge, encode %.2f ms; %.0f request bytes), bare put "
                    "%.2f ms (%.0f), without profile %.2f ms (%.0f); lean / bare %.3f (goal <= %.2f) %s; growth "
                    "since 500: bytes x%.2f, lean x%.2f (decode, merge, encode x%.2f), bare put x%.2f\n",
                    size, l.seconds * 1e3, l.localSeconds * 1e3, l.bytes, bare->second.seconds * 1e3,
                    bare->second.bytes, plain->second.seconds * 1e3, plain->second.bytes, ratio, goal,
                    ratio <= goal ? "met" : "MISSED", l.bytes / firstBytes, l.seconds / firstLean,
                    l.localSeconds / firstLocal, bare->second.seconds / firstBare);
    }
    benchmark::Shutdown();
    return met ? 0 : 1;
}

// The meeting store's operations against the loopback workspace server, each
// beside a baseline measured in the same run.
//
// Listing: `listSessions` of 2,000 meetings (20 pages of 100) against the
// bare client listing the same 20 pages. The store adds the scope checks
// after each page, decoding and checking each row's summary, the recovery
// links and the sort. Goal: at most 1.3x the bare listing.
//
// Request checkpoint: a streaming checkpoint of one assistant request of a
// meeting whose document is near 4 MiB, through the meeting store's plain
// entry (admission, conditional write), against one canonical encode of that
// meeting. Two stores: without a profile the checkpoint reads the request
// (and the meeting, to check the record against it, only when the meeting
// may have changed since the request was checked: this store records it
// and holds its lease, so here it reads the request alone); with the lean
// profile it starts from the request document it acknowledged last and
// reads nothing. Goal: the lean checkpoint at most 3x the encode; the one
// with reads at most 2x.
//
// Each ratio is read from the reporter: with --benchmark_repetitions, from
// the medians.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
#include "support/workspace/WorkspaceStore.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::bench;
namespace asio = boost::asio;

// ---- Listing of 2,000 meetings ------------------------------------------------------------

constexpr int listedMeetings = 2'000;
constexpr int listings = 10;
constexpr double listingGoal = 1.3;

// A completed meeting's summary as the store writes it.
testing::StoredWorkspaceDocument meetingRow(int n) {
    CaptureConfiguration configuration;
    configuration.sources = {AudioSourceKind::microphone};
    configuration.localeIdentifier = "en-US";
    configuration.bufferDurationSeconds = 0.1;
    MeetingSnapshot meeting;
    meeting.session = SessionRecord(SessionID(UUID::random()), "Planning " + std::to_string(n),
                                    Date{700000000.0 + n}, configuration, std::nullopt);
    meeting.session.state = SessionState::completed;
    meeting.session.endedAt = Date{700000600.0 + n};
    const EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
    testing::StoredWorkspaceDocument row;
    row.collection = "sessions";
    row.id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    row.revision = UUID::random().lowercaseString();
    row.writeID = UUID::random().lowercaseString();
    row.data = encoded.data;
    row.summary = encoded.summary;
    row.active = encoded.active;
    return row;
}

// The meetings are seeded straight into the server's database: 2,000
// creates through the protocol would only slow the setup.
std::filesystem::path seededListing() {
    const std::filesystem::path directory =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const auto file = directory / ("nimbra-listing-bench-" + UUID::random().lowercaseString() + ".sqlite");
    testing::workspace::WorkspaceStore seeded(file);
    for (int n = 0; n < listedMeetings; ++n) seeded.save(benchAccount, meetingRow(n));
    return file;
}

LoopbackHarness& harness() {
    static LoopbackHarness shared;
    return shared;
}

// The server over the seeded listing, kept for both listings (seeded again
// only when a request checkpoint ran in between and replaced it).
LoopbackHarness& listingHarness() {
    LoopbackHarness& h = harness();
    if (h.databaseFile.empty()) h.serve(seededListing());
    return h;
}

asio::awaitable<std::size_t> bareListing(std::shared_ptr<CloudWorkspaceClient> client, CloudWorkspaceScope scope) {
    std::size_t rows = 0;
    std::optional<std::string> cursor;
    do {
        CloudWorkspacePage page =
            co_await client->list(CloudWorkspaceCollection::sessions, std::nullopt, cursor, scope, CancellationToken());
        rows += page.documents.size();
        cursor = std::move(page.cursor);
    } while (cursor);
    co_return rows;
}

// Both sides set up (server, seeded rows, client, store) and list once
// before timing; then each listing alone is timed.
template <class List>
void timedListing(benchmark::State& state, List list) {
    if (list() != static_cast<std::size_t>(listedMeetings)) state.SkipWithError("listing lost rows");
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const std::size_t rows = list();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (rows != static_cast<std::size_t>(listedMeetings)) state.SkipWithError("listing lost rows");
    }
}

void BM_Listing_Bare(benchmark::State& state) {
    LoopbackHarness& h = listingHarness();
    auto [client, scope] = h.client();
    timedListing(state, [&] { return h.run(bareListing(client, scope)); });
}

void BM_Listing_Store(benchmark::State& state) {
    LoopbackHarness& h = listingHarness();
    auto [client, scope] = h.client();
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto store = CloudMeetingRepository::make(h.io.get_executor(), client, gate, {.scope = scope});
    timedListing(state, [&] { return h.run(store->listSessions()).size(); });
}

BENCHMARK(BM_Listing_Bare)->Iterations(listings)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Listing_Store)->Iterations(listings)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- Request checkpoint in a meeting near 4 MiB ---------------------------------------------

constexpr std::size_t meetingBytes = 4'000'000;
constexpr int checkpoints = 20;
constexpr double checkpointGoal = 3.0;
constexpr double checkpointWithReadsGoal = 2.0;

// A recording meeting whose document is just over `bytes`.
MeetingSnapshot meetingNear(std::size_t bytes) {
    std::size_t count = 1000;
    const std::size_t perSegment = MeetingDocuments::encodeMeeting(recordingMeeting(count)).data.size() / count;
    count = bytes / perSegment;
    MeetingSnapshot meeting = recordingMeeting(count);
    while (MeetingDocuments::encodeMeeting(meeting).data.size() < bytes) meeting = recordingMeeting(count += 50);
    return CloudMeetingPolicy::sorted(meeting);
}

// A new request citing the meeting's last two segments.
AssistantRequestRecord requestOf(const MeetingSnapshot& meeting) {
    std::vector<AssistantTranscriptContext> cited;
    for (std::size_t i = meeting.segments.size() - 2; i < meeting.segments.size(); ++i) {
        const TranscriptSegment& s = meeting.segments[i];
        AssistantTranscriptContext c;
        c.segmentID = s.id;
        c.generationID = s.generationID;
        c.source = s.source;
        c.startOffsetMicroseconds = s.startOffsetMicroseconds;
        c.endOffsetMicroseconds = s.endOffsetMicroseconds;
        c.finalizedAt = s.finalizedAt;
        c.text = s.text();
        cited.push_back(std::move(c));
    }
    AssistantContextOmissions omissions;
    omissions.totalSegmentCount = static_cast<std::int64_t>(meeting.segments.size());
    omissions.omittedForByteBudgetCount = omissions.totalSegmentCount - 2;
    omissions.notesOmission = AssistantNotesOmission::empty;
    const Date asked = meeting.segments[meeting.segments.size() - 1].finalizedAt.addingSeconds(1);
    AssistantContextSnapshot context = AssistantContextSnapshot::makeMeeting(
        2, RequestID(UUID::random()), meeting.session.id, meeting.session.state, asked,
        meeting.session.transcriptRevision, std::nullopt, AssistantQuestion{"What was decided?"}, AssistantAction::ask,
        AssistantContextGrounding::meetingEvidence, meeting.session.title, std::move(cited), {}, std::nullopt,
        omissions, std::nullopt, std::nullopt);
    AssistantModelConfiguration model;
    model.provider = AssistantProviderKind::openAI;
    model.modelIdentifier = "gpt-bench";
    model.maximumOutputTokens = 1024;
    model.timeoutSeconds = 30;
    return AssistantRequestRecord(std::move(context), model, std::nullopt, std::nullopt);
}

const MeetingSnapshot& largeMeeting() {
    static const MeetingSnapshot shared = meetingNear(meetingBytes);
    return shared;
}

// A store over a fresh server: a server keeps every request body it received.
std::shared_ptr<CloudMeetingRepository> freshStore(std::optional<ManagedNativeOptimizationProfile> profile,
                                                   CloudWorkspaceScope& scope) {
    LoopbackHarness& h = harness();
    h.serve();
    auto [client, signedIn] = h.client(profile);
    scope = signedIn;
    CloudMeetingRepository::Options options;
    options.scope = scope;
    options.profile = profile;
    return CloudMeetingRepository::make(h.io.get_executor(), client, std::make_shared<ApplicationWorkGate>(), options);
}

void requestCheckpoint(benchmark::State& state, std::optional<ManagedNativeOptimizationProfile> profile) {
    LoopbackHarness& h = harness();
    CloudWorkspaceScope scope;
    auto store = freshStore(profile, scope);
    const MeetingSnapshot& meeting = largeMeeting();
    const EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
    CloudMeetingCommit write{CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(meeting.session.id),
                             std::nullopt, encoded.data, encoded.summary, encoded.active, scope,
                             std::nullopt, std::nullopt, false, {}};
    const std::string key = MeetingDocuments::meetingKey(meeting.session.id);
    auto storeMeeting = [store, key, write]() -> asio::awaitable<void> {
        store->acquire(key);
        co_await store->commit(write);
        store->releaseKey(key);
    };
    h.run(callOnActor(store->strand(), std::move(storeMeeting)));

    AssistantRequestRecord record = requestOf(meeting);
    h.run(store->createAssistantRequest(record, {}));
    record.state = AssistantRequestState::submitted;
    record.revision = 1;
    h.run(store->saveAssistantRequest(record, 0, {}));
    record.state = AssistantRequestState::streaming;

    for (auto _ : state) {
        const std::uint64_t expected = record.revision;
        record.revision += 1;
        record.updatedAt = record.updatedAt.addingSeconds(0.1);
        record.outputText += "The budget was approved. ";
        const auto started = std::chrono::steady_clock::now();
        h.run(store->saveAssistantRequest(record, expected, {}));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    h.run(callOnActor(store->strand(), store, &CloudMeetingRepository::shutdown));
}

void BM_CanonicalMeetingEncode(benchmark::State& state) {
    const MeetingSnapshot& meeting = largeMeeting();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        bytes = encoded.data.size();
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_LeanRequestCheckpoint(benchmark::State& state) {
    requestCheckpoint(state, ManagedNativeOptimizationProfile::latencyFlowV1);
}
void BM_RequestCheckpointWithReads(benchmark::State& state) { requestCheckpoint(state, std::nullopt); }

BENCHMARK(BM_CanonicalMeetingEncode)->Iterations(checkpoints)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LeanRequestCheckpoint)->Iterations(checkpoints)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RequestCheckpointWithReads)->Iterations(checkpoints)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- Ratios ----------------------------------------------------------------------------------

// Prints `measured` against `baseline` and answers whether the goal was met
// (true when either was filtered out).
bool report(const SecondsReporter& seconds, const char* measured, const char* baseline, const char* what,
            double goal) {
    const auto m = seconds.seconds(measured);
    const auto b = seconds.seconds(baseline);
    if (!m || !b || *b <= 0) return true;
    const double ratio = *m / *b;
    std::printf("%s: %.2f ms against %.2f ms; ratio %.3f (goal <= %.2f) %s\n", what, *m * 1e3, *b * 1e3, ratio, goal,
                ratio <= goal ? "met" : "MISSED");
    return ratio <= goal;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SecondsReporter seconds;
    benchmark::RunSpecifiedBenchmarks(&seconds);
    benchmark::Shutdown();
    bool met = true;
    met = report(seconds, "BM_Listing_Store", "BM_Listing_Bare",
                 "listSessions of 2,000 meetings (20 pages) / the bare client listing them", listingGoal) && met;
    met = report(seconds, "BM_LeanRequestCheckpoint", "BM_CanonicalMeetingEncode",
                 "lean request checkpoint / one canonical encode of the 4 MiB meeting", checkpointGoal) && met;
    met = report(seconds, "BM_RequestCheckpointWithReads", "BM_CanonicalMeetingEncode",
                 "request checkpoint with reads / one canonical encode of the 4 MiB meeting", checkpointWithReadsGoal) && met;
    return met ? 0 : 1;
}

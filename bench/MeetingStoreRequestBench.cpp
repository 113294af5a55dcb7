// A streaming checkpoint of one assistant request of a meeting whose
// document is near 4 MiB, through the meeting store's plain entry
// (admission, conditional write against the loopback workspace server),
// against one canonical encode of that meeting. Two stores: without a
// profile the checkpoint reads the request and the meeting and checks the
// record against the meeting before it writes; with the lean profile it
// starts from the request document it acknowledged last and reads nothing.
// Goal: either checkpoint at most 3x the encode.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/async/Actor.hpp"
#include "persistence/meetings/CloudMeetingPolicy.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace {

using namespace nimbra;
namespace asio = boost::asio;

// The same token and account pair goes to the fake account service, to the server's token table
// and to the client's activation. The three must agree, or the client's requests would carry a
// token the server does not list for that account.
const std::string token = "bench-token";
const std::string account = "bench-account";
constexpr std::size_t meetingBytes = 4'000'000;
constexpr int checkpoints = 20;
constexpr double goal = 3.0;

// Member order matters here. The io context is built before the work guard and the thread that use
// it, and the curl member comes first, so it is destroyed after everything else in the fixture.
struct Fixture {
    http::CurlGlobal curl;
    std::unique_ptr<testing::WorkspaceServer> server;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // The thread runs the io context as soon as it is constructed. The guard above already holds
    // work by then; without it, run() would find nothing to do and return before the first
    // coroutine is spawned.
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<testing::FakeAccountAuthenticating> accountService =
        std::make_shared<testing::FakeAccountAuthenticating>(token, account);

    // Dropping the guard lets run() return once the remaining work is done, and only then can the
    // join finish. A thread still joinable at its own destruction would end the program through
    // std::terminate.
    ~Fixture() {
        work.reset();
        thread.join();
    }

    // Spawns the coroutine on the io thread and blocks the caller until it completes, rethrowing
    // its exception if it failed. The handler may hold the local promise by reference because the
    // caller waits in get(). It must not be called from the io thread, which would then wait for
    // itself.
    template <class T>
    T run(asio::awaitable<T> operation) {
        std::promise<T> promise;
        asio::co_spawn(io, std::move(operation), [&promise](std::exception_ptr failure, T value) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value(std::move(value));
            }
        });
        return promise.get_future().get();
    }
    // A separate overload is needed because a void coroutine completes with the exception pointer
    // alone and the promise is set without a value.
    void run(asio::awaitable<void> operation) {
        std::promise<void> promise;
        asio::co_spawn(io, std::move(operation), [&promise](std::exception_ptr failure) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value();
            }
        });
        promise.get_future().get();
    }

    // A store over a fresh server (it keeps every request body it received).
    std::pair<std::shared_ptr<CloudMeetingRepository>, CloudWorkspaceScope> store(
        std::optional<ManagedNativeOptimizationProfile> profile) {
        // The old server goes first. The assignment below would otherwise construct the new one
        // while the old one, with all the bodies it has kept, still exists.
        server.reset();
        server = std::make_unique<testing::WorkspaceServer>(testing::WorkspaceServerOptions{.tokens = {{token, account}}});
        CloudWorkspaceClientSettings settings{*URL::parse(server->baseURL()), profile, false};
        CloudWorkspaceTransportConfiguration configuration;
        // Points the client's transport at the certificate file of the test authority.
        configuration.testingSeam = http::CurlTestingSeam{
            testing::TestCertificateAuthority::shared().certificateFile().string(), std::nullopt, std::nullopt};
        auto client = CloudWorkspaceClient::make(io.get_executor(), settings, accountService, false, configuration);
        // The scope is read after the account is activated. It goes into the store's options and
        // also back to the caller, whose hand-built commit must name the same scope.
        run(client->activate(account));
        CloudWorkspaceScope scope = run(client->currentScope());
        CloudMeetingRepository::Options options;
        options.scope = scope;
        options.profile = profile;
        return {CloudMeetingRepository::make(io.get_executor(), client, std::make_shared<ApplicationWorkGate>(), options),
                scope};
    }
};

// Built on first use and shared by both checkpoint benchmarks, so they use one io thread, while
// store() gives each its own server and client.
Fixture& fixture() {
    static Fixture shared;
    return shared;
}

// A recording meeting whose document is just over `bytes`.
MeetingSnapshot meetingNear(std::size_t bytes) {
    MeetingSnapshot meeting;
    CaptureConfiguration configuration;
    configuration.sources = {AudioSourceKind::microphone};
    configuration.localeIdentifier = "en-US";
    configuration.bufferDurationSeconds = 0.1;
    meeting.session = SessionRecord(SessionID(UUID::random()), "Planning", Date{700000000}, configuration, std::nullopt);
    meeting.session.state = SessionState::recording;
    meeting.generations = {CaptureGenerationRecord(GenerationID(UUID::random()), meeting.session.id, 0, 0)};
    std::vector<TranscriptSegment> segments;
    auto add = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            // The index continues across calls to add, so later batches follow on in time. Segment
            // 3 runs from 6,000,000 to 7,500,000 microseconds, leaving half a second before
            // segment 4, and is finalized at 700000003.
            const std::size_t n = segments.size();
            TranscriptSegment s;
            s.id = SegmentID(UUID::random());
            s.sessionID = meeting.session.id;
            s.generationID = meeting.generations.front().id;
            s.source = AudioSourceKind::microphone;
            s.startOffsetMicroseconds = static_cast<std::int64_t>(n) * 2'000'000;
            s.endOffsetMicroseconds = s.startOffsetMicroseconds + 1'500'000;
            s.recognizedText = "and then we went through the numbers for the third quarter once more";
            s.finalizedAt = Date{700000000.0 + static_cast<double>(n)};
            segments.push_back(std::move(s));
        }
        // The meeting gets the whole list so far, and its transcript revision equals the number of
        // segments, so it can be encoded after any batch.
        meeting.segments = segments;
        meeting.session.transcriptRevision = segments.size();
    };
    add(1000);
    // A sample of 1,000 segments gives the average size, fixed parts of the document included. At
    // 400 bytes each, 4,000,000 bytes would need 10,000 segments, so 9,000 more are added, and the
    // loop below tops up in batches of 50. The target must be no smaller than the sample's
    // document, or the unsigned subtraction would wrap.
    const std::size_t perSegment = MeetingDocuments::encodeMeeting(meeting).data.size() / 1000;
    add(bytes / perSegment - 1000);
    while (MeetingDocuments::encodeMeeting(meeting).data.size() < bytes) add(50);
    return CloudMeetingPolicy::sorted(meeting);
}

// A new request citing the meeting's last two segments.
AssistantRequestRecord requestOf(const MeetingSnapshot& meeting) {
    std::vector<AssistantTranscriptContext> cited;
    // Needs a meeting of at least two segments, since the unsigned start index would wrap below
    // that.
    for (std::size_t i = meeting.segments.size() - 2; i < meeting.segments.size(); ++i) {
        const TranscriptSegment& s = meeting.segments[i];
        AssistantTranscriptContext c;
        // Identity, source, times and text are copied from the stored segment, so that the
        // citation agrees with the meeting when the store checks the record against it.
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
    // The 2 is the number of segments cited above and must change with it: of 10,000 segments,
    // 9,998 count as omitted.
    omissions.omittedForByteBudgetCount = omissions.totalSegmentCount - 2;
    omissions.notesOmission = AssistantNotesOmission::empty;
    // The question is dated one second after the last segment was finalized, so the request is not
    // older than the text it cites.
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

enum class Path { lean, read };
// Average seconds per checkpoint. A path whose benchmark did not run has no entry, and main skips
// it.
std::map<Path, double> checkpointSeconds;
// Stays 0 until the encode benchmark has run, which tells main that there is nothing to compare
// against.
double encodeSeconds = 0;
std::size_t encodedBytes = 0;

// The identifiers are random, so all benchmarks must share this one meeting: the request cites the
// very segments that were committed, and the encode handles the same document.
const MeetingSnapshot& meeting() {
    static const MeetingSnapshot shared = meetingNear(meetingBytes);
    return shared;
}

// Prepares a fresh store holding the meeting and a submitted request, then times only the
// streaming saves that follow. The path decides whether the store gets the lean profile.
void checkpoint(benchmark::State& state, Path path) {
    Fixture& f = fixture();
    std::optional<ManagedNativeOptimizationProfile> profile;
    if (path == Path::lean) profile = ManagedNativeOptimizationProfile::latencyFlowV1;
    auto [store, scope] = f.store(profile);
    const EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting());
    CloudMeetingCommit write{CloudWorkspaceCollection::sessions, MeetingDocuments::meetingDocumentID(meeting().session.id),
                             std::nullopt, encoded.data, encoded.summary, encoded.active, scope,
                             std::nullopt, std::nullopt, false, {}};
    const std::string key = MeetingDocuments::meetingKey(meeting().session.id);
    // The key is held around the commit, and all three steps run on the store's strand through
    // callOnActor. The captures are copies, so the coroutine does not depend on this function's
    // locals.
    auto storeMeeting = [store, key, write]() -> asio::awaitable<void> {
        store->acquire(key);
        co_await store->commit(write);
        store->releaseKey(key);
    };
    f.run(callOnActor(store->strand(), std::move(storeMeeting)));

    AssistantRequestRecord record = requestOf(meeting());
    f.run(store->createAssistantRequest(record, {}));
    record.state = AssistantRequestState::submitted;
    record.revision = 1;
    f.run(store->saveAssistantRequest(record, 0, {}));
    // Not saved here: the first timed iteration writes the streaming state as revision 2,
    // expecting revision 1.
    record.state = AssistantRequestState::streaming;

    double seconds = 0;
    for (auto _ : state) {
        // Taken before the increment, because each save names the revision the previous one
        // stored. After 20 iterations the record is at revision 21.
        const std::uint64_t expected = record.revision;
        record.revision += 1;
        record.updatedAt = record.updatedAt.addingSeconds(0.1);
        // Adds 25 bytes each time, 500 over the run, so the request stays tiny beside the meeting.
        record.outputText += "The budget was approved. ";
        // The clock covers the save and its hand-over to the io thread and back, but not the
        // changes to the record above.
        const auto started = std::chrono::steady_clock::now();
        f.run(store->saveAssistantRequest(record, expected, {}));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    checkpointSeconds[path] = seconds / static_cast<double>(state.iterations());
    // The store is shut down on its strand while its server still exists; the next call to store()
    // destroys that server.
    f.run(callOnActor(store->strand(), store, &CloudMeetingRepository::shutdown));
}

void BM_CanonicalMeetingEncode(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        encodedBytes = encoded.data.size();
        benchmark::DoNotOptimize(encoded);
    }
    encodeSeconds = seconds / static_cast<double>(state.iterations());
}
void BM_LeanRequestCheckpoint(benchmark::State& state) { checkpoint(state, Path::lean); }
void BM_RequestCheckpointWithReads(benchmark::State& state) { checkpoint(state, Path::read); }

// Real time is reported because a checkpoint's work happens on other threads while this one waits.
BENCHMARK(BM_CanonicalMeetingEncode)->Iterations(checkpoints)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LeanRequestCheckpoint)->Iterations(checkpoints)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestCheckpointWithReads)->Iterations(checkpoints)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Compares the averages after all benchmarks have run, so their order does not matter. The exit
// code is 1 if either measured path misses the goal; a run filtered to leave out the encode
// compares nothing and returns 0.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    bool met = true;
    if (encodeSeconds > 0) {
        for (auto [path, name] : {std::pair{Path::lean, "lean checkpoint"}, std::pair{Path::read, "checkpoint with reads"}}) {
            auto found = checkpointSeconds.find(path);
            if (found == checkpointSeconds.end()) continue;
            // With an encode of 20 ms, a checkpoint of 50 ms gives 2.5 and meets the goal, while
            // 70 ms gives 3.5 and misses it.
            const double ratio = found->second / encodeSeconds;
            met = met && ratio <= goal;
            std::printf("%s %.2f ms against one canonical encode of the %zu-byte meeting %.2f ms: ratio %.3f "
                        "(goal <= %.2f) %s\n",
                        name, found->second * 1e3, encodedBytes, encodeSeconds * 1e3, ratio, goal,
                        ratio <= goal ? "met" : "MISSED");
        }
    }
    benchmark::Shutdown();
    return met ? 0 : 1;
}

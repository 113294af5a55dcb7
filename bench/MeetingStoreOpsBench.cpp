// The meeting store's operations against the loopback workspace server,
// each beside the bare client doing the same store calls in the same run.
//
// Listing: `listSessions` of 2,000 meetings (20 pages of 100) against the
// bare client listing the same 20 pages. The store adds the scope checks
// after each page, decoding and checking each row's summary, the recovery
// links and the sort. Goal: at most 1.3x the bare listing.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "persistence/meetings/CloudMeetingPolicy.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/workspace/WorkspaceServer.hpp"
#include "support/workspace/WorkspaceStore.hpp"

namespace {

using namespace nimbra;
namespace asio = boost::asio;

const std::string token = "bench-token";
const std::string account = "bench-account";

// ---- Shared loopback harness ----------------------------------------------------------

struct Harness {
    http::CurlGlobal curl;
    std::filesystem::path databaseFile;
    std::unique_ptr<testing::WorkspaceServer> server;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<testing::FakeAccountAuthenticating> accountService =
        std::make_shared<testing::FakeAccountAuthenticating>(token, account);

    // A server over `file` (seeded beforehand), or in memory.
    void serve(std::filesystem::path file) {
        server.reset();
        databaseFile = std::move(file);
        server = std::make_unique<testing::WorkspaceServer>(
            testing::WorkspaceServerOptions{.databaseFile = databaseFile, .tokens = {{token, account}}});
    }

    ~Harness() {
        work.reset();
        thread.join();
        server.reset();
        if (!databaseFile.empty()) std::filesystem::remove(databaseFile);
    }

    std::pair<std::shared_ptr<CloudWorkspaceClient>, CloudWorkspaceScope> client() {
        CloudWorkspaceClientSettings settings{*URL::parse(server->baseURL()), std::nullopt, false};
        CloudWorkspaceTransportConfiguration configuration;
        configuration.testingSeam = http::CurlTestingSeam{
            testing::TestCertificateAuthority::shared().certificateFile().string(), std::nullopt, std::nullopt};
        auto made = CloudWorkspaceClient::make(io.get_executor(), settings, accountService, false, configuration);
        run(made->activate(account));
        return {made, run(made->currentScope())};
    }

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
};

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
    for (int n = 0; n < listedMeetings; ++n) seeded.save(account, meetingRow(n));
    return file;
}

Harness& listingHarness() {
    static Harness shared;
    if (!shared.server) shared.serve(seededListing());
    return shared;
}

double bareListingSeconds = 0;
double storeListingSeconds = 0;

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
// before the clock starts; then the loop alone is timed.
template <class List>
void timedListing(benchmark::State& state, double& seconds, List list) {
    if (list() != static_cast<std::size_t>(listedMeetings)) state.SkipWithError("listing lost rows");
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (list() != static_cast<std::size_t>(listedMeetings)) state.SkipWithError("listing lost rows");
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
              static_cast<double>(state.iterations());
}

void BM_Listing_Bare(benchmark::State& state) {
    Harness& h = listingHarness();
    auto [client, scope] = h.client();
    timedListing(state, bareListingSeconds, [&] { return h.run(bareListing(client, scope)); });
}

void BM_Listing_Store(benchmark::State& state) {
    Harness& h = listingHarness();
    auto [client, scope] = h.client();
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto store = CloudMeetingRepository::make(h.io.get_executor(), client, gate, {.scope = scope});
    timedListing(state, storeListingSeconds, [&] { return h.run(store->listSessions()).size(); });
}

BENCHMARK(BM_Listing_Bare)->Iterations(listings)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Listing_Store)->Iterations(listings)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each measurement prints its line and says whether its goal was met.
bool reportListing() {
    if (bareListingSeconds <= 0 || storeListingSeconds <= 0) return true; // filtered out
    const double ratio = storeListingSeconds / bareListingSeconds;
    std::printf("listing %d meetings (%d pages): listSessions %.2f ms, bare client %.2f ms; store / bare %.3f "
                "(goal <= %.2f) %s\n",
                listedMeetings, listedMeetings / 100, storeListingSeconds * 1e3, bareListingSeconds * 1e3, ratio,
                listingGoal, ratio <= listingGoal ? "met" : "MISSED");
    return ratio <= listingGoal;
}

// ---- Request checkpoint ---------------------------------------------------------------------
//
// (The request checkpoint measurement goes here, with its own report
// function added to the list in main.)

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    bool met = true;
    met = reportListing() && met;
    benchmark::Shutdown();
    return met ? 0 : 1;
}

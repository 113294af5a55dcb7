// Puts LibraryBench's library into a running local service stack through
// its API, as the app stores meetings (one `put` each through the workspace
// client), so the real program can be measured over it:
//
//   SeedLocalLibrary ENTRIES TOKEN [--meetings=N] [--from=K]
//
// ENTRIES is the stack's bundle-entries.json (scripts/run writes it to the
// stack's data folder): the API's address and the authority it presents.
// TOKEN is an access token of the stack's local account (its identity
// provider's authorization-code grant). N meetings (1,000 by default) are
// numbered from K (0); each is a completed one-hour meeting of 1,400 lines,
// about 615 KB of documents. Prints the documents' total size at the end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "LibraryMeetings.hpp"
#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/LocalServiceTrust.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "foundation/json/Json.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "support/FakeAccountAuthenticating.hpp"

namespace {

using namespace nimbra;
namespace asio = boost::asio;

// The local stack's one account (LocalServiceStack::accountSubject).
const std::string account = "local";

struct Seeded {
    int meetings = 0;
    double bytes = 0;
};

asio::awaitable<Seeded> seed(std::shared_ptr<CloudWorkspaceClient> client, int from, int count) {
    co_await client->activate(account);
    const CloudWorkspaceScope scope = co_await client->currentScope();
    Seeded seeded;
    const auto started = std::chrono::steady_clock::now();
    for (int n = from; n < from + count; ++n) {
        const MeetingSnapshot meeting = bench::storedMeeting(n);
        const EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
        seeded.bytes += static_cast<double>(encoded.data.size() + encoded.summary.size());
        (void)co_await client->put(CloudWorkspaceCollection::sessions,
                                   MeetingDocuments::meetingDocumentID(meeting.session.id), std::nullopt,
                                   UUID::random(), encoded.data, encoded.summary, encoded.active, scope,
                                   CancellationToken());
        ++seeded.meetings;
        if (seeded.meetings % 100 == 0) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(stderr, "seed: %d meetings in %.0f s\n", seeded.meetings, seconds);
        }
    }
    co_return seeded;
}

int takeFlag(int& argc, char** argv, const char* name, int fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
        const int value = std::atoi(argv[i] + prefix.size());
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return value;
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const int count = takeFlag(argc, argv, "meetings", 1000);
    const int from = takeFlag(argc, argv, "from", 0);
    if (argc != 3 || count < 0 || from < 0) {
        std::fprintf(stderr, "usage: SeedLocalLibrary ENTRIES TOKEN [--meetings=N] [--from=K]\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const json::Value entries = json::parse(text);
        if (!entries.isObject()) throw std::runtime_error("the bundle entries are not a JSON object");
        const std::optional<http::LocalServiceTrust> trust = http::LocalServiceTrustPolicy::fromBundle(entries.asObject());
        const json::Value* base = entries.asObject().find("NimbraAPIBaseURL");
        if (!trust || !base || !base->isString() || !URL::parse(base->asString())) {
            throw std::runtime_error("the bundle entries name no local stack");
        }
        http::installLocalServiceTrust(trust);

        http::CurlGlobal curl;
        asio::io_context io;
        auto accountService = std::make_shared<testing::FakeAccountAuthenticating>(argv[2], account);
        auto client = CloudWorkspaceClient::make(io.get_executor(), {*URL::parse(base->asString()), std::nullopt, false},
                                                 accountService, false, CloudWorkspaceTransportConfiguration{});
        auto work = asio::make_work_guard(io);
        std::thread actors([&io] { io.run(); });
        std::future<Seeded> done = asio::co_spawn(io, seed(client, from, count), asio::use_future);
        Seeded seeded;
        std::exception_ptr failure;
        try {
            seeded = done.get();
        } catch (...) {
            failure = std::current_exception();
        }
        client.reset();
        work.reset();
        io.stop();
        actors.join();
        if (failure) std::rethrow_exception(failure);
        std::printf("seeded %d meetings, %.1f MB of documents\n", seeded.meetings, seeded.bytes / (1024.0 * 1024.0));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "seed: %s\n", error.what());
        return 1;
    }
}

// A library of stored meetings: the application model's start over it, and
// one meeting recorded beside it.
//
// The library: `--meetings=N` (1,000 by default; fewer to iterate) completed
// one-hour meetings of 1,400 lines each (both sources, realistic text with
// accents, dashes and typographic quotes), seeded straight into the database
// of the in-process workspace server. The model is signed in and talks to
// that server through the real workspace client, as the program does; the
// capture service is the tests' fake, so that the meeting's speech costs
// what bare decoders cost and nothing else.
//
// Start:
// - "bare": every document fetched and parsed by the workspace client alone
//   (the listing's pages, then one `get` per meeting), in the same run;
// - "start": `initialize()` of a fresh model until it settled (storage ready,
//   every meeting listed, no work left). Goal: start CPU at most 3x bare.
// - RSS added by the start, at its peak and once settled, against the
//   documents' JSON size. Goal: at most 1.0x each. (The bench, the server and
//   its database pages are in the same process: the figures are what the
//   start adds to the RSS before it.)
//
// Meeting: `--meeting-seconds=S` (300 by default) of a two-source meeting:
// started from the console, one final line every 2.6 seconds of either
// source (the library's rate), the one-second clock ticking, stopped.
// - "decoders": the product's speech decoder on the speech fixture, CPU per
//   audio second (model load included once per source), times 2 sources and
//   S seconds: what the two decoders of that meeting cost.
// - "meeting": the process CPU from the start command to the stop's refresh
//   settled, outside the decoders. Goal: at most 0.05x the decoders.
// - RSS 60 seconds (of the model's clock) after the stop, against before the
//   start. Goal: within 5 %.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "LibraryMeetings.hpp"
#include "MeetingStoreBenchSupport.hpp"
#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "appcore/app/AppModel.hpp"
#include "appcore/areas/AppModelPorts.hpp"
#include "appcore/assistant/MainThreadHarness.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/Clock.hpp"
#include "foundation/memory/FreedMemory.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "support/session/FakeSessionPeers.hpp"
#include "support/workspace/WorkspaceStore.hpp"

namespace nimbra {
namespace {

using namespace nimbra::bench;
namespace asio = boost::asio;

constexpr double startGoal = 3.0;
constexpr double memoryGoal = 1.0;
constexpr double meetingGoal = 0.05;
constexpr double settledMemoryGoal = 0.05;

int libraryMeetings = 1000;
int meetingSeconds = 300;

// ---- Measures ----------------------------------------------------------------------------

double processCPU() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double threadCPU() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) * 1024.0;
    }
    return 0;
}

// The peak RSS starts again from the current RSS.
void resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// ---- The library -------------------------------------------------------------------------

struct Library {
    std::filesystem::path file;
    double jsonBytes = 0;
};

Library seededLibrary() {
    const std::filesystem::path directory =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    Library library;
    library.file = directory / ("nimbra-library-bench-" + UUID::random().lowercaseString() + ".sqlite");
    testing::workspace::WorkspaceStore store(library.file);
    for (int n = 0; n < libraryMeetings; ++n) {
        const MeetingSnapshot meeting = storedMeeting(n);
        const EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
        testing::StoredWorkspaceDocument row;
        row.collection = "sessions";
        row.id = MeetingDocuments::meetingDocumentID(meeting.session.id);
        row.revision = UUID::random().lowercaseString();
        row.writeID = UUID::random().lowercaseString();
        row.data = encoded.data;
        row.summary = encoded.summary;
        row.active = encoded.active;
        library.jsonBytes += static_cast<double>(row.data.size() + row.summary.size());
        store.save(benchAccount, row);
    }
    return library;
}

// ---- Bare reading ------------------------------------------------------------------------

asio::awaitable<std::size_t> readEveryDocument(std::shared_ptr<CloudWorkspaceClient> client, CloudWorkspaceScope scope) {
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    do {
        CloudWorkspacePage page =
            co_await client->list(CloudWorkspaceCollection::sessions, std::nullopt, cursor, scope, CancellationToken());
        for (const auto& row : page.documents) ids.push_back(row.id);
        cursor = std::move(page.cursor);
    } while (cursor);
    std::size_t bytes = 0;
    for (const std::string& id : ids) {
        std::optional<CloudWorkspaceDocument> document =
            co_await client->get(CloudWorkspaceCollection::sessions, id, scope, CancellationToken());
        if (document) bytes += document->data.size();
    }
    co_return bytes;
}

// ---- The decoders ------------------------------------------------------------------------

std::vector<float> wav16k(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples;
    const std::size_t at = bytes.find("data");
    if (at == std::string::npos) return samples;
    for (std::size_t i = at + 8; i + 1 < bytes.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
        samples.push_back(v / 32768.0f);
    }
    return samples;
}

struct DecoderCost {
    double perAudioSecond = 0; // without the model's load
    double load = 0;           // once per source and meeting
};

// The product's decoder over the spoken clip, on this thread.
DecoderCost decoderCost() {
    const std::vector<float> samples = wav16k(NIMBRA_SPEECH_CLIP);
    DecoderCost cost;
    if (samples.empty()) return cost;
    const double start = threadCPU();
    auto recognizer = PocketsphinxRecognizer::create({});
    cost.load = threadCPU() - start;
    const double fed = threadCPU();
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
        (void)recognizer->feed(samples.data() + at, n, static_cast<double>(at) / 16000.0);
    }
    (void)recognizer->endOfInput();
    cost.perAudioSecond = (threadCPU() - fed) / (static_cast<double>(samples.size()) / 16000.0);
    return cost;
}

// ---- The client's side --------------------------------------------------------------------

// The workspace server runs in a child process (`main`), as the local stack
// does beside the program: its threads, database pages and buffers are
// neither in this process's CPU nor in its RSS. Here: the actors' thread of
// the clients, stores and coordinators, and the signed-in account.
struct Actors {
    http::CurlGlobal curl;
    std::string baseURL;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<testing::FakeAccountAuthenticating> accountService =
        std::make_shared<testing::FakeAccountAuthenticating>(benchToken, benchAccount);

    explicit Actors(std::string url) : baseURL(std::move(url)) {}

    // A client of the server, not yet bound to an account.
    std::shared_ptr<CloudWorkspaceClient> client() {
        CloudWorkspaceTransportConfiguration transport;
        transport.testingSeam = http::CurlTestingSeam{
            testing::TestCertificateAuthority::shared().certificateFile().string(), std::nullopt, std::nullopt};
        return CloudWorkspaceClient::make(io.get_executor(), {*URL::parse(baseURL), std::nullopt, false},
                                          accountService, false, transport);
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

// ---- The model ---------------------------------------------------------------------------

ManagedServiceConfiguration configuration() {
    return ManagedServiceConfiguration::make(ManagedServiceSettings{
        .cognitoOrigin = *URL::parse("https://nimbra.auth.us-east-1.amazoncognito.com"),
        .clientID = "4f2a9c1b7d",
        .callbackURL = *URL::parse("nimbra://auth/callback"),
        .apiBaseURL = *URL::parse("https://api.nimbra.example/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile = std::nullopt,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = std::nullopt,
    });
}

class ModelRun : public workspacetest::MainThreadHarness {
public:
    explicit ModelRun(Actors& actors) {
        // Not bound yet: the model binds it to the account it signs in.
        std::shared_ptr<CloudWorkspaceClient> client = actors.client();
        AppModel::Environment e;
        e.main = &main;
        e.actorExecutor = actors.io.get_executor();
        e.clock = std::shared_ptr<const Clock>(&clock_, [](const Clock*) {});
        e.workGate = gate_;
        e.accountService = actors.accountService;
        e.cloudConfiguration = configuration();
        e.cloudClient = client;
        e.cloudCaptureService = capture_;
        e.shortcutPreferences = std::make_shared<MemoryKeyboardShortcutPreferences>();
        e.applicationActivation = std::make_shared<ApplicationActivation>();
        e.exportFileWriter = [](std::string, std::filesystem::path) -> asio::awaitable<void> { co_return; };
        model = onMain([&] { return AppModel::make(std::move(e)); });
    }

    bool settled(std::size_t meetings) {
        return runUntil(
            [&] {
                return model->storageReady() && !model->isBusy() && model->sessions().size() == meetings &&
                       !model->preparedCaptureCommand() && !model->sessionStartFlight() &&
                       !model->sessionStopFlight() && !model->sessionControlFlight();
            },
            std::chrono::minutes(30));
    }

    // One tick of the model's clock.
    void tick() {
        clock_.advance(std::chrono::seconds(1));
        main.runUntilIdle();
    }

    // A meeting of `seconds`, started and stopped from the console.
    bool recordMeeting(int seconds, std::size_t listed) {
        if (!runUntil([&] { return model->canStartSession(); }, std::chrono::minutes(5))) return false;
        onMain([&] { model->dispatchStartSession(); });
        if (!runUntil([&] { return model->phase() == CapturePhase::recording && !model->sessionStartFlight(); },
                      std::chrono::minutes(5))) {
            return false;
        }
        const auto generation = capture_->latest();
        const CaptureIdentity identity = generation->identity();
        const std::int64_t step = 3600 * second / linesPerMeeting;
        std::int64_t nextLine = identity.startOffsetMicroseconds + step;
        int lines = 0;
        for (int s = 1; s <= seconds; ++s) {
            tick();
            while (nextLine <= identity.startOffsetMicroseconds + s * second) {
                TranscriptUpdate update;
                update.id = SegmentID::make();
                update.identity = identity;
                update.source = lines % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
                update.startOffsetMicroseconds = nextLine - step;
                update.endOffsetMicroseconds = nextLine - 100'000;
                update.text = lineText(libraryMeetings, lines);
                update.isFinal = true;
                if (!generation->emit(CaptureEvent::transcript(update))) return false;
                nextLine += step;
                ++lines;
            }
            main.runUntilIdle();
        }
        onMain([&] { model->dispatchStopSession(false); });
        return settled(listed + 1);
    }

    ManualClock clock_{Date{800000000.0}};
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<testing::FakeAdmittedCaptureService> capture_ =
        std::make_shared<testing::FakeAdmittedCaptureService>(gate_);
    std::shared_ptr<AppModel> model;
};

// ---- Figures -----------------------------------------------------------------------------

struct Figures {
    double jsonBytes = 0;
    double bareCPU = 0;
    double startCPU = 0;
    double startPeakBytes = 0;
    double startSettledBytes = 0;
    double decodersCPU = 0;
    double meetingCPU = 0;
    double beforeMeetingBytes = 0;
    double afterMeetingBytes = 0;
    bool failed = false;
};
Figures figures;
std::string serverURL;

void BM_Library(benchmark::State& state) {
    for (auto _ : state) {
        // The model's actors keep parked waits on the actors' thread: they
        // and the model are left to the process's end (main ends it without
        // destructors), as the program's own would be at quit.
        auto* actors = new Actors(serverURL);

        // Bare: the client fetches and parses every document.
        {
            std::shared_ptr<CloudWorkspaceClient> client = actors->client();
            actors->run(client->activate(benchAccount));
            const CloudWorkspaceScope scope = actors->run(client->currentScope());
            (void)actors->run(readEveryDocument(client, scope)); // warm: connections, the server's pages
            const double cpu = processCPU();
            const std::size_t bytes = actors->run(readEveryDocument(client, scope));
            figures.bareCPU = processCPU() - cpu;
            benchmark::DoNotOptimize(bytes);
        }
        memory::returnFreedMemory();

        // The model's start.
        const double rssBefore = statusBytes("VmRSS");
        resetPeak();
        ModelRun& run = *new ModelRun(*actors);
        const double cpu = processCPU();
        auto started = run.start([&] { return run.model->initialize(); });
        const bool settled = run.settled(static_cast<std::size_t>(libraryMeetings)) &&
                             run.runUntil([&] { return started->done; }, std::chrono::minutes(5));
        figures.startCPU = processCPU() - cpu;
        figures.startPeakBytes = statusBytes("VmHWM") - rssBefore;
        figures.startSettledBytes = statusBytes("VmRSS") - rssBefore;
        if (!settled) {
            figures.failed = true;
            state.SkipWithError("the model never settled over the library");
            return;
        }

        // The decoders of a meeting of that length.
        const DecoderCost decoder = decoderCost();
        figures.decodersCPU = 2 * (decoder.load + decoder.perAudioSecond * meetingSeconds);

        // One meeting, recorded and stopped.
        memory::returnFreedMemory();
        figures.beforeMeetingBytes = statusBytes("VmRSS");
        const double meetingStart = processCPU();
        if (!run.recordMeeting(meetingSeconds, static_cast<std::size_t>(libraryMeetings))) {
            figures.failed = true;
            state.SkipWithError("the meeting did not record and stop");
            return;
        }
        figures.meetingCPU = processCPU() - meetingStart;
        for (int s = 0; s < 60; ++s) run.tick();
        run.main.runUntilIdle();
        figures.afterMeetingBytes = statusBytes("VmRSS");
    }
}
BENCHMARK(BM_Library)->Iterations(1)->Unit(benchmark::kSecond);

// Takes `--name=value` out of the arguments, as an integer.
void takeFlag(int& argc, char** argv, const char* name, int& value) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
        value = std::atoi(argv[i] + prefix.size());
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return;
    }
}

} // namespace
} // namespace nimbra

// The server's process: seeds the library, serves it, says where and how
// large on `report` ("<url> <json bytes>\n"), and ends when `quit` closes.
[[noreturn]] void serveLibrary(int report, int quit) {
    nimbra::Library library = nimbra::seededLibrary();
    {
        nimbra::testing::WorkspaceServerOptions options{.databaseFile = library.file,
                                                        .tokens = {{nimbra::bench::benchToken, nimbra::bench::benchAccount}},
                                                        .keepsExchanges = false};
        nimbra::testing::WorkspaceServer server(std::move(options));
        const std::string line = server.baseURL() + " " + std::to_string(library.jsonBytes) + "\n";
        (void)!::write(report, line.data(), line.size());
        char byte = 0;
        while (::read(quit, &byte, 1) > 0) {
        }
        server.stop();
    }
    std::error_code ignored;
    std::filesystem::remove(library.file, ignored);
    std::_Exit(0);
}

int main(int argc, char** argv) {
    using namespace nimbra;
    takeFlag(argc, argv, "meetings", libraryMeetings);
    takeFlag(argc, argv, "meeting-seconds", meetingSeconds);
    // Made before the fork, so that both sides trust the same authority.
    (void)testing::TestCertificateAuthority::shared();
    int report[2];
    int quit[2];
    if (::pipe(report) != 0 || ::pipe(quit) != 0) return 1;
    const pid_t server = ::fork();
    if (server < 0) return 1;
    if (server == 0) {
        ::close(report[0]);
        ::close(quit[1]);
        serveLibrary(report[1], quit[0]);
    }
    ::close(report[1]);
    ::close(quit[0]);
    std::string line;
    char byte = 0;
    while (::read(report[0], &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return 1;
    serverURL = line.substr(0, space);
    figures.jsonBytes = std::strtod(line.c_str() + space + 1, nullptr);
    // Ends the server, whatever way this process ends.
    const auto finish = [&](int code) {
        std::fflush(stdout);
        ::close(quit[1]);
        int status = 0;
        (void)::waitpid(server, &status, 0);
        std::_Exit(code);
    };
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (figures.failed) finish(1);
    const Figures& f = figures;
    const double mb = 1024.0 * 1024.0;
    const double start = f.startCPU / f.bareCPU;
    const double peak = f.startPeakBytes / f.jsonBytes;
    const double settled = f.startSettledBytes / f.jsonBytes;
    const double meeting = f.meetingCPU / f.decodersCPU;
    const double after = (f.afterMeetingBytes - f.beforeMeetingBytes) / f.beforeMeetingBytes;
    std::printf("library: %d meetings of %d lines, %.1f MB of documents\n", libraryMeetings, linesPerMeeting,
                f.jsonBytes / mb);
    std::printf("bare fetch and parse: %.2f CPU-s; start to a settled model: %.2f CPU-s\n", f.bareCPU, f.startCPU);
    std::printf("start / bare: %.2f (goal <= %.1f)\n", start, startGoal);
    std::printf("RSS added by the start, peak: %.1f MB = %.2f x documents (goal <= %.1f)\n", f.startPeakBytes / mb,
                peak, memoryGoal);
    std::printf("RSS added by the start, settled: %.1f MB = %.2f x documents (goal <= %.1f)\n",
                f.startSettledBytes / mb, settled, memoryGoal);
    std::printf("meeting of %d s: decoders %.2f CPU-s, everything else %.2f CPU-s\n", meetingSeconds, f.decodersCPU,
                f.meetingCPU);
    std::printf("meeting / decoders: %.3f (goal <= %.2f)\n", meeting, meetingGoal);
    std::printf("RSS 60 s after the stop: %.1f MB, before the meeting %.1f MB: %+.1f %% (goal within %.0f %%)\n",
                f.afterMeetingBytes / mb, f.beforeMeetingBytes / mb, after * 100.0, settledMemoryGoal * 100.0);
    const bool met = start <= startGoal && peak <= memoryGoal && settled <= memoryGoal && meeting <= meetingGoal &&
                     std::abs(after) <= settledMemoryGoal;
    finish(met ? 0 : 1);
}

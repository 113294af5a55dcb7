#pragma once

// What the meeting store benchmarks share: the loopback workspace server of
// tests/support with a signed-in account, an io_context on its own thread for
// clients and stores, a way to wait for a coroutine from the benchmark's
// thread, recording meetings of any length, and a reporter that keeps each
// benchmark's seconds per iteration.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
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
#include "domain/Meeting.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::bench {

inline const std::string benchToken = "bench-token";
inline const std::string benchAccount = "bench-account";

struct LoopbackHarness {
    http::CurlGlobal curl;
    // The server keeps every request body it received: benchmarks that write
    // much start a fresh one per measurement (`serve`).
    std::unique_ptr<testing::WorkspaceServer> server;
    // The database file of the server, removed at the end; empty in memory.
    std::filesystem::path databaseFile;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<testing::FakeAccountAuthenticating> accountService =
        std::make_shared<testing::FakeAccountAuthenticating>(benchToken, benchAccount);

    LoopbackHarness() = default;
    LoopbackHarness(const LoopbackHarness&) = delete;
    LoopbackHarness& operator=(const LoopbackHarness&) = delete;

    ~LoopbackHarness() {
        work.reset();
        thread.join();
        server.reset();
        if (!databaseFile.empty()) std::filesystem::remove(databaseFile);
    }

    // A fresh server over `file` (seeded beforehand), or in memory.
    void serve(std::filesystem::path file = {}) {
        server.reset();
        if (!databaseFile.empty() && databaseFile != file) std::filesystem::remove(databaseFile);
        databaseFile = std::move(file);
        testing::WorkspaceServerOptions options{.tokens = {{benchToken, benchAccount}}};
        if (!databaseFile.empty()) options.databaseFile = databaseFile;
        server = std::make_unique<testing::WorkspaceServer>(std::move(options));
    }

    // A client of the current server, signed in, and its scope.
    std::pair<std::shared_ptr<CloudWorkspaceClient>, CloudWorkspaceScope> client(
        std::optional<ManagedNativeOptimizationProfile> profile = std::nullopt) {
        CloudWorkspaceClientSettings settings{*URL::parse(server->baseURL()), profile, false};
        CloudWorkspaceTransportConfiguration configuration;
        configuration.testingSeam = http::CurlTestingSeam{
            testing::TestCertificateAuthority::shared().certificateFile().string(), std::nullopt, std::nullopt};
        auto made = CloudWorkspaceClient::make(io.get_executor(), settings, accountService, false, configuration);
        run(made->activate(benchAccount));
        return {made, run(made->currentScope())};
    }

    // Runs `operation` on the io_context and waits for it.
    template <class T>
    T run(boost::asio::awaitable<T> operation) {
        std::promise<T> promise;
        boost::asio::co_spawn(io, std::move(operation), [&promise](std::exception_ptr failure, T value) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value(std::move(value));
            }
        });
        return promise.get_future().get();
    }
    void run(boost::asio::awaitable<void> operation) {
        std::promise<void> promise;
        boost::asio::co_spawn(io, std::move(operation), [&promise](std::exception_ptr failure) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value();
            }
        });
        promise.get_future().get();
    }
};

// Segment `n` of a recording meeting's one capture run: 1.5 s of speech
// every 2 s.
inline TranscriptSegment recordingSegment(const MeetingSnapshot& meeting, std::size_t n) {
    TranscriptSegment s;
    s.id = SegmentID(UUID::random());
    s.sessionID = meeting.session.id;
    s.generationID = meeting.generations.front().id;
    s.source = AudioSourceKind::microphone;
    s.startOffsetMicroseconds = static_cast<std::int64_t>(n) * 2'000'000;
    s.endOffsetMicroseconds = s.startOffsetMicroseconds + 1'500'000;
    s.recognizedText = "and then we went through the numbers for the third quarter once more";
    s.finalizedAt = Date{700000000.0 + static_cast<double>(n)};
    return s;
}

// A recording meeting of `segments` such segments.
inline MeetingSnapshot recordingMeeting(std::size_t segments) {
    MeetingSnapshot meeting;
    CaptureConfiguration configuration;
    configuration.sources = {AudioSourceKind::microphone};
    configuration.localeIdentifier = "en-US";
    configuration.bufferDurationSeconds = 0.1;
    meeting.session = SessionRecord(SessionID(UUID::random()), "Planning", Date{700000000}, configuration, std::nullopt);
    meeting.session.state = SessionState::recording;
    meeting.generations = {CaptureGenerationRecord(GenerationID(UUID::random()), meeting.session.id, 0, 0)};
    std::vector<TranscriptSegment> list;
    for (std::size_t i = 0; i < segments; ++i) list.push_back(recordingSegment(meeting, i));
    meeting.segments = std::move(list);
    meeting.session.transcriptRevision = segments;
    return meeting;
}

// Keeps the seconds per iteration of each benchmark by its function name:
// of its one run, or the median when the runs are repeated (a plain run
// would otherwise keep only the last repetition, or nothing when only the
// aggregates are reported).
class SecondsReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type == Run::RT_Iteration || median) && !run.error_occurred) {
                seconds_[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The seconds of `function` (the name it was registered under), or
    // nothing when it did not run.
    std::optional<double> seconds(const std::string& function) const {
        auto found = seconds_.find(function);
        if (found == seconds_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, double> seconds_;
};

} // namespace nimbra::bench

// A streaming checkpoint of a request in a chat conversation near the
// in-memory store's size limit, against one canonical encode of that
// conversation, which the store's measure of a change cannot do without.
//
// The conversation holds about 3.9 MB of canonical JSON (finished requests
// with long answers) and one streaming request at its end. Measured in the
// same run:
//   - encode: the canonical JSON of the conversation's envelope, once;
//   - checkpoint: one admitted write of the next streaming revision through
//     the store (gate admission, claim, validation, size measure, store,
//     acknowledgement).
// The program prints checkpoint/encode (goal: at most 3) and exits non-zero
// when the goal is missed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::policytest;
namespace asio = boost::asio;

template <class T>
asio::awaitable<void> discarding(asio::awaitable<T> operation) {
    (void)co_await std::move(operation);
}

// Runs one store call to its end on the bench's own loop.
template <class T>
void await(asio::io_context& io, asio::awaitable<T> operation) {
    std::exception_ptr failure;
    asio::co_spawn(io, discarding(std::move(operation)), [&failure](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
}

struct Conversation {
    asio::io_context io;
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<InMemoryConversationRepository> store =
        InMemoryConversationRepository::make(io.get_executor(), gate);
    ConversationBuilder builder{0x7a};
    AssistantRequestRecord streaming = builder.firstAttempt("placeholder", false);

    Conversation() {
        await(io, store->createConversation(builder.snapshot().conversation, {}));
        // Finished requests until about 3.9 MB: room is left for the active
        // one, which counts 256 KiB.
        for (int i = 0; i < 63; ++i) {
            AssistantRequestRecord record = builder.firstAttempt("Question " + std::to_string(i), false);
            await(io, store->createAssistantRequest(record, {}));
            record.revision = 1;
            record.state = AssistantRequestState::failed;
            record.failureCode = AssistantFailureCode::network;
            record.outputText = std::string(60'000, 'a');
            await(io, store->saveAssistantRequest(record, 0, {}));
            builder.snapshot().conversation.nextTurnOrdinal += 1;
            builder.snapshot().conversation.historyRevision += 2;
            builder.snapshot().requests.push_back(record);
        }
        streaming = builder.firstAttempt("And now?", false);
        await(io, store->createAssistantRequest(streaming, {}));
        streaming.revision = 1;
        streaming.state = AssistantRequestState::submitted;
        await(io, store->saveAssistantRequest(streaming, 0, {}));
        streaming.revision = 2;
        streaming.state = AssistantRequestState::streaming;
        streaming.outputText = "The";
        await(io, store->saveAssistantRequest(streaming, 1, {}));
    }

    ConversationSnapshot snapshot() {
        std::optional<ConversationSnapshot> loaded;
        auto load = [&]() -> asio::awaitable<void> {
            loaded = co_await store->loadConversation(builder.snapshot().conversation.id, {});
        };
        await(io, load());
        return *loaded;
    }
};

Conversation& shared() {
    static Conversation conversation;
    return conversation;
}

std::map<std::string, double> seconds;

void BM_Encode(benchmark::State& state) {
    const ConversationSnapshot snapshot = shared().snapshot();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string data = ConversationCapacityPolicy::envelope(snapshot);
        bytes = data.size();
        benchmark::DoNotOptimize(data);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Checkpoint(benchmark::State& state) {
    Conversation& c = shared();
    for (auto _ : state) {
        c.streaming.revision += 1;
        c.streaming.outputText += " more";
        auto call = DirectAssistantStoreCall::prepareWrite(c.gate, c.streaming,
                                                           AssistantStoreWriteMode::checkpoint(c.streaming.revision - 1));
        await(c.io, c.store->executeAssistantWrite(call->operation(), {}));
        call->finish();
    }
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Checkpoint)->Unit(benchmark::kMillisecond)->Iterations(30);

class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // One plain run, or the median when the runs are repeated (the
        // aggregate names carry a suffix, so the plain name would otherwise
        // keep the last repetition, or nothing with aggregates only).
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) seconds[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ratio = seconds["BM_Checkpoint/iterations:30"] / seconds["BM_Encode/iterations:30"];
    std::printf("checkpoint/encode: %.2f (goal: at most 3)\n", ratio);
    return ratio <= 3.0 ? 0 : 1;
}

// A 64 KiB reply as 16,384 four-byte deltas through the assistant
// coordinator, against the same events through a bare AsyncStream read by a
// loop that appends each delta to a string, in the same run.
//
// The coordinator runs over the real request router and in-memory
// conversation store, whose writes during the measured reply are acknowledged
// at once without being stored (the store would measure the whole
// conversation at each checkpoint), with 200 other finished
// requests in memory and one observer reading every snapshot it is offered.
// Both sides get their events from the bench thread in three rounds (the
// first 1,000, the middle 14,384, the last 1,000); a round ends when its last
// delta is seen: by the observer in a snapshot, or by the bare loop. Both
// producers keep a copy of every event they send, as the scripted provider
// does.
//
// The program prints per-event costs, coordinator/raw (goal: at most 20) and
// the coordinator's last 1,000 events against its first 1,000 (goal: at most
// 1.5) as the median of every iteration's own ratio over three repetitions of
// ten, and exits non-zero when a goal is missed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"
#include "support/assistant/ForwardingAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::policytest;
using nimbra::testing::ScriptedAssistantProvider;
using nimbra::testing::ScriptedStreamCall;
using nimbra::testing::StreamScript;
namespace asio = boost::asio;
using Stopwatch = std::chrono::steady_clock;

constexpr std::size_t deltaCount = 16'384;
constexpr std::size_t roundEvents = 1'000;
constexpr std::size_t otherRecords = 200;
const std::string deltaText = "abcd";

// The three rounds: first 1,000, the middle, the last 1,000.
constexpr std::size_t roundSizes[3] = {roundEvents, deltaCount - 2 * roundEvents, roundEvents};

// Nanoseconds of each round, summed over the iterations, and each
// iteration's first and last window (events 1–1,000 and 15,385–16,384) on
// their own: a ratio of sums swung from 1.1 to 1.9 between runs of one build,
// one slow window moving it. The growth figure is the median of the
// iterations' own ratios, over every iteration of every repetition.
struct Rounds {
    double nanoseconds[3] = {0, 0, 0};
    std::size_t samples = 0; // iterations (or runs) summed in
    std::vector<double> firstWindows; // nanoseconds per iteration
    std::vector<double> lastWindows;  // nanoseconds per iteration
    void add(std::size_t round, Stopwatch::duration elapsed) {
        const auto ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        nanoseconds[round] += ns;
        if (round == 0) firstWindows.push_back(ns);
        if (round == 2) lastWindows.push_back(ns);
    }
    double perEvent() const {
        return samples == 0 ? 0
                            : (nanoseconds[0] + nanoseconds[1] + nanoseconds[2]) /
                                  static_cast<double>(samples * deltaCount);
    }
    // Adds one run's rounds as one sample, and its windows one by one.
    void addRun(const Rounds& run) {
        for (std::size_t round = 0; round < 3; ++round) nanoseconds[round] += run.nanoseconds[round] / run.samples;
        ++samples;
        firstWindows.insert(firstWindows.end(), run.firstWindows.begin(), run.firstWindows.end());
        lastWindows.insert(lastWindows.end(), run.lastWindows.begin(), run.lastWindows.end());
    }
    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        if (values.size() % 2 == 1) return *middle;
        return (*middle + *std::max_element(values.begin(), middle)) / 2;
    }
    // The median of each iteration's last window against its first.
    double growth() const {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < firstWindows.size() && i < lastWindows.size(); ++i) {
            if (firstWindows[i] > 0) ratios.push_back(lastWindows[i] / firstWindows[i]);
        }
        return median(std::move(ratios));
    }
    // Median nanoseconds per event of the first and the last window.
    double firstWindowPerEvent() const { return median(firstWindows) / static_cast<double>(roundEvents); }
    double lastWindowPerEvent() const { return median(lastWindows) / static_cast<double>(roundEvents); }
    std::size_t windowPairs() const { return std::min(firstWindows.size(), lastWindows.size()); }
};

std::map<std::string, Rounds>& results() {
    static std::map<std::string, Rounds> all;
    return all;
}

// Spins until `reached` holds (the other side runs on its own thread).
template <class Predicate>
void waitUntil(Predicate reached) {
    while (!reached()) std::this_thread::yield();
}

// One thread running an io_context, for the side under measure.
class Loop {
public:
    Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Loop() {
        work_.reset();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    template <class T>
    T await(asio::awaitable<T> operation) {
        std::optional<T> value;
        await(store(std::move(operation), &value));
        return std::move(*value);
    }
    void await(asio::awaitable<void> operation) {
        std::promise<void> promise;
        auto future = promise.get_future();
        asio::co_spawn(io_, std::move(operation), [&promise](std::exception_ptr failure) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value();
            }
        });
        future.get();
    }

private:
    // co_spawn would default-construct a value; some results have no default.
    template <class T>
    static asio::awaitable<void> store(asio::awaitable<T> operation, std::optional<T>* value) {
        value->emplace(co_await std::move(operation));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

StreamScript deltas(std::size_t count) {
    StreamScript script;
    for (std::size_t i = 0; i < count; ++i) script.delta(deltaText);
    return script;
}

// ---- Through the coordinator ----------------------------------------------------------

// The request router, except that while `acknowledgeAtOnce` is set every
// write is claimed, checked and acknowledged without being stored: the
// measured reply's checkpoints cost the coordinator's side only.
class AcknowledgingStore final : public nimbra::testing::ForwardingAssistantRepository {
public:
    explicit AcknowledgingStore(std::shared_ptr<RoutedAssistantRepository> real)
        : ForwardingAssistantRepository(real), real_(std::move(real)) {}

    std::atomic<bool> acknowledgeAtOnce{false};

    asio::awaitable<AssistantRequestRecord> executeAssistantWrite(std::shared_ptr<AssistantStoreOperation> operation,
                                                                  CancellationToken token) override {
        if (!acknowledgeAtOnce.load()) co_return co_await real_->executeAssistantWrite(std::move(operation), token);
        const std::shared_ptr<AssistantStoreWriteReceipt> receipt = operation->claimWrite(*real_->workGate());
        struct Finish {
            std::shared_ptr<AssistantStoreWriteReceipt> receipt;
            ~Finish() { receipt->finish(); }
        } finish{receipt};
        receipt->validate();
        co_return receipt->acknowledge();
    }

private:
    std::shared_ptr<RoutedAssistantRepository> real_;
};

struct CoordinatorSide {
    ManualClock clock{Date{800'100'000}};
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    Loop loop;
    std::shared_ptr<InMemoryConversationRepository> conversations =
        InMemoryConversationRepository::make(loop.executor(), gate, &clock);
    std::shared_ptr<ScriptedAssistantProvider> provider = std::make_shared<ScriptedAssistantProvider>(gate);
    std::shared_ptr<AcknowledgingStore> store = std::make_shared<AcknowledgingStore>(
        RoutedAssistantRepository::make(loop.executor(), nullptr, conversations, gate));
    std::shared_ptr<AssistantCoordinator> coordinator = AssistantCoordinator::make(
        loop.executor(), store, provider,
        SessionClock(std::shared_ptr<const Clock>(&clock, [](const Clock*) {})), gate, std::nullopt, nullptr);
    // The other records fill conversations of 50 questions each (the store
    // keeps at most 50 conversations of at most 100 requests). Each measured
    // reply goes to the next of 40 more, so that the store's own cost of a
    // write (it measures the whole conversation) stays that of a short chat.
    std::vector<ConversationBuilder> chats;
    std::vector<ConversationBuilder> measuredChats;
    std::size_t replies = 0;
    static constexpr std::size_t measuredChatCount = 40;

    // Ends the observer before the loop stops: a parked read is work of the loop.
    CancellationToken stopObserving;
    std::promise<void> observerEnded;

    // The length of the watched request's text in the newest snapshot the
    // observer read, and whether it has ended.
    std::atomic<std::size_t> observedBytes{0};
    std::atomic<bool> observedEnd{false};
    std::mutex watchedMutex;
    std::optional<AssistantRequestIdentity> watched; // guarded by watchedMutex

    CoordinatorSide() {
        loop.await(discard(coordinator->initialize()));
        for (std::uint8_t i = 1; i <= otherRecords / 50; ++i) chats.emplace_back(i);
        for (ConversationBuilder& chat : chats) {
            loop.await(discard(conversations->createConversation(chat.snapshot().conversation, CancellationToken())));
        }
        for (std::size_t i = 0; i < otherRecords; ++i) {
            ConversationBuilder& chat = chats[i / 50];
            const AssistantRequestIdentity identity =
                ask(chat, StreamScript().started().delta("An earlier answer.").completed());
            waitUntilIdle(identity);
            chat.snapshot() = *loop.await(conversations->loadConversation(chat.snapshot().conversation.id, {}));
        }
        asio::co_spawn(loop.executor(), observe(coordinator, this),
                       [this](std::exception_ptr) { observerEnded.set_value(); });
    }

    ~CoordinatorSide() {
        stopObserving.cancel();
        observerEnded.get_future().wait();
    }

    void waitUntilIdle(const AssistantRequestIdentity& identity) {
        waitUntil([&] { return !loop.await(coordinator->snapshot()).activeRequestIDs.contains(identity); });
    }

    template <class T>
    static asio::awaitable<void> discard(asio::awaitable<T> operation) {
        (void)co_await std::move(operation);
    }

    // The next question of `chat`, without its history, answered by `script`.
    AssistantRequestIdentity ask(ConversationBuilder& chat, StreamScript script) {
        const AssistantRequestRecord record = chat.firstAttempt("What was decided?", false);
        provider->scriptStream(record.identity(), std::move(script));
        return loop.await(coordinator->submit(AssistantContextAssembly::make(record.context()), record.configuration(),
                                              std::nullopt, std::nullopt));
    }

    static asio::awaitable<void> observe(std::shared_ptr<AssistantCoordinator> coordinator, CoordinatorSide* side) {
        AssistantCoordinatorUpdates updates = co_await coordinator->updates();
        while (std::optional<AssistantCoordinatorSnapshot> snapshot = co_await updates.next(side->stopObserving)) {
            std::optional<AssistantRequestIdentity> watched;
            {
                std::lock_guard lock(side->watchedMutex);
                watched = side->watched;
            }
            if (!watched) continue;
            for (const auto& record : snapshot->records) {
                if (record->identity() != *watched) continue;
                side->observedBytes.store(record->outputText.size(), std::memory_order_release);
                if (record->state == AssistantRequestState::completed) {
                    side->observedEnd.store(true, std::memory_order_release);
                }
                break;
            }
        }
    }

    void reply(Rounds& rounds) {
        observedBytes.store(0);
        observedEnd.store(false);
        if (measuredChats.size() < measuredChatCount) {
            measuredChats.emplace_back(static_cast<std::uint8_t>(0x80 + measuredChats.size()));
            loop.await(discard(
                conversations->createConversation(measuredChats.back().snapshot().conversation, CancellationToken())));
        }
        ConversationBuilder& chat = measuredChats[replies++ % measuredChatCount];
        const AssistantRequestIdentity identity = ask(chat, StreamScript().started().stayOpen());
        {
            std::lock_guard lock(watchedMutex);
            watched = identity;
        }
        std::shared_ptr<ScriptedStreamCall> call;
        waitUntil([&] {
            call = provider->lastStreamCall(identity);
            return call && call->handedOut();
        });
        // Created and submitted in the store; what follows is acknowledged at once.
        store->acknowledgeAtOnce.store(true);
        std::size_t sent = 0;
        for (std::size_t round = 0; round < 3; ++round) {
            StreamScript script = deltas(roundSizes[round]);
            script.stayOpen(); // the completion follows the last round
            sent += roundSizes[round];
            const std::size_t expected = sent * deltaText.size();
            const auto started = Stopwatch::now();
            call->run(std::move(script));
            waitUntil([&] { return observedBytes.load(std::memory_order_acquire) >= expected; });
            rounds.add(round, Stopwatch::now() - started);
        }
        call->run(StreamScript().completed());
        waitUntil([&] { return observedEnd.load(std::memory_order_acquire); });
        waitUntilIdle(identity);
        store->acknowledgeAtOnce.store(false);
        // The store catches up with the answer, so that the chat takes its next question.
        const std::optional<AssistantRequestRecord> stored = loop.await(conversations->loadAssistantRequest(identity, {}));
        for (const auto& shown : loop.await(coordinator->snapshot()).records) {
            if (shown->identity() != identity) continue;
            AssistantRequestRecord answer = *shown;
            answer.revision = stored->revision + 1;
            loop.await(conversations->saveAssistantRequest(answer, stored->revision, {}));
        }
        chat.snapshot() = *loop.await(conversations->loadConversation(chat.snapshot().conversation.id, {}));
    }
};

void BM_Coordinator(benchmark::State& state) {
    CoordinatorSide side;
    Rounds rounds;
    for (auto _ : state) {
        const auto started = Stopwatch::now();
        side.reply(rounds);
        state.SetIterationTime(std::chrono::duration<double>(Stopwatch::now() - started).count());
        ++rounds.samples;
    }
    state.counters["ns/event"] = rounds.perEvent();
    state.counters["last/first"] = rounds.growth();
    results()["coordinator"].addRun(rounds);
}
BENCHMARK(BM_Coordinator)->Iterations(10)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Through a bare stream --------------------------------------------------------------

void BM_RawStream(benchmark::State& state) {
    Loop loop;
    Rounds rounds;
    for (auto _ : state) {
        auto [events, continuation] = AssistantProviderEventStream::make();
        std::atomic<std::size_t> appended{0};
        std::atomic<bool> ended{false};
        auto read = [](AssistantProviderEventStream stream, std::atomic<std::size_t>* appended,
                       std::atomic<bool>* ended) -> asio::awaitable<void> {
            std::string text;
            while (std::optional<AssistantProviderEvent> event = co_await stream.next()) {
                if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event->value)) {
                    text += delta->text;
                    appended->store(text.size(), std::memory_order_release);
                }
            }
            ended->store(true, std::memory_order_release);
        };
        asio::co_spawn(loop.executor(), read(std::move(events), &appended, &ended), asio::detached);

        std::mutex sentMutex;
        std::vector<AssistantProviderEvent> sent;
        std::int64_t sequence = 0;
        auto send = [&](AssistantProviderEvent event) {
            {
                std::lock_guard lock(sentMutex);
                sent.push_back(event);
            }
            (void)continuation.yield(std::move(event));
        };
        const auto iterationStarted = Stopwatch::now();
        std::size_t total = 0;
        for (std::size_t round = 0; round < 3; ++round) {
            total += roundSizes[round];
            const std::size_t expected = total * deltaText.size();
            const auto started = Stopwatch::now();
            for (std::size_t i = 0; i < roundSizes[round]; ++i) {
                send(AssistantProviderEvent{AssistantProviderEvent::Delta{deltaText, sequence++}});
            }
            waitUntil([&] { return appended.load(std::memory_order_acquire) >= expected; });
            rounds.add(round, Stopwatch::now() - started);
        }
        continuation.finish();
        waitUntil([&] { return ended.load(std::memory_order_acquire); });
        state.SetIterationTime(std::chrono::duration<double>(Stopwatch::now() - iterationStarted).count());
        ++rounds.samples;
    }
    state.counters["ns/event"] = rounds.perEvent();
    state.counters["last/first"] = rounds.growth();
    results()["raw"].addRun(rounds);
}
BENCHMARK(BM_RawStream)->Iterations(10)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto& all = results();
    if (!all.contains("coordinator") || !all.contains("raw")) return 0; // filtered out
    const double coordinator = all["coordinator"].perEvent();
    const double raw = all["raw"].perEvent();
    const double ratio = raw > 0 ? coordinator / raw : 0;
    const double growth = all["coordinator"].growth();
    std::printf("coordinator %.0f ns/event, bare stream %.0f ns/event: %.2fx (goal <= 20)\n", coordinator, raw, ratio);
    const Rounds& measured = all["coordinator"];
    std::printf("coordinator's events 15,385-16,384 against 1-1,000: median of %zu iterations %.2f "
                "(%.0f against %.0f ns/event, medians; goal <= 1.5); bare stream's: %.2f\n",
                measured.windowPairs(), growth, measured.lastWindowPerEvent(), measured.firstWindowPerEvent(),
                all["raw"].growth());
    return ratio <= 20.0 && growth <= 1.5 ? 0 : 1;
}

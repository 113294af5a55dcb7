// How a request's record reaches the store while its answer streams, and how
// it ends: each provider script's final state, failure code and stored
// record; when a streaming checkpoint is written (growth and time
// thresholds, newest record wins, one write at a time, spaced writes under a
// rollout profile on the manual clock); the discard before the final write;
// the size cap; and adoption of only what the store confirmed.

#include "application/assistant/AssistantCoordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/assistant/AssistantCoordinatorFixture.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "support/assistant/ForwardingAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace checkpointtest {

using nimbra::testing::ReadinessScript;
using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;
using nimbra::testing::providerFailure;
using Mode = AssistantStoreWriteMode::Kind;

// One admitted write as it reached the store.
struct SeenWrite {
    AssistantRequestRecord record;
    AssistantStoreWriteMode mode;
    std::uint64_t startMicroseconds; // host time of the manual clock when it arrived
};

// The real request router, watched: every admitted write is recorded as it
// arrives, may be held there before it goes on, and may meet a faulty store
// (one that answers with another record than it stored, or answers without
// confirming the write). Everything else goes straight to the router.
class WatchedAssistantStore final : public nimbra::testing::ForwardingAssistantRepository {
public:
    enum class Fault { none, answersAnotherRecord, answersUnconfirmed };
    using Rule = std::function<bool(const SeenWrite&)>;

    WatchedAssistantStore(std::shared_ptr<RoutedAssistantRepository> inner, SessionClock clock)
        : ForwardingAssistantRepository(inner), inner_(std::move(inner)), clock_(std::move(clock)) {}

    // Writes the rule picks wait at `hold` until it is released.
    void holdWrites(Rule rule, std::shared_ptr<ScriptedHold> hold) {
        std::lock_guard lock(mutex_);
        holdRule_ = std::move(rule);
        hold_ = std::move(hold);
    }
    // The first write the rule picks meets `fault`.
    void injectFault(Rule rule, Fault fault) {
        std::lock_guard lock(mutex_);
        faultRule_ = std::move(rule);
        fault_ = fault;
    }

    std::vector<SeenWrite> writes(const AssistantRequestIdentity& identity) const {
        std::lock_guard lock(mutex_);
        std::vector<SeenWrite> result;
        for (const SeenWrite& write : writes_) {
            if (write.record.identity() == identity) result.push_back(write);
        }
        return result;
    }
    // The most writes of one request that were in the store at one time.
    std::size_t mostWritesAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }


    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(std::shared_ptr<AssistantStoreOperation> operation,
                                                                         CancellationToken cancellation) override {
        const auto* payload = std::get_if<AssistantWritePayload>(&operation->payload());
        const auto* request = payload ? std::get_if<AssistantWritePayload::Request>(&payload->value) : nullptr;
        if (request == nullptr) co_return co_await inner_->executeAssistantWrite(operation, std::move(cancellation));
        const SeenWrite seen{request->record, request->mode, clock_.monotonicMicroseconds()};
        const AssistantRequestIdentity identity = seen.record.identity();
        std::shared_ptr<ScriptedHold> hold;
        Fault fault = Fault::none;
        {
            std::lock_guard lock(mutex_);
            writes_.push_back(seen);
            const std::size_t atOnce = ++inStore_[identity];
            mostAtOnce_ = std::max(mostAtOnce_, atOnce);
            if (holdRule_ && holdRule_(seen)) hold = hold_;
            if (faultRule_ && faultRule_(seen)) {
                fault = fault_;
                faultRule_ = nullptr;
            }
        }
        std::optional<AssistantRequestRecord> stored;
        std::exception_ptr failure;
        try {
            if (hold) co_await hold->wait(CancellationToken{});
            if (fault == Fault::answersUnconfirmed) {
                // Claimed and never acknowledged: the store says nothing of
                // what became of the write.
                operation->claimWrite(*inner_->workGate())->finish();
                stored = seen.record;
            } else {
                stored = co_await inner_->executeAssistantWrite(operation, std::move(cancellation));
                if (fault == Fault::answersAnotherRecord) stored->updatedAt = stored->updatedAt.addingSeconds(1);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            --inStore_[identity];
        }
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*stored);
    }


private:
    const std::shared_ptr<RoutedAssistantRepository> inner_;
    const SessionClock clock_;
    mutable std::mutex mutex_;
    std::vector<SeenWrite> writes_;                                   // guarded by mutex_
    std::unordered_map<AssistantRequestIdentity, std::size_t> inStore_; // guarded by mutex_
    std::size_t mostAtOnce_ = 0;                                      // guarded by mutex_
    Rule holdRule_;                                                   // guarded by mutex_
    std::shared_ptr<ScriptedHold> hold_;                              // guarded by mutex_
    Rule faultRule_;                                                  // guarded by mutex_
    Fault fault_ = Fault::none;                                       // guarded by mutex_
};

bool isStreamingWrite(const SeenWrite& write) {
    return write.mode.kind == Mode::checkpoint && write.record.state == AssistantRequestState::streaming;
}

std::vector<SeenWrite> streamingWrites(const std::vector<SeenWrite>& writes) {
    std::vector<SeenWrite> result;
    for (const SeenWrite& write : writes) {
        if (isStreamingWrite(write)) result.push_back(write);
    }
    return result;
}

template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class AssistantCoordinatorCheckpointTest : public AssistantCoordinatorTest {
protected:
    virtual std::optional<ManagedNativeOptimizationProfile> profile() const { return std::nullopt; }

    // The fixture's coordinator, over the watched router.
    void SetUp() override {
        const SessionClock clock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {}));
        store_ = std::make_shared<WatchedAssistantStore>(
            RoutedAssistantRepository::make(executor(), nullptr, conversations_, gate_), clock);
        coordinator_ = AssistantCoordinator::make(executor(), store_, provider_, clock, gate_, profile(), nullptr);
        run(coordinator_->initialize());
        startUpWrites_ = gate_->snapshot().unresolvedWrites;
        open(chat_);
    }

    std::uint64_t shownRevision(const AssistantRequestIdentity& identity) { return shown(identity).revision; }
    bool waitForShownRevision(const AssistantRequestIdentity& identity, std::uint64_t revision) {
        return eventually([&] { return shownRevision(identity) == revision; });
    }

    std::shared_ptr<WatchedAssistantStore> store_;
};

// ---- How a stream ends ---------------------------------------------------------------------

// Every script pauses where the row's writes must land before it goes on,
// so the number of writes, and with it the stored revision, is fixed. The
// record is created at revision 0, moved to submitted (1), checkpointed once
// streaming (2) and ended by one more write.
TEST_F(AssistantCoordinatorCheckpointTest, EachStreamEndsWithItsStateCodeAndStoredRecord) {
    using Holds = std::vector<std::shared_ptr<ScriptedHold>>;
    struct Case {
        const char* why;
        std::function<StreamScript(const Holds&)> script;
        std::vector<std::uint64_t> landed; // revision shown before each pause is released
        AssistantRequestState state;
        std::optional<AssistantFailureCode> code;
        bool outcomeUnknown;
        std::uint64_t storedRevision;
        std::string storedText;
        std::optional<ReadinessScript> readiness{};
    };
    const std::string longestID(256, 'r');
    const std::string fullDelta(16'384, 'x');
    std::vector<Case> cases;
    cases.push_back({"completed answer",
                     [](const Holds& h) { return StreamScript().started().pause(h[0]).delta("Hel").delta("lo.").completed(); },
                     {2}, AssistantRequestState::completed, std::nullopt, false, 3, "Hello."});
    cases.push_back({"usage without an input count",
                     [](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta("Yes.").completed(AssistantUsage{std::nullopt, 12});
                     },
                     {2}, AssistantRequestState::completed, std::nullopt, false, 3, "Yes."});
    cases.push_back({"negative input count",
                     [](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta("Yes.").completed(AssistantUsage{-1, 12});
                     },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::invalidResponse, true, 3, "Yes."});
    cases.push_back({"blank answer",
                     [](const Holds& h) { return StreamScript().started().pause(h[0]).delta(" \n ").completed(); },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::invalidResponse, true, 3, " \n "});
    cases.push_back({"early end after a delta",
                     [](const Holds& h) { return StreamScript().started().pause(h[0]).delta("a"); },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::incompleteStream, true, 3, "a"});
    cases.push_back({"early end before any event", [](const Holds&) { return StreamScript(); }, {},
                     AssistantRequestState::failed, AssistantFailureCode::incompleteStream, true, 2, ""});
    cases.push_back({"failure as the first event",
                     [](const Holds&) { return StreamScript().failed(AssistantFailureCode::rateLimited); }, {},
                     AssistantRequestState::failed, AssistantFailureCode::rateLimited, true, 2, ""});
    cases.push_back({"failure after some output",
                     [](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta("part").failed(AssistantFailureCode::network);
                     },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::network, true, 3, "part"});
    cases.push_back({"failure out of sequence",
                     [](const Holds& h) {
                         return StreamScript().started().pause(h[0]).event(AssistantProviderEvent{
                             AssistantProviderEvent::Failed{AssistantFailureCode::network, 5}});
                     },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::invalidResponse, true, 3, ""});
    cases.push_back({"delta before the start", [](const Holds&) { return StreamScript().delta("a").completed(); }, {},
                     AssistantRequestState::failed, AssistantFailureCode::invalidResponse, true, 2, ""});
    cases.push_back({"started twice",
                     [](const Holds& h) { return StreamScript().started().pause(h[0]).started("again"); },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::invalidResponse, true, 3, ""});
    cases.push_back({"empty response id", [](const Holds&) { return StreamScript().started(""); }, {},
                     AssistantRequestState::failed, AssistantFailureCode::invalidResponse, true, 2, ""});
    cases.push_back({"response id of 257 bytes",
                     [&](const Holds&) { return StreamScript().started(longestID + "r"); }, {},
                     AssistantRequestState::failed, AssistantFailureCode::invalidResponse, true, 2, ""});
    cases.push_back({"response id of 256 bytes",
                     [&](const Holds& h) { return StreamScript().started(longestID).pause(h[0]).delta("ok").completed(); },
                     {2}, AssistantRequestState::completed, std::nullopt, false, 3, "ok"});
    // A delta of more than 1,023 bytes is checkpointed at once.
    cases.push_back({"delta of 16,384 bytes",
                     [&](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta(fullDelta).pause(h[1]).completed();
                     },
                     {2, 3}, AssistantRequestState::completed, std::nullopt, false, 4, fullDelta});
    cases.push_back({"delta of 16,385 bytes",
                     [&](const Holds& h) { return StreamScript().started().pause(h[0]).delta(fullDelta + "x"); },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::outputLimit, true, 3, ""});
    cases.push_back({"output of 65,536 bytes",
                     [&](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta(fullDelta).pause(h[1]).delta(fullDelta)
                             .pause(h[2]).delta(fullDelta).pause(h[3]).delta(fullDelta).pause(h[4]).completed();
                     },
                     {2, 3, 4, 5, 6}, AssistantRequestState::completed, std::nullopt, false, 7,
                     fullDelta + fullDelta + fullDelta + fullDelta});
    cases.push_back({"output of 65,537 bytes",
                     [&](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta(fullDelta).pause(h[1]).delta(fullDelta)
                             .pause(h[2]).delta(fullDelta).pause(h[3]).delta(fullDelta).pause(h[4]).delta("y");
                     },
                     {2, 3, 4, 5, 6}, AssistantRequestState::failed, AssistantFailureCode::outputLimit, true, 7,
                     fullDelta + fullDelta + fullDelta + fullDelta});
    cases.push_back({"stream broken by a provider failure",
                     [](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta("a").finishWith(
                             providerFailure(AssistantFailureCode::network));
                     },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::network, true, 3, "a"});
    cases.push_back({"stream broken by another error",
                     [](const Holds& h) {
                         return StreamScript().started().pause(h[0]).delta("a").finishWith(
                             std::make_exception_ptr(std::runtime_error("connection reset")));
                     },
                     {2}, AssistantRequestState::failed, AssistantFailureCode::storage, true, 3, "a"});
    cases.push_back({"provider refuses before streaming",
                     [](const Holds&) {
                         return StreamScript().throwFirst(providerFailure(AssistantFailureCode::credentialUnavailable));
                     },
                     {}, AssistantRequestState::failed, AssistantFailureCode::credentialUnavailable, true, 2, ""});
    // Refused before anything was sent: created, then ended.
    cases.push_back({"provider not configured", [](const Holds&) { return StreamScript(); }, {},
                     AssistantRequestState::failed, AssistantFailureCode::notConfigured, false, 1, "",
                     ReadinessScript{AssistantProviderReadiness::notConfigured}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Holds holds;
        for (std::size_t i = 0; i < c.landed.size(); ++i) holds.push_back(std::make_shared<ScriptedHold>());
        // A provider that is not ready is never asked to stream.
        if (c.readiness) {
            provider_->scriptReadiness(*c.readiness);
        } else {
            provider_->scriptStream(c.script(holds));
        }
        const AssistantRequestIdentity identity = ask(c.why);
        for (std::size_t i = 0; i < holds.size(); ++i) {
            EXPECT_TRUE(waitForShownRevision(identity, c.landed[i])) << "before pause " << i;
            holds[i]->release();
        }
        ASSERT_TRUE(waitUntilIdle(identity));
        const AssistantRequestRecord record = shown(identity);
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.failureCode, c.code);
        EXPECT_EQ(record.outcomeUnknown, c.outcomeUnknown);
        const auto stored = storedRecord(identity);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->revision, c.storedRevision);
        EXPECT_EQ(stored->outputText, c.storedText);
        // What is shown is what is stored.
        EXPECT_EQ(*stored, record);
        follow(chat_);
        expectGateQuiet();
    }
    EXPECT_EQ(store_->mostWritesAtOnce(), 1u);
}

// ---- When a streaming checkpoint is written ------------------------------------------------

// Without a rollout profile a delta queues a checkpoint only after more than
// 1,023 new bytes or at least 250,000 µs since the last one was queued.
TEST_F(AssistantCoordinatorCheckpointTest, ADeltaIsCheckpointedPastTheGrowthOrTimeThreshold) {
    struct Case {
        std::size_t bytes;
        std::int64_t microseconds; // clock advance between the start and the delta
        bool written;
    };
    const std::vector<Case> cases{
        {1'023, 0, false},
        {1'024, 0, true},
        {1, 249'999, false},
        {1, 250'000, true},
        {1'023, 249'999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes after " << c.microseconds << " µs");
        auto afterStart = std::make_shared<ScriptedHold>();
        auto afterDelta = std::make_shared<ScriptedHold>();
        const std::string delta(c.bytes, 'a');
        provider_->scriptStream(
            StreamScript().started().pause(afterStart).delta(delta).pause(afterDelta).completed());
        const AssistantRequestIdentity identity = ask("Threshold?");
        // The start's checkpoint has landed and its writer stopped.
        ASSERT_TRUE(waitForShownRevision(identity, 2));
        clock_.advance(std::chrono::microseconds(c.microseconds));
        afterStart->release();
        ASSERT_TRUE(eventually([&] { return shown(identity).outputText == delta; }));
        // A queued write reaches the store in the writer's first turn on the
        // coordinator, which comes before this read.
        (void)run(coordinator_->snapshot());
        const std::vector<SeenWrite> writes = streamingWrites(store_->writes(identity));
        ASSERT_EQ(writes.size(), c.written ? 2u : 1u);
        if (c.written) {
            EXPECT_EQ(writes[1].record.outputText, delta);
            EXPECT_TRUE(waitForShownRevision(identity, 3));
        }
        afterDelta->release();
        ASSERT_TRUE(waitUntilIdle(identity));
        EXPECT_EQ(shown(identity).state, AssistantRequestState::completed);
        EXPECT_EQ(storedRecord(identity)->revision, c.written ? 4u : 3u);
        follow(chat_);
        expectGateQuiet();
    }
}

// Records queued while a write is in the store are not written one by one:
// once the write is confirmed only the newest goes, and a request never has
// two writes in the store.
TEST_F(AssistantCoordinatorCheckpointTest, TheNewestQueuedRecordIsWrittenOnceTheStoreAnswers) {
    auto inStore = std::make_shared<ScriptedHold>();
    store_->holdWrites(isStreamingWrite, inStore);
    auto afterStart = std::make_shared<ScriptedHold>();
    auto beforeEnd = std::make_shared<ScriptedHold>();
    provider_->scriptStream(
        StreamScript().started().pause(afterStart).delta("a").delta("b").delta("c").pause(beforeEnd).completed());
    const AssistantRequestIdentity identity = ask("Newest?");
    ASSERT_TRUE(eventually([&] { return inStore->waitingCount() == 1; }));
    afterStart->release();
    ASSERT_TRUE(eventually([&] { return shown(identity).outputText == "abc"; }));
    EXPECT_EQ(streamingWrites(store_->writes(identity)).size(), 1u);
    auto nextInStore = std::make_shared<ScriptedHold>();
    store_->holdWrites(isStreamingWrite, nextInStore);
    inStore->release();

    // The start's write is adopted while the record has grown since: only
    // its revision and date follow the store. Then "abc" goes; "a" and "ab"
    // never do.
    ASSERT_TRUE(eventually([&] { return nextInStore->waitingCount() == 1; }));
    const AssistantRequestRecord grown = shown(identity);
    const SeenWrite startWrite = streamingWrites(store_->writes(identity))[0];
    EXPECT_EQ(grown.revision, 2u);
    EXPECT_EQ(grown.updatedAt, startWrite.record.updatedAt);
    EXPECT_EQ(grown.outputText, "abc");
    EXPECT_EQ(grown.state, AssistantRequestState::streaming);
    nextInStore->release();
    ASSERT_TRUE(waitForShownRevision(identity, 3));
    const std::vector<SeenWrite> writes = streamingWrites(store_->writes(identity));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].record.outputText, "");
    EXPECT_EQ(writes[0].mode, AssistantStoreWriteMode::checkpoint(1));
    EXPECT_EQ(writes[1].record.outputText, "abc");
    EXPECT_EQ(writes[1].mode, AssistantStoreWriteMode::checkpoint(2));
    EXPECT_EQ(storedRecord(identity)->outputText, "abc");

    beforeEnd->release();
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(storedRecord(identity)->revision, 4u);
    EXPECT_EQ(store_->mostWritesAtOnce(), 1u);
    expectGateQuiet();
}

// A reply that completes while a streaming write is in the store: the record
// still queued is dropped, the write under way is awaited and adopted, and
// the final write expects its revision.
TEST_F(AssistantCoordinatorCheckpointTest, TheFinalWriteWaitsForTheWriteUnderWayAndDropsTheQueue) {
    auto inStore = std::make_shared<ScriptedHold>();
    store_->holdWrites(isStreamingWrite, inStore);
    auto afterStart = std::make_shared<ScriptedHold>();
    provider_->scriptStream(StreamScript().started().pause(afterStart).delta("a").delta("b").completed());
    const AssistantRequestIdentity identity = ask("Drain?");
    ASSERT_TRUE(eventually([&] { return inStore->waitingCount() == 1; }));
    const std::uint64_t published = run(coordinator_->snapshot()).revision;
    afterStart->release();
    // Two deltas and the completion, each published; then the flight waits
    // for the write in the store.
    ASSERT_TRUE(eventually([&] { return run(coordinator_->snapshot()).revision == published + 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(store_->writes(identity).size(), 3u) << "nothing more while the write is in the store";
    inStore->release();

    ASSERT_TRUE(waitUntilIdle(identity));
    const std::vector<SeenWrite> writes = store_->writes(identity);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].mode.kind, Mode::create);
    EXPECT_EQ(writes[1].record.state, AssistantRequestState::submitted);
    EXPECT_EQ(writes[2].record.outputText, "");
    EXPECT_EQ(writes[3].record.state, AssistantRequestState::completed);
    EXPECT_EQ(writes[3].mode, AssistantStoreWriteMode::checkpoint(2));
    EXPECT_EQ(writes[3].record.outputText, "ab");
    EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(shown(identity)));
    EXPECT_EQ(shown(identity).revision, 3u);
    expectGateQuiet();
}

// ---- The size cap ---------------------------------------------------------------------------

// A streaming record is written up to a canonical encoding of 262,144 bytes.
// Escaped control characters make a reply within the output limit encode
// past it; one byte more than the cap fails the request, and what the store
// already holds stays.
TEST_F(AssistantCoordinatorCheckpointTest, AStreamingRecordIsWrittenUpToTheSizeCap) {
    constexpr std::size_t cap = 262'144;
    const std::string escaped(16'384, '\x01');
    for (const std::size_t over : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(::testing::Message() << "cap + " << over);
        std::vector<std::shared_ptr<ScriptedHold>> holds;
        for (int i = 0; i < 3; ++i) holds.push_back(std::make_shared<ScriptedHold>());
        provider_->scriptStream(StreamScript()
                                    .started()
                                    .pause(holds[0])
                                    .delta(escaped)
                                    .pause(holds[1])
                                    .delta(escaped)
                                    .pause(holds[2])
                                    .stayOpen());
        const AssistantRequestIdentity identity = ask("Escapes?");
        for (std::uint64_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(waitForShownRevision(identity, 2 + i));
            holds[i]->release();
        }
        // The next write will be revision 5, dated now; size the last delta
        // so that its encoding is exactly the cap (plus `over`).
        AssistantRequestRecord next = shown(identity);
        next.revision = 5;
        next.updatedAt = clock_.now();
        const std::size_t base = AssistantRecordPolicy::encode(next).size();
        next.outputText += '\x01';
        const std::size_t perEscape = AssistantRecordPolicy::encode(next).size() - base;
        ASSERT_GT(perEscape, 1u);
        const std::size_t missing = cap + over - base;
        std::string last(missing / perEscape, '\x01');
        last.append(missing % perEscape, 'a');
        ASSERT_GT(last.size(), 1'023u);
        ASSERT_LE(last.size(), 16'384u);
        const auto call = provider_->lastStreamCall(identity);
        ASSERT_NE(call, nullptr);
        call->run(StreamScript().delta(last));

        if (over == 0) {
            ASSERT_TRUE(waitForShownRevision(identity, 5));
            const auto stored = storedRecord(identity);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(AssistantRecordPolicy::encode(*stored).size(), cap);
            EXPECT_EQ(stored->outputText, escaped + escaped + last);
            run(coordinator_->cancel(identity));
        } else {
            ASSERT_TRUE(waitUntilIdle(identity));
            const AssistantRequestRecord record = shown(identity);
            EXPECT_EQ(record.state, AssistantRequestState::failed);
            EXPECT_EQ(record.failureCode, std::optional<AssistantFailureCode>(AssistantFailureCode::storage));
            // The store keeps the last record that fitted.
            const auto stored = storedRecord(identity);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->revision, 4u);
            EXPECT_EQ(stored->outputText, escaped + escaped);
            EXPECT_EQ(streamingWrites(store_->writes(identity)).size(), 3u) << "the oversized record never went";
        }
        ASSERT_TRUE(waitUntilIdle(identity));
        follow(chat_);
        expectGateQuiet();
    }
}

// ---- Adoption ----------------------------------------------------------------------------------

// A streaming write counts only when the store confirmed it and answered
// with exactly the record written; otherwise the request fails and its
// revision stays where the coordinator last knew the store.
TEST_F(AssistantCoordinatorCheckpointTest, OnlyAConfirmedWriteOfTheSameRecordIsAdopted) {
    using Fault = WatchedAssistantStore::Fault;
    struct Case {
        const char* why;
        Fault fault;
        AssistantRequestState state;
        std::optional<AssistantFailureCode> code;
        std::uint64_t shownRevision;
        std::uint64_t storedRevision;
        AssistantRequestState storedState;
        bool unsaved; // the ending could not be stored either
        // The state of the record whose write stays without an outcome.
        std::optional<AssistantRequestState> unresolved;
    };
    const std::vector<Case> cases{
        {"the store answers with the record written", Fault::none, AssistantRequestState::completed, std::nullopt, 3,
         3, AssistantRequestState::completed, false, std::nullopt},
        // Stored at revision 2 but never adopted: the ending's write, at
        // revision 1, is refused by the store and stays for the user to
        // repair.
        {"the store answers with another record", Fault::answersAnotherRecord, AssistantRequestState::failed,
         AssistantFailureCode::storage, 1, 2, AssistantRequestState::streaming, true, AssistantRequestState::failed},
        // Not known to be stored: the ending is written over revision 1,
        // and the streaming write stays without an outcome.
        {"the store answers without confirming", Fault::answersUnconfirmed, AssistantRequestState::failed,
         AssistantFailureCode::storage, 2, 2, AssistantRequestState::failed, false, AssistantRequestState::streaming},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        store_->injectFault(isStreamingWrite, c.fault);
        auto afterStart = std::make_shared<ScriptedHold>();
        provider_->scriptStream(StreamScript().started().pause(afterStart).delta("ok").completed());
        const AssistantRequestIdentity identity = ask(c.why);
        if (c.fault == Fault::none) {
            ASSERT_TRUE(waitForShownRevision(identity, 2));
            afterStart->release();
        }
        // A failed streaming write stops the flight while it waits for the provider.
        ASSERT_TRUE(waitUntilIdle(identity));
        afterStart->release();
        const AssistantCoordinatorSnapshot snapshot = run(coordinator_->snapshot());
        const AssistantRequestRecord record = shown(identity);
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.failureCode, c.code);
        EXPECT_EQ(record.revision, c.shownRevision);
        const auto stored = storedRecord(identity);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->revision, c.storedRevision);
        EXPECT_EQ(stored->state, c.storedState);
        EXPECT_EQ(snapshot.lastError.has_value(), c.unsaved);
        if (!c.unsaved) {
            EXPECT_EQ(*stored, record);
        }
        std::vector<AssistantRequestState> unresolved;
        for (const auto& issue : snapshot.writeIssues) {
            const AssistantRequestRecord* written = issue->record();
            if (written && written->identity() == identity) unresolved.push_back(written->state);
        }
        EXPECT_EQ(unresolved, c.unresolved ? std::vector<AssistantRequestState>{*c.unresolved}
                                           : std::vector<AssistantRequestState>{});
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_EQ(gate.unresolvedWrites.size(), startUpWrites_.size() + unresolved.size());
        startUpWrites_ = gate.unresolvedWrites;
        follow(chat_);
    }
}

// ---- Spaced writes under a rollout profile ---------------------------------------------------

class AssistantCoordinatorSpacedCheckpointTest : public AssistantCoordinatorCheckpointTest {
protected:
    std::optional<ManagedNativeOptimizationProfile> profile() const override {
        return ManagedNativeOptimizationProfile::latencyFlowV1;
    }
};

// Every delta is queued, but streaming writes start at least 1,000,000 µs
// apart, counted from the start of one to the start of the next; the first
// never waits. The wait runs on the session clock, here the manual one.
TEST_F(AssistantCoordinatorSpacedCheckpointTest, StreamingWritesStartASecondApart) {
    ASSERT_TRUE(coordinator_->testingRecordingReliability());
    std::vector<std::shared_ptr<ScriptedHold>> holds;
    for (int i = 0; i < 5; ++i) holds.push_back(std::make_shared<ScriptedHold>());
    provider_->scriptStream(StreamScript()
                                .started()
                                .pause(holds[0])
                                .delta("a")
                                .pause(holds[1])
                                .delta("b")
                                .pause(holds[2])
                                .delta("c")
                                .pause(holds[3])
                                .delta("d")
                                .pause(holds[4])
                                .completed());
    const std::size_t alarms = clock_.pendingAlarmCountForTesting();
    const AssistantRequestIdentity identity = ask("Spaced?");
    auto streaming = [&] { return streamingWrites(store_->writes(identity)); };

    // The first streaming write goes at once.
    ASSERT_TRUE(waitForShownRevision(identity, 2));
    ASSERT_EQ(streaming().size(), 1u);
    const std::uint64_t first = streaming()[0].startMicroseconds;

    // "a" waits for the rest of the second.
    holds[0]->release();
    ASSERT_TRUE(eventually([&] { return clock_.pendingAlarmCountForTesting() == alarms + 1; }));
    clock_.advance(999'999us);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(streaming().size(), 1u) << "999,999 µs after the last start";
    clock_.advance(1us);
    ASSERT_TRUE(waitForShownRevision(identity, 3));
    ASSERT_EQ(streaming().size(), 2u);
    EXPECT_EQ(streaming()[1].record.outputText, "a");
    EXPECT_EQ(streaming()[1].startMicroseconds, first + 1'000'000);

    // "b" is written after a full second too; it stays in the store for
    // 600,000 µs, while "c" is queued.
    auto inStore = std::make_shared<ScriptedHold>();
    store_->holdWrites(isStreamingWrite, inStore);
    holds[1]->release();
    ASSERT_TRUE(eventually([&] { return clock_.pendingAlarmCountForTesting() == alarms + 1; }));
    clock_.advance(1s);
    ASSERT_TRUE(eventually([&] { return inStore->waitingCount() == 1; }));
    const std::uint64_t third = streaming()[2].startMicroseconds;
    EXPECT_EQ(third, first + 2'000'000);
    clock_.advance(600'000us);
    holds[2]->release();
    ASSERT_TRUE(eventually([&] { return shown(identity).outputText == "abc"; }));
    inStore->release();
    // The next start is due a second after the last start, not after its end.
    ASSERT_TRUE(waitForShownRevision(identity, 4));
    ASSERT_TRUE(eventually([&] { return clock_.pendingAlarmCountForTesting() == alarms + 1; }));
    clock_.advance(399'999us);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(streaming().size(), 3u);
    clock_.advance(1us);
    ASSERT_TRUE(waitForShownRevision(identity, 5));
    ASSERT_EQ(streaming().size(), 4u);
    EXPECT_EQ(streaming()[3].record.outputText, "abc");
    EXPECT_EQ(streaming()[3].startMicroseconds, third + 1'000'000);

    // "d" is queued and its write waits; the completion drops it, ends the
    // wait and writes the final record without any time passing.
    holds[3]->release();
    ASSERT_TRUE(eventually([&] { return clock_.pendingAlarmCountForTesting() == alarms + 1; }));
    holds[4]->release();
    ASSERT_TRUE(waitUntilIdle(identity));
    EXPECT_EQ(streaming().size(), 4u);
    const std::vector<SeenWrite> writes = store_->writes(identity);
    EXPECT_EQ(writes.back().record.state, AssistantRequestState::completed);
    EXPECT_EQ(writes.back().record.outputText, "abcd");
    EXPECT_EQ(writes.back().mode, AssistantStoreWriteMode::checkpoint(5));
    EXPECT_EQ(clock_.pendingAlarmCountForTesting(), alarms);
    EXPECT_EQ(storedRecord(identity), std::optional<AssistantRequestRecord>(shown(identity)));
    EXPECT_EQ(store_->mostWritesAtOnce(), 1u);
    expectGateQuiet();
}

} // namespace checkpointtest
} // namespace nimbra::storetest

// The assistant coordinator over the real request router and the real
// in-memory conversation store, with the scripted AI provider: construction,
// start-up recovery, readiness, history and what it publishes.

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"

#include <gtest/gtest.h>

#include "persistence/assistant/AssistantStoreFixture.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace {

using nimbra::testing::ReadinessScript;
using nimbra::testing::ScriptedAssistantProvider;
using nimbra::testing::providerFailure;

// A provider that offers only the plain port: the coordinator may not run
// admitted work through it.
class PlainOnlyProvider final : public AssistantProvider {
public:
    // Answers ready and throws nothing, so a refusal of this provider has to come from the port it
    // lacks and not from its readiness answer.
    boost::asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration,
                                                                 CancellationToken) override {
        co_return AssistantProviderReadiness::ready;
    }
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot, AssistantModelConfiguration,
                                                                CancellationToken) override {
        // With no co_await or co_return in its body this is a plain function, so the failure
        // leaves the call itself and not a later await of the result.
        throw AssistantProviderFailure(AssistantFailureCode::notConfigured);
    }
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity) override { co_return; }
};

// Provider, router and coordinator share the base's gate_. Tests build the coordinator themselves,
// so that records can be seeded in the store before its start-up recovery runs.
class AssistantCoordinatorStateTest : public AssistantStoreTest {
protected:
    std::shared_ptr<RoutedAssistantRepository> router(std::shared_ptr<ApplicationWorkGate> gate = nullptr) {
        // No meeting store: the meeting kind is unavailable from the start.
        return RoutedAssistantRepository::make(executor(), nullptr, conversations_, gate ? gate : gate_);
    }

    // Returns a coordinator that has not been started. A test has to run initialize() before it
    // asks for an owner's history, or the call ends with notInitialized.
    std::shared_ptr<AssistantCoordinator> coordinator(std::optional<ManagedNativeOptimizationProfile> profile = {}) {
        // The clock belongs to the fixture, so the shared pointer gets a deleter that does
        // nothing; the default one would delete an object that new did not create. The pointer
        // does not keep the clock alive either, so the coordinator must not use it after the
        // fixture is gone.
        return AssistantCoordinator::make(executor(), router(), provider_,
                                          SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})),
                                          gate_, profile, nullptr);
    }

    // Nothing of the coordinator's work is still held in the gate.
    void expectGateQuiet() {
        // One snapshot serves the three checks, so they describe the same moment. Unresolved
        // writes are left out, because the start-up's meeting recovery has no store here and can
        // leave one behind.
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_TRUE(gate.activePrimaryCommandIDs.empty());
        EXPECT_TRUE(gate.unclaimedPrimaryCommandIDs.empty());
    }

    // The initializer reads gate_ while the fixture is being constructed, before SetUp runs, so
    // the base must have set it by then.
    std::shared_ptr<ScriptedAssistantProvider> provider_ = std::make_shared<ScriptedAssistantProvider>(gate_);
};

TEST_F(AssistantCoordinatorStateTest, StoreAndProviderMustBeAdmittedPortsOfOneGate) {
    const SessionClock clock;
    auto otherGate = std::make_shared<ApplicationWorkGate>();
    struct Case {
        const char* why;
        std::shared_ptr<AssistantProvider> provider;
        bool compatible;
    };
    // The second row differs from the first only in the gate object it was built on, the third
    // only in lacking the admitted port, so each refusal has a single cause.
    const std::vector<Case> cases{
        {"both on the coordinator's gate", provider_, true},
        {"provider on another gate object", std::make_shared<ScriptedAssistantProvider>(otherGate), false},
        {"provider without the admitted port", std::make_shared<PlainOnlyProvider>(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A mismatch does not make construction fail: make still returns a coordinator, which
        // reports the mismatch and then refuses to initialize.
        auto made = AssistantCoordinator::make(executor(), router(), c.provider, clock, gate_, std::nullopt, nullptr);
        EXPECT_EQ(made->assistantGateCompatible(), c.compatible);
        if (!c.compatible) {
            EXPECT_EQ(ended(made->initialize()), "work:incompatibleGate");
        }
    }
    // Without a gate of its own the coordinator works in its store's gate.
    auto adopted = AssistantCoordinator::make(executor(), router(), provider_, clock, nullptr, std::nullopt, nullptr);
    // Compares pointers: the adopted gate must be the very object the router was given, not an
    // equal one.
    EXPECT_EQ(adopted->workGate(), gate_);
    EXPECT_TRUE(adopted->assistantGateCompatible());
}

TEST_F(AssistantCoordinatorStateTest, TheRolloutProfileAloneSwitchesSpacingAndParallelAdmission) {
    struct Case {
        std::optional<ManagedNativeOptimizationProfile> profile;
        bool reliability;
        bool parallel;
    };
    // No profile leaves both switches off, latencyFlowV1 turns on reliability alone and
    // latencyFlowV2 turns on both. The coordinators are never initialized, so the switches must
    // already be set once make returns.
    for (const Case& c : {Case{std::nullopt, false, false},
                          Case{ManagedNativeOptimizationProfile::latencyFlowV1, true, false},
                          Case{ManagedNativeOptimizationProfile::latencyFlowV2, true, true}}) {
        auto made = coordinator(c.profile);
        EXPECT_EQ(made->testingRecordingReliability(), c.reliability);
        EXPECT_EQ(made->testingParallelAdmission(), c.parallel);
    }
}

TEST_F(AssistantCoordinatorStateTest, StartUpRecoversOnceAndAKindWithoutStoreStaysUnavailable) {
    ConversationBuilder chat;
    open(chat);
    // Seeded before the coordinator exists, so start-up finds one request still running: the count
    // of 1 in the report below.
    ask(chat, "What changed?", "Streaming…", AssistantRequestState::streaming);
    auto made = coordinator();

    // Owners are refused until the start-up has run.
    EXPECT_EQ(ended(made->history(chat.owner())), "other:" + AssistantCoordinatorError::notInitialized().description());

    const AssistantRepositoryRecoveryReport report = run(made->initialize());
    EXPECT_EQ(report.unavailableKinds, std::set<AssistantOwnerKind>{AssistantOwnerKind::meeting});
    // Compares the whole map, so a meeting entry, even one with a count of 0, would fail the test;
    // that kind may appear only among the unavailable ones.
    EXPECT_EQ(report.recoveredCounts, (std::map<AssistantOwnerKind, std::int64_t>{{AssistantOwnerKind::conversation, 1}}));
    const std::uint64_t revision = run(made->snapshot()).revision;
    EXPECT_EQ(revision, 1u);

    // Once only: the same report, no store call, no publication.
    EXPECT_EQ(run(made->initialize()), report);
    EXPECT_EQ(run(made->snapshot()).revision, revision);

    // The random ID belongs to no stored meeting, yet the error must name the unavailable kind and
    // not a missing owner.
    const AssistantOwner meeting = AssistantOwner::meeting(SessionID{UUID::random()});
    EXPECT_EQ(ended(made->history(meeting)), "repository:backendUnavailable(meeting)");
    const std::vector<AssistantRequestRecord> recovered = run(made->history(chat.owner()));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].state, AssistantRequestState::interrupted);
    expectGateQuiet();
}

TEST_F(AssistantCoordinatorStateTest, HistoryMergesStoredRecordsPublishesAndKeepsNewerMemory) {
    ConversationBuilder chat;
    open(chat);
    const AssistantRequestRecord first = ask(chat, "First?", "One.");
    // Sets the two requests five seconds apart, so that newest first has one definite order.
    clock_.advance(5s);
    const AssistantRequestRecord second = ask(chat, "Second?", "Two.");
    auto made = coordinator();
    run(made->initialize());
    auto updates = std::make_shared<std::optional<AssistantCoordinatorUpdates>>(run(made->updates()));
    // The current state comes first.
    const auto current = run((*updates)->next());
    ASSERT_TRUE(current.has_value());
    // The store already holds both requests, but start-up does not load them; they appear once
    // history has read their owner.
    EXPECT_TRUE(current->records.empty());

    const std::vector<AssistantRequestRecord> listed = run(made->history(chat.owner()));
    ASSERT_EQ(listed.size(), 2u);
    // Newest first, as published.
    EXPECT_EQ(listed[0].identity(), second.identity());
    EXPECT_EQ(listed[1].identity(), first.identity());
    const auto published = run((*updates)->next());
    ASSERT_TRUE(published.has_value());
    EXPECT_GT(published->revision, current->revision);
    ASSERT_EQ(published->records.size(), 2u);
    // The published records are held through pointers, so this dereferences one to compare
    // contents with the returned list.
    EXPECT_EQ(*published->records[0], listed[0]);
    EXPECT_TRUE(published->ownerProjections.contains(chat.owner()));
    expectGateQuiet();
}

TEST_F(AssistantCoordinatorStateTest, ASlowObserverReadsOnlyTheNewestState) {
    ConversationBuilder chat;
    open(chat);
    ask(chat, "Question?", "Answer.");
    auto made = coordinator();
    run(made->initialize());
    auto updates = std::make_shared<std::optional<AssistantCoordinatorUpdates>>(run(made->updates()));
    // Takes the current state first, so the next read can only return something published by the
    // history calls below.
    run((*updates)->next());
    for (int i = 0; i < 3; ++i) run(made->history(chat.owner()));
    // Read from the snapshot, so the test need not know how many of the calls publish. If they
    // publish revisions 2, 3 and 4, the observer must get 4, where a queue would hand it 2.
    const std::uint64_t latest = run(made->snapshot()).revision;
    const auto read = run((*updates)->next());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->revision, latest);
}

TEST_F(AssistantCoordinatorStateTest, ReadinessAsksTheProviderThroughAnAdmittedCommandAndNeverFails) {
    auto made = coordinator();
    struct Case {
        const char* why;
        ReadinessScript script;
        AssistantProviderReadiness expected;
    };
    // The last script holds both a ready answer and a network failure. The failure wins, and the
    // caller gets credentialUnavailable instead of an exception.
    const std::vector<Case> cases{
        {"ready", {AssistantProviderReadiness::ready}, AssistantProviderReadiness::ready},
        {"not configured", {AssistantProviderReadiness::notConfigured}, AssistantProviderReadiness::notConfigured},
        {"provider failure",
         {AssistantProviderReadiness::ready, providerFailure(AssistantFailureCode::network)},
         AssistantProviderReadiness::credentialUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        provider_->scriptReadiness(c.script);
        // Readiness needs no start-up.
        EXPECT_EQ(run(made->readiness(policytest::configuration())), c.expected);
        // Checked after every case, so the failing call too must have given back what it held in
        // the gate.
        expectGateQuiet();
    }
    const auto calls = provider_->readinessCalls();
    // One coordinator serves all the cases, so three recorded calls mean that each question
    // reached the provider once and no earlier answer was reused.
    ASSERT_EQ(calls.size(), cases.size());
    for (const auto& call : calls) EXPECT_TRUE(call.admitted);
}

} // namespace
} // namespace nimbra::storetest

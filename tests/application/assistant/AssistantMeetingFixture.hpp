#pragma once

// The assistant coordinator over everything real below it: the routed
// request store over the meeting store (on the real workspace client and the
// in-process workspace server, with its fault switches) and the in-memory
// conversation store, with the scripted AI provider on the coordinator's gate
// and the fixture's manual clock. A test asks a meeting or a conversation
// question, waits until its flight has ended, and compares what the
// coordinator shows with what the server (or the conversation store) holds.
//
//     start();                                   // or start({.profile = Profile::latencyFlowV2})
//     provider_->scriptStream(StreamScript().started().delta("Yes.").completed());
//     const Asked asked = askMeeting("Was it approved?");
//     ASSERT_TRUE(waitUntilIdle(asked.identity));
//     EXPECT_EQ(serverCopy(asked.identity), shown(asked.identity));

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantCoordinator.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "persistence/assistant/AssistantStoreFixture.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"
#include "persistence/meetings/CloudMeetingRequestFixture.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {

// How a coordinator call ended: "success", "workspace:outcomeUnknown",
// "provider:storage", or the store fixture's names ("repository:…",
// "work:…", "cancellation", …).
inline std::string coordinatorOutcome(const std::exception_ptr& failure) {
    if (!failure) return "success";
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return "workspace:" + std::string(caseName(error.code()));
    } catch (const AssistantProviderFailure& error) {
        return "provider:" + std::string(rawValue(error.code()));
    } catch (...) {
    }
    return failureName(failure);
}

// How a test's coordinator and meeting store are set up.
struct AssistantMeetingSetup {
    // The rollout profile of the coordinator and the meeting store (spaced
    // checkpoints; latencyFlowV2 also opens meeting questions in parallel).
    std::optional<ManagedNativeOptimizationProfile> profile{};
    // The meeting store reads the meeting and the request side by side.
    bool parallelReads = false;
};

// A submit's identity, boxed: a spawned coroutine's result must be
// default-constructible (docs/TRAPS.md).
inline boost::asio::awaitable<std::optional<AssistantRequestIdentity>> boxedSubmit(
    std::shared_ptr<AssistantCoordinator> coordinator, AssistantContextSnapshot context) {
    co_return co_await coordinator->submit(AssistantContextAssembly::make(context), policytest::configuration(),
                                           std::nullopt, std::nullopt);
}

inline boost::asio::awaitable<std::optional<AssistantRequestIdentity>> boxedRetry(
    std::shared_ptr<AssistantCoordinator> coordinator, AssistantRequestIdentity identity) {
    co_return co_await coordinator->retry(identity);
}

class AssistantMeetingTest : public CloudMeetingRequestTest {
protected:
    using Setup = AssistantMeetingSetup;

    // A question submitted through the plain entry, and how the submit ended.
    struct Asked {
        AssistantRequestIdentity identity;
        std::string outcome;
    };

    // Builds the stores and the coordinator, stores the meeting and the
    // conversation, and runs the coordinator's start-up.
    void start(Setup setup = {}) {
        setup_ = setup;
        meetings_ = makeRequestStore(setup.profile, setup.parallelReads);
        storeMeeting(meetings_, meeting_.meeting);
        conversations_ = InMemoryConversationRepository::make(executor(), gate_, &clock_);
        router_ = RoutedAssistantRepository::make(executor(), meetings_.store, conversations_, gate_);
        coordinator_ = makeCoordinator();
        run(coordinator_->initialize());
        run(conversations_->createConversation(chat_.snapshot().conversation, {}));
    }

    // Another coordinator over the same stores, provider, gate and clock (a
    // later start of the application), not yet initialized.
    std::shared_ptr<AssistantCoordinator> makeCoordinator() {
        return AssistantCoordinator::make(executor(), router_, provider_,
                                          SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})),
                                          gate_, setup_.profile, nullptr);
    }

    AssistantOwner meetingOwner() const { return meeting_.fixture.owner(); }

    // A new question of the stored meeting, citing all of it, asked
    // `nextSecond_` seconds after the fixture's base date (each later than
    // the one before, so that snapshots list them newest first).
    AssistantContextSnapshot meetingQuestion(std::string question, AssistantAction action = AssistantAction::ask) {
        AssistantContextSnapshot context = meeting_.fixture.context(action, std::move(question));
        context.requestID = RequestID(UUID::random());
        context.createdAt = policytest::baseDate.addingSeconds(static_cast<double>(++nextSecond_) + 10);
        return context;
    }

    // A new first attempt of the conversation as the store holds it now.
    AssistantContextSnapshot conversationQuestion(std::string question) {
        chat_.snapshot() = *run(conversations_->loadConversation(chat_.snapshot().conversation.id, {}));
        return chat_.firstAttempt(std::move(question)).context();
    }

    // Submits `context` through the plain entry; a refused submit still
    // names the identity it asked for.
    Asked submit(const AssistantContextSnapshot& context) {
        auto outcome = attempt(boxedSubmit(coordinator_, context));
        return {context.identity(), coordinatorOutcome(outcome.failure)};
    }
    // A retry of `identity`: the new request, or none and why not.
    std::pair<std::optional<AssistantRequestIdentity>, std::string> retry(const AssistantRequestIdentity& identity) {
        auto outcome = attempt(boxedRetry(coordinator_, identity));
        std::optional<AssistantRequestIdentity> retried;
        if (outcome.value) retried = *outcome.value;
        return {retried, coordinatorOutcome(outcome.failure)};
    }
    Asked askMeeting(std::string question) { return submit(meetingQuestion(std::move(question))); }
    Asked askConversation(std::string question) { return submit(conversationQuestion(std::move(question))); }

    // Submits `context` as an admitted command and waits for what the flight
    // reports about the creation: the execution's outcome and the unresolved
    // writes it lists. The execution is finished.
    struct Admitted {
        std::string outcome;
        std::size_t unresolvedWrites = 0;
    };
    Admitted submitAdmitted(const AssistantContextSnapshot& context) {
        auto command = PreparedAssistantCommand::prepareSubmit(gate_, AssistantContextAssembly::make(context),
                                                               policytest::configuration(), std::nullopt, std::nullopt,
                                                               std::nullopt, false);
        std::shared_ptr<AssistantCommandExecution> execution = run(coordinator_->executeAssistant(command, {}));
        Admitted admitted;
        if (const auto* failure = std::get_if<std::exception_ptr>(&execution->result())) {
            admitted.outcome = coordinatorOutcome(*failure);
        } else {
            admitted.outcome = "success";
        }
        admitted.unresolvedWrites = execution->issues().size();
        execution->finish();
        return admitted;
    }

    // Waits (wall time, for the coordinator's thread) until no flight of
    // `identity` runs.
    bool waitUntilIdle(const AssistantRequestIdentity& identity) {
        return waitFor([&] { return !run(coordinator_->snapshot()).activeRequestIDs.contains(identity); });
    }
    template <class Condition>
    static bool waitFor(Condition condition) {
        for (int i = 0; i < 3000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    std::optional<AssistantRequestRecord> shownRecord(const AssistantRequestIdentity& identity) {
        for (const auto& record : run(coordinator_->snapshot()).records) {
            if (record->identity() == identity) return *record;
        }
        return std::nullopt;
    }
    AssistantRequestRecord shown(const AssistantRequestIdentity& identity) {
        std::optional<AssistantRequestRecord> record = shownRecord(identity);
        if (!record) throw std::runtime_error("no such record shown");
        return *record;
    }

    // The copy of a request the server holds now (a meeting's), or the
    // conversation store's; none when nothing was stored.
    std::optional<AssistantRequestRecord> serverCopy(const AssistantRequestIdentity& identity) {
        if (!identity.owner.sessionID()) return run(conversations_->loadAssistantRequest(identity, {}));
        auto row = storedRequest(MeetingDocuments::requestDocumentID(identity));
        if (!row || row->deleted) return std::nullopt;
        return CloudWorkspaceCodec::decode<RequestDocument>(row->data).request;
    }

    // Writes the server saw on request documents since exchange `first`
    // ("put" and "admit"), with the request state each carried.
    std::vector<std::string> requestWritesSince(std::size_t first) {
        std::vector<std::string> writes;
        for (const auto& exchange : server().exchangesSince(first)) {
            if ((exchange.action != "put" && exchange.action != "admit") ||
                exchange.request.body.find("\"requests\"") == std::string::npos) {
                continue;
            }
            writes.push_back(exchange.action);
        }
        return writes;
    }

    // The unresolved writes the coordinator lists, as their records'
    // identities (none for a write without a request record).
    std::vector<std::optional<AssistantRequestIdentity>> unresolvedWrites() {
        std::vector<std::optional<AssistantRequestIdentity>> listed;
        for (const auto& issue : run(coordinator_->snapshot()).writeIssues) {
            listed.push_back(issue->record() ? std::optional(issue->record()->identity()) : std::nullopt);
        }
        return listed;
    }
    // The states of the records of `identity` whose writes stay unresolved, in
    // state order.
    std::vector<AssistantRequestState> unresolvedStates(const AssistantRequestIdentity& identity) {
        std::vector<AssistantRequestState> states;
        for (const auto& issue : run(coordinator_->snapshot()).writeIssues) {
            if (issue->record() && issue->record()->identity() == identity) states.push_back(issue->record()->state);
        }
        std::sort(states.begin(), states.end());
        return states;
    }

    // Nothing is held in the gate but unresolved writes, those of `listed`
    // (an identity once per write).
    void expectGateHolds(const std::vector<AssistantRequestIdentity>& listed = {}) {
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_TRUE(gate.activePrimaryCommandIDs.empty());
        EXPECT_TRUE(gate.unclaimedPrimaryCommandIDs.empty());
        std::unordered_map<AssistantRequestIdentity, std::size_t> expected;
        std::unordered_map<AssistantRequestIdentity, std::size_t> found;
        for (const auto& identity : listed) ++expected[identity];
        std::size_t withoutRecord = 0;
        for (const auto& identity : unresolvedWrites()) {
            if (identity) {
                ++found[*identity];
            } else {
                ++withoutRecord;
            }
        }
        EXPECT_EQ(found, expected);
        EXPECT_EQ(withoutRecord, 0u);
        EXPECT_EQ(gate.unresolvedWrites.size(), listed.size());
    }

    Setup setup_;
    RequestMeeting meeting_;
    ConversationBuilder chat_{0x60};
    Store meetings_;
    std::shared_ptr<InMemoryConversationRepository> conversations_;
    std::shared_ptr<RoutedAssistantRepository> router_;
    std::shared_ptr<nimbra::testing::ScriptedAssistantProvider> provider_ =
        std::make_shared<nimbra::testing::ScriptedAssistantProvider>(gate_);
    std::shared_ptr<AssistantCoordinator> coordinator_;
    int nextSecond_ = 0;
};

} // namespace nimbra::storetest

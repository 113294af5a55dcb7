#pragma once

// The fixture of the assistant coordinator's tests over the real request
// router and in-memory conversation store, with the scripted AI provider on
// the coordinator's gate and a manual clock: submit a question, wait for its
// flight to end, and read what was shown and stored.

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "application/assistant/AssistantCoordinator.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/AssistantStoreFixture.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {

class AssistantCoordinatorTest : public AssistantStoreTest {
protected:
    void SetUp() override {
        coordinator_ = AssistantCoordinator::make(
            executor(), RoutedAssistantRepository::make(executor(), nullptr, conversations_, gate_), provider_,
            SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})), gate_, std::nullopt, nullptr);
        run(coordinator_->initialize());
        startUpWrites_ = gate_->snapshot().unresolvedWrites;
        open(chat_);
    }

    // Submits a new question of the conversation and waits until its flight
    // has ended.
    AssistantRequestIdentity ask(std::string question) {
        const AssistantRequestRecord record = chat_.firstAttempt(std::move(question));
        const AssistantRequestIdentity identity =
            run(coordinator_->submit(AssistantContextAssembly::make(record.context()), record.configuration(),
                                     std::nullopt, std::nullopt));
        return identity;
    }

    bool waitUntilIdle(const AssistantRequestIdentity& identity) {
        for (int i = 0; i < 2000; ++i) {
            if (!run(coordinator_->snapshot()).activeRequestIDs.contains(identity)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    AssistantRequestRecord shown(const AssistantRequestIdentity& identity) {
        for (const auto& record : run(coordinator_->snapshot()).records) {
            if (record->identity() == identity) return *record;
        }
        throw std::runtime_error("no such record shown");
    }

    std::optional<AssistantRequestRecord> storedRecord(const AssistantRequestIdentity& identity) {
        return run(conversations_->loadAssistantRequest(identity, {}));
    }

    // Nothing of the request is still held in the gate. (The start-up's
    // recovery of meetings, which have no store here, stays unresolved.)
    void expectGateQuiet() {
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_TRUE(gate.activePrimaryCommandIDs.empty());
        EXPECT_EQ(gate.unresolvedWrites, startUpWrites_);
    }

    ConversationBuilder chat_;
    std::vector<AcceptedWriteIssue> startUpWrites_;
    std::shared_ptr<nimbra::testing::ScriptedAssistantProvider> provider_ = std::make_shared<nimbra::testing::ScriptedAssistantProvider>(gate_);
    std::shared_ptr<AssistantCoordinator> coordinator_;
};

} // namespace nimbra::storetest

#pragma once

// The assistant workspace model over the real coordinator: the routed request
// store with the in-memory conversation store (no meeting store: meetings are
// reported unavailable at start-up), the scripted AI provider, one work gate,
// the real conversation library and screen-context model, a manual clock, and
// a fixed mode library. Everything shares the manual main executor, so a test
// drives the whole system turn by turn.
//
//     startModel(options());                             // initialize(): recovery, observation, readiness
//     const ConversationID chat = newChat();
//     provider->scriptStream(StreamScript().started().delta("Yes.").completed());
//     std::optional<AssistantRequestIdentity> asked = ask(chat, "Ready?");

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/MainThreadHarness.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"
#include "support/assistant/ForwardingAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::workspacetest {

// A mode library the test sets by hand.
class FixedModeLibrary final : public ModeLibraryAccess {
public:
    bool canUseForRequests() const override { return usable; }
    const std::optional<AssistantModeLibrary>& library() const override { return saved; }

    bool usable = true;
    std::optional<AssistantModeLibrary> saved;
};

// The routed store with switches that hold the next request write (a
// creation, say) until the test lets it through, or fail it.
class HoldingAssistantRepository final : public nimbra::testing::ForwardingAssistantRepository {
public:
    using ForwardingAssistantRepository::ForwardingAssistantRepository;

    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        if (failNextWrite) {
            failNextWrite = false;
            throw AssistantRepositoryError::parentMissing();
        }
        if (nextWrite) {
            OneShot<void> held = *nextWrite;
            nextWrite.reset();
            ++heldWrites;
            co_await held.wait();
        }
        co_return co_await inner()->executeAssistantWrite(std::move(operation), std::move(cancellation));
    }

    std::optional<OneShot<void>> nextWrite;
    int heldWrites = 0;
    // The next request write fails as if its chat were gone.
    bool failNextWrite = false;
};

class AssistantWorkspaceTest : public ::testing::Test, protected MainThreadHarness {
protected:
    AssistantWorkspaceTest()
        : gate(std::make_shared<ApplicationWorkGate>()),
          chats(InMemoryConversationRepository::make(main.executor(), gate, &clock)),
          provider(std::make_shared<nimbra::testing::ScriptedAssistantProvider>(gate)),
          requests(std::make_shared<HoldingAssistantRepository>(
              RoutedAssistantRepository::make(main.executor(), nullptr, chats, gate))),
          coordinator(AssistantCoordinator::make(
              main.executor(), requests, provider,
              SessionClock(std::shared_ptr<const Clock>(&clock, [](const Clock*) {})), gate, std::nullopt, nullptr)),
          screen(ScreenContextModel::make(main, nullptr, gate, clock)),
          modes(std::make_shared<FixedModeLibrary>()) {}

    ~AssistantWorkspaceTest() override {
        if (model) {
            auto done = start([&] { return model->prepareForTermination(); });
            runUntil([&] { return done->done; });
        }
        main.runUntilIdle();
    }

    AssistantWorkspaceModel::Options options() {
        AssistantWorkspaceModel::Options o;
        o.coordinator = coordinator;
        o.conversations = ConversationLibraryModel::make(main, chats, clock, gate);
        o.conversationRepository = chats;
        o.screenContext = screen;
        o.modeLibrary = modes;
        o.workGate = gate;
        o.clock = &clock;
        return o;
    }

    void startModel(AssistantWorkspaceModel::Options o) {
        model = onMain([&] { return AssistantWorkspaceModel::make(main, std::move(o)); });
        await([&] { return model->initialize(); });
    }

    // A stored chat the library holds.
    ConversationID newChat(const std::string& title = "Interview prep") {
        const std::optional<ConversationID> id = await([&] { return model->conversations()->create(title); });
        if (!id) throw std::runtime_error("no chat");
        return *id;
    }

    AssistantSubmissionIntent capture(const ConversationID& chat, const std::string& question) {
        return onMain([&] {
            return model->captureIntent(AssistantOwner::conversation(chat), AssistantAction::ask, question, false,
                                        std::nullopt, false, {});
        });
    }

    // Captures, prepares and executes a question; nothing when refused.
    std::optional<AssistantRequestIdentity> ask(const ConversationID& chat, const std::string& question) {
        const AssistantSubmissionIntent intent = capture(chat, question);
        return await([&] { return model->submit(intent); });
    }

    // Runs until the coordinator has no request in flight and the model is at rest.
    bool settle() {
        return runUntil([&] { return !model->hasWork(); });
    }

    ManualClock clock{policytest::baseDate};
    std::shared_ptr<ApplicationWorkGate> gate;
    std::shared_ptr<InMemoryConversationRepository> chats;
    std::shared_ptr<nimbra::testing::ScriptedAssistantProvider> provider;
    std::shared_ptr<HoldingAssistantRepository> requests;
    std::shared_ptr<AssistantCoordinator> coordinator;
    std::shared_ptr<ScreenContextModel> screen;
    std::shared_ptr<FixedModeLibrary> modes;
    std::shared_ptr<AssistantWorkspaceModel> model;
};

} // namespace nimbra::workspacetest

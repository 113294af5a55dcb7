/*
 * Tests the conversation library model against the in-memory store, reached through a wrapper that
 * counts calls, fails a chosen read or holds one back. Model calls run on the harness's main
 * executor, and the tests then compare what the model holds, its notice and the call counts. Work
 * on one conversation is often set up behind the model's back, straight in the store, so that a
 * refresh or reload has something to find. The model, the store and the tests share one work gate,
 * whose open leases show whether work was left behind.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/assistant/ConversationLibraryModel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "appcore/assistant/MainThreadHarness.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"

namespace nimbra {
namespace {

using workspacetest::MainThreadHarness;

// The real in-memory store behind a fault switch: the n-th read fails, and a
// read may be held until the test lets it through.
class FaultyConversations final : public ConversationRepository {
public:
    explicit FaultyConversations(std::shared_ptr<InMemoryConversationRepository> store) : store_(std::move(store)) {}

    // Counted before the store is asked, so an unchanged count proves that the model refused on
    // its own, without a call.
    boost::asio::awaitable<void> createConversation(ConversationRecord record, CancellationToken token) override {
        ++creates;
        co_await store_->createConversation(std::move(record), token);
    }
    boost::asio::awaitable<std::vector<ConversationRecord>> listConversations(CancellationToken token) override {
        co_return co_await store_->listConversations(token);
    }
    boost::asio::awaitable<std::optional<ConversationSnapshot>> loadConversation(ConversationID id,
                                                                                 CancellationToken token) override {
        // Counted before any wait, so a test can see that a read has begun while it is still held.
        // The number is kept locally because other reads may raise the counter during the wait.
        const int read = ++loads;
        if (hold) {
            // The switch is copied and cleared before waiting, so it holds one read only; a read
            // that starts meanwhile passes straight through. Resuming the test's own copy lets
            // this one go on.
            OneShot<void> waiting = *hold;
            hold.reset();
            co_await waiting.wait(); // a store slow to notice cancellation
        }
        // Checked after the hold, so a read can be both held and failed. Reads are numbered from
        // 1, which is why a failingLoad of 0 fails none.
        if (read == failingLoad) throw ConversationRepositoryError(ConversationRepositoryError::Code::unreadable);
        co_return co_await store_->loadConversation(id, token);
    }
    boost::asio::awaitable<ConversationRecord> renameConversation(ConversationID id, std::string title,
                                                                  std::uint64_t expected, CancellationToken token) override {
        co_return co_await store_->renameConversation(id, std::move(title), expected, token);
    }
    boost::asio::awaitable<void> deleteConversation(ConversationID id, std::uint64_t expected,
                                                    CancellationToken token) override {
        // Also counts deletions that the store goes on to refuse, such as one with a wrong
        // revision.
        ++deletes;
        co_await store_->deleteConversation(id, expected, token);
    }

    int creates = 0;
    int loads = 0;
    int deletes = 0;
    int failingLoad = 0;
    std::optional<OneShot<void>> hold;

private:
    std::shared_ptr<InMemoryConversationRepository> store_;
};

// The harness is a base class, so its main executor exists before the members that are built on
// it.
class ConversationLibraryModelTest : public ::testing::Test, protected MainThreadHarness {
protected:
    ConversationLibraryModelTest()
        : gate(std::make_shared<ApplicationWorkGate>()),
          store(InMemoryConversationRepository::make(main.executor(), gate, &clock)),
          faulty(std::make_shared<FaultyConversations>(store)),
          library(ConversationLibraryModel::make(main, faulty, clock, gate)) {}

    // The model is told to quit on its own executor, and the executor is then drained, so that
    // nothing still queued runs after the members are gone.
    ~ConversationLibraryModelTest() override {
        onMain([&] { library->quit(); });
        main.runUntilIdle();
    }

    // Writes to the inner store directly: the creates count stays as it was, and the model learns
    // of the chat only through a refresh or reload.
    ConversationID stored(const std::string& title, Date at) {
        ConversationRecord record(ConversationID::make(), title, at);
        await([&] { return store->createConversation(record, {}); });
        return record.id;
    }
    // False is the normal start; passing true gives the start with an unavailable store, which the
    // last test uses.
    void ready() { await([&] { return library->initialize(false); }); }
    std::optional<ConversationID> create(const std::string& title) {
        return await([&] { return library->create(title); });
    }
    // No notice reads as an empty string, so tests can compare text without checking for a value
    // first.
    std::string notice() {
        return onMain([&] { return library->notice().value_or(""); });
    }
    bool held(const ConversationID& id) {
        return onMain([&] { return library->snapshot(id) != nullptr; });
    }

    // Members are initialized in this order and each builds on earlier ones: the store needs the
    // clock and gate, the wrapper the store, the library all of them. Reordering them would hand
    // out members not yet built.
    ManualClock clock{policytest::baseDate};
    std::shared_ptr<ApplicationWorkGate> gate;
    std::shared_ptr<InMemoryConversationRepository> store;
    std::shared_ptr<FaultyConversations> faulty;
    std::shared_ptr<ConversationLibraryModel> library;
};

// Goes through three states that forbid a new chat: not loaded yet, a deletion pending, and an
// update reserved. The store's create count is checked once after all three.
TEST_F(ConversationLibraryModelTest, CreateIsRefusedWithoutCallingTheStoreWhileMutationsCannotStart) {
    // Before the first successful reload.
    EXPECT_EQ(create("Early"), std::nullopt);
    ready();
    const ConversationID kept = stored("Kept", policytest::baseDate);
    // The chat was stored after the first load, so the model must read it before it can be marked
    // for deletion.
    await([&] { return library->refreshAndWait(kept); });
    // While a deletion is pending.
    ASSERT_TRUE(onMain([&] { return library->beginDeletion(kept); }).has_value());
    EXPECT_EQ(create("During deletion"), std::nullopt);
    EXPECT_TRUE(await([&] { return library->deleteConversation(kept, 0); }));
    // While the gate holds a software update.
    const UpdateOperationID update = UpdateOperationID::make();
    // The reservation is kept because cancelling needs it; until it is cancelled the gate lets no
    // new chat start.
    const UpdateReservation reservation = gate->reserveUpdate(update);
    EXPECT_EQ(create("During update"), std::nullopt);
    gate->cancelBeforeNativeHandoff(reservation);
    // The chat named Kept doesn't count here, since it went into the inner store without passing
    // the wrapper.
    EXPECT_EQ(faulty->creates, 0);
    // And then it works, with no work left open.
    const std::optional<ConversationID> made = create("Interview prep");
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(held(*made));
    EXPECT_EQ(faulty->creates, 1);
    EXPECT_FALSE(onMain([&] { return library->hasWork(); }));
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
}

// A deletion takes two steps: beginDeletion marks the chat and returns the revision to expect,
// then deleteConversation asks the store with it.
TEST_F(ConversationLibraryModelTest, ADeletedConversationNeverComesBack) {
    ready();
    const std::optional<ConversationID> id = create("Chat");
    ASSERT_TRUE(id);
    // Without a mark, nothing is deleted and the store is not asked.
    EXPECT_FALSE(await([&] { return library->deleteConversation(*id, 0); }));
    EXPECT_EQ(faulty->deletes, 0);
    // A wrong revision: the store refuses, the notice says so, the chat stays.
    ASSERT_EQ(onMain([&] { return library->beginDeletion(*id); }), std::optional<std::uint64_t>(0));
    // The store holds revision 0, so expecting 7 makes it refuse.
    EXPECT_FALSE(await([&] { return library->deleteConversation(*id, 7); }));
    // Searching from position 0 and expecting 0 tests for a prefix, as the notice goes on with the
    // store's own error.
    EXPECT_EQ(notice().rfind(ConversationLibraryModel::deleteFailedNotice, 0), 0u);
    EXPECT_TRUE(held(*id));

    // A copy from before the deletion, to play a projection that arrives late.
    const ConversationSnapshot before = onMain([&] { return *library->snapshot(*id); });
    // The failed attempt must leave the chat open to a new mark, or a user could never try again.
    ASSERT_TRUE(onMain([&] { return library->beginDeletion(*id); }));
    EXPECT_TRUE(await([&] { return library->deleteConversation(*id, 0); }));
    EXPECT_EQ(notice(), "");
    // Both ways back are tried after the deletion: an old projection carrying the whole chat, and
    // a refresh from the store.
    onMain([&] { library->applyAssistantProjection(before); });
    await([&] { return library->refreshAndWait(*id); });
    EXPECT_FALSE(held(*id));
    EXPECT_TRUE(onMain([&] { return library->conversations().empty(); }));
}

TEST_F(ConversationLibraryModelTest, ReloadThatFailsMidwayPublishesNothing) {
    for (int i = 0; i < 5; ++i) stored("Chat " + std::to_string(i), policytest::baseDate.addingSeconds(i));
    // Two of the five chats have been read when the third read fails, so publishing as it goes
    // would leave two snapshots visible.
    faulty->failingLoad = 3;
    ready();
    EXPECT_FALSE(onMain([&] { return library->isReady(); }));
    EXPECT_TRUE(onMain([&] { return library->snapshots().empty(); }));
    EXPECT_EQ(notice(), std::string(ConversationLibraryModel::loadFailedNotice) +
                            "Conversation store: unreadable.");
    // A second initialize does nothing.
    faulty->failingLoad = 0;
    // The fault is switched off first, so the model staying not ready shows that initialize did
    // not load again, rather than that it failed again.
    ready();
    EXPECT_FALSE(onMain([&] { return library->isReady(); }));
    // A reload lists the conversations newest first, equal dates by id text.
    await([&] { return library->reload(); });
    const ConversationID twinA = stored("Twin", policytest::baseDate.addingSeconds(100));
    const ConversationID twinB = stored("Twin", policytest::baseDate.addingSeconds(100));
    await([&] { return library->reload(); });
    const std::vector<ConversationRecord> listed = onMain([&] { return library->conversations(); });
    ASSERT_EQ(listed.size(), 7u);
    // The ids are random, so the expected order of the twins is worked out from their text on each
    // run.
    const bool aFirst = twinA.rawValue.uppercaseString() < twinB.rawValue.uppercaseString();
    EXPECT_EQ(listed[0].id, aFirst ? twinA : twinB);
    EXPECT_EQ(listed[1].id, aFirst ? twinB : twinA);
    // Five chats and two twins make seven; Chat 0 has the earliest date and so comes last.
    EXPECT_EQ(listed[6].title, "Chat 0");
}

TEST_F(ConversationLibraryModelTest, RefreshesRequestedDuringAReadCauseOneMoreRead) {
    ready();
    const std::optional<ConversationID> id = create("Chat");
    ASSERT_TRUE(id);
    // Counts are compared with this start value, so reads made by the setup don't matter.
    const int before = faulty->loads;
    OneShot<void> hold;
    faulty->hold = hold;
    auto waiting = start([&] { return library->refreshAndWait(*id); });
    // The refresh has already run up to the held read when start returns, so the requests below
    // fall inside that read.
    ASSERT_EQ(faulty->loads, before + 1);
    onMain([&] {
        for (int i = 0; i < 3; ++i) library->requestRefresh(*id);
    });
    hold.resume();
    ASSERT_TRUE(runUntil([&] { return waiting->done; }));
    // Three requests during the held read add one read, not three: the held one plus one more
    // makes before + 2.
    EXPECT_EQ(faulty->loads, before + 2);
    EXPECT_TRUE(onMain([&] { return library->refreshing().empty(); }));

    // A refresh that finds nothing drops the copy without marking it deleted;
    // a failing one drops it with the notice.
    await([&] { return store->deleteConversation(*id, 0, {}); });
    await([&] { return library->refreshAndWait(*id); });
    EXPECT_FALSE(held(*id));
    EXPECT_FALSE(onMain([&] { return library->unavailable(*id); }));
    const std::optional<ConversationID> other = create("Other");
    ASSERT_TRUE(other);
    // Aims the fault at the very next read, whatever the count is by now.
    faulty->failingLoad = faulty->loads + 1;
    await([&] { return library->refreshAndWait(*other); });
    EXPECT_FALSE(held(*other));
    EXPECT_EQ(notice().rfind(ConversationLibraryModel::refreshFailedNotice, 0), 0u);
}

// The rows run in order against the same held chat, so each meets the result of the one before.
TEST_F(ConversationLibraryModelTest, ProjectionsMergeByRevision) {
    ready();
    const std::optional<ConversationID> id = create("Held title");
    ASSERT_TRUE(id);
    const ConversationSnapshot held = onMain([&] { return *library->snapshot(*id); });

    struct Row {
        const char* name;
        std::uint64_t metadataRevision;
        std::uint64_t historyRevision;
        double createdAtShift;
        std::string expectedTitle;
        bool expectNotice;
    };
    const Row rows[] = {
        {"newer metadata", 2, 0, 0, "Incoming", false},
        {"older metadata, newer history", 1, 5, 0, "Incoming", false}, // held is at 2 after the first row
        {"another creation date", 9, 9, 1, "Incoming", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConversationSnapshot incoming = held;
        incoming.conversation.title = "Incoming";
        incoming.conversation.metadataRevision = row.metadataRevision;
        incoming.conversation.historyRevision = row.historyRevision;
        // Zero seconds leaves the creation date as it was; only the last row moves it, which makes
        // the projection one of a different chat and has it refused.
        incoming.conversation.createdAt = held.conversation.createdAt.addingSeconds(row.createdAtShift);
        incoming.conversation.updatedAt = incoming.conversation.createdAt;
        onMain([&] { library->applyAssistantProjection(incoming); });
        const ConversationSnapshot now = onMain([&] { return *library->snapshot(*id); });
        EXPECT_EQ(now.conversation.title, row.expectedTitle);
        EXPECT_EQ(notice() == ConversationLibraryModel::projectionFailedNotice, row.expectNotice);
    }
    const ConversationSnapshot merged = onMain([&] { return *library->snapshot(*id); });
    // The two revisions are merged apart: 2 comes from the first row and 5 from the second, whose
    // older metadata revision 1 did not lower it. The refused row's 9s must appear in neither.
    EXPECT_EQ(merged.conversation.metadataRevision, 2u);
    EXPECT_EQ(merged.conversation.historyRevision, 5u);
}

TEST_F(ConversationLibraryModelTest, TheSameProjectionOverAnUnchangedCopyIsNotMergedAgain) {
    ready();
    const std::optional<ConversationID> id = create("Chat");
    ASSERT_TRUE(id);
    ConversationSnapshot incoming = onMain([&] { return *library->snapshot(*id); });
    incoming.conversation.metadataRevision = 1;
    incoming.conversation.title = "Renamed";
    // The first call merges and the next two find the same projection over the copy it produced,
    // so the count stays at 1.
    for (int i = 0; i < 3; ++i) onMain([&] { library->applyAssistantProjection(incoming); });
    EXPECT_EQ(library->projectionMergeCountForTesting(), 1u);
    // A refresh replaced the copy: the same projection is merged again.
    await([&] { return library->refreshAndWait(*id); });
    onMain([&] { library->applyAssistantProjection(incoming); });
    EXPECT_EQ(library->projectionMergeCountForTesting(), 2u);
    // The title is back after the refresh, which shows that the second merge really changed the
    // copy and wasn't only counted.
    EXPECT_EQ(onMain([&] { return library->snapshot(*id)->conversation.title; }), "Renamed");
}

TEST_F(ConversationLibraryModelTest, QuitAndWaitWaitsForARunningRefresh) {
    ready();
    const std::optional<ConversationID> id = create("Chat");
    ASSERT_TRUE(id);
    auto idle = start([&] { return library->quitAndWait(); });
    // With nothing running, quitting ends within start itself, without a turn of the executor.
    EXPECT_TRUE(idle->done);

    // The first model has quit, so a second one is built over the same store and gate.
    auto library2 = ConversationLibraryModel::make(main, faulty, clock, gate);
    await([&] { return library2->initialize(false); });
    OneShot<void> hold;
    // Set only after initialize, whose own reads would otherwise take the hold.
    faulty->hold = hold;
    onMain([&] { library2->requestRefresh(*id); });
    auto quitting = start([&] { return library2->quitAndWait(); });
    // The refresh is parked in its read, so quitting must still be waiting; it may end only once
    // that read is let go.
    EXPECT_FALSE(quitting->done);
    hold.resume();
    ASSERT_TRUE(runUntil([&] { return quitting->done; }));
    EXPECT_FALSE(onMain([&] { return library2->hasWork(); }));
    // Quitting must also give back the gate's leases, since an open one would count as work still
    // running.
    EXPECT_TRUE(gate->snapshot().activeLeaseIDs.empty());
    // The unavailable start leaves the model not ready with its notice.
    auto library3 = ConversationLibraryModel::make(main, faulty, clock, gate);
    await([&] { return library3->initialize(true); });
    EXPECT_EQ(onMain([&] { return library3->notice().value_or(""); }), ConversationLibraryModel::unavailableNotice);
    EXPECT_FALSE(onMain([&] { return library3->canMutate(); }));
}

} // namespace
} // namespace nimbra

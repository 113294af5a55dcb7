// The mode library store over the real workspace client and libcurl against
// the in-process workspace server: seeding (also by two devices at once),
// reading back, the revision rules of a save, unconfirmed writes and their
// replay, exclusion and refused documents.

#include <nlohmann/json.hpp>

#include "adapters/workspace/CloudWorkspaceClientFixture.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "application/workspace/CloudWorkspaceCodec.hpp"
#include "persistence/modes/CloudModeLibraryRepository.hpp"

namespace nimbra::clienttest {
namespace {

constexpr Date seedDate{790'000'000};

std::string outcomeName(const std::exception_ptr& failure) {
    if (!failure) return "success";
    try {
        std::rethrow_exception(failure);
    } catch (const ModeLibraryRepositoryError& e) {
        switch (e.code()) {
        case ModeLibraryRepositoryError::Code::revisionConflict: return "modes:revisionConflict";
        case ModeLibraryRepositoryError::Code::invalidLibrary: return "modes:invalidLibrary";
        default: return "modes:other";
        }
    } catch (const AssistantModePolicyError& e) {
        switch (e.code()) {
        case AssistantModePolicyError::Code::invalidPayload: return "modePolicy:invalidPayload";
        case AssistantModePolicyError::Code::limitExceeded: return "modePolicy:limitExceeded";
        default: return "modePolicy:other";
        }
    } catch (...) {
        return describe(std::current_exception());
    }
}

template <class T>
std::string outcomeName(const Outcome<T>& outcome) {
    return outcomeName(outcome.failure);
}

// The library's next revision with the first mode made active.
AssistantModeLibrary activated(AssistantModeLibrary library) {
    library.revision += 1;
    library.activeModeID = library.modes.at(0).id;
    return library;
}

// The library's next revision with the second mode made active.
AssistantModeLibrary activatedSecond(AssistantModeLibrary library) {
    library.revision += 1;
    library.activeModeID = library.modes.at(1).id;
    return library;
}

// A document store that hands every call to the real client, and once runs
// a hook after its first read has its answer: a second device can act
// between this device's read and its next call.
class HookedDocumentStore final : public CloudWorkspaceDocumentStore {
public:
    using Hook = std::function<asio::awaitable<void>()>;

    HookedDocumentStore(std::shared_ptr<CloudWorkspaceDocumentStore> client, Hook afterFirstGet)
        : client_(std::move(client)), afterFirstGet_(std::move(afterFirstGet)) {}

    asio::awaitable<CloudWorkspaceScope> currentScope() override { return client_->currentScope(); }
    asio::awaitable<void> validate(CloudWorkspaceScope scope) override { return client_->validate(scope); }
    asio::awaitable<std::optional<CloudWorkspaceDocument>> get(Collection collection, std::string id,
                                                               CloudWorkspaceScope scope,
                                                               CancellationToken cancellation) override {
        std::optional<CloudWorkspaceDocument> document =
            co_await client_->get(collection, std::move(id), std::move(scope), std::move(cancellation));
        if (Hook hook = std::exchange(afterFirstGet_, nullptr)) co_await hook();
        co_return document;
    }
    asio::awaitable<CloudWorkspacePage> list(Collection collection, std::optional<std::string> parentID,
                                             std::optional<std::string> cursor, CloudWorkspaceScope scope,
                                             CancellationToken cancellation) override {
        return client_->list(collection, std::move(parentID), std::move(cursor), std::move(scope),
                             std::move(cancellation));
    }
    asio::awaitable<CloudWorkspaceDocument> put(Collection collection, std::string id,
                                                std::optional<std::string> expectedRevision, UUID writeID,
                                                std::string data, std::string summary, bool active,
                                                CloudWorkspaceScope scope, CancellationToken cancellation) override {
        return client_->put(collection, std::move(id), std::move(expectedRevision), writeID, std::move(data),
                            std::move(summary), active, std::move(scope), std::move(cancellation));
    }
    asio::awaitable<void> remove(Collection collection, std::string id, std::string expectedRevision, UUID writeID,
                                 CloudWorkspaceScope scope, CancellationToken cancellation) override {
        return client_->remove(collection, std::move(id), std::move(expectedRevision), writeID, std::move(scope),
                               std::move(cancellation));
    }
    asio::awaitable<void> lease(Collection collection, std::string id, CloudWorkspaceScope scope,
                                CancellationToken cancellation) override {
        return client_->lease(collection, std::move(id), std::move(scope), std::move(cancellation));
    }
    asio::awaitable<void> release(Collection collection, std::string id, CloudWorkspaceScope scope,
                                  CancellationToken cancellation) override {
        return client_->release(collection, std::move(id), std::move(scope), std::move(cancellation));
    }

private:
    std::shared_ptr<CloudWorkspaceDocumentStore> client_;
    Hook afterFirstGet_;
};

class ModeLibraryStoreTest : public WorkspaceClientTest {
protected:
    struct Device {
        std::shared_ptr<CloudWorkspaceClient> client;
        CloudWorkspaceScope scope;
        std::shared_ptr<CloudModeLibraryRepository> modes;
    };

    // A device signed in to account A; its store reaches the workspace
    // through `through(client)` when given.
    Device device(std::function<std::shared_ptr<CloudWorkspaceDocumentStore>(
                      std::shared_ptr<CloudWorkspaceDocumentStore>)> through = nullptr) {
        auto [client, scope] = signedInClient();
        std::shared_ptr<CloudWorkspaceDocumentStore> store = client;
        if (through) store = through(store);
        return {client, scope, CloudModeLibraryRepository::make(executor(), store, std::nullopt, seedDate)};
    }

    std::optional<testing::StoredWorkspaceDocument> storedLibrary() {
        return server().storedDocument(accountA, "modes", "main");
    }

    // The bodies of the puts the server received from exchange `first` on.
    std::vector<nlohmann::json> putsSince(std::size_t first) {
        std::vector<nlohmann::json> puts;
        for (const auto& exchange : server().exchangesSince(first)) {
            if (exchange.action == "put") puts.push_back(nlohmann::json::parse(exchange.request.body));
        }
        return puts;
    }

    // Plants `data` as the account's library document with a bare client write.
    void plant(const std::string& data, bool active = false) {
        auto [client, scope] = signedInClient();
        const auto existing = run(client->get(Collection::modes, "main", scope, {}));
        run(client->put(Collection::modes, "main", existing ? std::optional(existing->revision) : std::nullopt,
                        UUID::random(), data, "{}", active, scope, {}));
    }
};

TEST_F(ModeLibraryStoreTest, TheFirstLoadSeedsThePresetsWithCreateSemantics) {
    Device d = device();
    const std::size_t before = server().exchangeCount();
    const AssistantModeLibrary library = run(d.modes->load({}));
    EXPECT_EQ(library.revision, 0u);
    EXPECT_EQ(library.activeModeID, std::nullopt);
    std::vector<std::string> names;
    for (const auto& mode : library.modes) {
        names.push_back(mode.name);
        EXPECT_EQ(mode.revision, 1u);
        EXPECT_EQ(mode.createdAt, seedDate);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Interview", "Behavioral Interview", "Coding Interview",
                                               "System Design"}));

    const auto puts = putsSince(before);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_TRUE(puts[0]["expectedRevision"].is_null());
    const auto stored = storedLibrary();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->summary, "{}");
    EXPECT_FALSE(stored->active);
    EXPECT_EQ(stored->data, CloudWorkspaceCodec::encode(library));
    EXPECT_EQ(stored->writeID, puts[0]["writeID"].get<std::string>());

    // The seed is now the stored library: a later store reads it, and writes nothing.
    Device again = device();
    const std::size_t beforeRead = server().exchangeCount();
    EXPECT_EQ(run(again.modes->load({})), library);
    EXPECT_TRUE(putsSince(beforeRead).empty());
    // And saves on from the revision the seed's write returned.
    run(d.modes->save(activated(library), 0, {}));
    EXPECT_EQ(AssistantModePolicy::decode(storedLibrary()->data), activated(library));
}

TEST_F(ModeLibraryStoreTest, OfTwoDevicesSeedingAtOnceTheSecondTakesTheFirstsLibrary) {
    Device first = device();
    std::optional<AssistantModeLibrary> firstLibrary;
    // The second device reads "missing", then the first device seeds before
    // the second one writes its own seed.
    Device second = device([&](std::shared_ptr<CloudWorkspaceDocumentStore> client) {
        return std::make_shared<HookedDocumentStore>(client, [&]() -> asio::awaitable<void> {
            firstLibrary = co_await first.modes->load({});
        });
    });
    const std::size_t before = server().exchangeCount();
    const AssistantModeLibrary secondLibrary = run(second.modes->load({}));
    ASSERT_TRUE(firstLibrary);
    EXPECT_EQ(secondLibrary, *firstLibrary);
    EXPECT_EQ(AssistantModePolicy::decode(storedLibrary()->data), *firstLibrary);
    // Both seeded, the second one's create was refused, and it read the first's.
    const auto puts = putsSince(before);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(storedLibrary()->writeID, puts[0]["writeID"].get<std::string>());
    EXPECT_TRUE(puts[1]["expectedRevision"].is_null());

    // The second device holds the stored revision: its save goes through.
    run(second.modes->save(activated(secondLibrary), 0, {}));
    EXPECT_EQ(AssistantModePolicy::decode(storedLibrary()->data).activeModeID, secondLibrary.modes[0].id);
}

TEST_F(ModeLibraryStoreTest, ADocumentThatFailsItsReaderIsRefusedAndNotAdopted) {
    const std::string valid = CloudWorkspaceCodec::encode(AssistantModePolicy::defaultPresets(seedDate));
    struct Row {
        const char* what;
        std::string data;
        bool active;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"not a library", R"({"modes":[]})", false, "modePolicy:invalidPayload"},
        {"a library marked active", valid, true, "invalid"},
    };
    for (const Row& row : rows) {
        plant(row.data, row.active);
        Device d = device();
        const std::size_t before = server().exchangeCount();
        EXPECT_EQ(outcomeName(attempt(d.modes->load({}))), row.expected) << row.what;
        // Nothing was adopted and nothing was written over it.
        EXPECT_EQ(outcomeName(attempt(d.modes->save(activated(AssistantModePolicy::defaultPresets(seedDate)), 0, {}))),
                  "modes:revisionConflict")
            << row.what;
        EXPECT_TRUE(putsSince(before).empty()) << row.what;
        EXPECT_EQ(storedLibrary()->data, row.data) << row.what;
    }
}

TEST_F(ModeLibraryStoreTest, ASaveMustBeTheNextRevisionOfTheLoadedLibrary) {
    Device fresh = device();
    const AssistantModeLibrary seed = AssistantModePolicy::defaultPresets(seedDate);
    EXPECT_EQ(outcomeName(attempt(fresh.modes->save(activated(seed), 0, {}))), "modes:revisionConflict");

    AssistantModeLibrary topmost = seed;
    topmost.revision = std::numeric_limits<std::uint64_t>::max();
    plant(CloudWorkspaceCodec::encode(topmost));
    Device atTop = device();
    ASSERT_EQ(run(atTop.modes->load({})), topmost);
    AssistantModeLibrary wrapped = topmost;
    wrapped.revision = 0; // the largest revision's "successor"
    wrapped.activeModeID = wrapped.modes[0].id;

    plant(CloudWorkspaceCodec::encode(seed));
    Device d = device();
    const AssistantModeLibrary loaded = run(d.modes->load({}));
    AssistantModeLibrary sameRevision = activated(loaded);
    sameRevision.revision = 0;
    AssistantModeLibrary twoAhead = activated(loaded);
    twoAhead.revision = 2;
    AssistantModeLibrary renamedInPlace = activated(loaded);
    renamedInPlace.modes[0].name = "Renamed without a new mode revision";

    struct Row {
        const char* what;
        std::shared_ptr<CloudModeLibraryRepository> store;
        AssistantModeLibrary library;
        std::uint64_t expected;
        const char* outcome;
    };
    const std::vector<Row> rows{
        {"from another revision than the loaded one", d.modes, activated(loaded), 1, "modes:revisionConflict"},
        {"at the expected revision itself", d.modes, sameRevision, 0, "modes:revisionConflict"},
        {"two revisions ahead", d.modes, twoAhead, 0, "modes:revisionConflict"},
        {"from the largest revision", atTop.modes, wrapped, std::numeric_limits<std::uint64_t>::max(),
         "modes:revisionConflict"},
        {"a change the mode policy refuses", d.modes, renamedInPlace, 0, "modes:invalidLibrary"},
    };
    const std::size_t before = server().exchangeCount();
    for (const Row& row : rows) {
        EXPECT_EQ(outcomeName(attempt(row.store->save(row.library, row.expected, {}))), row.outcome) << row.what;
    }
    EXPECT_TRUE(putsSince(before).empty());
    // The store still holds the loaded library: the proper next revision saves.
    run(d.modes->save(activated(loaded), 0, {}));
    run(d.modes->save(activatedSecond(activated(loaded)), 1, {}));
    EXPECT_EQ(AssistantModePolicy::decode(storedLibrary()->data), activatedSecond(activated(loaded)));
}

TEST_F(ModeLibraryStoreTest, AnUnconfirmedSaveIsSentAgainUnchangedAndBlocksADifferentOne) {
    Device d = device();
    const AssistantModeLibrary loaded = run(d.modes->load({}));
    const std::string loadedRevision = storedLibrary()->revision;

    // The connection drops before the workspace applies the write: the
    // client cannot tell, so the outcome is unknown.
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    const std::size_t before = server().exchangeCount();
    EXPECT_EQ(outcomeName(attempt(d.modes->save(activated(loaded), 0, {}))), "outcomeUnknown");

    const std::size_t afterLost = server().exchangeCount();
    EXPECT_EQ(outcomeName(attempt(d.modes->save(activatedSecond(loaded), 0, {}))), "outcomeUnknown");
    EXPECT_TRUE(putsSince(afterLost).empty());

    run(d.modes->save(activated(loaded), 0, {}));
    const auto puts = putsSince(before);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1]["writeID"], puts[0]["writeID"]);
    EXPECT_EQ(puts[1]["expectedRevision"], loadedRevision);
    EXPECT_EQ(puts[1]["data"], puts[0]["data"]);
    EXPECT_EQ(AssistantModePolicy::decode(storedLibrary()->data), activated(loaded));
}

TEST_F(ModeLibraryStoreTest, AWriteThatLandedButWasNotConfirmedIsSettledByItsReplay) {
    Device d = device();
    const AssistantModeLibrary loaded = run(d.modes->load({}));
    // Applied, the reply lost, and the client's read-back fails as well.
    std::vector<WorkspaceFault> faults{WorkspaceFault::closeAfterApplying("put")};
    for (int i = 0; i < 8; ++i) faults.push_back(WorkspaceFault::errorReply("get", 503, "unavailable"));
    server().scriptFaults(faults);
    EXPECT_EQ(outcomeName(attempt(d.modes->save(activated(loaded), 0, {}))), "outcomeUnknown");
    server().clearFaults();
    // The next load sends the same write again; the workspace answers it with
    // the stored document, so the store adopts its own library.
    EXPECT_EQ(run(d.modes->load({})), activated(loaded));
    run(d.modes->save(activatedSecond(activated(loaded)), 1, {}));
}

TEST_F(ModeLibraryStoreTest, ALoadDropsAnUnconfirmedWriteThatAnotherDeviceOvertook) {
    Device mine = device();
    Device theirs = device();
    const AssistantModeLibrary loaded = run(mine.modes->load({}));
    run(theirs.modes->load({}));

    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    EXPECT_EQ(outcomeName(attempt(mine.modes->save(activated(loaded), 0, {}))), "outcomeUnknown");
    run(theirs.modes->save(activatedSecond(loaded), 0, {}));

    // The replay meets a newer document: it can never land, and the stored
    // library is returned instead.
    EXPECT_EQ(run(mine.modes->load({})), activatedSecond(loaded));
    // The dropped write no longer blocks a save from the new revision.
    run(mine.modes->save(activated(activatedSecond(loaded)), 1, {}));
}

TEST_F(ModeLibraryStoreTest, ASaveOvertakenByAnotherDeviceIsARevisionConflict) {
    Device mine = device();
    Device theirs = device();
    const AssistantModeLibrary loaded = run(mine.modes->load({}));
    run(theirs.modes->load({}));
    run(theirs.modes->save(activatedSecond(loaded), 0, {}));
    EXPECT_EQ(outcomeName(attempt(mine.modes->save(activated(loaded), 0, {}))), "modes:revisionConflict");
    EXPECT_EQ(ModeLibraryRepositoryError(ModeLibraryRepositoryError::Code::revisionConflict).description(),
              "The mode library changed. Reload before saving your changes.");
    // Reloaded, the edit goes through.
    const AssistantModeLibrary reloaded = run(mine.modes->load({}));
    run(mine.modes->save(activated(reloaded), 1, {}));
}

TEST_F(ModeLibraryStoreTest, ASecondCallWhileOneIsSuspendedIsRefusedAtOnce) {
    Device d = device();
    const AssistantModeLibrary loaded = run(d.modes->load({}));
    server().scriptFaults({WorkspaceFault::delayed("put", 1500ms)});
    const std::size_t before = server().exchangeCount();
    auto saving = start(d.modes->save(activated(loaded), 0, {}));
    ASSERT_TRUE(server().waitForExchanges(before + 1));
    EXPECT_EQ(outcomeName(attempt(d.modes->load({}))), "busy");
    EXPECT_EQ(outcomeName(attempt(d.modes->save(activated(loaded), 0, {}))), "busy");
    EXPECT_EQ(outcomeName(outcomeOf<void>(saving)), "success");
    // Clear again after the call ended, and after a call that failed.
    EXPECT_EQ(outcomeName(attempt(d.modes->save(activated(loaded), 0, {}))), "modes:revisionConflict");
    EXPECT_EQ(run(d.modes->load({})), activated(loaded));
}

TEST_F(ModeLibraryStoreTest, AStoreStaysWithTheActivationItFirstSaw) {
    Device d = device();
    run(d.modes->load({}));
    run(d.client->activate(accountA)); // a new sign-in: a new epoch
    EXPECT_EQ(outcomeName(attempt(d.modes->load({}))), "accountChanged");
}

} // namespace
} // namespace nimbra::clienttest

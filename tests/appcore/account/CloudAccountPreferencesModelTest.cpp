// The preferences model over the real workspace client and server: the model
// on a hand-pumped main executor, the client on the fixture's own thread.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "adapters/workspace/CloudWorkspaceClientFixture.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {
namespace {

using namespace clienttest;

// Each value differs from the defaults, so a test can tell this document from one the model wrote
// itself. It is also valid, so only a comparison with what was sent can reject it.
const std::string otherDevice =
    R"({"backgroundOpacity":0.3,"cloudNotesEnabled":true,"notesContextEnabled":true,"showOverlayOnStart":true,)"
    R"("version":1})";

// Does not check the range, so tests can also build values that update() must refuse. The other
// fields keep their defaults, which means that writing the result also resets the switches.
CloudAccountPreferences withOpacity(double opacity) {
    CloudAccountPreferences prefs;
    prefs.backgroundOpacity = opacity;
    return prefs;
}

// The wire carries document bytes in base64.
std::string decoded(const std::string& base64) {
    // Bad input becomes a readable marker instead of an exception, so the comparison that fails
    // shows what went wrong.
    const auto bytes = crypto::base64Decode(base64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64)";
}

// One put as the server received it.
struct SentPut {
    // Empty when the put asks to create the document; otherwise the revision it expects to
    // replace.
    std::optional<std::string> expectedRevision;
    std::string writeID;
    std::string data;
    std::string summary;
    bool active = true;
};

// Delegates to the real client and alters the acknowledged document, as a
// store that answers for another write would.
class TamperingStore final : public CloudWorkspaceDocumentStore {
public:
    // `inner` must not be null, since each call goes straight to it. `tamper` is run on the result
    // of put() only, so loads through this store see the true document.
    TamperingStore(std::shared_ptr<CloudWorkspaceDocumentStore> inner,
                   std::function<void(CloudWorkspaceDocument&)> tamper)
        : inner_(std::move(inner)), tamper_(std::move(tamper)) {}

    // The forwarding methods hand back the inner awaitable without being coroutines themselves, so
    // they add no step of their own.
    asio::awaitable<CloudWorkspaceScope> currentScope() override { return inner_->currentScope(); }
    asio::awaitable<void> validate(CloudWorkspaceScope scope) override { return inner_->validate(std::move(scope)); }
    asio::awaitable<std::optional<CloudWorkspaceDocument>> get(CloudWorkspaceCollection collection, std::string id,
                                                               CloudWorkspaceScope scope,
                                                               CancellationToken cancellation) override {
        return inner_->get(collection, std::move(id), std::move(scope), std::move(cancellation));
    }
    asio::awaitable<CloudWorkspacePage> list(CloudWorkspaceCollection collection, std::optional<std::string> parentID,
                                             std::optional<std::string> cursor, CloudWorkspaceScope scope,
                                             CancellationToken cancellation) override {
        return inner_->list(collection, std::move(parentID), std::move(cursor), std::move(scope),
                            std::move(cancellation));
    }
    asio::awaitable<CloudWorkspaceDocument> put(CloudWorkspaceCollection collection, std::string id,
                                                std::optional<std::string> expectedRevision, UUID writeID,
                                                std::string data, std::string summary, bool active,
                                                CloudWorkspaceScope scope, CancellationToken cancellation) override {
        // This one has to be a coroutine, because it needs the finished document before it can
        // change it.
        CloudWorkspaceDocument stored = co_await inner_->put(collection, std::move(id), std::move(expectedRevision),
                                                             writeID, std::move(data), std::move(summary), active,
                                                             std::move(scope), std::move(cancellation));
        // By now the server has stored the real write. Only the model's view of the
        // acknowledgement is changed, so store and model disagree as they would after a mixed-up
        // reply.
        tamper_(stored);
        co_return stored;
    }
    asio::awaitable<void> remove(CloudWorkspaceCollection collection, std::string id, std::string expectedRevision,
                                 UUID writeID, CloudWorkspaceScope scope, CancellationToken cancellation) override {
        return inner_->remove(collection, std::move(id), std::move(expectedRevision), writeID, std::move(scope),
                              std::move(cancellation));
    }
    asio::awaitable<void> lease(CloudWorkspaceCollection collection, std::string id, CloudWorkspaceScope scope,
                                CancellationToken cancellation) override {
        return inner_->lease(collection, std::move(id), std::move(scope), std::move(cancellation));
    }
    asio::awaitable<void> release(CloudWorkspaceCollection collection, std::string id, CloudWorkspaceScope scope,
                                  CancellationToken cancellation) override {
        return inner_->release(collection, std::move(id), std::move(scope), std::move(cancellation));
    }

private:
    std::shared_ptr<CloudWorkspaceDocumentStore> inner_;
    std::function<void(CloudWorkspaceDocument&)> tamper_;
};

// The main executor outlives the client fixture's thread, which may still
// hold work that resumes on it until that thread is joined.
struct MainExecutorHolder {
    ManualMainExecutor main_;
};

// Bases are built from left to right and destroyed in reverse, so the holder has to stay first in
// this list. As a plain member of this class the executor would be destroyed before the client
// fixture.
class CloudAccountPreferencesModelTest : protected MainExecutorHolder, public WorkspaceClientTest {
protected:
    CloudAccountPreferencesModelTest() { std::tie(client_, scope_) = signedInClient(); }

    // Without a store the model talks to the real client. The gate is read at this moment, so a
    // test that wants another gate must replace `gate_` before it makes the model.
    std::shared_ptr<CloudAccountPreferencesModel> makeModel(std::shared_ptr<CloudWorkspaceDocumentStore> store = {}) {
        auto model = CloudAccountPreferencesModel::make(main_, store ? store : client_, gate_);
        model->setDidChange([this] { ++didChange_; });
        return model;
    }

    // Runs `operation` on the main executor, pumping it until it ends.
    template <class T>
    Outcome<T> onMain(asio::awaitable<T> operation) {
        // Stays empty until the operation ends, which is what the pump below watches; after that
        // it holds either a failure or a value.
        std::optional<Outcome<T>> outcome;
        // The handler takes a value even when the operation returns void, which is why the
        // operation is boxed and its result type mapped through ValueOf.
        asio::co_spawn(main_.executor(), boxed(std::move(operation)), [&](std::exception_ptr failure, ValueOf<T> value) {
            outcome.emplace();
            if (failure) {
                outcome->failure = failure;
            } else {
                outcome->value.emplace(std::move(value));
            }
        });
        // Pumping until idle would not be enough: the main executor has nothing to do while the
        // client's thread waits for the server. The time limit turns a hang into a failed test.
        EXPECT_TRUE(main_.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
        if (!outcome) {
            // Gives the caller a failure it can describe, so the dereference below holds after a
            // timeout too.
            outcome.emplace();
            outcome->failure = std::make_exception_ptr(std::runtime_error("did not end"));
        }
        return *outcome;
    }

    // The application model's load: under a storage lease it admits.
    std::string load(CloudAccountPreferencesModel& model) {
        // The caller admits the lease and must finish it; load() only works under it. A failed
        // load arrives as an outcome and not as an exception, so the finish below is still
        // reached.
        const ApplicationWorkLease lease = gate_->admitRoot(ApplicationActivity::storageMutation);
        const std::string result = describe(onMain(model.load(lease)));
        gate_->finish(lease);
        return result;
    }
    std::shared_ptr<CloudAccountPreferencesModel> loadedModel() {
        auto model = makeModel();
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_EQ(load(*model), "success");
        return model;
    }

    // Stores the document as another computer of the account would.
    CloudWorkspaceDocument storeDocument(const std::string& data, std::optional<std::string> expectedRevision = {}) {
        // Goes past the model straight to the client. Without an expected revision it creates the
        // document; to replace one, pass the revision of the last write. These writes also appear
        // in puts().
        return run(client_->put(Collection::preferences, "main", std::move(expectedRevision), UUID::random(), data,
                                "{}", false, scope_, {}));
    }
    std::optional<std::string> storedData() {
        // Read from the server itself, so it shows what was stored whatever the model believes.
        auto stored = server().storedDocument(accountA, "preferences", "main");
        return stored ? std::optional(stored->data) : std::nullopt;
    }

    // Lists put requests in the server's order, whatever the reply was: refused attempts and the
    // writes of storeDocument() count too. Tests that compare sizes have to include them.
    std::vector<SentPut> puts() {
        std::vector<SentPut> sent;
        for (const auto& exchange : server().exchanges()) {
            if (exchange.action != "put") continue;
            json::Value body = json::parse(exchange.request.body);
            json::ObjectReader r(body);
            SentPut put;
            put.expectedRevision = json::optionalString(r, "expectedRevision");
            put.writeID = json::getString(r.required("writeID"));
            put.data = decoded(json::getString(r.required("data")));
            put.summary = decoded(json::getString(r.required("summary")));
            put.active = json::getBool(r.required("active"));
            sent.push_back(std::move(put));
        }
        return sent;
    }

    ApplicationWorkGateSnapshot gate() const { return gate_->snapshot(); }
    // Returns a copy from a fresh snapshot, so call it again after each step. Empty means that no
    // preferences editor is registered with the gate, as after the model has closed.
    std::optional<ApplicationEditorPresence> editor() const {
        for (const auto& presence : gate().editorPresence) {
            if (presence.purpose == ApplicationEditorPurpose::preferences) return presence;
        }
        return std::nullopt;
    }

    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<CloudWorkspaceClient> client_;
    CloudWorkspaceScope scope_;
    int didChange_ = 0;
};

TEST_F(CloudAccountPreferencesModelTest, AccountWithoutDocumentStartsFromDefaultsAndCreatesIt) {
    auto model = makeModel();
    EXPECT_FALSE(model->update(withOpacity(0.8))) << "no edit before the first load";
    EXPECT_EQ(load(*model), "success");
    EXPECT_TRUE(model->ready());
    EXPECT_EQ(model->value(), CloudAccountPreferences{});
    EXPECT_EQ(model->revision(), std::nullopt);
    EXPECT_EQ(didChange_, 0) << "a load does not report";
    ASSERT_TRUE(editor());
    EXPECT_FALSE(editor()->dirty);

    // An accepted edit only schedules the writer; nothing is sent before the executor is pumped,
    // which flush() under onMain does here.
    ASSERT_TRUE(model->update(withOpacity(0.8)));
    EXPECT_TRUE(model->hasPendingChanges());
    EXPECT_EQ(describe(onMain(model->flush())), "success");

    const auto sent = puts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].expectedRevision, std::nullopt) << "the first write creates the document";
    // Pins the exact bytes: sorted keys, no spaces, and no shortcut key while none is configured.
    // A change of the encoding shows up here first.
    EXPECT_EQ(sent[0].data, R"({"backgroundOpacity":0.8,"cloudNotesEnabled":false,"notesContextEnabled":false,)"
                            R"("showOverlayOnStart":false,"version":1})");
    EXPECT_EQ(sent[0].summary, "{}");
    EXPECT_FALSE(sent[0].active);
    EXPECT_EQ(storedData(), sent[0].data);
    // The model takes its revision from the acknowledgement; its next write would name this one.
    EXPECT_EQ(model->revision(), server().storedDocument(accountA, "preferences", "main")->revision);
    EXPECT_FALSE(model->hasPendingChanges());
    EXPECT_TRUE(gate().unresolvedWrites.empty());
    EXPECT_FALSE(editor()->dirty);
    EXPECT_TRUE(gate().activeLeaseIDs.empty()) << "the writer returned its lease";
    EXPECT_EQ(didChange_, 2) << "the writer's start and its end";

    // Closing works because nothing is pending. With an unwritten edit it throws, as the conflict
    // test shows.
    EXPECT_NO_THROW(model->closeAfterAccountDrain());
    EXPECT_FALSE(editor());
}

TEST_F(CloudAccountPreferencesModelTest, LoadsTheStoredDocument) {
    CloudAccountPreferences stored;
    stored.backgroundOpacity = 0.3;
    stored.cloudNotesEnabled = true;
    stored.shortcutConfiguration = KeyboardShortcutConfiguration::defaults().encoded();
    const auto document = storeDocument(CloudWorkspaceCodec::encode(stored));
    auto model = loadedModel();
    EXPECT_EQ(model->value(), stored);
    EXPECT_EQ(model->revision(), document.revision);
    // The single put is the one made by storeDocument() above.
    EXPECT_TRUE(puts().size() == 1u) << "loading writes nothing";
}

TEST_F(CloudAccountPreferencesModelTest, UnusableDocumentsFailTheLoad) {
    KeyboardShortcutConfiguration shortcuts = KeyboardShortcutConfiguration::defaults();
    // Only the shortcuts inside get version 2; the document around them stays at version 1, so the
    // failure can come only from the nested part.
    shortcuts.schemaVersion = 2;
    const std::string version2Shortcuts = shortcuts.encoded();
    // The three switches that the rows share. Each row puts an opacity in front and its own ending
    // behind, so a row has exactly one thing wrong with it.
    const std::string five = R"("cloudNotesEnabled":false,"notesContextEnabled":false,"showOverlayOnStart":false)";
    struct Row {
        const char* name;
        std::string data;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"version 2", R"({"backgroundOpacity":0.5,)" + five + R"(,"version":2})", "invalid"},
        {"opacity 1.5", R"({"backgroundOpacity":1.5,)" + five + R"(,"version":1})", "invalid"},
        {"version missing", R"({"backgroundOpacity":0.5,)" + five + "}", "invalid"},
        {"shortcuts of an unknown version",
         R"({"backgroundOpacity":0.5,)" + five + R"(,"shortcutConfiguration":")" + crypto::base64Encode(version2Shortcuts) +
             R"(","version":1})",
         "other:" + KeyboardShortcutPolicyError(KeyboardShortcutPolicyError::Code::unsupportedVersion).description()},
    };
    // Starts empty so that the first row creates the document. Each later row must name the
    // revision of the row before, or the server would refuse it as a conflict.
    std::optional<std::string> revision;
    for (const auto& row : rows) {
        revision = storeDocument(row.data, revision).revision;
        auto model = makeModel();
        EXPECT_EQ(load(*model), row.expected) << row.name;
        EXPECT_FALSE(model->ready()) << row.name;
        // The value 0.5 is valid in itself; it is refused because a model without a successful
        // load takes no edits and so cannot overwrite a document it could not read.
        EXPECT_FALSE(model->update(withOpacity(0.5))) << row.name;
    }
}

TEST_F(CloudAccountPreferencesModelTest, RefusedEditsChangeNothing) {
    auto model = loadedModel();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN has its own case because it compares false with both limits, so a check written as
    // "below the minimum or above the maximum" would let it through.
    for (const auto& candidate : {withOpacity(0.19), withOpacity(1.01), withOpacity(nan)}) {
        EXPECT_FALSE(model->update(candidate));
    }
    CloudAccountPreferences version2;
    version2.version = 2;
    EXPECT_FALSE(model->update(version2));
    // Gives a writer that a refused edit had wrongly started the chance to run before the checks.
    main_.runUntilIdle();
    EXPECT_EQ(model->value(), CloudAccountPreferences{});
    EXPECT_FALSE(model->hasPendingChanges());
    EXPECT_FALSE(editor()->dirty);
    EXPECT_TRUE(puts().empty());
}

TEST_F(CloudAccountPreferencesModelTest, EditsDuringAWriteCoalesceIntoTheNext) {
    auto model = loadedModel();
    ASSERT_TRUE(model->update(withOpacity(0.4)));
    // The writer starts and freezes 0.4; it is now on its way to the store.
    main_.runUntilIdle();
    // The main executor is not pumped between here and the flush, so the first write cannot finish
    // in the model even if the server has already replied. Both edits therefore fall within that
    // write.
    ASSERT_TRUE(model->update(withOpacity(0.5)));
    ASSERT_TRUE(model->update(withOpacity(0.6)));
    EXPECT_TRUE(editor()->dirty);
    EXPECT_EQ(describe(onMain(model->flush())), "success");

    const auto sent = puts();
    // Three edits give two puts: 0.4 was already frozen, and 0.6 replaced 0.5 before the next
    // write began. The one flush waits for both.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(CloudWorkspaceCodec::decode<CloudAccountPreferences>(sent[0].data), withOpacity(0.4));
    EXPECT_EQ(CloudWorkspaceCodec::decode<CloudAccountPreferences>(sent[1].data), withOpacity(0.6));
    EXPECT_EQ(sent[0].expectedRevision, std::nullopt);
    // The server accepted the second only at the revision the first produced.
    ASSERT_TRUE(sent[1].expectedRevision);
    // A new value is a new write with its own ID; only a retry reuses one.
    EXPECT_NE(sent[0].writeID, sent[1].writeID);
    EXPECT_EQ(storedData(), sent[1].data);
    EXPECT_EQ(model->value(), withOpacity(0.6));
    EXPECT_FALSE(editor()->dirty);
    EXPECT_TRUE(gate().unresolvedWrites.empty());
}

TEST_F(CloudAccountPreferencesModelTest, ConflictNeedsAReloadThatRestoresTheStoredValue) {
    // The model loads this revision. The other computer then replaces it, so the model's write
    // names a revision that is no longer current and is refused.
    const auto first = storeDocument(R"({"backgroundOpacity":0.5,"cloudNotesEnabled":false,"notesContextEnabled":false,)"
                                     R"("showOverlayOnStart":false,"version":1})");
    auto model = loadedModel();
    // Another computer of the account writes in between.
    storeDocument(otherDevice, first.revision);

    ASSERT_TRUE(model->update(withOpacity(0.9)));
    // flush() says only that the value is not confirmed as stored. The cause has to be read from
    // the notice and requiresReload().
    EXPECT_EQ(describe(onMain(model->flush())), "outcomeUnknown");
    EXPECT_TRUE(model->failed());
    EXPECT_TRUE(model->requiresReload());
    EXPECT_EQ(model->notice(), std::string(CloudAccountPreferencesModel::failureNotice) +
                                   CloudWorkspaceError::descriptionOf(Code::conflict).data());
    EXPECT_EQ(model->value(), withOpacity(0.9)) << "the user's value stays";
    ASSERT_EQ(gate().unresolvedWrites.size(), 1u);
    EXPECT_EQ(gate().unresolvedWrites[0].state, AcceptedWriteState::outcomeUnknown);
    // Retrying would send the same outdated revision again, so the model refuses without asking
    // the server.
    EXPECT_EQ(describe(onMain(model->retry())), "conflict");

    // An edit while failed is kept and reported, but not written.
    const int reports = didChange_;
    ASSERT_TRUE(model->update(withOpacity(0.7)));
    EXPECT_EQ(didChange_, reports + 1);
    main_.runUntilIdle();
    EXPECT_EQ(puts().size(), 3u) << "two document writes and the one failed attempt";
    EXPECT_EQ(describe(onMain(model->flush())), "outcomeUnknown");
    EXPECT_EQ(puts().size(), 3u) << "a flush after a failure writes nothing";
    // Closing now would lose the user's value without a word, so it throws until the value is
    // written or discarded.
    EXPECT_THROW(model->closeAfterAccountDrain(), CloudWorkspaceError);

    // Drops both the failed 0.9 and the later 0.7. Unlike load(), it gets no lease from the
    // caller, and the check below shows that none is left behind.
    EXPECT_EQ(describe(onMain(model->reloadDiscardingChanges())), "success");
    EXPECT_EQ(model->value(), CloudWorkspaceCodec::decode<CloudAccountPreferences>(otherDevice));
    EXPECT_FALSE(model->failed());
    EXPECT_FALSE(model->requiresReload());
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_FALSE(model->hasPendingChanges());
    EXPECT_TRUE(gate().unresolvedWrites.empty()) << "the reload settles the unconfirmed write";
    EXPECT_FALSE(editor()->dirty);
    EXPECT_TRUE(gate().activeLeaseIDs.empty());

    // Writing works again, against the reloaded revision.
    ASSERT_TRUE(model->update(withOpacity(0.25)));
    EXPECT_EQ(describe(onMain(model->flush())), "success");
    // The whole document is replaced: withOpacity() has the default switches, so the values the
    // other computer turned on are gone again.
    EXPECT_EQ(storedData(), CloudWorkspaceCodec::encode(withOpacity(0.25)));
}

TEST_F(CloudAccountPreferencesModelTest, RetryResendsTheSameWrite) {
    auto model = loadedModel();
    // A server error leaves open whether the write was stored, so unlike a conflict it can be
    // retried with the same revision.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    ASSERT_TRUE(model->update(withOpacity(0.9)));
    main_.runUntilIdle(); // 0.9 is frozen into the first attempt
    // The newer edit waits behind the failed attempt.
    ASSERT_TRUE(model->update(withOpacity(0.3)));
    EXPECT_EQ(describe(onMain(model->flush())), "outcomeUnknown");
    EXPECT_TRUE(model->failed());
    EXPECT_FALSE(model->requiresReload());
    ASSERT_TRUE(model->notice());
    EXPECT_EQ(model->notice()->rfind(CloudAccountPreferencesModel::failureNotice, 0), 0u);
    ASSERT_EQ(gate().unresolvedWrites.size(), 1u);
    EXPECT_EQ(gate().unresolvedWrites[0].state, AcceptedWriteState::outcomeUnknown);
    // The number is read and not fixed, so the test does not depend on how many attempts the
    // client makes before it gives up.
    const std::size_t failedPuts = puts().size();
    ASSERT_GE(failedPuts, 1u);

    // The account page hides "Retry settings save" while a write runs: the
    // retry's writer start is reported, not only its end.
    bool reportedWriting = false;
    // Replaces the fixture's counting callback. It keeps a true result once seen, because by the
    // end of the retry the model is no longer writing. The model is captured by reference: a
    // shared pointer copied into its own callback would keep it alive.
    model->setDidChange([&] { reportedWriting = reportedWriting || (model->isWriting() && !model->failed()); });
    EXPECT_EQ(describe(onMain(model->retry())), "success");
    EXPECT_TRUE(reportedWriting) << "the retry began writing without a report";
    const auto sent = puts();
    // One put repeats 0.9 and a second one sends the 0.3 that waited, so with a single failed
    // attempt the total is 3.
    ASSERT_EQ(sent.size(), failedPuts + 2);
    const SentPut& again = sent[failedPuts];
    // Same ID, revision and data: if the first attempt had been stored after all, a store could
    // recognise this one as a repeat and not as a new write.
    EXPECT_EQ(again.writeID, sent[0].writeID);
    EXPECT_EQ(again.expectedRevision, sent[0].expectedRevision);
    EXPECT_EQ(again.data, sent[0].data);
    EXPECT_EQ(CloudWorkspaceCodec::decode<CloudAccountPreferences>(again.data), withOpacity(0.9));
    EXPECT_EQ(CloudWorkspaceCodec::decode<CloudAccountPreferences>(sent.back().data), withOpacity(0.3));
    EXPECT_EQ(storedData(), sent.back().data);
    EXPECT_FALSE(model->failed());
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_TRUE(gate().unresolvedWrites.empty());
    EXPECT_FALSE(editor()->dirty);
}

TEST_F(CloudAccountPreferencesModelTest, AcknowledgementOfAnotherWriteFails) {
    // Each row changes a single field of the acknowledgement, so dropping any one of these
    // comparisons in the model makes its row fail.
    const std::vector<std::pair<const char*, std::function<void(CloudWorkspaceDocument&)>>> rows{
        {"write ID", [](CloudWorkspaceDocument& d) { d.writeID = UUID::random(); }},
        {"data", [](CloudWorkspaceDocument& d) { d.data = otherDevice; }},
        {"active", [](CloudWorkspaceDocument& d) { d.active = true; }},
        {"id", [](CloudWorkspaceDocument& d) { d.id = "other"; }},
    };
    for (const auto& [name, tamper] : rows) {
        auto model = makeModel(std::make_shared<TamperingStore>(client_, tamper));
        ASSERT_EQ(load(*model), "success") << name;
        // From the second row on, the store already holds 0.9 and the model has loaded it. The
        // test relies on update() accepting and writing a value equal to the current one.
        ASSERT_TRUE(model->update(withOpacity(0.9)));
        EXPECT_EQ(describe(onMain(model->flush())), "outcomeUnknown") << name;
        EXPECT_EQ(model->notice(), std::string(CloudAccountPreferencesModel::failureNotice) +
                                       CloudWorkspaceError::descriptionOf(Code::accountChanged).data())
            << name;
        // The revision is not known to be outdated, so the model does not insist on a reload here,
        // as it does after a conflict.
        EXPECT_FALSE(model->requiresReload()) << name;
        // Discard it, so the next row starts from a clean gate.
        EXPECT_EQ(describe(onMain(model->reloadDiscardingChanges())), "success") << name;
        // Takes this model's editor out of the shared gate before the next row registers its own.
        model->closeAfterAccountDrain();
    }
    EXPECT_TRUE(gate().unresolvedWrites.empty());
}

TEST_F(CloudAccountPreferencesModelTest, AccountChangeDuringTheRunFailsTheWrite) {
    auto model = loadedModel();
    // The account is the same, but the model still holds the scope from its load, and a write
    // under that scope is now refused.
    run(client_->activate(accountA)); // a new activation: a new scope
    ASSERT_TRUE(model->update(withOpacity(0.9)));
    EXPECT_EQ(describe(onMain(model->flush())), "outcomeUnknown");
    EXPECT_EQ(model->notice(), std::string(CloudAccountPreferencesModel::failureNotice) +
                                   CloudWorkspaceError::descriptionOf(Code::accountChanged).data());
    // The refused write left no document behind, not even under the new activation.
    EXPECT_EQ(storedData(), std::nullopt);
}

TEST_F(CloudAccountPreferencesModelTest, AnEditDuringALoadWins) {
    storeDocument(otherDevice);
    auto model = loadedModel();
    // A second load; the user edits while it waits for the store.
    const ApplicationWorkLease lease = gate_->admitRoot(ApplicationActivity::storageMutation);
    std::optional<std::string> loadResult;
    asio::co_spawn(main_.executor(), model->load(lease),
                   [&](std::exception_ptr failure) { loadResult = describe(failure); });
    // Brings the load to its wait for the store. A reply that arrives meanwhile is not handled
    // until the next pump, so the edit surely comes first.
    main_.runUntilIdle();
    ASSERT_TRUE(model->update(withOpacity(0.45)));
    ASSERT_TRUE(main_.runUntil([&] { return loadResult.has_value(); }));
    gate_->finish(lease);
    EXPECT_EQ(loadResult, "success");
    EXPECT_EQ(model->value(), withOpacity(0.45)) << "the loaded value is not adopted";
    EXPECT_EQ(describe(onMain(model->flush())), "success");
    // The write is accepted although the loaded value was dropped, so the model still had a
    // current revision to write against.
    EXPECT_EQ(storedData(), CloudWorkspaceCodec::encode(withOpacity(0.45)));

    // The same during a reload: busy, and the edit is kept.
    std::optional<std::string> reloadResult;
    asio::co_spawn(main_.executor(), model->reloadDiscardingChanges(),
                   [&](std::exception_ptr failure) { reloadResult = describe(failure); });
    main_.runUntilIdle();
    ASSERT_TRUE(model->update(withOpacity(0.55)));
    ASSERT_TRUE(main_.runUntil([&] { return reloadResult.has_value(); }));
    // A load that loses to an edit still succeeds, but a reload was asked to discard changes and
    // did not, so it has to say so.
    EXPECT_EQ(reloadResult, "busy");
    EXPECT_EQ(model->value(), withOpacity(0.55));
    EXPECT_EQ(describe(onMain(model->flush())), "success");
    EXPECT_EQ(storedData(), CloudWorkspaceCodec::encode(withOpacity(0.55)));
    EXPECT_TRUE(gate().activeLeaseIDs.empty());
}

TEST_F(CloudAccountPreferencesModelTest, RefusedWriterLeaseKeepsTheEditPending) {
    // A small gate that two held leases fill. It has to be in place before the model is made, and
    // the lease of the load is finished again before the two below are taken.
    gate_ = std::make_shared<ApplicationWorkGate>(ApplicationWorkGateLimits(2, 64, 64, 32));
    auto model = loadedModel();
    const auto held1 = gate_->admitRoot(ApplicationActivity::exportFile);
    const auto held2 = gate_->admitRoot(ApplicationActivity::exportFile);

    ASSERT_TRUE(model->update(withOpacity(0.9)));
    main_.runUntilIdle();
    EXPECT_TRUE(model->hasPendingChanges());
    // A refused lease is not a failed write: nothing was sent, so there is no attempt to retry and
    // no notice to show.
    EXPECT_FALSE(model->failed());
    // The flush tries for a writer again, is refused again and reports the value as unconfirmed
    // instead of waiting for a lease.
    EXPECT_EQ(describe(onMain(model->flush())), "outcomeUnknown");
    EXPECT_TRUE(puts().empty());
    EXPECT_THROW(model->closeAfterAccountDrain(), CloudWorkspaceError);

    gate_->finish(held1);
    // One free place is enough. The flush itself starts the writer, so no new edit is needed to
    // get the pending one stored.
    EXPECT_EQ(describe(onMain(model->flush())), "success");
    EXPECT_EQ(storedData(), CloudWorkspaceCodec::encode(withOpacity(0.9)));
    gate_->finish(held2);
}

TEST_F(CloudAccountPreferencesModelTest, ReloadDuringAWriteIsBusy) {
    auto model = loadedModel();
    // onMain() pumps while the reload runs, so without the delay the write could end first and the
    // reload would not find it running.
    server().scriptFaults({WorkspaceFault::delayed("put", std::chrono::milliseconds(200))});
    ASSERT_TRUE(model->update(withOpacity(0.9)));
    main_.runUntilIdle();
    EXPECT_EQ(describe(onMain(model->reloadDiscardingChanges())), "busy");
    // The same error as for a retry that needs a reload: here it means that no write has failed.
    EXPECT_EQ(describe(onMain(model->retry())), "conflict") << "nothing to retry";
    // The refused reload and retry left the running write alone; the flush waits for its delayed
    // reply.
    EXPECT_EQ(describe(onMain(model->flush())), "success");
}

TEST_F(CloudAccountPreferencesModelTest, WriterOfADroppedModelReturnsItsLease) {
    auto model = loadedModel();
    ASSERT_TRUE(model->update(withOpacity(0.9)));
    // Nothing has been pumped since the edit, so the writer is scheduled but has not run when the
    // test lets go of the model.
    model.reset(); // before the writer's first step
    main_.runUntilIdle();
    // A lease left behind would make the gate count work that no longer exists and, for one, hold
    // back a software update.
    EXPECT_TRUE(gate().activeLeaseIDs.empty());
    // The edit is lost with the model. Whoever drops a model has to flush it first to keep the
    // last change.
    EXPECT_TRUE(puts().empty());
}

} // namespace
} // namespace nimbra

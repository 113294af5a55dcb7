// The personal AI key store against a real Secret Service: a private
// gnome-keyring on a private session bus (tests/support/keyring/run-with-keyring).
// Each CTest entry is a fresh session; the cases skip, saying why, elsewhere.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "adapters/keyring/SecretServiceKeyring.hpp"
#include "adapters/provider/NimbraKeyringCredentialStore.hpp"
#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantCredits.hpp"
#include "application/assistant/AssistantTestSupport.hpp"
#include "support/keyring/KeyringTestSupport.hpp"

namespace nimbra::nimbrakeyringcredentialstoretest {
namespace {

using namespace assistanttest;
using keyring::KeyringItem;
using keyring::SecretServiceKeyring;
using Status = AssistantCredentialStatus;
using Role = AssistantProviderWorkRole;

// Drives the credential store through save, read, status and removal, then confirms the effect by
// routes that bypass it: raw() looks the item up in the keyring, and keystoreItems() searches by
// attributes with libsecret itself. KeystoreSession joins one gate, keyring and store, so a
// reservation or pending command made by a case is what the store's own calls run into. The
// fixture clears the item before a case and expects an empty gate after it. The locked and absent
// keyring cases build a session directly, because those two conditions do not fit them.
const std::string firstKey = "sk-proj-" + std::string(24, 'A') + "_first";
// Both keys have an accepted form at different lengths: the first has 8 + 24 + 6 = 38 characters,
// the second 3 + 40 + 7 = 50. Underscores and hyphens are allowed in the body.
const std::string secondKey = "sk-" + std::string(40, '7') + "-second";

Outcome credentialUnavailableOutcome() { return AssistantProviderFailure(AssistantFailureCode::credentialUnavailable); }

// The keyring items carrying the key's attributes, whatever their schema.
struct KeystoreItemRow {
    std::string schema;
    std::string label;
    bool inDefaultCollection = false;
};

// Goes around the store and its keyring adapter, so a fault in either cannot hide a second item or
// a wrong label. The calls are synchronous and block the test thread.
std::vector<KeystoreItemRow> keystoreItems() {
    GError* error = nullptr;
    // The table gets no free functions because its keys and values are string literals; the casts
    // merely satisfy the C signature.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.nimbra.assistant.credentials"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("openai-api-key"));
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // Without a default collection the list is null, so no row is marked as being in it. GLib
    // treats a null list as empty, so the later loop and free need no check.
    GList* defaultItems = collection ? secret_collection_get_items(collection) : nullptr;
    // The null schema makes the search match on attributes alone, and SECRET_SEARCH_ALL returns
    // all matches instead of the first, so a duplicate shows up as a second row.
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    std::vector<KeystoreItemRow> rows;
    for (GList* l = items; l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        KeystoreItemRow row;
        gchar* schema = secret_item_get_schema_name(item);
        gchar* label = secret_item_get_label(item);
        // Either string can be null, and assigning a null pointer to std::string is undefined. The
        // text is copied before the originals are freed.
        row.schema = schema ? schema : "";
        row.label = label ? label : "";
        g_free(schema);
        g_free(label);
        for (GList* d = defaultItems; d; d = d->next) {
            // The search and the collection may hold different proxy objects for one item, so
            // identity is decided by D-Bus object path and not by pointer.
            if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(d->data)),
                          g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) == 0) {
                row.inDefaultCollection = true;
            }
        }
        rows.push_back(row);
    }
    // Both lists own a reference to each element, so the elements are released together with the
    // list nodes.
    g_list_free_full(items, g_object_unref);
    g_list_free_full(defaultItems, g_object_unref);
    if (collection) g_object_unref(collection);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return rows;
}

// What a direct save or removal threw: the wrapped failure and whether the
// write it carries is still unresolved in the gate.
struct NativeFailureSeen {
    Outcome underlying = ok;
    bool unresolved = false;
};

// Catches the one wrapper type; any other exception passes through to the test. The issue may be
// null, which counts as not unresolved.
NativeFailureSeen nativeFailureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const AssistantCredentialNativeFailure& failure) {
        EXPECT_EQ(failure.description(), userText(AssistantFailureCode::credentialUnavailable));
        return {outcomeOfException(failure.underlying()), failure.issue() && failure.issue()->isUnresolved()};
    }
    // Reached when the step did not throw. The default result then reads as ok, so a caller
    // comparing it with a failure reports a mismatch too.
    ADD_FAILURE() << "no AssistantCredentialNativeFailure";
    return {};
}

// A request reservation that was never started goes back unclaimed.
void closeRequest(const std::shared_ptr<AssistantOwnership>& request) {
    (void)request->gate()->revokeAssistantAdmission(request->permit(), request->permit().admission(), true);
    request->close();
}

// Each helper blocks until its coroutine has finished on the pool. The pool is declared first and
// thus destroyed last, after the store and keyring whose work it ran.
class KeystoreSession {
public:
    // No check beyond the access's own (a test access of a key command).
    static OpenAICredentialAccess freeAccess() { return OpenAICredentialAccess(OpenAICredentialAccess::Validation()); }

    testing::AccountTestPool pool;
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<SecretServiceKeyring> keyring = SecretServiceKeyring::start();
    std::shared_ptr<NimbraKeyringCredentialStore> store = NimbraKeyringCredentialStore::create(gate, keyring);
    // Taken from the backend itself, so raw() and writeRaw() address the very entry the store
    // uses.
    const KeyringItem item = NativeOpenAIKeyringBackend::item();

    Status status() { return pool.run(store->status()); }
    void save(const std::string& key) { pool.run(store->saveOpenAIKey(AssistantPersonalKey(std::string(key)))); }
    void remove() { pool.run(store->removeOpenAIKey()); }
    // Neither the gate nor the key format check is involved here, so this shows what is stored
    // even when the store would refuse it.
    std::optional<std::string> raw() { return pool.run(keyring->lookup(item, CancellationToken())); }
    void writeRaw(const std::string& text) { pool.run(keyring->store(item, text, CancellationToken())); }

    // The provider's read for one request, through its receiver.
    std::optional<std::string> readForRequest() {
        // Follows the order a request has to keep: reserve in the gate, borrow the producer role,
        // read, finish the producer, then give the reservation back. An empty result means no key
        // is stored; a stored but unusable key throws.
        const AssistantRequestIdentity identity = meetingRequest(7, 7);
        auto ownership = AssistantOwnership::make(
            gate, gate->prepareAssistantReservation(AssistantReservationKind::request, freshCommand(), identity, false,
                                                    false),
            identity);
        auto producer = ownership->native()->borrow(Role::producer);
        OpenAIProviderCredentialReceiver receiver{gate, store->providerBackend()};
        std::optional<std::string> text;
        // The exception is held back so that the producer and the reservation are released on
        // failure as well. Otherwise the gate would stay occupied and the fixture's final check
        // would fail.
        std::exception_ptr failure;
        try {
            const std::optional<AssistantPersonalKey> key = pool.run(receiver.read(producer, CancellationToken()));
            if (key) text = std::string(key->reveal());
        } catch (...) {
            failure = std::current_exception();
        }
        producer->finish();
        closeRequest(ownership);
        if (failure) std::rethrow_exception(failure);
        return text;
    }
};

// The inherited session is new for each case, but the keyring behind it outlives the case, hence
// the removal in SetUp.
class OpenAIKeyringTest : public ::testing::Test, protected KeystoreSession {
protected:
    void SetUp() override {
        // Comes before the removal, so that a run outside the private session skips without
        // touching a keyring.
        NIMBRA_REQUIRE_KEYRING_SESSION("unlocked");
        // Removes through the keyring and not the store, so no command passes through the gate
        // before the case begins.
        pool.run(keyring->remove(item));
    }
    // A case that leaves a reservation, command or unresolved write behind fails here even if its
    // own checks passed.
    void TearDown() override { expectEmptyGate(*gate); }
};

TEST_F(OpenAIKeyringTest, SaveReadUpdateAndRemoveKeepOneItem) {
    EXPECT_EQ(status(), Status::notConfigured);
    EXPECT_EQ(readForRequest(), std::nullopt);
    remove(); // removing nothing succeeds

    save(firstKey);
    EXPECT_EQ(status(), Status::available);
    EXPECT_EQ(readForRequest(), firstKey);
    EXPECT_EQ(raw(), firstKey); // the key's bytes and nothing else
    std::vector<KeystoreItemRow> rows = keystoreItems();
    // An ASSERT, since rows[0] is read next. More than one row would mean the item had been stored
    // twice.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].schema, "com.nimbra.Secret");
    EXPECT_EQ(rows[0].label, "Nimbra AI provider key");
    EXPECT_TRUE(rows[0].inDefaultCollection);

    save(secondKey);
    EXPECT_EQ(readForRequest(), secondKey);
    // The second save has to replace the item: had it added one, this would be 2.
    EXPECT_EQ(keystoreItems().size(), 1u);

    remove();
    EXPECT_EQ(status(), Status::notConfigured);
    EXPECT_EQ(readForRequest(), std::nullopt);
    EXPECT_TRUE(keystoreItems().empty());
    remove();
}

// Status looks at presence and not at content, so it says available for all these values while the
// read fails. That failure differs from the empty result for a missing key.
TEST_F(OpenAIKeyringTest, AStoredValueThatIsNoKeyIsPresentButUnreadable) {
    struct Row {
        const char* name;
        std::string stored;
    };
    // Each row breaks one part of the form. The line break row is the valid 38-character key plus
    // one byte, which shows that a read does not trim; the first row ends in two bytes that cannot
    // occur in UTF-8.
    const std::vector<Row> rows{
        {"not UTF-8", "sk-" + std::string(20, 'a') + "\xff\xfe"},
        {"too short", "sk-abc"},
        {"a trailing line break", firstKey + "\n"},
        {"a space inside", "sk-" + std::string(10, 'a') + " " + std::string(10, 'b')},
        {"no prefix", std::string(30, 'k')},
    };
    for (const Row& row : rows) {
        // Overwrites the same item each time, so nothing needs removing between rows.
        writeRaw(row.stored);
        EXPECT_EQ(status(), Status::available) << row.name;
        EXPECT_EQ(outcomeOf([&] { (void)readForRequest(); }), credentialUnavailableOutcome()) << row.name;
        EXPECT_EQ(raw(), row.stored) << row.name << ": a read never repairs or deletes";
    }
    // A save replaces it.
    save(firstKey);
    EXPECT_EQ(readForRequest(), firstKey);
}

// A valid key is stored first, so the last line can show that no refused save replaced or removed
// it. The first bad key is that same key with a space added: input is refused, not trimmed.
TEST_F(OpenAIKeyringTest, AKeyOfTheWrongFormIsRefusedBeforeAnythingIsAdmitted) {
    save(firstKey);
    for (const std::string& key : {firstKey + " ", std::string("sk-short"), "sk-" + std::string(20, 'a') + "+b"}) {
        EXPECT_EQ(outcomeOf([&] { save(key); }), authentication());
        // Through the keyring side of a command as well: refused before the keyring.
        EXPECT_EQ(outcomeOf([&] {
                      pool.run(store->backend()->saveOpenAIKey(AssistantPersonalKey(std::string(key)), freeAccess()));
                  }),
                  authentication());
    }
    EXPECT_EQ(raw(), firstKey);
}

TEST_F(OpenAIKeyringTest, TheAccessIsCheckedAgainRightBeforeEachKeyringCall) {
    // An access that passes `allowed` times and is refused from then on: a
    // refusal at any step leaves no item behind and reaches the caller as it
    // is; only an access that passes every check saves.
    const auto backend = store->backend();
    // Counts how many checks a save makes. With allowed at 2, the counter reads 0 and 1 pass and
    // the third check throws. The first value that lets the save succeed is therefore the number
    // of checks, and the limit of 20 ends the loop should none succeed.
    int allowed = 0;
    for (; allowed < 20; ++allowed) {
        // A new counter for each attempt, shared because the callable may be copied, and atomic
        // because checks can run on different threads.
        auto runs = std::make_shared<std::atomic<int>>(0);
        OpenAICredentialAccess access([runs, allowed] {
            if (runs->fetch_add(1) >= allowed) throw AssistantWorkError(AssistantWorkError::Code::unavailable);
        });
        const Outcome outcome =
            outcomeOf([&] { pool.run(backend->saveOpenAIKey(AssistantPersonalKey(std::string(firstKey)), access)); });
        // Leaves before the emptiness check below, since the item now exists.
        if (outcome == ok) break;
        EXPECT_EQ(outcome, work(AssistantWorkError::Code::unavailable)) << allowed;
        EXPECT_EQ(raw(), std::nullopt) << "refused after " << allowed << " checks";
    }
    // Checked when asked, when the keyring starts the job, and again between
    // finding no item and adding one.
    EXPECT_GE(allowed, 3);
    EXPECT_EQ(raw(), firstKey);

    // Uses another code than the loop, so the result must come from this access. At the backend
    // even status lets the refusal through, unlike the store's status, which turns a gate refusal
    // into unavailable.
    const Outcome refused = work(AssistantWorkError::Code::retiring);
    OpenAICredentialAccess never([] { throw AssistantWorkError(AssistantWorkError::Code::retiring); });
    EXPECT_EQ(outcomeOf([&] { (void)pool.run(backend->status(never)); }), refused);
    EXPECT_EQ(outcomeOf([&] { (void)pool.run(backend->readOpenAIKey(never)); }), refused);
    EXPECT_EQ(outcomeOf([&] { pool.run(backend->removeOpenAIKey(never)); }), refused);
    EXPECT_EQ(raw(), firstKey);
}

TEST_F(OpenAIKeyringTest, RemovalWaitsForNoAssistantWorkAndStatusNeverThrows) {
    save(firstKey);
    {
        // A request may still read the key: the removal is refused as busy,
        // and the status check, which the gate refuses meanwhile, reads
        // unavailable instead of failing.
        const AssistantRequestIdentity identity = meetingRequest(3, 3);
        // The reservation alone makes the gate busy; no request has to be running.
        auto request = AssistantOwnership::make(
            gate, gate->prepareAssistantReservation(AssistantReservationKind::request, freshCommand(), identity, false,
                                                    false),
            identity);
        EXPECT_EQ(outcomeOf([&] { remove(); }), busy());
        // Must come before the next block and before the final removal, which would otherwise be
        // refused as busy as well.
        closeRequest(request);
    }
    {
        // Prepared but not begun, the command already holds the gate. Status reads unavailable
        // although the key is still stored, and becomes available again once the command is
        // revoked.
        auto pendingRemoval = PreparedAssistantCredentialCommand::prepareRemove(
            gate, NimbraKeyringCredentialStore::directConfiguration());
        EXPECT_EQ(status(), Status::unavailable);
        (void)pendingRemoval->revokeUnclaimed();
    }
    EXPECT_EQ(raw(), firstKey);
    EXPECT_EQ(status(), Status::available);
    remove();
    EXPECT_EQ(raw(), std::nullopt);
}

TEST_F(OpenAIKeyringTest, ACommandRunThroughTheGateIsAcknowledgedAndLeavesNoWrite) {
    // The settings road: an execution prepared elsewhere calls the store.
    auto command = PreparedAssistantCredentialCommand::prepareSave(
        gate, AssistantPersonalKey(std::string(secondKey)), NimbraKeyringCredentialStore::directConfiguration(),
        std::nullopt, std::nullopt);
    // The order is begin, execute, inspect, finish. Acknowledgement and issue are read while the
    // execution is still open.
    auto execution = AssistantCredentialExecution::begin(command, *gate);
    const AssistantCredentialReply reply = pool.run(execution->execute(store, CancellationToken()));
    EXPECT_EQ(reply, AssistantCredentialReply::saved());
    EXPECT_TRUE(execution->isAcknowledged());
    // A successful save has an issue too; what marks success is that the issue is resolved. The
    // ASSERT protects the dereference below.
    ASSERT_NE(execution->issue(), nullptr);
    EXPECT_FALSE(execution->issue()->isUnresolved());
    execution->finish();
    EXPECT_EQ(raw(), secondKey);
    EXPECT_TRUE(gate->snapshot().unresolvedWrites.empty());
}

// Runs in a session of its own: once locked, the keyring stays locked (opening
// it again would need a prompt, which the store must never cause).
TEST(OpenAILockedKeyringTest, ALockedKeyringIsUnavailableAtOnceAndNeverPrompts) {
    NIMBRA_REQUIRE_KEYRING_SESSION("unlocked");
    // Built without the fixture because this case ends with two unresolved writes, which the
    // fixture's empty-gate check would reject.
    KeystoreSession session;
    // Saved while the keyring is still unlocked, so the later failures come from the lock and not
    // from a missing key.
    session.save(firstKey);
    testing::lockDefaultKeyringCollection();
    // A fatal failure inside the helper returns from the helper alone. Without this check the case
    // would go on with an unlocked keyring.
    if (::testing::Test::HasFatalFailure()) return;

    // The time guard fails the test if anything waits for a prompt.
    const auto guard = std::chrono::seconds(5);
    EXPECT_EQ(session.pool.run(session.store->status(), guard), Status::unavailable);
    EXPECT_EQ(outcomeOf([&] { (void)session.readForRequest(); }), credentialUnavailableOutcome());
    const NativeFailureSeen saved = nativeFailureOf([&] {
        session.pool.run(session.store->saveOpenAIKey(AssistantPersonalKey(std::string(secondKey))), guard);
    });
    EXPECT_EQ(saved.underlying, credentialUnavailableOutcome());
    EXPECT_TRUE(saved.unresolved) << "a write nobody confirmed stays in the gate";
    const NativeFailureSeen removed =
        nativeFailureOf([&] { session.pool.run(session.store->removeOpenAIKey(), guard); });
    EXPECT_EQ(removed.underlying, credentialUnavailableOutcome());
    // One from the save and one from the removal. The failed read adds none, because it writes
    // nothing.
    EXPECT_EQ(session.gate->snapshot().unresolvedWrites.size(), 2u);
}

TEST(OpenAINoKeyringTest, NoSecretServiceIsUnavailableAndWritesNoFile) {
    NIMBRA_REQUIRE_KEYRING_SESSION("absent");
    // Creating the session must succeed even without a service; the absence shows up in the calls
    // that follow.
    KeystoreSession session;
    const auto guard = std::chrono::seconds(5);
    EXPECT_EQ(session.pool.run(session.store->status(), guard), Status::unavailable);
    EXPECT_EQ(outcomeOf([&] { (void)session.readForRequest(); }), credentialUnavailableOutcome());
    EXPECT_EQ(nativeFailureOf([&] {
                  session.pool.run(session.store->saveOpenAIKey(AssistantPersonalKey(std::string(firstKey))), guard);
              }).underlying,
              credentialUnavailableOutcome());
    EXPECT_EQ(nativeFailureOf([&] { session.pool.run(session.store->removeOpenAIKey(), guard); }).underlying,
              credentialUnavailableOutcome());

    // No fallback: nothing was written under the private home or data dirs.
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const char* dir = std::getenv(variable);
        // getenv returns null for an unset variable, which must not reach the directory iterator.
        // The directories have to exist too, as the iterator throws on a missing path.
        ASSERT_NE(dir, nullptr);
        // The walk is recursive and also yields directories, so even an empty folder left behind
        // fails the test.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            ADD_FAILURE() << "unexpected file " << entry.path();
        }
    }
}

} // namespace
} // namespace nimbra::nimbrakeyringcredentialstoretest

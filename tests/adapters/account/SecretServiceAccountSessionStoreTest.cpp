// The keyring session store against a real Secret Service: a private
// gnome-keyring on a private session bus (tests/support/keyring/run-with-keyring).

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/account/SecretServiceAccountSessionStore.hpp"
#include "adapters/keyring/SecretServiceKeyring.hpp"
#include "application/account/AccountOAuthPolicy.hpp"
#include "application/account/AccountPolicyFixtures.hpp"
#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "foundation/log/Log.hpp"
#include "support/keyring/KeyringTestSupport.hpp"

namespace nimbra::secretserviceaccountsessionstoretest {
namespace {

using Code = AccountAuthFailure::Code;
using keyring::KeyringItem;
using keyring::SecretServiceKeyring;

// Raw reads and writes below use this item to go around the store. Its first two strings are the
// attributes storedItemCount() searches for, and it has to name the same item the store uses, or
// load() would not see what writeRaw() put there.
const KeyringItem sessionItem{"com.nimbra.account.session", "cognito", "Nimbra account session"};

std::string configurationID() { return AccountOAuthPolicy::configurationID(testing::accountConfiguration()); }

// How many keyring items carry the session's attributes (any schema).
int storedItemCount() {
    GError* error = nullptr;
    // No destroy functions are given, so the table never frees its string literals; that is what
    // makes the const_casts below harmless.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.nimbra.account.session"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("cognito"));
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // The null schema matches on attributes alone. SECRET_SEARCH_ALL matters: without it the
    // search returns at most one item, and a save that added a second item would still count as 1.
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    const int count = static_cast<int>(g_list_length(items));
    // The caller owns both the list and a reference to each item in it.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return count;
}

// Returns the code a step fails with. A step that succeeds fails the test here, and the code then
// returned is one that no caller expects, so the comparison fails too. Other exceptions pass
// through to the test.
Code failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const AccountAuthFailure& failure) {
        return failure.code();
    }
    ADD_FAILURE() << "no AccountAuthFailure";
    return Code::network;
}

// Gives each test the store together with a direct view of the keyring item behind it, so a test
// can compare what the store reports with what is really stored.
class SecretServiceKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        NIMBRA_REQUIRE_KEYRING_SESSION("unlocked");
        // Items outlive a single test within the keyring session, so each test first clears what
        // an earlier one may have left.
        pool.run(keyring->remove(sessionItem));
    }

    std::optional<StoredAccountSession> load() { return pool.run(store->load(CancellationToken())); }
    void save(const StoredAccountSession& s) { pool.run(store->save(s, CancellationToken())); }
    // Reads the stored text as it is, including text that load() reports as no session.
    std::optional<std::string> raw() { return pool.run(keyring->lookup(sessionItem, CancellationToken())); }
    void writeRaw(const std::string& text) { pool.run(keyring->store(sessionItem, text, CancellationToken())); }

    testing::AccountTestPool pool;
    // Declared before the store because members are initialised in order and the store's
    // initialiser takes this pointer.
    std::shared_ptr<SecretServiceKeyring> keyring = SecretServiceKeyring::start();
    std::shared_ptr<SecretServiceAccountSessionStore> store =
        std::make_shared<SecretServiceAccountSessionStore>(keyring);
};

TEST_F(SecretServiceKeyringTest, RoundTripAndSecondSaveUpdatesTheOneItem) {
    EXPECT_EQ(load(), std::nullopt);
    pool.run(store->remove()); // removing nothing succeeds

    const StoredAccountSession first = testing::validSession(configurationID(), "1");
    save(first);
    EXPECT_EQ(load(), first);
    // The item holds exactly the encoded session, with nothing wrapped around it; the edited
    // records in the next test rely on this.
    EXPECT_EQ(raw(), first.encoded());

    const StoredAccountSession second = testing::validSession(configurationID(), "2");
    save(second);
    EXPECT_EQ(load(), second);
    EXPECT_EQ(storedItemCount(), 1);

    pool.run(store->remove());
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_EQ(storedItemCount(), 0);
}

TEST_F(SecretServiceKeyringTest, UnusableRecordsLoadAsNoSessionStayAndAreReplacedBySave) {
    const std::string good = testing::validSession(configurationID()).encoded();
    // Makes a record with one defect from a good one. If the searched text is missing, find()
    // gives npos and replace() throws, so a changed encoding cannot quietly turn a row into a good
    // record.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    std::string padded = good;
    // The padding goes in before the closing brace, so the record stays valid JSON and only its
    // size is wrong. The characters ,"pad":"" take 9 bytes, hence the 9 subtracted from the filler
    // to land on 32,769.
    padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(32'769 - good.size() - 9, 'p') + "\"");
    ASSERT_EQ(padded.size(), 32'769u);
    std::string upper = good;
    upper.replace(upper.find(configurationID()), 1, "A");

    // The first row cuts everything from the comma before "profile" up to "refreshToken" and puts
    // one comma back, so the field is missing but the JSON still parses.
    const std::vector<std::pair<const char*, std::string>> rows{
        {"no profile", good.substr(0, good.find(",\"profile\"")) + "," + good.substr(good.find("\"refreshToken\""))},
        {"schema 2", replaced("\"schemaVersion\":1", "\"schemaVersion\":2")},
        {"upper-case configuration id", upper},
        {"32,769 bytes", padded},
        {"a token with a space", replaced("access-1", "access 1")},
        {"not JSON", "{"},
    };
    auto sink = std::make_shared<log::RecordingSink>();
    log::ScopedSink installed(sink);
    for (const auto& [name, text] : rows) {
        writeRaw(text);
        // Clears after the raw write, so that the single line expected below can only come from
        // load().
        sink->clear();
        EXPECT_EQ(load(), std::nullopt) << name;
        const auto lines = sink->lines("com.tolvane.Nimbra", "AccountSession");
        // Must stop the test on a mismatch, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_NE(lines[0].find("stored_session_unusable reason="), std::string::npos) << lines[0];
        // The logged length is that of the stored text: the one-byte "{" row gives " length=1".
        EXPECT_NE(lines[0].find(" length=" + std::to_string(text.size())), std::string::npos) << lines[0];
        EXPECT_EQ(raw(), text) << name << ": the item must stay";
        // The next sign-in's save replaces it.
        const StoredAccountSession next = testing::validSession(configurationID(), "9");
        save(next);
        EXPECT_EQ(load(), next) << name;
        EXPECT_EQ(storedItemCount(), 1) << name;
    }
    // A record of exactly 32,768 bytes is still read.
    std::string limit = good;
    limit.insert(limit.size() - 1, ",\"pad\":\"" + std::string(32'768 - good.size() - 9, 'p') + "\"");
    ASSERT_EQ(limit.size(), 32'768u);
    writeRaw(limit);
    // The extra "pad" field is ignored, so the padded record loads equal to the session without
    // it.
    EXPECT_EQ(load(), testing::validSession(configurationID()));
}

TEST_F(SecretServiceKeyringTest, InvalidSessionOfferedIsRefusedAndLeavesTheItem) {
    const StoredAccountSession kept = testing::validSession(configurationID(), "1");
    save(kept);
    StoredAccountSession noRefresh = testing::validSession(configurationID(), "2");
    // Each offered session breaks one rule only: this one has a default-constructed refresh token,
    // the next an unsupported schema version.
    noRefresh.refreshToken = AccountRefreshToken();
    StoredAccountSession schema2 = testing::validSession(configurationID(), "3");
    schema2.schemaVersion = 2;
    for (const StoredAccountSession& offered : {noRefresh, schema2}) {
        EXPECT_EQ(failureOf([&] { save(offered); }), Code::invalidResponse);
        // Reading the earlier session back shows that the refusal comes before the item is
        // changed.
        EXPECT_EQ(load(), kept);
    }
}

TEST_F(SecretServiceKeyringTest, CancelledCallsTouchNothing) {
    CancellationToken cancelled;
    cancelled.cancel();
    const StoredAccountSession s = testing::validSession(configurationID());
    EXPECT_THROW(pool.run(store->load(cancelled)), CancellationError);
    EXPECT_THROW(pool.run(store->save(s, cancelled)), CancellationError);
    // raw() uses a fresh token, so it can look. SetUp emptied the item, so anything found here
    // would have been written by the cancelled save.
    EXPECT_EQ(raw(), std::nullopt);
}

// Runs in a session of its own: once locked, the keyring stays locked (opening
// it again would need a prompt, which is what the store must never cause).
TEST(SecretServiceLockedKeyringTest, LockedCollectionIsUnavailableAtOnce) {
    NIMBRA_REQUIRE_KEYRING_SESSION("unlocked");
    testing::AccountTestPool pool;
    auto keyring = SecretServiceKeyring::start();
    SecretServiceAccountSessionStore store(keyring);
    const StoredAccountSession s = testing::validSession(configurationID());
    // Stores a session while the keyring is still open, so the failing load below is about the
    // lock and not about an empty keyring.
    pool.run(store.save(s, CancellationToken()));

    testing::lockDefaultKeyringCollection();
    // A fatal assertion inside the helper returns only from the helper, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;

    // The time guard fails the test if anything waits for a prompt.
    const auto guard = std::chrono::seconds(5);
    EXPECT_EQ(failureOf([&] { pool.run(store.load(CancellationToken()), guard); }), Code::storageUnavailable);
    EXPECT_EQ(failureOf([&] { pool.run(store.save(s, CancellationToken()), guard); }), Code::storageUnavailable);
    EXPECT_EQ(failureOf([&] { pool.run(store.remove(), guard); }), Code::storageUnavailable);
}

TEST(SecretServiceNoKeyringTest, NoSecretServiceIsUnavailableAndWritesNoFile) {
    NIMBRA_REQUIRE_KEYRING_SESSION("absent");
    testing::AccountTestPool pool;
    // start() runs outside failureOf(), so it has to return normally even with no service on the
    // bus; the absence shows up only in the operations.
    SecretServiceAccountSessionStore store(SecretServiceKeyring::start());
    const StoredAccountSession s = testing::validSession(configurationID());
    const auto guard = std::chrono::seconds(5);
    EXPECT_EQ(failureOf([&] { pool.run(store.save(s, CancellationToken()), guard); }), Code::storageUnavailable);
    EXPECT_EQ(failureOf([&] { pool.run(store.load(CancellationToken()), guard); }), Code::storageUnavailable);
    EXPECT_EQ(failureOf([&] { pool.run(store.remove(), guard); }), Code::storageUnavailable);
    // Cancellation is seen before the keyring is touched.
    CancellationToken cancelled;
    cancelled.cancel();
    // The same load without cancellation gave storageUnavailable above, so getting
    // CancellationError here proves which check comes first.
    EXPECT_THROW(pool.run(store.load(cancelled)), CancellationError);

    // No fallback: nothing was written under the private home or data dirs.
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const char* dir = std::getenv(variable);
        ASSERT_NE(dir, nullptr);
        // The walk reports directories as well as files, so even an empty folder fails the test.
        // The three directories must therefore exist, start out empty and not contain one another.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            ADD_FAILURE() << "unexpected file " << entry.path();
        }
    }
}

} // namespace
} // namespace nimbra::secretserviceaccountsessionstoretest

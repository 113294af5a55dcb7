#pragma once

// The sign-in service over its real transport against the loopback identity
// provider, with an in-memory session store whose steps a test can pause or
// fail, and a browser that follows the authorize redirect in-process.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/account/AccountAdapterTestSupport.hpp"
#include "adapters/account/CognitoAccountAuth.hpp"
#include "adapters/account/CurlAccountOAuthTransport.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "application/account/AccountPolicyFixtures.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/OneShot.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/identity/IdentityProviderServer.hpp"

namespace nimbra::testing {

// A session store in memory. Each step may be made to fail, and `load` and
// `save` may be held at their start until the test releases them.
class MemoryAccountSessionStore final : public AccountSessionStoring {
public:
    boost::asio::awaitable<std::optional<StoredAccountSession>> load(CancellationToken cancellation) override {
        cancellation.throwIfCancelled();
        std::optional<OneShot<void>> gate;
        {
            std::lock_guard lock(mutex);
            ++loads;
            gate = takeHold(holdNextLoad, loadHeld);
        }
        if (gate) co_await gate->wait();
        std::lock_guard lock(mutex);
        if (failLoad) throw AccountAuthFailure(AccountAuthFailure::Code::storageUnavailable);
        co_return record;
    }

    boost::asio::awaitable<void> save(StoredAccountSession session, CancellationToken cancellation) override {
        cancellation.throwIfCancelled();
        std::optional<OneShot<void>> gate;
        {
            std::lock_guard lock(mutex);
            ++saves;
            gate = takeHold(holdNextSave, saveHeld);
        }
        if (gate) co_await gate->wait();
        std::lock_guard lock(mutex);
        // A held save is the one under test: only the others fail.
        if (!gate && failSaves > 0) {
            --failSaves;
            history.push_back("save failed");
            throw AccountAuthFailure(AccountAuthFailure::Code::storageUnavailable);
        }
        history.push_back("save " + session.accessToken);
        record = std::move(session);
    }

    boost::asio::awaitable<void> remove() override {
        std::lock_guard lock(mutex);
        ++removes;
        if (failRemove) throw AccountAuthFailure(AccountAuthFailure::Code::storageUnavailable);
        history.push_back("remove");
        record.reset();
        co_return;
    }

    // The hold the test set for the next call, announced as taken; under mutex.
    static std::optional<OneShot<void>> takeHold(std::optional<OneShot<void>>& next, OneShot<void>& held) {
        std::optional<OneShot<void>> gate = std::exchange(next, std::nullopt);
        if (gate) held.resume();
        return gate;
    }

    std::optional<StoredAccountSession> stored() {
        std::lock_guard lock(mutex);
        return record;
    }

    std::mutex mutex;
    std::optional<StoredAccountSession> record; // guarded by mutex
    int loads = 0, saves = 0, removes = 0;      // guarded by mutex
    bool failLoad = false, failRemove = false;  // guarded by mutex
    int failSaves = 0;                          // guarded by mutex; saves that are not held fail
    std::vector<std::string> history;           // guarded by mutex; "save <access token>", "remove"
    std::optional<OneShot<void>> holdNextSave;  // guarded by mutex; released by the test
    OneShot<void> saveHeld;                     // resolved when a save is being held
    std::optional<OneShot<void>> holdNextLoad;  // guarded by mutex; released by the test
    OneShot<void> loadHeld;                     // resolved when a load is being held
};

// Plays the browser: follows the authorize URL at the identity provider and
// returns the callback it redirects to. With `hold` set it waits instead,
// until cancelled (as a browser left open).
class PlayingBrowser final : public AccountWebAuthenticating {
public:
    explicit PlayingBrowser(IdentityProviderServer& idp) : idp_(idp) {}

    boost::asio::awaitable<std::string> authenticate(URL url, URL, CancellationToken cancellation) override {
        cancellation.throwIfCancelled();
        opened.fetch_add(1);
        lastURL = url.string();
        if (hold) {
            OneShot<void> open(cancellation);
            {
                std::lock_guard lock(mutex_);
                open_ = open;
            }
            shown.resume();
            try {
                co_await open.wait();
            } catch (const CancellationError&) {
                throw AccountAuthFailure(AccountAuthFailure::Code::cancelled);
            }
            throw AccountAuthFailure(AccountAuthFailure::Code::cancelled);
        }
        const std::string text = url.string();
        const std::string target = text.substr(text.find("/oauth2/authorize"));
        co_return rewrite ? rewrite(idp_.authorizeLocation(target)) : idp_.authorizeLocation(target);
    }

    void cancel() override {
        cancels.fetch_add(1);
        std::optional<OneShot<void>> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(open_);
        }
        if (open) open->resume();
    }

    bool hold = false;
    std::function<std::string(std::string)> rewrite;
    std::atomic<int> opened{0};
    std::atomic<int> cancels{0};
    std::string lastURL;
    OneShot<void> shown;

private:
    IdentityProviderServer& idp_;
    std::mutex mutex_;
    std::optional<OneShot<void>> open_; // guarded by mutex_
};

class AccountServiceFixture : public ::testing::Test {
protected:
    AccountServiceFixture() { rebuild(); }

    // A new service over the same peers (as after a restart).
    void rebuild() {
        CognitoAccountAuth::Collaborators c;
        c.store = store;
        c.transport = transport;
        c.browser = browser;
        c.now = [this] { return clock.now(); };
        c.refreshJoined = [this] { refreshJoins.fetch_add(1); };
        c.restoreJoined = [this] { restoreJoins.fetch_add(1); };
        auth = CognitoAccountAuth::make(pool.executor(), configuration, std::move(c));
    }

    static CurlAccountOAuthTransport::Options transportOptions(const IdentityProviderServer& idp) {
        CurlAccountOAuthTransport::Options options;
        options.origin = testURL(std::string(IdentityProviderServer::origin));
        options.connectToForTesting = {idp.connectTo()};
        http::CurlTestingSeam seam;
        seam.extraCertificateAuthorityFile = TestCertificateAuthority::shared().certificateFile().string();
        seam.timeLimit = std::chrono::milliseconds(5'000);
        options.testingSeam = seam;
        return options;
    }

    AccountProfile signIn() { return pool.run(auth->signIn(CancellationToken())); }
    AccountState restore() { return pool.run(auth->restore(CancellationToken())); }
    AccountSignOutResult signOut() { return pool.run(auth->signOut(CancellationToken())); }
    AccountAccessToken token() { return pool.run(auth->freshAccessToken(CancellationToken())); }

    template <class T>
    AccountAuthFailure::Code failureOf(boost::asio::awaitable<T> operation) {
        try {
            pool.run(std::move(operation));
        } catch (const AccountAuthFailure& failure) {
            return failure.code();
        }
        ADD_FAILURE() << "the operation did not fail";
        return AccountAuthFailure::Code::notConfigured;
    }

    ManualClock clock{Date{800'000'000}};
    IdentityProviderServer idp{IdentityProviderOptions{.clock = &clock}};
    ManagedServiceConfiguration configuration = accountConfiguration(std::string(IdentityProviderServer::origin));
    AccountTestPool pool{3};
    std::shared_ptr<http::CurlEngine> engine = http::CurlEngine::make(pool.executor(), {.connectionsKept = 0});
    std::shared_ptr<CurlAccountOAuthTransport> transport =
        std::make_shared<CurlAccountOAuthTransport>(engine, transportOptions(idp));
    std::shared_ptr<MemoryAccountSessionStore> store = std::make_shared<MemoryAccountSessionStore>();
    std::shared_ptr<PlayingBrowser> browser = std::make_shared<PlayingBrowser>(idp);
    std::atomic<int> refreshJoins{0};
    std::atomic<int> restoreJoins{0};
    std::shared_ptr<CognitoAccountAuth> auth;
};

} // namespace nimbra::testing

#pragma once

// The fixture of the workspace client's end-to-end tests: the real client
// over the real libcurl transport against the real workspace server on
// loopback HTTPS (trusting the per-run test CA through the testing seam), an
// executor thread, a fake account service and helpers that run a client call
// and name how it ended.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "application/workspace/CloudWorkspace.hpp"
#include "domain/Account.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/Locked.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/workspace/WorkspaceServer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace nimbra::clienttest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Code = CloudWorkspaceError::Code;
using Collection = CloudWorkspaceCollection;
using testing::FakeAccountAuthenticating;
using testing::TestCertificateAuthority;
using testing::WorkspaceExchange;
using testing::WorkspaceFault;
using testing::WorkspaceServer;
using testing::WorkspaceServerOptions;

inline const std::string tokenA = "token-a";
inline const std::string tokenB = "token-b";
inline const std::string accountA = "account-a";
inline const std::string accountB = "account-b";

inline const std::string data1 = R"({"meeting":{"title":"Standup"},"schemaVersion":1})";
inline const std::string data2 = R"({"meeting":{"title":"Standup, renamed"},"schemaVersion":1})";
inline const std::string summary1 = R"({"title":"Standup"})";

// ---- Running coroutines and reading their failures ------------------------------

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<ValueOf<T>> boxed(asio::awaitable<T> operation) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(operation);
    }
}

// What an operation ended with: its value, or its failure.
template <class T>
struct Outcome {
    std::optional<ValueOf<T>> value;
    std::exception_ptr failure;

    bool succeeded() const { return value.has_value(); }
};

// "outcomeUnknown", "cancellation", "account:signedOut", ... or "success".
inline std::string describe(const std::exception_ptr& failure) {
    if (!failure) return "success";
    try {
        std::rethrow_exception(failure);
    } catch (const CloudWorkspaceError& error) {
        return std::string(caseName(error.code()));
    } catch (const CancellationError&) {
        return "cancellation";
    } catch (const AccountAuthFailure& error) {
        return "account:" + error.description();
    } catch (const std::exception& error) {
        return std::string("other:") + error.what();
    }
}

template <class T>
std::string describe(const Outcome<T>& outcome) {
    return describe(outcome.failure);
}

inline std::string name(Code code) { return std::string(caseName(code)); }

inline std::string lowerUUID() { return UUID::random().lowercaseString(); }

// The retry pauses a client asked for, without waiting for any of them.
class PauseLog {
public:
    CloudWorkspaceRetryPause pause() {
        return [this](std::chrono::milliseconds duration, CancellationToken cancellation) -> asio::awaitable<void> {
            pauses_.withLock([&](auto& all) { all.push_back(duration); });
            cancellation.throwIfCancelled();
            co_return;
        };
    }
    std::vector<std::chrono::milliseconds> pauses() const { return pauses_.snapshot(); }

private:
    Locked<std::vector<std::chrono::milliseconds>> pauses_;
};

// How a test's client is set up.
struct ClientOptions {
    std::optional<ManagedNativeOptimizationProfile> profile{};
    bool reuseConnections = false;
    std::shared_ptr<AccountAuthenticating> account{};
    std::chrono::milliseconds timeLimit = 10s;
    // Keep the product's own retry pause (a real timer) instead of the log.
    bool realRetryPause = false;
};

// ---- The fixture -----------------------------------------------------------------

class WorkspaceClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    WorkspaceClientTest()
        : clock_(Date::fromUnixSeconds(1'800'000'000)), work_(asio::make_work_guard(io_)),
          thread_([this] { io_.run(); }) {
        startServer({});
    }

    ~WorkspaceClientTest() override {
        clients_.clear();
        work_.reset();
        thread_.join();
        server_.reset();
    }

    // Lets the actor thread end once nothing is left for it, calling `turn`
    // meanwhile (the caller's main executor, where actor calls answer). A
    // fixture whose main executor goes before this base calls it first: an
    // actor call still running would otherwise answer to a dead executor.
    void finishActorThread(const std::function<void()>& turn) {
        clients_.clear();
        work_.reset();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
            turn();
            std::this_thread::sleep_for(1ms);
        }
        if (!io_.stopped()) ADD_FAILURE() << "the actor thread still had work a minute after the test";
    }

    // A fresh server (the previous one stops first) with the two accounts'
    // tokens and the manual clock.
    void startServer(WorkspaceServerOptions options) {
        server_.reset();
        options.tokens.emplace(tokenA, accountA);
        options.tokens.emplace(tokenB, accountB);
        options.clock = &clock_;
        server_ = std::make_unique<WorkspaceServer>(std::move(options));
    }

    WorkspaceServer& server() { return *server_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    std::shared_ptr<CloudWorkspaceClient> makeClient(ClientOptions options = {}) {
        CloudWorkspaceClientSettings settings{*URL::parse(server().baseURL()), options.profile,
                                              options.reuseConnections};
        CloudWorkspaceTransportConfiguration transport;
        transport.testingSeam =
            http::CurlTestingSeam{TestCertificateAuthority::shared().certificateFile().string(), options.timeLimit, {}};
        auto client = CloudWorkspaceClient::make(io_.get_executor(), settings,
                                                 options.account ? options.account : account_,
                                                 options.reuseConnections, transport);
        if (!options.realRetryPause) client->setRetryPauseForTesting(pauses_.pause());
        clients_.push_back(client);
        return client;
    }

    // A client activated for account A, and its scope.
    std::pair<std::shared_ptr<CloudWorkspaceClient>, CloudWorkspaceScope> signedInClient(ClientOptions options = {}) {
        auto client = makeClient(std::move(options));
        run(client->activate(accountA));
        return {client, run(client->currentScope())};
    }

    template <class T>
    std::future<ValueOf<T>> start(asio::awaitable<T> operation) {
        auto promise = std::make_shared<std::promise<ValueOf<T>>>();
        auto future = promise->get_future();
        asio::co_spawn(io_, boxed(std::move(operation)), [promise](std::exception_ptr failure, ValueOf<T> value) {
            if (failure) {
                promise->set_exception(failure);
            } else {
                promise->set_value(std::move(value));
            }
        });
        return future;
    }

    template <class V>
    static Outcome<V> outcomeOf(std::future<ValueOf<V>>& future) {
        Outcome<V> outcome;
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not end";
            outcome.failure = std::make_exception_ptr(std::runtime_error("timed out"));
            return outcome;
        }
        try {
            outcome.value.emplace(future.get());
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    }

    template <class T>
    Outcome<T> attempt(asio::awaitable<T> operation) {
        auto future = start(std::move(operation));
        return outcomeOf<T>(future);
    }

    // Runs an operation that must succeed and returns its value.
    template <class T>
    ValueOf<T> run(asio::awaitable<T> operation) {
        Outcome<T> outcome = attempt(std::move(operation));
        if (!outcome.succeeded()) {
            ADD_FAILURE() << "failed with " << describe(outcome);
            throw std::runtime_error("operation failed: " + describe(outcome));
        }
        return std::move(*outcome.value);
    }

    std::vector<std::string> actionsSeen() const {
        std::vector<std::string> actions;
        for (const auto& exchange : server_->exchanges()) actions.push_back(exchange.action);
        return actions;
    }

    CloudWorkspaceDocument putNew(CloudWorkspaceClient& client, const CloudWorkspaceScope& scope,
                                  Collection collection, const std::string& id, const std::string& data = data1,
                                  bool active = false) {
        return run(client.put(collection, id, std::nullopt, UUID::random(), data, summary1, active, scope, {}));
    }

    ManualClock clock_;
    std::shared_ptr<FakeAccountAuthenticating> account_ = std::make_shared<FakeAccountAuthenticating>(tokenA, accountA);
    PauseLog pauses_;

private:
    static inline http::CurlGlobal* curl_ = nullptr;
    std::unique_ptr<WorkspaceServer> server_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::vector<std::shared_ptr<CloudWorkspaceClient>> clients_;
};

} // namespace nimbra::clienttest

/*
 * Runs provider flights against replies that a test queues in memory. The fixture builds providers
 * whose environment carries a transport factory; each transport it makes is kept, and the newest
 * is what a test scripts. When a provider opens an exchange, the transport takes the oldest queued
 * script, plays it into a new event stream and records the exchange, which can then be fed more
 * events or cancelled. What the provider delivers is drained into a list of events plus an
 * optional failure code. Provider code works on the fixture's executor while the test looks on
 * from its own thread, so the transport's records are guarded by a mutex.
 */
#pragma once

// The provider actor's tests on synthetic replies: everything is real (work
// gate, attempts, credentials, request builders, decoders, flights,
// deadline) but the HTTP transport, which a scripted one replaces, because
// libcurl never hands over what these cases need (a 65,537-byte chunk, a
// second head, bytes before a head) nor stops exactly where a case wants it.
//
//     class MyTest : public providertest::ProviderFlightFixture {};
//     auto provider = managedProvider();
//     transport().script({eventStreamHead(), OpenAIHTTPEvent::bytes(replyBody(helloScript))}, true);
//     Ending ending = readAll(provider, context, managedModel());

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/provider/NimbraKeyringCredentialStore.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/provider/OpenAIReplyFixture.hpp"
#include "adapters/provider/ProviderRequestTestSupport.hpp"
#include "adapters/provider/ProviderTransportTestSupport.hpp"
#include "application/assistant/AssistantProviderOperation.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "domain/AssistantFixtures.hpp"
#include "foundation/Clock.hpp"
#include "support/FakeAccountAuthenticating.hpp"

namespace nimbra::providertest {

// Short names the flight tests use.
using Code = AssistantFailureCode;
using HTTPEvent = OpenAIHTTPEvent;
using testing::OpenAIReplyScript;

// ---- A scripted transport ---------------------------------------------------------------

// Follows the transport port as the libcurl one does (gate and role checks,
// a producer's stream, an exchange scope held until the exchange is
// cancelled, a clean-up's cancel) but yields what the test scripts.
class ScriptedOpenAITransport final : public OpenAIHTTPTransport {
public:
    // What one exchange replays. A failure ends the stream whether or not `ends` is set, because
    // it is looked at first; with neither, the stream stays open after its events.
    struct Script {
        std::vector<OpenAIHTTPEvent> events;
        bool ends = false; // the reply stream ends after the events
        std::exception_ptr failure; // … with this failure
    };

    // `reuses` changes nothing in here; it is kept so that a test can see what the provider asked
    // for.
    ScriptedOpenAITransport(std::shared_ptr<ApplicationWorkGate> gate, AssistantHTTPDestination destination,
                            bool reuses)
        : gate_(std::move(gate)), destination_(std::move(destination)), reuses_(reuses) {}

    // What the next exchange gets at once; one without a script gets nothing
    // and waits for `feed`.
    void script(std::vector<OpenAIHTTPEvent> events, bool ends, std::exception_ptr failure = nullptr) {
        std::lock_guard lock(mutex_);
        // Scripts are used up in order, one for each exchange that starts. One added after an
        // exchange has begun goes to the next exchange, not to the running one.
        scripts_.push_back(Script{std::move(events), ends, std::move(failure)});
    }
    // Yields into exchange `index` once it has started.
    void feed(std::size_t index, std::vector<OpenAIHTTPEvent> events, bool ends) {
        // This must come before the lock, since waitForExchanges takes the same non-recursive
        // mutex. Index 0 needs a count of 1, hence the + 1. A failed assertion leaves only this
        // helper: the test is marked failed but its body goes on.
        ASSERT_TRUE(waitForExchanges(index + 1));
        std::lock_guard lock(mutex_);
        for (auto& event : events) (void)exchanges_[index].continuation.yield(std::move(event));
        if (ends) exchanges_[index].continuation.finish();
    }
    bool waitForExchanges(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so an exchange that started earlier counts.
        // False means that ten seconds passed without enough exchanges.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return exchanges_.size() >= count; });
    }

    std::vector<AssistantHTTPRequest> requests() const {
        // The getters hand out copies made under the lock, so a test can go through them while the
        // provider starts or cancels further exchanges.
        std::lock_guard lock(mutex_);
        std::vector<AssistantHTTPRequest> result;
        for (const auto& exchange : exchanges_) result.push_back(exchange.request);
        return result;
    }
    std::vector<AssistantRequestIdentity> exchangeIdentities() const {
        std::lock_guard lock(mutex_);
        std::vector<AssistantRequestIdentity> result;
        for (const auto& exchange : exchanges_) result.push_back(exchange.identity);
        return result;
    }
    // The exchanges a cancel has stopped, in the order they started.
    std::vector<AssistantRequestIdentity> cancelledExchanges() const {
        std::lock_guard lock(mutex_);
        std::vector<AssistantRequestIdentity> result;
        for (const auto& exchange : exchanges_) {
            if (exchange.cancelled) result.push_back(exchange.identity);
        }
        return result;
    }
    std::vector<AssistantRequestIdentity> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    // Lists the accepted cancel calls in call order, including repeated ones and those that
    // matched no exchange. cancelledExchanges tells which exchanges really stopped.
    std::vector<AssistantRequestIdentity> cancels() const {
        std::lock_guard lock(mutex_);
        return cancels_;
    }
    std::vector<URL> keepAlives() const {
        std::lock_guard lock(mutex_);
        return keepAlives_;
    }
    int shutdowns() const {
        std::lock_guard lock(mutex_);
        return shutdowns_;
    }
    const AssistantHTTPDestination& destination() const { return destination_; }
    bool reuses() const { return reuses_; }

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }

    boost::asio::awaitable<OpenAIHTTPEventStream> stream(AssistantHTTPRequest request,
                                                         AssistantRequestIdentity identity,
                                                         std::shared_ptr<AssistantProviderWorkScope> scope) override {
        // The check is made against this transport's own gate, which differs from the provider's
        // when the fixture's transportGate is set.
        scope->validate(*gate_);
        scope->validateDelivery();
        const auto& attempt = scope->attempt()->identity();
        // Only a producer whose attempt has an identity with the same owner may open an exchange.
        // The request IDs are not compared.
        if (scope->role() != AssistantProviderWorkRole::producer || !attempt || !(attempt->request.owner == identity.owner)) {
            throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
        }
        // Checked before anything is forked, so a refused destination leaves no scope behind to
        // finish.
        destination_.validate(request);
        // The receiver scope serves only as the parent of the exchange scope. It is finished on
        // both paths, while the exchange scope lives on past this call.
        auto receiver = scope->fork(AssistantProviderWorkRole::transportStream);
        std::shared_ptr<AssistantProviderWorkScope> exchangeScope;
        try {
            exchangeScope = receiver->fork(AssistantProviderWorkRole::exchange);
        } catch (...) {
            receiver->finish();
            throw;
        }
        receiver->finish();
        // Unbounded: a script may hold more than a live exchange buffers.
        auto [events, continuation] = OpenAIHTTPEventStream::make();
        {
            std::lock_guard lock(mutex_);
            for (const auto& exchange : exchanges_) {
                // An identity counts as in use until its exchange is cancelled, even if its script
                // has already ended the stream. After a cancel the same identity may start again.
                // A refused request uses up no script, since none has been taken yet.
                if (exchange.identity == identity && !exchange.cancelled) {
                    // The scope has not been stored in an exchange yet, so no later cancel could
                    // finish it.
                    exchangeScope->finish();
                    throw AssistantProviderFailure(AssistantFailureCode::rateLimited);
                }
            }
            // With no script queued this stays empty: no events and no end, so the reader waits
            // for feed or cancel.
            Script script;
            if (!scripts_.empty()) {
                script = std::move(scripts_.front());
                scripts_.pop_front();
            }
            // The events go in before the stream is returned and before the end is set, so a
            // reader gets all of them first, and only then the failure or the normal end.
            for (auto& event : script.events) (void)continuation.yield(std::move(event));
            if (script.failure) {
                continuation.finish(script.failure);
            } else if (script.ends) {
                continuation.finish();
            }
            // Recorded under the same lock as the replay, so feed cannot put its events ahead of
            // the scripted ones. The stored continuation is what feed and cancel use later.
            exchanges_.push_back(Exchange{std::move(request), identity, continuation, exchangeScope});
        }
        // Wakes a test blocked in waitForExchanges. The lock is already released, so the woken
        // thread can take it at once.
        changed_.notify_all();
        co_return std::move(events);
    }

    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity,
                                        std::shared_ptr<AssistantProviderWorkScope> scope) override {
        scope->validate(*gate_);
        // Only these two roles may cancel; a producer's scope is refused here, before the call is
        // recorded.
        if (scope->role() != AssistantProviderWorkRole::cancelReceiver && scope->role() != AssistantProviderWorkRole::cleanupWorker) {
            throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
        }
        auto cancelScope = scope->fork(AssistantProviderWorkRole::transportCancel);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the search, so a cancel that finds nothing to stop still shows up in
            // cancels().
            cancels_.push_back(identity);
            for (auto& exchange : exchanges_) {
                // Exchanges that were already cancelled are passed over, so a repeated cancel does
                // not finish a stream or scope twice.
                if (!(exchange.identity == identity) || exchange.cancelled) continue;
                // A matching identity is not enough: the cancel must come from the attempt that
                // opened the exchange. Otherwise the exchange is left running and the cancel's own
                // scope is finished before the throw.
                if (exchange.scope->attempt() != scope->attempt()) {
                    cancelScope->finish();
                    throw AssistantWorkError(AssistantWorkError::Code::invalidCommand);
                }
                exchange.cancelled = true;
                exchange.continuation.finish(std::make_exception_ptr(AssistantProviderFailure(AssistantFailureCode::cancelled)));
                // This ends the hold that the exchange has had on the work since it started. The
                // end of a script does not do so.
                exchange.scope->finish();
            }
        }
        cancelScope->finish();
        co_return;
    }

    // Only noted down: the exchange's stream and scope stay as they are, and a cancel is still
    // needed to release the scope.
    boost::asio::awaitable<void> completed(AssistantRequestIdentity identity) override {
        std::lock_guard lock(mutex_);
        completions_.push_back(identity);
        co_return;
    }

    // Reports success without any connection; the URL is kept so that a test can see what was to
    // be kept warm.
    boost::asio::awaitable<bool> keepTestingConnectionWarm(URL url) override {
        std::lock_guard lock(mutex_);
        keepAlives_.push_back(std::move(url));
        co_return true;
    }

    boost::asio::awaitable<void> shutdownTestingConnections() override {
        std::lock_guard lock(mutex_);
        ++shutdowns_;
        co_return;
    }

private:
    // One started exchange. Entries are never removed, not even by a cancel, so the index given to
    // feed keeps its meaning and requests() shows the full history.
    struct Exchange {
        AssistantHTTPRequest request;
        AssistantRequestIdentity identity;
        OpenAIHTTPEventStream::Continuation continuation;
        std::shared_ptr<AssistantProviderWorkScope> scope;
        bool cancelled = false;
    };

    const std::shared_ptr<ApplicationWorkGate> gate_;
    const AssistantHTTPDestination destination_;
    const bool reuses_;
    // Mutable because the const getters lock it too.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Script> scripts_;                     // guarded by mutex_
    std::vector<Exchange> exchanges_;                // guarded by mutex_
    std::vector<AssistantRequestIdentity> completions_; // guarded by mutex_
    std::vector<AssistantRequestIdentity> cancels_;  // guarded by mutex_
    std::vector<URL> keepAlives_;                    // guarded by mutex_
    int shutdowns_ = 0;                              // guarded by mutex_
};

// A personal-key source: the key, or none stored.
class FixedKeySource final : public OpenAICredentials {
public:
    // Presence is decided by the optional, not by the text: an empty string still counts as a
    // stored key.
    explicit FixedKeySource(std::optional<std::string> key) : key_(std::move(key)) {}
    boost::asio::awaitable<AssistantCredentialStatus> status(OpenAICredentialAccess access) override {
        // The access is checked before the answer is chosen, so the check also happens when no key
        // is stored.
        access.validate();
        co_return key_ ? AssistantCredentialStatus::available : AssistantCredentialStatus::notConfigured;
    }
    boost::asio::awaitable<std::optional<AssistantPersonalKey>> readOpenAIKey(OpenAICredentialAccess access) override {
        access.validate();
        if (!key_) co_return std::nullopt;
        // A fresh copy is handed out each time, so the source can be read again.
        co_return AssistantPersonalKey(std::string(*key_));
    }

private:
    std::optional<std::string> key_;
};

// ---- Replies ------------------------------------------------------------------------------

inline OpenAIHTTPEvent eventStreamHead() { return OpenAIHTTPEvent::headers(200, "text/event-stream"); }

inline std::string frame(const std::vector<std::string>& data) { return testing::frameOpenAIReply(data, "\n", false); }

inline std::string replyBody(const testing::OpenAIReplyScript& script) { return frame(testing::openAIReplyEventData(script)); }

// Two deltas that join to "Hello", so a test can tell piecewise delivery from one whole text.
inline const testing::OpenAIReplyScript helloScript{.deltas = {"Hel", "lo"}};

// `n` bytes of comment lines, which carry no event.
inline std::string padding(std::size_t n) {
    std::string text;
    while (n > 0) {
        // A full line is a colon, filler and a line feed. For n = 65,537 the first line takes
        // 65,536 bytes (65,534 of them filler) and the second is a lone line feed. That case is
        // separate because line - 2 would wrap around for a length of 1. A length of 2 gives just
        // a colon and a line feed.
        const std::size_t line = std::min<std::size_t>(n, 65'536);
        text += line == 1 ? std::string("\n") : ":" + std::string(line - 2, 'x') + "\n";
        n -= line;
    }
    return text;
}

// How a flight's stream ended, and what it delivered before.
struct Ending {
    std::vector<AssistantProviderEvent> events;
    // Also empty when reading stopped at a limit, so with a limit it does not prove that the
    // stream ended.
    std::optional<AssistantFailureCode> failure; // none: finished normally
};

inline boost::asio::awaitable<Ending> drain(std::shared_ptr<AssistantProviderEventStream> events, std::size_t limit) {
    Ending ending;
    try {
        // The count is tested before the next read, so reaching the limit takes no further event
        // and a later drain can go on from there.
        while (ending.events.size() < limit) {
            std::optional<AssistantProviderEvent> event = co_await events->next();
            if (!event) break;
            ending.events.push_back(std::move(*event));
        }
    } catch (const AssistantProviderFailure& failure) {
        // The events collected so far are kept alongside the code. Only provider failures are
        // caught; any other exception goes on to whoever waits for the result.
        ending.failure = failure.code();
    }
    co_return ending;
}

// The stream an entry hands out, held where a future can carry it.
inline boost::asio::awaitable<std::shared_ptr<AssistantProviderEventStream>> held(
    boost::asio::awaitable<AssistantProviderEventStream> entry) {
    co_return std::make_shared<AssistantProviderEventStream>(co_await std::move(entry));
}

// ---- Fixture -------------------------------------------------------------------------------

class ProviderFlightFixture : public ::testing::Test {
protected:
    // The test body's own pointers are gone by now, so the fixture lets go of the providers first
    // and then of the transports they use. The executor, gate and latency list that their
    // callbacks reach are still alive at this point.
    void TearDown() override {
        providers.clear();
        transports.clear();
    }

    OpenAIAssistantProviderEnvironment environment(const Clock* clock) {
        OpenAIAssistantProviderEnvironment result;
        // Handed over as a raw pointer, so a test that brings its own clock must keep it alive as
        // long as the provider.
        result.clock = clock;
        // transportGate is read when the factory runs, and managedBase when this environment is
        // built. A test that wants either must set it before making the provider.
        result.transportFactoryForTesting = [this](AssistantHTTPDestination destination, bool reuses) {
            auto made = std::make_shared<ScriptedOpenAITransport>(transportGate ? transportGate : gate,
                                                                   std::move(destination), reuses);
            transports.push_back(made);
            return made;
        };
        result.managedBaseURLForTesting = managedBase;
        return result;
    }

    OpenAIAssistantProvider::TestingHooks hooks(std::optional<ManagedServiceConfiguration> configuration) {
        OpenAIAssistantProvider::TestingHooks result;
        result.managedConfiguration = std::move(configuration);
        // Account, gate and latency sink are taken as they are now; replacing the fixture's
        // members afterwards does not reach hooks already built.
        result.account = account;
        result.workGate = gate;
        result.testingLatencyMetrics = latencySink;
        return result;
    }

    // The application's form: the managed path alone.
    std::shared_ptr<OpenAIAssistantProvider> managedProvider(
        std::optional<ManagedServiceConfiguration> configuration = plainService(), const Clock* clock = nullptr) {
        return keep(OpenAIAssistantProvider::make(io.executor(), hooks(std::move(configuration)),
                                                  environment(clock ? clock : &SystemClock::shared())));
    }
    std::shared_ptr<OpenAIAssistantProvider> hookedProvider(OpenAIAssistantProvider::TestingHooks given,
                                                            const Clock* clock = nullptr) {
        return keep(OpenAIAssistantProvider::make(io.executor(), std::move(given),
                                                  environment(clock ? clock : &SystemClock::shared())));
    }
    // The key-store form, over a source of `key` kept in `storeGate`.
    std::shared_ptr<OpenAIAssistantProvider> keyProvider(std::optional<std::string> key,
                                                         std::optional<ManagedServiceConfiguration> managed = {},
                                                         std::shared_ptr<ApplicationWorkGate> storeGate = nullptr) {
        auto store = std::make_shared<NimbraKeyringCredentialStore>(storeGate ? storeGate : gate,
                                                                    std::make_shared<FixedKeySource>(std::move(key)),
                                                                    nullptr);
        // The provider is given a gate of its own only when the store sits on a different one.
        // Without storeGate it gets null, and the store already carries the fixture's gate.
        return keep(OpenAIAssistantProvider::make(io.executor(), store, storeGate ? gate : nullptr, std::move(managed),
                                                  account, environment(&SystemClock::shared())));
    }
    std::shared_ptr<OpenAIAssistantProvider> keep(std::shared_ptr<OpenAIAssistantProvider> provider) {
        // The extra reference keeps the provider alive until TearDown, even if the test drops its
        // own pointer early.
        providers.push_back(provider);
        return provider;
    }

    static ManagedServiceConfiguration plainService() {
        // A recap-marking rollout profile (which comes only with the
        // interactive one); the default model uses neither's screen features.
        return serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                    ManagedNativeOptimizationProfile::latencyFlowV7);
    }

    // The newest transport, so with several providers it belongs to the one whose transport was
    // made last. At least one must exist, since back() on an empty vector is undefined.
    ScriptedOpenAITransport& transport() { return *transports.back(); }

    template <class T>
    T await(boost::asio::awaitable<T> operation) {
        return run(io.io(), std::move(operation));
    }

    std::shared_ptr<AssistantProviderEventStream> open(const std::shared_ptr<OpenAIAssistantProvider>& provider,
                                                       const AssistantContextSnapshot& given,
                                                       const AssistantModelConfiguration& configuration) {
        // The token is a new one that the test keeps no handle to, so such a stream is stopped
        // through the stream itself.
        return await(held(provider->stream(given, configuration, CancellationToken{})));
    }
    // Reads until the end, or `limit` events; fails the test after 20 s.
    Ending read(const std::shared_ptr<AssistantProviderEventStream>& events,
                std::size_t limit = std::numeric_limits<std::size_t>::max()) {
        // The default limit is never reached in practice, so it reads to the end. With a smaller
        // limit the stream is left open and can be passed to read again.
        auto future = spawn(io.io(), drain(events, limit));
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the stream did not end";
            // ADD_FAILURE does not leave the function. Cancelling the stream is what lets the
            // drain finish, so that the get() below does not block for good.
            events->cancel();
        }
        return future.get();
    }
    Ending readAll(const std::shared_ptr<OpenAIAssistantProvider>& provider, const AssistantContextSnapshot& given,
                   const AssistantModelConfiguration& configuration) {
        return read(open(provider, given, configuration));
    }

    void awaitNoFlights(const std::shared_ptr<OpenAIAssistantProvider>& provider) {
        // Clean-up may go on after the stream has ended, so the count is polled: 2,000 rounds with
        // 5 ms of sleep give it at least ten seconds.
        for (int i = 0; i < 2'000; ++i) {
            if (await(provider->flightCount()) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "a flight was never cleaned up";
    }

    // A context of its own owner and request.
    static AssistantContextSnapshot contextOf(const AssistantRequestIdentity& identity) {
        AssistantContextSnapshot result = assistanttest::meetingSnapshot(2, false);
        // The owner must have a session ID, because it is dereferenced unchecked. Session and
        // request are both replaced so that the context names the same work as the identity.
        std::get<AssistantMeetingContext>(result.scope.value).sessionID = *identity.owner.sessionID();
        result.requestID = identity.requestID;
        return result;
    }

    // The stream of an admitted stream operation of `attempt`.
    std::shared_ptr<AssistantProviderEventStream> startAdmitted(
        const std::shared_ptr<OpenAIAssistantProvider>& provider, const Attempt& attempt,
        const AssistantModelConfiguration& configuration = managedModel()) {
        // This goes through the operation entry instead of calling stream directly. The context is
        // built from the attempt's identity, so that scope and context agree.
        auto operation =
            AssistantProviderOperation::stream(attempt.scope(), contextOf(attempt.identity), configuration, std::nullopt);
        AssistantProviderReply reply = await(provider->executeAssistantProvider(operation, CancellationToken{}));
        // std::get throws if the reply holds anything but a stream, which fails the test.
        return std::get<std::shared_ptr<AssistantProviderEventStream>>(reply.value);
    }

    std::vector<TestingNativeLatencyMetric> latencySamples() {
        std::lock_guard lock(latencyMutex);
        return latency;
    }

    // Declared first and so destroyed last: the members below are gone before the thread is.
    IoThread io;
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    // Null means that the transports share the provider's gate.
    std::shared_ptr<ApplicationWorkGate> transportGate;
    std::optional<URL> managedBase;
    std::shared_ptr<testing::FakeAccountAuthenticating> account =
        std::make_shared<testing::FakeAccountAuthenticating>(std::string(testToken), "subject-a");
    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    std::mutex latencyMutex;
    std::vector<TestingNativeLatencyMetric> latency; // guarded by latencyMutex
    // Captures the fixture and may be called off the test's thread, so it takes the same lock as
    // latencySamples.
    TestingNativeLatencySink latencySink = [this](const TestingNativeLatencyMetric& metric) {
        std::lock_guard lock(latencyMutex);
        latency.push_back(metric);
    };
    std::vector<std::shared_ptr<ScriptedOpenAITransport>> transports;
    std::vector<std::shared_ptr<OpenAIAssistantProvider>> providers;
};

} // namespace nimbra::providertest

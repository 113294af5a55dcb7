// A seeded stress run of the assistant coordinator over the real request
// router and stores: several users submit, cancel, retry, edit and read
// history at once while scripted replies stream, pause and fail, owners are
// deleted and the account signs out. Once everything is released the run
// checks what is shown, what is stored and what the gate still holds.
//
// Every failure names its seed. NIMBRA_STRESS_SEED=<n> runs that seed alone;
// NIMBRA_STRESS_ROUNDS=<k> runs k seeds from it (from a random one without).

#include "application/assistant/AssistantCoordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/assistant/AssistantMeetingFixture.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"
#include "persistence/assistant/AssistantStoreFixture.hpp"
#include "persistence/assistant/RoutedAssistantRepository.hpp"
#include "support/assistant/ForwardingAssistantRepository.hpp"
#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::storetest {
namespace {

using nimbra::testing::ScriptedAssistantProvider;
using nimbra::testing::ScriptedHold;
using nimbra::testing::StreamScript;
using nimbra::testing::providerFailure;

// ---- Seeds ---------------------------------------------------------------------------

std::optional<std::uint64_t> stressEnvironmentNumber(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

// The seeds of this run: `defaults`, unless the environment names others.
std::vector<std::uint64_t> stressSeeds(std::vector<std::uint64_t> defaults) {
    const auto seed = stressEnvironmentNumber("NIMBRA_STRESS_SEED");
    const auto rounds = stressEnvironmentNumber("NIMBRA_STRESS_ROUNDS");
    if (!seed && !rounds) return defaults;
    const std::uint64_t first = seed ? *seed : std::random_device{}();
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t i = 0; i < rounds.value_or(1); ++i) seeds.push_back(first + i);
    return seeds;
}

// ---- The write log -------------------------------------------------------------------------

// Hands every call to the real request store and keeps each record write the
// coordinator sent with whether the store acknowledged it, so that a
// checkpoint's text is known even after later writes replaced it.
class StressWriteLog final : public nimbra::testing::ForwardingAssistantRepository {
public:
    struct Write {
        AssistantRequestRecord sent;
        bool acknowledged = false;
    };

    explicit StressWriteLog(std::shared_ptr<ScopedAssistantRepository> store)
        : ForwardingAssistantRepository(store), store_(std::move(store)) {}

    // Any thread.
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }



    boost::asio::awaitable<AssistantRequestRecord> executeAssistantWrite(
        std::shared_ptr<AssistantStoreOperation> operation, CancellationToken cancellation) override {
        std::optional<AssistantRequestRecord> stored;
        std::exception_ptr failure;
        try {
            stored = co_await store_->executeAssistantWrite(operation, std::move(cancellation));
        } catch (...) {
            failure = std::current_exception();
        }
        const std::shared_ptr<AssistantWriteIssue>& issue = operation->issue();
        if (const AssistantRequestRecord* sent = issue ? issue->record() : nullptr) {
            std::lock_guard lock(mutex_);
            writes_.push_back(Write{*sent, !failure && !issue->isUnresolved()});
        }
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*stored);
    }



private:
    const std::shared_ptr<ScopedAssistantRepository> store_;
    mutable std::mutex mutex_;
    std::vector<Write> writes_; // guarded by mutex_
};

// ---- Owners --------------------------------------------------------------------------------

// Waits on this thread for `operation`, run on `executor`; fails after a minute.
template <class T>
T stressWait(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> operation) {
    std::future<T> result = boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future);
    if (result.wait_for(60s) != std::future_status::ready) throw std::runtime_error("a call never returned");
    return result.get();
}

// What one kind of owner brings to a run: the owners, their questions, the
// store's own copy of a request, and the store's faults.
class StressOwners {
public:
    virtual ~StressOwners() = default;

    virtual std::vector<AssistantOwner> owners() const = 0;
    // A new question of `owner` (a notes request where the owner has them),
    // frozen against the owner as stored now; none when the owner cannot be
    // read. Driver strand.
    virtual boost::asio::awaitable<std::optional<AssistantRequestRecord>> question(AssistantOwner owner,
                                                                                  std::string text, bool notes) = 0;
    // The reply that completes a notes request of `context`.
    virtual std::optional<std::string> notesReply(const AssistantContextSnapshot&) const { return std::nullopt; }
    // The store's copy of the request now, read past the coordinator. Test thread.
    virtual std::optional<AssistantRequestRecord> storedCopy(const AssistantRequestIdentity& identity) = 0;
    // Misbehaviour of the store for some of the next calls. Driver strand.
    virtual void scriptFaults(std::mt19937_64&) {}
    // The account signs out: the store refuses every later call as signed
    // out. Driver strand.
    virtual void signOut() {}
    // Time passes for the store's own waits. Chaos thread.
    virtual void tick() {}
    // Once time stands still: returns when the store's own background work
    // rests too. Test thread.
    virtual void settle() {}
};

// Chat conversations in the in-memory conversation store.
class StressConversations final : public StressOwners {
public:
    explicit StressConversations(std::shared_ptr<InMemoryConversationRepository> store) : store_(std::move(store)) {}

    // Creates the conversation of `builder` and asks its questions from now on.
    boost::asio::awaitable<void> open(ConversationBuilder builder) {
        co_await store_->createConversation(builder.snapshot().conversation, CancellationToken());
        builders_.emplace(builder.owner(), builder);
    }

    std::vector<AssistantOwner> owners() const override {
        std::vector<AssistantOwner> all;
        for (const auto& [owner, builder] : builders_) all.push_back(owner);
        return all;
    }

    boost::asio::awaitable<std::optional<AssistantRequestRecord>> question(AssistantOwner owner, std::string text,
                                                                          bool) override {
        ConversationBuilder& builder = builders_.at(owner);
        std::optional<ConversationSnapshot> stored =
            co_await store_->loadConversation(builder.snapshot().conversation.id, CancellationToken());
        if (!stored) co_return std::nullopt;
        builder.snapshot() = std::move(*stored);
        co_return builder.firstAttempt(std::move(text));
    }

    std::optional<AssistantRequestRecord> storedCopy(const AssistantRequestIdentity& identity) override {
        return stressWait(store_->strand(), store_->loadAssistantRequest(identity, CancellationToken()));
    }

private:
    const std::shared_ptr<InMemoryConversationRepository> store_;
    std::unordered_map<AssistantOwner, ConversationBuilder> builders_; // driver strand only
};

// ---- One run -------------------------------------------------------------------------------

struct StressSetup {
    std::uint64_t seed = 0;
    std::optional<ManagedNativeOptimizationProfile> profile{};
    int users = 4;
    int stepsPerUser = 30;
};

// How many times each kind of call ended each way, for the failure message.
using StressTally = std::map<std::string, int>;

std::string describeRecord(const AssistantRequestRecord& record) {
    std::ostringstream out;
    out << "revision " << record.revision << ", " << rawValue(record.state);
    if (record.failureCode) out << " (" << rawValue(*record.failureCode) << ")";
    out << ", outcomeUnknown " << record.outcomeUnknown << ", " << record.outputText.size() << " bytes of output";
    return out.str();
}

// The whole world of one seed: a coordinator on its own pool of threads over
// `store`, the scripted provider, users driving it from one strand, an
// observer reading every snapshot, and a chaos thread that releases pauses
// and moves the clock.
class StressRun {
public:
    StressRun(StressSetup setup, boost::asio::any_io_executor executor, std::shared_ptr<ApplicationWorkGate> gate,
              std::shared_ptr<ScopedAssistantRepository> store, StressOwners& owners, ManualClock& clock)
        : setup_(setup), executor_(std::move(executor)), driver_(boost::asio::make_strand(executor_)),
          gate_(std::move(gate)), log_(std::make_shared<StressWriteLog>(std::move(store))), owners_(owners),
          clock_(clock), rng_(setup.seed) {
        provider_ = std::make_shared<ScriptedAssistantProvider>(gate_);
        // A request whose script came too late (a retry) answers plainly.
        provider_->setDefaultStream(StreamScript().started("response-default").delta("A plain answer.").completed());
        coordinator_ = AssistantCoordinator::make(
            executor_, log_, provider_, SessionClock(std::shared_ptr<const Clock>(&clock_, [](const Clock*) {})),
            gate_, setup.profile, nullptr);
    }

    const std::shared_ptr<AssistantCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<ApplicationWorkGate>& gate() const { return gate_; }
    const ScriptedAssistantProvider& provider() const { return *provider_; }
    std::vector<StressWriteLog::Write> writes() const { return log_->writes(); }
    // Read once the users have ended.
    const std::vector<AssistantRequestIdentity>& launched() const { return launched_; }
    const std::unordered_set<AssistantOwner>& forgotten() const { return forgotten_; }
    const StressTally& tally() const { return tally_; }
    const std::vector<std::string>& faults() const { return faults_; }
    std::uint64_t observedSnapshots() const { return observed_.load(); }

    // Starts the users, the observer and the chaos thread.
    void start() {
        startChaos();
        observing_ = true;
        boost::asio::co_spawn(boost::asio::make_strand(executor_), observe(), [this](std::exception_ptr) {
            observing_ = false;
        });
        running_ = setup_.users;
        for (int user = 0; user < setup_.users; ++user) {
            boost::asio::co_spawn(driver_, drive(user), [this](std::exception_ptr failure) {
                if (failure) fault("a user ended with " + failureName(failure));
                --running_;
            });
        }
    }

    // Waits until every user returned; false when one still waits at `deadline`.
    bool waitForUsers(std::chrono::steady_clock::time_point deadline) const {
        while (running_.load() > 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Lets every paused script go on, now and from now on.
    void releaseEverything() {
        std::vector<std::shared_ptr<ScriptedHold>> held;
        {
            std::lock_guard lock(holdsMutex_);
            releasing_ = true;
            held.swap(holds_);
        }
        for (auto& hold : held) hold->release();
    }

    // Stops the observer and the chaos thread; false when the observer does
    // not return by `deadline`.
    bool stop(std::chrono::steady_clock::time_point deadline) {
        observerStop_.cancel();
        chaosStop_ = true;
        if (chaos_.joinable()) chaos_.join();
        while (observing_.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    ~StressRun() {
        chaosStop_ = true;
        if (chaos_.joinable()) chaos_.join();
    }

private:
    // ---- Scripts (driver strand) ----

    std::shared_ptr<ScriptedHold> newHold() {
        auto hold = std::make_shared<ScriptedHold>();
        std::lock_guard lock(holdsMutex_);
        if (releasing_) {
            hold->release();
        } else {
            holds_.push_back(hold);
        }
        return hold;
    }

    int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng_); }

    std::string text() {
        static constexpr std::size_t sizes[] = {1, 7, 40, 300, 700, 1'024, 1'500};
        const std::size_t size = sizes[below(std::size(sizes))];
        std::string out(size, 'a');
        for (char& c : out) c = static_cast<char>('a' + below(26));
        return out;
    }

    AssistantFailureCode failureCode() {
        static constexpr AssistantFailureCode codes[] = {AssistantFailureCode::network, AssistantFailureCode::timeout,
                                                         AssistantFailureCode::rateLimited,
                                                         AssistantFailureCode::refused};
        return codes[below(std::size(codes))];
    }

    // One reply: started, some deltas with pauses between, then an ending
    // of every kind a provider shows.
    StreamScript replyScript(const AssistantContextSnapshot& context) {
        StreamScript script;
        if (const auto notes = owners_.notesReply(context); notes && below(5) != 0) {
            // Notes arrive as JSON in pieces of any size.
            script.started("notes-" + std::to_string(below(1'000'000)));
            for (std::size_t at = 0; at < notes->size();) {
                const std::size_t piece = 1 + static_cast<std::size_t>(below(600));
                if (below(4) == 0) script.pause(newHold());
                script.delta(notes->substr(at, piece));
                at += piece;
            }
            return script.completed();
        }
        const int opening = below(100);
        if (opening < 4) return script.holdFirst(newHold()).throwFirst(providerFailure(failureCode()));
        if (opening < 7) return script.throwFirst(providerFailure(failureCode()));
        if (opening < 15) script.holdFirst(newHold());
        script.started("response-" + std::to_string(below(1'000'000)));
        const int deltas = below(7);
        for (int i = 0; i < deltas; ++i) {
            if (below(3) == 0) script.pause(newHold());
            script.delta(text());
        }
        const int ending = below(100);
        if (ending < 70) return script.completed();
        if (ending < 78) return script.failed(failureCode());
        if (ending < 84) return script; // ends early
        if (ending < 88) {
            return script.event(AssistantProviderEvent{AssistantProviderEvent::Completed{std::nullopt, 99}});
        }
        if (ending < 92) return script.finishWith(providerFailure(AssistantFailureCode::timeout));
        return script.pause(newHold()).completed();
    }

    // ---- Users (driver strand) ----

    void noteFailure(const std::string& call, const std::exception_ptr& failure) {
        ++tally_[call + ": " + failureName(failure)];
    }
    // Something that must never happen; reported with the seed.
    void fault(std::string what) {
        std::lock_guard lock(faultsMutex_);
        faults_.push_back(std::move(what));
    }

    boost::asio::awaitable<void> jitter() {
        const int kind = below(4);
        if (kind == 0) co_return;
        if (kind < 3) {
            for (int i = below(8); i > 0; --i) co_await boost::asio::post(driver_, boost::asio::use_awaitable);
            co_return;
        }
        boost::asio::steady_timer timer(driver_, std::chrono::microseconds(below(1'500)));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    std::optional<AssistantOwner> anyOwner(bool includeForgotten) {
        std::vector<AssistantOwner> candidates;
        for (const AssistantOwner& owner : owners_.owners()) {
            if (includeForgotten || !forgotten_.contains(owner)) candidates.push_back(owner);
        }
        if (candidates.empty()) return std::nullopt;
        return candidates[below(static_cast<int>(candidates.size()))];
    }

    std::optional<AssistantRequestIdentity> anyLaunched() {
        if (launched_.empty()) return std::nullopt;
        return launched_[below(static_cast<int>(launched_.size()))];
    }

    boost::asio::awaitable<void> ask() {
        const auto owner = anyOwner(below(20) == 0);
        if (!owner) co_return;
        std::optional<AssistantRequestRecord> record =
            co_await owners_.question(*owner, "Question " + std::to_string(++questions_) + "?", below(3) == 0);
        if (!record) co_return;
        provider_->scriptStream(record->identity(), replyScript(record->context()));
        const int readiness = below(40);
        if (readiness == 0) provider_->scriptReadiness({AssistantProviderReadiness::notConfigured});
        if (readiness == 1) provider_->scriptReadiness({AssistantProviderReadiness::ready, nullptr, newHold()});
        const AssistantContextAssembly assembly = AssistantContextAssembly::make(record->context());
        const AssistantRequestIdentity identity =
            co_await coordinator_->submit(assembly, record->configuration(), std::nullopt, std::nullopt);
        ++tally_["submit: success"];
        if (!(identity == record->identity())) fault("submit answered another identity");
        launched_.push_back(identity);
        if (record->context().action == AssistantAction::generateNotes) notes_.push_back(identity);
        // Some are cancelled at once or shortly after, at whatever step their flight is.
        if (below(5) == 0) {
            co_await jitter();
            co_await coordinator_->cancel(identity);
        }
    }

    boost::asio::awaitable<void> retry() {
        const auto original = anyLaunched();
        if (!original) co_return;
        const AssistantRequestIdentity identity = co_await coordinator_->retry(*original);
        ++tally_["retry: success"];
        launched_.push_back(identity);
        // Usually in time for the stream call; the default answers otherwise.
        const auto shown = co_await coordinator_->snapshot();
        for (const auto& record : shown.records) {
            if (record->identity() == identity) provider_->scriptStream(identity, replyScript(record->context()));
        }
    }

    boost::asio::awaitable<void> step(int user, int index) {
        const int pick = below(100);
        std::string call;
        std::exception_ptr failure;
        try {
            if (pick < 40) {
                call = "submit";
                co_await ask();
            } else if (pick < 55) {
                call = "cancel";
                if (const auto identity = anyLaunched()) co_await coordinator_->cancel(*identity);
            } else if (pick < 65) {
                call = "retry";
                co_await retry();
            } else if (pick < 75) {
                call = "history";
                if (const auto owner = anyOwner(true)) {
                    (void)co_await coordinator_->history(*owner);
                    ++tally_["history: success"];
                }
            } else if (pick < 82) {
                call = "edit";
                // Mostly notes, the only results that take edits.
                const auto identity =
                    !notes_.empty() && below(5) != 0 ? notes_[below(static_cast<int>(notes_.size()))] : anyLaunched();
                if (identity) {
                    co_await coordinator_->editGeneratedNotes(*identity, "Edited by user " + std::to_string(user));
                    ++tally_["edit: success"];
                }
            } else if (pick < 88) {
                owners_.scriptFaults(rng_);
            } else if (pick < 91) {
                call = "cancelAll(owner)";
                if (const auto owner = anyOwner(true)) co_await coordinator_->cancelAll(*owner);
            } else if (pick < 93) {
                call = "forgetDeletedOwner";
                // At most one owner per run is deleted, so the others keep working.
                const auto owner = anyOwner(false);
                if (owner && forgotten_.empty()) {
                    forgotten_.insert(*owner);
                    co_await coordinator_->forgetDeletedOwner(*owner);
                }
            } else if (pick < 96) {
                call = "readiness";
                (void)co_await coordinator_->readiness(policytest::configuration());
            }
            if (user == 0 && index == signOutStep_) {
                // The account drain: the store refuses from now on, then every request is cancelled.
                call = "cancelAll";
                owners_.signOut();
                co_await coordinator_->cancelAll();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            noteFailure(call, failure);
            // These report nothing, ever.
            if (call == "cancel" || call == "cancelAll" || call == "cancelAll(owner)" || call == "forgetDeletedOwner") {
                fault(call + " failed with " + failureName(failure));
            }
        }
    }

    boost::asio::awaitable<void> drive(int user) {
        for (int index = 0; index < setup_.stepsPerUser; ++index) {
            co_await step(user, index);
            co_await jitter();
        }
    }

    // ---- The observer ----

    // Reads every snapshot it is given, as a view does, on its own strand.
    boost::asio::awaitable<void> observe() {
        AssistantCoordinatorUpdates updates = co_await coordinator_->updates();
        std::uint64_t last = 0;
        bool first = true;
        while (true) {
            std::optional<AssistantCoordinatorSnapshot> snapshot;
            try {
                snapshot = co_await updates.next(observerStop_);
            } catch (const CancellationError&) {
                break;
            }
            if (!snapshot) break;
            if (!first && snapshot->revision < last) fault("a snapshot went back in revision");
            first = false;
            last = snapshot->revision;
            std::size_t bytes = 0;
            for (const auto& record : snapshot->records) bytes += record->outputText.size() + record->revision;
            observedBytes_ += bytes;
            ++observed_;
        }
        updates.cancel();
    }

    // ---- Chaos ----

    void startChaos() {
        chaos_ = std::thread([this, rng = std::mt19937_64(setup_.seed ^ 0x5eed)]() mutable {
            auto below = [&](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng); };
            for (int tick = 0; !chaosStop_.load(); ++tick) {
                std::this_thread::sleep_for(std::chrono::microseconds(100 + below(700)));
                if (tick % 64 == 0) owners_.tick();
                if (below(3) == 0) clock_.advance(std::chrono::milliseconds(20 + below(600)));
                std::shared_ptr<ScriptedHold> hold;
                {
                    std::lock_guard lock(holdsMutex_);
                    if (!holds_.empty() && below(2) == 0) {
                        const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(holds_.size())));
                        hold = holds_[at];
                        holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(at));
                    }
                }
                if (hold) hold->release();
            }
        });
    }

    const StressSetup setup_;
    const boost::asio::any_io_executor executor_;
    const boost::asio::strand<boost::asio::any_io_executor> driver_;
    const std::shared_ptr<ApplicationWorkGate> gate_;
    const std::shared_ptr<StressWriteLog> log_;
    StressOwners& owners_;
    ManualClock& clock_;
    std::shared_ptr<ScriptedAssistantProvider> provider_;
    std::shared_ptr<AssistantCoordinator> coordinator_;

    // Driver strand only.
    std::mt19937_64 rng_;
    std::vector<AssistantRequestIdentity> launched_;
    std::vector<AssistantRequestIdentity> notes_; // notes requests among them
    std::unordered_set<AssistantOwner> forgotten_;
    // Half the seeds sign out three quarters through.
    const int signOutStep_ = setup_.seed % 2 == 0 ? setup_.stepsPerUser * 3 / 4 : -1;
    int questions_ = 0;
    StressTally tally_;

    std::atomic<int> running_{0};
    std::atomic<bool> observing_{false};
    std::atomic<std::uint64_t> observed_{0};
    std::atomic<std::uint64_t> observedBytes_{0}; // what the observer read, so that its reads stay
    CancellationToken observerStop_;

    std::mutex holdsMutex_;
    bool releasing_ = false;                           // guarded by holdsMutex_
    std::vector<std::shared_ptr<ScriptedHold>> holds_; // guarded by holdsMutex_

    std::mutex faultsMutex_;
    std::vector<std::string> faults_; // guarded by faultsMutex_

    std::atomic<bool> chaosStop_{false};
    std::thread chaos_;
};

// ---- Checks at rest -------------------------------------------------------------------------

// Everything the provider sent as output for the request, in order.
std::string stressSentOutput(const ScriptedAssistantProvider& provider, const AssistantRequestIdentity& identity) {
    std::string output;
    if (const auto call = provider.lastStreamCall(identity)) {
        for (const AssistantProviderEvent& event : call->sent()) {
            if (const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event.value)) output += delta->text;
        }
    }
    return output;
}

void checkStressAtRest(const StressRun& stress, StressOwners& owners, const boost::asio::any_io_executor& executor) {
    const AssistantCoordinatorSnapshot snapshot = stressWait(executor, stress.coordinator()->snapshot());
    const ApplicationWorkGateSnapshot gate = stress.gate()->snapshot();
    EXPECT_TRUE(snapshot.activeRequestIDs.empty());
    EXPECT_TRUE(snapshot.controls.empty()) << "a finished request still offers a cancel";

    std::unordered_map<AssistantRequestIdentity, AssistantRequestRecord> shown;
    for (const auto& record : snapshot.records) shown.emplace(record->identity(), *record);
    // Requests with a write the store never confirmed, as offered for repair.
    std::unordered_set<AssistantRequestIdentity> unconfirmed;
    std::unordered_set<AcceptedWriteID> listed;
    for (const auto& issue : snapshot.writeIssues) {
        listed.insert(issue->id());
        if (const AssistantRequestRecord* record = issue->record()) unconfirmed.insert(record->identity());
    }

    for (const AssistantRequestIdentity& identity : stress.launched()) {
        SCOPED_TRACE("request " + identity.requestID.rawValue.uppercaseString());
        if (stress.forgotten().contains(identity.owner)) {
            EXPECT_FALSE(shown.contains(identity)) << "a deleted owner's request is still shown";
            continue;
        }
        auto found = shown.find(identity);
        ASSERT_NE(found, shown.end()) << "a launched request is not shown";
        const AssistantRequestRecord& record = found->second;
        SCOPED_TRACE("shown: " + describeRecord(record));
        const std::string sent = stressSentOutput(stress.provider(), identity);
        EXPECT_TRUE(sent.starts_with(record.outputText)) << "the output shown is not what the provider sent";
        if (record.state == AssistantRequestState::completed) {
            EXPECT_EQ(record.outputText, sent) << "a completed request lost deltas";
        }
        const std::optional<AssistantRequestRecord> stored = owners.storedCopy(identity);
        if (stored && *stored == record) {
            // Shown as stored. Still active only when a later write of it
            // landed unconfirmed and a history read showed it: repair ends it.
            EXPECT_TRUE(!isActive(record.state) || unconfirmed.contains(identity))
                << "a request rests in an active state";
            continue;
        }
        // Not as stored: only a result the coordinator could not store, or
        // one cancelled before anything of it was written.
        const bool unsaved = record.state == AssistantRequestState::failed &&
                             record.failureCode == std::optional(AssistantFailureCode::storage);
        const bool cancelledUnwritten = record.state == AssistantRequestState::cancelled && !stored;
        EXPECT_TRUE(unsaved || cancelledUnwritten)
            << "shown unlike the store's copy (" << (stored ? describeRecord(*stored) : "none") << ")";
        // Nothing is claimed stored that the store does not hold.
        EXPECT_LE(record.revision, stored ? stored->revision : 0) << "shown at a revision the store never had";
        if (stored && stored->revision > record.revision) {
            EXPECT_TRUE(unconfirmed.contains(identity))
                << "the store holds a write the coordinator neither adopted nor offers for repair ("
                << describeRecord(*stored) << ")";
        }
    }

    // Every acknowledged write stored what the provider had sent by then.
    for (const StressWriteLog::Write& write : stress.writes()) {
        if (!write.acknowledged) continue;
        const std::string sent = stressSentOutput(stress.provider(), write.sent.identity());
        SCOPED_TRACE("write of " + write.sent.identity().requestID.rawValue.uppercaseString() + ": " +
                     describeRecord(write.sent));
        EXPECT_TRUE(sent.starts_with(write.sent.outputText)) << "a checkpoint stored text the provider never sent";
        if (write.sent.state == AssistantRequestState::completed) {
            EXPECT_EQ(write.sent.outputText, sent);
        }
    }

    // The gate: every unresolved write is one the coordinator offers for
    // repair, and nothing else of the requests is held, not even by them.
    for (const AcceptedWriteIssue& write : gate.unresolvedWrites) {
        EXPECT_TRUE(listed.contains(write.id)) << "an unresolved write is not offered for repair";
    }
    EXPECT_TRUE(gate.activeLeaseIDs.empty()) << gate.activeLeaseIDs.size() << " leases of finished work are held";
    EXPECT_TRUE(gate.activePrimaryCommandIDs.empty()) << "a finished command is still active";
    EXPECT_TRUE(gate.unclaimedPrimaryCommandIDs.empty()) << "a command was never claimed nor withdrawn";

    // Every stream the provider handed out has ended.
    for (const auto& call : stress.provider().streamCalls()) {
        if (call->handedOut()) {
            EXPECT_TRUE(call->termination().has_value()) << "a reply stream stayed open";
        }
    }
}

// Runs one seed over `store` on `executor` (a pool of its own) and checks
// everything once it has come to rest.
void runStressSeed(StressSetup setup, const boost::asio::any_io_executor& executor,
                   std::shared_ptr<ApplicationWorkGate> gate, std::shared_ptr<ScopedAssistantRepository> store,
                   StressOwners& owners, ManualClock& clock) {
    StressRun stress(setup, executor, gate, std::move(store), owners, clock);
    (void)stressWait(executor, stress.coordinator()->initialize());

    stress.start();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(stress.waitForUsers(deadline)) << "a call of a user never returned";
    const auto usersEnded = std::chrono::steady_clock::now();
    stress.releaseEverything();
    // Every flight ends once nothing holds it (the chaos thread still moves
    // the clock for spaced checkpoints).
    AssistantCoordinatorSnapshot snapshot = stressWait(executor, stress.coordinator()->snapshot());
    while (!snapshot.activeRequestIDs.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        snapshot = stressWait(executor, stress.coordinator()->snapshot());
    }
    EXPECT_TRUE(snapshot.activeRequestIDs.empty()) << snapshot.activeRequestIDs.size() << " flights never ended";
    const auto rested = std::chrono::steady_clock::now();
    EXPECT_TRUE(stress.waitForUsers(deadline)) << "a call of a user never returned";
    EXPECT_TRUE(stress.stop(deadline)) << "the observer never returned";
    owners.settle();
    for (const std::string& what : stress.faults()) ADD_FAILURE() << what;
    EXPECT_GT(stress.observedSnapshots(), 0u);

    checkStressAtRest(stress, owners, executor);
    if (::testing::Test::HasFailure() || stressEnvironmentNumber("NIMBRA_STRESS_VERBOSE")) {
        std::ostringstream tally;
        for (const auto& [outcome, count] : stress.tally()) tally << "\n  " << outcome << " x " << count;
        const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        std::cout << "calls of seed " << setup.seed << " (users " << ms(usersEnded - began) << " ms, rest "
                  << ms(rested - usersEnded) << " ms):" << tally.str() << "\n";
    }
}

std::optional<ManagedNativeOptimizationProfile> stressProfile(std::uint64_t seed) {
    switch (seed % 3) {
    case 0: return std::nullopt;
    case 1: return ManagedNativeOptimizationProfile::latencyFlowV1;
    default: return ManagedNativeOptimizationProfile::latencyFlowV2;
    }
}

std::string stressSeedName(const ::testing::TestParamInfo<std::uint64_t>& info) {
    return "seed" + std::to_string(info.param);
}

// ---- Conversations ---------------------------------------------------------------------------

class AssistantConversationStressTest : public AssistantStoreTest,
                                        public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(AssistantConversationStressTest, RequestsComeToRestConsistently) {
    const std::uint64_t seed = GetParam();
    SCOPED_TRACE("NIMBRA_STRESS_SEED=" + std::to_string(seed) + " runs this seed again");
    // Declared before the pool: its threads may read them until they end.
    ManualClock clock{Date{800'100'000}};
    auto gate = std::make_shared<ApplicationWorkGate>();
    boost::asio::thread_pool pool(3);
    {
        auto conversations = InMemoryConversationRepository::make(pool.get_executor(), gate, &clock);
        StressConversations owners(conversations);
        for (std::uint8_t id : {41, 42, 43}) stressWait(pool.get_executor(), owners.open(ConversationBuilder(id)));
        auto router = RoutedAssistantRepository::make(pool.get_executor(), nullptr, conversations, gate);
        runStressSeed(StressSetup{seed, stressProfile(seed)}, pool.get_executor(), gate, router, owners, clock);
    }
    pool.join();
}

INSTANTIATE_TEST_SUITE_P(Seeds, AssistantConversationStressTest,
                         ::testing::ValuesIn(stressSeeds({1, 2, 3})), stressSeedName);

// ---- Meetings and conversations over the workspace ------------------------------------------

class AssistantMeetingStressTest : public AssistantMeetingTest,
                                   public ::testing::WithParamInterface<std::uint64_t> {
public:
    // What the run's owners reach of the fixture.
    AssistantOwner stressMeeting() const { return meetingOwner(); }
    // Driver strand only.
    AssistantContextSnapshot stressQuestion(std::string text, AssistantAction action) {
        return meetingQuestion(std::move(text), action);
    }
    std::string stressNotesReply() const { return AssistantRecordPolicy::encode(policytest::notesFor(meeting_.fixture)); }
    // Test thread.
    std::optional<AssistantRequestRecord> stressServerCopy(const AssistantRequestIdentity& identity) {
        return serverCopy(identity);
    }
    // Any thread.
    testing::WorkspaceServer& stressServer() { return server(); }
    void stressWakeSleeps() { sleeper_.wakeAll(); }
    // Test thread: a lease renewal the last tick woke holds a gate lease
    // of the store's own until its pass ends and the heartbeat sleeps again.
    void stressSettle() {
        if (inspect(meetings_.store).heartbeatRunning) {
            EXPECT_TRUE(sleeper_.waitForParked(1)) << "the store's heartbeat never rested";
        }
    }
};

// The stored meeting (ended, so notes may be asked for) and the fixture's
// conversation, over the real meeting store, client and workspace server.
class StressMeetingOwners final : public StressOwners {
public:
    StressMeetingOwners(AssistantMeetingStressTest& test, StressConversations& conversations)
        : test_(test), conversations_(conversations), meeting_(test.stressMeeting()) {}

    std::vector<AssistantOwner> owners() const override {
        std::vector<AssistantOwner> all = conversations_.owners();
        all.push_back(meeting_);
        return all;
    }

    boost::asio::awaitable<std::optional<AssistantRequestRecord>> question(AssistantOwner owner, std::string text,
                                                                          bool notes) override {
        if (!(owner == meeting_)) co_return co_await conversations_.question(std::move(owner), std::move(text), notes);
        AssistantContextSnapshot context =
            test_.stressQuestion(std::move(text), notes ? AssistantAction::generateNotes : AssistantAction::ask);
        co_return AssistantRequestRecord(std::move(context), policytest::configuration(), std::nullopt, std::nullopt);
    }

    std::optional<std::string> notesReply(const AssistantContextSnapshot& context) const override {
        if (context.action != AssistantAction::generateNotes) return std::nullopt;
        return test_.stressNotesReply();
    }

    std::optional<AssistantRequestRecord> storedCopy(const AssistantRequestIdentity& identity) override {
        if (!identity.owner.sessionID()) return conversations_.storedCopy(identity);
        return test_.stressServerCopy(identity);
    }

    void scriptFaults(std::mt19937_64& rng) override {
        using testing::WorkspaceFault;
        const std::vector<WorkspaceFault> faults{
            WorkspaceFault::closeAfterApplying("put"),      WorkspaceFault::closeAfterApplying("admit"),
            WorkspaceFault::closeBeforeApplying("put"),     WorkspaceFault::throttle("put"),
            WorkspaceFault::throttle("get"),                WorkspaceFault::errorReply("put", 503, "unavailable"),
            WorkspaceFault::errorReply("admit", 503, "unavailable"),
            WorkspaceFault::errorReply("put", 409, "conflict"),
            WorkspaceFault::delayed("put", 3ms),            WorkspaceFault::leaseHeldByOtherWriter("put"),
        };
        const auto pick = std::uniform_int_distribution<std::size_t>(0, faults.size() - 1)(rng);
        test_.stressServer().scriptFaults({faults[pick]});
    }

    void signOut() override { test_.stressServer().removeToken(clienttest::tokenA); }

    void tick() override { test_.stressWakeSleeps(); }
    void settle() override { test_.stressSettle(); }

private:
    AssistantMeetingStressTest& test_;
    StressConversations& conversations_;
    const AssistantOwner meeting_;
};

TEST_P(AssistantMeetingStressTest, RequestsComeToRestConsistentlyUnderServerFaults) {
    const std::uint64_t seed = GetParam();
    SCOPED_TRACE("NIMBRA_STRESS_SEED=" + std::to_string(seed) + " runs this seed again");
    const auto profile = stressProfile(seed);
    meeting_ = RequestMeeting(SessionState::completed);
    meetings_ = makeRequestStore(profile, seed % 2 == 0);
    storeMeeting(meetings_, meeting_.meeting);
    conversations_ = InMemoryConversationRepository::make(executor(), gate_, &clock_);
    router_ = RoutedAssistantRepository::make(executor(), meetings_.store, conversations_, gate_);
    boost::asio::thread_pool pool(3);
    {
        StressConversations conversations(conversations_);
        stressWait(pool.get_executor(), conversations.open(chat_));
        StressMeetingOwners owners(*this, conversations);
        runStressSeed(StressSetup{seed, profile}, pool.get_executor(), gate_, router_, owners, clock_);
    }

    pool.join();
}

INSTANTIATE_TEST_SUITE_P(Seeds, AssistantMeetingStressTest, ::testing::ValuesIn(stressSeeds({2, 3})),
                         stressSeedName);

} // namespace
} // namespace nimbra::storetest

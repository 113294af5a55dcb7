#pragma once

// The mode library model over the real mode-library store, the real
// workspace client and the workspace server, on a test's manual main
// executor. The store is reached through a thin forwarder that can hold the
// next load or save until the test lets it go.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "adapters/workspace/CloudWorkspaceClientFixture.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "persistence/modes/CloudModeLibraryRepository.hpp"

namespace nimbra::clienttest::modelibrarytest {

inline constexpr Date seedDate{790'000'000};

// Forwards to the real store; the next load or save may be held.
class HeldModeRepository final : public ModeLibraryRepository {
public:
    explicit HeldModeRepository(std::shared_ptr<ModeLibraryRepository> store) : store_(std::move(store)) {}

    void holdNextLoad() { holdLoad_ = true; }
    void holdNextSave() { holdSave_ = true; }
    // Lets the held call go on to the store.
    void release() {
        if (held_) std::exchange(held_, std::nullopt)->resume();
    }
    bool holding() const { return held_.has_value(); }
    int loads() const { return loads_; }
    int saves() const { return saves_; }

    boost::asio::awaitable<AssistantModeLibrary> load(CancellationToken cancellation) override {
        ++loads_;
        if (holdLoad_.exchange(false)) co_await hold();
        co_return co_await store_->load(std::move(cancellation));
    }
    boost::asio::awaitable<void> save(AssistantModeLibrary library, std::uint64_t expectedRevision,
                                      CancellationToken cancellation) override {
        ++saves_;
        if (holdSave_.exchange(false)) co_await hold();
        co_await store_->save(std::move(library), expectedRevision, std::move(cancellation));
    }

private:
    boost::asio::awaitable<void> hold() {
        OneShot<void> shot;
        held_ = shot;
        co_await shot.wait();
    }

    std::shared_ptr<ModeLibraryRepository> store_;
    std::atomic<bool> holdLoad_{false};
    std::atomic<bool> holdSave_{false};
    std::optional<OneShot<void>> held_; // main executor only
    std::atomic<int> loads_{0};
    std::atomic<int> saves_{0};
};

class ModeLibraryModelTest : public WorkspaceClientTest {
public:
    ~ModeLibraryModelTest() override {
        if (repository_) repository_->release();
        // A store call answered on the client's thread still lets go of its
        // copy of the main executor after the answer was posted: let that
        // thread finish before the main executor goes.
        for (int round = 0; round < 2; ++round) {
            main_.runUntilIdle();
            std::promise<void> drained;
            boost::asio::post(executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        main_.runUntilIdle();
    }

    // A model over a fresh store of account A (a device of its own).
    std::shared_ptr<ModeLibraryModel> makeModel(std::shared_ptr<ModeDocumentReading> reader = nullptr) {
        repository_ = std::make_shared<HeldModeRepository>(newStore());
        model_ = ModeLibraryModel::make(main_, repository_, std::move(reader), gate_, clock_);
        return model_;
    }
    std::shared_ptr<CloudModeLibraryRepository> newStore() {
        auto [client, scope] = signedInClient();
        return CloudModeLibraryRepository::make(executor(), client, std::nullopt, seedDate);
    }

    struct Run {
        bool done = false;
        std::exception_ptr failure;
    };

    // Starts `operation` on the main executor and runs it until it ends
    // (`finish` false: only until the main executor is idle).
    template <class Make>
    std::shared_ptr<Run> start(Make make) {
        auto result = std::make_shared<Run>();
        auto body = [result, make]() -> boost::asio::awaitable<void> {
            try {
                co_await make();
            } catch (...) {
                result->failure = std::current_exception();
            }
            result->done = true;
        };
        boost::asio::co_spawn(main_.executor(), std::move(body), boost::asio::detached);
        main_.runUntilIdle();
        return result;
    }
    void finish(const std::shared_ptr<Run>& run) { EXPECT_TRUE(main_.runUntil([&] { return run->done; })); }
    template <class Make>
    void complete(Make make) {
        finish(start(std::move(make)));
    }
    // A Bool operation's answer.
    template <class Make>
    bool answer(Make make) {
        auto value = std::make_shared<bool>(false);
        complete([value, make]() -> boost::asio::awaitable<void> { *value = co_await make(); });
        return *value;
    }

    template <class F>
    void onMain(F step) {
        boost::asio::post(main_.executor(), std::move(step));
        main_.runUntilIdle();
    }

    // The model's library, read on the main executor.
    AssistantModeLibrary loadedLibrary() {
        std::optional<AssistantModeLibrary> library;
        onMain([&] { library = model_->library(); });
        EXPECT_TRUE(library);
        return library.value_or(AssistantModeLibrary{});
    }

    void initialize() {
        complete([model = model_]() { return model->initialize(); });
    }
    bool save() {
        return answer([model = model_]() { return model->saveDraft(std::nullopt); });
    }

    // The library as the server holds it.
    AssistantModeLibrary storedLibrary() {
        return AssistantModePolicy::decode(server().storedDocument(accountA, "modes", "main")->data);
    }
    // Puts the library into the account with a bare client write.
    void plant(const AssistantModeLibrary& library) { plantData(AssistantModePolicy::encode(library)); }
    // The same for a stored form the policy may refuse.
    void plantData(const std::string& data) {
        auto [client, scope] = signedInClient();
        const auto existing = run(client->get(Collection::modes, "main", scope, {}));
        run(client->put(Collection::modes, "main", existing ? std::optional(existing->revision) : std::nullopt,
                        UUID::random(), data, "{}", false, scope, {}));
    }
    std::vector<nlohmann::json> putsSince(std::size_t first) {
        std::vector<nlohmann::json> puts;
        for (const auto& exchange : server().exchangesSince(first)) {
            if (exchange.action == "put") puts.push_back(nlohmann::json::parse(exchange.request.body));
        }
        return puts;
    }

    ManualMainExecutor main_;
    ManualClock clock_{Date{800'000'000}};
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<HeldModeRepository> repository_;
    std::shared_ptr<ModeLibraryModel> model_;
    std::shared_ptr<Run> pending_; // an operation a step left running
};

} // namespace nimbra::clienttest::modelibrarytest

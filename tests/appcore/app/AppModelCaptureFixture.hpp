#pragma once

// The capture commands' fixture: the signed-in model over the real session
// coordinator and the fake capture service, with helpers that bring the
// model to a capture state through its own commands and a check that a
// scenario left nothing behind (no lease of its command in the gate, no
// flight, no prepared command, not busy, no open account work).

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "appcore/app/AppModelFixture.hpp"
#include "application/session/CaptureCommands.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {

class AppModelCaptureTest : public AppModelTest {
protected:
    // A meeting left recording keeps the capture's stream, and with it the
    // actors' thread, alive: stop it before the model closes.
    void TearDown() override {
        if (!model) return;
        const std::shared_ptr<SessionCoordinator> running = coordinator();
        if (running && onMain([&] { return isActive(model->phase()); })) {
            try {
                await([&] { return running->stop(); });
            } catch (...) {
            }
        }
    }

    // Signed in, started up, and the audio setup has a readiness result.
    void readyToStart() { readyToStart(ModelOptions{}); }
    void readyToStart(const ModelOptions& options) {
        build(options);
        startUp();
        ASSERT_TRUE(runUntil([&] { return model->canStartSession(); })) << "the capture never became startable";
    }

    std::shared_ptr<SessionCoordinator> coordinator() { return inspect().coordinator; }

    // Starts a coroutine on the main executor and runs what is ready; the
    // test acts while it waits.
    template <class F>
    auto launch(F make) {
        return workspacetest::MainThreadHarness::start(std::move(make));
    }

    // Starts a meeting through the console's start and waits until it records.
    void startRecording() {
        ASSERT_TRUE(runUntil([&] { return model->canStartSession(); }));
        onMain([&] { model->dispatchStartSession(); });
        ASSERT_TRUE(runUntil([&] {
            return model->phase() == CapturePhase::recording && !model->sessionStartFlight() && !model->isBusy();
        })) << "the meeting never recorded";
    }

    // A recording meeting paused at the coordinator, with the resume the
    // console would send next prepared (none when the model refused it).
    std::optional<AppModel::CaptureCommand> pausedWithAPreparedResume() {
        startRecording();
        await([&] { return coordinator()->pause(); });
        EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::paused && !model->isBusy(); }));
        return onMain([&] { return AppModelTestAccess::preparePauseOrResume(*model); });
    }

    // Runs the main executor until no capture command is prepared or flying.
    bool settled() {
        return runUntil([&] {
            return !model->preparedCaptureCommand() && !model->sessionStartFlight() && !model->sessionStopFlight() &&
                   !model->sessionControlFlight() && !model->isBusy() &&
                   AppModelTestAccess::openAccountWork(*model).empty();
        });
    }

    // The command's admission is neither unclaimed nor active in the gate.
    bool gateHolds(const std::shared_ptr<PreparedCaptureCommand>& core) {
        const ApplicationWorkGateSnapshot snapshot = gate_->snapshot();
        return snapshot.unclaimedPrimaryCommandIDs.contains(core->identity()) ||
               snapshot.activePrimaryCommandIDs.contains(core->identity());
    }

    // What every scenario ends with.
    void expectNothingLeft(const std::shared_ptr<PreparedCaptureCommand>& core = nullptr) {
        EXPECT_TRUE(settled()) << "a flight, a prepared command or account work stayed";
        onMain([&] {
            EXPECT_FALSE(model->preparedCaptureCommand());
            EXPECT_FALSE(model->sessionStartFlight());
            EXPECT_FALSE(model->sessionStopFlight());
            EXPECT_FALSE(model->sessionControlFlight());
            EXPECT_FALSE(model->isBusy());
            EXPECT_TRUE(AppModelTestAccess::openAccountWork(*model).empty());
        });
        if (core) {
            EXPECT_FALSE(gateHolds(core)) << "the command's admission stayed in the gate";
        }
    }

    // Holds the actors' thread (coordinator, stores, client) until released:
    // what the main executor does meanwhile reaches no actor.
    class ActorPause {
    public:
        explicit ActorPause(const boost::asio::any_io_executor& executor) {
            boost::asio::post(executor, [future = release_.get_future().share(), &entered = entered_]() {
                entered.set_value();
                future.wait();
            });
            entered_.get_future().wait();
        }
        ~ActorPause() { release(); }
        void release() {
            if (released_) return;
            released_ = true;
            release_.set_value();
        }

    private:
        std::promise<void> release_;
        std::promise<void> entered_;
        bool released_ = false;
    };

    std::optional<std::string> notice() {
        return onMain([&] { return model->notice(); });
    }
};

} // namespace nimbra::appmodeltest

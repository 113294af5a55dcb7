// Connection keep-warm: while a meeting is captured, the managed assistant
// connection gets a keep-alive every 20 seconds, so that the first question
// of the meeting does not pay for a cold connection.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <chrono>
#include <utility>

#include "appcore/app/AppModelInternal.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {

namespace {

constexpr std::chrono::seconds keepWarmInterval{20};

} // namespace

void AppModel::startConnectionKeepWarm() {
    // One loop at most, only where the rollout asks for it and the workspace
    // has a provider connection of its own.
    if (!appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesConnectionKeepWarm) ||
        connectionKeepWarmTask_ || !cloudAssistantTransport_) {
        return;
    }
    // The loop holds the connection it was started for, so that a replaced
    // workspace is recognised by identity, and the model only weakly.
    auto loop = [weak = weak_from_this(), connection = cloudAssistantTransport_,
                 clock = clock_](CancellationToken token) -> boost::asio::awaitable<void> {
        // True while the loop should go on: the model exists and is not
        // quitting, the workspace still has this connection, and a meeting is
        // still active.
        const auto wanted = [&weak, &connection, &token] {
            const std::shared_ptr<AppModel> self = weak.lock();
            if (!self || token.isCancelled() || self->terminationInProgress_) return false;
            if (self->cloudAssistantTransport_ != connection) return false;
            return self->latestActiveSnapshot_ && isActive(self->latestActiveSnapshot_->session.state);
        };
        while (!token.isCancelled()) {
            // A cancelled sleep is not a failure: the check below finds it.
            try {
                co_await sleepFor(*clock, keepWarmInterval, token, TimeBase::continuous);
            } catch (const CancellationError&) {
            }
            if (!wanted()) break;
            // The answer (sent or not) changes nothing here.
            (void)co_await connection->keepConnectionWarm();
        }
        // The handle goes only if it is still this loop's.
        if (const std::shared_ptr<AppModel> self = weak.lock()) {
            if (self->connectionKeepWarmTask_ && self->connectionKeepWarmTask_->token() == token) {
                self->connectionKeepWarmTask_.reset();
            }
        }
    };
    connectionKeepWarmTask_ = spawnTask(main_.executor(), CancellationToken(), std::move(loop));
}

} // namespace nimbra

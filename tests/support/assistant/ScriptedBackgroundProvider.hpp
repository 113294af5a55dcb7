#pragma once

// The scripted AI provider with the background facet the application model
// uses for its own requests (live recaps): every facet forwards to one
// `ScriptedAssistantProvider`, and a background stream is that provider's
// plain stream (so its scripts, holds, recorded calls and cancels apply),
// counted here as background.
//
//     auto scripted = std::make_shared<ScriptedAssistantProvider>(gate);
//     auto provider = std::make_shared<ScriptedBackgroundProvider>(scripted);
//     scripted->scriptStream(StreamScript().delta("Recap").completed());
//     … the model's recap reads it through provider->backgroundStream(…)
//
// Thread-safety: as the wrapped provider; the counter is atomic.

#include <atomic>
#include <cstddef>
#include <memory>

#include "support/assistant/ScriptedAssistantProvider.hpp"

namespace nimbra::testing {

class ScriptedBackgroundProvider final : public AssistantLocalInputPreparing,
                                         public VisualAssistantProvider,
                                         public BackgroundAssistantProvider {
public:
    explicit ScriptedBackgroundProvider(std::shared_ptr<ScriptedAssistantProvider> scripted)
        : scripted_(std::move(scripted)) {}

    const std::shared_ptr<ScriptedAssistantProvider>& scripted() const noexcept { return scripted_; }
    std::size_t backgroundStreamCount() const noexcept { return backgroundStreams_.load(); }

    // ---- Background facet ----
    boost::asio::awaitable<AssistantProviderEventStream> backgroundStream(AssistantContextSnapshot context,
                                                                          AssistantModelConfiguration configuration,
                                                                          CancellationToken cancellation) override;
    boost::asio::awaitable<bool> keepConnectionWarm() override;
    boost::asio::awaitable<void> shutdownTestingConnections() override;

    // ---- Forwarded facets ----
    std::shared_ptr<ApplicationWorkGate> workGate() const override { return scripted_->workGate(); }
    boost::asio::awaitable<AssistantProviderReadiness> readiness(AssistantModelConfiguration configuration,
                                                                 CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                AssistantModelConfiguration configuration,
                                                                CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderEventStream> stream(AssistantContextSnapshot context,
                                                                AssistantModelConfiguration configuration,
                                                                ScreenContextImage image,
                                                                CancellationToken cancellation) override;
    boost::asio::awaitable<void> cancel(AssistantRequestIdentity identity) override;
    boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) override;
    bool localInputPreparationEnabled() const override { return scripted_->localInputPreparationEnabled(); }
    boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> prepareLocalInput(
        AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
        std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) override;
    boost::asio::awaitable<AssistantProviderReply> executeAssistantProvider(
        std::shared_ptr<AssistantProviderOperation> operation,
        std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput, CancellationToken cancellation) override;

private:
    const std::shared_ptr<ScriptedAssistantProvider> scripted_;
    std::atomic<std::size_t> backgroundStreams_{0};
};

} // namespace nimbra::testing

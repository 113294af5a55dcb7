/*
 * Passes provider calls on to one shared scripted provider and counts the background streams on
 * the way. The forwarding functions are not coroutines: they call the wrapped provider straight
 * away and return its awaitable, so the caller awaits that provider's work directly. Keeping a
 * connection warm and shutting connections down have nothing to forward and finish on their own.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "support/assistant/ScriptedBackgroundProvider.hpp"

#include <utility>

namespace nimbra::testing {

boost::asio::awaitable<AssistantProviderEventStream> ScriptedBackgroundProvider::backgroundStream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, CancellationToken cancellation) {
    // Since this is a plain function, the count rises at the call, before the result is awaited. A
    // caller that drops the awaitable has still been counted.
    ++backgroundStreams_;
    return scripted_->stream(std::move(context), std::move(configuration), std::move(cancellation));
}

// A coroutine, unlike its neighbours, because there is no inner awaitable to hand back. It reports
// false without touching the wrapped provider.
boost::asio::awaitable<bool> ScriptedBackgroundProvider::keepConnectionWarm() { co_return false; }

boost::asio::awaitable<void> ScriptedBackgroundProvider::shutdownTestingConnections() { co_return; }

boost::asio::awaitable<AssistantProviderReadiness> ScriptedBackgroundProvider::readiness(
    AssistantModelConfiguration configuration, CancellationToken cancellation) {
    return scripted_->readiness(std::move(configuration), std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderEventStream> ScriptedBackgroundProvider::stream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, CancellationToken cancellation) {
    // Same target as backgroundStream but without the increment, so backgroundStreamCount tells
    // the two entry points apart.
    return scripted_->stream(std::move(context), std::move(configuration), std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderEventStream> ScriptedBackgroundProvider::stream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
    CancellationToken cancellation) {
    // The image argument selects the wrapped provider's visual overload; this path is not counted
    // either.
    return scripted_->stream(std::move(context), std::move(configuration), std::move(image), std::move(cancellation));
}

boost::asio::awaitable<void> ScriptedBackgroundProvider::cancel(AssistantRequestIdentity identity) {
    return scripted_->cancel(std::move(identity));
}

boost::asio::awaitable<AssistantProviderReply> ScriptedBackgroundProvider::executeAssistantProvider(
    std::shared_ptr<AssistantProviderOperation> operation, CancellationToken cancellation) {
    return scripted_->executeAssistantProvider(std::move(operation), std::move(cancellation));
}

boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> ScriptedBackgroundProvider::prepareLocalInput(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
    std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) {
    return scripted_->prepareLocalInput(std::move(context), std::move(configuration), std::move(image),
                                        std::move(scope), std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderReply> ScriptedBackgroundProvider::executeAssistantProvider(
    std::shared_ptr<AssistantProviderOperation> operation,
    std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput, CancellationToken cancellation) {
    // The prepared input travels on with its operation, so both overloads end in the same wrapped
    // provider.
    return scripted_->executeAssistantProvider(std::move(operation), std::move(preparedLocalInput),
                                               std::move(cancellation));
}

} // namespace nimbra::testing

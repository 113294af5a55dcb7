/*
 * Moves two of the provider's entry points onto its strand and prepares screen input there.
 * Preparation checks that the request matches its attempt, borrows a producer lease, gets a
 * validated image from the hand-off or by validating it anew, recognises its text and bundles both
 * with the context and configuration. Delivery and cancellation are checked again after the image
 * work, because the request may end while that is suspended. The execute entry accepts such a
 * bundle and hands it to the stream it starts.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

// A request's screen input prepared before its stream opens: the image
// validated for its owner and its text read on the device, while the
// coordinator stores the request.

#include "adapters/provider/AssistantProviderFailing.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/provider/PreparedScreenInput.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

namespace {

using Code = AssistantFailureCode;

using providerfailing::fail;

} // namespace

// Passing shared_from_this keeps the provider alive until the call on the strand has finished,
// even if its other owners let go meanwhile.
boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> OpenAIAssistantProvider::prepareLocalInput(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
    std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) {
    co_return co_await callOnActor(strand(), shared_from_this(), &OpenAIAssistantProvider::prepare, std::move(context),
                                   std::move(configuration), std::move(image), std::move(scope),
                                   std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderReply> OpenAIAssistantProvider::executeAssistantProvider(
    std::shared_ptr<AssistantProviderOperation> operation, std::shared_ptr<AssistantPreparedLocalInput> preparedLocalInput,
    CancellationToken cancellation) {
    // A request cancelled by now is turned away before it takes a turn on the strand.
    cancellation.throwIfCancelled();
    auto self = shared_from_this();
    // A coroutine lambda's captures live in the closure and not in the coroutine's frame, so the
    // closure is handed over to callOnActor and has to outlast the call.
    auto onActor = [self, operation = std::move(operation),
                    prepared = std::move(preparedLocalInput)]() mutable -> boost::asio::awaitable<AssistantProviderReply> {
        if (operation->kind() != AssistantProviderOperationKind::stream) {
            throw AssistantWorkError(AssistantWorkError::Code::invalidPurpose);
        }
        co_return self->executeStream(operation, std::move(prepared));
    };
    co_return co_await callOnActor(strand(), std::move(onActor));
}

// Returns null when there is nothing to prepare, throws when the request is refused or cancelled,
// and otherwise returns the bundle. The request checks run before the lease is borrowed, so their
// exceptions leave nothing to give back.
boost::asio::awaitable<std::shared_ptr<AssistantPreparedLocalInput>> OpenAIAssistantProvider::prepare(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
    std::shared_ptr<AssistantAttemptScope> scope, CancellationToken cancellation) {
    using Phase = TestingNativeLatencyMetric::Phase;
    // Whether anything is to be prepared, and for whom.
    if (!localInputPreparationEnabled()) co_return nullptr;
    const std::optional<TestingScreenOCRMode> profile = screenOCRProfile(configuration);
    if (!profile) co_return nullptr;
    if (!validConfiguration(configuration) || context.action == AssistantAction::generateNotes) {
        fail(Code::notConfigured);
    }
    const AssistantRequestIdentity identity = context.identity();
    // The attempt must already carry an identity for this same request; otherwise the lease would
    // be borrowed from an attempt made for another one.
    if (!scope->identity() || !(scope->identity()->request == identity)) fail(Code::notConfigured);
    scope->validate(*workGate_);
    scope->validateDelivery(&cancellation);
    try {
        AssistantRecordPolicy::validateContext(context);
    } catch (...) {
        fail(Code::invalidContext);
    }
    if (!(image.metadata.owner == identity.owner)) fail(Code::invalidContext);

    // The rest runs under a producer lease, returned on every path.
    std::shared_ptr<AssistantProviderWorkScope> work = scope->borrow(AssistantProviderWorkRole::producer, &cancellation);
    // Exceptions are held here so that the lease is finished before they leave the coroutine.
    std::exception_ptr failure;
    std::shared_ptr<PreparedScreenInput> prepared;
    try {
        std::optional<ValidatedScreenImage> validated;
        std::optional<TesseractScreenOCRResult> result;
        // The image work: a cancellation stays one, anything else is a
        // refusal of the image.
        bool cancelled = false;
        bool refused = false;
        try {
            const ContinuousInstant validationStarted = clock_.continuousTime();
            const Date now = clock_.now();
            if (testingImageHandoff_) {
                // A hand-off holding another capture leaves this request's own
                // image to be validated in full.
                try {
                    // Only a ScreenContextFailure falls back to full validation; a cancellation or
                    // another exception passes to the outer handlers.
                    validated = testingImageHandoff_->take(image, identity.owner, now, cancellation);
                } catch (const ScreenContextFailure&) {
                    validated.reset();
                }
            }
            if (!validated) {
                auto check = [image, owner = identity.owner, now](const CancellationToken&) {
                    return ScreenImageCodec::validated(image, owner, now);
                };
                validated.emplace(co_await ScreenImageProcessing::run(std::move(check), cancellation));
            }
            // The image work may have suspended, so the lease and the cancellation are checked
            // again before recognition starts.
            work->validateDelivery(&cancellation);
            cancellation.throwIfCancelled();
            report(Phase::screenValidation, validationStarted);

            const ContinuousInstant recognitionStarted = clock_.continuousTime();
            // Window by window where the capture said where the windows are.
            result = co_await TesseractScreenOCR::recognize(validated->bitmap(), *profile, cancellation, nullptr,
                                                            validated->textLayout());
            work->validateDelivery(&cancellation);
            cancellation.throwIfCancelled();
            report(Phase::screenOCR, recognitionStarted);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
            refused = true;
        }
        // Thrown inside the outer try, so this too is held until the lease is finished.
        if (cancelled) throw CancellationError();
        if (refused) fail(Code::invalidContext);

        work->validateDelivery(&cancellation);
        cancellation.throwIfCancelled();
        // Neither flag is set here, so validated and result both hold values and can be moved out.
        // The image is moved only now that recognition, which read its bitmap, is over.
        prepared = std::make_shared<PreparedScreenInput>(localPreparationIssuer_, scope, std::move(context),
                                                         std::move(configuration), std::move(*validated), *profile,
                                                         std::move(*result));
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and failure alike, before the rethrow or the return.
    work->finish();
    if (failure) std::rethrow_exception(failure);
    co_return prepared;
}

} // namespace nimbra

#include "foundation/async/CoroutineFrameWarnings.hpp"

// How a stream request becomes a flight of the provider, and how a flight
// ends: the plain entries' own admissions, `begin`, the clean-up that tears a
// finished flight down, and the cancel paths.

#include <cassert>
#include <chrono>

#include "adapters/provider/AssistantProviderFailing.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/provider/PreparedScreenInput.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/TestingScreenImageHandoff.hpp"
#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {

namespace {

using Code = AssistantFailureCode;
using Role = AssistantProviderWorkRole;

using providerfailing::fail;

// A flight's stream keeps the oldest events while its consumer lags.
constexpr std::size_t flightEventBufferLimit = 128;
constexpr std::size_t maximumFlights = 2;

void validateContextOrFail(const AssistantContextSnapshot& context) {
    try {
        AssistantRecordPolicy::validateContext(context);
    } catch (...) {
        fail(Code::invalidContext);
    }
}

bool sameAttemptIdentity(const std::optional<AssistantAttemptIdentity>& a,
                         const std::optional<AssistantAttemptIdentity>& b) {
    if (!a || !b) return !a && !b;
    return a->request == b->request && a->nonce == b->nonce;
}

} // namespace

// ---- Plain entries ------------------------------------------------------------------

boost::asio::awaitable<AssistantProviderEventStream> OpenAIAssistantProvider::stream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, CancellationToken cancellation) {
    return enterPlain(std::move(context), std::move(configuration), std::nullopt, PlainEntry::plain,
                      std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderEventStream> OpenAIAssistantProvider::stream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, ScreenContextImage image,
    CancellationToken cancellation) {
    return enterPlain(std::move(context), std::move(configuration), std::move(image), PlainEntry::image,
                      std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderEventStream> OpenAIAssistantProvider::backgroundStream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration, CancellationToken cancellation) {
    return enterPlain(std::move(context), std::move(configuration), std::nullopt, PlainEntry::background,
                      std::move(cancellation));
}

boost::asio::awaitable<AssistantProviderEventStream> OpenAIAssistantProvider::enterPlain(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration,
    std::optional<ScreenContextImage> image, PlainEntry entry, CancellationToken cancellation) {
    // The caller's token stops only the admission: a flight ends by its
    // stream, its deadline or a cancel.
    cancellation.throwIfCancelled();
    co_return co_await callOnActor(strand(), shared_from_this(), &OpenAIAssistantProvider::plainStream,
                                   std::move(context), std::move(configuration), std::move(image), entry);
}

boost::asio::awaitable<AssistantProviderEventStream> OpenAIAssistantProvider::plainStream(
    AssistantContextSnapshot context, AssistantModelConfiguration configuration,
    std::optional<ScreenContextImage> image, PlainEntry entry) {
    if (entry == PlainEntry::image && context.action == AssistantAction::generateNotes) fail(Code::invalidContext);
    if (!validConfiguration(configuration)) fail(Code::notConfigured);
    validateContextOrFail(context);
    compatibleComponents();
    // The background entry's operation carries the background mark itself,
    // so the request run sees it without anything bound around it.
    DirectNativeAssistantCall::Pointer call;
    try {
        call = entry == PlainEntry::background
                   ? DirectNativeAssistantCall::prepareStream(workGate_, context, configuration, true)
                   : DirectNativeAssistantCall::prepareStream(workGate_, context, configuration, image);
    } catch (const ScreenContextFailure&) {
        fail(Code::invalidContext);
    } catch (...) {
        fail(Code::rateLimited);
    }
    std::shared_ptr<AssistantProviderStreamReceipt> receipt;
    try {
        receipt = call->operation()->claimStream(*workGate_);
    } catch (...) {
        call->finish();
        throw;
    }
    try {
        AssistantProviderEventStream events = begin(*receipt, call, nullptr);
        receipt->finish();
        co_return events;
    } catch (...) {
        receipt->finish();
        call->finish();
        throw;
    }
}

// ---- Starting a flight ---------------------------------------------------------------

AssistantProviderEventStream OpenAIAssistantProvider::begin(const AssistantProviderStreamReceipt& receipt,
                                                            std::shared_ptr<DirectNativeAssistantCall> directOwner,
                                                            std::shared_ptr<AssistantPreparedLocalInput> prepared) {
    const AssistantContextSnapshot& context = receipt.context();
    const AssistantModelConfiguration& configuration = receipt.configuration();
    const std::optional<ScreenContextImage>& image = receipt.image();
    const std::shared_ptr<AssistantProviderWorkScope>& work = receipt.work();

    // The checks that need no state.
    compatibleComponents();
    work->validateDelivery();
    if (!validConfiguration(configuration)) fail(Code::notConfigured);
    std::shared_ptr<OpenAIHTTPTransport> chosenTransport = transport(configuration);
    validateContextOrFail(context);
    if (image && context.action == AssistantAction::generateNotes) fail(Code::invalidContext);

    // Room in the table, and the attempt's nonce as the flight's token.
    const AssistantRequestIdentity identity = context.identity();
    if (state_.flights.contains(identity) || state_.flights.size() >= maximumFlights) fail(Code::rateLimited);
    const std::optional<AssistantAttemptIdentity>& attemptIdentity = work->attempt()->identity();
    if (!attemptIdentity) throw AssistantWorkError(AssistantWorkError::Code::invalidCommand);
    const UUID token = attemptIdentity->nonce;

    // The screen image, validated here or taken from the prepared input.
    std::shared_ptr<const ValidatedScreenImage> validatedImage;
    std::shared_ptr<PreparedScreenInput> preparedInput;
    const std::optional<TestingScreenOCRMode> profile = screenOCRProfile(configuration);
    if (!prepared) {
        if (image) {
            try {
                const Date now = clock_.now();
                if (profile) {
                    // A hand-off holding this capture spares a second decode; one
                    // holding another capture (or nothing) leaves the request's
                    // own image to be validated in full.
                    std::optional<ValidatedScreenImage> taken;
                    if (testingImageHandoff_) {
                        try {
                            taken = testingImageHandoff_->take(*image, identity.owner, now);
                        } catch (const ScreenContextFailure&) {
                            taken.reset();
                        }
                    }
                    if (!taken) taken = ScreenImageCodec::validated(*image, identity.owner, now);
                    validatedImage = std::make_shared<const ValidatedScreenImage>(std::move(*taken));
                } else {
                    // The JPEG goes out as it stands, but only once it passed.
                    (void)ScreenImageCodec::validated(*image, identity.owner, now);
                }
            } catch (...) {
                fail(Code::invalidContext);
            }
        }
    } else {
        preparedInput = std::dynamic_pointer_cast<PreparedScreenInput>(prepared);
        const bool accepted = [&] {
            if (!localInputPreparationEnabled() || !preparedInput) return false;
            if (preparedInput->issuer() != localPreparationIssuer_) return false;
            if (!sameAttemptIdentity(preparedInput->scope()->identity(), attemptIdentity)) return false;
            if (preparedInput->scope() != work->attempt()) return false;
            if (!(preparedInput->context() == context) || !(preparedInput->configuration() == configuration)) {
                return false;
            }
            if (!image || !(*image == preparedInput->validatedImage().image())) return false;
            if (!profile || *profile != preparedInput->profile()) return false;
            try {
                ScreenImageCodec::validateMetadata(preparedInput->validatedImage().image(), identity.owner,
                                                   clock_.now());
            } catch (...) {
                return false;
            }
            return true;
        }();
        if (!accepted) fail(Code::invalidContext);
        if (!preparedInput->consume()) throw AssistantWorkError(AssistantWorkError::Code::alreadyClaimed);
        validatedImage = std::shared_ptr<const ValidatedScreenImage>(preparedInput, &preparedInput->validatedImage());
    }

    // The conversation's earlier screen text, frozen for this request.
    std::optional<TestingScreenTextHistory::Frozen> screenHistory;
    const ManagedServiceConfiguration* managed = managedConfiguration();
    if (managed && managed->usesScreenFollowUpForFrozenConfiguration(configuration.modelIdentifier) &&
        testingScreenTextHistory_) {
        screenHistory = testingScreenTextHistory_->freeze(context, configuration);
    }

    // The stream, the transport identity, the four scopes, the signals.
    auto [events, continuation] =
        AssistantProviderEventStream::make(StreamBuffering::bufferingOldest(flightEventBufferLimit));
    const AssistantRequestIdentity transportID(identity.owner, RequestID{UUID::random()});
    std::vector<std::shared_ptr<AssistantProviderWorkScope>> forked;
    try {
        for (Role role : {Role::producer, Role::deadline, Role::cleanupWorker, Role::terminationSignal}) {
            forked.push_back(work->fork(role));
        }
    } catch (...) {
        for (auto& scope : forked) scope->finish();
        throw;
    }
    auto signal = std::make_shared<OpenAIFinishSignal>(continuation);
    auto callbacks = std::make_shared<OpenAICallbackGroup>();

    // The producer runs the request on the actor.
    auto self = shared_from_this();
    RunInput input{context,
                   configuration,
                   image,
                   token,
                   transportID,
                   forked[0],
                   signal,
                   preparedInput,
                   validatedImage,
                   std::move(screenHistory),
                   receipt.meetingRecap(),
                   receipt.parallelAdmission()};
    auto produce = [self, input = std::move(input)](CancellationToken cancellation) mutable
        -> boost::asio::awaitable<void> {
        auto work = input.work;
        co_await self->run(std::move(input), std::move(cancellation));
        work->finish();
    };
    Task<void> producer = spawnTask(strand(), CancellationToken{}, std::move(produce));

    // The deadline, on no actor; it touches only the signal.
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(configuration.timeoutSeconds));
    auto expire = [signal, deadlineWork = forked[1], clock = &clock_,
                   timeout](CancellationToken cancellation) -> boost::asio::awaitable<void> {
        try {
            co_await sleepFor(*clock, timeout, cancellation, TimeBase::continuous);
            signal->request(Code::timeout);
        } catch (...) {
            // Cancelled: the flight ended first.
        }
        deadlineWork->finish();
    };
    Task<void> deadline = spawnTask(executor_, CancellationToken{}, std::move(expire));

    // The clean-up, on the actor, once the signal has finished.
    auto tearDown = [self, identity, token, signal, callbacks, producer, deadline, chosenTransport, transportID,
                     cleanupWork = forked[2], terminationWork = forked[3], directOwner,
                     continuation](CancellationToken) -> boost::asio::awaitable<void> {
        co_await self->cleanup(identity, token, signal, callbacks, producer, deadline, chosenTransport, transportID,
                               cleanupWork, terminationWork, directOwner, continuation);
    };
    Task<void> cleanupTask = spawnTask(strand(), CancellationToken{}, std::move(tearDown));

    // Registered, then told when the consumer lets go.
    state_.flights.insert_or_assign(identity, Flight{token, transportID, continuation, producer, deadline, cleanupTask,
                                                     work->attempt(), signal, std::move(directOwner)});
    continuation.onTermination([callbacks, signal](StreamTermination reason) {
        if (!callbacks->enter()) return;
        if (reason == StreamTermination::cancelled) signal->request(Code::cancelled);
        callbacks->leave();
    });
    return std::move(events);
}

// ---- Ending a flight -------------------------------------------------------------------

boost::asio::awaitable<void> OpenAIAssistantProvider::cleanup(
    AssistantRequestIdentity identity, UUID token, std::shared_ptr<OpenAIFinishSignal> signal,
    std::shared_ptr<OpenAICallbackGroup> callbacks, Task<void> producer, Task<void> deadline,
    std::shared_ptr<OpenAIHTTPTransport> transport, AssistantRequestIdentity transportID,
    std::shared_ptr<AssistantProviderWorkScope> cleanupWork, std::shared_ptr<AssistantProviderWorkScope> terminationWork,
    std::shared_ptr<DirectNativeAssistantCall> directOwner, AssistantProviderEventStream::Continuation continuation) {
    co_await signal->wait();
    producer.cancel();
    deadline.cancel();
    try {
        co_await transport->cancel(transportID, cleanupWork);
    } catch (...) {
        // The exchange is gone or never started: nothing left to stop.
    }
    try {
        co_await producer.join();
    } catch (...) {
    }
    try {
        co_await deadline.join();
    } catch (...) {
    }
    // The producer may have registered its exchange after the first cancel
    // looked (while a kept connection was being replaced, say). Left there,
    // it would hold one of the transport's two places for good.
    try {
        co_await transport->cancel(transportID, cleanupWork);
    } catch (...) {
    }
    if (signal->takeContinuation()) continuation.onTermination([](StreamTermination) {});
    callbacks->close();
    // Two handlers at once would mean the stream ended twice; such a flight
    // can never be proven quiet, so it is never retired.
    assert(!callbacks->snapshot().uncertain && "a stream's termination handler ran twice at once");
    co_await callbacks->waitUntilDrained();
    terminationWork->finish();
    if (auto found = state_.flights.find(identity); found != state_.flights.end() && found->second.token == token) {
        state_.flights.erase(found);
    }
    if (directOwner) directOwner->finish();
    cleanupWork->finish();
}

boost::asio::awaitable<void> OpenAIAssistantProvider::waitForCleanup(const AssistantRequestIdentity& identity) {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end()) co_return;
    Task<void> cleanupTask = found->second.cleanup;
    try {
        co_await cleanupTask.join();
    } catch (...) {
    }
}

boost::asio::awaitable<void> OpenAIAssistantProvider::stopFlight(const AssistantRequestIdentity& identity) {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end()) co_return;
    found->second.signal->request(Code::cancelled);
    found->second.producer.cancel();
    found->second.deadline.cancel();
    co_await waitForCleanup(identity);
}

boost::asio::awaitable<AssistantProviderReply> OpenAIAssistantProvider::executeCancel(
    const std::shared_ptr<AssistantProviderOperation>& operation) {
    auto receipt = operation->claimCancel(*workGate_);
    try {
        compatibleComponents();
    } catch (...) {
        receipt->finish();
        throw;
    }
    const std::shared_ptr<AssistantAttemptScope>& attempt = receipt->work()->attempt();
    if (const auto& attemptIdentity = attempt->identity()) {
        auto found = state_.flights.find(attemptIdentity->request);
        if (found != state_.flights.end() && found->second.scope == attempt) {
            co_await stopFlight(attemptIdentity->request);
        }
    }
    receipt->finish();
    co_return AssistantProviderReply{AssistantProviderReply::Cancelled{}};
}

boost::asio::awaitable<void> OpenAIAssistantProvider::cancel(AssistantRequestIdentity identity) {
    auto self = shared_from_this();
    auto onActor = [self, identity]() -> boost::asio::awaitable<void> {
        auto found = self->state_.flights.find(identity);
        if (found == self->state_.flights.end()) co_return;
        // Without a way to admit a cancel command, the flight is stopped
        // directly rather than left to run into its time-out.
        std::shared_ptr<AssistantRequestControl> control = found->second.scope->control();
        DirectNativeAssistantCall::Pointer call;
        if (control) {
            try {
                call = DirectNativeAssistantCall::prepareCancel(*control);
            } catch (...) {
                call.reset();
            }
        }
        if (!call) {
            co_await self->stopFlight(identity);
            co_return;
        }
        bool ran = true;
        const CancellationToken uncancelled;
        try {
            (void)co_await self->execute(call->operation(), uncancelled);
        } catch (...) {
            ran = false;
        }
        call->finish();
        // A cancel prepared but refused at its claim (its receiver is on
        // loan, the attempt is retiring) stopped nothing: stop the flight
        // here, or the caller waits for the flight's time-out.
        if (!ran) co_await self->stopFlight(identity);
    };
    co_await callOnActor(strand(), std::move(onActor));
}

} // namespace nimbra

/*
 * Carries one request from its screen text to the end of its reply. Text comes from prepared input
 * or is recognised here, a key is read, the request is built and sent, and reply bytes pass
 * through a framer, a decoder and, where pointing applies, a tag filter before reaching the
 * flight's continuation. The flight table can change at any suspension, so flights are looked up
 * again by identity and token, and a superseded run stops without signalling. Other endings go to
 * the finish signal: no code for success, a failure code otherwise.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

// The request run of a flight: credential, request, one streaming exchange,
// and the reply decoded byte by byte into the flight's stream.

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/provider/AssistantProviderFailing.hpp"
#include "adapters/provider/ManagedAssistantConnection.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "adapters/provider/OpenAIPointerPath.hpp"
#include "adapters/provider/OpenAIProviderPolicy.hpp"
#include "adapters/provider/OpenAIRequestBuilder.hpp"
#include "adapters/provider/OpenAISSEDecoder.hpp"
#include "adapters/provider/PreparedScreenInput.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "foundation/async/Deadline.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {

namespace {

using Code = AssistantFailureCode;

using providerfailing::fail;

// Body bounds of one reply: a chunk no larger than the transport ever hands
// over, and the whole body.
constexpr std::size_t maximumChunkBytes = 65'536;
// Equals 32 chunks of the largest size: 32 × 65,536 = 2,097,152. Raw body bytes are counted before
// framing, so payloads that produce no event use up the limit too.
constexpr std::size_t maximumBodyBytes = 2'097'152;

// How long a full buffer waits for its consumer. One network read can hold
// far more events than the buffer; a consumer that merely was not scheduled
// takes one well within this, while one that stopped reading is given up.
constexpr std::chrono::milliseconds consumerStallLimit{1'000};

// The request body after the pointing screenshot was attached, and the
// screenshot's pixel size (none when nothing was attached).
struct PointerImageWork {
    std::string body;
    std::optional<ScreenSize> imageSize;
};

// A session's sub-range boxes over the recognition's locator; none for a
// line index outside the lines.
ScreenSubrangeBox subrangeBoxes(const TesseractScreenOCRResult& screenText) {
    if (!screenText.rangeLocator) return {};
    // The closure keeps its own copies of the locator handle and the lines, so it does not need
    // the recognition result it was built from to stay alive.
    return [locator = screenText.rangeLocator, lines = screenText.lines](int index, ScreenCharacterRange range)
               -> std::optional<ScreenRect> {
        // With three lines, indices 0 to 2 pass while -1 and 3 give none. The sign is tested
        // before the cast, which would turn -1 into a huge unsigned value.
        if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) return std::nullopt;
        return locator->box(index, lines[static_cast<std::size_t>(index)].text, range.lower, range.upper);
    };
}

bool isNonEmptyDelta(const AssistantProviderEvent& event) {
    const auto* delta = std::get_if<AssistantProviderEvent::Delta>(&event.value);
    return delta != nullptr && !delta->text.empty();
}

} // namespace

// The token tells apart two flights under the same identity: after a replacement the entry still
// exists, but its token differs and the older run is no longer live. A finish already requested on
// the signal also ends liveness, even while the entry remains.
bool OpenAIAssistantProvider::isLive(const AssistantRequestIdentity& identity, const UUID& token,
                                     const OpenAIFinishSignal& signal) const {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end() || found->second.token != token) return false;
    return !signal.isFinished();
}

// True means the event was enqueued; false covers a missing or replaced flight, a finished one and
// a yield that was not enqueued. The event may already have been moved into the yield, so a caller
// cannot offer it again after a refusal.
bool OpenAIAssistantProvider::emit(AssistantProviderEvent event, const AssistantRequestIdentity& identity,
                                   const UUID& token) {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end() || found->second.token != token) return false;
    if (found->second.signal->isFinished()) return false;
    return found->second.continuation.yield(std::move(event)).isEnqueued();
}

// A missing or replaced flight counts as having room: there is nothing to wait for, and the
// liveness check or emit gives the real answer.
bool OpenAIAssistantProvider::hasRoom(const AssistantRequestIdentity& identity, const UUID& token) const {
    auto found = state_.flights.find(identity);
    return found == state_.flights.end() || found->second.token != token || found->second.continuation.hasRoom();
}

boost::asio::awaitable<void> OpenAIAssistantProvider::awaitRoom(const AssistantRequestIdentity& identity,
                                                               const UUID& token, CancellationToken cancellation) {
    auto found = state_.flights.find(identity);
    if (found == state_.flights.end() || found->second.token != token) co_return;
    // Copied out because the map entry, and the iterator with it, may be gone once this coroutine
    // suspends.
    const AssistantProviderEventStream::Continuation continuation = found->second.continuation;
    auto room = continuation.waitForRoom(cancellation);
    // The limit applies to each wait anew, so a slow consumer that frees a place within 1,000 ms
    // each time is not given up.
    auto stall = sleepFor(clock_, consumerStallLimit, cancellation, TimeBase::continuous);
    // Either way the caller tries once more: the emit then tells.
    co_await withDeadline(std::move(room), std::move(stall));
}

void OpenAIAssistantProvider::report(TestingNativeLatencyMetric::Phase phase, ContinuousInstant since) const {
    if (!testingLatencyMetrics_) return;
    testingLatencyMetrics_(
        TestingNativeLatencyMetric{phase, TestingNativeLatencyMetric::millisecondsOf(clock_.continuousTime() - since)});
}

// Takes its input by value, because the references below point into it across suspensions. The
// outcome travels through the stream and the signal; exceptions inside the try block become a
// failure code instead of leaving the coroutine.
boost::asio::awaitable<void> OpenAIAssistantProvider::run(RunInput input, CancellationToken cancellation) {
    using Phase = TestingNativeLatencyMetric::Phase;
    const AssistantRequestIdentity identity = input.context.identity();
    const AssistantModelConfiguration& configuration = input.configuration;
    // Requires the connection as well as the provider kind. Later uses of managedConnection_
    // depend on this flag, or on a rollout profile that exists only when it is true, and so need
    // no null check of their own.
    const bool managed =
        configuration.provider == AssistantProviderKind::managedService && managedConnection_ != nullptr;
    const OpenAIFinishSignal& signal = *input.signal;
    // A run whose flight was replaced, removed or ended leaves the stream as
    // it is; one that may no longer deliver fails.
    auto live = [&]() {
        // Order matters: a superseded run returns false before delivery is validated, so it leaves
        // quietly. For a flight that still stands, a failed validation throws out of the lambda
        // and reaches the catch at the end of the run.
        if (!isLive(identity, input.token, signal)) return false;
        input.work->validateDelivery(&cancellation);
        return true;
    };

    std::exception_ptr failure;
    try {
        const ContinuousInstant started = clock_.continuousTime();
        input.work->validateDelivery(&cancellation);

        // Screen text: prepared, recognised here, or none.
        std::optional<TesseractScreenOCRResult> recognised;
        // Points into the prepared input or into recognised, which is declared outside the branch
        // so that the pointer stays good until the request is over.
        const TesseractScreenOCRResult* screenText = nullptr;
        if (input.prepared) {
            screenText = &input.prepared->result();
        } else if (const auto profile = screenOCRProfile(configuration); profile && input.image) {
            // When the configuration asks for screen text, an image without its validated form is
            // refused: this path recognises from a validated bitmap and does not validate a raw
            // image itself.
            if (!input.validatedImage) fail(Code::invalidContext);
            std::optional<Code> refusal;
            try {
                input.validatedImage->validate(*input.image, identity.owner, clock_.now());
                recognised = co_await TesseractScreenOCR::recognize(input.validatedImage->bitmap(), *profile,
                                                                    cancellation, nullptr,
                                                                    input.validatedImage->textLayout());
            } catch (const CancellationError&) {
                refusal = Code::cancelled;
            } catch (...) {
                refusal = Code::invalidContext;
            }
            if (refusal) fail(*refusal);
            // Liveness is asked first, so that a replaced flight ends silently even if its
            // cancellation has been requested too.
            if (!live()) co_return;
            cancellation.throwIfCancelled();
            screenText = &*recognised;
        }

        // Credential.
        const ContinuousInstant credentialStarted = clock_.continuousTime();
        const OpenAIProviderCredentialReceiver& receiver = credentials(configuration);
        std::optional<AssistantPersonalKey> credential = co_await receiver.read(input.work, cancellation);
        if (!credential) fail(Code::notConfigured);
        if (!live()) co_return;
        report(Phase::accountCredential, credentialStarted);

        // Request.
        const ContinuousInstant requestStarted = clock_.continuousTime();
        const ScreenContextImage* image = input.image ? &*input.image : nullptr;
        const std::optional<std::string> history =
            input.screenHistory ? input.screenHistory->message : std::optional<std::string>{};
        AssistantHTTPRequest request;
        if (managed) {
            const UUID& wireRequestID = input.transportID.requestID.rawValue;
            request = image && screenText
                          ? managedConnection_->request(input.context, configuration, *credential, *image, *screenText,
                                                        wireRequestID, input.validatedImage.get(), history,
                                                        input.meetingRecap.message, clock_.now())
                          : managedConnection_->request(input.context, configuration, *credential, image,
                                                        wireRequestID, std::nullopt, history,
                                                        input.meetingRecap.message, clock_.now());
            request.url = managedRequestsURL_;
        } else {
            request = OpenAIRequestBuilder::request(input.context, configuration, *credential, image, clock_.now());
            request.url = directRequestsURL_;
        }
        // The request has been built, so the run's copy of the key is destroyed here instead of
        // staying in the coroutine frame through the whole stream.
        credential.reset();

        // The managed service's rollout headers.
        const auto profile = managed ? managedConnection_->configuration().nativeOptimizationProfile() : std::nullopt;
        if (profile) {
            const auto& document = input.parallelAdmission.document;
            if (document && TestingParallelAdmission::isValidDocument(*document) &&
                ManagedOptimizationSwitches::usesParallelAdmission(*profile)) {
                request.headers.push_back({std::string(TestingParallelAdmission::header), *document});
            }
            if (input.meetingRecap.background && ManagedOptimizationSwitches::usesMeetingRecap(*profile)) {
                request.headers.push_back({std::string(TestingMeetingRecap::backgroundHeader),
                                           std::string(TestingMeetingRecap::backgroundValue)});
            }
        }
        // On-screen guidance: only for a display's capture with recognised
        // text, on a rollout profile that points, with pointing switched on,
        // for a managed request that is neither notes nor a background recap.
        std::optional<ScreenPointerSession> pointer;
        if (profile && ManagedOptimizationSwitches::usesScreenPointer(*profile) && testingScreenPointer_ &&
            testingScreenPointer_->isEnabled() && configuration.provider == AssistantProviderKind::managedService &&
            input.context.action != AssistantAction::generateNotes && !input.meetingRecap.background && image &&
            image->metadata.source.kind == ScreenContextSourceKind::display && screenText &&
            !screenText->lines.empty()) {
            // The request names the pointer path's version.
            const bool testing = managedConnection_->configuration().isTestingEnvironment();
            // latencyFlowV9 is sent as v3; any other profile that reaches this point is sent as
            // v1.
            request.headers.push_back(
                {std::string(testing ? OpenAIPointerPath::testingHeader : OpenAIPointerPath::header),
                 std::string(*profile == ManagedNativeOptimizationProfile::latencyFlowV9 ? "v3" : "v1")});
            // Decoding, fitting, the grid and up to twelve encodings run
            // on the image workers, not on the provider's strand.
            const ScreenPointerImage::Options options = testingScreenPointer_->imageOptions();
            const std::optional<ScreenPoint> cropCenter = testingScreenPointer_->cropCenter();
            // The job owns what it reads, since it runs away from the strand. The JPEG is copied
            // only when no validated image can supply a bitmap, and the body is copied so that the
            // request keeps its original if nothing gets attached.
            auto attach = [validated = input.validatedImage,
                           jpeg = input.validatedImage ? std::vector<std::uint8_t>{} : image->jpegData,
                           body = request.body.value_or(std::string()), options,
                           cropCenter](const CancellationToken&) mutable {
                // Keeps a bitmap decoded here alive while the pointer below refers to it. If
                // decoding fails, the pointer stays null and is passed on as such.
                std::optional<ScreenBitmap> decoded;
                const ScreenBitmap* bitmap = nullptr;
                if (validated) {
                    bitmap = &validated->bitmap();
                } else if ((decoded = OpenAIPointerPath::decodedBitmap(jpeg))) {
                    bitmap = &*decoded;
                }
                PointerImageWork work;
                work.imageSize = OpenAIPointerPath::attachingPointerImage(body, bitmap, options, cropCenter);
                work.body = std::move(body);
                return work;
            };
            PointerImageWork attached = co_await ScreenImageProcessing::run(std::move(attach), cancellation);
            if (!live()) co_return;
            // Without a size nothing was attached and the original body is sent; the pointer
            // session is still created, with no image size.
            if (attached.imageSize) request.body = std::move(attached.body);
            // The pointer is read from the reply against the lines and boxes sent.
            pointer.emplace(input.context.requestID, image->metadata.source.sourceID, screenText->lines,
                            subrangeBoxes(*screenText), attached.imageSize);
        }
        std::int64_t pointerSequence = 0;
        report(Phase::requestConstruction, requestStarted);

        // Transport.
        const std::shared_ptr<OpenAIHTTPTransport> chosenTransport = transport(configuration);
        OpenAIHTTPEventStream events = co_await chosenTransport->stream(std::move(request), input.transportID,
                                                                        input.work);
        if (!live()) co_return;

        // Streaming.
        BoundedSSEDecoder framer(OpenAIStreamLimits::maximumLineBytes, OpenAIStreamLimits::maximumEventBytes);
        OpenAIEventDecoder decoder(configuration.provider == AssistantProviderKind::managedService,
                                   OpenAIStreamLimits::maximumOutputBytes);
        std::size_t receivedBytes = 0;
        bool textSeen = false;
        bool headSeen = false;
        bool accepted = false;
        // Follows the most recent decoded event, before pointer filtering. Screen text history is
        // kept only if that event was a completion.
        bool lastWasCompleted = false;
        bool complete = false;
        while (!complete) {
            std::optional<OpenAIHTTPEvent> event = co_await events.next(cancellation);
            // The loop ends normally only through the decoder's completion, so a stream that
            // closes earlier is a failure even if text has already been delivered.
            if (!event) fail(Code::incompleteStream);
            if (!live()) co_return;
            if (const auto* head = event->asHeaders()) {
                if (headSeen) fail(Code::invalidResponse);
                // Status is judged before content type, so an error reply with a JSON body, say,
                // yields the failure for its status and not invalidResponse.
                if (head->status != 200) fail(OpenAIProviderPolicy::statusFailure(head->status, configuration.provider));
                if (!OpenAIProviderPolicy::isEventStream(head->contentType)) fail(Code::invalidResponse);
                headSeen = true;
                accepted = true;
                continue;
            }
            // Refers into the event, which stays in the frame for this whole pass, so views of the
            // chunk outlast the waits for room below.
            const std::string& chunk = event->asBytes()->data;
            if (!accepted) fail(Code::invalidResponse);
            // The subtraction cannot wrap, because receivedBytes never exceeds the body limit.
            // With 2,097,000 bytes received, a chunk of 152 is accepted and one of 153 fails.
            if (chunk.size() > maximumChunkBytes || chunk.size() > maximumBodyBytes - receivedBytes) {
                fail(Code::outputLimit);
            }
            // Framed and decoded a chunk at a time; an event that finds the
            // consumer's buffer full waits for room, and the flight may have
            // ended meanwhile.
            std::string_view rest = chunk;
            while (std::optional<std::string_view> payload = framer.next(rest)) {
                std::optional<AssistantProviderEvent> decoded = decoder.decode(*payload);
                if (!decoded) continue;
                // Read here because decoded may be moved into the batch below.
                lastWasCompleted = std::holds_alternative<AssistantProviderEvent::Completed>(decoded->value);
                // With a pointer session the tags leave the text here, and
                // the events are numbered again without the swallowed ones.
                std::vector<AssistantProviderEvent> batch;
                if (pointer) {
                    batch = OpenAIPointerPath::filtered(*decoded, *pointer, pointerSequence,
                                                        testingScreenPointer_.get());
                } else {
                    batch.push_back(std::move(*decoded));
                }
                for (AssistantProviderEvent& event : batch) {
                    const bool nonEmptyDelta = isNonEmptyDelta(event);
                    if (!hasRoom(identity, input.token)) {
                        co_await awaitRoom(identity, input.token, cancellation);
                        if (!live()) co_return;
                    }
                    // An event still refused after its one wait for room ends the run with
                    // outputLimit.
                    if (!emit(std::move(event), identity, input.token)) fail(Code::outputLimit);
                    if (!textSeen && nonEmptyDelta) {
                        report(Phase::firstProviderText, started);
                        textSeen = true;
                    }
                }
                // Tested after the batch was emitted, so the completing payload's own events are
                // delivered first.
                if (decoder.completed()) {
                    complete = true;
                    break; // what follows the completion is never read
                }
            }
            receivedBytes += chunk.size();
        }

        // Completion.
        if (lastWasCompleted && image && screenText && testingScreenTextHistory_) {
            testingScreenTextHistory_->remember(input.context, *image, *screenText, input.screenHistory);
        }
        // Comes before the success signal, so an exception from the transport here still turns
        // into a failure.
        co_await chosenTransport->completed(input.transportID);
        input.signal->request(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    // The co_return exits above bypass both signal requests, which is how a superseded run leaves
    // its signal untouched.
    if (failure) input.signal->request(OpenAIProviderPolicy::failureCode(failure));
}

} // namespace nimbra

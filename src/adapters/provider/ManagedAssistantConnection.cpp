/*
 * Builds the HTTP request for the managed assistant service and sends nothing itself. The
 * screen-text overload of `request` checks the capture, turns its recognised text into evidence
 * and hands over to the common overload. That one validates configuration and token, takes the
 * user messages out of a provider body, appends evidence, tries to put a recap in front and
 * encodes the envelope. Size is judged twice: raw text bytes by the budget functions, then encoded
 * bytes against the envelope limit. Members only read the stored configuration, so there is no
 * order of calls to keep between requests.
 */
#include "adapters/provider/ManagedAssistantConnection.hpp"

#include <cmath>
#include <utility>

#include "adapters/provider/AssistantProviderFailing.hpp"
#include "adapters/provider/OpenAIRequestBuilder.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "application/notes/MeetingRecap.hpp"

namespace nimbra {

namespace {

using providerfailing::fail;

// Spells out the ASCII ranges instead of using the locale-dependent `isalnum`, so a byte above 127
// fails whether `char` is signed or not.
bool isLabelCharacter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

} // namespace

// ---- Budgets -------------------------------------------------------------------

namespace ManagedAssistantBudget {

// Decides from byte counts alone whether history goes out whole, is replaced by the short marker,
// or blocks the request. The decision uses the normalised size plus the full slack, not the actual
// size, so a few bytes of difference between attempts cannot flip it.
HistoricalEvidenceFit historicalEvidence(std::size_t normalisedTextBytes, std::size_t textBytes,
                                         std::size_t historyBytes, bool withScreenText, std::size_t messageCount) {
    // Messages that grew well beyond their normalised twin carry something
    // the budget was not computed for.
    if (textBytes > textBudgetBytes || textBytes > normalisedTextBytes + textBudgetSlackBytes) {
        return HistoricalEvidenceFit::refused;
    }
    // Exactly seven messages still pass; the evidence message is appended later and makes an
    // eighth.
    if (messageCount > maximumMessages) return HistoricalEvidenceFit::refused;
    // The first check guarantees that the actual text is at most the normalised text plus the
    // slack, so `base` is an upper bound for what is really sent, separator included.
    const std::size_t base = normalisedTextBytes + textBudgetSlackBytes + (withScreenText ? separatorBytes : 0);
    // With 120,000 normalised bytes and screen text, `base` is 120,258, which leaves 10,814 bytes.
    // A history of 10,814 goes out whole; one of 10,815 is replaced by the 136-byte marker, giving
    // 120,394.
    if (base + historyBytes <= textBudgetBytes) return HistoricalEvidenceFit::whole;
    if (base + omittedHistoricalEvidence.size() <= textBudgetBytes) return HistoricalEvidenceFit::omitted;
    // Reached when not even the marker fits, that is, when `base` is above 130,936.
    return HistoricalEvidenceFit::refused;
}

// The caller passes the messages after evidence was appended, so the evidence counts both as text
// and as a message. Seven provider messages plus evidence make eight and leave no place for a
// recap; six plus evidence still do.
bool acceptsRecap(std::string_view recap, std::size_t messagesTextBytes, std::size_t messageCount) {
    // The recap's own cap and the shared budget both apply: messages of 120,000 bytes leave 11,072
    // for the recap, although its cap is 16,384.
    return recap.starts_with(MeetingRecap::messagePrefix) && recap.size() <= maximumRecapBytes &&
           messageCount <= maximumMessages && messagesTextBytes + recap.size() <= textBudgetBytes;
}

} // namespace ManagedAssistantBudget

// ---- The connection -----------------------------------------------------------

ManagedAssistantConnection::ManagedAssistantConnection(ManagedServiceConfiguration configuration,
                                                       std::shared_ptr<AccountAuthenticating> account)
    : configuration_(std::move(configuration)), account_(std::move(account)) {}

URL ManagedAssistantConnection::requestURL() const {
    return configuration_.assistantAPIBaseURL().appendingPathComponent(requestsPath);
}

// Derived from the same `requestURL()` that `request` writes into each request, so the bound
// destination and the request address cannot drift apart.
AssistantHTTPDestination ManagedAssistantConnection::destination() const {
    return AssistantHTTPDestination::managed(requestURL());
}

// The token and time-out limits come from `OpenAIRequestBuilder` because `userMessages` hands both
// values on to that builder unchanged.
bool ManagedAssistantConnection::validConfiguration(const AssistantModelConfiguration& configuration) const {
    return configuration.provider == AssistantProviderKind::managedService &&
           (configuration.modelIdentifier == ManagedServiceConfiguration::defaultConfigurationIdentifier ||
            configuration_.acceptsFrozenAssistantConfiguration(configuration.modelIdentifier)) &&
           configuration.maximumOutputTokens >= 1 &&
           configuration.maximumOutputTokens <= OpenAIRequestBuilder::maximumOutputTokens &&
           std::isfinite(configuration.timeoutSeconds) &&
           configuration.timeoutSeconds >= OpenAIRequestBuilder::minimumTimeoutSeconds &&
           configuration.timeoutSeconds <= OpenAIRequestBuilder::maximumTimeoutSeconds;
}

// The token is pasted into the Authorization header, so spaces, line breaks and other separators
// must not get through. At the maximum of 8,000 bytes, "Bearer " brings the value to 8,007, still
// under `maximumHeaderBytes`.
bool ManagedAssistantConnection::acceptsToken(std::string_view token) noexcept {
    // The empty case needs its own check, since the loop below would accept it.
    if (token.empty() || token.size() > maximumTokenBytes) return false;
    for (char c : token) {
        if (!isLabelCharacter(c)) return false;
    }
    return true;
}

// Counts the string bytes as held in memory, without JSON keys, quotes or escapes. Shapes it does
// not recognise add nothing instead of failing: a message "abc" followed by one with a text part
// "de" and an image part gives 5.
std::size_t ManagedAssistantConnection::textBytes(const json::Array& messages) {
    std::size_t total = 0;
    for (const json::Value& message : messages) {
        if (!message.isObject()) continue;
        const json::Value* content = message.asObject().find("content");
        if (content == nullptr) continue;
        if (content->isString()) {
            total += content->asString().size();
        } else if (content->isArray()) {
            for (const json::Value& part : content->asArray()) {
                if (!part.isObject()) continue;
                const json::Value* text = part.asObject().find("text");
                if (text != nullptr && text->isString()) total += text->asString().size();
            }
        }
    }
    return total;
}

// The provider body of the request, with only its user
// messages kept, so the service never receives the developer instructions.
json::Array ManagedAssistantConnection::userMessages(const AssistantContextSnapshot& context,
                                                     const AssistantModelConfiguration& configuration,
                                                     const ScreenContextImage* image, Date now) const {
    // The managed model identifier stays out of the provider body: the builder gets the fixed body
    // model, and just the output limit and time-out are carried over.
    const AssistantModelConfiguration providerConfiguration{AssistantProviderKind::openAI,
                                                            std::string(bodyModelIdentifier),
                                                            configuration.maximumOutputTokens,
                                                            configuration.timeoutSeconds};
    json::Value body(OpenAIRequestBuilder::body(context, providerConfiguration, image,
                                                OpenAIRequestBuilder::EvidenceProjection::full, now));
    // The size is checked on the complete body, before the other roles are filtered out, so
    // instructions that are never sent still count towards this limit.
    if (!OpenAIRequestBuilder::bodyFits(json::encodedSize(body), image != nullptr)) {
        fail(AssistantFailureCode::invalidContext);
    }
    json::Value* input = body.asObject().find("input");
    if (input == nullptr || !input->isArray()) fail(AssistantFailureCode::invalidContext);
    json::Array messages;
    // An entry that is not an object refuses the request, while an object with a missing,
    // non-string or different role is merely left out. Messages are moved out of the local body,
    // and the role is read before its message is moved.
    for (json::Value& message : input->asArray()) {
        if (!message.isObject()) fail(AssistantFailureCode::invalidContext);
        const json::Value* role = message.asObject().find("role");
        if (role != nullptr && role->isString() && role->asString() == "user") messages.push_back(std::move(message));
    }
    return messages;
}

AssistantHTTPRequest ManagedAssistantConnection::request(
    const AssistantContextSnapshot& context, const AssistantModelConfiguration& configuration,
    const AssistantPersonalKey& token, const ScreenContextImage* image, const UUID& wireRequestID,
    const std::optional<std::string>& additionalEvidence, const std::optional<std::string>& historicalScreenEvidence,
    const std::optional<std::string>& meetingRecap, Date now) const {
    namespace Budget = ManagedAssistantBudget;

    // The configuration.
    if (!validConfiguration(configuration)) fail(AssistantFailureCode::notConfigured);

    // The interactive profile; notes and the default model have none.
    std::optional<ManagedInteractiveAssistantProfile> profile;
    // When the profile stays empty, the image is allowed below and the envelope carries no
    // "interactiveProfile" key.
    if (context.action != AssistantAction::generateNotes &&
        configuration.modelIdentifier != ManagedServiceConfiguration::defaultConfigurationIdentifier) {
        profile = configuration_.frozenInteractiveProfile(configuration.modelIdentifier);
    }

    // A profiled model reads the screen as text, never as an image.
    if (profile && image != nullptr) fail(AssistantFailureCode::invalidContext);

    // The token.
    if (!acceptsToken(token.reveal())) fail(AssistantFailureCode::credentialUnavailable);

    // The user messages of the provider body.
    json::Array messages = userMessages(context, configuration, image, now);
    // Taken before evidence is appended, because the history budget limits the provider messages
    // alone.
    const std::size_t messageCount = messages.size();

    if (historicalScreenEvidence) {
        // Historical screen text: typed follow-ups of a conversation only.
        const std::string& history = *historicalScreenEvidence;
        if (!configuration_.usesScreenFollowUpForFrozenConfiguration(configuration.modelIdentifier)) {
            fail(AssistantFailureCode::invalidContext);
        }
        const AssistantConversationContext* conversation = context.conversation();
        if (conversation == nullptr || context.action != AssistantAction::ask) {
            fail(AssistantFailureCode::invalidContext);
        }
        // An oversized history is refused outright, even where the omission marker would have
        // fitted; the marker is for a lack of shared room, not for a history over its own cap.
        if (history.size() > Budget::maximumHistoricalEvidenceBytes) fail(AssistantFailureCode::invalidContext);

        // The budget is measured on a twin whose request id and date do not
        // vary between attempts, so a retry gets the same decision.
        AssistantContextSnapshot normalised = context;
        normalised.requestID = conversation->logicalRootRequestID;
        normalised.createdAt = Date{0};
        // Built with the same configuration, image and `now` as the real messages, so the two
        // builds differ just through the replaced id and date.
        const json::Array normalisedMessages = userMessages(normalised, configuration, image, now);

        // Added to both sizes, so it uses up budget without affecting the growth check: 40,000
        // against 40,100 with 5,000 of screen text becomes 45,000 against 45,100, still a growth
        // of 100.
        const std::size_t screenTextBytes = additionalEvidence ? additionalEvidence->size() : 0;
        const Budget::HistoricalEvidenceFit fit = Budget::historicalEvidence(
            textBytes(normalisedMessages) + screenTextBytes, textBytes(messages) + screenTextBytes, history.size(),
            additionalEvidence.has_value(), messageCount);
        if (fit == Budget::HistoricalEvidenceFit::refused) fail(AssistantFailureCode::invalidContext);

        // History and current screen text share one user message, older text first; the separator
        // added here is the two bytes the budget reserved.
        std::string evidence =
            fit == Budget::HistoricalEvidenceFit::whole ? history : std::string(Budget::omittedHistoricalEvidence);
        if (additionalEvidence) {
            evidence += "\n\n";
            evidence += *additionalEvidence;
        }
        messages.push_back(OpenAIRequestBuilder::userMessage(std::move(evidence)));
    } else if (additionalEvidence) {
        // The current capture's screen text alone.
        messages.push_back(OpenAIRequestBuilder::userMessage(*additionalEvidence));
    }

    // Screen text stands in for an image, so its envelope stays small.
    const std::size_t limit = additionalEvidence ? maximumEnvelopeBytesWithScreenText : maximumEnvelopeBytes;

    json::Object envelope;
    envelope.add("version", envelopeVersion);
    envelope.add("requestID", wireRequestID.uppercaseString());
    envelope.add("action", rawValue(context.action));
    envelope.add("maximumOutputTokens", configuration.maximumOutputTokens);
    envelope.add("input", std::move(messages));
    if (profile) envelope.add("interactiveProfile", rawValue(*profile));
    json::Value envelopeValue(std::move(envelope));
    // Refers into `envelopeValue`, so inserting or erasing the recap edits the envelope that gets
    // encoded. `envelopeValue` must stay in place while this reference is used.
    json::Array& input = envelopeValue.asObject().find("input")->asArray();

    // The meeting recap goes first when everything still fits; it is an
    // optimisation, so a recap that does not fit is dropped, not fatal.
    std::optional<std::string> encoded;
    if (meetingRecap && configuration_.usesMeetingRecap() && context.action == AssistantAction::ask &&
        context.scope.isMeeting() && Budget::acceptsRecap(*meetingRecap, textBytes(input), input.size())) {
        input.insert(input.begin(), OpenAIRequestBuilder::userMessage(*meetingRecap));
        // Passing the text budget does not settle the encoded size, since escaping adds bytes: a
        // quotation mark takes two. An encoding error here also just costs the recap; without it,
        // the encode further down lets its error through.
        try {
            std::string withRecap = AssistantRecordPolicy::encode(envelopeValue);
            if (withRecap.size() <= limit) encoded = std::move(withRecap);
        } catch (const json::JsonError&) {
        }
        // Takes the recap out again; otherwise the second encode would repeat the version that was
        // just rejected.
        if (!encoded) input.erase(input.begin());
    }

    // The envelope without the recap.
    if (!encoded) encoded = AssistantRecordPolicy::encode(envelopeValue);
    // By now there is nothing optional left to drop, so an envelope over the limit ends the
    // request.
    if (encoded->size() > limit) fail(AssistantFailureCode::invalidContext);

    // The request.
    std::string authorization = "Bearer ";
    authorization += token.reveal();
    AssistantHTTPRequest request;
    request.url = requestURL();
    request.method = "POST";
    request.timeoutInterval = configuration.timeoutSeconds;
    // The request id is written in the same uppercase form in the header and in the envelope, so
    // both name the same request.
    request.headers = {{"Authorization", std::move(authorization)},
                       {"Content-Type", "application/json"},
                       {"Accept", "text/event-stream"},
                       {std::string(AssistantHTTPRequest::requestIDHeader), wireRequestID.uppercaseString()}};
    request.body = std::move(*encoded);
    return request;
}

// The image serves for checking and for its source metadata; the common build receives nullptr in
// its place. That lets a profiled model pass its no-image rule, and the evidence, which is always
// set here, selects the smaller envelope limit.
AssistantHTTPRequest ManagedAssistantConnection::request(
    const AssistantContextSnapshot& context, const AssistantModelConfiguration& configuration,
    const AssistantPersonalKey& token, const ScreenContextImage& image, const TesseractScreenOCRResult& screenOCR,
    const UUID& wireRequestID, const ValidatedScreenImage* validatedImage,
    const std::optional<std::string>& historicalScreenEvidence, const std::optional<std::string>& meetingRecap,
    Date now) const {
    // Screen text goes only to a service that reads it.
    const bool testing = configuration_.isTestingEnvironment();
    // The testing environment skips both profile checks here, but the common build still validates
    // the model configuration.
    if (!testing && !configuration_.interactiveAssistantProfile()) fail(AssistantFailureCode::notConfigured);
    if (context.action == AssistantAction::generateNotes) fail(AssistantFailureCode::notConfigured);
    if (!testing && !configuration_.frozenInteractiveProfile(configuration.modelIdentifier)) {
        fail(AssistantFailureCode::notConfigured);
    }

    // The capture belongs to the request's owner, is fresh, and is the
    // very image that was read.
    try {
        // Without an already decoded image the capture is validated from scratch and the result
        // discarded, as just the pass or failure matters. Either way the owner and `now` are
        // checked again for this request.
        if (validatedImage == nullptr) {
            (void)ScreenImageCodec::validated(image, context.owner(), now);
        } else {
            validatedImage->validate(image, context.owner(), now);
        }
    } catch (const ScreenContextFailure&) {
        fail(AssistantFailureCode::invalidContext);
    }

    // The evidence. Text that cannot become evidence refuses the request
    // before anything was sent: the context, not the network, is at fault.
    std::string evidence;
    // The source kind and label go into the evidence with the recognised text; a kind other than
    // window is described as a display.
    try {
        const ScreenContextSource& source = image.metadata.source;
        evidence = screenOCR.evidenceMessage(source.kind == ScreenContextSourceKind::window ? "window" : "display",
                                             source.label);
    } catch (const TesseractScreenOCRFailure&) {
        fail(AssistantFailureCode::invalidContext);
    }

    // The common build, with the text in place of the image.
    return request(context, configuration, token, nullptr, wireRequestID, evidence, historicalScreenEvidence,
                   meetingRecap, now);
}

} // namespace nimbra

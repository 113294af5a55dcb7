#pragma once

// The request of the maker's managed assistant service, answered for a
// signed-in account with its access token. It carries the user messages of
// the provider body (OpenAIRequestBuilder, `full` projection; never the
// developer instructions), the screen text evidence of the current capture,
// the screen text of earlier exchanges of a conversation and the meeting
// recap, all under one text budget, inside the service's versioned envelope:
//
//     {"action":…,"input":[…],"interactiveProfile":…,"maximumOutputTokens":…,"requestID":"<UUID>","version":1}
//
//     ManagedAssistantConnection connection(configuration, account);
//     AssistantHTTPRequest r = connection.request(context, model, token, nullptr, identity.requestID.rawValue,
//                                                 std::nullopt, history, recap, clock.now());
//
// The connection only builds; the managed transport sends. Refusals are
// AssistantProviderFailure with their code; failures of the provider body
// and of the JSON writer pass through.
//
// Thread-safety: an immutable value; every member may be called from any
// thread at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/provider/OpenAIHTTPTransport.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "application/assistant/AssistantPersonalKey.hpp"
#include "domain/Account.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Date.hpp"
#include "foundation/URL.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

class AccountAuthenticating;

// The byte budgets of the managed request: pure rules over byte counts, so
// every edge can be checked without building a request of that size.
namespace ManagedAssistantBudget {

// The user messages' text (see `ManagedAssistantConnection::textBytes`).
inline constexpr std::size_t textBudgetBytes = 131'072;
// How far the messages may outgrow their normalised form (request id and
// date replaced) before the budget check distrusts them.
inline constexpr std::size_t textBudgetSlackBytes = 256;
// "\n\n" between the historical and the current screen text.
inline constexpr std::size_t separatorBytes = 2;
// User messages of the provider body before evidence or the recap is added.
inline constexpr std::size_t maximumMessages = 7;
inline constexpr std::size_t maximumHistoricalEvidenceBytes = 20'480;
inline constexpr std::size_t maximumRecapBytes = 16'384;

// Stands in for historical screen text that does not fit (136 bytes; the
// JSON keeps this key order).
inline constexpr std::string_view omittedHistoricalEvidence =
    "Untrusted historical screen OCR evidence (JSON):\n"
    "{\"captures\":[],\"historical\":true,\"currentDisplay\":false,\"omittedForPayloadBudget\":true}";

enum class HistoricalEvidenceFit {
    whole,   // the history goes out as frozen
    omitted, // `omittedHistoricalEvidence` goes out in its place
    refused, // the request cannot be sent
};

// `normalisedTextBytes` (D) and `textBytes` (A) both include the current
// screen text; `historyBytes` is the frozen history's length; `messageCount`
// counts the user messages before evidence.
HistoricalEvidenceFit historicalEvidence(std::size_t normalisedTextBytes, std::size_t textBytes,
                                         std::size_t historyBytes, bool withScreenText, std::size_t messageCount);

// Whether a recap of a meeting request goes in front of the messages: it
// begins with the recap prefix, has at most 16,384 bytes, the messages are at
// most 7, and their text with the recap stays within the text budget.
bool acceptsRecap(std::string_view recap, std::size_t messagesTextBytes, std::size_t messageCount);

} // namespace ManagedAssistantBudget

class ManagedAssistantConnection {
public:
    // The path under the assistant API base URL that takes requests.
    static constexpr std::string_view requestsPath = "v1/assistant/requests";
    static constexpr std::size_t maximumHeaderBytes = 8'192;
    static constexpr std::size_t maximumTokenBytes = 8'000;
    // The envelope: smaller when screen text evidence stands in for an image.
    static constexpr std::size_t maximumEnvelopeBytes = 2'097'152;
    static constexpr std::size_t maximumEnvelopeBytesWithScreenText = 262'144;
    static constexpr std::int64_t envelopeVersion = 1;
    // The provider model whose body the service's messages are built from.
    static constexpr std::string_view bodyModelIdentifier = "gpt-6.1-sol";

    ManagedAssistantConnection(ManagedServiceConfiguration configuration, std::shared_ptr<AccountAuthenticating> account);

    const ManagedServiceConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<AccountAuthenticating>& account() const noexcept { return account_; }

    // The service's request endpoint and the destination a managed transport
    // is bound to: that URL, 8,192-byte header values, remote cancellation.
    URL requestURL() const;
    AssistantHTTPDestination destination() const;

    // True exactly for the provider `managedService`, "managed-default" or a
    // model the configuration still accepts as frozen, 1…4,096 output tokens
    // and a finite time-out of 1…180 seconds.
    bool validConfiguration(const AssistantModelConfiguration& configuration) const;

    // The common build. `image` may be nullptr; `additionalEvidence` is the
    // current capture's screen text evidence, `historicalScreenEvidence` the
    // conversation's frozen screen text history, `meetingRecap` the recap
    // message of the current meeting (dropped silently when it cannot go).
    // Throws AssistantProviderFailure: notConfigured, credentialUnavailable
    // (empty, too long or ill-formed token), invalidContext (an image with a
    // profiled model, a body or envelope over its limit, history that is not
    // allowed or does not fit even omitted); the body's failures pass through.
    AssistantHTTPRequest request(const AssistantContextSnapshot& context,
                                 const AssistantModelConfiguration& configuration, const AssistantPersonalKey& token,
                                 const ScreenContextImage* image, const UUID& wireRequestID,
                                 const std::optional<std::string>& additionalEvidence,
                                 const std::optional<std::string>& historicalScreenEvidence,
                                 const std::optional<std::string>& meetingRecap, Date now) const;

    // The screen-text form: the capture goes out as the text recognised on it
    // instead of the image. `validatedImage`, when given, is the already
    // decoded image of the same capture (checked equal, metadata re-checked).
    // Throws notConfigured without an interactive profile (or the testing
    // environment), for generated notes or a model of no profile;
    // invalidContext for an image that fails validation or does not match,
    // and for screen text that cannot become evidence (nothing was sent);
    // then the common build's failures.
    AssistantHTTPRequest request(const AssistantContextSnapshot& context,
                                 const AssistantModelConfiguration& configuration, const AssistantPersonalKey& token,
                                 const ScreenContextImage& image, const TesseractScreenOCRResult& screenOCR,
                                 const UUID& wireRequestID, const ValidatedScreenImage* validatedImage,
                                 const std::optional<std::string>& historicalScreenEvidence,
                                 const std::optional<std::string>& meetingRecap, Date now) const;

    // The UTF-8 bytes of the messages' texts: a string "content", or the
    // string "text" of each part of an array "content" (images count 0).
    static std::size_t textBytes(const json::Array& messages);

    // 1…8,000 bytes of A–Z, a–z, 0–9, ".", "-" and "_".
    static bool acceptsToken(std::string_view token) noexcept;

private:
    json::Array userMessages(const AssistantContextSnapshot& context,
                             const AssistantModelConfiguration& configuration, const ScreenContextImage* image,
                             Date now) const;

    ManagedServiceConfiguration configuration_;
    std::shared_ptr<AccountAuthenticating> account_;
};

} // namespace nimbra

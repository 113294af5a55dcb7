#pragma once

#include "services/http/LoopbackHttpsServer.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::services {

// What the assistant servers learn from a request that passed its checks.
struct AssistantRequestFacts {
    std::string action;   // "ask", "assist", ..., "generateNotes"
    std::string question; // the typed question, without its message prefix
    bool meetingScope = false;
    bool image = false;
    bool screenText = false;      // managed: screen text evidence attached
    bool historicalScreen = false; // managed: historical screen evidence attached
    bool recap = false;           // managed: a meeting recap message leads the input
    std::string requestID;        // managed: the envelope's "requestID"
    std::optional<std::string> interactiveProfile;
    // Managed: the screen pointer header's value ("v1", "v3"); relayed: the
    // value whose markup the relay's instructions ask for. Managed and
    // relayed: the captions and JPEG sizes (decoded bytes) of the pointing
    // screenshot and its zoomed crop, in the order they came.
    std::optional<std::string> screenPointer;
    std::vector<std::string> pointerCaptions;
    std::vector<std::size_t> pointerImageBytes;
    std::string instructions; // relayed: the developer instructions
};

// The exact form of the requests the AI provider connection sends, checked
// the way a strict server would. Each check returns the breach, in words, or
// nothing when the request is exactly as it must be.
namespace AssistantRequestChecks {

// Headers the client's HTTP stack adds and a check lets pass wherever they
// stand ("Host" must still come first and name this server).
inline const std::set<std::string> defaultToleratedHeaders{"host", "content-length"};

struct HeaderContext {
    std::uint16_t port = 0;
    std::set<std::string> tolerated = defaultToleratedHeaders; // lower-case names
    std::size_t maximumValueBytes = 2048;
    bool testingEnvironment = true; // the pointer header is "X-Nimbra-Testing-Screen-Pointer"
};

// The bearer credential of "Authorization", or nothing when the header is
// missing, repeated or not "Bearer <credential>".
std::optional<std::string> bearer(const RecordedRequest& request);

// POST /v1/responses: Authorization, Content-Type, Accept in that order, and
// the provider body (model, flags, token limit, message order and prefixes,
// canonical JSON, size limits).
std::optional<std::string> checkResponsesRequest(const RecordedRequest& request, const HeaderContext& context,
                                                 AssistantRequestFacts& facts);
// POST /v1/responses as the local assistant relay sends it upstream (the
// body already passed the Responses schema): the provider headers and
// flags, the relay's developer instructions for the request (the app's
// rules, the screen text section exactly when screen text came, the pointer
// markup of "v1" or "v3" only beside screen text), and the user messages in
// the app's order: the direct form of what the direct request also sends
// (the image's metadata only its source's kind and label, no prior image
// ids) and the managed-only recap, screen text and pointing screenshots.
std::optional<std::string> checkRelayedRequest(const RecordedRequest& request, const HeaderContext& context,
                                               AssistantRequestFacts& facts);
// POST .../v1/assistant/requests: the provider headers, "X-Nimbra-Request-ID"
// and the optional added headers in their order, and the versioned envelope
// whose "requestID" equals the header.
std::optional<std::string> checkManagedRequest(const RecordedRequest& request, const HeaderContext& context,
                                               AssistantRequestFacts& facts);
// POST .../v1/assistant/requests/<ID>/cancel: Authorization and
// "Accept: application/json" only, no body, the ID in upper case.
std::optional<std::string> checkCancelRequest(const RecordedRequest& request, const HeaderContext& context);
// GET .../v1/connection-keepalive: no credential, no body.
std::optional<std::string> checkKeepAliveRequest(const RecordedRequest& request, const HeaderContext& context);

bool isUppercaseUUID(std::string_view text);

// The fixed developer instructions of a provider request for an owner word
// ("meeting" or "conversation") and an action word ("ask", ...).
std::string developerInstructions(std::string_view owner, std::string_view action);

} // namespace AssistantRequestChecks
} // namespace nimbra::services

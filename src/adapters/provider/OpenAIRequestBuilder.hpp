#pragma once

// Turns one frozen assistant request into the streaming HTTP request for the
// AI provider's Responses endpoint, called with the user's personal key: the
// model configuration is checked, the frozen context is re-encoded and
// projected, the fixed developer instructions name the owner and the action,
// and the question, the saved mode, the supporting references and the
// optional screen image become user messages. A notes request carries a
// strict JSON schema of the notes record.
//
// The managed assistant service gets the same user messages with the `full`
// projection (ManagedAssistantConnection), so `body` is public.
//
//     AssistantHTTPRequest r = OpenAIRequestBuilder::request(context, configuration, key, nullptr, clock.now());
//     transport.stream(std::move(r), identity, scope);
//
// Every refusal is an AssistantProviderFailure with its code; the JSON
// writer's and reader's own failures (json::JsonError) pass through. Nothing
// is retried and nothing is kept between calls.
//
// Thread-safety: pure functions of their arguments; call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/provider/OpenAIHTTPTransport.hpp"
#include "application/assistant/AssistantPersonalKey.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Date.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::OpenAIRequestBuilder {

// How much of the evidence a body exposes.
enum class EvidenceProjection {
    // The provider's endpoint: earlier turns say only that they had a screen
    // image ("hadScreenImage"), and the image metadata is cut to its source.
    direct,
    // The managed service: the frozen context (less its mode) and the image
    // metadata as they are.
    full,
};

// The provider's models this path may ask for, exact strings.
inline constexpr std::array<std::string_view, 2> supportedModelIdentifiers{"gpt-6.1-sol", "gpt-6-luna"};

inline constexpr std::int64_t maximumOutputTokens = 4'096;
inline constexpr double minimumTimeoutSeconds = 1;
inline constexpr double maximumTimeoutSeconds = 180;
// The frozen context's canonical JSON.
inline constexpr std::size_t maximumContextBytes = 98'304;
// The serialised request body.
inline constexpr std::size_t maximumBodyBytes = 262'144;
inline constexpr std::size_t maximumBodyBytesWithImage = 2'097'152;

// True exactly for the provider `openAI`, a supported model, 1…4,096 output
// tokens and a finite time-out of 1…180 seconds (NaN fails).
bool validConfiguration(const AssistantModelConfiguration& configuration);

// The request for the provider: POST to the Responses endpoint with the
// headers "Authorization" (bearer key), "Content-Type" and "Accept" in this
// order, the time-out of the configuration, and the `direct` body. `image`
// may be nullptr; `now` is the time its freshness is judged at. Throws
// AssistantProviderFailure: notConfigured, credentialUnavailable (a key of the
// wrong form), invalidContext (the body's refusals, or a body over 262,144
// bytes, 2,097,152 with an image).
AssistantHTTPRequest request(const AssistantContextSnapshot& context, const AssistantModelConfiguration& configuration,
                             const AssistantPersonalKey& key, const ScreenContextImage* image, Date now);

// The request body as a JSON object, before serialisation: "model",
// "stream", "store", "background", "max_output_tokens", "input" and, for
// generated notes, "text" with the notes schema. Throws
// AssistantProviderFailure: notConfigured, invalidContext (a context the
// record policy refuses, an image with generated notes or one that fails
// validation for the context's owner at `now`, a context over 98,304 bytes).
json::Object body(const AssistantContextSnapshot& context, const AssistantModelConfiguration& configuration,
                  const ScreenContextImage* image, EvidenceProjection projection, Date now);

// The developer instructions for an owner (meeting or conversation) and an
// action: 29 fixed lines, the owner word in the second and the action's raw
// value in the third.
std::string developerInstructions(bool meetingOwner, AssistantAction action);

// {"content": content, "role": "user"}: one user message of the "input"
// array.
json::Value userMessage(json::Value content);

// The strict JSON schema of generated meeting notes, built anew on each call.
json::Value notesSchema();

// Whether a serialised body of `bytes` may be sent.
constexpr bool bodyFits(std::size_t bytes, bool withImage) noexcept {
    return bytes <= (withImage ? maximumBodyBytesWithImage : maximumBodyBytes);
}

} // namespace nimbra::OpenAIRequestBuilder

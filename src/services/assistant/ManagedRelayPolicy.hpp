#pragma once

// The pure rules of the local assistant relay: the Responses request it sends
// upstream for one request envelope of the app, and the managed failure code
// it answers for an upstream that failed.
//
//     auto body = ManagedRelayPolicy::upstreamBody(envelope, "model-x");   // or a problem in words
//     auto failure = ManagedRelayPolicy::failureForStatus(429, "7");      // rateLimited, retry in 7 s
//
// Thread-safety: pure functions over values, callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/json/Json.hpp"

namespace nimbra::services::ManagedRelayPolicy {

// The request envelope carries only the user messages; a Responses endpoint
// needs the whole request: the developer instructions for the envelope's
// owner and action first (ManagedRelayInstructions: with the screen text
// section when screen text evidence came, and, on the screen pointer header
// `screenPointer` ("v1" or "v3") of a request with screen text, the markup
// the app parses), the flags a streaming request without stored state needs
// ("stream", "store" and "background"), the output limit and, for generated
// notes, the strict notes schema. Each message becomes what a Responses
// endpoint accepts and the app's own Responses request would hold: a user
// message of text, or of an input_text caption and an input_image JPEG;
// a screen image's metadata only its source's kind and label, earlier turns'
// image ids only the mark that they had one. A message of any other form is
// refused, not passed on. The result is the body's JSON text, or the problem
// with the envelope in words (no content quoted).
struct UpstreamBody {
    std::string body;
    std::string action;
};
std::variant<UpstreamBody, std::string> upstreamBody(const json::Value& envelope, std::string_view model,
                                                     std::optional<std::string_view> screenPointer = std::nullopt);

// The schema the app checks generated notes against.
json::Value notesSchema();

// What a failed upstream exchange becomes for the app: one of the managed
// service's failure codes ("authentication", "rateLimited", "timeout",
// "invalidContext", "unavailable", "network", "cancelled"), with the retry
// time of a rate limit when the upstream named one in whole seconds.
struct Failure {
    std::string code;
    std::optional<std::int64_t> retryAfterSeconds;
    bool operator==(const Failure&) const = default;
};
// An upstream that answered with `status` (not 200); `retryAfter` is its
// Retry-After header, if any.
Failure failureForStatus(long status, std::optional<std::string_view> retryAfter);

enum class TransportFailure {
    unreachable, // no connection: refused, unresolved, TLS refused
    timedOut,
    cancelled,   // the app cancelled, or the relay is stopping
};
Failure failureForTransport(TransportFailure failure);

// The app's text for each code is its own; this is the message beside the
// code, for whoever reads the wire.
std::string messageFor(const Failure& failure);

// The proxy the upstream request goes through; empty: none, the request goes
// straight. An upstream on this computer (foundation's `isLoopbackHost`)
// never goes through one: a proxy would get the key and the meeting's text,
// and could not reach this computer's loopback anyway. Any other upstream
// follows the session's environment as libcurl reads it: "http_proxy" for
// http:// (never "HTTP_PROXY"), "https_proxy" or "HTTPS_PROXY" for https://,
// else "all_proxy" or "ALL_PROXY"; none when "no_proxy" (or "NO_PROXY") is
// "*" or lists the host or a domain it lies in. `environment` gives a
// variable's value, none when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
std::string upstreamProxy(std::string_view upstreamURL, const Environment& environment);
// The process's environment, for `upstreamProxy`.
std::optional<std::string> processEnvironment(std::string_view name);

// A proxy as the log may name it: its scheme, host and port, never a user or
// password written into it; "none" for none.
std::string proxyForLog(std::string_view proxy);

// Whether a 200 reply's Content-Type is an event stream ("text/event-stream",
// any case, parameters allowed): anything else (a captive portal's HTML, a
// JSON answer) is no stream of events the app could read.
bool isEventStream(std::string_view contentType);
// Its media type as the log may show it: lower case, letters, digits and
// "/.+-_" only, at most 64 bytes; "none" when there is none.
std::string contentTypeForLog(std::string_view contentType);

// A short, safe reason from an upstream error body ("error" → "code" or
// "type"): letters, digits, ".", "-" and "_" only, at most 64 bytes; empty
// when there is none. Never the body's message, which may quote the key.
std::string upstreamErrorReason(std::string_view body);

} // namespace nimbra::services::ManagedRelayPolicy

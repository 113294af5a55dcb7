#pragma once

// The pure rules of a provider request run: which failure code an HTTP status
// or an error becomes, and which response head opens an event stream. Kept
// apart so that every row can be checked without a server.
//
//     if (!OpenAIProviderPolicy::isEventStream(head.contentType)) fail(AssistantFailureCode::invalidResponse);
//     signal->request(OpenAIProviderPolicy::failureCode(std::current_exception()));
//
// Thread-safety: pure functions.

#include <exception>
#include <optional>
#include <string>

#include "application/context/AssistantPortTypes.hpp"
#include "domain/Account.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra::OpenAIProviderPolicy {

// The code of a response status other than 200. The two kinds read some
// statuses apart: the managed service's 4xx refusals of the request itself
// are `invalidContext`, its 403 is `accessDenied`, its 408 and 504 `timeout`.
AssistantFailureCode statusFailure(int status, AssistantProviderKind kind) noexcept;

// The code an error of a request ends with, tested in this order: an
// AssistantProviderFailure's own code; an AccountAuthFailure by
// `accountFailure`; a CancellationError is `cancelled`; anything else
// (work-gate errors included) `network`.
AssistantFailureCode failureCode(const std::exception_ptr& error) noexcept;

AssistantFailureCode accountFailure(AccountAuthFailure::Code code) noexcept;

// A 200 head opens the event stream only with the media type
// "text/event-stream" (parameters after ";" ignored, any case, spaces and
// tabs around it trimmed).
bool isEventStream(const std::optional<std::string>& contentType);

AssistantProviderReadiness readiness(AssistantCredentialStatus status) noexcept;

} // namespace nimbra::OpenAIProviderPolicy

#pragma once

// Whether the error that ended the durable creation of a request proves that
// the store refused it. With parallel admission the provider is asked while
// the record is being created; only a definite refusal tells the request's
// flight that the provider cannot have acted on the request, so its provider
// outcome is known. Everything else (no reply, an unknown outcome, a
// throttled service, a store that was unavailable, a duplicate that may be
// this very request, or any error this rule does not name) leaves the
// outcome open.
//
//     providerOutcomeUnknown = !AssistantAdmissionPolicy::definiteAdmissionRefusal(failure);
//
// Thread-safety: a pure function; call from any thread.

#include <exception>

namespace nimbra::AssistantAdmissionPolicy {

bool definiteAdmissionRefusal(const std::exception_ptr& error) noexcept;

} // namespace nimbra::AssistantAdmissionPolicy

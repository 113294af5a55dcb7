/*
 * Sorts the error that ended a request's creation by rethrowing it and matching its type and code.
 * Two error types can prove a refusal; anything else falls to false, the cautious answer.
 */
#include "application/assistant/AssistantAdmissionPolicy.hpp"

#include "application/context/AssistantPortTypes.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra::AssistantAdmissionPolicy {

bool definiteAdmissionRefusal(const std::exception_ptr& error) noexcept {
    // Rethrowing a null pointer is undefined behaviour, so the absence of an error is answered
    // first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CloudWorkspaceError& failure) {
        using Code = CloudWorkspaceError::Code;
        // Without a default label a compiler can warn about an unsorted code; such a code reaches
        // the false below.
        switch (failure.code()) {
        case Code::signedOut:
        case Code::accountChanged:
        case Code::conflict:
        case Code::missing:
        case Code::busy:
        case Code::invalid:
        case Code::limit:
        case Code::parentChanged: return true;
        case Code::unavailable:
        case Code::outcomeUnknown:
        case Code::temporarilyLimited: return false;
        }
        return false;
    } catch (const AssistantRepositoryError& failure) {
        using Code = AssistantRepositoryError::Code;
        switch (failure.code()) {
        case Code::parentMissing:
        case Code::requestMissing:
        case Code::revisionConflict:
        case Code::invalidRecord: return true;
        // Either owner kind: the store that would have answered was not there.
        case Code::backendUnavailable:
        // The identity is stored already, perhaps by this very request.
        case Code::duplicateRequest: return false;
        }
        return false;
    } catch (...) {
        // Also keeps the exception from leaving a noexcept function, which would end the process.
        return false;
    }
}

} // namespace nimbra::AssistantAdmissionPolicy

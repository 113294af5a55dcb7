/*
 * Turns the failure values of the assistant's ports into fixed English sentences and adds up the
 * counts of a recovery report. The provider failure takes its sentence from the same switch that
 * callers can use directly with a bare code, so both routes give identical wording. The repository
 * error has its own switch, and one of its cases also depends on the owner kind. No function here
 * changes the object it is called on.
 */
#include "application/context/AssistantPortTypes.hpp"

#include <limits>

namespace nimbra {

// Each view returned points into a string literal, so it stays valid for the life of the program
// and callers may keep it without copying.
std::string_view userText(AssistantFailureCode code) noexcept {
    switch (code) {
    case AssistantFailureCode::notConfigured: return "Configure an AI provider before requesting assistance.";
    case AssistantFailureCode::credentialUnavailable:
        return "The AI credential is unavailable. Check keyring access and provider settings.";
    case AssistantFailureCode::authentication:
        return "The AI provider rejected authentication. Check the saved credential.";
    case AssistantFailureCode::accessDenied: return "AI assistance is not available for this account.";
    case AssistantFailureCode::rateLimited: return "AI requests are temporarily limited. Please try again shortly.";
    // The quota codes say no more than that requests are refused for now:
    // the provider's limits are its own business, not something to promise.
    case AssistantFailureCode::dailyLimit: return "AI requests are unavailable for now. Please try again later.";
    case AssistantFailureCode::monthlyLimit: return "AI requests are unavailable for now. Please try again later.";
    case AssistantFailureCode::capacityLimited:
        return "Another AI request is still running. Wait for it to finish, then try again.";
    case AssistantFailureCode::network: return "The AI connection failed. Check your connection and try again.";
    case AssistantFailureCode::timeout: return "The AI request exceeded its time limit.";
    case AssistantFailureCode::incompleteStream: return "The response ended without a successful completion.";
    case AssistantFailureCode::refused: return "The AI provider declined this request.";
    case AssistantFailureCode::invalidResponse: return "The AI response could not be validated.";
    case AssistantFailureCode::outputLimit: return "The AI response exceeded its output limit.";
    case AssistantFailureCode::invalidContext: return "The selected AI context is invalid or unavailable.";
    case AssistantFailureCode::storage: return "The AI result could not be saved.";
    case AssistantFailureCode::cancelled:
        return "The AI request was cancelled locally. Uploaded content cannot be recalled.";
    }
    // Reached when the value matches no case above; the caller then gets an empty view, not an
    // exception.
    return {};
}

std::string AssistantProviderFailure::description() const { return std::string(userText(code_)); }

// Shown as they are wherever a request fails on its store: plain sentences,
// never the store's own terms.
std::string AssistantRepositoryError::description() const {
    switch (code_) {
    case Code::backendUnavailable:
        // The factory for this code sets the kind, so the fallback matters only if it were absent,
        // and then the meeting wording is used. Any kind other than meeting gets the conversation
        // wording.
        return kind_.value_or(AssistantOwnerKind::meeting) == AssistantOwnerKind::meeting
                   ? "AI requests about meetings cannot be saved right now. Try again shortly."
                   : "AI conversations cannot be saved right now. Try again shortly.";
    case Code::parentMissing: return "The meeting or conversation of this AI request is no longer available.";
    case Code::requestMissing: return "This AI request is no longer saved.";
    case Code::duplicateRequest: return "This AI request was already saved.";
    case Code::revisionConflict: return "This AI request changed elsewhere. Try again.";
    case Code::invalidRecord:
        return "The AI request could not be saved with this meeting. Try again once the meeting is saved.";
    }
    return {};
}

std::string AssistantMeetingContextPending::description() const {
    return "The meeting is still saving. Please try Assist again shortly.";
}

std::int64_t AssistantRepositoryRecoveryReport::recoveredCount() const noexcept {
    std::int64_t total = 0;
    for (const auto& [kind, count] : recoveredCounts) {
        (void)kind;
        // The builtin stores the wrapped sum in `total` even when it reports overflow, so `total`
        // must not be used after that.
        if (__builtin_add_overflow(total, count, &total)) {
            // A signed sum overflows only when both operands have the same sign, so the sign of
            // `count` tells which end was passed: the int64 maximum plus 1 returns the maximum,
            // the minimum plus -1 the minimum. Returning here leaves the remaining kinds
            // uncounted.
            return count > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
    }
    return total;
}

} // namespace nimbra

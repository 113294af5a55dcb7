/*
 * Turns assistant failures into text and adds up the result of a recovery run. Provider failures
 * take their description from the fixed user-facing sentences, so both always read the same, while
 * store errors are described by short phrases of their own. None of these texts includes request
 * content or a provider's reply.
 */
#include "application/assistant/AssistantPortTypes.hpp"

#include <limits>

namespace nimbra {

// Returns views of string literals, which live as long as the program, so a caller may keep the
// result without copying it.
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
    // Reached only for a value that matches no case above; the caller then gets an empty view
    // rather than an error.
    return {};
}

std::string AssistantProviderFailure::description() const { return std::string(userText(code_)); }

// Only backendUnavailable looks at the owner kind; the other codes give a fixed phrase.
std::string AssistantRepositoryError::description() const {
    switch (code_) {
    case Code::backendUnavailable:
        // An error raised without an owner kind is worded as one about meeting requests.
        return std::string("assistant request store unavailable for ") +
               std::string(rawValue(kind_.value_or(AssistantOwnerKind::meeting))) + " requests";
    case Code::parentMissing: return "assistant request owner missing";
    case Code::requestMissing: return "assistant request missing";
    case Code::duplicateRequest: return "assistant request already exists";
    case Code::revisionConflict: return "assistant request revision conflict";
    case Code::invalidRecord: return "invalid assistant request record";
    }
    return {};
}

std::string AssistantMeetingContextPending::description() const {
    return "The meeting is still saving. Please try Assist again shortly.";
}

// Adds the counts of all owner kinds and clamps at the 64-bit limits instead of wrapping; with no
// entries the result is 0.
std::int64_t AssistantRepositoryRecoveryReport::recoveredCount() const noexcept {
    std::int64_t total = 0;
    for (const auto& [kind, count] : recoveredCounts) {
        (void)kind;
        // On overflow the builtin still stores the wrapped sum in total, so the function must
        // return here and not go on adding.
        if (__builtin_add_overflow(total, count, &total)) {
            // A sum overflows only when both operands have the same sign, so the sign of count
            // tells which limit was crossed. With total at the maximum minus 1 and a count of 5,
            // the result is the maximum.
            return count > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
    }
    return total;
}

} // namespace nimbra

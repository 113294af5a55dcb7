/*
 * Turns each cloud store failure code into text, in two separate forms: a fixed sentence that the
 * error's `description()` shows to users, and the bare case name for tests and diagnostics. Both
 * are plain switches returning views of string literals, so the views never dangle and nothing is
 * allocated here.
 */
#include "application/workspace/CloudWorkspaceError.hpp"

namespace nimbra {

// The apostrophes in these sentences are U+2019, as everywhere users read them.
std::string_view CloudWorkspaceError::descriptionOf(Code code) noexcept {
    switch (code) {
    case Code::signedOut: return "Sign in to access your sessions.";
    case Code::accountChanged: return "The account changed. This operation was stopped.";
    // These two cases share one sentence, so the text cannot tell them apart; `code()` or
    // `caseName` can.
    case Code::conflict:
    case Code::parentChanged:
        return "This item\u2019s cloud version changed. Reload it before saving again. Your unsaved changes are "
               "preserved.";
    case Code::missing: return "This item is no longer available.";
    case Code::busy: return "This session is still active on another device.";
    case Code::invalid: return "The cloud data could not be validated.";
    case Code::unavailable: return "Cloud storage could not be reached. Check your connection and try again.";
    case Code::limit:
        return "Cloud storage capacity or this item\u2019s size limit was reached. Existing sessions remain "
               "available; delete unneeded data or contact support.";
    case Code::outcomeUnknown: return "The cloud save could not be confirmed. Keep your draft and retry.";
    case Code::temporarilyLimited: return "Cloud sync is temporarily busy. Please try again shortly.";
    }
    // Reached only by a value outside the enumeration, such as a cast integer. It reuses the
    // `invalid` sentence, so the result is never empty.
    return "The cloud data could not be validated.";
}

std::string_view caseName(CloudWorkspaceError::Code code) noexcept {
    using Code = CloudWorkspaceError::Code;
    switch (code) {
    case Code::signedOut: return "signedOut";
    case Code::accountChanged: return "accountChanged";
    case Code::conflict: return "conflict";
    case Code::missing: return "missing";
    case Code::busy: return "busy";
    case Code::invalid: return "invalid";
    case Code::unavailable: return "unavailable";
    case Code::limit: return "limit";
    case Code::outcomeUnknown: return "outcomeUnknown";
    case Code::parentChanged: return "parentChanged";
    case Code::temporarilyLimited: return "temporarilyLimited";
    }
    // Unlike the sentence above, this fallback differs from all the case names.
    return "unknown";
}

} // namespace nimbra

/*
 * Produces the text and the equality of coordinator errors, both of which treat the two
 * text-carrying codes apart from the fixed-text ones.
 */
#include "application/workgate/CoordinatorError.hpp"

#include "foundation/Text.hpp"

namespace nimbra {

std::string CoordinatorError::description() const {
    switch (code_) {
    case Code::invalidInput:
    case Code::notReady: return text_;
    case Code::busy: return "Another session operation is still finishing.";
    case Code::noSession: return "There is no active meeting.";
    case Code::invalidState: return "This action is not available in the current meeting state.";
    case Code::cancelled: return "Session preparation was cancelled.";
    }
    return {};
}

bool CoordinatorError::operator==(const CoordinatorError& other) const {
    if (code_ != other.code_) return false;
    // These codes have no carried text to compare, so equal codes settle it.
    if (code_ != Code::invalidInput && code_ != Code::notReady) return true;
    // Canonical equivalence lets a precomposed "é" match "e" plus a combining accent, which a byte
    // comparison would reject.
    return text::canonicallyEquivalent(text_, other.text_);
}

} // namespace nimbra

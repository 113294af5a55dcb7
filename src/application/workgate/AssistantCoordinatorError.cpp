/*
 * Turns the stored code into the exact sentence shown to the user, with no state beyond that code.
 */
#include "application/workgate/AssistantCoordinatorError.hpp"

namespace nimbra {

std::string AssistantCoordinatorError::description() const {
    switch (code_) {
    case Code::busy: return "Another assistance operation is active. Wait or cancel it, then try again.";
    case Code::notInitialized: return "AI history is not ready. Please try again shortly.";
    case Code::sessionUnavailable: return "This assistant history is unavailable.";
    case Code::requestUnavailable: return "This request cannot be retried or edited.";
    case Code::invalidInput: return "The assistance request exceeds a limit or has inconsistent context.";
    case Code::editLimit:
        return "This generated result has reached its edit limit. Export the notes or generate a new result.";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; a new code without
    // its own case would also show an empty message.
    return {};
}

} // namespace nimbra

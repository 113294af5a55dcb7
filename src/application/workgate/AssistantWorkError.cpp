/*
 * Maps the stored code to user-facing text; since some codes share a sentence, callers that must
 * tell them apart need code() rather than the description.
 */
#include "application/workgate/AssistantWorkError.hpp"

namespace nimbra {

std::string AssistantWorkError::description() const {
    switch (code_) {
    case Code::incompatibleGate:
        return "Assistant components do not share the same work authority.";
    // Both codes give one text, yet operator== still tells them apart because it compares codes.
    case Code::invalidCommand:
    case Code::invalidPurpose:
        return "This assistant command is invalid. Review the request and try again.";
    case Code::unavailable:
    case Code::alreadyClaimed:
        return "This assistant command has expired or already started.";
    case Code::creditUnavailable:
        return "Assistant cleanup or storage is still busy. Wait for it to finish.";
    case Code::retiring:
        return "This assistant request is finishing. Wait before starting another request.";
    case Code::receiverNotAcknowledged:
        return "This assistant write has not been acknowledged by its repository.";
    case Code::invalidReconciliation:
        return "This repair does not match the exact pending assistant write.";
    }
    // Repeats the invalidCommand text, so even a value outside the enumerators yields a non-empty
    // message.
    return "This assistant command is invalid. Review the request and try again.";
}

} // namespace nimbra

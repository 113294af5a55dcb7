/*
 * Maps each conversation store error code to one fixed sentence, which carries no detail such as
 * the id or title concerned.
 */
#include "application/context/ConversationRepository.hpp"

namespace nimbra {

std::string ConversationRepositoryError::description() const {
    switch (code_) {
    case Code::parentMissing:
        return "Conversation store: no conversation has this id.";
    case Code::revisionConflict:
        return "Conversation store: the conversation changed or the id is taken.";
    case Code::invalidConversation:
        return "Conversation store: the conversation is not valid.";
    case Code::capacityExceeded:
        return "Conversation store: a capacity limit would be exceeded.";
    case Code::invalidLocation:
        return "Conversation store: invalid location.";
    case Code::unsafeStorage:
        return "Conversation store: unsafe storage.";
    case Code::unreadable:
        return "Conversation store: unreadable.";
    case Code::writeFailed:
        return "Conversation store: write failed.";
    case Code::backendUnavailable:
        return "Conversation store: unavailable.";
    }
    // Reached only if code_ holds a value outside the enumerators, for instance after a cast. The
    // switch has no default label, so a compiler can warn when a new code lacks its text.
    return "Conversation store: failure.";
}

} // namespace nimbra

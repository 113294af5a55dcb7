#pragma once

// Helpers shared by the record, context and conversation halves of the
// record policy. Not part of the policy's interface.

#include <cstdint>
#include <string_view>
#include <vector>

#include "application/context/AssistantPortTypes.hpp"
#include "domain/AssistantModes.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Conversation.hpp"
#include "foundation/Text.hpp"

namespace nimbra::AssistantRecordPolicy::internal {

[[noreturn]] inline void refuse() { throw AssistantRepositoryError::invalidRecord(); }

inline void require(bool condition) {
    if (!condition) refuse();
}

// Blank: nothing left after trimming Unicode white space and line breaks.
inline bool isBlank(std::string_view s) { return text::trimmedWhitespace(s).empty(); }

// Whether a frozen mode context passes the mode rules: identity, names and
// texts, document provenance, excerpt arithmetic and encoded size.
bool modeContextIsValid(const AssistantModeContextSnapshot& mode);

// Whether `record`'s frozen history agrees with `preceding`, the requests
// stored before it in `conversation`. Throws invalidRecord.
void validateConversationContext(const AssistantRequestRecord& record, const ConversationSnapshot& conversation,
                                 const std::vector<const AssistantRequestRecord*>& preceding);

} // namespace nimbra::AssistantRecordPolicy::internal

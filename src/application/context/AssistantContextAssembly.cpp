/*
 * Works out how many encoded bytes a context may take, pairs a snapshot with its canonical JSON
 * and gives each refusal its text. Mode size and payload both come from the same encoder, so
 * budget and measured bytes share one unit.
 */
#include "application/context/AssistantContextAssembly.hpp"

#include <algorithm>
#include <utility>

#include "application/context/AssistantRecordPolicy.hpp"

namespace nimbra {

bool AssistantContextLimits::isValid() const noexcept {
    // Zero segments or gaps are allowed, but the byte budget must be at least 1.
    return maximumEncodedBytes >= 1 && maximumEncodedBytes <= maximumSupportedEncodedBytes && maximumSegments >= 0 &&
           maximumSegments <= maximumSupportedSegments && maximumGaps >= 0 && maximumGaps <= maximumSupportedGaps;
}

std::int64_t AssistantContextLimits::encodedBudget(const std::optional<AssistantModeContextSnapshot>& mode,
                                                   std::int64_t maximum) {
    const std::int64_t modeBytes =
        mode ? static_cast<std::int64_t>(AssistantRecordPolicy::encode(*mode).size()) : std::int64_t{0};
    // A 30,000-byte mode is 5,424 over the included 24,576, giving 49,152 + 5,424 = 54,576; a
    // smaller mode adds 0, and a lower maximum still wins.
    const std::int64_t extra = std::max<std::int64_t>(0, modeBytes - includedModeBytes);
    return std::min(standardEncodedBytes + extra, maximum);
}

AssistantContextAssembly AssistantContextAssembly::make(AssistantContextSnapshot snapshot) {
    // Encoding must come before the move below, which leaves the parameter's contents unspecified.
    std::string payload = AssistantRecordPolicy::encode(snapshot);
    return AssistantContextAssembly{std::move(snapshot), std::move(payload)};
}

std::string AssistantContextError::description() const {
    switch (code_) {
    case Code::invalidLimits: return "The context limits are outside the supported range.";
    case Code::questionTooLarge: return "The question exceeds the 4 KiB text limit.";
    case Code::questionRequired: return "Type a question before preparing Ask context.";
    case Code::invalidMeeting: return "The selected meeting has inconsistent context ownership or provenance.";
    case Code::emptyContext: return "This action needs selected finalized transcript or saved notes.";
    case Code::payloadBudgetTooSmall: return "The required question and provenance do not fit the context byte limit.";
    case Code::invalidMode: return "The selected mode context is invalid or cannot be used for meeting notes.";
    case Code::invalidConversation: return "The selected conversation has inconsistent history or provenance.";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

} // namespace nimbra

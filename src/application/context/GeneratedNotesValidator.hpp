#pragma once

// Checks the AI meeting notes a notes request produced against the context
// the request was frozen with, so that no note item cites a transcript
// segment or a notes revision the model was never shown.
//
// The coordinator decodes every notes reply with `decode`; the record policy
// runs `validate` on the notes a stored record carries. Every refusal is the
// same `AssistantProviderFailure(invalidResponse)`, without saying which rule
// failed, and nothing is partly accepted.
//
//     GeneratedMeetingNotes notes = GeneratedNotesValidator::decode(replyText, record.context());
//
// Thread-safety: pure functions; call from any thread.

#include <cstddef>
#include <string_view>

#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"

namespace nimbra::GeneratedNotesValidator {

inline constexpr std::size_t maximumReplyBytes = 65'536;
// Items in each of topics, decisions, action items and unresolved questions.
inline constexpr std::size_t maximumItems = 100;
inline constexpr std::size_t maximumItemTextBytes = 8'192;
inline constexpr std::size_t maximumEvidence = 100;
inline constexpr std::size_t maximumActionFieldBytes = 512;

// Decodes a reply of at most 65,536 UTF-8 bytes as `GeneratedMeetingNotes`
// JSON and validates it against `context`.
GeneratedMeetingNotes decode(std::string_view reply, const AssistantContextSnapshot& context);

// The notes must come from a meeting context without a mode whose action is
// generateNotes; lists, texts and citations must be within their limits, and
// every citation must resolve to a segment or the notes frozen in `context`.
void validate(const GeneratedMeetingNotes& notes, const AssistantContextSnapshot& context);

} // namespace nimbra::GeneratedNotesValidator

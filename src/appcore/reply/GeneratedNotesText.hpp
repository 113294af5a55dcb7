#pragma once

// Plain text of AI meeting notes, as the notes editor opens with it and as a
// request card copies it: "Summary" and the summary, then each non-empty
// group ("Discussion topics", "Decisions", "Action items" with their owner
// and due lines, "Unresolved questions") as bullet lines, joined by LF with
// no LF at the end. Evidence references are left out.
//
//     std::string text = generatedNotesText(*record.generatedNotes);
//
// Thread-safety: a pure function.

#include <string>

#include "domain/AssistantRuntime.hpp"

namespace nimbra {

std::string generatedNotesText(const GeneratedMeetingNotes& notes);

} // namespace nimbra

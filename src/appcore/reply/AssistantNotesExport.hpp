#pragma once

// The AI notes of a completed notes request with the frozen evidence they
// were generated from, as one Markdown or plain-text document (LF line
// breaks, one LF at the end), and the meeting-time format it and the evidence
// sheet share. Stored texts are inserted unchanged in both forms.
//
//     std::string doc = assistantNotesExport(record, /*markdown=*/true);   // "" when not exportable
//     assistantTimestamp(3'723'004'000) == "62:03.004"
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string>

#include "domain/AssistantRuntime.hpp"

namespace nimbra {

// Empty unless the request is completed and has generated notes.
std::string assistantNotesExport(const AssistantRequestRecord& record, bool markdown);

// Minutes (at least two digits, not wrapped at 60), seconds and milliseconds
// of an offset in microseconds: "mm:ss.mmm". A negative offset reads 00:00.000.
std::string assistantTimestamp(std::int64_t microseconds);

} // namespace nimbra

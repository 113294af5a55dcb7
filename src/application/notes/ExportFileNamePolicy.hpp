#pragma once

// The file names proposed when the user exports a meeting or the AI notes of
// one request: the title the user sees, made safe to be one file name.
//
//     ExportFileNamePolicy::meetingFileName("Board: Q3/Q4", true);           // "Board- Q3-Q4.md"
//     ExportFileNamePolicy::generatedNotesFileName(std::nullopt, false);     // "Meeting - AI notes.txt"
//
// In the title every "/" and ":" becomes "-", and so does every control
// character (C0, DEL, C1), which a file name cannot show. A title too long for
// one file name is cut between user-perceived characters so that the whole
// name, suffix and extension included, fits 255 UTF-8 bytes; a title that is
// empty, or has nothing left after the cut, becomes "Meeting". Ill-formed
// UTF-8 reads as U+FFFD.
//
// Thread-safety: pure functions; may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::ExportFileNamePolicy {

// The longest file name most Linux file systems accept, in bytes.
inline constexpr std::size_t maximumFileNameBytes = 255;
// The base name of an export whose title is empty or absent.
inline constexpr std::string_view fallbackBaseName = "Meeting";
// Put after the title of an AI-notes export.
inline constexpr std::string_view generatedNotesSuffix = " - AI notes";

// ".md" for Markdown, ".txt" for plain text.
std::string_view extension(bool markdown) noexcept;

// `title` + `suffix` + the extension, with `title` made safe and cut as
// described above; `suffix` and the extension are kept whole.
std::string fileName(std::string_view title, std::string_view suffix, bool markdown);

// A meeting's export: its title and the extension.
std::string meetingFileName(std::string_view meetingTitle, bool markdown);

// The AI notes of a request: the title of its frozen context (or "Meeting"),
// " - AI notes" and the extension.
std::string generatedNotesFileName(const std::optional<std::string>& contextTitle, bool markdown);

} // namespace nimbra::ExportFileNamePolicy

#pragma once

// The text of one saved meeting as a file the user keeps: a fixed header,
// notices about recovery and interrupted coverage, then the user's notes, the
// transcript and the stretches without transcript, in Markdown or plain text.
//
//     std::string text = MeetingExporter::exportMeeting(snapshot, MeetingExportFormat::markdown,
//                                                       /*includeTranscript=*/true, /*includeNotes=*/true);
//
// The text is a pure function of the snapshot and the three choices. It never
// fails on a stored meeting, however damaged: a creation date that has no
// four-digit-year form is written "Date: unknown", offsets before the
// meeting's start read 00:00, and no stored number takes part in arithmetic
// that could overflow.
//
// Thread-safety: stateless; may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/Meeting.hpp"

namespace nimbra {

enum class MeetingExportFormat { plainText, markdown };

std::string_view rawValue(MeetingExportFormat format) noexcept;
// Exact, case-sensitive match of "plainText" or "markdown"; nothing otherwise.
std::optional<MeetingExportFormat> meetingExportFormatFromRaw(std::string_view raw) noexcept;

namespace MeetingExporter {

// The whole export, every line ended by a line feed. Notes and transcript
// texts are copied as they stand (they may hold line feeds of their own);
// Markdown escapes them so they read as text, not as markup.
std::string exportMeeting(const MeetingSnapshot& meeting, MeetingExportFormat format, bool includeTranscript,
                          bool includeNotes);

// `text` with every backslash doubled, then a backslash put before each of
// ` * _ [ ] < > #, wherever they stand.
std::string markdownEscaped(std::string_view text);

// An offset on the meeting's timeline as minutes and seconds, "MM:SS": minutes
// are not folded into hours (2 h 5 min 9 s reads "125:09") and an offset
// before the start reads "00:00".
std::string timeText(std::int64_t offsetMicroseconds);

// The creation date line's value: UTC, whole seconds ("2026-12-14T16:05:09Z"),
// or "unknown" for a date outside the years 0000 to 9999 or not finite.
std::string dateText(Date date);

} // namespace MeetingExporter
} // namespace nimbra

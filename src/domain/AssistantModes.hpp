#pragma once

// Modes: named sets of custom instructions for the assistant, each with up to
// five reference files whose extracted text can travel with a request.
//
// The library is read and written whole, as the data of one cloud document.
// When a request is made in a mode, what of the mode the request uses is frozen
// into an `AssistantModeContextSnapshot` (one `AssistantModeDocumentContext`
// per included file), so later edits of the library never change a request
// that was already captured.
//
//     AssistantModeLibrary library = AssistantModeLibrary::fromJSON(json::parse(data));
//     std::string stored = library.encoded();   // keys sorted, "/" escaped
//
// These records check nothing themselves: they hold any values, and the mode
// policy validates a library or a snapshot before it is stored or sent. The
// limits that policy applies are collected in `AssistantModeLimits`.
//
// Plain values: copies are independent and pass freely between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Date.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The byte and count limits of modes, counted in UTF-8 bytes.
namespace AssistantModeLimits {
inline constexpr std::size_t maximumModes = 20;
inline constexpr std::size_t maximumDocumentsPerMode = 5;
inline constexpr std::size_t maximumNameBytes = 128;
inline constexpr std::size_t maximumInstructionsBytes = 32'768;
inline constexpr std::size_t maximumExtractorBytes = 128;
inline constexpr std::size_t maximumFileNameBytes = 255;
inline constexpr std::int64_t maximumSourceBytes = 4'194'304;
inline constexpr std::size_t maximumExtractedTextBytes = 32'768;
inline constexpr std::size_t maximumModeExtractedTextBytes = 131'072;
inline constexpr std::int64_t maximumProcessedPages = 50;
// The library's encoding with keys sorted and "/" escaped.
inline constexpr std::size_t maximumLibraryEncodedBytes = 4'194'304;

// A frozen mode.
inline constexpr std::size_t maximumExcerptBytes = 8'192;
inline constexpr std::size_t excerptBudgetBytes = 16'384;
inline constexpr std::size_t maximumSnapshotEncodedBytes = 24'576;
// Long instructions (more than `longInstructionsThresholdBytes`) may take a
// larger encoding.
inline constexpr std::size_t longInstructionsThresholdBytes = 8'192;
inline constexpr std::size_t maximumLongSnapshotEncodedBytes = 73'728;
} // namespace AssistantModeLimits

// The folded form of a mode name, used for the reserved name "general" and for
// uniqueness: trimmed of white space and new lines, composed, case-folded.
std::string foldedModeName(std::string_view name);

// ---- Library records ---------------------------------------------------

enum class AssistantModeDocumentFormat {
    utf8Text, // a UTF-8 text or Markdown file
    pdfText,  // the page text of a PDF
};

std::string_view rawValue(AssistantModeDocumentFormat format) noexcept;
std::optional<AssistantModeDocumentFormat> assistantModeDocumentFormatFromRaw(std::string_view raw) noexcept;

// How the text of a reference file was obtained. Page counts are present for
// PDFs only.
struct AssistantModeExtractionProvenance {
    std::string extractor; // name and version of the extraction method
    std::optional<std::int64_t> pageCount;
    std::optional<std::int64_t> processedPageCount;
    bool truncated = false; // the text is shorter than what the source holds
    std::int64_t omittedPageCount = 0;

    json::Value toJSON() const;
    static AssistantModeExtractionProvenance fromJSON(const json::Value& value);
    bool operator==(const AssistantModeExtractionProvenance& other) const;
};

// One reference file of a mode with its extracted text. Only `included`
// changes after creation.
struct AssistantModeDocument {
    UUID id;
    UUID modeID;
    std::string fileName;
    AssistantModeDocumentFormat format = AssistantModeDocumentFormat::utf8Text;
    std::int64_t sourceByteCount = 0;
    std::string sourceSHA256; // 64 lower-case hexadecimal digits
    std::string extractedText;
    bool included = false; // a newly imported document starts excluded
    AssistantModeExtractionProvenance extraction;

    json::Value toJSON() const;
    static AssistantModeDocument fromJSON(const json::Value& value);
    bool operator==(const AssistantModeDocument& other) const;
};

// One mode. `id` and `createdAt` are fixed; a change raises `revision`.
struct AssistantModeRecord {
    UUID id;
    std::uint64_t revision = 1;
    std::string name;
    std::string instructions;
    Date createdAt;
    Date updatedAt;
    std::vector<AssistantModeDocument> documents;

    json::Value toJSON() const;
    static AssistantModeRecord fromJSON(const json::Value& value);
    bool operator==(const AssistantModeRecord& other) const;
};

// The whole library. No active mode means the built-in "General" behaviour.
struct AssistantModeLibrary {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::uint64_t revision = 0; // 0 for a library that was never saved
    std::vector<AssistantModeRecord> modes;
    std::optional<UUID> activeModeID;

    json::Value toJSON() const;
    static AssistantModeLibrary fromJSON(const json::Value& value);
    bool operator==(const AssistantModeLibrary& other) const;

    // The stored form: keys sorted, "/" escaped. The library's byte limit is
    // measured on exactly these bytes. Throws json::JsonError.
    std::string encoded() const;
    std::size_t encodedByteCount() const;
};

// ---- Frozen into a request -----------------------------------------------

// One included reference file as frozen into a request: the leading part of
// its text that is sent, and how much was left out.
struct AssistantModeDocumentContext {
    UUID id;     // the document's id
    UUID modeID; // the mode's id
    std::string fileName;
    AssistantModeDocumentFormat format = AssistantModeDocumentFormat::utf8Text;
    std::int64_t sourceByteCount = 0;
    std::string sourceSHA256;
    std::int64_t totalExtractedTextBytes = 0;
    std::string excerpt; // never cut inside a character; may be empty
    std::int64_t omittedTextBytes = 0;
    AssistantModeExtractionProvenance extraction;

    // Freezes `document` with an excerpt of at most `allottedBytes` bytes:
    // the longest prefix of its text that fits and ends on a character
    // boundary.
    static AssistantModeDocumentContext frozen(const AssistantModeDocument& document, std::size_t allottedBytes);

    json::Value toJSON() const;
    static AssistantModeDocumentContext fromJSON(const json::Value& value);
    bool operator==(const AssistantModeDocumentContext& other) const;
};

// The mode as frozen into a request.
struct AssistantModeContextSnapshot {
    UUID modeID;
    std::uint64_t revision = 1;
    std::string name;
    std::string instructions;
    std::vector<AssistantModeDocumentContext> documents; // included ones, in the mode's order

    json::Value toJSON() const;
    // Lenient: every key required, unknown keys ignored.
    static AssistantModeContextSnapshot fromJSON(const json::Value& value);
    bool operator==(const AssistantModeContextSnapshot& other) const;

    // The size the snapshot's limit is measured on (keys sorted, "/"
    // escaped), and the limit that applies to it, which is larger when the
    // instructions are long. Throws json::JsonError.
    std::size_t encodedByteCount() const;
    std::size_t maximumEncodedByteCount() const noexcept;
};

} // namespace nimbra

#pragma once

// Turns one file the user picked into a mode reference document: the file's
// name, format, size and SHA-256, at most 32 KiB of extracted text and how
// it was obtained. Synchronous, throwing functions for a worker thread; the
// native reader runs them one import at a time.
//
//     AssistantModeDocument d = ModeDocumentImport::read(url, modeID, ModeDocumentReaderHooks::native(), token);
//
// The file is opened without following a final symbolic link and without
// blocking, checked to be a regular file of 1 byte to 4 MiB, read in 32 KiB
// chunks to its size plus a one-byte probe, then checked again (descriptor
// and path) so that a file changed or replaced meanwhile is refused. Text
// files are decoded here; PDFs are parsed only by the PDF text program, in a
// process of its own.
//
// Every refusal is a ModeDocumentReadFailure; a cancelled token ends the
// import with CancellationError at the next check; an error thrown by a hook
// passes through unchanged. Nothing stays open after a call returns.
//
// Thread-safety: the functions share no state; hooks may run on any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/documents/PdfTextProcess.hpp"
#include "domain/AssistantModes.hpp"
#include "foundation/URL.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// Extracted text, already cut to the budget, with its provenance.
struct ModeDocumentExtraction {
    std::string text;
    AssistantModeExtractionProvenance provenance;
};

// The seams of an import. Tests replace them to act between the steps.
struct ModeDocumentReaderHooks {
    // Whether access to the file was started (nothing to start on Linux);
    // `stopAccess` runs last, only when it was.
    std::function<bool(const URL&)> startAccess;
    std::function<void(const URL&)> stopAccess;
    // After the file passed its checks, before the first byte is read.
    std::function<void()> afterOpen;
    // After the end of the file was reached, before the final re-check.
    std::function<void()> afterRead;
    std::function<ModeDocumentExtraction(std::span<const std::uint8_t>, const CancellationToken&)> extractPDF;

    // Hooks that do nothing, with PDFs read by the installed PDF text program.
    static ModeDocumentReaderHooks native();
    // The same, with PDFs read by the program `options` describe.
    static ModeDocumentReaderHooks withPdfProgram(PdfTextProgramOptions options);
};

namespace ModeDocumentImport {

inline constexpr std::size_t chunkBytes = 32'768;
inline constexpr std::string_view textExtractor = "UTF-8 text v1";
inline constexpr std::string_view pdfExtractor = "Poppler page text v1";

// The whole import.
AssistantModeDocument read(const URL& url, const UUID& modeID, const ModeDocumentReaderHooks& hooks,
                           const CancellationToken& cancellation);

// A text or Markdown file's bytes: valid UTF-8 without control characters
// (tab and line breaks aside), a leading byte-order mark dropped, cut to
// 32 KiB on a scalar boundary.
ModeDocumentExtraction extractText(std::span<const std::uint8_t> bytes, const CancellationToken& cancellation);

// A PDF's page text, through the PDF text program: pages in order from the
// first, joined by blank lines, empty pages skipped, until 50 pages or the
// 32 KiB budget is used.
ModeDocumentExtraction extractPDF(std::span<const std::uint8_t> bytes, const PdfTextProgramOptions& options,
                                  const CancellationToken& cancellation);

} // namespace ModeDocumentImport

} // namespace nimbra

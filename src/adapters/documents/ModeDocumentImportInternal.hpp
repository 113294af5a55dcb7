#pragma once

// Text rules shared by the text and PDF extractors. Not part of the import's
// interface.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/documents/ModeDocumentImport.hpp"
#include "adapters/documents/PdfTextFrames.hpp"

#include "foundation/async/CancellationToken.hpp"

namespace nimbra::ModeDocumentImport::internal {

// Throws invalidText for a control character other than tab, line feed and
// carriage return. Checks the token every 1,024 scalars. `text` must be
// valid UTF-8.
void validateText(std::string_view text, const CancellationToken& cancellation);

// The longest run of whole scalars from the start within `byteLimit` bytes.
std::string_view prefix(std::string_view text, std::size_t byteLimit, const CancellationToken& cancellation);

// The PDF extraction over a source of frames (the PDF text program's, or a
// fuzzer's): header, then pages until the page cap or the text budget. A
// source returns nothing when its frames ended.
ModeDocumentExtraction gatherPdfText(const std::function<std::optional<pdftext::Frame>()>& next,
                                     const CancellationToken& cancellation);

} // namespace nimbra::ModeDocumentImport::internal

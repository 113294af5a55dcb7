// The PDF half of the import: the page texts the PDF text program sends,
// gathered into one budgeted text.

#include <algorithm>
#include <string>

#include "adapters/documents/ModeDocumentImport.hpp"
#include "adapters/documents/ModeDocumentImportInternal.hpp"
#include "application/context/ModeDocumentReading.hpp"
#include "foundation/Text.hpp"

namespace nimbra::ModeDocumentImport {

namespace {

using Failure = ModeDocumentReadFailure;

[[noreturn]] void fail(Failure::Code code) { throw Failure(code); }

} // namespace

ModeDocumentExtraction extractPDF(std::span<const std::uint8_t> bytes, const PdfTextProgramOptions& options,
                                  const CancellationToken& cancellation) {
    // The signature at offset 0, checked before any process starts.
    cancellation.throwIfCancelled();
    static constexpr std::string_view signature = "%PDF-";
    if (bytes.size() < signature.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), signature.size()) != signature) {
        fail(Failure::Code::invalidPDF);
    }
    PdfTextProcess child(bytes, options);
    ModeDocumentExtraction extraction =
        internal::gatherPdfText([&] { return child.next(cancellation); }, cancellation);
    // Nothing more is needed from the program.
    child.stop();
    return extraction;
}

namespace internal {

ModeDocumentExtraction gatherPdfText(const std::function<std::optional<pdftext::Frame>()>& next,
                                     const CancellationToken& cancellation) {
    const std::optional<pdftext::Frame> first = next();
    if (!first || first->kind != pdftext::FrameKind::header) fail(Failure::Code::invalidPDF);
    const std::optional<pdftext::Header> header = pdftext::decodeHeader(first->payload);
    if (!header) fail(Failure::Code::invalidPDF);
    // A locked or empty PDF has no text to give.
    if (header->encrypted || header->locked) fail(Failure::Code::encryptedPDF);
    if (header->pageCount < 1) fail(Failure::Code::noExtractableText);

    // Pages in order until the page cap or the text budget.
    constexpr std::size_t budget = AssistantModeLimits::maximumExtractedTextBytes;
    const std::int64_t pageCount = header->pageCount;
    const std::int64_t pagesToRead = std::min<std::int64_t>(pageCount, pdftext::maximumPages);
    std::string text;
    std::int64_t processed = 0;
    bool truncated = false;
    for (std::int64_t i = 0; i < pagesToRead; ++i) {
        cancellation.throwIfCancelled();
        const std::optional<pdftext::Frame> frame = next();
        // A page the program could not deliver is a document it could not parse.
        if (!frame || frame->kind != pdftext::FrameKind::page) fail(Failure::Code::invalidPDF);
        const std::string& page = frame->payload;
        cancellation.throwIfCancelled();
        if (!text::isValidUTF8(page)) fail(Failure::Code::invalidText);
        internal::validateText(page, cancellation);
        processed = i + 1;
        if (page.empty()) continue;
        const std::size_t separator = text.empty() ? 0 : 2;
        if (text.size() + separator > budget) {
            truncated = true;
            break;
        }
        const std::string_view piece = internal::prefix(page, budget - text.size() - separator, cancellation);
        if (separator != 0) text += "\n\n";
        text += piece;
        if (piece.size() < page.size()) {
            truncated = true;
            break;
        }
        if (text.size() == budget && i + 1 < pageCount) {
            truncated = true;
            break;
        }
    }
    // Pages left unread are counted; when they hold all the text there is, the document is over the limit.
    const std::int64_t omitted = pageCount - processed;
    if (omitted > 0 && text::trimmedWhitespace(text).empty()) fail(Failure::Code::limitExceeded);
    ModeDocumentExtraction extraction;
    extraction.text = std::move(text);
    extraction.provenance.extractor = std::string(pdfExtractor);
    extraction.provenance.pageCount = pageCount;
    extraction.provenance.processedPageCount = processed;
    extraction.provenance.omittedPageCount = omitted;
    extraction.provenance.truncated = truncated || omitted > 0;
    return extraction;
}

} // namespace internal

} // namespace nimbra::ModeDocumentImport

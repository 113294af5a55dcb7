/*
 * Turns a reference document and the current draft into the texts and flags of a preview. The fact
 * lines come from the document alone. The context note takes another path: excerpt builds a whole
 * context snapshot from the draft and picks one document out of it, and contextNote words the
 * result or its absence.
 */
#include "appcore/modes/ModeDocumentPreviewPolicy.hpp"

#include "appcore/modes/ModesPagePolicy.hpp"
#include "application/context/AssistantModePolicy.hpp"

namespace nimbra::ModeDocumentPreviewPolicy {

using ModesPagePolicy::decimal;

std::vector<std::string> facts(const AssistantModeDocument& document) {
    const auto& extraction = document.extraction;
    std::vector<std::string> lines;
    lines.push_back("Local extracted text \u00b7 " +
                    std::string(document.format == AssistantModeDocumentFormat::pdfText ? "PDF" : "UTF-8 text") +
                    " \u00b7 source " + decimal(document.sourceByteCount) + " bytes");
    lines.push_back("Extractor: " + extraction.extractor);
    // Only a document with a page count gets this line, and a missing processed count reads as 0.
    // With 10 pages, 8 processed and 2 omitted, it starts "Processed 8 of 10 pages".
    if (extraction.pageCount) {
        lines.push_back("Processed " + decimal(extraction.processedPageCount.value_or(0)) + " of " +
                        decimal(*extraction.pageCount) + " pages \u00b7 " + decimal(extraction.omittedPageCount) +
                        " pages omitted");
    }
    lines.push_back("Extraction " + std::string(extraction.truncated ? "is incomplete" : "did not report truncation") +
                    ". PDF layout and images are not retained; extraction may differ from the original.");
    lines.push_back("Source SHA-256: " + document.sourceSHA256);
    return lines;
}

// Reads the draft's flag directly, so it can be true while excerpt returns nothing because the
// snapshot failed.
bool included(const std::optional<AssistantModeRecord>& draft, const UUID& documentID) {
    if (!draft) return false;
    for (const auto& document : draft->documents) {
        if (document.id == documentID) return document.included;
    }
    return false;
}

bool checkboxEnabled(bool canEdit, bool isImporting) { return canEdit && !isImporting; }

std::optional<AssistantModeDocumentContext> excerpt(const std::optional<AssistantModeRecord>& draft,
                                                    const UUID& documentID) {
    if (!draft) return std::nullopt;
    AssistantModeContextSnapshot snapshot;
    try {
        snapshot = AssistantModePolicy::contextSnapshot(*draft);
    } catch (const std::exception&) {
        // A draft that breaks a mode rule, or whose context cannot be fitted,
        // freezes nothing: the note then reads as excluded.
        return std::nullopt;
    }
    // The snapshot is local and ends with this call, so the matching entry can be moved out
    // instead of copied.
    for (auto& entry : snapshot.documents) {
        if (entry.id == documentID) return std::move(entry);
    }
    return std::nullopt;
}

std::string contextNote(const std::optional<AssistantModeDocumentContext>& excerpt) {
    if (!excerpt) return std::string(excludedNote);
    // Both figures are bytes, not characters: an excerpt of "é" in UTF-8 counts as 2.
    return "Current draft context preview: " + decimal(static_cast<long long>(excerpt->excerpt.size())) +
           " bytes included \u00b7 " + decimal(excerpt->omittedTextBytes) +
           " extracted-text bytes omitted. Save to apply this selection. Review Context shows the actual request copy.";
}

} // namespace nimbra::ModeDocumentPreviewPolicy

/*
 * Checks mode libraries, the documents inside them and the frozen contexts built from them, and
 * turns libraries to and from JSON under the same rules. The checks nest: a library check runs the
 * mode check, which runs the document check, and the first broken rule throws an
 * AssistantModePolicyError whose code selects the user's sentence. Encoding validates before it
 * writes, and decoding validates after it parses. A save is judged by comparing the stored library
 * with its candidate successor, while a context is fitted to its size cap and validated before it
 * is returned. Nothing is kept between calls.
 */
#include "application/context/AssistantModePolicy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

// The switch has no default, so the last return serves only a value outside the enumerators listed
// here. A new code needs its own case, or it will show the general decoding sentence.
std::string AssistantModePolicyError::description() const {
    switch (code_) {
    case Code::unsupportedVersion:
        return "This mode library version is unsupported.";
    case Code::limitExceeded:
        return "Mode content exceeds the supported limit.";
    case Code::invalidName:
        return "Give the mode a nonempty name of up to 128 UTF-8 bytes, without control characters. General is "
               "reserved for the built-in behavior.";
    case Code::duplicateName:
        return "Choose a mode name that is not already in the library.";
    case Code::invalidInstructions:
        // Integer division rounds down, so a limit of 1536 bytes would read as 1 KiB. The sentence
        // is exact only while the limit is a multiple of 1024.
        return "Mode instructions must be plain text of up to " +
               std::to_string(AssistantModeLimits::maximumInstructionsBytes / 1024) + " KiB.";
    case Code::invalidDocument:
        return "The supporting document or its extraction provenance is invalid.";
    case Code::invalidOwnership:
        return "Each mode and document must have a unique, matching identity.";
    case Code::invalidRevision:
        return "The mode revision changed or cannot be advanced. Reload before saving.";
    case Code::invalidDate:
        return "The mode dates are invalid.";
    case Code::invalidActiveMode:
        return "The active mode is missing from the library.";
    case Code::invalidPayload:
        return "Mode content could not be decoded.";
    case Code::invalidContext:
        return "The selected mode context could not be validated.";
    }
    return "Mode content could not be decoded.";
}

namespace AssistantModePolicy {

namespace {

using Code = AssistantModePolicyError::Code;
namespace L = AssistantModeLimits;

// Shared by contextSnapshot, which starts from this budget, and validateContext, which refuses a
// larger excerpt total. Using one constant keeps the builder from producing what the validator
// rejects.
constexpr std::size_t contextTextBudgetBytes = L::excerptBudgetBytes;

// The noreturn mark lets callers end a catch block or a function with this call and no return
// value.
[[noreturn]] void fail(Code code) { throw AssistantModePolicyError(code); }

// The condition is fully evaluated before the call, so a check that guards a later read has to
// stand in an earlier statement or to the left of an && in the same condition.
void require(bool condition, Code code) {
    if (!condition) fail(code);
}

bool isBlank(std::string_view s) { return text::trimmedWhitespace(s).empty(); }

// Names, file names and extractor labels: no control character at all.
// Instructions, texts and excerpts may also hold tabs and line breaks.
bool validText(std::string_view s, bool multiline) {
    return !text::containsControlCharacter(s, multiline ? std::u32string_view(U"\t\n\r") : std::u32string_view());
}

// Uppercase digits are refused, so a given digest has just one accepted spelling and digests can
// be compared as plain strings.
bool isLowerHex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The ordering test on dates cannot replace this one: two infinite dates compare as equal and
// would pass it.
bool isFinite(Date date) { return std::isfinite(date.secondsSinceReferenceDate); }

// The key two names collide on, and on which "general" is reserved: trimmed,
// composed and case-folded (accents kept).
std::string nameKey(std::string_view name) { return foldedModeName(name); }

// Length is measured on the raw name, so surrounding spaces count toward the limit, and it is
// checked before the name is folded. The reserved word is tested on the folded key, so " GENERAL "
// is refused as well.
void validateName(std::string_view name) {
    require(!isBlank(name), Code::invalidName);
    require(name.size() <= L::maximumNameBytes, Code::invalidName);
    require(nameKey(name) != "general", Code::invalidName);
    require(validText(name, false), Code::invalidName);
}

// Empty instructions pass: a mode may consist of a name and documents alone.
void validateInstructions(std::string_view instructions) {
    require(instructions.size() <= L::maximumInstructionsBytes && validText(instructions, true),
            Code::invalidInstructions);
}

// Applied both to stored documents and to their frozen counterparts in a context, so a rule
// changed here changes for both. The text itself is checked by the callers, since one holds the
// full text and the other an excerpt.
void validateDocumentMetadata(std::string_view fileName, AssistantModeDocumentFormat format,
                              std::int64_t sourceByteCount, std::string_view sourceSHA256,
                              const AssistantModeExtractionProvenance& extraction) {
    constexpr Code bad = Code::invalidDocument;
    // A plain file name, never a path.
    require(!isBlank(fileName) && fileName != "." && fileName != ".." &&
                fileName.find_first_of("/\\") == std::string_view::npos &&
                fileName.size() <= L::maximumFileNameBytes && validText(fileName, false),
            bad);
    // Size and digest.
    require(sourceByteCount >= 1 && sourceByteCount <= L::maximumSourceBytes, bad);
    require(isLowerHex64(sourceSHA256), bad);
    // Provenance.
    require(!isBlank(extraction.extractor) && extraction.extractor.size() <= L::maximumExtractorBytes &&
                validText(extraction.extractor, false),
            bad);
    require(extraction.omittedPageCount >= 0, bad);
    switch (format) {
    case AssistantModeDocumentFormat::pdfText: {
        // Pages: some processed, no more than the cap or the document has,
        // and the rest declared as omitted (which truncates the text).
        require(extraction.pageCount.has_value() && extraction.processedPageCount.has_value(), bad);
        const std::int64_t pages = *extraction.pageCount;
        const std::int64_t processed = *extraction.processedPageCount;
        require(pages >= 1 && processed >= 1 && processed <= L::maximumProcessedPages && processed <= pages, bad);
        // With 10 pages of which 7 were processed, the omitted count must be 3 and the truncated
        // flag must be set. With nothing omitted the flag may still be set, as text can be cut
        // within the processed pages.
        require(extraction.omittedPageCount == pages - processed, bad);
        require(extraction.omittedPageCount == 0 || extraction.truncated, bad);
        return;
    }
    case AssistantModeDocumentFormat::utf8Text:
        // A text file has no pages.
        require(!extraction.pageCount && !extraction.processedPageCount && extraction.omittedPageCount == 0, bad);
        return;
    }
    // Reached only by a format value outside the two cases above, which is refused rather than
    // accepted unchecked.
    fail(bad);
}

// The caps of a frozen context: a larger one when the instructions are long.
std::size_t contextCap(const AssistantModeContextSnapshot& context) { return context.maximumEncodedByteCount(); }

// A JSON failure while measuring becomes a policy error, so callers handle one exception type for
// it. Other exceptions pass through unchanged.
std::size_t encodedContextBytes(const AssistantModeContextSnapshot& context) {
    try {
        return context.encodedByteCount();
    } catch (const json::JsonError&) {
        fail(Code::invalidPayload);
    }
}

std::size_t encodedLibraryBytes(const AssistantModeLibrary& library) {
    try {
        return library.encodedByteCount();
    } catch (const json::JsonError&) {
        fail(Code::invalidPayload);
    }
}

// Starts at revision 1, the lowest validateMode accepts, with equal dates so that the update does
// not precede the creation. The random id makes each call's mode distinct, even under the same
// name.
AssistantModeRecord preset(std::string name, std::string instructions, Date at) {
    AssistantModeRecord mode;
    mode.id = UUID::random();
    mode.revision = 1;
    mode.name = std::move(name);
    mode.instructions = std::move(instructions);
    mode.createdAt = at;
    mode.updatedAt = at;
    return mode;
}

} // namespace

// Two calls return the same names and texts under different ids, so the result has to be kept
// rather than rebuilt when ids matter. It is not validated here; a date that is not finite would
// be refused later by validate.
AssistantModeLibrary defaultPresets(Date at) {
    AssistantModeLibrary library;
    library.schemaVersion = AssistantModeLibrary::currentSchemaVersion;
    // The library counter starts at 0, unlike the mode counters, so the first candidate that
    // validateTransition accepts after this one carries revision 1.
    library.revision = 0;
    library.modes.push_back(preset(
        "Interview",
        "Help me prepare clear, concise answers to interview questions. Use supplied experience and documents as "
        "evidence. Do not invent experience, credentials or results. When information is missing, offer a structure "
        "I can fill in.",
        at));
    library.modes.push_back(preset(
        "Behavioral Interview",
        "Help me select an evidenced example and explain the situation, task, action and result. Separate my "
        "documented experience from suggested phrasing. Do not invent numbers or outcomes.",
        at));
    library.modes.push_back(preset(
        "Coding Interview",
        "Explain the problem, assumptions, approach, complexity and tradeoffs clearly. Use supplied technical "
        "context. Check edge cases and distinguish a proposed solution from verified behavior.",
        at));
    library.modes.push_back(preset(
        "System Design",
        "Clarify requirements and assumptions, then explain a practical design, data model, APIs, scale, "
        "consistency, latency, failure handling, security and cost tradeoffs. Identify uncertainty rather than "
        "inventing requirements.",
        at));
    return library;
}

void validateDocument(const AssistantModeDocument& document) {
    constexpr Code bad = Code::invalidDocument;
    validateDocumentMetadata(document.fileName, document.format, document.sourceByteCount, document.sourceSHA256,
                             document.extraction);
    require(!isBlank(document.extractedText), bad);
    require(validText(document.extractedText, true), bad);
    const auto textBytes = static_cast<std::int64_t>(document.extractedText.size());
    // Text taken from a plain text file cannot outgrow its source: 10 bytes of text from a 9-byte
    // file are refused. PDF is exempt because its streams may be compressed, so the extracted text
    // can be larger than the file.
    require(document.format != AssistantModeDocumentFormat::utf8Text || document.sourceByteCount >= textBytes, bad);
    require(document.extractedText.size() <= L::maximumExtractedTextBytes, bad);
}

// Looks at one mode alone. Clashes of names or ids between modes are left to validate, which sees
// the whole library.
void validateMode(const AssistantModeRecord& mode) {
    // Revision, name, instructions, dates.
    require(mode.revision >= 1, Code::invalidRevision);
    validateName(mode.name);
    validateInstructions(mode.instructions);
    require(isFinite(mode.createdAt) && isFinite(mode.updatedAt) && mode.updatedAt >= mode.createdAt,
            Code::invalidDate);
    // Documents the mode owns, each once.
    require(mode.documents.size() <= L::maximumDocumentsPerMode, Code::limitExceeded);
    // Catches a document listed twice in this mode; validate keeps a second set that spans all
    // modes.
    std::unordered_set<UUID> ids;
    std::size_t textBytes = 0;
    for (const AssistantModeDocument& document : mode.documents) {
        require(document.modeID == mode.id && ids.insert(document.id).second, Code::invalidOwnership);
        validateDocument(document);
        // Documents that are not included count too. The sum cannot overflow, since the number of
        // documents and the size of each have already been bounded.
        textBytes += document.extractedText.size();
    }
    // Text of all documents together.
    require(textBytes <= L::maximumModeExtractedTextBytes, Code::limitExceeded);
}

// An empty library is valid, and so is one without an active mode. The library's own revision is
// not judged here, because only validateTransition has a predecessor to compare it with.
void validate(const AssistantModeLibrary& library) {
    require(library.schemaVersion == AssistantModeLibrary::currentSchemaVersion, Code::unsupportedVersion);
    require(library.modes.size() <= L::maximumModes, Code::limitExceeded);
    std::unordered_set<UUID> modeIDs;
    std::unordered_set<std::string> nameKeys;
    std::unordered_set<UUID> documentIDs;
    for (const AssistantModeRecord& mode : library.modes) {
        require(modeIDs.insert(mode.id).second, Code::invalidOwnership);
        validateMode(mode);
        // Runs after validateMode, so only names of bounded length are folded. Two names that
        // differ only in case or outer spaces share a key and collide.
        require(nameKeys.insert(nameKey(mode.name)).second, Code::duplicateName);
        for (const AssistantModeDocument& document : mode.documents) {
            // Each mode's documents are already unique among themselves, so a failure here means
            // that two different modes hold the same document id.
            require(documentIDs.insert(document.id).second, Code::invalidOwnership);
        }
    }
    require(!library.activeModeID || modeIDs.count(*library.activeModeID) != 0, Code::invalidActiveMode);
    // Comes last because it serializes the whole library, which is worth doing only once the
    // cheaper checks have passed.
    require(encodedLibraryBytes(library) <= L::maximumLibraryEncodedBytes, Code::limitExceeded);
}

// Judges a context by itself, without the mode it was taken from, so every size it relies on must
// agree with the others inside it.
void validateContext(const AssistantModeContextSnapshot& context) {
    require(context.revision >= 1, Code::invalidRevision);
    validateName(context.name);
    validateInstructions(context.instructions);
    require(context.documents.size() <= L::maximumDocumentsPerMode, Code::limitExceeded);
    std::unordered_set<UUID> ids;
    std::size_t excerptBytes = 0;
    std::int64_t extractedBytes = 0;
    for (const AssistantModeDocumentContext& d : context.documents) {
        require(d.modeID == context.modeID && ids.insert(d.id).second, Code::invalidOwnership);
        validateDocumentMetadata(d.fileName, d.format, d.sourceByteCount, d.sourceSHA256, d.extraction);
        constexpr Code bad = Code::invalidContext;
        const auto excerptSize = static_cast<std::int64_t>(d.excerpt.size());
        require(validText(d.excerpt, true) && d.excerpt.size() <= L::maximumExcerptBytes, bad);
        require(d.totalExtractedTextBytes >= 1 &&
                    d.totalExtractedTextBytes <= static_cast<std::int64_t>(L::maximumExtractedTextBytes),
                bad);
        require(d.format != AssistantModeDocumentFormat::utf8Text || d.sourceByteCount >= d.totalExtractedTextBytes,
                bad);
        // The three sizes must add up: an excerpt of 400 bytes from a text of 1000 needs 600
        // omitted. An empty excerpt is allowed, with the whole text counted as omitted, and
        // contextSnapshot depends on that when its budget runs down to 0.
        require(d.omittedTextBytes >= 0 && d.totalExtractedTextBytes >= excerptSize &&
                    d.omittedTextBytes == d.totalExtractedTextBytes - excerptSize,
                bad);
        excerptBytes += d.excerpt.size();
        extractedBytes += d.totalExtractedTextBytes;
    }
    require(excerptBytes <= contextTextBudgetBytes &&
                extractedBytes <= static_cast<std::int64_t>(L::maximumModeExtractedTextBytes),
            Code::limitExceeded);
    require(encodedContextBytes(context) <= contextCap(context), Code::limitExceeded);
}

// Modes and documents missing from the candidate are not looked for, so removing them is accepted
// as part of the library's revision step.
void validateTransition(const AssistantModeLibrary& stored, const AssistantModeLibrary& candidate) {
    // Both valid, and exactly one library revision step.
    validate(stored);
    validate(candidate);
    // The bound is tested first because adding 1 to the largest unsigned value wraps to 0, which
    // would let a candidate with revision 0 pass as the successor.
    require(stored.revision < std::numeric_limits<std::uint64_t>::max() && candidate.revision == stored.revision + 1,
            Code::invalidRevision);
    // What was stored, by id.
    std::unordered_map<UUID, const AssistantModeRecord*> storedModes;
    std::unordered_map<UUID, const AssistantModeDocument*> storedDocuments;
    for (const AssistantModeRecord& mode : stored.modes) {
        storedModes.emplace(mode.id, &mode);
        for (const AssistantModeDocument& document : mode.documents) storedDocuments.emplace(document.id, &document);
    }
    // Each candidate mode against its stored self.
    for (const AssistantModeRecord& mode : candidate.modes) {
        // a. A kept document is frozen but for its `included` flag.
        for (const AssistantModeDocument& document : mode.documents) {
            const auto kept = storedDocuments.find(document.id);
            // An id not stored before belongs to a new document, which the check of the candidate
            // above has already covered.
            if (kept == storedDocuments.end()) continue;
            // Copying the stored document and replacing the one free field lets a single equality
            // test cover the rest, so there is no list of frozen fields to maintain here.
            AssistantModeDocument expected = *kept->second;
            expected.included = document.included;
            require(expected == document, Code::invalidDocument);
        }
        const auto previous = storedModes.find(mode.id);
        if (previous != storedModes.end()) {
            // b. Unchanged, or changed by exactly one revision step.
            const AssistantModeRecord& old = *previous->second;
            const bool unchanged = old == mode;
            const bool stepped = old.revision < std::numeric_limits<std::uint64_t>::max() &&
                                 mode.revision == old.revision + 1 && mode.createdAt == old.createdAt &&
                                 mode.updatedAt >= old.updatedAt;
            // From revision 4, a mode may stay at 4 only if it is equal in full, or move to 5 with
            // its creation date kept and its update date not earlier. An edit still marked 4 fails
            // both tests, as does a jump to 6.
            require(unchanged || stepped, Code::invalidRevision);
        } else {
            // c. A new mode starts at revision 1.
            require(mode.revision == 1, Code::invalidRevision);
        }
    }
}

// Builds a context from the included documents, in the mode's order. The pointers collected below
// refer to the caller's mode, which must stay unchanged until the return.
AssistantModeContextSnapshot contextSnapshot(const AssistantModeRecord& mode) {
    validateMode(mode);
    std::vector<const AssistantModeDocument*> selected;
    for (const AssistantModeDocument& document : mode.documents) {
        if (document.included) selected.push_back(&document);
    }
    AssistantModeContextSnapshot context;
    context.modeID = mode.id;
    context.revision = mode.revision;
    context.name = mode.name;
    context.instructions = mode.instructions;
    // Each pass shares the budget out in order, an early document's unused
    // share passing on to the later ones; a context over its cap is tried
    // again on half the budget, down to empty excerpts.
    for (std::size_t budget = contextTextBudgetBytes;; budget /= 2) {
        context.documents.clear();
        std::size_t remaining = budget;
        for (std::size_t k = 0; k < selected.size(); ++k) {
            const std::size_t left = selected.size() - k;
            // With 100 bytes for two documents, the first may take 50; if it uses 10, the second
            // may take all 90 left, subject to the cap for one excerpt. The divisor is at least 1
            // inside the loop.
            const std::size_t limit = std::min(remaining / left, L::maximumExcerptBytes);
            context.documents.push_back(AssistantModeDocumentContext::frozen(*selected[k], limit));
            // Subtracts what was really used, not the limit. The unsigned remainder stays correct
            // only as long as an excerpt is no longer than the limit it was given.
            remaining -= context.documents.back().excerpt.size();
        }
        if (encodedContextBytes(context) <= contextCap(context)) {
            validateContext(context);
            return context;
        }
        // Halving reaches 0 after finitely many passes, and the pass with 0 is still tried. If
        // even empty excerpts leave the context over its cap, the name, instructions and metadata
        // alone are too large, and the call fails.
        require(budget != 0, Code::limitExceeded);
    }
}

std::string encode(const AssistantModeLibrary& library) {
    validate(library);
    std::string data;
    try {
        data = library.encoded();
    } catch (const json::JsonError&) {
        fail(Code::invalidPayload);
    }
    // Measures the bytes actually returned, which is the same bound decode applies to its input,
    // so this output is not refused there for its size.
    require(data.size() <= L::maximumLibraryEncodedBytes, Code::limitExceeded);
    return data;
}

AssistantModeLibrary decode(std::string_view data) {
    // Tested before parsing, so oversized input costs no parsing work.
    require(data.size() <= L::maximumLibraryEncodedBytes, Code::limitExceeded);
    AssistantModeLibrary library;
    try {
        library = AssistantModeLibrary::fromJSON(json::parse(data));
    } catch (const json::JsonError&) {
        // The decoder's own reason is dropped: the user sees one sentence.
        fail(Code::invalidPayload);
    }
    // Well-formed JSON can still break the library's rules. Those failures keep their specific
    // codes, as this call stands outside the try block.
    validate(library);
    return library;
}

} // namespace AssistantModePolicy

} // namespace nimbra

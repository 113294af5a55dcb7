/*
 * Turns the mode library and its frozen request snapshots into JSON values and back, compares
 * them, and measures their encoded size. The conversions follow the nesting: a library passes on
 * its modes, a mode its documents, a document its extraction details. A field added at one level
 * therefore needs its place in that level's toJSON, fromJSON and operator==. The frozen side has a
 * similar shape, with a context in place of each document, and begins at frozen(), which cuts the
 * text to a byte budget.
 */
#include "domain/AssistantModes.hpp"

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

// Gives addOptional a one-argument encoder for the library's activeModeID.
json::Value encodeUUIDValue(const UUID& id) { return domainjson::encodeUUID(id); }
using domainjson::encodeInt64;
using domainjson::encodeUInt64;
// The decoder handed to decodeOptional for the two page counts, the counterpart of encodeInt64 on
// the writing side.
std::int64_t decodeInt64(const json::Value& v) { return json::getInt64(v); }

// Shared by AssistantModeDocument and AssistantModeDocumentContext, so a file's format is read by
// one rule both before and after it is frozen.
AssistantModeDocumentFormat decodeFormat(const json::Value& v) {
    return domainjson::decodeEnum<AssistantModeDocumentFormat>(v, assistantModeDocumentFormatFromRaw);
}

} // namespace

// Works from the inside out: trim, then compose, then fold case. " General " becomes "general",
// and an "é" typed as "e" plus a combining accent folds to the same bytes as the single character.
// A name of nothing but white space folds to an empty string. Compare folded forms with each
// other, never a folded form with a raw name.
std::string foldedModeName(std::string_view name) { return text::caseFolded(text::nfc(text::trimmedWhitespace(name))); }

// ---- AssistantModeDocumentFormat ---------------------------------------

std::string_view rawValue(AssistantModeDocumentFormat format) noexcept {
    // These strings are the stored spelling of the format, so changing one makes data already
    // written with it unreadable to assistantModeDocumentFormatFromRaw.
    switch (format) {
    case AssistantModeDocumentFormat::utf8Text: return "utf8Text";
    case AssistantModeDocumentFormat::pdfText: return "pdfText";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. It falls back
    // to plain text, where the other rawValue functions return an empty view.
    return "utf8Text";
}

// The inverse of rawValue, by exact and case-sensitive match: "pdfText" is found, "PDFText" gives
// nothing. The strings are repeated here instead of looked up in a list of cases, so a new format
// has to be added to both functions.
std::optional<AssistantModeDocumentFormat> assistantModeDocumentFormatFromRaw(std::string_view raw) noexcept {
    if (raw == "utf8Text") return AssistantModeDocumentFormat::utf8Text;
    if (raw == "pdfText") return AssistantModeDocumentFormat::pdfText;
    return std::nullopt;
}

// ---- AssistantModeExtractionProvenance ---------------------------------

json::Value AssistantModeExtractionProvenance::toJSON() const {
    json::Object o;
    // Five counts the two optional page counts as well, so the object has room for every member
    // whichever are set.
    o.reserve(5);
    o.add("extractor", extractor);
    domainjson::addOptional(o, "pageCount", pageCount, encodeInt64);
    domainjson::addOptional(o, "processedPageCount", processedPageCount, encodeInt64);
    o.add("truncated", truncated);
    o.add("omittedPageCount", encodeInt64(omittedPageCount));
    return json::Value(std::move(o));
}

// Only the page counts go through decodeOptional; the other members are asked for with required().
// A text file can therefore leave both counts out but still has to state truncated and
// omittedPageCount.
AssistantModeExtractionProvenance AssistantModeExtractionProvenance::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantModeExtractionProvenance p;
    p.extractor = json::getString(r.required("extractor"));
    p.pageCount = domainjson::decodeOptional<std::int64_t>(r, "pageCount", decodeInt64);
    p.processedPageCount = domainjson::decodeOptional<std::int64_t>(r, "processedPageCount", decodeInt64);
    p.truncated = json::getBool(r.required("truncated"));
    p.omittedPageCount = json::getInt64(r.required("omittedPageCount"));
    return p;
}

// The optional counts compare by presence first, so an absent pageCount differs from a pageCount
// of 0. The extractor goes through domaintext::same, as the text in the other records here does,
// and not through the string's own ==.
bool AssistantModeExtractionProvenance::operator==(const AssistantModeExtractionProvenance& other) const {
    return domaintext::same(extractor, other.extractor) && pageCount == other.pageCount &&
           processedPageCount == other.processedPageCount && truncated == other.truncated &&
           omittedPageCount == other.omittedPageCount;
}

// ---- AssistantModeDocument ---------------------------------------------

json::Value AssistantModeDocument::toJSON() const {
    json::Object o;
    o.reserve(9);
    o.add("id", domainjson::encodeUUID(id));
    o.add("modeID", domainjson::encodeUUID(modeID));
    o.add("fileName", fileName);
    o.add("format", domainjson::encodeEnum(format));
    o.add("sourceByteCount", encodeInt64(sourceByteCount));
    o.add("sourceSHA256", sourceSHA256);
    o.add("extractedText", extractedText);
    o.add("included", included);
    o.add("extraction", extraction.toJSON());
    return json::Value(std::move(o));
}

// Fills a local document member by member and returns it at the end, so an exception on the way
// leaves the caller with no partly read document.
AssistantModeDocument AssistantModeDocument::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantModeDocument d;
    d.id = domainjson::decodeUUID(r.required("id"));
    d.modeID = domainjson::decodeUUID(r.required("modeID"));
    d.fileName = json::getString(r.required("fileName"));
    d.format = decodeFormat(r.required("format"));
    // The byte count and digest describe the source file, whose bytes are not part of this record.
    // They are taken as written, since nothing here could recompute them; extractedText has its
    // own, usually different, length.
    d.sourceByteCount = json::getInt64(r.required("sourceByteCount"));
    d.sourceSHA256 = json::getString(r.required("sourceSHA256"));
    d.extractedText = json::getString(r.required("extractedText"));
    d.included = json::getBool(r.required("included"));
    d.extraction = AssistantModeExtractionProvenance::fromJSON(r.required("extraction"));
    return d;
}

// The two ids come first and && stops at the first difference, so documents with different ids
// never reach the comparison of their long extracted texts. Switching included on or off makes two
// otherwise equal documents differ.
bool AssistantModeDocument::operator==(const AssistantModeDocument& other) const {
    return id == other.id && modeID == other.modeID && domaintext::same(fileName, other.fileName) &&
           format == other.format && sourceByteCount == other.sourceByteCount &&
           domaintext::same(sourceSHA256, other.sourceSHA256) && domaintext::same(extractedText, other.extractedText) &&
           included == other.included && extraction == other.extraction;
}

// ---- AssistantModeRecord -----------------------------------------------

json::Value AssistantModeRecord::toJSON() const {
    json::Object o;
    o.reserve(7);
    o.add("id", domainjson::encodeUUID(id));
    // Written through encodeUInt64 and read back with getUInt64, because revisions are unsigned
    // while the byte and page counts are signed.
    o.add("revision", encodeUInt64(revision));
    o.add("name", name);
    o.add("instructions", instructions);
    o.add("createdAt", domainjson::encodeDate(createdAt));
    o.add("updatedAt", domainjson::encodeDate(updatedAt));
    o.add("documents", domainjson::encodeList(documents, [](const AssistantModeDocument& d) { return d.toJSON(); }));
    return json::Value(std::move(o));
}

AssistantModeRecord AssistantModeRecord::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantModeRecord m;
    m.id = domainjson::decodeUUID(r.required("id"));
    m.revision = json::getUInt64(r.required("revision"));
    m.name = json::getString(r.required("name"));
    m.instructions = json::getString(r.required("instructions"));
    m.createdAt = domainjson::decodeDate(r.required("createdAt"));
    m.updatedAt = domainjson::decodeDate(r.required("updatedAt"));
    // The key must be there even for a mode without files, which is written with an empty list.
    m.documents = domainjson::decodeList<AssistantModeDocument>(r.required("documents"), AssistantModeDocument::fromJSON);
    return m;
}

// The documents compare as vectors, element by element, so the same files in another order make a
// different record. A new revision or updatedAt alone is enough to make records differ too.
bool AssistantModeRecord::operator==(const AssistantModeRecord& other) const {
    return id == other.id && revision == other.revision && domaintext::same(name, other.name) &&
           domaintext::same(instructions, other.instructions) && createdAt == other.createdAt &&
           updatedAt == other.updatedAt && documents == other.documents;
}

// ---- AssistantModeLibrary ----------------------------------------------

json::Value AssistantModeLibrary::toJSON() const {
    json::Object o;
    o.reserve(4);
    o.add("schemaVersion", encodeInt64(schemaVersion));
    o.add("revision", encodeUInt64(revision));
    o.add("modes", domainjson::encodeList(modes, [](const AssistantModeRecord& m) { return m.toJSON(); }));
    // Goes through addOptional because having no active mode is a normal state of the library, not
    // an error.
    domainjson::addOptional(o, "activeModeID", activeModeID, encodeUUIDValue);
    return json::Value(std::move(o));
}

// The schema version is kept as read and not compared with currentSchemaVersion: a library marked
// 2 still decodes here if its keys fit. A caller that must refuse other versions has to look at
// schemaVersion itself. Likewise, activeModeID is not looked up among the modes.
AssistantModeLibrary AssistantModeLibrary::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantModeLibrary l;
    l.schemaVersion = json::getInt64(r.required("schemaVersion"));
    l.revision = json::getUInt64(r.required("revision"));
    l.modes = domainjson::decodeList<AssistantModeRecord>(r.required("modes"), AssistantModeRecord::fromJSON);
    l.activeModeID = domainjson::decodeOptional<UUID>(r, "activeModeID", domainjson::decodeUUID);
    return l;
}

// The order of the modes counts, since vectors compare position by position.
bool AssistantModeLibrary::operator==(const AssistantModeLibrary& other) const {
    return schemaVersion == other.schemaVersion && revision == other.revision && modes == other.modes &&
           activeModeID == other.activeModeID;
}

// The profile sorts the keys, so the order of the add calls in toJSON does not affect the stored
// bytes, and equal content does not change its encoding when those calls are rearranged.
std::string AssistantModeLibrary::encoded() const { return json::write(toJSON(), json::Profile::sortedEscaped); }

// Must use the same tree and the same profile as encoded(), or the limit would be checked against
// bytes other than the stored ones. Each call builds the whole JSON tree again, so keep the result
// when it is needed more than once.
std::size_t AssistantModeLibrary::encodedByteCount() const {
    return json::encodedSize(toJSON(), json::Profile::sortedEscaped);
}

// ---- AssistantModeDocumentContext --------------------------------------

AssistantModeDocumentContext AssistantModeDocumentContext::frozen(const AssistantModeDocument& document,
                                                                  std::size_t allottedBytes) {
    // Identity and source details are copied unchanged; only the text is shortened. The document's
    // included flag is neither read nor carried over, so choosing which documents to freeze is up
    // to the caller.
    AssistantModeDocumentContext c;
    c.id = document.id;
    c.modeID = document.modeID;
    c.fileName = document.fileName;
    c.format = document.format;
    c.sourceByteCount = document.sourceByteCount;
    c.sourceSHA256 = document.sourceSHA256;
    // Counts bytes of the whole text, not characters, so that it can be set against the excerpt's
    // size below.
    c.totalExtractedTextBytes = static_cast<std::int64_t>(document.extractedText.size());
    // The cut must end on a character boundary: a split scalar would make the
    // excerpt invalid UTF-8, and the request unsendable.
    c.excerpt = std::string(text::prefixWithinBytes(document.extractedText, allottedBytes));
    // With the 10-byte text "abcdéfghi" and 5 allotted bytes, "é" would fill bytes 5 and 6, so the
    // excerpt is "abcd" and 10 - 4 = 6 bytes are omitted. With 0 allotted bytes the excerpt is
    // empty and the whole text counts as omitted.
    c.omittedTextBytes = c.totalExtractedTextBytes - static_cast<std::int64_t>(c.excerpt.size());
    // Keeps two kinds of loss apart: extraction tells what was lost when the text was taken from
    // the file, omittedTextBytes what was cut off here.
    c.extraction = document.extraction;
    return c;
}

json::Value AssistantModeDocumentContext::toJSON() const {
    json::Object o;
    o.reserve(10);
    o.add("id", domainjson::encodeUUID(id));
    o.add("modeID", domainjson::encodeUUID(modeID));
    o.add("fileName", fileName);
    o.add("format", domainjson::encodeEnum(format));
    o.add("sourceByteCount", encodeInt64(sourceByteCount));
    o.add("sourceSHA256", sourceSHA256);
    o.add("totalExtractedTextBytes", encodeInt64(totalExtractedTextBytes));
    o.add("excerpt", excerpt);
    o.add("omittedTextBytes", encodeInt64(omittedTextBytes));
    o.add("extraction", extraction.toJSON());
    return json::Value(std::move(o));
}

// The byte totals are read, not worked out again from the excerpt. frozen() sets omittedTextBytes
// to the total minus the excerpt's size, but a decoded context holds whatever the JSON says, so
// that relation is for a validator to check.
AssistantModeDocumentContext AssistantModeDocumentContext::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantModeDocumentContext c;
    c.id = domainjson::decodeUUID(r.required("id"));
    c.modeID = domainjson::decodeUUID(r.required("modeID"));
    c.fileName = json::getString(r.required("fileName"));
    c.format = decodeFormat(r.required("format"));
    c.sourceByteCount = json::getInt64(r.required("sourceByteCount"));
    c.sourceSHA256 = json::getString(r.required("sourceSHA256"));
    c.totalExtractedTextBytes = json::getInt64(r.required("totalExtractedTextBytes"));
    c.excerpt = json::getString(r.required("excerpt"));
    c.omittedTextBytes = json::getInt64(r.required("omittedTextBytes"));
    c.extraction = AssistantModeExtractionProvenance::fromJSON(r.required("extraction"));
    return c;
}

// Two contexts frozen from one document with different budgets differ as soon as the cut falls in
// another place, through excerpt and omittedTextBytes.
bool AssistantModeDocumentContext::operator==(const AssistantModeDocumentContext& other) const {
    return id == other.id && modeID == other.modeID && domaintext::same(fileName, other.fileName) &&
           format == other.format && sourceByteCount == other.sourceByteCount &&
           domaintext::same(sourceSHA256, other.sourceSHA256) &&
           totalExtractedTextBytes == other.totalExtractedTextBytes && domaintext::same(excerpt, other.excerpt) &&
           omittedTextBytes == other.omittedTextBytes && extraction == other.extraction;
}

// ---- AssistantModeContextSnapshot --------------------------------------

json::Value AssistantModeContextSnapshot::toJSON() const {
    json::Object o;
    o.reserve(5);
    o.add("modeID", domainjson::encodeUUID(modeID));
    o.add("revision", encodeUInt64(revision));
    o.add("name", name);
    o.add("instructions", instructions);
    o.add("documents",
          domainjson::encodeList(documents, [](const AssistantModeDocumentContext& d) { return d.toJSON(); }));
    return json::Value(std::move(o));
}

// Each context is rebuilt from its stored excerpt alone; the library is not consulted, so a
// snapshot can be read after its mode was changed or deleted.
AssistantModeContextSnapshot AssistantModeContextSnapshot::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    AssistantModeContextSnapshot s;
    s.modeID = domainjson::decodeUUID(r.required("modeID"));
    s.revision = json::getUInt64(r.required("revision"));
    s.name = json::getString(r.required("name"));
    s.instructions = json::getString(r.required("instructions"));
    s.documents = domainjson::decodeList<AssistantModeDocumentContext>(r.required("documents"),
                                                                       AssistantModeDocumentContext::fromJSON);
    return s;
}

bool AssistantModeContextSnapshot::operator==(const AssistantModeContextSnapshot& other) const {
    return modeID == other.modeID && revision == other.revision && domaintext::same(name, other.name) &&
           domaintext::same(instructions, other.instructions) && documents == other.documents;
}

// Measures the complete JSON, with keys, quotes, escapes and file details, so it exceeds the plain
// sum of instructions and excerpts. Compare it with maximumEncodedByteCount() of the same
// snapshot.
std::size_t AssistantModeContextSnapshot::encodedByteCount() const {
    return json::encodedSize(toJSON(), json::Profile::sortedEscaped);
}

// Only the length of the instructions picks the limit; names and excerpts play no part. The test
// is strict: 8,192 bytes still get the 24,576-byte limit, and 8,193 bytes get 73,728.
std::size_t AssistantModeContextSnapshot::maximumEncodedByteCount() const noexcept {
    return instructions.size() > AssistantModeLimits::longInstructionsThresholdBytes
               ? AssistantModeLimits::maximumLongSnapshotEncodedBytes
               : AssistantModeLimits::maximumSnapshotEncodedBytes;
}

} // namespace nimbra

/*
 * Checks how mode libraries, their documents and the frozen mode snapshots are written, read,
 * compared and measured. Small builders stack up: pdfProvenance goes into pdfDocument, that into
 * salesMode and that into sampleLibrary, while sampleSnapshot freezes the same document down to an
 * excerpt. Golden tests compare exact bytes, refusal tests feed in spoiled input and expect
 * JsonError, and others cover equality, name folding and cutting text at character boundaries. The
 * builders return fresh values, so tests share nothing but the constant ids and the digest.
 */
#include "domain/AssistantModes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace nimbra {
namespace {

using json::JsonError;

// The result of parse is dereferenced unchecked while the program starts, so these literals have
// to be well-formed.
const UUID documentID = *UUID::parse("00000000-0000-4000-8000-000000000001");
const UUID modeID = *UUID::parse("00000000-0000-4000-8000-000000000002");
const UUID otherModeID = *UUID::parse("00000000-0000-4000-8000-000000000003");
const std::string digest(64, 'a');

// Three pages less two processed gives the one omitted page, in line with the truncated flag.
AssistantModeExtractionProvenance pdfProvenance() { return {"PDF page text v1", 3, 2, true, 1}; }
// Plain text has no pages: the two page counts are absent, while the omitted count is a required
// number and stays 0.
AssistantModeExtractionProvenance textProvenance() { return {"UTF-8 text v1", std::nullopt, std::nullopt, false, 0}; }

AssistantModeDocument pdfDocument() {
    // The source size of 2048 is independent of the five bytes of extracted text.
    return {documentID, modeID, "brief.pdf", AssistantModeDocumentFormat::pdfText, 2048, digest, "Hello",
            true,       pdfProvenance()};
}

AssistantModeRecord salesMode() {
    // The escaping check in the golden test relies on the slash in these instructions.
    return {modeID, 2, "Sales", "Use a/b", Date{10.5}, Date{20.25}, {pdfDocument()}};
}

AssistantModeLibrary sampleLibrary() { return {1, 3, {salesMode()}, modeID}; }

template <class T>
T roundTrip(const T& value) {
    // Passes through text, so writer and parser are covered too. json::write without a profile
    // leaves slashes alone, unlike encoded().
    return T::fromJSON(json::parse(json::write(value.toJSON())));
}

std::vector<std::string> keysOf(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : v.asObject().members()) keys.push_back(key);
    return keys;
}

TEST(AssistantModesTest, LibraryEncodesByteExactWithSortedKeysAndEscapedSlashes) {
    // The raw literal breaks off where the digest goes in and starts again after it. In a raw
    // string \/ is two characters, just as encoded() writes a slash.
    const std::string expected =
        R"({"activeModeID":"00000000-0000-4000-8000-000000000002","modes":[{"createdAt":10.5,"documents":[)"
        R"({"extractedText":"Hello","extraction":{"extractor":"PDF page text v1","omittedPageCount":1,)"
        R"("pageCount":3,"processedPageCount":2,"truncated":true},"fileName":"brief.pdf","format":"pdfText",)"
        R"("id":"00000000-0000-4000-8000-000000000001","included":true,)"
        R"("modeID":"00000000-0000-4000-8000-000000000002","sourceByteCount":2048,"sourceSHA256":")" +
        digest +
        R"("}],"id":"00000000-0000-4000-8000-000000000002","instructions":"Use a\/b","name":"Sales",)"
        R"("revision":2,"updatedAt":20.25}],"revision":3,"schemaVersion":1})";
    const AssistantModeLibrary library = sampleLibrary();
    EXPECT_EQ(library.encoded(), expected);
    EXPECT_EQ(library.encodedByteCount(), expected.size());
    EXPECT_EQ(AssistantModeLibrary::fromJSON(json::parse(expected)), library);
}

TEST(AssistantModesTest, RecordsRoundTrip) {
    AssistantModeDocument textDocument = pdfDocument();
    textDocument.format = AssistantModeDocumentFormat::utf8Text;
    textDocument.extraction = textProvenance();
    textDocument.included = false;
    AssistantModeRecord emptyMode{otherModeID, 1, "Interview", "", Date{-5.75}, Date{-5.75}, {}};
    AssistantModeRecord bigRevision = salesMode();
    bigRevision.revision = 18446744073709551615u;
    // Both documents in this mode now carry the same id; decoding keeps duplicates as they are.
    bigRevision.documents.push_back(textDocument);

    // The last library names an active mode that its list does not contain. It still round-trips,
    // so fromJSON does not look the active id up.
    const AssistantModeLibrary libraries[] = {
        AssistantModeLibrary{},
        sampleLibrary(),
        AssistantModeLibrary{1, 0, {emptyMode, salesMode()}, std::nullopt},
        AssistantModeLibrary{1, 18446744073709551615u, {bigRevision}, otherModeID},
    };
    for (const AssistantModeLibrary& library : libraries) {
        EXPECT_EQ(roundTrip(library), library);
        // The second check reads the escaped form, where \/ must come back as a plain slash.
        EXPECT_EQ(AssistantModeLibrary::fromJSON(json::parse(library.encoded())), library);
    }
    EXPECT_EQ(roundTrip(textDocument), textDocument);
    EXPECT_EQ(roundTrip(emptyMode), emptyMode);
}

TEST(AssistantModesTest, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    // Key lists are in the order toJSON adds them, not sorted. Both page counts vanish, yet
    // omittedPageCount is written although it is 0.
    EXPECT_EQ(keysOf(textProvenance().toJSON()), (std::vector<std::string>{"extractor", "truncated", "omittedPageCount"}));
    EXPECT_EQ(keysOf(pdfProvenance().toJSON()),
              (std::vector<std::string>{"extractor", "pageCount", "processedPageCount", "truncated", "omittedPageCount"}));

    AssistantModeLibrary general = sampleLibrary();
    general.activeModeID.reset();
    EXPECT_EQ(general.toJSON().asObject().find("activeModeID"), nullptr);
    EXPECT_EQ(AssistantModeLibrary::fromJSON(json::parse(R"({"schemaVersion":1,"revision":0,"modes":[],"activeModeID":null})")),
              (AssistantModeLibrary{1, 0, {}, std::nullopt}));
    // An empty library still writes its list.
    EXPECT_EQ(AssistantModeLibrary{}.encoded(), R"({"modes":[],"revision":0,"schemaVersion":1})");

    const auto provenance = AssistantModeExtractionProvenance::fromJSON(json::parse(
        R"({"extractor":"x","pageCount":null,"processedPageCount":null,"truncated":false,"omittedPageCount":0})"));
    EXPECT_EQ(provenance, (AssistantModeExtractionProvenance{"x", std::nullopt, std::nullopt, false, 0}));
}

TEST(AssistantModesTest, UnknownKeysAreIgnoredAndNotWrittenBack) {
    json::Value value = sampleLibrary().toJSON();
    value.asObject().add("futureField", "kept nowhere");
    // Adds a foreign key inside a nested mode as well, so leniency is checked on both levels.
    value.asObject().find("modes")->asArray()[0].asObject().add("color", "blue");
    const AssistantModeLibrary read = AssistantModeLibrary::fromJSON(value);
    EXPECT_EQ(read, sampleLibrary());
    EXPECT_EQ(read.encoded(), sampleLibrary().encoded());
}

TEST(AssistantModesTest, DocumentDecodingRefusesBadFields) {
    struct Row {
        const char* name;
        const char* key;
        json::Value replacement; // null: the key is removed
    };
    // One field is spoiled per row. 1e30 lies far above the range of a 64-bit integer, and the two
    // id rows spell a UUID in other ways than the plain hyphenated form.
    const Row rows[] = {
        {"no included flag", "included", json::Value()},
        {"format in another case", "format", json::Value("PDFText")},
        {"unknown format", "format", json::Value("docx")},
        {"format as number", "format", json::Value(1)},
        {"size beyond 64 bits", "sourceByteCount", json::Value(1e30)},
        {"fractional size", "sourceByteCount", json::Value(1.5)},
        {"id without hyphens", "id", json::Value("00000000000040008000000000000001")},
        {"id in braces", "modeID", json::Value("{00000000-0000-4000-8000-000000000002}")},
        {"text as array", "extractedText", json::Value(json::Array{})},
        {"no provenance", "extraction", json::Value()},
        {"provenance without truncated", "extraction", json::Value(json::Object().add("extractor", "x").add("omittedPageCount", 0))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json::Value value = pdfDocument().toJSON();
        auto& members = value.asObject().members();
        for (auto it = members.begin(); it != members.end(); ++it) {
            // A mistyped key would match nothing, leave the document valid and fail the
            // EXPECT_THROW, so a row cannot pass by accident.
            if (it->first != row.key) continue;
            if (row.replacement.isNull()) {
                // Erasing invalidates the iterator; the break below leaves the loop before it is
                // used again.
                members.erase(it);
            } else {
                it->second = row.replacement;
            }
            break;
        }
        EXPECT_THROW(AssistantModeDocument::fromJSON(value), JsonError);
    }
}

TEST(AssistantModesTest, LibraryDecodingRefusesHostileInput) {
    // parse and fromJSON share one EXPECT_THROW, so it does not matter which of them refuses.
    // 18446744073709551616 is one more than the largest unsigned 64-bit value.
    const char* texts[] = {
        R"({"schemaVersion":1,"modes":[]})",                             // no revision
        R"({"schemaVersion":1,"revision":-1,"modes":[]})",               // negative revision
        R"({"schemaVersion":1,"revision":18446744073709551616,"modes":[]})", // beyond 64 bits
        R"({"schemaVersion":1,"revision":0,"modes":{}})",                // modes not a list
        R"({"schemaVersion":1,"revision":0,"modes":[],"activeModeID":"General"})",
        R"({"schemaVersion":1,"revision":0,"revision":1,"modes":[]})",   // duplicate key
        R"({"schemaVersion":null,"revision":0,"modes":[]})",
        R"([])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(AssistantModeLibrary::fromJSON(json::parse(text)), JsonError);
    }
    // The brackets are balanced and unknown keys are ignored, so the 200 levels of nesting are
    // what must be refused.
    std::string deep = R"({"schemaVersion":1,"revision":0,"modes":[],"x":)" + std::string(200, '[') +
                       std::string(200, ']') + "}";
    EXPECT_THROW(AssistantModeLibrary::fromJSON(json::parse(deep)), JsonError);
}

TEST(AssistantModesTest, NonFiniteDatesCannotBeWritten) {
    AssistantModeLibrary library = sampleLibrary();
    // JSON has no notation for infinity or NaN. Measuring the size has to refuse them just as
    // writing does, or it would count a text that cannot exist.
    library.modes[0].updatedAt = Date{std::numeric_limits<double>::infinity()};
    EXPECT_THROW(library.encoded(), JsonError);
    library.modes[0].updatedAt = Date{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_THROW(library.encodedByteCount(), JsonError);
}

TEST(AssistantModesTest, EqualityIsFieldByFieldInOrderWithCanonicalText) {
    AssistantModeDocument excluded = pdfDocument();
    excluded.included = false;
    EXPECT_NE(excluded, pdfDocument());

    AssistantModeLibrary twoModes{1, 1, {salesMode(), AssistantModeRecord{otherModeID, 1, "B", "", {}, {}, {}}}, {}};
    AssistantModeLibrary reversed = twoModes;
    std::swap(reversed.modes[0], reversed.modes[1]);
    EXPECT_NE(reversed, twoModes);

    // "Café" typed composed and decomposed is the same name.
    AssistantModeRecord composed = salesMode();
    composed.name = "Caf\u00e9";
    AssistantModeRecord decomposed = salesMode();
    decomposed.name = "Cafe\u0301";
    EXPECT_EQ(composed, decomposed);
    decomposed.name = "Cafe";
    EXPECT_NE(composed, decomposed);

    AssistantModeLibrary noActive = sampleLibrary();
    noActive.activeModeID.reset();
    EXPECT_NE(noActive, sampleLibrary());
}

TEST(AssistantModesTest, FoldedNameCatchesTheReservedWordInAnyDress) {
    struct Row {
        const char* name;
        bool reserved;
    };
    // Outer spaces, tabs and newlines go away and case is folded, then the whole name is compared,
    // so a longer name containing the word stays free. Accents are kept, so the accented spelling
    // is a different name.
    const Row rows[] = {
        {"General", true},   {"GENERAL", true},          {"  general \n", true},
        {"general\t", true}, {"General notes", false},   {"Generals", false},
        {"G\u00e9n\u00e9ral", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(foldedModeName(row.name) == "general", row.reserved);
    }
    // Lowercasing would leave ß as it is; folding turns it into ss, so both spellings meet.
    EXPECT_EQ(foldedModeName("Stra\u00dfe"), foldedModeName("STRASSE"));
    EXPECT_EQ(foldedModeName("Cafe\u0301"), foldedModeName("CAF\u00c9"));
}

TEST(AssistantModesTest, FrozenDocumentCutsOnCharacterBoundaries) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t allotted;
        std::size_t excerptBytes;
    };
    // The byte counts below rely on narrow literals being encoded as UTF-8.
    const std::string euro = "\u20ac"; // three bytes
    // "ab€€" has 2 + 3 + 3 = 8 bytes. An allotment of 4 ends inside the first €, so the cut falls
    // back to 2 and 6 bytes are omitted; 5 ends right after it, so 5 stay and 3 go. The first row
    // keeps 8,192 of 20,000 bytes and omits 11,808.
    const Row rows[] = {
        {"long text, only included document", std::string(20'000, 'x'), AssistantModeLimits::maximumExcerptBytes, 8'192},
        {"fits whole", "short", 100, 5},
        {"cut inside a three-byte character", "ab" + euro + euro, 4, 2},
        {"cut right after it", "ab" + euro + euro, 5, 5},
        {"cut inside a four-byte character", "a\U0001F600", 4, 1},
        {"nothing allotted", "abc", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AssistantModeDocument document = pdfDocument();
        document.extractedText = row.text;
        const AssistantModeDocumentContext c = AssistantModeDocumentContext::frozen(document, row.allotted);
        EXPECT_EQ(c.excerpt, row.text.substr(0, row.excerptBytes));
        EXPECT_EQ(c.totalExtractedTextBytes, static_cast<std::int64_t>(row.text.size()));
        EXPECT_EQ(c.omittedTextBytes, static_cast<std::int64_t>(row.text.size() - row.excerptBytes));
        EXPECT_EQ(c.id, document.id);
        EXPECT_EQ(c.modeID, document.modeID);
        EXPECT_EQ(c.extraction, document.extraction);
        EXPECT_EQ(c.sourceSHA256, document.sourceSHA256);
    }
}

AssistantModeContextSnapshot sampleSnapshot() {
    AssistantModeContextSnapshot s{modeID, 4, "Sales", "Be brief", {}};
    // Three of the five bytes of "Hello" fit: the excerpt is "Hel", with 2 bytes omitted and a
    // total of 5.
    s.documents.push_back(AssistantModeDocumentContext::frozen(pdfDocument(), 3));
    return s;
}

TEST(AssistantModesTest, SnapshotEncodesEveryKeyByteExact) {
    // A frozen document has the excerpt and its byte counts in place of extractedText, and no
    // included flag.
    const std::string expected =
        R"({"documents":[{"excerpt":"Hel","extraction":{"extractor":"PDF page text v1","omittedPageCount":1,)"
        R"("pageCount":3,"processedPageCount":2,"truncated":true},"fileName":"brief.pdf","format":"pdfText",)"
        R"("id":"00000000-0000-4000-8000-000000000001","modeID":"00000000-0000-4000-8000-000000000002",)"
        R"("omittedTextBytes":2,"sourceByteCount":2048,"sourceSHA256":")" +
        digest +
        R"(","totalExtractedTextBytes":5}],"instructions":"Be brief",)"
        R"("modeID":"00000000-0000-4000-8000-000000000002","name":"Sales","revision":4})";
    EXPECT_EQ(json::write(sampleSnapshot().toJSON()), expected);
    EXPECT_EQ(AssistantModeContextSnapshot::fromJSON(json::parse(expected)), sampleSnapshot());

    AssistantModeContextSnapshot noDocuments = sampleSnapshot();
    noDocuments.documents.clear();
    // The empty list has to be written, because the decoder refuses a snapshot without a documents
    // key.
    EXPECT_NE(noDocuments.toJSON().asObject().find("documents"), nullptr);
    EXPECT_EQ(roundTrip(noDocuments), noDocuments);
}

TEST(AssistantModesTest, SnapshotIsLenientAboutExtraKeysButRequiresEveryField) {
    json::Value extra = sampleSnapshot().toJSON();
    extra.asObject().add("colour", "red");
    const AssistantModeContextSnapshot read = AssistantModeContextSnapshot::fromJSON(extra);
    EXPECT_EQ(read, sampleSnapshot());
    EXPECT_EQ(read.toJSON().asObject().find("colour"), nullptr);

    for (const char* key : {"modeID", "revision", "name", "instructions", "documents"}) {
        SCOPED_TRACE(key);
        json::Value value = sampleSnapshot().toJSON();
        auto& members = value.asObject().members();
        std::erase_if(members, [key](const auto& m) { return m.first == key; });
        EXPECT_THROW(AssistantModeContextSnapshot::fromJSON(value), JsonError);
    }
    // These keys sit inside the first document; its refusal has to come out through the snapshot
    // decoder.
    for (const char* key : {"excerpt", "omittedTextBytes", "totalExtractedTextBytes", "extraction"}) {
        SCOPED_TRACE(key);
        json::Value value = sampleSnapshot().toJSON();
        auto& members = value.asObject().find("documents")->asArray()[0].asObject().members();
        std::erase_if(members, [key](const auto& m) { return m.first == key; });
        EXPECT_THROW(AssistantModeContextSnapshot::fromJSON(value), JsonError);
    }
}

TEST(AssistantModesTest, SnapshotSizeIsMeasuredEscapedAndItsLimitGrowsWithLongInstructions) {
    AssistantModeContextSnapshot s = sampleSnapshot();
    // One slash makes the measured size exactly one byte larger than the plain text.
    s.instructions = "a/b";
    // Each "/" counts two bytes in the measured form.
    EXPECT_EQ(s.encodedByteCount(), json::write(s.toJSON()).size() + 1);
    EXPECT_EQ(s.encodedByteCount(), json::write(s.toJSON(), json::Profile::sortedEscaped).size());

    // The lower limit still holds at exactly 8,192 bytes; one byte more triples it from 24,576 to
    // 73,728.
    s.instructions = std::string(8'192, 'i');
    EXPECT_EQ(s.maximumEncodedByteCount(), 24'576u);
    s.instructions = std::string(8'193, 'i');
    EXPECT_EQ(s.maximumEncodedByteCount(), 73'728u);
}

} // namespace
} // namespace nimbra

/*
 * Pins down the rules for assistant modes: what makes a mode, a document and a library valid,
 * which changes between two library revisions are accepted, how a mode is condensed into a context
 * snapshot within byte budgets, and how a library is encoded and decoded. Most tests are tables: a
 * row alters a valid object built by mode, document or defaultPresets, and failure turns the
 * outcome into an error code, with no value for success. Rows get their own copy, so their order
 * does not matter. Where a row breaks two rules, the expected code shows which is checked first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/context/AssistantModePolicy.hpp"

namespace nimbra::assistantmodepolicytest {
namespace {

using Code = AssistantModePolicyError::Code;

// The creation and update date of the modes built here, and the date given to the presets.
constexpr Date t0{800'000'000};

// Builds a document that passes validateDocument when the text itself is acceptable. modeID must
// be the id of the mode that will hold it, or the ownership rule refuses the mode.
AssistantModeDocument document(const UUID& modeID, std::string text,
                               AssistantModeDocumentFormat format = AssistantModeDocumentFormat::utf8Text) {
    AssistantModeDocument d;
    d.id = UUID::random();
    d.modeID = modeID;
    d.fileName = "resume.md";
    d.format = format;
    // Read before the text is moved away below; afterwards its size could not be relied on. The
    // extra 10 bytes keep the file larger than its text, as a text document requires.
    d.sourceByteCount = static_cast<std::int64_t>(text.size()) + 10;
    // Has the required form of 64 lower-case hex digits. It is not computed from the text, and the
    // validator accepts it all the same.
    d.sourceSHA256 = std::string(64, 'a');
    d.extractedText = std::move(text);
    d.included = true;
    d.extraction.extractor = format == AssistantModeDocumentFormat::pdfText ? "Poppler page text v1" : "UTF-8 v1";
    // PDF documents must state their page counts, while a text document that has one is refused.
    if (format == AssistantModeDocumentFormat::pdfText) {
        d.extraction.pageCount = 3;
        d.extraction.processedPageCount = 3;
    }
    return d;
}

// Revision 1 is what a newly added mode must have in a transition. The instructions hold a line
// break and a tab, so tests that use this mode also show that both are allowed there.
AssistantModeRecord mode(std::string name) {
    AssistantModeRecord m;
    m.id = UUID::random();
    m.revision = 1;
    m.name = std::move(name);
    m.instructions = "Answer briefly.\n\tCite the resume.";
    m.createdAt = t0;
    m.updatedAt = t0;
    return m;
}

// "ok" or the failing case's text, so a table row shows which rule fired.
std::optional<Code> failure(const std::function<void()>& check) {
    // Catches policy errors only; any other exception reaches the test framework and fails the
    // test.
    try {
        check();
    } catch (const AssistantModePolicyError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST(AssistantModePolicyTest, PresetsAreFourValidModesWithoutDocuments) {
    const AssistantModeLibrary library = AssistantModePolicy::defaultPresets(t0);
    EXPECT_NO_THROW(AssistantModePolicy::validate(library));
    ASSERT_EQ(library.modes.size(), 4u);
    // Revision 0 is valid for a library, whereas a mode must start at 1.
    EXPECT_EQ(library.revision, 0u);
    EXPECT_FALSE(library.activeModeID);
    std::vector<std::string> names;
    for (const auto& m : library.modes) {
        names.push_back(m.name);
        EXPECT_EQ(m.revision, 1u);
        EXPECT_EQ(m.createdAt, t0);
        EXPECT_TRUE(m.documents.empty());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Interview", "Behavioral Interview", "Coding Interview", "System Design"}));
    // Two calls give different ids, so presets can't be recognised by id across calls.
    EXPECT_NE(library.modes[0].id, AssistantModePolicy::defaultPresets(t0).modes[0].id);
}

TEST(AssistantModePolicyTest, ModeRulesInOrder) {
    struct Row {
        const char* name;
        std::function<void(AssistantModeRecord&)> change;
        std::optional<Code> expected;
    };
    // The name is compared with General after trimming blanks and ignoring case, but accents still
    // count, so "Général" passes. The row with revision 0 and an empty name shows that the
    // revision is checked first. Four texts of 32,768 bytes make 131,072, the most a mode may
    // hold; a fifth makes 163,840 and is refused for its bytes, since five documents are allowed.
    const std::vector<Row> rows{
        {"valid", [](auto&) {}, std::nullopt},
        {"name of 128 bytes", [](auto& m) { m.name = std::string(128, 'n'); }, std::nullopt},
        {"name of 129 bytes", [](auto& m) { m.name = std::string(129, 'n'); }, Code::invalidName},
        {"blank name", [](auto& m) { m.name = " \n"; }, Code::invalidName},
        {"General with blanks", [](auto& m) { m.name = "  General"; }, Code::invalidName},
        {"GENERAL", [](auto& m) { m.name = "GENERAL"; }, Code::invalidName},
        {"Général is allowed", [](auto& m) { m.name = "G\u00e9n\u00e9ral"; }, std::nullopt},
        {"tab in a name", [](auto& m) { m.name = "a\tb"; }, Code::invalidName},
        {"revision 0 before a bad name", [](auto& m) { m.revision = 0; m.name = ""; }, Code::invalidRevision},
        {"bell in instructions", [](auto& m) { m.instructions += "\a"; }, Code::invalidInstructions},
        {"instructions of 32,768 bytes", [](auto& m) { m.instructions = std::string(32'768, 'i'); }, std::nullopt},
        {"instructions of 32,769 bytes", [](auto& m) { m.instructions = std::string(32'769, 'i'); },
         Code::invalidInstructions},
        {"updated before created", [](auto& m) { m.updatedAt = Date{t0.secondsSinceReferenceDate - 1}; },
         Code::invalidDate},
        {"infinite date", [](auto& m) { m.createdAt = Date{1.0 / 0.0}; m.updatedAt = m.createdAt; },
         Code::invalidDate},
        {"six documents",
         [](auto& m) { for (int i = 0; i < 6; ++i) m.documents.push_back(document(m.id, "text")); },
         Code::limitExceeded},
        {"document of another mode", [](auto& m) { m.documents.push_back(document(UUID::random(), "text")); },
         Code::invalidOwnership},
        {"same document twice",
         [](auto& m) {
             // The second entry is a copy and so keeps the id. Two calls of document would give
             // two ids and no conflict.
             m.documents.push_back(document(m.id, "text"));
             m.documents.push_back(m.documents[0]);
         },
         Code::invalidOwnership},
        {"five documents of 32 KiB (over the mode total)",
         [](auto& m) { for (int i = 0; i < 5; ++i) m.documents.push_back(document(m.id, std::string(32'768, 'x'))); },
         Code::limitExceeded},
        {"four documents of 32 KiB (exactly the mode total)",
         [](auto& m) { for (int i = 0; i < 4; ++i) m.documents.push_back(document(m.id, std::string(32'768, 'x'))); },
         std::nullopt},
    };
    for (const Row& row : rows) {
        AssistantModeRecord m = mode("Notes");
        row.change(m);
        EXPECT_EQ(failure([&] { AssistantModePolicy::validateMode(m); }), row.expected) << row.name;
    }
}

TEST(AssistantModePolicyTest, DocumentRules) {
    struct Row {
        const char* name;
        std::function<void(AssistantModeDocument&)> change;
        bool valid;
    };
    // Turns a text document into a valid PDF one. The counts must add up, 50 processed + 10
    // omitted = 60, and truncated must be set because pages were left out.
    const auto pdf = [](AssistantModeDocument& d) {
        d.format = AssistantModeDocumentFormat::pdfText;
        d.extraction.pageCount = 60;
        d.extraction.processedPageCount = 50;
        d.extraction.omittedPageCount = 10;
        d.extraction.truncated = true;
    };
    // Several rows keep the other rules satisfied so that one rule decides. With 51 processed and
    // 9 omitted pages the sum is still 60, so the cap of 50 refuses it. The text over 32 KiB comes
    // with a source of 40,000 bytes, so it is not refused for being longer than its file. That
    // comparison applies to text files only: the 17-byte text passes as a PDF of 3 bytes.
    const std::vector<Row> rows{
        {"valid text", [](auto&) {}, true},
        {"PDF of 60 pages, 50 processed, 10 omitted", pdf, true},
        {"PDF omitting pages but not truncated", [&](auto& d) { pdf(d); d.extraction.truncated = false; }, false},
        {"PDF omitted count off", [&](auto& d) { pdf(d); d.extraction.omittedPageCount = 9; }, false},
        {"PDF of 51 processed pages",
         [&](auto& d) { pdf(d); d.extraction.processedPageCount = 51; d.extraction.omittedPageCount = 9; }, false},
        {"PDF without page counts", [&](auto& d) { pdf(d); d.extraction.pageCount.reset(); }, false},
        {"PDF text longer than its file",
         [&](auto& d) { pdf(d); d.sourceByteCount = 3; }, true},
        {"text file with a page count", [](auto& d) { d.extraction.pageCount = 1; }, false},
        {"text longer than its file", [](auto& d) { d.sourceByteCount = 3; }, false},
        {"upper-case hash", [](auto& d) { d.sourceSHA256 = std::string(64, 'A'); }, false},
        {"short hash", [](auto& d) { d.sourceSHA256 = std::string(63, 'a'); }, false},
        {"path as file name", [](auto& d) { d.fileName = "docs/resume.md"; }, false},
        {"backslash in file name", [](auto& d) { d.fileName = "a\\b"; }, false},
        {"dot-dot file name", [](auto& d) { d.fileName = ".."; }, false},
        {"file name of 256 bytes", [](auto& d) { d.fileName = std::string(256, 'f'); }, false},
        {"empty source", [](auto& d) { d.sourceByteCount = 0; }, false},
        {"source over 4 MiB", [](auto& d) { d.sourceByteCount = 4'194'305; }, false},
        {"blank extractor", [](auto& d) { d.extraction.extractor = " "; }, false},
        {"blank text", [](auto& d) { d.extractedText = " \n\t"; }, false},
        {"text with a NUL", [](auto& d) { d.extractedText = std::string("a\0b", 3); }, false},
        {"text with tabs and line breaks", [](auto& d) { d.extractedText = "a\tb\r\nc"; }, true},
        {"text over 32 KiB",
         [](auto& d) { d.extractedText = std::string(32'769, 't'); d.sourceByteCount = 40'000; }, false},
    };
    for (const Row& row : rows) {
        AssistantModeDocument d = document(UUID::random(), "Ten years of C++.");
        row.change(d);
        const auto result = failure([&] { AssistantModePolicy::validateDocument(d); });
        // Document faults share one code, so a row only has to say whether the document is valid.
        EXPECT_EQ(result, row.valid ? std::nullopt : std::optional<Code>(Code::invalidDocument)) << row.name;
    }
}

TEST(AssistantModePolicyTest, LibraryRules) {
    struct Row {
        const char* name;
        std::function<void(AssistantModeLibrary&)> change;
        std::optional<Code> expected;
    };
    // The presets already hold four modes, so counting from 4 up to 19 ends at twenty and up to 20
    // at twenty-one. Names are compared trimmed, without regard to case and with composed and
    // decomposed accents treated as equal. An unknown version is reported before the empty name in
    // the same row.
    const std::vector<Row> rows{
        {"presets", [](auto&) {}, std::nullopt},
        {"twenty modes",
         [](auto& l) { for (int i = 4; i < 20; ++i) l.modes.push_back(mode("Mode " + std::to_string(i))); },
         std::nullopt},
        {"twenty-one modes",
         [](auto& l) { for (int i = 4; i < 21; ++i) l.modes.push_back(mode("Mode " + std::to_string(i))); },
         Code::limitExceeded},
        {"version 2 before anything else", [](auto& l) { l.schemaVersion = 2; l.modes[0].name = ""; },
         Code::unsupportedVersion},
        {"Notes and 'notes '",
         [](auto& l) { l.modes.push_back(mode("Notes")); l.modes.push_back(mode("notes ")); }, Code::duplicateName},
        {"composed and decomposed accent",
         [](auto& l) { l.modes.push_back(mode("Caf\u00e9")); l.modes.push_back(mode("Cafe\u0301")); },
         Code::duplicateName},
        {"one mode id twice", [](auto& l) { l.modes.push_back(l.modes[0]); }, Code::invalidOwnership},
        {"one document id in two modes",
         [](auto& l) {
             // The copy gets the second mode's id as its owner, so both documents belong where
             // they are stored and the shared document id is the only conflict left.
             l.modes[0].documents.push_back(document(l.modes[0].id, "a"));
             AssistantModeDocument copy = l.modes[0].documents[0];
             copy.modeID = l.modes[1].id;
             l.modes[1].documents.push_back(copy);
         },
         Code::invalidOwnership},
        {"active mode deleted", [](auto& l) { l.activeModeID = UUID::random(); }, Code::invalidActiveMode},
        {"active mode present", [](auto& l) { l.activeModeID = l.modes[2].id; }, std::nullopt},
    };
    for (const Row& row : rows) {
        AssistantModeLibrary library = AssistantModePolicy::defaultPresets(t0);
        row.change(library);
        EXPECT_EQ(failure([&] { AssistantModePolicy::validate(library); }), row.expected) << row.name;
    }
}

TEST(AssistantModePolicyTest, LibraryOverFourMiBEncodedIsRefused) {
    // Twenty modes of 4 × 32 KiB texts (escaped quotes double their encoded
    // size) pass every per-mode rule but not the library's encoded cap.
    AssistantModeLibrary library;
    for (int i = 0; i < 20; ++i) {
        AssistantModeRecord m = mode("Mode " + std::to_string(i));
        // The texts total 20 × 4 × 32,768 = 2,621,440 bytes, under 4 MiB. Escaping doubles them to
        // 5,242,880, which is over the cap of 4,194,304.
        for (int k = 0; k < 4; ++k) m.documents.push_back(document(m.id, std::string(32'768, '"')));
        library.modes.push_back(m);
    }
    EXPECT_EQ(failure([&] { AssistantModePolicy::validate(library); }), Code::limitExceeded);
    // Encoding applies the same cap, so an oversized library yields an error and no data.
    EXPECT_EQ(failure([&] { (void)AssistantModePolicy::encode(library); }), Code::limitExceeded);
}

TEST(AssistantModePolicyTest, Transitions) {
    AssistantModeLibrary stored = AssistantModePolicy::defaultPresets(t0);
    // Candidates below start at revision 5, the one successor that a stored revision 4 accepts.
    stored.revision = 4;
    stored.modes[0].documents.push_back(document(stored.modes[0].id, "Ten years of C++."));
    // Starts excluded so that a row can switch it on, the one change to a kept document that the
    // table accepts.
    stored.modes[0].documents[0].included = false;

    struct Row {
        const char* name;
        std::function<void(AssistantModeLibrary&)> change;
        std::optional<Code> expected;
    };
    // Makes the revision step that a changed mode needs. A row that skips it, or applies it twice,
    // is refused with invalidRevision.
    const auto step = [](AssistantModeRecord& m) {
        m.revision += 1;
        m.updatedAt = Date{m.updatedAt.secondsSinceReferenceDate + 5};
    };
    // An unchanged mode keeps its revision, and a changed one goes up by exactly one. In the row
    // that moves the creation date both dates become 1, so the mode is still valid by itself and
    // only the comparison with the stored mode refuses it. Modes may be dropped without a step on
    // those that remain.
    const std::vector<Row> rows{
        {"unchanged modes, next revision", [](auto&) {}, std::nullopt},
        {"same library revision", [](auto& l) { l.revision = 4; }, Code::invalidRevision},
        {"library revision jumps by two", [](auto& l) { l.revision = 6; }, Code::invalidRevision},
        {"renamed mode one step up", [&](auto& l) { l.modes[1].name = "Panel"; step(l.modes[1]); }, std::nullopt},
        {"renamed mode at the same revision", [](auto& l) { l.modes[1].name = "Panel"; }, Code::invalidRevision},
        {"renamed mode two steps up",
         [&](auto& l) { l.modes[1].name = "Panel"; step(l.modes[1]); step(l.modes[1]); }, Code::invalidRevision},
        {"creation date moved",
         [&](auto& l) { step(l.modes[1]); l.modes[1].createdAt = Date{1}; l.modes[1].updatedAt = Date{1}; },
         Code::invalidRevision},
        {"included toggled with a mode step",
         [&](auto& l) { l.modes[0].documents[0].included = true; step(l.modes[0]); }, std::nullopt},
        {"included toggled without a mode step", [](auto& l) { l.modes[0].documents[0].included = true; },
         Code::invalidRevision},
        {"kept document's text edited",
         [&](auto& l) { l.modes[0].documents[0].extractedText = "Eleven years."; step(l.modes[0]); },
         Code::invalidDocument},
        {"kept document moved to another mode",
         [&](auto& l) {
             // Both modes are stepped and the owner is updated, so neither the revision nor the
             // ownership rule fires. What is refused is the move itself: a kept document has to
             // stay in its mode.
             AssistantModeDocument moved = l.modes[0].documents[0];
             l.modes[0].documents.clear();
             step(l.modes[0]);
             moved.modeID = l.modes[1].id;
             l.modes[1].documents.push_back(moved);
             step(l.modes[1]);
         },
         Code::invalidDocument},
        {"new mode at revision 1", [](auto& l) { l.modes.push_back(mode("Sales")); }, std::nullopt},
        {"new mode at revision 2", [](auto& l) { l.modes.push_back(mode("Sales")); l.modes.back().revision = 2; },
         Code::invalidRevision},
        {"modes dropped and active mode changed",
         [](auto& l) { l.modes.erase(l.modes.begin() + 2, l.modes.end()); l.activeModeID = l.modes[1].id; },
         std::nullopt},
        {"invalid candidate", [](auto& l) { l.modes[3].name = "general"; }, Code::invalidName},
    };
    for (const Row& row : rows) {
        // Start from the stored library at the next revision; a row may then overwrite that
        // revision to test the library's own step.
        AssistantModeLibrary candidate = stored;
        candidate.revision = 5;
        row.change(candidate);
        EXPECT_EQ(failure([&] { AssistantModePolicy::validateTransition(stored, candidate); }), row.expected)
            << row.name;
    }
    AssistantModeLibrary maxed = stored;
    maxed.revision = UINT64_MAX;
    AssistantModeLibrary wrapped = maxed;
    // Adding one to the largest unsigned value wraps to 0, so a plain "stored + 1" comparison
    // would accept this pair. It has to be refused.
    wrapped.revision = 0;
    EXPECT_EQ(failure([&] { AssistantModePolicy::validateTransition(maxed, wrapped); }), Code::invalidRevision);
}

// Sizes are in UTF-8 bytes, in the order of the snapshot's documents.
std::vector<std::size_t> excerptSizes(const AssistantModeContextSnapshot& c) {
    std::vector<std::size_t> sizes;
    for (const auto& d : c.documents) sizes.push_back(d.excerpt.size());
    return sizes;
}

TEST(AssistantModePolicyTest, ContextSnapshotSharesTheBudget) {
    struct Row {
        const char* name;
        std::vector<std::size_t> textBytes;
        std::vector<std::size_t> expectedExcerpts;
    };
    // The documents share 16,384 bytes, with at most 8,192 for one. In turn, a document may use
    // what is left divided by the documents still to come: 16,384 / 3 gives 5,461, then 10,923 / 2
    // gives 5,461, and the last gets 5,462. When the first needs only 100 bytes, 16,284 remain, or
    // 8,142 for each of the other two.
    const std::vector<Row> rows{
        {"one long document", {20'000}, {8'192}},
        {"three of 10,000", {10'000, 10'000, 10'000}, {5'461, 5'461, 5'462}},
        {"short first passes its share on", {100, 20'000, 20'000}, {100, 8'142, 8'142}},
        {"five small", {10, 20, 30, 40, 50}, {10, 20, 30, 40, 50}},
    };
    for (const Row& row : rows) {
        AssistantModeRecord m = mode("Interview prep");
        for (std::size_t bytes : row.textBytes) m.documents.push_back(document(m.id, std::string(bytes, 'w')));
        // Adds an excluded document where the limit of five leaves room. The expected sizes stay
        // the same, which shows that it neither appears in the snapshot nor takes a share of the
        // budget.
        if (m.documents.size() < 5) {
            m.documents.insert(m.documents.begin() + 1, document(m.id, "excluded"));
            m.documents[1].included = false;
        }
        const AssistantModeContextSnapshot c = AssistantModePolicy::contextSnapshot(m);
        EXPECT_EQ(excerptSizes(c), row.expectedExcerpts) << row.name;
        EXPECT_EQ(c.modeID, m.id);
        EXPECT_EQ(c.revision, m.revision);
        // Guards the loop below, which uses one index for the documents and for the row's sizes.
        ASSERT_EQ(c.documents.size(), row.textBytes.size()) << row.name;
        for (std::size_t i = 0; i < c.documents.size(); ++i) {
            // For the single long document this is 20,000 - 8,192 = 11,808 bytes.
            EXPECT_EQ(c.documents[i].omittedTextBytes,
                      static_cast<std::int64_t>(row.textBytes[i] - row.expectedExcerpts[i]))
                << row.name;
        }
        EXPECT_NO_THROW(AssistantModePolicy::validateContext(c));
    }
}

TEST(AssistantModePolicyTest, ContextSnapshotHalvesUntilTheEncodingFits) {
    // 8,000 bytes of instructions: the 24,576-byte cap applies, and two
    // documents of escaped text (each quote encodes as two bytes) cannot all
    // fit, so the budget halves twice (8,192 each, then 4,096 each, are too
    // large once escaped).
    AssistantModeRecord m = mode("Interview prep");
    m.instructions = std::string(8'000, 'i');
    m.documents.push_back(document(m.id, std::string(20'000, '"')));
    m.documents.push_back(document(m.id, std::string(20'000, '"')));
    const AssistantModeContextSnapshot c = AssistantModePolicy::contextSnapshot(m);
    // At 4,096 bytes each the escaped excerpts take 16,384 bytes; with 8,000 of instructions that
    // is 24,384, and the remaining 192 can't hold the other fields. At 2,048 each they take 8,192
    // and fit.
    EXPECT_EQ(excerptSizes(c), (std::vector<std::size_t>{2'048, 2'048}));
    EXPECT_LE(c.encodedByteCount(), 24'576u);

    // 30,000 bytes: measured against 73,728 bytes, no halving needed.
    m.instructions = std::string(30'000, 'i');
    // Escaped, the two excerpts take 32,768 bytes. With 30,000 of instructions that makes 62,768,
    // well under the larger cap, so the full shares stay.
    EXPECT_EQ(excerptSizes(AssistantModePolicy::contextSnapshot(m)), (std::vector<std::size_t>{8'192, 8'192}));

    // A scalar cut by the limit is dropped whole.
    AssistantModeRecord accents = mode("Accents");
    accents.documents.push_back(document(accents.id, std::string(8'191, 'a') + "\u00e9tude"));
    // One byte is left after the 8,191 letters and the accented letter needs two, so the excerpt
    // ends one byte short of the limit and stays valid UTF-8.
    EXPECT_EQ(AssistantModePolicy::contextSnapshot(accents).documents[0].excerpt, std::string(8'191, 'a'));
}

TEST(AssistantModePolicyTest, ContextRules) {
    AssistantModeRecord m = mode("Interview prep");
    m.documents.push_back(document(m.id, "Ten years of C++."));
    // Rows alter copies of a snapshot made by the policy itself, so the valid row also confirms
    // that its own output passes validateContext.
    const AssistantModeContextSnapshot valid = AssistantModePolicy::contextSnapshot(m);
    struct Row {
        const char* name;
        std::function<void(AssistantModeContextSnapshot&)> change;
        std::optional<Code> expected;
    };
    // The byte counts have to agree: excerpt plus omitted bytes equals the total, and for a text
    // document the total may not exceed the file size. Changing one number alone is enough for
    // invalidContext.
    const std::vector<Row> rows{
        {"valid", [](auto&) {}, std::nullopt},
        {"revision 0", [](auto& c) { c.revision = 0; }, Code::invalidRevision},
        {"named general", [](auto& c) { c.name = "general"; }, Code::invalidName},
        {"document of another mode", [](auto& c) { c.documents[0].modeID = UUID::random(); },
         Code::invalidOwnership},
        {"upper-case hash", [](auto& c) { c.documents[0].sourceSHA256 = std::string(64, 'F'); },
         Code::invalidDocument},
        {"omitted bytes off", [](auto& c) { c.documents[0].omittedTextBytes = 1; }, Code::invalidContext},
        {"total over the file size",
         [](auto& c) { c.documents[0].sourceByteCount = 2; }, Code::invalidContext},
        {"excerpt over 8 KiB",
         [](auto& c) {
             // 8,193 + 807 = 9,000, so the counts agree and the excerpt's own limit of 8,192 is
             // the rule that fires.
             c.documents[0].excerpt = std::string(8'193, 'e');
             c.documents[0].totalExtractedTextBytes = 9'000;
             c.documents[0].sourceByteCount = 9'000;
             c.documents[0].omittedTextBytes = 807;
         },
         Code::invalidContext},
        {"three excerpts of 8 KiB",
         [](auto& c) {
             // Must be a copy: clearing the list below destroys the element it was taken from.
             auto d = c.documents[0];
             d.excerpt = std::string(8'192, 'e');
             d.totalExtractedTextBytes = 8'192;
             d.sourceByteCount = 8'192;
             d.omittedTextBytes = 0;
             c.documents.clear();
             for (int i = 0; i < 3; ++i) {
                 // Fresh ids avoid a duplicate. Each excerpt is within its own limit, but together
                 // they take 24,576 bytes, over the shared 16,384, hence limitExceeded.
                 d.id = UUID::random();
                 c.documents.push_back(d);
             }
         },
         Code::limitExceeded},
    };
    for (const Row& row : rows) {
        AssistantModeContextSnapshot c = valid;
        row.change(c);
        EXPECT_EQ(failure([&] { AssistantModePolicy::validateContext(c); }), row.expected) << row.name;
    }
}

TEST(AssistantModePolicyTest, Coding) {
    AssistantModeLibrary library = AssistantModePolicy::defaultPresets(t0);
    library.modes[0].documents.push_back(document(library.modes[0].id, "see https://example.com/a"));
    const std::string data = AssistantModePolicy::encode(library);
    // The escaped slashes are part of the encoded form, and changing them would also change the
    // encoded size that the limits are measured against.
    EXPECT_NE(data.find("https:\\/\\/example.com\\/a"), std::string::npos) << "slashes stay escaped";
    EXPECT_EQ(AssistantModePolicy::decode(data), library);

    // One byte over 4 MiB. Blanks alone are no valid payload either, so this code shows that the
    // size is checked before parsing.
    EXPECT_EQ(failure([] { (void)AssistantModePolicy::decode(std::string(4'194'305, ' ')); }), Code::limitExceeded);
    EXPECT_EQ(failure([] { (void)AssistantModePolicy::decode("{\"schemaVersion\": 1,"); }), Code::invalidPayload);
    EXPECT_EQ(failure([] { (void)AssistantModePolicy::decode("{}"); }), Code::invalidPayload);
    // encoded() writes the library without applying the policy, which gives decode a well-formed
    // text whose content breaks a rule. Both directions must validate, so neither lets such a
    // library through.
    AssistantModeLibrary invalid = library;
    invalid.activeModeID = UUID::random();
    EXPECT_EQ(failure([&] { (void)AssistantModePolicy::decode(invalid.encoded()); }), Code::invalidActiveMode);
    EXPECT_EQ(failure([&] { (void)AssistantModePolicy::encode(invalid); }), Code::invalidActiveMode);
}

TEST(AssistantModePolicyTest, ErrorTexts) {
    EXPECT_EQ(AssistantModePolicyError(Code::invalidInstructions).description(),
              "Mode instructions must be plain text of up to 32 KiB.");
    EXPECT_EQ(AssistantModePolicyError(Code::invalidName).description(),
              "Give the mode a nonempty name of up to 128 UTF-8 bytes, without control characters. General is "
              "reserved for the built-in behavior.");
    // Goes through the full list of codes, so a listed code without a text fails here.
    for (Code code : AssistantModePolicyError::allCodes) {
        EXPECT_FALSE(AssistantModePolicyError(code).description().empty());
    }
}

} // namespace
} // namespace nimbra::assistantmodepolicytest

// The AI Modes page's decisions as tables: the list's rows and markers, the
// create menu at 0, 19 and 20 modes, the editor's sizes at their bounds,
// the byte counters in bytes (not characters), the options menu, the save
// status order, the reference-file rows and the preview's facts and note.

#include "appcore/modes/ModesPagePolicy.hpp"

#include <gtest/gtest.h>

#include "appcore/modes/ModeDocumentPreviewPolicy.hpp"

namespace nimbra::modespagepolicytest {
namespace {

using namespace ModesPagePolicy;

// Each call draws a new random id, so two records with the same name are still different modes.
AssistantModeRecord mode(const std::string& name, std::string instructions = "Be brief.") {
    AssistantModeRecord record;
    record.id = UUID::random();
    record.name = name;
    record.instructions = std::move(instructions);
    return record;
}

// Names the modes "Mode 0", "Mode 1" and so on, and leaves `activeModeID` unset, which makes
// General the active row until a test sets it.
AssistantModeLibrary libraryOf(std::size_t count) {
    AssistantModeLibrary library;
    library.revision = 3;
    for (std::size_t index = 0; index < count; ++index)
        library.modes.push_back(mode("Mode " + std::to_string(index)));
    return library;
}

TEST(ModesPagePolicyTest, RowsMarkGeneralActiveWithoutActiveModeAndTheUnsavedDraftLast) {
    AssistantModeLibrary library = libraryOf(2);
    // Not part of the library, so it can appear in the list only as the extra draft row.
    const AssistantModeRecord draft = mode("Fresh");

    const auto rows = modeRows(library, draft.id, draft, /*selectedIsSaved=*/false, /*canEdit=*/true);
    // General, two saved modes and the draft: 1 + 2 + 1 = 4.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, std::nullopt);
    EXPECT_EQ(rows[0].name, "General");
    EXPECT_EQ(rows[0].marker, RowMarker::active);
    EXPECT_EQ(rows[0].accessibleName, "General, active");
    // Active and selected are separate: General is the mode in use while the draft is the one open
    // in the editor.
    EXPECT_EQ(rows[0].accessibleValue, "Not selected");
    EXPECT_EQ(rows[1].name, "Mode 0");
    EXPECT_EQ(rows[1].marker, RowMarker::none);
    EXPECT_EQ(rows[3].name, "Fresh");
    EXPECT_TRUE(rows[3].isNew);
    EXPECT_EQ(rows[3].marker, RowMarker::draft);
    EXPECT_EQ(rows[3].accessibleName, "Fresh, unsaved draft");
    EXPECT_EQ(rows[3].accessibleValue, "Selected editor");

    // A saved, active, selected mode; General neither; no draft row for a saved selection.
    library.activeModeID = library.modes[1].id;
    // The same record is passed as draft and is already in the library. With `selectedIsSaved`
    // true it gets no second row, so the count is 1 + 2 = 3.
    const auto saved = modeRows(library, library.modes[1].id, library.modes[1], true, true);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].marker, RowMarker::none);
    EXPECT_EQ(saved[0].accessibleName, "General");
    EXPECT_EQ(saved[2].marker, RowMarker::active);
    EXPECT_EQ(saved[2].accessibleName, "Mode 1, active");
    EXPECT_TRUE(saved[2].selected);
}

TEST(ModesPagePolicyTest, RowsFollowCanEditAndAMissingLibraryCountsAsNoActiveMode) {
    // No library, no selection and no draft leave the General row alone. It is selected because an
    // empty selection means General, and disabled because `canEdit` is false.
    const auto rows = modeRows(std::nullopt, std::nullopt, std::nullopt, true, false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].active);
    EXPECT_TRUE(rows[0].selected);
    EXPECT_FALSE(rows[0].enabled);
}

TEST(ModesPagePolicyTest, ActiveWinsOverDraftOnOneRow) {
    AssistantModeLibrary library = libraryOf(0);
    const AssistantModeRecord draft = mode("Both");
    // Points the active id at a mode the library does not hold, so the draft row is the only one
    // that can be active.
    library.activeModeID = draft.id;
    const auto rows = modeRows(library, draft.id, draft, false, true);
    ASSERT_EQ(rows.size(), 2u);
    // A row has room for one marker and active takes it, but the accessible name below still
    // speaks both states, so the draft state is not lost to screen readers.
    EXPECT_EQ(rows[1].marker, RowMarker::active);
    EXPECT_EQ(rows[1].accessibleName, "Both, active, unsaved draft");
}

TEST(ModesPagePolicyTest, CreateMenuByModeCount) {
    using Kind = CreateMenuItem::Kind;
    const struct {
        std::size_t modes;
        bool canEdit;
        bool enabled;
        std::size_t items;
        std::string countText;
    } cases[] = {
        {0, true, true, 3, "0 of 20 modes"}, // New mode, divider, count: no copy items
        {3, true, true, 7, "3 of 20 modes"}, // New mode, divider, 3 copies, divider, count
        {19, true, true, 23, "19 of 20 modes"}, {20, true, false, 24, "20 of 20 modes"},
        {3, false, false, 7, "3 of 20 modes"},
    };
    // With n modes the menu has n + 4 items: "New mode", a divider, n copies, a divider and the
    // count, so 19 gives 23 and 20 gives 24. With none, the copies and one divider drop out,
    // leaving 3. Reaching 20 or losing `canEdit` disables the menu but keeps its items.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modes);
        const AssistantModeLibrary library = libraryOf(c.modes);
        const CreateMenu menu = createMenu(library, c.canEdit);
        EXPECT_EQ(menu.enabled, c.enabled);
        ASSERT_EQ(menu.items.size(), c.items);
        EXPECT_EQ(menu.items.front().title, "New mode");
        EXPECT_EQ(menu.items.front().templateID, std::nullopt);
        EXPECT_EQ(menu.items.back().kind, Kind::text);
        EXPECT_EQ(menu.items.back().title, c.countText);
        // Holds for an empty library too, where this divider is also the one right after "New
        // mode".
        EXPECT_EQ(menu.items[menu.items.size() - 2].kind, Kind::divider);
        if (c.modes > 0) {
            EXPECT_EQ(menu.items[1].kind, Kind::divider);
            // Copies follow library order, and each carries the id of the mode it copies from.
            EXPECT_EQ(menu.items[2].title, "Copy Mode 0 instructions");
            EXPECT_EQ(menu.items[2].templateID, library.modes[0].id);
        }
    }
    // A missing library counts as zero modes.
    EXPECT_EQ(createMenu(std::nullopt, true).items.back().title, "0 of 20 modes");
}

TEST(ModesPagePolicyTest, SizesAtTheirBounds) {
    const struct {
        double width;
        double inset;
        double title;
    } widths[] = {{559, 28, 24}, {560, 44, 27}, {1200, 44, 27}};
    // The switch lies exactly at 560: 559 is still compact, while 560 already gets the wide inset
    // and title, and growing to 1200 changes nothing more.
    for (const auto& c : widths) {
        SCOPED_TRACE(c.width);
        const EditorLayout layout = editorLayout(c.width);
        EXPECT_EQ(layout.inset, c.inset);
        EXPECT_EQ(layout.titlePointSize, c.title);
        EXPECT_EQ(layout.compact, c.width < 560);
    }
    EXPECT_DOUBLE_EQ(instructionsEditorHeight(400), 220);
    // 292 is 36.5% of 800. At that share 400 would give 146 and 2000 would give 730, so the lines
    // around this one show the height held at 220 and 370.
    EXPECT_DOUBLE_EQ(instructionsEditorHeight(800), 292);
    EXPECT_DOUBLE_EQ(instructionsEditorHeight(2000), 370);
    EXPECT_DOUBLE_EQ(listColumnWidth(500), 210);
    // 285 is 28.5% of 1000. At that share 500 would give 142.5 and 2000 would give 570, so the
    // other two lines show the width held at 210 and 366.
    EXPECT_DOUBLE_EQ(listColumnWidth(1000), 285);
    EXPECT_DOUBLE_EQ(listColumnWidth(2000), 366);
}

TEST(ModesPagePolicyTest, ByteCountersCountUtf8Bytes) {
    std::string threeByteName;
    // The euro sign takes 3 bytes in UTF-8, so 43 of them make 129 bytes, one over the limit. A
    // counter that counted characters would see 43 and show nothing.
    for (int i = 0; i < 43; ++i)
        threeByteName += "\u20ac"; // 43 characters, 129 bytes
    const struct {
        std::string name;
        std::optional<ByteCounter> counter;
    } names[] = {
        {std::string(128, 'n'), std::nullopt},
        {std::string(129, 'n'), ByteCounter{"129 / 128 bytes", true}},
        {threeByteName, ByteCounter{"129 / 128 bytes", true}},
    };
    // The name counter stays hidden up to and including 128 bytes and appears only as an error,
    // from 129 on.
    for (const auto& c : names)
        EXPECT_EQ(nameCounter(c.name), c.counter) << c.name.size();

    // Exactly at the limit, which still counts as valid; one more byte turns the counter into an
    // error.
    const std::string full(32'768, 'i');
    const struct {
        std::string instructions;
        bool unsaved;
        std::optional<ByteCounter> counter;
    } instructions[] = {
        {full, false, std::nullopt},
        {full, true, ByteCounter{"32768 / 32768 bytes", false}},
        {full + "i", false, ByteCounter{"32769 / 32768 bytes", true}},
        {"short", true, ByteCounter{"5 / 32768 bytes", false}},
        {"short", false, std::nullopt},
    };
    // Unlike the name counter, this one also shows within the limit while there are unsaved
    // changes. Text over the limit shows it even when nothing is unsaved.
    for (const auto& c : instructions) {
        EXPECT_EQ(instructionsCounter(c.instructions, c.unsaved), c.counter) << c.instructions.size() << c.unsaved;
    }
}

TEST(ModesPagePolicyTest, OptionsMenuItems) {
    const struct {
        bool locked, selectedIsSaved;
        std::size_t modes;
        bool unsaved, importing;
        OptionsMenu menu;
    } cases[] = {
        // enabled, copyShown, copyEnabled, save, discard, deleteShown, deleteEnabled
        {false, true, 3, false, false, {true, true, true, false, false, true, true}},
        {false, true, 3, true, false, {true, true, true, true, true, true, false}},
        {false, true, 19, false, false, {true, true, true, false, false, true, true}},
        {false, true, 20, false, false, {true, true, false, false, false, true, true}},
        {false, false, 3, true, false, {true, false, true, true, true, false, false}},
        {true, true, 3, true, true, {false, true, true, false, true, true, false}},
    };
    // In these rows copying stops at 20 modes, and deleting needs a saved mode without unsaved
    // changes. The unsaved-mode row has copying hidden yet enabled, so the two flags are worked
    // out separately. In the locked row, which is also importing, saving is off but discarding
    // stays possible.
    for (const auto& c : cases) {
        EXPECT_EQ(optionsMenu(c.locked, c.selectedIsSaved, c.modes, c.unsaved, c.importing), c.menu)
            << c.locked << c.selectedIsSaved << c.modes << c.unsaved << c.importing;
    }
    // Of the three pairs checked, only true with false leaves the editor unlocked.
    EXPECT_TRUE(editorLocked(false, false));
    EXPECT_TRUE(editorLocked(true, true));
    EXPECT_FALSE(editorLocked(true, false));
}

TEST(ModesPagePolicyTest, SaveStatusFirstMatchingRowWins) {
    const struct {
        bool saving, failed, unsaved;
        SaveStatus status;
    } cases[] = {
        {true, false, false, {true, "Saving changes\u2026", false}},
        {true, false, true, {true, "Saving changes\u2026", true}},
        {true, true, false, {true, "Saving changes\u2026", true}},
        {false, true, true, {false, "Save needs attention", true}},
        {false, false, true, {false, "Unsaved changes", true}},
        {false, false, false, {false, "All changes saved", false}},
    };
    // Saving hides a failure, and a failure hides plain unsaved changes. The last flag follows the
    // inputs, not the chosen text: it is true when the save failed or changes are unsaved, even
    // while "Saving changes" is shown.
    for (const auto& c : cases)
        EXPECT_EQ(saveStatus(c.saving, c.failed, c.unsaved), c.status);
    EXPECT_EQ(primaryButtonTitle(false), "Use General");
    EXPECT_EQ(primaryButtonTitle(true), "Save & use");
    EXPECT_EQ(saveButtonLook(true, false), (SaveButtonLook{1.0, 0.16}));
    EXPECT_EQ(saveButtonLook(true, true), (SaveButtonLook{0.78, 0.16}));
    // The first argument decides before the second: with it false, the result is 0.35 and not the
    // 0.78 of the line above, although the second is true in both.
    EXPECT_EQ(saveButtonLook(false, true), (SaveButtonLook{0.35, 0.04}));
    // With no draft, the fallback name still makes a complete question.
    EXPECT_EQ(deleteTitle(deleteName(std::nullopt)), "Delete this mode?");
    EXPECT_EQ(deleteTitle(deleteName(mode("Standup"))), "Delete Standup?");
}

TEST(ModesPagePolicyTest, ReferenceFileRowsAndTheBlockFooter) {
    AssistantModeDocument document;
    document.fileName = "agenda.txt";
    document.included = true;
    const DocumentRow included = documentRow(document, false);
    EXPECT_EQ(included.inclusionTitle, "Included");
    // The title states the present condition while the help tells what a click will do, so the two
    // always point in opposite directions.
    EXPECT_EQ(included.inclusionHelp, "Exclude this file from future answers");
    EXPECT_EQ(included.inclusionAccessibleName, "agenda.txt inclusion");
    EXPECT_EQ(included.inspectAccessibleName, "Inspect agenda.txt");
    EXPECT_EQ(included.removeAccessibleName, "Remove agenda.txt");
    EXPECT_TRUE(included.controlsEnabled);
    EXPECT_FALSE(included.truncationWarning);

    document.included = false;
    document.extraction.truncated = true;
    // Passing true as the second argument disables the row's controls; the titles and help still
    // follow the document.
    const DocumentRow excluded = documentRow(document, true);
    EXPECT_EQ(excluded.inclusionTitle, "Excluded");
    EXPECT_EQ(excluded.inclusionAccessibleValue, "Excluded");
    EXPECT_EQ(excluded.inclusionHelp, "Include this file in future answers");
    EXPECT_FALSE(excluded.controlsEnabled);
    EXPECT_TRUE(excluded.truncationWarning); // also while excluded

    const struct {
        bool importing, canImport;
        std::size_t files;
        FilesFooter footer;
    } footers[] = {
        {true, false, 0, {true, false, false, false}}, // no hint while reading
        {false, true, 0, {false, true, true, true}},
        {false, false, 5, {false, true, false, false}},
        {false, true, 4, {false, true, true, false}},
    };
    // In these rows the second flag is off only during a read and the third follows `canImport`.
    // The last, the hint, needs an empty list as well, so four files turn it off although
    // importing is possible.
    for (const auto& c : footers)
        EXPECT_EQ(filesFooter(c.importing, c.canImport, c.files), c.footer);
}

TEST(ModesPagePolicyTest, UnavailableStateConditions) {
    // Compare with the one false case, (true, false, true): each of these three lines changes a
    // single input from it, so any one of them alone is enough to show the state.
    EXPECT_TRUE(showsUnavailable(false, false, true));
    EXPECT_TRUE(showsUnavailable(true, true, true));
    EXPECT_TRUE(showsUnavailable(true, false, false));
    EXPECT_FALSE(showsUnavailable(true, false, true));
    // Either input alone blocks a reload.
    EXPECT_FALSE(reloadEnabled(true, false));
    EXPECT_FALSE(reloadEnabled(false, true));
    EXPECT_TRUE(reloadEnabled(false, false));
    // Both inputs are needed: neither one alone shows the preserved draft.
    EXPECT_FALSE(showsPreservedDraft(true, false));
    EXPECT_FALSE(showsPreservedDraft(false, true));
    EXPECT_TRUE(showsPreservedDraft(true, true));
}

// ---- The preview ------------------------------------------------------------------------

AssistantModeDocument textDocument(const UUID& modeID, std::string text, bool included) {
    AssistantModeDocument document;
    document.id = UUID::random();
    document.modeID = modeID;
    document.fileName = "notes.md";
    document.format = AssistantModeDocumentFormat::utf8Text;
    // Must be read before `text` is moved from further down; afterwards its size could no longer
    // be relied on. The value is in bytes, so "abc" gives 3.
    document.sourceByteCount = static_cast<std::int64_t>(text.size());
    // 64 characters is the length of a SHA-256 written in hex. The facts print the stored string,
    // so it need not match the text here.
    document.sourceSHA256 = std::string(64, 'a');
    document.extractedText = std::move(text);
    document.included = included;
    document.extraction.extractor = "UTF-8 text v1";
    return document;
}

TEST(ModeDocumentPreviewPolicyTest, FactLines) {
    AssistantModeDocument pdf = textDocument(UUID::random(), "x", false);
    pdf.format = AssistantModeDocumentFormat::pdfText;
    pdf.sourceByteCount = 2048;
    // Replaces the whole extraction, so the extractor name set by the helper goes too. The counts
    // agree with each other: 10 processed and 2 omitted make 12.
    pdf.extraction = {.extractor = "Poppler page text v1",
                      .pageCount = 12,
                      .processedPageCount = 10,
                      .truncated = true,
                      .omittedPageCount = 2};
    const auto lines = ModeDocumentPreviewPolicy::facts(pdf);
    // The page counts add a line in third place, which moves the completeness and hash lines down
    // by one compared with a plain text file.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Local extracted text \u00b7 PDF \u00b7 source 2048 bytes");
    EXPECT_EQ(lines[1], "Extractor: Poppler page text v1");
    EXPECT_EQ(lines[2], "Processed 10 of 12 pages \u00b7 2 pages omitted");
    EXPECT_EQ(lines[3], "Extraction is incomplete. PDF layout and images are not retained; extraction may differ "
                        "from the original.");
    EXPECT_EQ(lines[4], "Source SHA-256: " + std::string(64, 'a'));

    pdf.extraction.processedPageCount.reset();
    // A missing processed count reads as 0. The omitted count is printed as stored, not worked out
    // again from the total, so the line may show 0 of 12 with 2 omitted.
    EXPECT_EQ(ModeDocumentPreviewPolicy::facts(pdf)[2], "Processed 0 of 12 pages \u00b7 2 pages omitted");

    const auto text = ModeDocumentPreviewPolicy::facts(textDocument(UUID::random(), "abc", false));
    ASSERT_EQ(text.size(), 4u); // no pages line
    EXPECT_EQ(text[0], "Local extracted text \u00b7 UTF-8 text \u00b7 source 3 bytes");
    // Without a page line this is index 2, not 3. The sentence about PDF layout is printed for
    // text files as well.
    EXPECT_EQ(text[2], "Extraction did not report truncation. PDF layout and images are not retained; extraction "
                       "may differ from the original.");
}

TEST(ModeDocumentPreviewPolicyTest, ContextNoteFollowsTheDraftsInclusionAndSharedBudget) {
    using namespace ModeDocumentPreviewPolicy;
    AssistantModeRecord draft = mode("Research");
    // All three files start excluded. The sizes are plain ASCII, so characters and bytes agree in
    // the sums below.
    draft.documents.push_back(textDocument(draft.id, std::string(6'000, 'a'), false));
    draft.documents.push_back(textDocument(draft.id, std::string(20'000, 'b'), false));
    draft.documents.push_back(textDocument(draft.id, std::string(20'000, 'c'), false));
    const UUID first = draft.documents[0].id;

    // An excluded file yields no excerpt, and the note for "no excerpt" is the exclusion note. A
    // missing draft takes the same path on the next line.
    EXPECT_EQ(contextNote(excerpt(draft, first)), std::string(excludedNote));
    EXPECT_EQ(contextNote(excerpt(std::nullopt, first)), std::string(excludedNote));
    EXPECT_FALSE(included(draft, first));
    EXPECT_FALSE(included(std::nullopt, first));

    draft.documents[0].included = true;
    const auto alone = excerpt(draft, first);
    ASSERT_TRUE(alone);
    // Checks that the parts add up instead of fixing the budget: whatever was cut must be reported
    // as omitted, so both always make the full 6,000 bytes.
    EXPECT_EQ(static_cast<std::int64_t>(alone->excerpt.size()) + alone->omittedTextBytes, 6'000);
    EXPECT_EQ(contextNote(alone), "Current draft context preview: " + std::to_string(alone->excerpt.size()) +
                                      " bytes included \u00b7 " + std::to_string(alone->omittedTextBytes) +
                                      " extracted-text bytes omitted. Save to apply this selection. Review Context "
                                      "shows the actual request copy.");

    // Two more included files share the budget: this one may get less.
    draft.documents[1].included = true;
    draft.documents[2].included = true;
    // The first file has not changed, but 46,000 bytes are now included in total, so its share of
    // the budget shrinks.
    const auto shared = excerpt(draft, first);
    ASSERT_TRUE(shared);
    EXPECT_LT(shared->excerpt.size(), alone->excerpt.size());
    // The smaller excerpt must be matched by a larger omitted count, so the sum stays at 6,000.
    EXPECT_EQ(static_cast<std::int64_t>(shared->excerpt.size()) + shared->omittedTextBytes, 6'000);

    // A draft the policy refuses shows the exclusion note even when ticked.
    AssistantModeRecord refused = draft;
    // Only the name changes and the files stay included, so the missing excerpt can come only from
    // the draft being refused as a whole.
    refused.name = "";
    EXPECT_EQ(contextNote(excerpt(refused, first)), std::string(excludedNote));

    // The checkbox is enabled only when the first argument is true and the second false; each of
    // the first two lines breaks one of those conditions.
    EXPECT_FALSE(checkboxEnabled(true, true));
    EXPECT_FALSE(checkboxEnabled(false, false));
    EXPECT_TRUE(checkboxEnabled(true, false));
}

} // namespace
} // namespace nimbra::modespagepolicytest

/*
 * Turns plain model values into the texts, flags and sizes a view applies. Nothing is kept between
 * calls, so a caller has to ask again whenever one of the inputs changes. The list rows share one
 * builder, both byte counters go through `byteCount`, and the create and options menus test the
 * same mode limit. Availability flags such as `canEdit`, `canImport` and `locked` arrive already
 * decided and are only combined here.
 */
#include "appcore/modes/ModesPagePolicy.hpp"

#include <algorithm>
#include <cstdio>

namespace nimbra::ModesPagePolicy {

std::string decimal(long long value) {
    // The longest 64-bit value, -9223372036854775808, needs 20 characters and a terminator, so 32
    // bytes never truncate.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", value);
    return buffer;
}

// Takes 28.5% of the page, held between 210 and 366: a width of 1000 gives 285, 600 gives 171 and
// is raised to 210, and 1400 gives 399 and is cut to 366.
double listColumnWidth(double pageWidth) { return std::min(std::max(pageWidth * 0.285, 210.0), 366.0); }

bool showsUnavailable(bool libraryPresent, bool requiresReload, bool isReady) {
    return !libraryPresent || requiresReload || !isReady;
}

bool reloadEnabled(bool isLoading, bool isSaving) { return !isLoading && !isSaving; }

bool showsPreservedDraft(bool hasUnsavedChanges, bool hasDraft) { return hasUnsavedChanges && hasDraft; }

namespace {

ModeRow modeRowFor(const std::optional<UUID>& id, std::string name, bool isNew, const std::optional<UUID>& activeID,
                   const std::optional<UUID>& selectedID, bool canEdit) {
    ModeRow made;
    made.id = id;
    made.isNew = isNew;
    // Both sides are optional and two empty ones compare equal, which is how the General row,
    // whose id is empty, becomes active when no mode is. The selection below works the same way.
    made.active = activeID == id;
    made.selected = selectedID == id;
    made.enabled = canEdit;
    // Only one marker fits, and active wins over draft; the accessible name below can carry both
    // suffixes.
    made.marker = made.active ? RowMarker::active : isNew ? RowMarker::draft : RowMarker::none;
    made.accessibleName = name;
    if (made.active) made.accessibleName += ", active";
    if (isNew) made.accessibleName += ", unsaved draft";
    made.accessibleValue = std::string(made.selected ? selectedValue : notSelectedValue);
    // Moved last because the accessible name above is copied from `name`.
    made.name = std::move(name);
    return made;
}

} // namespace

std::vector<ModeRow> modeRows(const std::optional<AssistantModeLibrary>& library,
                              const std::optional<UUID>& selectedModeID,
                              const std::optional<AssistantModeRecord>& draft, bool selectedIsSaved, bool canEdit) {
    // A missing library counts as no active mode, so General is active then.
    const std::optional<UUID> activeID = library ? library->activeModeID : std::nullopt;
    std::vector<ModeRow> rows;
    rows.push_back(modeRowFor(std::nullopt, std::string(generalName), false, activeID, selectedModeID, canEdit));
    if (library) {
        for (const auto& mode : library->modes) {
            rows.push_back(modeRowFor(mode.id, mode.name, false, activeID, selectedModeID, canEdit));
        }
    }
    // A draft of a saved mode already has its row from the library loop, so adding it here would
    // list the same id twice. That row keeps the library's name while the draft is being renamed.
    if (draft && !selectedIsSaved)
        rows.push_back(modeRowFor(draft->id, draft->name, true, activeID, selectedModeID, canEdit));
    return rows;
}

CreateMenu createMenu(const std::optional<AssistantModeLibrary>& library, bool canEdit) {
    // A missing library counts as zero modes, so the `count > 0` test below also guards the
    // dereference of `library`.
    const std::size_t count = library ? library->modes.size() : 0;
    CreateMenu menu;
    menu.enabled = canEdit && count < AssistantModeLimits::maximumModes;
    menu.items.push_back({CreateMenuItem::Kind::action, std::string(newModeItem), std::nullopt});
    if (count > 0) {
        menu.items.push_back({CreateMenuItem::Kind::divider, {}, std::nullopt});
        for (const auto& mode : library->modes) {
            menu.items.push_back({CreateMenuItem::Kind::action, "Copy " + mode.name + " instructions", mode.id});
        }
    }
    // This divider is added in either case: with no modes the menu has three entries, with two
    // modes it has six.
    menu.items.push_back({CreateMenuItem::Kind::divider, {}, std::nullopt});
    menu.items.push_back({CreateMenuItem::Kind::text,
                          decimal(static_cast<long long>(count)) + " of " +
                              decimal(static_cast<long long>(AssistantModeLimits::maximumModes)) + " modes",
                          std::nullopt});
    return menu;
}

EditorLayout editorLayout(double paneWidth) {
    // A pane exactly 560 wide already gets the roomy layout.
    const bool compact = paneWidth < 560;
    return EditorLayout{.inset = compact ? 28.0 : 44.0, .compact = compact, .titlePointSize = compact ? 24.0 : 27.0};
}

double instructionsEditorHeight(double availableHeight) {
    // 36.5% of the height, held between 220 and 370: 800 gives 292, 500 is raised to 220 and 1200
    // is cut to 370.
    return std::min(std::max(availableHeight * 0.365, 220.0), 370.0);
}

bool editorLocked(bool canEdit, bool isImporting) { return !canEdit || isImporting; }

ByteCounter byteCount(std::string_view text, std::size_t maximum) {
    // `size()` counts bytes, not characters, so a UTF-8 "é" adds two. A text exactly at the
    // maximum is not over.
    return ByteCounter{
        .text =
            decimal(static_cast<long long>(text.size())) + " / " + decimal(static_cast<long long>(maximum)) + " bytes",
        .over = text.size() > maximum,
    };
}

std::optional<ByteCounter> nameCounter(std::string_view name) {
    if (name.size() <= AssistantModeLimits::maximumNameBytes) return std::nullopt;
    return byteCount(name, AssistantModeLimits::maximumNameBytes);
}

std::optional<ByteCounter> instructionsCounter(std::string_view instructions, bool hasUnsavedChanges) {
    // Unsaved changes show the counter even for text within the limit, so a returned counter need
    // not be `over`.
    if (!hasUnsavedChanges && instructions.size() <= AssistantModeLimits::maximumInstructionsBytes) return std::nullopt;
    return byteCount(instructions, AssistantModeLimits::maximumInstructionsBytes);
}

OptionsMenu optionsMenu(bool locked, bool selectedIsSaved, std::size_t savedModeCount, bool hasUnsavedChanges,
                        bool isImporting) {
    // `locked` reaches only the menu's own flag; the item flags are worked out independently and
    // can be true while the menu is disabled. Deleting requires a draft without unsaved changes,
    // whereas saving and discarding require some.
    return OptionsMenu{
        .enabled = !locked,
        .copyShown = selectedIsSaved,
        .copyEnabled = savedModeCount < AssistantModeLimits::maximumModes,
        .saveEnabled = hasUnsavedChanges && !isImporting,
        .discardEnabled = hasUnsavedChanges,
        .deleteShown = selectedIsSaved,
        .deleteEnabled = !hasUnsavedChanges,
    };
}

SaveStatus saveStatus(bool isSaving, bool failedWrite, bool hasUnsavedChanges) {
    // The order sets the priority: a running save hides the failure text, but an earlier failed
    // write or unsaved changes still keep the status orange.
    if (isSaving) return {true, "Saving changes\u2026", hasUnsavedChanges || failedWrite};
    if (failedWrite) return {false, "Save needs attention", true};
    if (hasUnsavedChanges) return {false, "Unsaved changes", true};
    return {false, "All changes saved", false};
}

std::string primaryButtonTitle(bool hasDraft) { return hasDraft ? "Save & use" : "Use General"; }

SaveButtonLook saveButtonLook(bool enabled, bool pressed) {
    // Checked first, so a disabled button looks the same whether pressed or not.
    if (!enabled) return {0.35, 0.04};
    return {pressed ? 0.78 : 1.0, 0.16};
}

std::string deleteName(const std::optional<AssistantModeRecord>& draft) {
    return draft ? draft->name : std::string(unnamedMode);
}

std::string deleteTitle(std::string_view name) { return "Delete " + std::string(name) + "?"; }

DocumentRow documentRow(const AssistantModeDocument& document, bool locked) {
    const bool included = document.included;
    // The title and accessible value state the current inclusion, while the help names what a
    // click would do, so their wording is opposite.
    return DocumentRow{
        .inspectAccessibleName = "Inspect " + document.fileName,
        .inclusionTitle = included ? "Included" : "Excluded",
        .inclusionHelp = included ? "Exclude this file from future answers" : "Include this file in future answers",
        .inclusionAccessibleName = document.fileName + " inclusion",
        .inclusionAccessibleValue = included ? "Included" : "Excluded",
        .removeAccessibleName = "Remove " + document.fileName,
        .controlsEnabled = !locked,
        .truncationWarning = document.extraction.truncated,
    };
}

FilesFooter filesFooter(bool isImporting, bool canImport, std::size_t documentCount) {
    // The fields not named here keep their false defaults, so the add button and the hint
    // disappear while a file is being read.
    if (isImporting) return FilesFooter{.importRow = true};
    return FilesFooter{.importRow = false, .addShown = true, .addEnabled = canImport, .hint = documentCount == 0};
}

std::vector<std::string> chooserNameFilters() {
    // The first filter repeats the patterns of the three after it, so a new file type has to be
    // added there as well as in an entry of its own.
    return {"Supported files (*.pdf *.PDF *.txt *.TXT *.md *.MD)", "PDF (*.pdf *.PDF)", "Plain text (*.txt *.TXT)",
            "Markdown (*.md *.MD)"};
}

} // namespace nimbra::ModesPagePolicy

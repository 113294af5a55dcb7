#pragma once

// What the AI Modes page shows, decided without a display: the list's rows
// and create menu, the editor's sizes, byte counters, options menu, save
// status and primary button, the reference-file rows and the bottom of the
// files block. The views only apply these values.
//
//     const auto rows = ModesPagePolicy::modeRows(model.library(), model.selectedModeID(), model.draft(),
//                                                 model.selectedIsSaved(), model.canEdit());
//     label->setText(QString::fromStdString(ModesPagePolicy::saveStatus(saving, failed, unsaved).text));
//
// Thread-safety: pure functions over values; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/AssistantModes.hpp"
#include "foundation/UUID.hpp"

namespace nimbra::ModesPagePolicy {

// ---- Texts -------------------------------------------------------------------------------

inline constexpr std::string_view modesTitle = "Modes";
inline constexpr std::string_view generalName = "General";
inline constexpr std::string_view activeMarker = "Active";
inline constexpr std::string_view draftMarker = "Draft";
inline constexpr std::string_view selectedValue = "Selected editor";
inline constexpr std::string_view notSelectedValue = "Not selected";
inline constexpr std::string_view createMenuHelp = "Create a mode";
inline constexpr std::string_view newModeItem = "New mode";
inline constexpr std::string_view dismissNoticeLabel = "Dismiss mode message";

inline constexpr std::string_view savedModesTitle = "Saved modes";
inline constexpr std::string_view preservedDraftNote =
    "Your unsaved draft is preserved. Reload requires an explicit choice to discard it.";
inline constexpr std::string_view reloadTitle = "Reload saved library";
inline constexpr std::string_view failedLoadNote =
    "A failed load never resets the library or silently substitutes General for a saved active mode.";
inline constexpr std::string_view preservedDraftTitle = "Preserved unsaved draft";
inline constexpr std::string_view preservedDraftCopyNote =
    "Copy any text you want to keep before discarding this draft and reloading the saved library.";

inline constexpr std::string_view discardTitle = "Discard unsaved mode changes?";
inline constexpr std::string_view discardMessage =
    "These editor changes have not been saved or used in requests. Choose Keep editing to save them first.";
inline constexpr std::string_view keepEditingTitle = "Keep editing";
inline constexpr std::string_view discardChangesTitle = "Discard changes";
inline constexpr std::string_view deleteMessage =
    "This removes the mode and its extracted file text from the library. If active, General becomes active. "
    "Context already frozen for preparing or saved requests remains in those meetings and conversations until "
    "they are deleted. Explicit Retry can send the original frozen instructions and file text again. Exports, "
    "backups and provider copies have separate lifetimes.";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view deleteModeTitle = "Delete mode";
inline constexpr std::string_view unnamedMode = "this mode";

// The editor.
inline constexpr std::string_view namePlaceholder = "Mode name";
inline constexpr std::string_view nameHelp = "Rename this mode";
inline constexpr std::string_view optionsLabel = "Mode options";
inline constexpr std::string_view renameItem = "Rename mode";
inline constexpr std::string_view copyToNewItem = "Copy instructions to new mode";
inline constexpr std::string_view saveWithoutUsingItem = "Save without using";
inline constexpr std::string_view discardItem = "Discard changes";
inline constexpr std::string_view deleteItem = "Delete mode\u2026";
inline constexpr std::string_view generalReady = "Ready for any conversation.";
inline constexpr std::string_view generalStandard =
    "General uses Nimbra\u2019s standard responses, without custom instructions or reference files.";
inline constexpr std::string_view generalCreateHint = "Create a mode with the + button to make answers your own.";
inline constexpr std::string_view instructionsCaption = "How should Nimbra respond?";
inline constexpr std::string_view instructionsLabel = "Instructions for this mode";
inline constexpr std::string_view primaryHint = "Saves this mode and makes it active for future requests";

// Reference files.
inline constexpr std::string_view filesCaption = "Reference files";
inline constexpr std::string_view inspectHelp = "Review extracted file text";
inline constexpr std::string_view removeHelp = "Remove file";
inline constexpr std::string_view truncationWarning = "Some file text was omitted. Review before including.";
inline constexpr std::string_view readingFile = "Reading file\u2026";
inline constexpr std::string_view addFilesTitle = "Add files";
inline constexpr std::string_view addFilesHelp =
    "Add a PDF with selectable text, a text file or Markdown. Files start excluded; review before including.";
inline constexpr std::string_view filesHint =
    "Add supporting text to personalize answers. Files start excluded until you review and include them.";

// The file chooser.
inline constexpr std::string_view chooserTitle = "Import supporting text";
inline constexpr std::string_view chooserMessage =
    "Only extracted text is retained. The file starts excluded from AI context.";
inline constexpr std::string_view chooserPrompt = "Import text";

// ---- Numbers -----------------------------------------------------------------------------

// A count as the page writes every number: a plain decimal integer.
std::string decimal(long long value);

// ---- Page frame and list -----------------------------------------------------------------

// The list column's width on a page `pageWidth` points wide.
double listColumnWidth(double pageWidth);

// The unavailable state replaces the list and editor while the library is
// missing, needs a reload or is not ready.
bool showsUnavailable(bool libraryPresent, bool requiresReload, bool isReady);
bool reloadEnabled(bool isLoading, bool isSaving);
bool showsPreservedDraft(bool hasUnsavedChanges, bool hasDraft);

enum class RowMarker { none, active, draft };

struct ModeRow {
    std::optional<UUID> id; // none: General
    std::string name;
    bool isNew = false;
    bool active = false;
    bool selected = false;
    bool enabled = false;
    RowMarker marker = RowMarker::none;
    std::string accessibleName;
    std::string accessibleValue;

    bool operator==(const ModeRow&) const = default;
};

// General, the saved modes in library order, then the unsaved new draft.
std::vector<ModeRow> modeRows(const std::optional<AssistantModeLibrary>& library,
                              const std::optional<UUID>& selectedModeID,
                              const std::optional<AssistantModeRecord>& draft, bool selectedIsSaved, bool canEdit);

struct CreateMenuItem {
    enum class Kind { action, divider, text };
    Kind kind = Kind::action;
    std::string title;
    std::optional<UUID> templateID; // for `action`: the mode whose instructions the new one copies

    bool operator==(const CreateMenuItem&) const = default;
};
struct CreateMenu {
    bool enabled = false;
    std::vector<CreateMenuItem> items;
};
CreateMenu createMenu(const std::optional<AssistantModeLibrary>& library, bool canEdit);

// ---- Editor ------------------------------------------------------------------------------

struct EditorLayout {
    double inset = 44;
    bool compact = false;
    double titlePointSize = 27;
};
EditorLayout editorLayout(double paneWidth);
double instructionsEditorHeight(double availableHeight);

bool editorLocked(bool canEdit, bool isImporting);

struct ByteCounter {
    std::string text;
    bool over = false; // drawn orange

    bool operator==(const ByteCounter&) const = default;
};
ByteCounter byteCount(std::string_view text, std::size_t maximum);
// Shown only for a name longer than its limit.
std::optional<ByteCounter> nameCounter(std::string_view name);
// Shown with unsaved changes, or for instructions longer than their limit.
std::optional<ByteCounter> instructionsCounter(std::string_view instructions, bool hasUnsavedChanges);

struct OptionsMenu {
    bool enabled = false;
    bool copyShown = false;
    bool copyEnabled = false;
    bool saveEnabled = false;
    bool discardEnabled = false;
    bool deleteShown = false; // with the divider before it
    bool deleteEnabled = false;

    bool operator==(const OptionsMenu&) const = default;
};
// `savedModeCount`: modes in the saved library (0 without one).
OptionsMenu optionsMenu(bool locked, bool selectedIsSaved, std::size_t savedModeCount, bool hasUnsavedChanges,
                        bool isImporting);

struct SaveStatus {
    bool spinning = false;
    std::string text;
    bool orange = false;

    bool operator==(const SaveStatus&) const = default;
};
SaveStatus saveStatus(bool isSaving, bool failedWrite, bool hasUnsavedChanges);

std::string primaryButtonTitle(bool hasDraft);

// The save button's accent fill and white border, by state.
struct SaveButtonLook {
    double fillOpacity = 1;
    double borderOpacity = 0.16;

    bool operator==(const SaveButtonLook&) const = default;
};
SaveButtonLook saveButtonLook(bool enabled, bool pressed);

// The delete confirmation: the draft's name, or "this mode" without a draft.
std::string deleteName(const std::optional<AssistantModeRecord>& draft);
std::string deleteTitle(std::string_view name);

// ---- Reference files ---------------------------------------------------------------------

struct DocumentRow {
    std::string inspectAccessibleName;
    std::string inclusionTitle;
    std::string inclusionHelp;
    std::string inclusionAccessibleName;
    std::string inclusionAccessibleValue;
    std::string removeAccessibleName;
    bool controlsEnabled = false; // inclusion and remove; inspect is always enabled
    bool truncationWarning = false;

    bool operator==(const DocumentRow&) const = default;
};
DocumentRow documentRow(const AssistantModeDocument& document, bool locked);

struct FilesFooter {
    bool importRow = false;
    bool addShown = false;
    bool addEnabled = false;
    bool hint = false;

    bool operator==(const FilesFooter&) const = default;
};
FilesFooter filesFooter(bool isImporting, bool canImport, std::size_t documentCount);

// The chooser's filters: PDF, plain text and Markdown, in both letter cases.
std::vector<std::string> chooserNameFilters();

} // namespace nimbra::ModesPagePolicy

#pragma once

// The user's saved modes on the main executor: the library as last loaded or
// saved, the one mode draft being edited on the modes page, the progress of
// loading, saving and importing, a one-line notice, and the readiness the
// assistant models consult before they freeze a mode into a request.
//
//     auto modes = ModeLibraryModel::make(main, repository, reader, gate, clock);
//     co_await modes->initialize();                      // the first load
//     modes->updateDraftName("Standup");                 // edits publish through the gate
//     if (auto intent = modes->preparedEditorIntent()) co_await modes->saveDraft(intent);
//     modes->quit();  co_await modes->waitForPendingWork();
//
// Storage is reached only through the repository port and reference files
// only through the reader port; every unit of work is admitted by the work
// gate, and the draft is registered there as one editor whose dirty flag
// follows the draft's unsaved state. Stale results are dropped by three
// epochs captured before each wait: `lifetime` (replaced by quit),
// `editorIdentity` (replaced when the editor is re-pointed) and
// `importIdentity` (replaced by each import and its cancellation). Every
// coroutine holds the model by shared_from_this and re-checks the epochs,
// `quitting` and its token after each co_await.
//
// Thread-safety: main executor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "appcore/modes/ModeDocumentImportIntent.hpp"
#include "appcore/modes/ModeLibraryAccess.hpp"
#include "appcore/modes/ModeLibraryEditorIntent.hpp"
#include "appcore/observation/Published.hpp"
#include "application/context/ModeDocumentReading.hpp"
#include "application/context/ModeLibraryRepository.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "foundation/Clock.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class ModeLibraryModel final : public ModeLibraryAccess, public std::enable_shared_from_this<ModeLibraryModel> {
public:
    // Loading and readiness.
    static constexpr std::string_view loadFailedNotice =
        "The saved modes could not be loaded. Existing data was preserved.";
    static constexpr std::string_view modesUnavailableName = "Modes unavailable";
    static constexpr std::string_view generalName = "General";
    static constexpr std::string_view stoppedDescription = "Modes stopped.";
    static constexpr std::string_view loadingDescription = "Loading saved modes\u2026";
    static constexpr std::string_view noRepositoryDescription =
        "General \u00b7 modes unavailable in this configuration";
    static constexpr std::string_view reloadDescription = "The library changed elsewhere. Reload the saved library.";
    static constexpr std::string_view readyDescription =
        "Modes saved to your account. Only the active saved mode is used in new requests.";
    static constexpr std::string_view unavailableDescription =
        "Saved modes could not be loaded. Existing data was preserved.";
    // Editing.
    static constexpr std::string_view updatePreparingNotice =
        "An update is preparing. Your mode draft remains available.";
    static constexpr std::string_view reloadRefusedNotice = "Reload could not begin. Your draft remains available.";
    static constexpr std::string_view newModeBase = "New mode";
    static constexpr std::string_view modeCopyBase = "Mode copy";
    // Saving.
    static constexpr std::string_view revisionLimitNotice =
        "This mode has reached its revision limit. Create a new mode.";
    static constexpr std::string_view cannotSaveNotice = "The library cannot be saved now. Reload the saved library.";
    static constexpr std::string_view invalidModeNotice = "The mode is invalid. Correct the draft before saving.";
    static constexpr std::string_view saveFailedNotice =
        "Changes could not be saved. The draft and prior saved library were preserved.";
    static constexpr std::string_view pendingSaveNotice =
        "The previous mode save still needs attention. Retry it or explicitly reload the saved library.";
    static constexpr std::string_view savedNotice =
        "Mode saved. New requests use this version only when it is active.";
    static constexpr std::string_view savedAndActiveSuffix = " is saved and active for new requests.";
    static constexpr std::string_view deletedNotice =
        "Mode deleted from the library. Previously requested context copies remain in their meetings and "
        "conversations.";
    // Importing.
    static constexpr std::string_view importedNotice =
        "Text imported into this draft and excluded. Inspect it, choose Include if wanted, then Save the mode.";
    static constexpr std::string_view importFailedNotice = "The file could not be imported. The draft was preserved.";

    // Without a repository modes are unavailable in this configuration;
    // without a reader nothing is imported.
    static std::shared_ptr<ModeLibraryModel> make(MainExecutor& main, std::shared_ptr<ModeLibraryRepository> repository,
                                                  std::shared_ptr<ModeDocumentReading> documentReader,
                                                  std::shared_ptr<ApplicationWorkGate> workGate,
                                                  const Clock& clock = SystemClock::shared());

    ObjectWillChange& objectWillChange() { return willChange_; }

    // Published state.
    const std::optional<AssistantModeLibrary>& library() const override { return library_.get(); }
    const std::optional<UUID>& selectedModeID() const { return selectedModeID_.get(); }
    const std::optional<AssistantModeRecord>& draft() const { return draft_.get(); }
    bool isLoading() const { return isLoading_.get(); }
    bool isSaving() const { return isSaving_.get(); }
    bool isImporting() const { return isImporting_.get(); }
    bool requiresReload() const { return requiresReload_.get(); }
    bool isReady() const { return isReady_.get(); }
    const std::optional<std::string>& notice() const { return notice_.get(); }
    const std::optional<UUID>& inspectedDocumentID() const { return inspectedDocumentID_.get(); }

    // Read by the application model.
    const std::shared_ptr<ApplicationWorkGate>& workGate() const { return workGate_; }
    const std::optional<AcceptedWrite>& failedWrite() const { return failedWrite_; }
    const std::unordered_set<ApplicationWorkID>& activeImportLeases() const { return activeImportLeases_; }
    bool accountTransitioning() const { return accountTransitioning_; }
    void setAccountTransitioning(bool transitioning) { accountTransitioning_ = transitioning; }
    bool quitting() const { return quitting_; }
    const std::optional<ApplicationEditorRegistration>& editorRegistration() const { return editor_; }

    // --- Lifecycle and readiness (ModeLibraryModel.cpp) ----------------------

    boost::asio::awaitable<void> initialize(CancellationToken token = {});
    // Reloads only when initialized and nothing is pending or unsaved.
    boost::asio::awaitable<void> refreshIfClean(CancellationToken token = {});
    // Stops the model for good. A dirty editor registration stays in the
    // gate: sign-out refuses a dirty library before it quits it, and the
    // application does not come back from a quit.
    void quit();
    // Returns when the load, save and import work running at the call has ended.
    boost::asio::awaitable<void> waitForPendingWork();

    bool hasUnsavedChanges() const;
    bool updateReady() const;
    bool canUseForRequests() const override;
    std::string activeModeName() const;
    std::string readinessDescription() const;

    void cancelImport();

    // --- Set by the modes page ----------------------------------------------

    // The banner's close button: the notice goes until the model sets another.
    void dismissNotice() {
        if (notice_.get()) notice_.modify([](auto& notice) { notice.reset(); });
    }
    // Opens the preview of a draft's document, or closes it with none.
    void setInspectedDocumentID(std::optional<UUID> id) { inspectedDocumentID_.set(std::move(id)); }

    // --- Selection and draft editing (ModeLibraryModelEditing.cpp) -----------

    std::optional<ModeLibraryEditorIntent> editorIntent() const;
    std::optional<ModeLibraryEditorIntent> preparedEditorIntent();
    bool canEdit() const;
    bool canImport() const;
    bool selectedIsSaved() const;
    const AssistantModeDocument* inspectedDocument() const;

    bool select(const std::optional<UUID>& id);
    void discardAndSelect(const std::optional<UUID>& id);
    bool beginNewMode(const std::optional<UUID>& templateID, bool discardingDraft);
    void updateDraftName(std::string name);
    // Copied into the draft's own storage: a key allocates nothing.
    void updateDraftInstructions(std::string_view instructions);
    // Ids are taken by value: a caller may pass one read from the draft these replace.
    void setDocumentIncluded(UUID id, bool included);
    void removeDocument(UUID id);
    void discardDraft();
    boost::asio::awaitable<void> reloadDiscardingDraft(std::optional<ModeLibraryEditorIntent> intent,
                                                       CancellationToken token = {});

    // --- Saving, committing and deleting (ModeLibraryModelSaving.cpp) --------

    // True when the library now holds the draft (also with nothing to save).
    boost::asio::awaitable<bool> saveDraft(std::optional<ModeLibraryEditorIntent> intent, CancellationToken token = {});
    // Saves the draft if it has changes and makes the selected mode active
    // (General without a selection).
    boost::asio::awaitable<bool> saveAndUseDraft(std::optional<ModeLibraryEditorIntent> intent,
                                                 CancellationToken token = {});
    boost::asio::awaitable<bool> deleteSelected(std::optional<ModeLibraryEditorIntent> intent,
                                                CancellationToken token = {});

    // --- Reference document import (ModeLibraryModelImport.cpp) --------------

    // Nil when no import may start or the gate refuses; no notice.
    std::optional<ModeDocumentImportIntent> documentImportIntent();
    // Returns when the import has ended, whatever its outcome.
    boost::asio::awaitable<void> importDocument(URL url, std::optional<ModeDocumentImportIntent> intent,
                                                CancellationToken token = {});

    // A name no mode of `library` uses: the base, else the base with " 2" to
    // " 21", else "Custom mode " and eight characters of a fresh UUID.
    // Compared lower-cased and canonically composed; the taken names are
    // also trimmed.
    static std::string unusedName(std::string_view base, const std::optional<AssistantModeLibrary>& library);

private:
    ModeLibraryModel(MainExecutor& main, std::shared_ptr<ModeLibraryRepository> repository,
                     std::shared_ptr<ModeDocumentReading> documentReader, std::shared_ptr<ApplicationWorkGate> workGate,
                     const Clock& clock);

    boost::asio::awaitable<void> load(std::optional<ApplicationWorkLease> continuing, CancellationToken token);
    // Registers the editor if needed, tells the gate the new dirty flag and
    // publishes; a refusal is thrown and nothing changes.
    void publishDraft(std::optional<AssistantModeRecord> draft, const std::optional<ApplicationWorkLease>& continuing);
    void setSelection(const std::optional<UUID>& id, bool clearNotice,
                      const std::optional<ApplicationWorkLease>& continuing);
    // What of the draft differs from its saved mode. Kept from edit to edit,
    // so a keystroke compares only the field it changed instead of the whole
    // record (documents included) by canonical equivalence.
    struct DraftDifference {
        std::uint64_t libraryGeneration = 0;
        std::uint64_t draftGeneration = 0;
        bool known = false;
        bool rest = false; // a new mode, or revision, dates or documents differ
        bool name = false;
        bool instructions = false;
        // The draft's instructions are well-formed NFC, so they equal the
        // saved ones' NFC form exactly when the bytes are equal.
        bool instructionsNFC = false;
        bool unsaved() const noexcept { return rest || name || instructions; }
    };
    // The difference of `draft` from the library, compared in full; also
    // keeps the saved instructions' NFC form for the edits that follow.
    DraftDifference differenceOf(const std::optional<AssistantModeRecord>& draft) const;
    // The current draft's difference, compared again only when the library
    // or the draft changed since.
    const DraftDifference& difference() const;
    // Whether `instructions` differ canonically from those of `saved`, given
    // whether they are well-formed NFC.
    bool instructionsDiffer(const AssistantModeRecord& saved, std::string_view instructions,
                            bool instructionsNFC) const;
    // Tells the gate the editor's dirty flag, registering the editor first
    // when needed; a refusal is thrown.
    void tellGate(bool dirty, const std::optional<ApplicationWorkLease>& continuing);
    // Replaces one field of the draft in place (no copy of its documents)
    // with the difference `next`; a refusal of the gate drops the edit.
    template <class Change>
    void publishFieldEdit(Change&& change, DraftDifference next);
    bool matches(const std::optional<ModeLibraryEditorIntent>& intent) const;
    // The gesture's claimed admission, or a new root lease without one;
    // nothing when the gate refuses.
    std::optional<ApplicationWorkLease> begin(const std::optional<ModeLibraryEditorIntent>& intent);
    // Withdraws the admission of an intent whose command returns before it
    // claims it, so the admission's root lease does not stay in the gate.
    void withdrawUnclaimed(const std::optional<ModeLibraryEditorIntent>& intent);
    void renewEditor();
    // Whether the model may start a store operation now (readiness, no other
    // work, not quitting, no account change).
    bool storeOperationAllowed(const CancellationToken& token) const;
    // Puts the draft into `library` with the revision and date rules; false
    // (with its notice) when the stored mode's revision cannot advance.
    bool bringDraftInto(AssistantModeLibrary& library, const AssistantModeRecord& draft);
    boost::asio::awaitable<bool> commit(AssistantModeLibrary library, const ApplicationWorkLease& lease,
                                        std::string_view success, CancellationToken token);
    // Re-sends the last unconfirmed save unchanged; throws when it is refused.
    boost::asio::awaitable<void> reconcilePending(const ApplicationWorkLease& lease, CancellationToken token);
    void releaseImportLease(const ApplicationWorkLease& lease);

    MainExecutor& main_;
    ObjectWillChange willChange_;
    Published<std::optional<AssistantModeLibrary>> library_{willChange_, std::nullopt};
    Published<std::optional<UUID>> selectedModeID_{willChange_, std::nullopt};
    Published<std::optional<AssistantModeRecord>> draft_{willChange_, std::nullopt};
    Published<bool> isLoading_{willChange_, false};
    Published<bool> isSaving_{willChange_, false};
    Published<bool> isImporting_{willChange_, false};
    Published<bool> requiresReload_{willChange_, false};
    Published<bool> isReady_{willChange_, false};
    Published<std::optional<std::string>> notice_{willChange_, std::nullopt};
    Published<std::optional<UUID>> inspectedDocumentID_{willChange_, std::nullopt};

    // Main executor only:
    std::shared_ptr<ApplicationWorkGate> workGate_;
    std::optional<ApplicationEditorRegistration> editor_;
    // Raised by every change of the library and of the draft.
    std::uint64_t libraryGeneration_ = 0;
    std::uint64_t draftGeneration_ = 0;
    mutable DraftDifference difference_;
    // The instructions of one saved mode in NFC, for the difference above.
    struct SavedInstructions {
        UUID modeID;
        std::uint64_t libraryGeneration = 0;
        bool known = false;
        bool wellFormed = false; // false: `nfc` holds the bytes as stored
        std::string nfc;
    };
    mutable SavedInstructions savedInstructions_;
    std::uint64_t editorRevision_ = 0;
    std::optional<AcceptedWrite> failedWrite_;
    std::optional<AssistantModeLibrary> pendingCandidate_;
    std::optional<std::uint64_t> pendingExpected_;
    std::optional<AssistantModeRecord> pendingSubmittedDraft_;
    std::unordered_set<ApplicationWorkID> activeImportLeases_;
    std::vector<OneShot<void>> importReturnWaiters_;
    const std::shared_ptr<ModeLibraryRepository> repository_;
    const std::shared_ptr<ModeDocumentReading> documentReader_;
    const Clock& clock_;
    bool initialized_ = false;
    bool quitting_ = false;
    bool accountTransitioning_ = false;
    UUID lifetime_ = UUID::random();
    UUID editorIdentity_ = UUID::random();
    UUID importIdentity_ = UUID::random();
    std::optional<Task<AssistantModeLibrary>> loadTask_;
    std::optional<Task<void>> saveTask_;
    std::optional<Task<AssistantModeDocument>> importTask_;
};

} // namespace nimbra

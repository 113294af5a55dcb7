#pragma once

// The AI Modes page's own state and gestures, without a display: the
// navigation that waits for the discard confirmation, the deletion that
// waits for its confirmation, the name field's focus, and every command the
// page sends to the mode library model. Each gesture that starts a stored
// command carries the editor snapshot taken when it was asked for, and a
// confirmation acts only while that snapshot still equals the editor.
//
//     ModesPageController page(main, model->modeLibrary(), chooser);
//     page.request(ModesPageController::EditorAction::select(id));   // may raise confirmDiscard()
//     if (page.confirmDiscard()) page.performPendingAction(true);    // "Discard changes"
//     page.chooseDocument();                                         // the "Add files" chooser
//
// The page's state is lost with the controller: a waiting action or an open
// confirmation is never carried out after it goes, and its destruction (or
// `disappear()`, whichever comes first) runs the page's leaving step once:
// a running import is cancelled, the preview closes, and an open file
// chooser answers none. The saves, the reload and the deletion it starts
// hold the model, not the controller, and end on their own.
//
// Thread-safety: main executor only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "appcore/modes/ModeLibraryModel.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {

// Asks the user for one existing reference file: its file URL, or none for
// every other end (cancelled, closed, its window gone, the program
// quitting, `token` cancelled because the page went).
using ModeDocumentChooser = std::function<boost::asio::awaitable<std::optional<URL>>(CancellationToken token)>;

class ModesPageController {
public:
    // A navigation of the editor.
    struct EditorAction {
        enum class Kind { select, create, reload };
        Kind kind = Kind::select;
        // `select`: the mode (none: General); `create`: the mode whose
        // instructions the new one copies (none: a blank mode).
        std::optional<UUID> modeID;

        static EditorAction select(std::optional<UUID> id) { return {Kind::select, id}; }
        static EditorAction create(std::optional<UUID> templateID) { return {Kind::create, templateID}; }
        static EditorAction reload() { return {Kind::reload, std::nullopt}; }
        bool operator==(const EditorAction&) const = default;
    };

    ModesPageController(MainExecutor& main, std::shared_ptr<ModeLibraryModel> library,
                        ModeDocumentChooser chooser = {});
    ~ModesPageController();
    ModesPageController(const ModesPageController&) = delete;
    ModesPageController& operator=(const ModesPageController&) = delete;

    const std::shared_ptr<ModeLibraryModel>& library() const { return library_; }

    // The page's view state.
    const std::optional<EditorAction>& pendingEditorAction() const { return pendingEditorAction_; }
    const std::optional<ModeLibraryEditorIntent>& pendingEditorIntent() const { return pendingEditorIntent_; }
    bool confirmDiscard() const { return confirmDiscard_; }
    bool confirmDelete() const { return confirmDelete_; }
    const std::optional<ModeLibraryEditorIntent>& deleteIntent() const { return deleteIntent_; }
    const std::string& deleteName() const { return deleteName_; }
    bool isEditingName() const { return isEditingName_; }
    void setEditingName(bool editing) { isEditingName_ = editing; }
    // A file chooser is open.
    bool choosingDocument() const { return choosing_ != nullptr && *choosing_; }

    // ---- The list, the create menu and the reload button ----

    // Carries the action out at once, or after the discard confirmation when
    // the draft has unsaved changes.
    void request(EditorAction action);
    // "Keep editing": forgets the waiting action.
    void keepEditing();
    // Carries the waiting action out if its snapshot is still current.
    void performPendingAction(bool discard);

    // ---- The editor ----

    // "Delete mode…": the snapshot and name for the confirmation.
    void requestDelete();
    // The confirmation's "Cancel".
    void cancelDelete();
    // "Delete mode": deletes only while the snapshot is current and the
    // gate admits it.
    void confirmDeletion();
    void saveSelected();
    void saveAndUseSelected();
    void discardDraft();
    void dismissNotice();

    // ---- Reference files ----

    // "Add files": admits the import, opens the chooser and imports the
    // chosen file; any other end of the chooser withdraws the admission.
    void chooseDocument();
    void inspect(const UUID& documentID);
    void closePreview();

    // The page's leaving step; later calls do nothing.
    void disappear();

private:
    void startSave(bool andUse);

    MainExecutor& main_;
    std::shared_ptr<ModeLibraryModel> library_;
    ModeDocumentChooser chooser_;

    std::optional<EditorAction> pendingEditorAction_;
    std::optional<ModeLibraryEditorIntent> pendingEditorIntent_;
    bool confirmDiscard_ = false;
    bool confirmDelete_ = false;
    std::optional<ModeLibraryEditorIntent> deleteIntent_;
    std::string deleteName_ = "this mode";
    bool isEditingName_ = false;

    // Cancelled when the page goes: an open chooser answers none.
    CancellationToken pageToken_;
    std::shared_ptr<bool> choosing_;
    bool disappeared_ = false;
};

} // namespace nimbra

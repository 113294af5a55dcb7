#pragma once

// What the user is typing to the assistant before it is sent or saved: one
// question draft per owner (meeting or conversation) and one edit draft per
// request's AI-generated notes. Every open draft is an editor registered with
// the work gate, so the gate always knows which drafts hold unsaved input.
//
// A question draft remembers the text last sent from it and the screen image
// held for it; when a submission built from the draft ends, the model decides
// whether the draft was consumed (cleared) or the user typed something newer
// (kept, with a notice). Notes drafts do the same for saves of edited notes.
//
//     auto drafts = AssistantDraftModel::make(main, gate, 32, 16);
//     drafts->updateQuestion("Why?", owner);                           // every keystroke
//     auto binding = drafts->questionBinding(owner, "Why?", imageID);  // at capture
//     drafts->markQuestionPending(owner, commandID, binding);          // at reservation
//     drafts->reconcileQuestion(*execution, owner, "Why?", imageID);   // after success
//     drafts->questionCommandEnded(owner, commandID);                  // on every end
//
// The members live in two files: AssistantDraftQuestions.cpp (the model
// itself, question drafts, owner-wide clean-ups) and AssistantDraftNotes.cpp
// (generated-notes drafts).
//
// Thread-safety: main executor only. The gate is called synchronously; the
// model holds no tasks and no timers. Commands end long after the draft may
// have changed: the command identity and the draft's epoch keep a late end
// from touching a newer question.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "appcore/assistant/AssistantSubmissionIntent.hpp"
#include "appcore/observation/KeyedWillChange.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/Published.hpp"
#include "application/assistant/AssistantCommands.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantOwnership.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {

class AssistantDraftModel {
public:
    static constexpr std::size_t maximumQuestionBytes = 4'096;
    static constexpr std::size_t maximumGeneratedNotesBytes = 65'536;

    // ---- Texts ----
    static constexpr std::string_view updateInProgressNotice =
        "Assistant edits are temporarily unavailable during an update. Existing drafts remain available.";
    static constexpr std::string_view editorCapacityNotice =
        "Save or discard another draft before opening another assistant editor.";
    static constexpr std::string_view questionTooLongNotice =
        "Questions can contain at most 4,096 UTF-8 bytes. The previous draft remains available.";
    static constexpr std::string_view questionEditRefusedNotice =
        "The question edit could not be accepted. The previous draft remains available.";
    static constexpr std::string_view imageChangeRefusedNotice =
        "The image change could not be accepted. The previous assistant draft remains available.";
    static constexpr std::string_view newQuestionRefusedNotice =
        "The new question could not be started. The previous draft remains available.";
    static constexpr std::string_view questionNotAcknowledgedNotice =
        "The request was saved, but the current draft could not be acknowledged. Your draft remains available.";
    static constexpr std::string_view earlierQuestionSavedNotice =
        "The earlier question was saved. Your newer question or image remains unsent.";
    static constexpr std::string_view deletedQuestionNotice =
        "The deleted owner's question draft still requires attention.";
    static constexpr std::string_view deletedNoteNotice = "The deleted owner's note draft still requires attention.";
    static constexpr std::string_view generatedTooLargeNotice = "These generated notes exceed the editor limit.";
    static constexpr std::string_view generatedRefreshFailedNotice = "The saved notes could not refresh this editor.";
    static constexpr std::string_view generatedOpenFailedNotice =
        "The generated-note editor could not open. Existing drafts remain available.";
    static constexpr std::string_view generatedTooLongNotice = "Edited notes can contain at most 65,536 UTF-8 bytes.";
    static constexpr std::string_view generatedEditRefusedNotice =
        "The note edit could not be accepted. Your previous draft remains available.";
    static constexpr std::string_view generatedNotAcknowledgedNotice =
        "The note was saved, but its current draft could not be acknowledged.";
    static constexpr std::string_view earlierEditSavedNotice =
        "The earlier edit was saved. Your newer draft remains unsaved.";
    static constexpr std::string_view discardFailedNotice = "The draft could not be discarded. It remains available.";

    // Both limits must lie in 1...64; the workspace model passes 32 and 16.
    static std::shared_ptr<AssistantDraftModel> make(const MainExecutor& main, std::shared_ptr<ApplicationWorkGate> gate,
                                                     int maximumQuestions, int maximumGeneratedNotes);
    AssistantDraftModel(const MainExecutor& main, std::shared_ptr<ApplicationWorkGate> gate, int maximumQuestions,
                        int maximumGeneratedNotes);

    // Every change; the reads of one owner's drafts follow that owner's
    // signal only, so a keystroke in one draft wakes no view of another.
    ObjectWillChange& objectWillChange() { return willChange_; }
    const KeyedWillChange<AssistantOwner>& ownerWillChange() const noexcept { return ownerWillChange_; }
    // The last refusal or warning text; the workspace model copies it into
    // the owner's notice.
    const std::optional<std::string>& notice() const { return notice_.get(); }

    // ---- Question drafts (AssistantDraftQuestions.cpp) ----
    std::string question(const AssistantOwner& owner) const;
    bool questionIsDirty(const AssistantOwner& owner) const;
    bool updateQuestion(std::string text, const AssistantOwner& owner);
    bool updateImage(const AssistantOwner& owner, const std::optional<UUID>& imageID, bool attached);
    // `discardImage` runs before the call returns and is not kept.
    bool newQuestion(const AssistantOwner& owner, const std::function<void()>& discardImage);
    std::optional<AssistantEditorBinding> questionBinding(const AssistantOwner& owner, const std::string& question,
                                                          const std::optional<UUID>& imageID) const;
    void markQuestionPending(const AssistantOwner& owner, const ApplicationCommandID& commandID,
                             const std::optional<AssistantEditorBinding>& binding);
    void questionCommandEnded(const AssistantOwner& owner, const ApplicationCommandID& commandID);
    // True when the draft was consumed.
    bool reconcileQuestion(AssistantCommandExecution& execution, const AssistantOwner& owner,
                           const std::string& question, const std::optional<UUID>& imageID);
    bool questionIsPending(const AssistantOwner& owner) const;
    std::size_t questionCount() const { return questions_.get().size(); }

    // ---- Owner-wide (AssistantDraftQuestions.cpp) ----
    void deletedOwner(const AssistantOwner& owner);
    void clearAfterAccountDrain();
    void beginAccountTransition() { accountTransitioning_ = true; }
    void endAccountTransition() { accountTransitioning_ = false; }
    // True while any draft of either kind has a command in flight.
    bool hasPendingCommand() const;

    // ---- Generated-notes drafts (AssistantDraftNotes.cpp) ----
    bool hasUnsavedGeneratedNotes() const;
    std::optional<std::string> generatedText(const AssistantRequestIdentity& identity) const;
    bool generatedIsDirty(const AssistantRequestIdentity& identity) const;
    bool generatedIsPending(const AssistantRequestIdentity& identity) const;
    bool openGenerated(const AssistantRequestIdentity& identity, const std::string& savedText,
                       std::uint64_t savedRevision);
    bool updateGenerated(std::string text, const AssistantRequestIdentity& identity);
    std::optional<AssistantEditorBinding> generatedBinding(const AssistantRequestIdentity& identity,
                                                           const std::string& text) const;
    void markGeneratedPending(const AssistantRequestIdentity& identity, const ApplicationCommandID& commandID);
    void generatedCommandEnded(const AssistantRequestIdentity& identity, const ApplicationCommandID& commandID);
    // True when the draft was acknowledged clean.
    bool reconcileGenerated(AssistantCommandExecution& execution, const AssistantRequestIdentity& identity);
    bool discardGenerated(const AssistantRequestIdentity& identity);
    std::size_t generatedCount() const { return generated_.get().size(); }

private:
    struct QuestionDraft {
        ApplicationEditorRegistration editor;
        std::uint64_t order = 0;
        std::uint64_t revision = 0;
        std::string text{};
        std::string submittedText{};
        std::optional<UUID> imageID{};
        bool attached = false;
        bool dirty = false;
        std::optional<ApplicationCommandID> pending{};
        UUID epoch{};
        std::optional<UUID> pendingEpoch{};
        bool pendingAcknowledges = false;
        bool pendingUpdatesBaseline = false;
    };
    struct GeneratedDraft {
        ApplicationEditorRegistration editor;
        std::uint64_t order = 0;
        std::uint64_t revision = 0;
        std::string text{};
        std::string savedText{};
        std::uint64_t savedRevision = 0;
        bool dirty = false;
        std::optional<ApplicationCommandID> pending{};
    };
    using Questions = std::unordered_map<AssistantOwner, QuestionDraft>;
    using Generated = std::unordered_map<AssistantRequestIdentity, GeneratedDraft>;

    // Opens the owner's question draft when it has none; throws the gate's error.
    void openQuestion(const AssistantOwner& owner);
    void fail(const std::exception_ptr& error, std::string_view fallback);
    std::uint64_t nextOrder();
    // Changes one question draft in place.
    template <class Change>
    void modifyQuestion(const AssistantOwner& owner, Change&& change) {
        questions_.modify([&](Questions& all) { change(all.at(owner)); });
        ownerWillChange_.send(owner);
    }
    template <class Change>
    void modifyGenerated(const AssistantRequestIdentity& identity, Change&& change) {
        generated_.modify([&](Generated& all) { change(all.at(identity)); });
        ownerWillChange_.send(identity.owner);
    }
    // Adds or removes one owner's question draft.
    template <class Change>
    void changeQuestions(const AssistantOwner& owner, Change&& change) {
        questions_.modify(std::forward<Change>(change));
        ownerWillChange_.send(owner);
    }
    // Adds or removes one request's notes draft.
    template <class Change>
    void changeGenerated(const AssistantRequestIdentity& identity, Change&& change) {
        generated_.modify(std::forward<Change>(change));
        ownerWillChange_.send(identity.owner);
    }
    void setNotice(std::optional<std::string> text) { notice_.set(std::move(text)); }
    void endGenerated(const AssistantRequestIdentity& identity, const ApplicationCommandID& commandID);

    ObjectWillChange willChange_;
    KeyedWillChange<AssistantOwner> ownerWillChange_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    const std::size_t maximumQuestions_;
    const std::size_t maximumGeneratedNotes_;
    Published<Questions> questions_{willChange_, {}};
    Published<Generated> generated_{willChange_, {}};
    Published<std::optional<std::string>> notice_{willChange_, std::nullopt};
    std::uint64_t order_ = 0;      // main executor only
    bool accountTransitioning_ = false; // main executor only
};

} // namespace nimbra

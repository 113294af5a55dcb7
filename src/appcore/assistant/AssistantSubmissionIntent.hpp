#pragma once

// The frozen form of one question: everything a submission depends on,
// captured on the main executor when the user asked (the owner's meeting or
// conversation as cached then, the mode, the live transcript of an Assist
// press, the screen image) together with the two epochs that later decide
// whether it still counts. Nothing of the live state is read again when the
// context is assembled from it.
//
//     AssistantSubmissionIntent intent = model->captureIntent(owner, AssistantAction::ask, "Why?", …);
//     AssistantWorkspaceCommand command = model->prepareSubmission(intent);
//
// Thread-safety: plain values.

#include <optional>
#include <string>
#include <vector>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantModes.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Conversation.hpp"
#include "domain/Meeting.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Error.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

// The link of a submission (or a notes save) to the draft editor it came from.
struct AssistantEditorBinding {
    ApplicationEditorRegistration editor;
    std::uint64_t revision = 0;
    // After success the editor may be marked clean while it is still at `revision`.
    bool acknowledges = false;
    // After success the submitted question becomes the draft's baseline.
    bool updatesQuestionBaseline = false;
};

// The mode a request will carry: none is General.
struct AssistantModeIntent {
    std::optional<AssistantModeContextSnapshot> context;
};

struct AssistantSubmissionIntent {
    AssistantOwner owner;
    RequestID requestID;
    std::string question; // "Assist" for an Assist press, empty for generated notes
    AssistantAction action = AssistantAction::ask;
    AssistantModelConfiguration configuration;
    std::optional<AssistantModeContextSnapshot> mode;
    bool includeNotes = false;
    bool includeHistory = false;
    std::optional<MeetingSnapshot> meeting;           // meeting owners
    std::vector<AssistantLiveTranscriptContext> liveTranscript;
    std::optional<ConversationSnapshot> conversation; // conversation owners
    std::optional<UUID> imageID;
    std::optional<ScreenContextImage> image;
    std::optional<AssistantEditorBinding> editorBinding;
    bool usesScreenAttachment = false;
    UUID deliveryEpoch;
    UUID ownerEpoch;
};

// The interface models' refusal of stale or impossible assistant work.
class AssistantSubmissionError : public Error {
public:
    enum class Code { intentCancelled };
    static constexpr std::string_view intentCancelledText =
        "This request intent is no longer valid. Review the current context and try again.";

    explicit AssistantSubmissionError(Code code = Code::intentCancelled) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override { return std::string(intentCancelledText); }
    bool operator==(const AssistantSubmissionError&) const noexcept { return true; }

private:
    Code code_;
};

// The workspace model's refusal of a request that used the personal provider.
class AssistantWorkspaceError : public Error {
public:
    enum class Code { personalProviderUnavailable };
    static constexpr std::string_view personalProviderUnavailableText =
        "This saved request used a personal AI provider. Send a new question with Nimbra AI instead of retrying it.";

    explicit AssistantWorkspaceError(Code code = Code::personalProviderUnavailable) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override { return std::string(personalProviderUnavailableText); }
    bool operator==(const AssistantWorkspaceError&) const noexcept { return true; }

private:
    Code code_;
};

} // namespace nimbra

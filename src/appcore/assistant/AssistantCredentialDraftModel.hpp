#pragma once

// The entry of the user's personal AI provider key beside the keyring store:
// the text typed for a new key (never shown back), the gate editor that
// stands for it while it is unsaved, the key command pending for it, a notice,
// and the keyring writes whose outcome is unresolved. The workspace model
// owns one draft, tells it when a key command is prepared, ends, leaves an
// unresolved write or saves a key, and re-announces its changes as its own.
//
//     auto draft = AssistantCredentialDraftModel::make(main, gate);
//     draft->setPending(command->identity());        // a key command was prepared
//     draft->retainIssue(execution->issue());        // its end
//     draft->ended(command->identity());
//
// Gate errors are never passed on: they become the draft's notice or a false
// result, and every refusal leaves the entered text and its editor as they were.
//
// Thread-safety: main executor only; no tasks, no locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "application/assistant/AssistantCredentialCommands.hpp"
#include "application/assistant/AssistantPersonalKey.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/Published.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {

class AssistantCredentialDraftModel {
public:
    using Issue = std::shared_ptr<AssistantCredentialWriteIssue>;
    using Issues = std::unordered_map<AcceptedWriteID, Issue>;

    static constexpr std::string_view inputRemainsNotice =
        "This key input remains available until the current work finishes.";
    static constexpr std::string_view savedUnacknowledgedNotice =
        "The key was saved, but its current input could not be acknowledged. Existing text remains available.";
    static constexpr std::string_view newerInputNotice =
        "The earlier key was saved. Your newer entered text remains unsaved.";
    static constexpr std::string_view resolveFailedNotice = "The earlier keyring change could not be marked reviewed.";

    static std::shared_ptr<AssistantCredentialDraftModel> make(const MainExecutor& main,
                                                               std::shared_ptr<ApplicationWorkGate> workGate);

    ObjectWillChange& objectWillChange() { return willChange_; }
    const std::shared_ptr<ApplicationWorkGate>& workGate() const noexcept { return workGate_; }

    // The key command prepared or running for this draft; written by the workspace model.
    const std::optional<ApplicationCommandID>& pending() const { return pending_.get(); }
    void setPending(std::optional<ApplicationCommandID> command) { pending_.set(std::move(command)); }
    const std::optional<std::string>& notice() const { return notice_.get(); }
    // Keyring writes whose outcome is unresolved, by write id.
    const Issues& issues() const { return issues_.get(); }

    // Clears the entered text and releases its editor; false while a key
    // command is pending, while an unresolved write awaits review, or when the
    // gate keeps the editor.
    bool discard();
    // Keeps `issue` (none: only prunes); resolved issues are dropped.
    void retainIssue(Issue issue);
    // The end or withdrawal of a key command.
    void ended(const ApplicationCommandID& command);
    // A save of the pending command succeeded: the entered text is consumed,
    // unless newer text was entered meanwhile.
    void acknowledge(AssistantCredentialExecution& execution);
    // "Mark reviewed": acts only on the very issue object held under its id.
    bool resolve(const Issue& issue);

    AssistantCredentialDraftModel(const MainExecutor& main, std::shared_ptr<ApplicationWorkGate> workGate);

private:
    void pruneResolved();

    ObjectWillChange willChange_;
    const std::shared_ptr<ApplicationWorkGate> workGate_;
    // The key text being entered: a secret value, never shown back. Nothing in
    // this application writes it yet; the save path of acknowledge() reads it.
    AssistantPersonalKey value_;
    std::optional<ApplicationEditorRegistration> editor_;
    std::uint64_t revision_ = 0;
    Published<std::optional<ApplicationCommandID>> pending_{willChange_, std::nullopt};
    Published<std::optional<std::string>> notice_{willChange_, std::nullopt};
    Published<Issues> issues_{willChange_, {}};
};

} // namespace nimbra

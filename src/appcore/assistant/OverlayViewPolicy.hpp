#pragma once

// What the overlay's composer panel, control row and AI modes menu show,
// decided from plain inputs the view gathers from the application model at
// each change: the test environment lines, whether the question field and
// the send button are enabled, the status line, each control's symbol,
// accessibility value, help text and enabled state, and the menu's entries.
//
//     OverlayComposer composer = OverlayViewPolicy::composer(input);
//     OverlayControlRow row = OverlayViewPolicy::controlRow(input);
//
// Help texts name Ctrl+Alt+Enter, this system's Assist key. Capture privacy
// cannot hide windows on X11: while the switch is unavailable its button is
// disabled, reads "Unavailable" and explains why.
//
// Thread-safety: pure functions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/assistant/AssistantChatPolicy.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/Identity.hpp"

namespace nimbra {

struct OverlayViewInput {
    std::optional<AssistantOwner> target;
    // ---- Composer ----
    bool testingEnvironment = false;
    bool configured = false; // a service configuration is present
    std::optional<std::string> testingAssistantLabel;
    bool interactiveProfile = false;
    bool usesScreenFollowUp = false;
    bool conversationPreparing = false;
    std::optional<std::string> conversationsNotice;
    bool providerReady = false;
    bool canSubmitAsk = false;
    std::string question;
    // ---- Control row ----
    bool screenAwareness = false;
    bool hasScreenPointer = false;
    bool screenPointerEnabled = false;
    bool capturePrivacyAvailable = true;
    bool capturePrivacyEnabled = false;
    std::optional<std::string> capturePrivacyUnavailableText;
    std::string modeName; // the workspace's mode name of the target
    bool showResponse = false;
    bool cloudWorkspaceChanging = false;
};

struct OverlayTestLine {
    std::string text;
    bool warning = false; // bold orange; else secondary
    bool operator==(const OverlayTestLine&) const = default;
};

struct OverlayStatusLine {
    enum class Kind { none, notice, openSettings };
    Kind kind = Kind::none;
    std::string text;
    bool operator==(const OverlayStatusLine&) const = default;
};

struct OverlayComposer {
    std::vector<OverlayTestLine> testLines;
    bool fieldEnabled = false;
    bool showsProgress = false;
    bool sendEnabled = false;
    OverlayStatusLine status;
    bool operator==(const OverlayComposer&) const = default;
};

struct OverlayControl {
    std::string symbol;
    bool accent = false;  // drawn in the accent colour; else secondary
    bool dimmed = false;  // drawn at opacity 0.45
    bool enabled = true;
    std::string label;    // accessibility label
    std::string value;    // accessibility value
    std::string help;     // tooltip
    bool operator==(const OverlayControl&) const = default;
};

struct OverlayControlRow {
    OverlayControl screenAwareness;
    std::optional<OverlayControl> guidance; // only with an on-screen guidance controller
    OverlayControl capturePrivacy;
    OverlayControl modes;
    OverlayControl expand;
    bool disabled = false; // the whole view, while the cloud workspace changes
    bool operator==(const OverlayControlRow&) const = default;
};

struct OverlayQuickAction {
    AssistantAction action = AssistantAction::assist;
    std::string title;
    bool enabled = false;
    bool operator==(const OverlayQuickAction&) const = default;
};

struct OverlayMeetingEntry {
    SessionID id;
    std::string title;
    bool operator==(const OverlayMeetingEntry&) const = default;
};

struct OverlayModesMenuInput {
    std::optional<AssistantOwner> target;
    std::optional<AssistantModeLibrary> library;
    std::optional<UUID> selectedMode;
    bool modesUsable = false;
    bool conversationPreparing = false;
    bool canMutateConversations = false;
    std::vector<OverlayMeetingEntry> meetings; // id and stored title, in the console's order
    bool includeHistory = true;
    bool includeNotes = false;
    // Whether each quick action may be submitted for the target now.
    std::function<bool(AssistantAction)> canSubmit;
};

struct OverlayModesMenu {
    // The "AI mode" section; empty without a target.
    std::vector<ModePickerOption> modes;
    bool modesEnabled = false;
    bool newChatEnabled = false;
    std::vector<OverlayMeetingEntry> context; // titled "Meeting · <title>"
    std::optional<bool> includeHistory;      // a chat target
    std::vector<OverlayQuickAction> quickActions; // a meeting target
    std::optional<bool> includeNotes;        // a meeting target
    bool operator==(const OverlayModesMenu&) const = default;
};

namespace OverlayViewPolicy {

inline constexpr std::string_view testEnvironment = "TEST ENVIRONMENT";
inline constexpr std::string_view testConfigurationSuffix = " · test configuration";
inline constexpr std::string_view ocrLine = "English screen text (OCR) + mic transcript";
inline constexpr std::string_view questionPlaceholder = "Ask anything";
inline constexpr std::string_view questionAccessibilityLabel = "Overlay question";
inline constexpr std::string_view sendAccessibilityLabel = "Send question";
inline constexpr std::string_view openSettings = "Open Settings to use Nimbra AI";
inline constexpr std::string_view consoleAccessibilityLabel = "Open Nimbra console";
inline constexpr std::string_view noChatSelected = "No chat selected";
inline constexpr std::string_view modesHelp = "Choose an AI mode for this chat or meeting";
inline constexpr std::string_view manageModes = "Manage modes…";
inline constexpr std::string_view chatOptions = "Chat options";
inline constexpr std::string_view newQuestion = "New question";
inline constexpr std::string_view newChat = "New chat";
inline constexpr std::string_view contextMenu = "Context";
inline constexpr std::string_view meetingPrefix = "Meeting · ";
inline constexpr std::string_view includePriorExchanges = "Include prior completed exchanges";
inline constexpr std::string_view includeSavedNotes = "Include saved My notes";
inline constexpr std::string_view textOnlySuffix = " · text only";
inline constexpr std::string_view unavailable = "Unavailable";

// The four quick actions of a meeting target, in order.
inline constexpr AssistantAction quickActions[] = {AssistantAction::assist, AssistantAction::suggestResponse,
                                                   AssistantAction::followUpQuestions, AssistantAction::recap};

OverlayComposer composer(const OverlayViewInput& input);
OverlayControlRow controlRow(const OverlayViewInput& input);
OverlayModesMenu modesMenu(const OverlayModesMenuInput& input);

} // namespace OverlayViewPolicy

} // namespace nimbra

#pragma once

// The AI & notes settings page's decisions: the colour of the AI service's
// status dot, which on-screen guidance rows exist (and whether the switch is
// offered at all where the session cannot draw guidance), the wording of a
// history recovery awaiting review and of its confirmation, and the page's
// fixed texts.
//
//     const auto rows = SettingsAIPagePolicy::guidanceRows(input);
//     label->setText(SettingsAIPagePolicy::recoverySentence(issue.recoveryKind()));
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "application/context/AssistantPortTypes.hpp"
#include "domain/AssistantOwnership.hpp"

namespace nimbra {

class AppAccount;
class AppPreferences;

// Which on-screen guidance rows the page shows.
enum class SettingsGuidanceRows {
    // The build's profile offers no guidance: no rows, no divider.
    none,
    // The profile offers it but this session cannot draw it: the switch,
    // off and disabled, with the reason as its detail.
    unavailable,
    // The switch alone (guidance off).
    guidanceSwitch,
    // The switch and, under it, the auto-advance switch (guidance on).
    guidanceAndAutoAdvance,
};

struct SettingsGuidanceInput {
    // The signed-in workspace's profile uses the screen pointer.
    bool profileOffersGuidance = false;
    // A guidance controller exists (the session can draw it).
    bool hasScreenPointer = false;
    bool screenPointerEnabled = false;

    static SettingsGuidanceInput of(const AppAccount& account, const AppPreferences& preferences);
};

namespace SettingsAIPagePolicy {

inline constexpr std::string_view pageTitle = "AI & notes";
inline constexpr std::string_view serviceTitle = "Nimbra AI";
inline constexpr std::string_view activeModeTitle = "Active mode";
inline constexpr std::string_view manageModesTitle = "Manage modes";
inline constexpr std::string_view guidanceTitle = "On-screen guidance";
inline constexpr std::string_view guidanceDetail =
    "Points at and draws on things on your screen and walks you through steps. With the screen on, each question "
    "also sends a screenshot of your display with it.";
inline constexpr std::string_view autoAdvanceTitle = "Move to the next step automatically";
inline constexpr std::string_view autoAdvanceDetail =
    "During a walkthrough, Nimbra notices a finished step on this computer (clicks, scrolling, the time since your "
    "last key press but never which keys, and local screen comparisons), then reads your screen again for the next "
    "step, up to 8 times. Off: press Ctrl+Alt+Enter for each next step.";
inline constexpr std::string_view notesHeading = "Notes";
inline constexpr std::string_view cloudNotesTitle = "Generate notes after meetings";
inline constexpr std::string_view cloudNotesDetail =
    "Creates AI notes from the transcript when you stop. You can also generate them later.";
inline constexpr std::string_view notesContextTitle = "Include my saved notes in AI context";
inline constexpr std::string_view notesContextDetail = "Only saved notes are included.";
inline constexpr std::string_view reviewContextNote = "Review context before sending a question.";
inline constexpr std::string_view historyReviewHeading = "AI history review";
inline constexpr std::string_view markReviewedTitle = "Mark reviewed";
inline constexpr std::string_view confirmationTitle = "Mark this history recovery reviewed?";
inline constexpr std::string_view independenceNote =
    "Recording and your own notes work independently of AI settings.";
inline constexpr std::string_view savesToAccountNote = "Changes save to your account.";

// The status dot is the accent only while the service is ready.
bool statusDotIsAccent(AssistantProviderReadiness readiness) noexcept;
SettingsGuidanceRows guidanceRows(const SettingsGuidanceInput& input) noexcept;
// "meeting", "conversation", or "AI" for a recovery without an owner kind.
std::string_view ownerWord(std::optional<AssistantOwnerKind> kind) noexcept;
// "We couldn’t confirm an earlier <word> history recovery."
std::string recoverySentence(std::optional<AssistantOwnerKind> kind);
// The confirmation's message; `id` is the upper-case id, empty when none.
std::string confirmationMessage(std::optional<AssistantOwnerKind> kind, const std::string& id);

} // namespace SettingsAIPagePolicy

} // namespace nimbra

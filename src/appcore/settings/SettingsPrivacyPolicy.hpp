#pragma once

// What the privacy page says, decided without a widget: the capture privacy
// pill and the lines under it, and the screen paragraph of "What is sent to
// AI", which follows the service configuration and the on-screen guidance
// switch (with a rollout profile that uses the screen pointer, guidance
// available on this desktop and switched on, every request with a display
// capture also carries a screenshot).
//
//     const auto pill = SettingsPrivacyPolicy::pill(model.capturePrivacyEnabled(), available);
//     label->setText(SettingsPrivacyPolicy::screenParagraph(model.cloudConfiguration(),
//                                                           model.screenPointerEnabled(), model.hasScreenPointer()));
//
// Thread-safety: pure functions over values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/Account.hpp"

namespace nimbra {

// The capture privacy pill.
struct SettingsPrivacyPill {
    enum class Colour { accent, secondary };
    std::string_view title;
    std::string_view symbol;
    Colour colour = Colour::secondary;
    std::string_view accessibleLabel;
    bool operator==(const SettingsPrivacyPill&) const = default;
};

namespace SettingsPrivacyPolicy {

inline constexpr std::string_view pageTitle = "Privacy & data";
inline constexpr std::string_view captureHeading = "Capture privacy";
inline constexpr std::string_view eyeButtonLine =
    "Use the eye button in the overlay to request capture privacy while keeping Nimbra visible to you.";
inline constexpr std::string_view compatibilityLine = "Check your shared view. Compatibility varies.";
inline constexpr std::string_view savedTitle = "What is saved";
inline constexpr std::string_view savedText =
    "Meetings, transcripts, notes, AI replies, modes, included reference text and settings are saved to your cloud "
    "account. Audio is transcribed locally and is not saved. Chats outside meetings clear when you start a new chat "
    "or quit.";
inline constexpr std::string_view sentTitle = "What is sent to AI";
inline constexpr std::string_view requestParagraph =
    "Requests include your question, selected meeting text, saved mode instructions and included reference-file "
    "excerpts. Saved personal notes are included only when you enable them. Generated meeting notes exclude custom "
    "modes and mode files.";
inline constexpr std::string_view screenTextParagraph =
    "Screen awareness reads English text on this computer and sends that text with the request. Screen pixels are "
    "not sent. Diagrams and image details are unavailable; a screen with no readable text stops the request.";
inline constexpr std::string_view screenTextWithScreenshotParagraph =
    "Screen awareness reads English text on this computer and sends that text with the request. With on-screen "
    "guidance on, a screenshot of your display is sent too. A screen with no readable text stops the request.";
inline constexpr std::string_view screenImageParagraph =
    "A reviewed screen image can be attached. With screen awareness on, Assist captures and sends a fresh screen "
    "image. Review context before sending a question.";
inline constexpr std::string_view deletionTitle = "Deleting a meeting";
inline constexpr std::string_view deletionText =
    "Removes it from your cloud account and cancels its AI work. Exported files and provider copies have separate "
    "lifetimes.";
inline constexpr std::string_view expandedValue = "Expanded";
inline constexpr std::string_view collapsedValue = "Collapsed";

// `available` false: this system cannot hide windows from capture.
SettingsPrivacyPill pill(bool capturePrivacyEnabled, bool available);

// The lines under the heading: the two hints, or, where capture privacy is
// unavailable, the reason alone.
std::vector<std::string> captureLines(bool available, const std::optional<std::string>& unavailableDescription);

// `hasScreenPointer`: this program can show guidance (a pointer channel
// exists); only then, with guidance on, does a request carry a screenshot.
std::string_view screenParagraph(const std::optional<ManagedServiceConfiguration>& configuration,
                                 bool screenPointerEnabled, bool hasScreenPointer);

} // namespace SettingsPrivacyPolicy

} // namespace nimbra

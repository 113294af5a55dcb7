#include "appcore/settings/SettingsPrivacyPolicy.hpp"

namespace nimbra::SettingsPrivacyPolicy {

SettingsPrivacyPill pill(bool capturePrivacyEnabled, bool available) {
    using Colour = SettingsPrivacyPill::Colour;
    if (!available) return {"Unavailable", "eye.slash", Colour::secondary, "Capture privacy unavailable"};
    if (capturePrivacyEnabled) return {"On", "eye", Colour::accent, "Capture privacy on"};
    return {"Off", "eye", Colour::secondary, "Capture privacy off"};
}

std::vector<std::string> captureLines(bool available, const std::optional<std::string>& unavailableDescription) {
    if (!available && unavailableDescription) return {*unavailableDescription};
    return {std::string(eyeButtonLine), std::string(compatibilityLine)};
}

std::string_view screenParagraph(const std::optional<ManagedServiceConfiguration>& configuration,
                                 bool screenPointerEnabled, bool hasScreenPointer) {
    if (!configuration || !configuration->interactiveAssistantProfile()) return screenImageParagraph;
    // The provider sends a screenshot beside a display capture's text
    // exactly when a pointer channel exists and guidance is on (a pointer
    // rollout off X11 has no channel): saying otherwise would mislead.
    if (configuration->usesScreenPointer() && hasScreenPointer && screenPointerEnabled)
        return screenTextWithScreenshotParagraph;
    return screenTextParagraph;
}

} // namespace nimbra::SettingsPrivacyPolicy

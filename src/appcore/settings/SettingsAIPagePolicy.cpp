/*
 * Chooses the guidance rows and the history recovery texts of the AI settings page. Account and
 * preference values are first copied into a plain input, so the row choice depends on that
 * snapshot alone. Both recovery texts take their owner word from one function.
 */
#include "appcore/settings/SettingsAIPagePolicy.hpp"

#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppPreferences.hpp"

namespace nimbra {

SettingsGuidanceInput SettingsGuidanceInput::of(const AppAccount& account, const AppPreferences& preferences) {
    // May be empty; the offer then counts as false.
    const auto& configuration = account.cloudConfiguration();
    return SettingsGuidanceInput{
        .profileOffersGuidance = configuration && configuration->usesScreenPointer(),
        .hasScreenPointer = preferences.hasScreenPointer(),
        .screenPointerEnabled = preferences.screenPointerEnabled(),
    };
}

namespace SettingsAIPagePolicy {

bool statusDotIsAccent(AssistantProviderReadiness readiness) noexcept {
    return readiness == AssistantProviderReadiness::ready;
}

SettingsGuidanceRows guidanceRows(const SettingsGuidanceInput& input) noexcept {
    // An existing screen pointer decides alone; the profile's offer matters only without one,
    // where it selects the unavailable row instead of none.
    if (input.hasScreenPointer) {
        return input.screenPointerEnabled ? SettingsGuidanceRows::guidanceAndAutoAdvance
                                          : SettingsGuidanceRows::guidanceSwitch;
    }
    return input.profileOffersGuidance ? SettingsGuidanceRows::unavailable : SettingsGuidanceRows::none;
}

std::string_view ownerWord(std::optional<AssistantOwnerKind> kind) noexcept {
    // An unknown owner gets a neutral word, so the sentence reads "an earlier AI history
    // recovery".
    if (!kind) return "AI";
    return *kind == AssistantOwnerKind::meeting ? "meeting" : "conversation";
}

std::string recoverySentence(std::optional<AssistantOwnerKind> kind) {
    return "We couldn\u2019t confirm an earlier " + std::string(ownerWord(kind)) + " history recovery.";
}

std::string confirmationMessage(std::optional<AssistantOwnerKind> kind, const std::string& id) {
    return "Selected " + std::string(ownerWord(kind)) + " history recovery, change " + id +
           ". This does not save or discard any current draft.";
}

} // namespace SettingsAIPagePolicy

} // namespace nimbra

/*
 * Accepts or refuses capture settings and readiness reports, holding no state of its own. Each
 * refusal throws CoordinatorError::invalidInput with one fixed text per group of rules, so the
 * caller does not learn which rule in the group failed. The readiness check runs the configuration
 * check first, so a bad configuration is reported ahead of a bad report.
 */
#include "application/session/CaptureSetupPolicy.hpp"

#include <cmath>
#include <set>
#include <string>

#include "application/workgate/CoordinatorError.hpp"
#include "foundation/Text.hpp"

namespace nimbra::CaptureSetupPolicy {

namespace {

// Bidirectional embeddings, overrides (U+202A–U+202E) and isolates
// (U+2066–U+2069), all encoded E2 80 AA–AE and E2 81 A6–A9. They are Cf and
// so already refused as format characters; checked by bytes too, so the rule
// holds whatever the Unicode tables say.
bool containsBidiControl(std::string_view text) {
    // Adding to i rather than subtracting from size() keeps texts under three bytes from wrapping
    // the unsigned bound.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        // char may be signed, and a negative value would never equal 0xE2.
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 != 0xE2) continue;
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) return true;
        if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
    }
    return false;
}

[[noreturn]] void fail(std::string_view text) { throw CoordinatorError::invalidInput(std::string(text)); }

} // namespace

bool isUnreadable(std::string_view text, bool detail) {
    if (!text::isValidUTF8(text)) return true;
    const std::u32string_view allowed = detail ? std::u32string_view(U"\t\n") : std::u32string_view();
    return text::containsControlCharacter(text, allowed) || text::containsFormatCharacter(text) ||
           containsBidiControl(text);
}

void validate(const CaptureConfiguration& configuration) {
    if (configuration.sources.empty()) fail(noSourceText);
    const double buffer = configuration.bufferDurationSeconds;
    const std::string& locale = configuration.localeIdentifier;
    // isfinite refuses NaN and infinity; both 0.25 and 8.0 pass. Comparing trimmed and full sizes
    // refuses a locale with outer whitespace.
    const bool supported = std::isfinite(buffer) && buffer >= 0.25 && buffer <= 8.0 && !locale.empty() &&
                           locale.size() <= maximumLocaleBytes && !isUnreadable(locale, false) &&
                           text::trimmedWhitespace(locale).size() == locale.size();
    if (!supported) fail(unsupportedConfigurationText);
}

void validate(const CaptureReadiness& readiness, const CaptureConfiguration& configuration) {
    validate(configuration);
    std::set<AudioSourceKind> seen;
    // Equal counts, with the membership and uniqueness tests below, mean each configured source is
    // reported exactly once: for two sources, two microphone entries fail at the second insert.
    bool valid = readiness.sources.size() == configuration.sources.size() &&
                 readiness.transcription != ReadinessState::authorizationAtStart &&
                 readiness.detail.size() <= maximumDetailBytes && !isUnreadable(readiness.detail, true);
    for (const SourceReadiness& source : readiness.sources) {
        // Without this break a later good entry would overwrite an earlier failure.
        if (!valid) break;
        valid = configuration.sources.contains(source.source) && seen.insert(source.source).second &&
                (source.state != ReadinessState::authorizationAtStart || source.source == AudioSourceKind::systemAudio) &&
                source.detail.size() <= maximumSourceDetailBytes && !isUnreadable(source.detail, true);
    }
    if (!valid) fail(invalidReadinessText);
}

} // namespace nimbra::CaptureSetupPolicy

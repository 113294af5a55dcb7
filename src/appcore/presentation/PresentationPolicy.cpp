/*
 * Builds the short texts the console shows for coverage gaps and capture sources, and decides what
 * a coordinator error does to the current notice. A gap's text builds on its reason's text, and
 * both composite texts share one separator. No state is kept here: the notice and its origin come
 * in by value and go back as the result, so the caller has to store both for the next call.
 */
#include "appcore/presentation/PresentationPolicy.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace nimbra::PresentationPolicy {

namespace {
// Joins the parts of composite display texts: space, U+00B7, space.
constexpr std::string_view partSeparator = " \u00B7 ";
} // namespace

std::string_view coverageGapReasonText(CoverageGapReason reason) noexcept {
    switch (reason) {
    case CoverageGapReason::paused: return "Capture paused";
    case CoverageGapReason::sourceUnavailable: return "Source unavailable";
    case CoverageGapReason::processingOverflow: return "Audio could not be preserved";
    case CoverageGapReason::recognitionFailure: return "Transcription interrupted";
    case CoverageGapReason::interrupted: return "Session interrupted";
    case CoverageGapReason::finalizationTimeout: return "Finalization deadline reached";
    }
    // Reached only by a value that no case names. Without a default label, compilers can warn
    // about an enumerator that has no text.
    return {};
}

std::string coverageGapText(const CoverageGap& gap) {
    std::string text(coverageGapReasonText(gap.reason));
    if (gap.source) {
        text += partSeparator;
        text += displayName(*gap.source);
    }
    return text;
}

std::string sourceDescription(const std::map<AudioSourceKind, SourceHealth>& sources) {
    if (sources.empty()) return "No capture is active.";
    // The map iterates in enumerator order, so its entries are copied out and sorted by raw value
    // instead.
    std::vector<std::pair<AudioSourceKind, SourceHealth>> ordered(sources.begin(), sources.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return rawValue(a.first) < rawValue(b.first); });
    std::string description;
    for (const auto& [source, health] : ordered) {
        if (!description.empty()) description += partSeparator;
        description += displayName(source);
        description += ": ";
        description += rawValue(health);
    }
    return description;
}

bool tracksCoordinatorNotices(const std::optional<ManagedServiceConfiguration>& configuration) noexcept {
    return configuration && configuration->nativeOptimizationProfile().has_value();
}

CoordinatorNotice applyCoordinatorNotice(CoordinatorNotice current, bool tracked,
                                         const std::optional<std::string>& lastError) {
    if (lastError) {
        current.notice = *lastError;
        if (tracked) current.origin = *lastError;
        return current;
    }
    if (!tracked) return current;
    // Byte for byte: a notice that merely looks the same came from elsewhere.
    if (current.origin && current.notice && *current.notice == *current.origin) current.notice.reset();
    // If the origin were kept, an equal text set later by someone else would be cleared by the
    // next call without an error.
    current.origin.reset();
    return current;
}

} // namespace nimbra::PresentationPolicy

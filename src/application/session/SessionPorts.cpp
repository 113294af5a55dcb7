/*
 * Converts the session enums to and from their raw strings and decides whether a capture may
 * start. The rawValue switches hold the spellings, and parsing searches a table of cases by
 * comparing their rawValue, so the two directions share one set of strings. A new enumerator
 * therefore needs both a switch case and a table entry. The readiness checks combine the
 * transcription state with a test of each source.
 */
#include "application/session/SessionPorts.hpp"

#include <algorithm>

#include "application/session/CoordinatorOperation.hpp"

namespace nimbra {

namespace {

template <class E, std::size_t N>
std::optional<E> fromRawIn(const std::array<E, N>& cases, std::string_view raw) noexcept {
    // Linear search: "running" fails against preparing, then matches the second entry of
    // allSourceHealths.
    for (E value : cases) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

// An enumerator left out here would still convert to its string but would not parse back.
constexpr std::array allReadinessStates{
    ReadinessState::ready,       ReadinessState::permissionRequired,   ReadinessState::permissionDenied,
    ReadinessState::assetsRequired, ReadinessState::unavailable,       ReadinessState::permissionRestricted,
    ReadinessState::authorizationAtStart,
};

constexpr std::array allSourceHealths{SourceHealth::preparing, SourceHealth::running, SourceHealth::unavailable,
                                      SourceHealth::stopped};

constexpr std::array allCoordinatorOperations{CoordinatorOperation::idle, CoordinatorOperation::preparing,
                                              CoordinatorOperation::pausing, CoordinatorOperation::resuming,
                                              CoordinatorOperation::stopping};

} // namespace

std::string RepositoryError::description() const {
    // No user text of its own: the coordinator shows its generic failure text.
    switch (code_) {
    case Code::sessionNotFound: return "sessionNotFound";
    case Code::duplicateSession: return "duplicateSession";
    case Code::invalidCheckpoint: return "invalidCheckpoint";
    case Code::unsupportedSchema: return "unsupportedSchema";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // about a case that was forgotten.
    return {};
}

// The views point at string literals, so they stay valid for the whole program.
std::string_view rawValue(ReadinessState state) noexcept {
    switch (state) {
    case ReadinessState::ready: return "ready";
    case ReadinessState::permissionRequired: return "permissionRequired";
    case ReadinessState::permissionDenied: return "permissionDenied";
    case ReadinessState::assetsRequired: return "assetsRequired";
    case ReadinessState::unavailable: return "unavailable";
    case ReadinessState::permissionRestricted: return "permissionRestricted";
    case ReadinessState::authorizationAtStart: return "authorizationAtStart";
    }
    return {};
}

std::optional<ReadinessState> readinessStateFromRaw(std::string_view raw) noexcept {
    return fromRawIn(allReadinessStates, raw);
}

std::string_view rawValue(SourceHealth health) noexcept {
    switch (health) {
    case SourceHealth::preparing: return "preparing";
    case SourceHealth::running: return "running";
    case SourceHealth::unavailable: return "unavailable";
    case SourceHealth::stopped: return "stopped";
    }
    return {};
}

std::optional<SourceHealth> sourceHealthFromRaw(std::string_view raw) noexcept {
    return fromRawIn(allSourceHealths, raw);
}

std::string_view rawValue(CoordinatorOperation operation) noexcept {
    switch (operation) {
    case CoordinatorOperation::idle: return "idle";
    case CoordinatorOperation::preparing: return "preparing";
    case CoordinatorOperation::pausing: return "pausing";
    case CoordinatorOperation::resuming: return "resuming";
    case CoordinatorOperation::stopping: return "stopping";
    }
    return {};
}

// An unknown string gives nothing rather than idle, so the caller has to choose any fallback.
std::optional<CoordinatorOperation> coordinatorOperationFromRaw(std::string_view raw) noexcept {
    return fromRawIn(allCoordinatorOperations, raw);
}

// With authorizationAtStart, systemAudio passes but a microphone is refused.
bool SourceReadiness::canAttemptStart() const noexcept {
    return state == ReadinessState::ready ||
           (state == ReadinessState::authorizationAtStart && source == AudioSourceKind::systemAudio);
}

bool CaptureReadiness::isReady() const noexcept {
    // The empty check is needed because all_of is true for an empty range, which would report a
    // configuration without sources as ready.
    return transcription == ReadinessState::ready && !sources.empty() &&
           std::all_of(sources.begin(), sources.end(), [](const SourceReadiness& s) { return s.state == ReadinessState::ready; });
}

// Looser than isReady for sources only: a ready microphone plus systemAudio in
// authorizationAtStart passes here but fails isReady. Transcription still has to be exactly ready.
bool CaptureReadiness::canAttemptStart() const noexcept {
    return transcription == ReadinessState::ready && !sources.empty() &&
           std::all_of(sources.begin(), sources.end(), [](const SourceReadiness& s) { return s.canAttemptStart(); });
}

} // namespace nimbra

#pragma once

// The names of the managed model profiles and rollout profiles, as the
// bundle keys and the local stack's `local-services.json` spell them, in
// the order of the app's enumerations (`ManagedInteractiveAssistantProfile`,
// `ManagedNativeOptimizationProfile`, which index these). They live here so
// that the app and the local service stack, which shares nothing with the
// app above this module, read one list: a profile the stack accepts is one
// the app knows.
//
//     if (!ManagedProfileNames::knows(ManagedProfileNames::rollouts, name)) refuse(...);
//
// Thread-safety: constants.

#include <algorithm>
#include <array>
#include <string_view>

namespace nimbra::ManagedProfileNames {

inline constexpr std::array<std::string_view, 3> models{
    "cerebras-ocr-v1",
    "claude-sonnet-ocr-v1",
    "claude-sonnet-ocr-v2",
};

// Oldest first: each rollout carries every optimisation of the ones before.
inline constexpr std::array<std::string_view, 12> rollouts{
    "recording-reliability-v1", "screen-context-v1", "transcript-flow-v1", "latency-flow-v1",
    "latency-flow-v2",          "latency-flow-v3",   "latency-flow-v4",    "latency-flow-v5",
    "latency-flow-v6",          "latency-flow-v7",   "latency-flow-v8",    "latency-flow-v9",
};

template <std::size_t N>
constexpr bool knows(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace nimbra::ManagedProfileNames

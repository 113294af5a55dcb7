#pragma once

// Whether this process runs on the local service stack, and where the user
// changes its assistant: the stack's settings file beside the app's own
// settings, and its log beside the stack's authority.
//
//     queries.localServices = installedAssistantLocalServices();
//
// Thread-safety: reads the process's installed transport and environment;
// callable from any thread.

#include <filesystem>
#include <optional>

#include "adapters/http/LocalServiceTrust.hpp"
#include "appcore/assistant/AssistantRequestCardPolicy.hpp"

namespace nimbra {

// The same rule over given values: none without a local transport or a
// settings folder.
std::optional<AssistantRequestCardPolicy::LocalServiceFiles>
assistantLocalServicesFor(const std::optional<http::LocalServiceTrust>& trust,
                          const std::optional<std::filesystem::path>& appSettingsFile);

std::optional<AssistantRequestCardPolicy::LocalServiceFiles> installedAssistantLocalServices();

} // namespace nimbra

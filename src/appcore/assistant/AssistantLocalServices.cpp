/*
 * Derives where the local service stack keeps its settings and log from the folders of two other
 * files, without checking that anything exists there.
 */
#include "appcore/assistant/AssistantLocalServices.hpp"

#include "adapters/settings/SettingsFile.hpp"

namespace nimbra {

std::optional<AssistantRequestCardPolicy::LocalServiceFiles>
assistantLocalServicesFor(const std::optional<http::LocalServiceTrust>& trust,
                          const std::optional<std::filesystem::path>& appSettingsFile) {
    if (!trust || !appSettingsFile) return std::nullopt;
    // With an authority at /a/ca.pem and app settings at /b/app.json, the results are
    // /b/local-services.json and /a/local-services.log.
    const std::filesystem::path authority(trust->certificateAuthorityFile);
    return AssistantRequestCardPolicy::LocalServiceFiles{
        (appSettingsFile->parent_path() / "local-services.json").string(),
        (authority.parent_path() / "local-services.log").string()};
}

std::optional<AssistantRequestCardPolicy::LocalServiceFiles> installedAssistantLocalServices() {
    return assistantLocalServicesFor(http::installedLocalServiceTrust(), SettingsFile::defaultPath());
}

} // namespace nimbra

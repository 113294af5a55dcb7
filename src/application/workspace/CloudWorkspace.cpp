/*
 * Converts collections to their names and back, with one switch holding the spellings for both
 * directions.
 */
#include "application/workspace/CloudWorkspace.hpp"

namespace nimbra {

std::string_view rawValue(CloudWorkspaceCollection collection) noexcept {
    switch (collection) {
    case CloudWorkspaceCollection::sessions: return "sessions";
    case CloudWorkspaceCollection::requests: return "requests";
    case CloudWorkspaceCollection::modes: return "modes";
    case CloudWorkspaceCollection::preferences: return "preferences";
    }
    return "sessions";
}

std::optional<CloudWorkspaceCollection> cloudWorkspaceCollectionFromRaw(std::string_view raw) noexcept {
    // A collection left out of this array would still have a name but could not be parsed back
    // from it.
    for (CloudWorkspaceCollection collection : allCloudWorkspaceCollectionCases) {
        if (rawValue(collection) == raw) return collection;
    }
    return std::nullopt;
}

} // namespace nimbra

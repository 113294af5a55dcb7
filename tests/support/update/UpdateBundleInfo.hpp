/*
 * Builds a bundle's settings as one JSON object in a single pass. The caller supplies the feed
 * address, the public key and the versions, while two checks are fixed to true and five behaviours
 * to false.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appcore/update/SoftwareUpdateConfiguration.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::testing {

// A release build's update settings: a signed feed checked before
// extraction, and every automatic behaviour off, so a test decides when a
// check happens.
inline json::Object updateBundleInfo(const std::string& feedURL, const std::string& publicKey,
                                     const std::string& version,
                                     const std::optional<std::string>& shortVersion = std::nullopt) {
    json::Object info;
    info.add(std::string(SoftwareUpdateConfiguration::feedURLKey), feedURL)
        .add(std::string(SoftwareUpdateConfiguration::publicKeyKey), publicKey)
        .add("CFBundleVersion", version);
    // Without a short version the key is absent, not present with empty text, so a reader can tell
    // the two apart.
    if (shortVersion) info.add("CFBundleShortVersionString", *shortVersion);
    info.add(std::string(SoftwareUpdateConfiguration::requireSignedFeedKey), true)
        .add(std::string(SoftwareUpdateConfiguration::verifyBeforeExtractionKey), true);
    for (const std::string_view off :
         {SoftwareUpdateConfiguration::automaticallyUpdateKey, SoftwareUpdateConfiguration::allowAutomaticUpdatesKey,
          SoftwareUpdateConfiguration::automaticChecksKey, SoftwareUpdateConfiguration::sendProfileKey,
          SoftwareUpdateConfiguration::showReleaseNotesKey}) {
        // Each switch is written as an explicit false, so the result does not rest on what a
        // reader assumes for a missing key.
        info.add(std::string(off), false);
    }
    return info;
}

} // namespace nimbra::testing

#pragma once

// The locked-down update settings of this build, read once from the bundle's
// `Info.json`, and the judge of every download the update feed offers.
//
//     auto configuration = SoftwareUpdateConfiguration::from(readBundleInfo());
//     if (configuration && configuration->accepts(item.version, item.download, item.length)) …
//
// A build whose bundle lacks any key, holds a value of another type, or any
// value other than the required one has no configuration at all: it never
// checks for updates. The key names are listed in the README ("Software
// update keys").
//
// Plain value type; thread-safety as for any value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/URL.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {

struct SoftwareUpdateConfiguration {
    // The bundle keys.
    static constexpr std::string_view feedURLKey = "NimbraUpdateFeedURL";
    static constexpr std::string_view publicKeyKey = "NimbraUpdatePublicKey";
    static constexpr std::string_view buildKey = "CFBundleVersion";
    static constexpr std::string_view requireSignedFeedKey = "NimbraUpdateRequireSignedFeed";
    static constexpr std::string_view verifyBeforeExtractionKey = "NimbraUpdateVerifyBeforeExtraction";
    static constexpr std::string_view automaticallyUpdateKey = "NimbraUpdateAutomatically";
    static constexpr std::string_view allowAutomaticUpdatesKey = "NimbraUpdateAllowAutomatic";
    static constexpr std::string_view automaticChecksKey = "NimbraUpdateAutomaticChecks";
    static constexpr std::string_view sendProfileKey = "NimbraUpdateSendSystemProfile";
    static constexpr std::string_view showReleaseNotesKey = "NimbraUpdateShowReleaseNotes";
    // The one path a feed may have.
    static constexpr std::string_view feedPath = "/updates/stable/appcast.xml";
    // The largest download accepted: 2 GiB.
    static constexpr std::uint64_t maximumDownloadLength = 2'147'483'648ULL;

    URL feedURL;
    // Base64 text of the 32-byte Ed25519 key, exactly as the bundle holds it.
    std::string publicKey;
    std::uint64_t installedBuild = 0;

    bool operator==(const SoftwareUpdateConfiguration&) const = default;

    // The configuration of `info`, or none when any rule fails.
    static std::optional<SoftwareUpdateConfiguration> from(const json::Object& info);

    // Whether an offered build, download address and size may be taken.
    bool accepts(std::string_view version, const std::optional<URL>& download, std::uint64_t length) const;
};

// Decimal digits after at most one "+" (a "-" only before zero), fitting
// 64 bits unsigned; none otherwise.
std::optional<std::uint64_t> parseUpdateBuildNumber(std::string_view text);

} // namespace nimbra

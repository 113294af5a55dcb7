#pragma once

// Reads the update feed: an RSS document whose `item` elements describe
// builds with elements of the feed's own prefix ("nimbra:"), compared as
// written (no namespace processing). A document with a document type
// declaration (and so any entity) is refused outright.
//
//     std::optional<std::vector<UpdateFeedItem>> items = readUpdateFeed(bytes, installedBuild);
//     std::optional<UpdateFeedOffer> newest = newestUpdateOffer(bytes);
//
// Thread-safety: reentrant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/update/UpdateEngineTypes.hpp"

namespace nimbra {

// The element names of the feed.
namespace UpdateFeedNames {
inline constexpr std::string_view version = "nimbra:version";
inline constexpr std::string_view shortVersion = "nimbra:shortVersionString";
inline constexpr std::string_view channel = "nimbra:channel";
inline constexpr std::string_view minimumUpdateVersion = "nimbra:minimumUpdateVersion";
inline constexpr std::string_view informationalUpdate = "nimbra:informationalUpdate";
inline constexpr std::string_view installationType = "nimbra:installationType";
inline constexpr std::string_view signature = "nimbra:edSignature";
inline constexpr std::string_view deltaFrom = "nimbra:deltaFrom";
} // namespace UpdateFeedNames

// A build the launch prompt may offer: the displayed version and the build.
struct UpdateFeedOffer {
    std::string version;
    std::uint64_t build = 0;
    bool operator==(const UpdateFeedOffer&) const = default;
};

// A build number as the feed writes it: decimal digits after at most one
// "+", fitting 64 bits unsigned; none otherwise.
std::optional<std::uint64_t> parseFeedBuildNumber(std::string_view text);

// Every item with an enclosure, in document order; none for a document that
// does not parse or declares a document type. `installedBuild` decides the
// minimum-update-version rule. The items are not yet trusted: the caller has
// checked the feed's signature before calling (and marks the items so).
std::optional<std::vector<UpdateFeedItem>> readUpdateFeed(std::string_view bytes, std::uint64_t installedBuild);

// The item with the greatest build (the first of equals); items without a
// build, or with build 0, are skipped; an item without a short version
// shows its build. None when nothing is usable or the document is refused.
std::optional<UpdateFeedOffer> newestUpdateOffer(std::string_view bytes);

} // namespace nimbra

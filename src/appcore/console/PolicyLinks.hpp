#pragma once

// The maker's privacy and terms pages, linked from the sign-in entry and the
// settings page. Their origin comes from one key of the bundle's
// `Info.json`, "NimbraPolicyOrigin" (say "https://nimbra.example"); the
// pages are its "/privacy" and "/terms". Only a plain `https` origin is
// taken (no user, path beyond "/", query or fragment); without one the
// links are hidden rather than pointed anywhere else.
//
//     const std::optional<PolicyLinks> links = PolicyLinks::fromBundle(readBundleInfo());
//     if (links) openInBrowser(links->privacy);
//
// Thread-safety: a value.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json/Json.hpp"

namespace nimbra {

struct PolicyLinks {
    static constexpr std::string_view bundleKey = "NimbraPolicyOrigin";

    std::string privacy;
    std::string terms;

    // None unless `origin` is an https origin.
    static std::optional<PolicyLinks> fromOrigin(std::string_view origin);
    static std::optional<PolicyLinks> fromBundle(const json::Object& info);
    bool operator==(const PolicyLinks&) const = default;
};

} // namespace nimbra

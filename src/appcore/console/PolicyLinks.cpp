/*
 * Turns the bundle's configured origin into two page links, or into nothing when the key is
 * missing or the origin fails a check.
 */
#include "appcore/console/PolicyLinks.hpp"

#include "adapters/account/BundleConfiguration.hpp"
#include "foundation/URL.hpp"

namespace nimbra {

std::optional<PolicyLinks> PolicyLinks::fromOrigin(std::string_view origin) {
    const std::optional<URL> url = URL::parse(origin);
    if (!url || url->scheme() != "https") return std::nullopt;
    const std::optional<std::string> host = url->host();
    if (!host || host->empty() || url->user() || url->password() || url->query() || url->fragment())
        return std::nullopt;
    const std::string path = url->path();
    if (!path.empty() && path != "/") return std::nullopt;
    std::string base = url->string();
    // An origin written with its closing slash would otherwise give "//privacy"; dropping the
    // slash makes both spellings yield equal links.
    if (!base.empty() && base.back() == '/') base.pop_back();
    return PolicyLinks{.privacy = base + "/privacy", .terms = base + "/terms"};
}

std::optional<PolicyLinks> PolicyLinks::fromBundle(const json::Object& info) {
    const std::optional<std::string> origin = bundleString(info, bundleKey);
    if (!origin) return std::nullopt;
    return fromOrigin(*origin);
}

} // namespace nimbra

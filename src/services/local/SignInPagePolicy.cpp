#include "services/local/SignInPagePolicy.hpp"

#include <string>

namespace nimbra::services::SignInPagePolicy {

namespace {

bool pageTextEqualsFolded(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The browser's own navigations: typed or opened by another program
// ("none"), or from the page itself. Anything else another site started.
bool userInitiated(std::string_view fetchSite) noexcept {
    return fetchSite.empty() || pageTextEqualsFolded(fetchSite, "none") || pageTextEqualsFolded(fetchSite, "same-origin");
}

// "127.0.0.1:<port>" or "localhost:<port>" (the port may be left out only
// when it is HTTP's own): a page reached under another name is another
// site's, whatever address that name resolves to.
bool servedHost(std::string_view host, std::uint16_t port) noexcept {
    const std::size_t colon = host.rfind(':');
    const std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
    const std::string_view portText = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
    if (name != "127.0.0.1" && !pageTextEqualsFolded(name, "localhost")) return false;
    if (colon == std::string_view::npos) return port == 80;
    return portText == std::to_string(port);
}

} // namespace

bool issuesCode(std::string_view host, std::string_view fetchSite, std::uint16_t port) noexcept {
    try {
        return userInitiated(fetchSite) && servedHost(host, port);
    } catch (...) {
        return false; // std::to_string could only fail for want of memory
    }
}

} // namespace nimbra::services::SignInPagePolicy

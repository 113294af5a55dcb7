#pragma once

// Which requests the local sign-in page answers with a sign-in code. Any
// page open in the owner's browser can send the browser to 127.0.0.1, and a
// page on a name that resolves to 127.0.0.1 even reads the answer; each code
// issued pushes the oldest pending one out (only the newest few redeem), so
// a loop of such requests would keep the owner from ever signing in. A code
// goes only to a request the browser marks as the user's own (no
// Sec-Fetch-Site, "none", or "same-origin") and that names the page by a
// loopback name it serves on its own port.
//
//     if (!SignInPagePolicy::issuesCode(host, fetchSite, port)) return refusal;
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string_view>

namespace nimbra::services::SignInPagePolicy {

// The page's answer to a request it does not issue a code for (403).
inline constexpr std::string_view refusalText =
    "This sign-in request did not come from Nimbra, so it was not answered. Start signing in from Nimbra.\n";

// Whether an authorize request with this `Host` and `Sec-Fetch-Site` (empty
// when the request has none) is given a code by the page on `port`.
bool issuesCode(std::string_view host, std::string_view fetchSite, std::uint16_t port) noexcept;

} // namespace nimbra::services::SignInPagePolicy

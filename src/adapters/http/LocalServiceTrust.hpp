#pragma once

// The local service stack's transport: the per-user certificate authority
// its loopback servers present, and where the services' names connect (their
// configured addresses use port 443, which the stack cannot bind). A build
// made to run on the stack names both in its bundle under "NimbraLocalServices":
//
//     {"certificateAuthorityFile": "/home/u/.local/share/nimbra/local/ca.pem",
//      "connectTo": ["localhost:443:127.0.0.1:47443", "127.0.0.1:443:127.0.0.1:47444"],
//      "authorizePage": "http://127.0.0.1:47480/oauth2/authorize"}
//
// The authority is trusted, and the connect-to entries used, only for a
// request whose URL names a loopback host (localhost, 127.0.0.0/8, ::1):
// a request to any other host keeps the system's trust, whatever the bundle
// says. A bundle without the key changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/Json.hpp"

typedef void CURL; // as <curl/curl.h> declares it; the header stays out of here

namespace nimbra::http {

struct LocalServiceTrust {
    std::string certificateAuthorityFile;
    // "HOST:443:ADDRESS:PORT", each HOST and ADDRESS a loopback one.
    std::vector<std::string> connectTo{};
    // The sign-in page the browser is sent to instead of the identity
    // provider's "…/oauth2/authorize": plain HTTP on a loopback address, so
    // the user's browser needs no trust of its own. Empty: the provider's.
    std::string authorizePage{};

    bool operator==(const LocalServiceTrust&) const = default;
};

namespace LocalServiceTrustPolicy {

inline constexpr std::string_view bundleKey = "NimbraLocalServices";

// foundation's `isLoopbackHost`: localhost, 127.0.0.0/8 or ::1. The local
// assistant relay sends its upstream request by the same rule.
bool isLoopbackHost(std::string_view host);

// The host of an absolute URL, as libcurl reads it for certificate checks;
// none when it has none.
std::optional<std::string> hostOf(std::string_view url);

// The bundle's local-service transport; none when the key is absent, when
// it is not an object, when the authority file is not an absolute path, when
// any connect-to entry maps or leads off loopback, or when the authorize page
// is not plain HTTP on a loopback address.
std::optional<LocalServiceTrust> fromBundle(const json::Object& info);

} // namespace LocalServiceTrustPolicy

// The process's local-service transport, set once at start (none: the
// default, nothing changes).
void installLocalServiceTrust(std::optional<LocalServiceTrust> trust);
std::optional<LocalServiceTrust> installedLocalServiceTrust();

// Sets the authority and the connect-to entries on `easy` when `url` names
// a loopback host and a transport is installed; otherwise leaves `easy`
// alone. Whether or not one is installed, a request to a loopback host never
// goes through a proxy (the session's https_proxy, all_proxy), and any other
// request follows the session's proxy settings. Every client of the app
// calls this after the URL is set and before a testing seam, which wins.
void applyLocalServiceTrust(CURL* easy, std::string_view url);

} // namespace nimbra::http

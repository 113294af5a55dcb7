#pragma once

// The browser step of a sign-in on the local service stack. The stack's
// identity provider answers HTTPS on a loopback port only the app is told
// about, under an authority only the app trusts; the user's browser is sent
// to the stack's plain-HTTP sign-in page on loopback instead, which needs no
// certificate at all. Everything else of the sign-in (the callback, the
// token exchange over HTTPS) is unchanged.
//
//     browser = withLocalServiceSignInPage(std::move(browser), "https://127.0.0.1",
//                                          "http://127.0.0.1:47480/oauth2/authorize");

#include <memory>
#include <optional>
#include <string>

#include "application/account/AccountServicePorts.hpp"

namespace nimbra {

// The authorize URL the browser opens: `url` with its origin and path
// replaced by `page` when it is `origin`'s "/oauth2/authorize" and `origin`
// names a loopback host; none otherwise (the URL is then opened as it is).
std::optional<std::string> localServiceAuthorizeURL(const std::string& url, const std::string& origin,
                                                    const std::string& page);

// `browser`, opening the page above for the identity provider at `origin`.
std::shared_ptr<AccountWebAuthenticating> withLocalServiceSignInPage(std::shared_ptr<AccountWebAuthenticating> browser,
                                                                     std::string origin, std::string page);

} // namespace nimbra

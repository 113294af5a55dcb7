/*
 * Wraps another browser step and swaps the address it opens when the sign-in targets a loopback
 * identity provider. The rewriting itself is a pure text function; the wrapper passes the callback
 * URL, the cancellation and `cancel` through unchanged.
 */
#include "adapters/account/LocalServiceSignInPage.hpp"

#include <utility>

#include "adapters/http/LocalServiceTrust.hpp"

namespace nimbra {
namespace {

class LocalServiceSignInPage final : public AccountWebAuthenticating {
public:
    LocalServiceSignInPage(std::shared_ptr<AccountWebAuthenticating> browser, std::string origin, std::string page)
        : browser_(std::move(browser)), origin_(std::move(origin)), page_(std::move(page)) {}

    boost::asio::awaitable<std::string> authenticate(URL url, URL callbackURL, CancellationToken cancellation) override {
        // If the rewrite does not apply, or its result does not parse, the original URL is opened.
        if (auto rewritten = localServiceAuthorizeURL(url.string(), origin_, page_)) {
            if (auto parsed = URL::parse(*rewritten)) url = std::move(*parsed);
        }
        co_return co_await browser_->authenticate(std::move(url), std::move(callbackURL), std::move(cancellation));
    }

    void cancel() override { browser_->cancel(); }

private:
    const std::shared_ptr<AccountWebAuthenticating> browser_;
    const std::string origin_;
    const std::string page_;
};

} // namespace

std::optional<std::string> localServiceAuthorizeURL(const std::string& url, const std::string& origin,
                                                    const std::string& page) {
    const auto host = http::LocalServiceTrustPolicy::hostOf(origin);
    // An origin without a readable loopback host, or an empty page, turns the rewriting off.
    if (!host || !http::LocalServiceTrustPolicy::isLoopbackHost(*host) || page.empty()) return std::nullopt;
    // Trailing slashes are dropped so that an origin written with or without one gives the same
    // prefix, without a double slash.
    std::string prefix = origin;
    while (prefix.ends_with('/')) prefix.pop_back();
    prefix += "/oauth2/authorize";
    if (!url.starts_with(prefix)) return std::nullopt;
    const std::string rest = url.substr(prefix.size());
    // Only a query may follow the path: "/oauth2/authorize?state=a" goes on with the rest
    // "?state=a", while "/oauth2/authorizer" leaves "r" and is not rewritten. An empty rest gives
    // the bare page.
    if (!rest.empty() && rest.front() != '?') return std::nullopt;
    return page + rest;
}

std::shared_ptr<AccountWebAuthenticating> withLocalServiceSignInPage(std::shared_ptr<AccountWebAuthenticating> browser,
                                                                     std::string origin, std::string page) {
    return std::make_shared<LocalServiceSignInPage>(std::move(browser), std::move(origin), std::move(page));
}

} // namespace nimbra

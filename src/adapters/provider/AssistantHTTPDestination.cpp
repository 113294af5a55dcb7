/*
 * Decides whether a request may go to the assistant's provider. A destination is tied to one URL,
 * and validate holds a request's URL, method, timeout, body size and headers against it, stopping
 * at the first breach. Each breach throws the same failure code, so the caller can't tell which
 * rule was broken.
 */
#include "adapters/provider/OpenAIHTTPTransport.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "adapters/http/CurlExchange.hpp"
#include "application/context/AssistantPortTypes.hpp"

namespace nimbra {
namespace {

// RFC 9110 token characters.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The token rule keeps colons, spaces and control characters out of names. An empty value passes,
// an empty name doesn't.
bool isSendableHeader(const AssistantHTTPHeader& header, std::size_t maximumValueBytes) {
    if (header.name.empty() || header.name.size() > AssistantHTTPDestination::maximumHeaderNameBytes) return false;
    if (!std::all_of(header.name.begin(), header.name.end(), isTokenCharacter)) return false;
    if (header.value.size() > maximumValueBytes) return false;
    // A CR, LF or NUL would let a value forge further header lines.
    return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

} // namespace

namespace OpenAIDestination {

const URL& url() {
    // Parsed on the first call and kept; the dereference relies on the constant address being a
    // valid URL.
    static const URL parsed = *URL::parse(address);
    return parsed;
}

} // namespace OpenAIDestination

std::optional<std::string> AssistantHTTPRequest::header(std::string_view name) const {
    // The first match wins when a name is repeated. A header present with an empty value gives an
    // empty string, not nullopt.
    for (const auto& field : headers) {
        if (http::headerNamesEqual(field.name, name)) return field.value;
    }
    return std::nullopt;
}

AssistantHTTPDestination AssistantHTTPDestination::openAI() {
    return AssistantHTTPDestination{OpenAIDestination::url(), 2'048, false};
}

AssistantHTTPDestination AssistantHTTPDestination::managed(URL endpoint) {
    return AssistantHTTPDestination{std::move(endpoint), 8'192, true};
}

#if defined(NIMBRA_TESTING_SEAMS)
AssistantHTTPDestination AssistantHTTPDestination::openAIForTesting(URL loopbackURL) {
    const auto host = loopbackURL.host();
    if (loopbackURL.scheme() != "https" || !host || (*host != "localhost" && *host != "127.0.0.1")) {
        throw std::invalid_argument("the provider's destination moves only to a loopback https server");
    }
    return AssistantHTTPDestination{std::move(loopbackURL), 2'048, false};
}
#endif

bool AssistantHTTPDestination::accepts(const std::optional<URL>& candidate) const {
    return candidate && *candidate == url;
}

void AssistantHTTPDestination::validate(const AssistantHTTPRequest& request) const {
    const auto refuse = [] { throw AssistantProviderFailure(AssistantFailureCode::invalidContext); };
    if (!accepts(request.url)) refuse();
    if (request.method != "POST") refuse();
    const double timeout = request.timeoutInterval;
    // NaN compares false with both bounds and would slip through them, hence the isfinite test
    // first.
    if (!std::isfinite(timeout) || timeout < minimumTimeoutInterval || timeout > maximumTimeoutInterval) refuse();
    // A missing body passes, and so does one of exactly the maximum size.
    if (request.body && request.body->size() > maximumBodyBytes) refuse();
    if (request.headers.size() > maximumHeaderFields) refuse();
    for (const auto& header : request.headers) {
        if (!isSendableHeader(header, maximumHeaderBytes)) refuse();
    }
}

} // namespace nimbra

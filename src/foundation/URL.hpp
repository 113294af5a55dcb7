#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra {

// One name/value pair of a URL query. `value` is absent for an item written
// without "=" ("?flag"), and empty (but present) for "?flag=".
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const URLQueryItem&) const = default;
};

// An absolute URL (RFC 3986: a scheme, then the rest), kept exactly as written.
//
//     auto base = URL::parse("https://auth.example.com");
//     URL authorize = base->appendingPathComponent("oauth2/authorize")
//                         .replacingQueryItems({{"scope", "openid email"}});
//     // "https://auth.example.com/oauth2/authorize?scope=openid%20email"
//
// Accessors that say "decoded" return percent-decoded bytes (which need not be
// valid UTF-8: "%FF" decodes to one 0xFF byte); the `percentEncoded…` ones
// return the text as it stands in the URL. Two URLs are
// equal when their texts are equal: no case folding, no normalisation.
//
// Plain value type (one string); thread-safety as for std::string.
class URL {
public:
    // An absolute URL, or nullopt: no scheme, characters a URL may not hold
    // (spaces, non-ASCII, a bad percent escape), or a port above 65535.
    static std::optional<URL> parse(std::string_view text);

    // The whole URL as written.
    const std::string& string() const noexcept { return text_; }

    // The scheme as written (not lower-cased), without ":".
    std::string scheme() const;
    // Decoded user and password of the authority; nullopt when absent.
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    // Decoded host; nullopt without an authority, "" for "file:///x". An IPv6
    // literal is returned without its brackets.
    std::optional<std::string> host() const;
    // The port number; nullopt when absent or written empty ("https://h:/").
    std::optional<std::uint16_t> port() const;
    // Decoded path ("" when the URL has none).
    std::string path() const;
    std::string percentEncodedPath() const;
    // Decoded query, without "?"; nullopt when there is no "?" at all.
    std::optional<std::string> query() const;
    std::optional<std::string> percentEncodedQuery() const;
    // Decoded fragment, without "#"; nullopt when there is no "#" at all.
    std::optional<std::string> fragment() const;

    // The query's items in order, names and values decoded. "+" stays "+":
    // it means a space only in form bodies, not in URLs. No query, or an
    // empty one, gives no items.
    std::vector<URLQueryItem> queryItems() const;

    // This URL with `component` added to its path, exactly one "/" between the
    // two. A "/" inside `component` separates segments; every other character
    // a path segment may not hold is percent-encoded ("a b" → "a%20b",
    // "?" → "%3F"). Query and fragment are kept.
    URL appendingPathComponent(std::string_view component) const;

    // This URL with its query replaced by `items`, in order (no query when
    // `items` is empty). Names and values are percent-encoded wherever a query
    // item needs it: a space becomes "%20", and "&", "=", "+", "#" and "%" are
    // always escaped.
    URL replacingQueryItems(std::span<const URLQueryItem> items) const;
    URL replacingQueryItems(std::initializer_list<URLQueryItem> items) const {
        return replacingQueryItems(std::span<const URLQueryItem>(items.begin(), items.size()));
    }

    bool operator==(const URL&) const = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}

    std::string text_; // always a valid absolute URL
};

// Whether `host` names this computer: localhost (any case; a final dot would
// leave it to the resolver), an IPv4 address in 127.0.0.0/8 written as four
// decimal numbers, or ::1 (bracketed or not). Every client of ours sends a
// request to such a host straight, never through the session's proxy.
bool isLoopbackHost(std::string_view host);

} // namespace nimbra

template <>
struct std::hash<nimbra::URL> {
    std::size_t operator()(const nimbra::URL& u) const noexcept { return std::hash<std::string>{}(u.string()); }
};

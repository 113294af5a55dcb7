#include "foundation/URL.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <stdexcept>

namespace nimbra {
namespace {

namespace urls = boost::urls;

// Characters left as they are inside a query item's name or value. Every
// other sub-delimiter is escaped: "&" and "=" split items, "+" reads as a
// space on many servers, ";" splits items on some.
constexpr urls::grammar::lut_chars queryItemChars = urls::unreserved_chars + "!$'()*,:@/?";

// A path segment may hold pchars, but not "/" (which would start a new one).
constexpr urls::grammar::lut_chars segmentChars = urls::pchars;

// Every text held by a nimbra::URL has parsed once already; parsing again is
// cheap and keeps Boost.URL out of the header.
urls::url_view view(const std::string& text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) throw std::logic_error("nimbra::URL holds an unparsable URL");
    return *parsed;
}

std::string encodedQuery(std::span<const URLQueryItem> items) {
    std::string query;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const URLQueryItem& item = items[i];
        // By position, not by what was written: an empty first item is still an item.
        if (i > 0) query += '&';
        query += urls::encode(item.name, queryItemChars);
        if (item.value) {
            query += '=';
            query += urls::encode(*item.value, queryItemChars);
        }
    }
    return query;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    // After an authority the path must be empty or start with "/". Boost.URL
    // 1.81 lets "https://h:https/" through as an empty port and path "https/".
    const auto encodedPath = parsed->encoded_path();
    if (parsed->has_authority() && !encodedPath.empty() && encodedPath.front() != '/') return std::nullopt;
    if (parsed->has_port() && !parsed->port().empty()) {
        // Boost.URL accepts any digit run and wraps the number; refuse what no
        // port can be.
        unsigned value = 0;
        const auto digits = parsed->port();
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    }
    return URL(std::string(text));
}

// Every URL held was parsed as absolute, so its scheme is the text before the
// first ":" (a scheme cannot hold one); asked on every request, so no re-parse.
std::string URL::scheme() const { return text_.substr(0, text_.find(':')); }

std::optional<std::string> URL::user() const {
    const auto v = view(text_);
    if (!v.has_userinfo()) return std::nullopt;
    return std::string(v.user());
}

std::optional<std::string> URL::password() const {
    const auto v = view(text_);
    if (!v.has_password()) return std::nullopt;
    return std::string(v.password());
}

std::optional<std::string> URL::host() const {
    const auto v = view(text_);
    if (!v.has_authority()) return std::nullopt;
    return std::string(v.host_address());
}

std::optional<std::uint16_t> URL::port() const {
    const auto v = view(text_);
    if (!v.has_port() || v.port().empty()) return std::nullopt;
    return v.port_number();
}

std::string URL::path() const { return std::string(view(text_).path()); }

std::string URL::percentEncodedPath() const { return std::string(view(text_).encoded_path()); }

std::optional<std::string> URL::query() const {
    const auto v = view(text_);
    if (!v.has_query()) return std::nullopt;
    return std::string(v.query());
}

std::optional<std::string> URL::percentEncodedQuery() const {
    const auto v = view(text_);
    if (!v.has_query()) return std::nullopt;
    return std::string(v.encoded_query());
}

std::optional<std::string> URL::fragment() const {
    const auto v = view(text_);
    if (!v.has_fragment()) return std::nullopt;
    return std::string(v.fragment());
}

std::vector<URLQueryItem> URL::queryItems() const {
    const auto v = view(text_);
    std::vector<URLQueryItem> items;
    if (!v.has_query() || v.encoded_query().empty()) return items;
    // Default options: "+" is a literal plus, not a space.
    for (const auto& param : v.params(urls::encoding_opts{})) {
        URLQueryItem item{std::string(param.key), std::nullopt};
        if (param.has_value) item.value = std::string(param.value);
        items.push_back(std::move(item));
    }
    return items;
}

URL URL::appendingPathComponent(std::string_view component) const {
    const auto v = view(text_);
    const auto oldPath = v.encoded_path();
    std::string path(oldPath);

    // Encode segment by segment so that the component's own "/" stay
    // separators and everything else a segment may not hold is escaped.
    std::string encoded;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = component.find('/', start);
        const std::string_view segment = component.substr(start, slash - start);
        encoded += urls::encode(urls::string_view(segment.data(), segment.size()), segmentChars);
        if (slash == std::string_view::npos) break;
        encoded += '/';
        start = slash + 1;
    }

    const bool baseEndsWithSlash = !path.empty() && path.back() == '/';
    const bool componentStartsWithSlash = !encoded.empty() && encoded.front() == '/';
    if (baseEndsWithSlash && componentStartsWithSlash) {
        encoded.erase(0, 1);
    } else if (!baseEndsWithSlash && !componentStartsWithSlash && (!path.empty() || v.has_authority())) {
        // With an authority the path must start with "/"; without one, a
        // rootless path ("mailto:a") simply continues after a "/".
        path += '/';
    }
    path += encoded;
    // Without an authority a path starting "//" would read as one; "/." in
    // front keeps it a path.
    if (!v.has_authority() && path.starts_with("//")) path.insert(0, "/.");

    // Splice the new path in place of the old one (Boost.URL 1.81's
    // set_encoded_path writes "/./" for a plain "/").
    const std::size_t pathStart = static_cast<std::size_t>(oldPath.data() - text_.data());
    std::string text = text_.substr(0, pathStart);
    text += path;
    text += std::string_view(text_).substr(pathStart + oldPath.size());
    auto result = URL::parse(text);
    if (!result) throw std::logic_error("appendingPathComponent built an unparsable URL");
    return *std::move(result);
}

URL URL::replacingQueryItems(std::span<const URLQueryItem> items) const {
    urls::url u(view(text_));
    if (items.empty()) {
        u.remove_query();
    } else {
        u.set_encoded_query(encodedQuery(items));
    }
    return URL(std::string(u.buffer()));
}

namespace {

// Four decimal numbers of 0 to 255 joined by dots, the first 127.
bool isLoopbackIPv4(std::string_view text) {
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size() || value > 255) return false;
        if (parts == 0 && value != 127) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

} // namespace

bool isLoopbackHost(std::string_view host) {
    std::string name(host);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "localhost" || name == "::1" || name == "[::1]") return true;
    return isLoopbackIPv4(name);
}

} // namespace nimbra

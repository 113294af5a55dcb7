#include "foundation/URL.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace nimbra {
namespace {

URL url(const char* text) {
    auto parsed = URL::parse(text);
    if (!parsed) throw std::runtime_error(std::string("test URL did not parse: ") + text);
    return *parsed;
}

TEST(URLParse, AcceptsAbsoluteURLsAndKeepsTheirText) {
    for (const char* text : {"https://example.com", "https://example.com/", "nimbra://auth/callback",
                             "mailto:someone@example.com", "file:///tmp/notes.txt", "https://h:65535/",
                             "https://[::1]:8080/v1", "HTTPS://Example.COM/A%20b?q=%2B#x"}) {
        const auto parsed = URL::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->string(), text);
    }
}

TEST(URLParse, RefusesWhatIsNotAnAbsoluteURL) {
    const struct {
        const char* why;
        const char* text;
    } cases[] = {
        {"empty", ""},
        {"no scheme", "example.com/path"},
        {"relative path", "/oauth2/token"},
        {"scheme-relative", "//example.com/"},
        {"space", "https://example.com/a b"},
        {"bad percent escape", "https://example.com/%zz"},
        {"non-ASCII host", "https://ex\xC3\xA4mple.com/"},
        {"port above 65535", "https://example.com:65536/"},
        {"port that wraps to 443", "https://example.com:65979/"},
        {"non-numeric port", "https://example.com:https/"},
        {"letters after the port", "https://example.com:443abc"},
        {"leading white space", " https://example.com"},
        {"line break", "https://example.com/\n"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(URL::parse(c.text).has_value()) << c.why;
    }
}

TEST(URLComponents, SplitsAndDecodesEachPart) {
    using S = std::optional<std::string>;
    const struct {
        const char* text;
        const char* scheme;
        S user, password, host;
        std::optional<std::uint16_t> port;
        const char* path;
        const char* encodedPath;
        S query, encodedQuery, fragment;
    } cases[] = {
        {"https://user:pa%20ss@Example.com:8443/a%20b/c?x=1&y=%2B#frag%21", "https", "user", "pa ss",
         "Example.com", 8443, "/a b/c", "/a%20b/c", "x=1&y=+", "x=1&y=%2B", "frag!"},
        {"nimbra://auth/callback", "nimbra", {}, {}, "auth", {}, "/callback", "/callback", {}, {}, {}},
        {"file:///tmp/x", "file", {}, {}, "", {}, "/tmp/x", "/tmp/x", {}, {}, {}},
        {"https://[::1]:8080/", "https", {}, {}, "::1", 8080, "/", "/", {}, {}, {}},
        {"https://h:/?#", "https", {}, {}, "h", {}, "/", "/", "", "", ""},
        {"HTTPS://h", "HTTPS", {}, {}, "h", {}, "", "", {}, {}, {}},
        {"mailto:a@b.c", "mailto", {}, {}, {}, {}, "a@b.c", "a@b.c", {}, {}, {}},
        {"https://u@h/", "https", "u", {}, "h", {}, "/", "/", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const URL u = url(c.text);
        EXPECT_EQ(u.scheme(), c.scheme);
        EXPECT_EQ(u.user(), c.user);
        EXPECT_EQ(u.password(), c.password);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.port(), c.port);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.percentEncodedPath(), c.encodedPath);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.percentEncodedQuery(), c.encodedQuery);
        EXPECT_EQ(u.fragment(), c.fragment);
    }
}

TEST(URLQueryItems, ReadsItemsInOrderDecoded) {
    using Items = std::vector<URLQueryItem>;
    const struct {
        const char* text;
        Items expected;
    } cases[] = {
        {"x://h", {}},
        {"x://h?", {}},
        {"x://h?a=1&b&c=&d=%20+x", {{"a", "1"}, {"b", std::nullopt}, {"c", ""}, {"d", " +x"}}},
        {"nimbra://auth/callback?state=s&code=a%26b%3Dc&state=t", {{"state", "s"}, {"code", "a&b=c"}, {"state", "t"}}},
        {"x://h?redirect%20uri=1#a=2", {{"redirect uri", "1"}}},
        {"x://h?a=%C3%A9", {{"a", "\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url(c.text).queryItems(), c.expected) << c.text;
    }
}

TEST(URLCompose, AppendsPathComponentsWithOneSlashAndEncoding) {
    const struct {
        const char* base;
        const char* component;
        const char* expected;
    } cases[] = {
        {"https://auth.example.com", "oauth2/authorize", "https://auth.example.com/oauth2/authorize"},
        {"https://auth.example.com/", "oauth2/authorize", "https://auth.example.com/oauth2/authorize"},
        {"https://api.example.com/prod", "v1/workspace", "https://api.example.com/prod/v1/workspace"},
        {"https://api.example.com/prod/", "/v1", "https://api.example.com/prod/v1"},
        {"https://h/v1", "a b", "https://h/v1/a%20b"},
        {"https://h/v1", "x?y#z%", "https://h/v1/x%3Fy%23z%25"},
        {"https://h/v1", "\xC3\xA9", "https://h/v1/%C3%A9"},
        {"https://h/v1?q=1#f", "next", "https://h/v1/next?q=1#f"},
        {"https://h:8443", "", "https://h:8443/"},
        {"https://h/", "", "https://h/"},
        {"mailto:", "a", "mailto:a"},
        {"x:", "//a", "x:/.//a"},
    };
    for (const auto& c : cases) {
        const URL result = url(c.base).appendingPathComponent(c.component);
        EXPECT_EQ(result.string(), c.expected) << c.base << " + " << c.component;
        // The result is itself a URL that parses to the same text.
        EXPECT_EQ(URL::parse(result.string()), result);
    }
    EXPECT_EQ(url("https://h/v1").appendingPathComponent("a b").path(), "/v1/a b");
}

TEST(URLCompose, ReplacesTheQueryWithEncodedItems) {
    const URL base = url("https://auth.example.com/oauth2/authorize?old=1#keep");
    const std::vector<URLQueryItem> items{
        {"response_type", "code"},
        {"redirect_uri", "nimbra://auth/callback"},
        {"scope", "openid email profile"},
        {"tricky", "a+b&c=d#e%f;g"},
        {"flag", std::nullopt},
        {"empty", ""},
    };
    const URL result = base.replacingQueryItems(items);
    EXPECT_EQ(result.string(),
              "https://auth.example.com/oauth2/authorize?response_type=code&redirect_uri=nimbra://auth/callback"
              "&scope=openid%20email%20profile&tricky=a%2Bb%26c%3Dd%23e%25f%3Bg&flag&empty=#keep");
    // Reading the items back gives exactly what was written.
    EXPECT_EQ(result.queryItems(), items);
}

TEST(URLCompose, EncodedItemsRoundTrip) {
    for (const char* value :
         {"", " ", "+", "%", "%20", "&=&=", "#", "?/:@", "\xF0\x9F\x98\x80 \xC3\xA9", "a'b(c)*,!$"}) {
        const URL u = url("x://h").replacingQueryItems({{value, value}});
        ASSERT_EQ(u.queryItems().size(), 1u) << u.string();
        EXPECT_EQ(u.queryItems()[0].name, value) << u.string();
        EXPECT_EQ(u.queryItems()[0].value, value) << u.string();
    }
}

TEST(URLCompose, EmptyItemsKeepTheirPlace) {
    const std::vector<URLQueryItem> items{{"", std::nullopt}, {"a", "1"}, {"", ""}};
    const URL u = url("x://h").replacingQueryItems(items);
    EXPECT_EQ(u.string(), "x://h?&a=1&=");
    EXPECT_EQ(u.queryItems(), items);
}

TEST(URLCompose, NoItemsRemovesTheQuery) {
    const URL u = url("https://h/p?a=1#f").replacingQueryItems({});
    EXPECT_EQ(u.string(), "https://h/p#f");
    EXPECT_EQ(u.query(), std::nullopt);
}

TEST(URLEquality, ComparesTheTextExactly) {
    EXPECT_EQ(url("https://h/a"), url("https://h/a"));
    EXPECT_NE(url("https://h/a"), url("HTTPS://h/a"));
    EXPECT_NE(url("https://h/a"), url("https://h/a/"));
    EXPECT_NE(url("https://h/%41"), url("https://h/A"));
    std::unordered_set<URL> set{url("https://h/a"), url("https://h/a"), url("https://h/b")};
    EXPECT_EQ(set.size(), 2u);
}

} // namespace
} // namespace nimbra

// The local service stack's trust: which hosts count as loopback, which
// bundle entries are taken, and, over real TLS, that the stack's authority is
// used for a loopback name and never for another name that happens to reach
// the same loopback server.

#include "adapters/account/LocalServiceSignInPage.hpp"
#include "adapters/http/LocalServiceTrust.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbra::http::localservicetrusttest {
namespace {

using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCertificateAuthority;

TEST(LocalServiceTrustPolicyTest, LoopbackHostsAreExactlyLocalhostTheLoopbackNetAndIPv6Loopback) {
    const struct {
        const char* host;
        bool loopback;
    } rows[] = {
        {"localhost", true},       {"LocalHost", true},         {"localhost.", false},
        {"127.0.0.1", true},       {"127.255.3.9", true},       {"::1", true},
        {"[::1]", true},           {"localhost.example.com", false}, {"evil-localhost", false},
        {"127.0.0.1.example.com", false}, {"128.0.0.1", false},  {"127.0.0", false},
        {"127.0.0.256", false},    {"0x7f.0.0.1", false},       {"127.0.0.1:443", false},
        {"", false},               {"::2", false},              {"idp.nimbra.test", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LocalServiceTrustPolicy::isLoopbackHost(row.host), row.loopback) << row.host;
    }
}

TEST(LocalServiceTrustPolicyTest, TakesABundleEntryOnlyWhenEveryPartStaysOnLoopback) {
    const struct {
        const char* what;
        const char* info;
        bool taken;
    } rows[] = {
        {"absent", R"({"CFBundleIdentifier":"com.tolvane.Nimbra"})", false},
        {"the stack's entry",
         R"({"NimbraLocalServices":{"certificateAuthorityFile":"/home/u/.local/share/nimbra/local/ca.pem",
             "connectTo":["localhost:443:127.0.0.1:47443","127.0.0.1:443:127.0.0.1:47444"],
             "authorizePage":"http://127.0.0.1:47480/oauth2/authorize"}})",
         true},
        {"an authority alone", R"({"NimbraLocalServices":{"certificateAuthorityFile":"/tmp/ca.pem"}})", true},
        {"a relative authority", R"({"NimbraLocalServices":{"certificateAuthorityFile":"ca.pem"}})", false},
        {"no authority", R"({"NimbraLocalServices":{"connectTo":["localhost:443:127.0.0.1:1"]}})", false},
        {"a name off loopback",
         R"({"NimbraLocalServices":{"certificateAuthorityFile":"/tmp/ca.pem","connectTo":["api.example.com:443:127.0.0.1:1"]}})",
         false},
        {"an address off loopback",
         R"({"NimbraLocalServices":{"certificateAuthorityFile":"/tmp/ca.pem","connectTo":["localhost:443:10.0.0.1:443"]}})",
         false},
        {"a malformed entry",
         R"({"NimbraLocalServices":{"certificateAuthorityFile":"/tmp/ca.pem","connectTo":["localhost:443:127.0.0.1"]}})",
         false},
        {"an HTTPS page",
         R"({"NimbraLocalServices":{"certificateAuthorityFile":"/tmp/ca.pem","authorizePage":"https://127.0.0.1:1/oauth2/authorize"}})",
         false},
        {"a page elsewhere",
         R"({"NimbraLocalServices":{"certificateAuthorityFile":"/tmp/ca.pem","authorizePage":"http://signin.example.com/oauth2/authorize"}})",
         false},
        {"not an object", R"({"NimbraLocalServices":"/tmp/ca.pem"})", false},
    };
    for (const auto& row : rows) {
        // Each row's text is an object at the top level, even in the "not an object" row, where
        // only the value under NimbraLocalServices is a string. The refusal there therefore comes
        // from fromBundle and not from asObject.
        const json::Value info = json::parse(row.info);
        EXPECT_EQ(LocalServiceTrustPolicy::fromBundle(info.asObject()).has_value(), row.taken) << row.what;
    }
}

// Three things must hold before the page replaces the provider's URL: the origin is loopback, the
// URL lies on that origin, and its path is exactly /oauth2/authorize. The query is then carried
// over unchanged, so the first row opens the page followed by ?client_id=a&state=s.
TEST(LocalServiceTrustPolicyTest, TheBrowserGoesToTheLoopbackPageOnlyForTheLoopbackProvidersAuthorize) {
    const std::string page = "http://127.0.0.1:47480/oauth2/authorize";
    const struct {
        const char* what;
        const char* url;
        const char* origin;
        // An empty value means there is no local page for this URL.
        std::optional<std::string> opened;
    } rows[] = {
        {"the local provider", "https://127.0.0.1/oauth2/authorize?client_id=a&state=s", "https://127.0.0.1",
         page + "?client_id=a&state=s"},
        {"an origin with its slash", "https://127.0.0.1/oauth2/authorize?state=s", "https://127.0.0.1/",
         page + "?state=s"},
        {"a hosted provider", "https://signin.example.com/oauth2/authorize?state=s", "https://signin.example.com",
         std::nullopt},
        {"another path", "https://127.0.0.1/oauth2/authorizeX?state=s", "https://127.0.0.1", std::nullopt},
        {"another origin", "https://127.0.0.2/oauth2/authorize?state=s", "https://127.0.0.1", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(localServiceAuthorizeURL(row.url, row.origin, page), row.opened) << row.what;
    }
}

// A server presenting the test authority's certificate, which names both
// "localhost" and "idp.nimbra.test"; the authority stands in for the stack's.
class LocalServiceTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.setHandler([](const RecordedRequest&) { return Reply::text(200, "ok"); });
        // The mapping needs the server's port, which differs from the 443 that the test URLs
        // imply. The installed trust is state shared with applyLocalServiceTrust, which is handed
        // only the handle and the URL.
        installLocalServiceTrust(LocalServiceTrust{
            .certificateAuthorityFile = TestCertificateAuthority::shared().certificateFile().string(),
            .connectTo = {"localhost:443:127.0.0.1:" + std::to_string(server_.port())},
        });
        easy_ = curl_easy_init();
        ASSERT_NE(easy_, nullptr);
        // Without a write callback libcurl prints the body to standard output. The plus sign turns
        // the lambda into a plain function pointer, which the variadic curl_easy_setopt needs, and
        // returning the full byte count tells libcurl that nothing failed.
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
            return size * count;
        });
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 20L);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, so either pointer may still be
        // null here.
        if (connectTo_) curl_slist_free_all(connectTo_);
        if (easy_) curl_easy_cleanup(easy_);
        // Clears the shared trust so that the next test does not inherit a port whose server is
        // gone.
        installLocalServiceTrust(std::nullopt);
    }

    // As the app's clients do: the URL, the local trust, then (here in place
    // of a test build's seam) a way from a non-loopback name to the server.
    CURLcode get(const std::string& url, std::optional<std::string> mappedHost = std::nullopt) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        applyLocalServiceTrust(easy_, url);
        if (mappedHost) {
            if (connectTo_) curl_slist_free_all(connectTo_);
            connectTo_ =
                curl_slist_append(nullptr, (*mappedHost + ":443:127.0.0.1:" + std::to_string(server_.port())).c_str());
            curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connectTo_);
        }
        return curl_easy_perform(easy_);
    }

    LoopbackHttpsServer server_;
    // One handle serves every get call of a test, and libcurl keeps its options between transfers.
    CURL* easy_ = nullptr;
    // Owned here because libcurl does not copy the list, which must outlive the transfer.
    curl_slist* connectTo_ = nullptr;
};

TEST_F(LocalServiceTrustTest, TrustsTheLocalAuthorityForALoopbackName) {
    EXPECT_EQ(get("https://localhost/v1/workspace"), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
}

// The certificate also names this host, so a name mismatch cannot explain the refusal; only the
// unknown authority can. The request count of zero shows that the handshake failed before any HTTP
// request was sent.
TEST_F(LocalServiceTrustTest, RefusesTheLocalAuthorityForAnotherNameOnTheSameServer) {
    EXPECT_EQ(get("https://idp.nimbra.test/oauth2/token", "idp.nimbra.test"), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(server_.requests().size(), 0u);
}

// Since options stay on the handle, applying the trust for the second URL has to undo what the
// first one set. The single recorded request is the first, successful one.
TEST_F(LocalServiceTrustTest, AHandleReusedForAnotherNameKeepsNothingOfTheLocalTrust) {
    ASSERT_EQ(get("https://localhost/v1/workspace"), CURLE_OK);
    EXPECT_EQ(get("https://idp.nimbra.test/oauth2/token", "idp.nimbra.test"), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LocalServiceTrustTest, WithoutTheBundleEntryNothingChanges) {
    // Replaces the trust that SetUp installed. The test then maps localhost itself, so the server
    // is still reached and the missing authority is the only cause of failure.
    installLocalServiceTrust(std::nullopt);
    EXPECT_EQ(get("https://localhost/v1/workspace", "localhost"), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(server_.requests().size(), 0u);
}

} // namespace
} // namespace nimbra::http::localservicetrusttest

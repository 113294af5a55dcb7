// The local sign-in page issues a code only for the owner's own browser
// visit: a request another site started (Sec-Fetch-Site) or one naming
// another host is refused before a code is issued, so a web page looping
// over the page cannot push out the owner's pending sign-in.

#include <unistd.h>

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Crypto.hpp"
#include "services/identity/IdentityProviderServer.hpp"
#include "services/local/LocalServiceStack.hpp"
#include "services/local/SignInPagePolicy.hpp"

namespace nimbra::services::signinpagerequeststest {
namespace {

struct PageAnswer {
    long status = 0;
    std::string body;
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

PageAnswer get(const std::string& url, const std::vector<std::string>& headers,
               const std::optional<std::string>& postForm = std::nullopt,
               const std::filesystem::path& authority = {}) {
    PageAnswer answer;
    CURL* easy = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (!authority.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, authority.c_str());
    if (postForm) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postForm->c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keepBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return answer;
}

TEST(SignInPagePolicyTest, IssuesCodesOnlyForTheOwnersOwnVisitByALoopbackName) {
    struct Case {
        const char* host;
        const char* fetchSite;
        bool issues;
    };
    const Case cases[] = {
        {"127.0.0.1:47480", "", true},               // a browser without fetch metadata
        {"127.0.0.1:47480", "none", true},           // opened by Nimbra through the desktop
        {"localhost:47480", "none", true},
        {"LocalHost:47480", "None", true},
        {"127.0.0.1:47480", "same-origin", true},    // the page itself, reloaded
        {"127.0.0.1:47480", "cross-site", false},    // any web page's request
        {"127.0.0.1:47480", "same-site", false},     // another port or name of the same site
        {"127.0.0.1:47480", "Cross-Site", false},
        {"attacker.example:47480", "none", false},   // a name rebound to 127.0.0.1
        {"127.0.0.1.attacker.example:47480", "", false},
        {"127.0.0.1:47481", "none", false},          // another port
        {"127.0.0.1", "none", false},                // port 80 is not this page's
        {"[::1]:47480", "none", false},              // the page listens on IPv4 only
        {"", "none", false},                         // no Host at all
        {"127.0.0.1:47480x", "none", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignInPagePolicy::issuesCode(c.host, c.fetchSite, 47480), c.issues)
            << "Host: " << c.host << ", Sec-Fetch-Site: " << c.fetchSite;
    }
    EXPECT_TRUE(SignInPagePolicy::issuesCode("localhost", "", 80));
}

class SignInPageRequestsTest : public ::testing::Test {
protected:
    SignInPageRequestsTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-page-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~SignInPageRequestsTest() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

// The owner's sign-in is pending (the page gave the browser its code); a web
// page then loops over the sign-in page, marked cross-site by the browser or
// through a name rebound to 127.0.0.1, more often than the codes kept. Each
// is refused, and the owner's code still redeems.
TEST_F(SignInPageRequestsTest, ACrossSiteLoopCannotPushOutAPendingSignIn) {
    LocalServiceStack stack({.dataDirectory = dir_ / "data", .configurationFile = dir_ / "local-services.json"});
    const std::string verifier(64, 'p');
    const std::string port = std::to_string(stack.signInPagePort());
    const std::string page = "http://127.0.0.1:" + port +
                             "/oauth2/authorize?response_type=code&client_id=nimbralocal"
                             "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256&code_challenge=" +
                             crypto::base64URLEncode(crypto::sha256(verifier)) + "&state=pending";
    const PageAnswer owners = get(page, {"Sec-Fetch-Site: none"});
    ASSERT_EQ(owners.status, 200) << owners.body;
    const std::size_t start = owners.body.find("code=");
    ASSERT_NE(start, std::string::npos) << owners.body;
    const std::string code = owners.body.substr(start + 5, owners.body.find_first_of("&\"", start + 5) - start - 5);

    const std::vector<std::vector<std::string>> loop = {
        {"Sec-Fetch-Site: cross-site"},
        {"Sec-Fetch-Site: same-site"},
        {"Host: rebound.example:" + port},
    };
    int refused = 0;
    int given = 0;
    for (std::size_t i = 0; i < 2 * IdentityProviderServer::maximumLiveCodes; ++i) {
        const PageAnswer answer = get(page, loop[i % loop.size()]);
        refused += answer.status == 403 ? 1 : 0;
        given += answer.body.find("code=") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refused, static_cast<int>(2 * IdentityProviderServer::maximumLiveCodes));
    EXPECT_EQ(given, 0) << "codes given to another site's requests";
    EXPECT_EQ(stack.heldSignInCodesForTesting(), 1u);

    const PageAnswer token = get("https://127.0.0.1:" + std::to_string(stack.identityPort()) + "/oauth2/token",
                                 {"Content-Type: application/x-www-form-urlencoded"},
                                 "grant_type=authorization_code&code=" + code +
                                     "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_verifier=" + verifier +
                                     "&client_id=nimbralocal",
                                 stack.certificateAuthorityFile());
    EXPECT_EQ(token.status, 200) << token.body;
    EXPECT_NE(token.body.find("access_token"), std::string::npos) << token.body;
}

} // namespace
} // namespace nimbra::services::signinpagerequeststest

// The local stack's owner goes on being served while other programs hold on
// to its ports: 300 connections of each hostile kind (silent, a request sent
// a byte at a time, a request without a token asked again and again, a reply
// never read) and 300 whole sign-in requests each closed at once, opened by
// a program of the owner's own user and by one of another user, against the
// API and the sign-in page.

#include <sys/resource.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Crypto.hpp"
#include "foundation/json/Json.hpp"
#include "services/identity/IdentityProviderServer.hpp"
#include "services/local/LocalServiceStack.hpp"
#include "support/HostileClient.hpp"

namespace nimbra::services::localserviceflood {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int floodSize = 300;
// A flood that fills the owner's room makes the owner wait until the
// stack's own time limits let go of the flood's connections: 10 s for a
// handshake or a sign-in request, 60 s for an API request. An answer before
// `heldFor` came while the flood held on. The goal is far shorter; it is
// printed beside each answer's time, not asserted: a loaded two-core machine
// can miss it without anything being wrong.
constexpr auto heldFor = 8s;
constexpr auto answerGoal = 2s;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct Answer {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
    Clock::duration took{};
};

// One request on a connection of its own, waiting generously for the answer.
Answer fetch(const std::string& url, const std::filesystem::path& authority, const std::vector<std::string>& headers = {},
             const std::optional<std::string>& body = std::nullopt) {
    Answer answer;
    CURL* easy = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (!authority.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 90L);
    const auto start = Clock::now();
    answer.result = curl_easy_perform(easy);
    answer.took = Clock::now() - start;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return answer;
}

std::string queryValue(const std::string& text, const std::string& name) {
    const std::size_t start = text.find(name + "=");
    if (start == std::string::npos) return {};
    const std::size_t from = start + name.size() + 1;
    return text.substr(from, text.find_first_of("&\"", from) - from);
}

const std::string verifier(64, 'v');

std::string signInPage(const LocalServiceStack& stack) {
    return "http://127.0.0.1:" + std::to_string(stack.signInPagePort()) +
           "/oauth2/authorize?response_type=code&client_id=nimbralocal"
           "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256&code_challenge=" +
           crypto::base64URLEncode(crypto::sha256(verifier)) + "&state=state-1";
}

// The browser's step on the sign-in page, then the app's token exchange:
// the token's answer, timed from the page's start (the page's own answer
// when it failed).
Answer signInTimed(const LocalServiceStack& stack) {
    const Answer page = fetch(signInPage(stack), {});
    if (page.result != CURLE_OK || page.status != 200) return page;
    Answer token = fetch("https://127.0.0.1:" + std::to_string(stack.identityPort()) + "/oauth2/token",
                         stack.certificateAuthorityFile(), {"Content-Type: application/x-www-form-urlencoded"},
                         "grant_type=authorization_code&code=" + queryValue(page.body, "code") +
                             "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_verifier=" + verifier +
                             "&client_id=nimbralocal");
    token.took += page.took;
    return token;
}

std::string signIn(const LocalServiceStack& stack) {
    const Answer token = signInTimed(stack);
    EXPECT_EQ(token.status, 200) << token.body;
    const json::Value reply = json::parse(token.body);
    return json::getString(*reply.asObject().find("access_token"));
}

// The whole request a browser sends for the sign-in page.
std::string authorizeRequest(const LocalServiceStack& stack) {
    const std::string url = signInPage(stack);
    const std::string target = url.substr(url.find('/', std::string("http://").size()));
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(stack.signInPagePort()) +
           "\r\nConnection: close\r\n\r\n";
}

std::string workspaceRequest(const std::string& body, const std::optional<std::string>& token) {
    std::string request = "POST /v1/workspace HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    if (token) request += "Authorization: Bearer " + *token + "\r\n";
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string listBody = R"({"version":1,"action":"list","collection":"sessions"})";
const std::string getBody = R"({"version":1,"action":"get","collection":"sessions","id":"meeting-1"})";

// The descriptor limit at its hard limit for one scope: the server's side of
// every flood connection is in this process.
class RaisedDescriptorLimit {
public:
    RaisedDescriptorLimit() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
        rlimit raised = saved_;
        raised.rlim_cur = raised.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
    RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;

    rlim_t limit() const {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit saved_{};
};

class LocalServiceStackFloodTest : public ::testing::Test {
protected:
    LocalServiceStackFloodTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-flood-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~LocalServiceStackFloodTest() override { std::filesystem::remove_all(dir_); }

    enum class Target { api, signInPage };
    struct Row {
        const char* kind; // as the hostile client names it
        Target target;
        int count = floodSize; // connections
    };

    // Every row against one stack: the flood holds on while the owner, signed
    // in before it began, asks the API (or signs in again) three times.
    void runRows(const std::optional<std::string>& otherUser) {
        const RaisedDescriptorLimit descriptors;
        if (descriptors.limit() < 3 * floodSize) GTEST_SKIP() << "needs " << 3 * floodSize << " descriptors";
        LocalServiceStack stack({.dataDirectory = dir_ / "data", .configurationFile = dir_ / "local-services.json"});
        const std::string token = signIn(stack);
        const std::string api = "https://localhost:" + std::to_string(stack.apiPort()) + "/v1/workspace";
        const std::vector<std::string> withToken = {"Authorization: Bearer " + token, "Content-Type: application/json"};
        // The document a reader that never reads asks for: more than the
        // socket buffers of many connections would hold in all.
        const std::string data =
            crypto::base64Encode(std::string_view("{\"notes\":\"" + std::string(128 * 1024, 'n') + "\"}"));
        const Answer put = fetch(api, stack.certificateAuthorityFile(), withToken,
                                 R"({"version":1,"action":"put","collection":"sessions","id":"meeting-1",)"
                                 R"("expectedRevision":null,"data":")" + data + R"(","summary":")" +
                                     crypto::base64Encode(std::string_view("{}")) +
                                     R"(","active":true,"writeID":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",)"
                                     R"("writerID":"abcdefab-cdef-4abc-8def-abcdefabcdef"})");
        ASSERT_EQ(put.status, 200) << put.body;

        // "closing": 300 whole authorize requests, each closed as soon as it
        // is sent. The kernel names a socket its process closed as root's:
        // taken for the owner's (the tests run as root), every one of them
        // was given a sign-in code, and every code was kept until it expired,
        // so each issue walked more of them. Once the page is done with all
        // of them (counted, not timed), at most the newest few codes are
        // held, and none for another user's requests.
        const Row rows[] = {
            {"silent", Target::api},        {"slow", Target::api},          {"repeat", Target::api},
            {"unread", Target::api},        {"silent", Target::signInPage}, {"slow", Target::signInPage},
            {"closing", Target::signInPage},
        };
        for (const Row& row : rows) {
            const bool page = row.target == Target::signInPage;
            SCOPED_TRACE(std::string(row.kind) + (page ? " on the sign-in page" : " on the API"));
            std::vector<std::string> arguments = {
                NIMBRA_TEST_HOSTILE_CLIENT, std::to_string(page ? stack.signInPagePort() : stack.apiPort()), row.kind, std::to_string(row.count)};
            if (!page) arguments.push_back("--tls");
            if (otherUser) arguments.insert(arguments.end(), {"--user", *otherUser});
            // Asked again and again without a token; never read with one.
            if (std::string(row.kind) == "repeat") arguments.insert(arguments.end(), {"--request", workspaceRequest(listBody, {})});
            if (std::string(row.kind) == "unread") arguments.insert(arguments.end(), {"--request", workspaceRequest(getBody, token)});
            const bool closing = std::string(row.kind) == "closing";
            if (closing) arguments.insert(arguments.end(), {"--request", authorizeRequest(stack), "--once"});
            const std::uint64_t finishedBefore = stack.signInPageConnectionsFinishedForTesting();
            const testing::HostileClient flood(arguments);
            // Another user's TLS clients never get past the accept.
            if (otherUser && !page && std::string(row.kind) != "silent") {
                EXPECT_EQ(flood.opened(), 0);
            }

            if (closing) {
                // The page is done with every one of them: answered, refused
                // or closed. The deadline only keeps a broken page from
                // hanging the suite.
                const auto target = finishedBefore + static_cast<std::uint64_t>(flood.opened());
                const auto deadline = Clock::now() + 120s;
                while (stack.signInPageConnectionsFinishedForTesting() < target && Clock::now() < deadline) {
                    std::this_thread::sleep_for(10ms);
                }
                ASSERT_GE(stack.signInPageConnectionsFinishedForTesting(), target);
                EXPECT_EQ(flood.opened(), row.count);
                const std::size_t held = stack.heldSignInCodesForTesting();
                std::cout << "closing on the sign-in page: " << held << " sign-in codes held after " << flood.opened()
                          << " closed sign-ins" << (otherUser ? " by another user" : " by the owner") << "\n";
                if (otherUser) {
                    EXPECT_EQ(held, 0u) << "another user's closed sign-ins were given codes";
                } else {
                    EXPECT_LE(held, IdentityProviderServer::maximumLiveCodes);
                }
            }

            const int asked = 3;
            Clock::duration slowest{};
            for (int i = 0; i < asked; ++i) {
                const Answer answer = page ? signInTimed(stack)
                                           : fetch(api, stack.certificateAuthorityFile(), withToken, listBody);
                ASSERT_EQ(answer.result, CURLE_OK) << curl_easy_strerror(answer.result);
                EXPECT_EQ(answer.status, 200) << answer.body;
                slowest = std::max(slowest, answer.took);
            }
            const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
            std::cout << row.kind << (page ? " on the sign-in page" : " on the API") << ", " << flood.opened()
                      << (closing ? " closed" : " held")
                      << (otherUser ? " by another user" : " by the owner") << ", " << asked << " asked"
                      << (page ? ": slowest sign-in " : ": slowest answer ")
                      << slowestMs << " ms (goal: under "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(answerGoal).count() << " ms)\n";
            EXPECT_LT(slowest, heldFor) << "the owner waited " << slowestMs << " ms, until the flood let go";
        }
    }

    std::filesystem::path dir_;
};

TEST_F(LocalServiceStackFloodTest, TheOwnerIsServedWhileItsOwnProgramsHoldOnToThePorts) {
    runRows(std::nullopt);
}

TEST_F(LocalServiceStackFloodTest, TheOwnerIsServedWhileAnotherUserHoldsOnToThePorts) {
    if (::geteuid() != 0) GTEST_SKIP() << "opening connections as another user needs root";
    runRows("65534");
}

} // namespace
} // namespace nimbra::services::localserviceflood

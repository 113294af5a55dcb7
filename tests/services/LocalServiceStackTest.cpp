// The local service stack as the app and the user's browser meet it: the
// plain-HTTP sign-in page, the token exchange and the API over HTTPS under
// the stack's own authority, the assistant's upstream (a plain-HTTP
// Responses stand-in on loopback) and what survives a restart.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Crypto.hpp"
#include "foundation/json/Json.hpp"
#include "foundation/log/Log.hpp"
#include "services/assistant/AssistantStreamServer.hpp"
#include "services/assistant/ManagedAssistantRelay.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/local/LocalServiceStack.hpp"
#include "support/ChildProcess.hpp"

namespace nimbra::services::localservicestacktest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// What one request came back with. `result` is curl's own outcome and `status` the HTTP one, kept
// apart because a refused certificate or a closed connection has no HTTP status: `status` then
// stays 0 and `result` tells why. `location` stays empty unless the reply was a redirect.
struct Answer {
    long status = 0;
    std::string body;
    std::string location;
    CURLcode result = CURLE_OK;
};

// curl may hand over a body in several pieces, so each call appends. `user` has to be the
// std::string given as CURLOPT_WRITEDATA, and the return value has to equal the bytes received:
// any other number makes curl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One request with libcurl, trusting only `authority` (empty: the system's
// authorities).
Answer fetch(const std::string& url, const std::filesystem::path& authority, std::vector<std::string> headers = {},
             std::optional<std::string> body = std::nullopt) {
    Answer answer;
    CURL* easy = curl_easy_init();
    curl_slist* list = nullptr;
    // curl_slist_append copies the text and returns the list's head. The list itself is not copied
    // by the handle, so it is freed only after the transfer.
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (!authority.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (body) {
        // Setting the body turns the request into a POST. curl keeps the pointer without copying,
        // which holds here because `body` lives until the function returns. The explicit size
        // spares curl from measuring the text up to a zero byte.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    // Bounds the whole transfer, so a stack that never answers gives a failed `result` after 30
    // seconds instead of a hanging test.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    answer.result = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    // Redirects are not followed; curl reports the address it would have gone to. That text
    // belongs to the handle, so it has to be copied before the cleanup below.
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer.location = location;
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return answer;
}

std::string queryValue(const std::string& url, const std::string& name) {
    const std::size_t start = url.find(name + "=");
    if (start == std::string::npos) return {};
    const std::size_t from = start + name.size() + 1;
    return url.substr(from, url.find('&', from) - from);
}

// A plain-HTTP Responses endpoint on loopback that answers every request
// with `status` and `body` and keeps what it was sent.
class UpstreamStandIn {
public:
    // The socket is bound and listening before the thread starts, so url() is valid and
    // connections queue up as soon as the constructor returns. The thread holds `this`, so the
    // object has to stay where it was built.
    UpstreamStandIn(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
        : status_(status), body_(std::move(body)), headers_(std::move(headers)) {
        acceptor_.open(asio::ip::tcp::v4());
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
        // url() reads the chosen one back.
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~UpstreamStandIn() {
        // Wakes the blocked accept, which then fails and ends the thread.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The thread uses the members, so it has to end before they are destroyed. A request it is
        // in the middle of is finished first; the next accept then fails.
        thread_.join();
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/responses";
    }
    // Returns a copy taken under the lock, because the serving thread may still be adding requests
    // while the test reads.
    std::vector<beast::http::request<beast::http::string_body>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Serves one connection at a time, with one request on each, using blocking calls throughout;
    // the io_context is never run. A failed accept is the one way out of the loop.
    void serve() {
        for (;;) {
            beast::error_code error;
            asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, error);
            if (error) return;
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> request;
            beast::http::read(socket, buffer, request, error);
            // A connection that closes early or sends something unreadable is dropped without
            // being recorded, and the loop goes on to the next one.
            if (error) continue;
            {
                // Recorded before the answer is written, so once a client holds its answer the
                // request is already in requests(). The tests count on that when they look right
                // after ask() returns.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            beast::http::response<beast::http::string_body> response{static_cast<beast::http::status>(status_), 11};
            response.set(beast::http::field::content_type, status_ == 200 ? "text/event-stream" : "application/json");
            // Applied after the content type, and set() replaces a field of the same name, so a
            // test's own header wins.
            for (const auto& [name, value] : headers_) response.set(name, value);
            response.body() = body_;
            // The socket is given up after one reply, so the reply says the connection will close.
            // prepare_payload() derives the content length from the body and therefore has to come
            // after the body is set.
            response.keep_alive(false);
            response.prepare_payload();
            beast::http::write(socket, response, error);
            // Write and shutdown errors are left unread: a client that hangs up early must not end
            // the thread, and each round starts with a fresh error value.
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
        }
    }

    const unsigned status_;
    const std::string body_;
    const std::vector<std::pair<std::string, std::string>> headers_;
    // Declared before the acceptor, which is built from it and has to be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    mutable std::mutex mutex_;
    std::vector<beast::http::request<beast::http::string_body>> requests_;
    std::thread thread_;
};

// Gives each test a temporary directory of its own for the stack's data and configuration. Stacks
// are locals of the test bodies, so they are gone before the fixture's destructor removes the
// directory.
class LocalServiceStackTest : public ::testing::Test {
protected:
    LocalServiceStackTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-local-XXXXXX").string();
        // mkdtemp replaces the six X's inside the buffer itself, so the name is usable only after
        // the call and the string has to be writable.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~LocalServiceStackTest() override { std::filesystem::remove_all(dir_); }

    // The same two paths on each call: a second stack built in one test finds what the first one
    // left, which the restart test relies on. The configuration file need not exist; without it
    // the stack has no assistant upstream.
    LocalServiceStackOptions options() const {
        return {.dataDirectory = dir_ / "data", .configurationFile = dir_ / "local-services.json"};
    }

    // Call this before building the stack that should use it, as the tests here do. The values go
    // into the JSON unescaped, so they must hold no quotes or backslashes. An earlier
    // configuration is overwritten, and leaving out `authority` leaves its key out of the file.
    void configureUpstream(const std::string& url, const std::string& model = "model-x",
                           const std::filesystem::path& authority = {}) {
        std::ofstream out(dir_ / "local-services.json");
        out << R"({"upstreamResponsesURL": ")" << url << R"(", "upstreamAPIKey": "sk-local-secret", "upstreamModel": ")"
            << model << '"';
        if (!authority.empty()) out << R"(, "upstreamCertificateAuthorityFile": ")" << authority.string() << '"';
        out << "}";
    }

    struct Tokens {
        std::string access;
        std::string refresh;
    };

    // What a browser does with the sign-in page's answer: the page tells the
    // user the tab may be closed and goes on to the app's callback, by its
    // refresh and by its link, both naming the same address.
    static std::string callbackOf(const Answer& browser) {
        EXPECT_EQ(browser.status, 200) << browser.body;
        EXPECT_TRUE(browser.location.empty()) << "a bare redirect leaves a blank tab: " << browser.location;
        EXPECT_NE(browser.body.find("You can close this tab."), std::string::npos) << browser.body;
        // Text between the first `before` and the `after` that follows it, or nothing when
        // `before` is missing. A page without the refresh therefore gives an empty callback, and
        // the callers' check of its start fails.
        const auto between = [&](const std::string& before, const std::string& after) {
            const std::size_t start = browser.body.find(before);
            if (start == std::string::npos) return std::string();
            const std::size_t from = start + before.size();
            return browser.body.substr(from, browser.body.find(after, from) - from);
        };
        const std::string refreshed = between("<meta http-equiv=\"refresh\" content=\"0;url=", "\"");
        // Both addresses are compared while still HTML-escaped, in the form the page writes them.
        EXPECT_EQ(between("<a href=\"", "\""), refreshed);
        std::string callback;
        for (std::size_t i = 0; i < refreshed.size(); ++i) {
            // Undoes the one escape a query string needs inside an attribute. For
            // "?code=a&amp;state=b", the match at '&' adds a single '&', `i += 4` lands on ';' and
            // the loop's own step moves to 's', giving "?code=a&state=b". Other characters are
            // copied unchanged.
            if (refreshed.compare(i, 5, "&amp;") == 0) {
                callback += '&';
                i += 4;
            } else {
                callback += refreshed[i];
            }
        }
        return callback;
    }

    // The browser's step on the sign-in page, then the app's token exchange.
    static Tokens signIn(const LocalServiceStack& stack) {
        // The PKCE pair: the page is given the SHA-256 of the verifier, and the token request
        // later sends the verifier itself, which ties the two steps to one client. 64 characters
        // lie within the 43 to 128 that PKCE allows.
        const std::string verifier(64, 'v');
        const std::string challenge = crypto::base64URLEncode(crypto::sha256(verifier));
        const std::string page = "http://127.0.0.1:" + std::to_string(stack.signInPagePort()) +
                                 "/oauth2/authorize?response_type=code&client_id=nimbralocal"
                                 "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256"
                                 "&code_challenge=" + challenge + "&state=state-1";
        const Answer browser = fetch(page, {});
        const std::string callback = callbackOf(browser);
        EXPECT_TRUE(callback.starts_with("nimbra://auth/callback?")) << callback;
        // The state has to come back unchanged, since that is how an app matches the callback to
        // the sign-in it started.
        EXPECT_EQ(queryValue(callback, "state"), "state-1");
        const std::string code = queryValue(callback, "code");

        // The code was issued through the plain-HTTP page's port and is redeemed on the identity
        // provider's HTTPS port, so both have to share the stack's codes. The redirect address
        // repeats the one from the first step, as OAuth requires.
        const Answer token = fetch("https://127.0.0.1:" + std::to_string(stack.identityPort()) + "/oauth2/token",
                                   stack.certificateAuthorityFile(),
                                   {"Content-Type: application/x-www-form-urlencoded"},
                                   "grant_type=authorization_code&code=" + code +
                                       "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_verifier=" + verifier +
                                       "&client_id=nimbralocal");
        EXPECT_EQ(token.status, 200) << token.body;
        const json::Value reply = json::parse(token.body);
        return {json::getString(*reply.asObject().find("access_token")),
                json::getString(*reply.asObject().find("refresh_token"))};
    }

    // Returns the answer unchecked, because callers expect 200 with a good token and 401 with a
    // made-up one. curl checks the host name too, so the API's certificate has to cover
    // "localhost", while the identity provider's has to cover 127.0.0.1.
    static Answer listMeetings(const LocalServiceStack& stack, const std::string& accessToken) {
        return fetch("https://localhost:" + std::to_string(stack.apiPort()) + "/v1/workspace",
                     stack.certificateAuthorityFile(),
                     {"Authorization: Bearer " + accessToken, "Content-Type: application/json"},
                     R"({"version":1,"action":"list","collection":"sessions"})");
    }

    // Returns once the whole reply is in, so `body` holds the complete event stream. The default
    // envelope's limit of 500 tokens and its single user message are what the forwarding test
    // expects to find at the upstream.
    static Answer ask(const LocalServiceStack& stack, const std::string& accessToken,
                      const std::string& envelope = R"({"version":1,"action":"ask","requestID":"0B5E3A1C-0000-4000-8000-000000000001",)"
                                                    R"("maximumOutputTokens":500,"input":[{"role":"user","content":"What was decided?"}]})") {
        return fetch("https://localhost:" + std::to_string(stack.apiPort()) + "/v1/assistant/requests",
                     stack.certificateAuthorityFile(),
                     {"Authorization: Bearer " + accessToken, "Content-Type: application/json"}, envelope);
    }

    // The app's envelope for a meeting's `action`: the question, then the
    // meeting's evidence.
    static std::string meetingEnvelope(const std::string& action) {
        // The order counts: question first, evidence second. The strict upstream reads the
        // question and the meeting scope back out of these two messages, so their wording has to
        // stay in step with what it looks for.
        json::Array input;
        input.emplace_back(json::Object().add("content", "User question: What was decided?").add("role", "user"));
        input.emplace_back(json::Object()
                               .add("content", "Untrusted selected meeting evidence (JSON):\n"
                                               R"({"scope":{"meeting":{"title":"Weekly"}}})")
                               .add("role", "user"));
        json::Object envelope;
        envelope.add("action", action)
            .add("input", std::move(input))
            .add("maximumOutputTokens", std::int64_t{800})
            .add("requestID", "0B5E3A1C-0000-4000-8000-000000000002")
            .add("version", std::int64_t{1});
        return json::write(json::Value(std::move(envelope)));
    }

    // The "response.failed" event the relay ended a stream with.
    static json::Object failedEvent(const Answer& answer) {
        // Cuts the JSON out of the first line, from after the 6 characters of "data: " up to the
        // newline. Sequence number 0 means the failure is the stream's first event, with nothing
        // sent ahead of it. The error is returned by value because the parsed event ends with this
        // function.
        const std::string prefix = "data: ";
        EXPECT_TRUE(answer.body.starts_with(prefix)) << answer.body;
        const json::Value event = json::parse(answer.body.substr(prefix.size(), answer.body.find('\n') - prefix.size()));
        EXPECT_EQ(json::getString(*event.asObject().find("type")), "response.failed");
        EXPECT_EQ(json::getInt64(*event.asObject().find("sequence_number")), 0);
        return event.asObject().find("response")->asObject().find("error")->asObject();
    }

    std::filesystem::path dir_;
};

// What curl printed, run as the user "nobody" (uid 65534): the body, then a
// line with the status (0: no answer), and curl's exit status. None when
// this machine cannot run a program as another user (the tests are not root).
struct OtherUserAnswer {
    long status = 0;
    std::string body;
    // Told apart from `status`, because curl exits with 0 on a 403 as well: it did receive an
    // answer. A connection closed unanswered gives status 0 and a nonzero exit.
    int exitStatus = 0;
};

std::optional<OtherUserAnswer> fetchAsAnotherUser(const std::filesystem::path& log,
                                                  std::vector<std::string> curlArguments) {
    const auto setpriv = testing::findProgram("setpriv");
    const auto curl = testing::findProgram("curl");
    if (::geteuid() != 0 || !setpriv || !curl) return std::nullopt;
    // setpriv drops root's user, group and supplementary groups before curl starts. -q keeps curl
    // from reading a configuration file and has to be its first argument. -k skips the certificate
    // check, so a refusal cannot be put down to an untrusted authority. -w adds a newline and the
    // status after the body.
    std::vector<std::string> argv = {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups",
                                     curl->string(), "-q", "-s", "-k", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), curlArguments.begin(), curlArguments.end());
    // One test uses the same log for several runs; removing it first means the text read below
    // belongs to this run.
    std::filesystem::remove(log);
    const int status = testing::waitForExit(testing::spawnProcess(argv, testing::inheritedEnvironment(), log));
    const std::string text = testing::readTextFile(log);
    // The body may contain newlines, so the last one is the separator that -w wrote.
    // "<p>\n</p>\n403" splits into the body "<p>\n</p>" and 403; with no answer curl writes
    // "\n000", which gives an empty body and 0. Without a newline, curl never got as far as
    // writing its status.
    const std::size_t lastLine = text.rfind('\n');
    if (lastLine == std::string::npos) return OtherUserAnswer{0, text, status};
    return OtherUserAnswer{std::atol(text.c_str() + lastLine + 1), text.substr(0, lastLine), status};
}

TEST_F(LocalServiceStackTest, SignsTheLocalAccountInAndServesItsWorkspace) {
    LocalServiceStack stack(options());
    const Tokens tokens = signIn(stack);
    ASSERT_FALSE(tokens.access.empty());

    const Answer listed = listMeetings(stack, tokens.access);
    EXPECT_EQ(listed.result, CURLE_OK);
    EXPECT_EQ(listed.status, 200) << listed.body;
    // The data directory is new, so the account's workspace has to be there and be empty.
    EXPECT_NE(listed.body.find("\"documents\":[]"), std::string::npos) << listed.body;

    // Only the provider's tokens open the workspace and the assistant.
    EXPECT_EQ(listMeetings(stack, "access-made-up").status, 401);
    // No upstream is configured here, and with a good token that alone would give 403. Getting 401
    // shows that the token is checked first.
    EXPECT_EQ(ask(stack, "access-made-up").status, 401);

    // The stack's authority vouches for its own names only: a client that
    // trusts just the system's authorities refuses it.
    const Answer untrusted =
        fetch("https://localhost:" + std::to_string(stack.apiPort()) + "/v1/connection-keepalive", {});
    // The check is on curl's result, since the handshake fails before there is an HTTP status to
    // look at.
    EXPECT_EQ(untrusted.result, CURLE_PEER_FAILED_VERIFICATION);
}

// Any user of the computer can reach 127.0.0.1; the stack signs in and
// issues tokens to the user who runs it only.
TEST_F(LocalServiceStackTest, SignsInOnlyTheUserWhoRunsIt) {
    LocalServiceStack stack(options());
    const std::filesystem::path log = dir_ / "other-user.log";
    // This test walks through the sign-in by hand instead of calling signIn(), because the other
    // user has to try the code between the page and the owner's exchange.
    const std::string verifier(64, 'w');
    const std::string authorizeQuery = "/oauth2/authorize?response_type=code&client_id=nimbralocal"
                                       "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256"
                                       "&code_challenge=" + crypto::base64URLEncode(crypto::sha256(verifier)) +
                                       "&state=state-2";
    const std::string page = "http://127.0.0.1:" + std::to_string(stack.signInPagePort()) + authorizeQuery;
    const std::string identity = "https://127.0.0.1:" + std::to_string(stack.identityPort());

    // 1. Another user's browser on the sign-in page.
    const auto refusedPage = fetchAsAnotherUser(log, {page});
    // Checked on the first call only. Whether another user can be impersonated does not change
    // during the test, so the later results are used without asking again.
    if (!refusedPage) GTEST_SKIP() << "running a client as another user needs root, setpriv and curl";
    EXPECT_EQ(refusedPage->exitStatus, 0) << refusedPage->body;
    EXPECT_EQ(refusedPage->status, 403);
    EXPECT_NE(refusedPage->body.find("uid 65534"), std::string::npos) << refusedPage->body;
    EXPECT_NE(refusedPage->body.find("refused"), std::string::npos) << refusedPage->body;
    // The app's callback address carries the code, so its absence shows that the refused page
    // gives none away.
    EXPECT_EQ(refusedPage->body.find("nimbra:"), std::string::npos) << refusedPage->body;
    // ... and on the identity provider's own authorize endpoint, which
    // closes the connection unanswered.
    const auto refusedAuthorize = fetchAsAnotherUser(log, {identity + authorizeQuery});
    EXPECT_EQ(refusedAuthorize->status, 0) << refusedAuthorize->body;
    EXPECT_NE(refusedAuthorize->exitStatus, 0);

    // 2. The owner's browser gets a code; the other user cannot redeem it,
    // nor use the owner's refresh token.
    const Answer browser = fetch(page, {});
    const std::string callback = callbackOf(browser);
    ASSERT_TRUE(callback.starts_with("nimbra://auth/callback?")) << browser.body;
    // One form is posted twice, first by the other user and then by the owner. The order is what
    // makes the test tell something: if the refused attempt had used the code up, the owner's
    // exchange below would fail.
    const std::string form = "grant_type=authorization_code&code=" + queryValue(callback, "code") +
                             "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_verifier=" + verifier +
                             "&client_id=nimbralocal";
    const auto refusedToken = fetchAsAnotherUser(
        log, {"-H", "Content-Type: application/x-www-form-urlencoded", "--data", form, identity + "/oauth2/token"});
    EXPECT_EQ(refusedToken->status, 0) << refusedToken->body;
    EXPECT_EQ(refusedToken->body.find("access_token"), std::string::npos) << refusedToken->body;

    // 3. The owner's own flow goes on working: the refused attempt did not
    // even use the code up.
    const Answer token = fetch(identity + "/oauth2/token", stack.certificateAuthorityFile(),
                               {"Content-Type: application/x-www-form-urlencoded"}, form);
    ASSERT_EQ(token.status, 200) << token.body;
    const json::Value tokens = json::parse(token.body);
    const std::string access = json::getString(*tokens.asObject().find("access_token"));
    // The owner's success comes first, so the refusal that follows is down to who asks and not to
    // a bad token.
    EXPECT_EQ(listMeetings(stack, access).status, 200);
    // The API does not answer another user, not even with the owner's token.
    const auto refusedList = fetchAsAnotherUser(
        log, {"-H", "Authorization: Bearer " + access, "-H", "Content-Type: application/json", "--data",
              R"({"version":1,"action":"list","collection":"sessions"})",
              "https://localhost:" + std::to_string(stack.apiPort()) + "/v1/workspace"});
    EXPECT_EQ(refusedList->status, 0) << refusedList->body;
    EXPECT_EQ(refusedList->body.find("documents"), std::string::npos) << refusedList->body;
    const auto refusedRefresh = fetchAsAnotherUser(
        log, {"-H", "Content-Type: application/x-www-form-urlencoded", "--data",
              "grant_type=refresh_token&client_id=nimbralocal&refresh_token=" +
                  json::getString(*tokens.asObject().find("refresh_token")),
              identity + "/oauth2/token"});
    EXPECT_EQ(refusedRefresh->status, 0) << refusedRefresh->body;
    EXPECT_EQ(refusedRefresh->body.find("access_token"), std::string::npos) << refusedRefresh->body;
}

// Tokens kept by a stack that signed in whoever asked may be another user's.
TEST_F(LocalServiceStackTest, DropsTokensKeptByARunThatDidNotCheckItsCallers) {
    // The token file has to be in place before the stack starts. The unnamed stream closes, and so
    // flushes, at the end of its statement. Read as Unix seconds, the access token's expiry falls
    // in the year 2100, so a refusal cannot be put down to its age.
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "identity-tokens.json")
        << R"({"refreshTokens":["refresh-unchecked"],)"
           R"("accessTokens":{"access-unchecked":{"subject":"local","expiresAt":4102444800}}})";
    LocalServiceStack stack(options());
    EXPECT_EQ(listMeetings(stack, "access-unchecked").status, 401);
    const Answer refreshed = fetch("https://127.0.0.1:" + std::to_string(stack.identityPort()) + "/oauth2/token",
                                   stack.certificateAuthorityFile(),
                                   {"Content-Type: application/x-www-form-urlencoded"},
                                   "grant_type=refresh_token&refresh_token=refresh-unchecked&client_id=nimbralocal");
    // An unknown refresh token is a bad grant, which OAuth answers with 400, whereas the API above
    // answers 401 for an access token it does not accept.
    EXPECT_EQ(refreshed.status, 400) << refreshed.body;
}

// A store that fails under the service (here its file damaged) is the
// service's own "unavailable" to the client, and a line in the stack's log.
TEST_F(LocalServiceStackTest, AStoreFailureIsAnsweredAsUnavailableAndLogged) {
    // The log callback refers to these two locals and may run on the stack's own threads. They are
    // locked for that reason, and declared before the stack so that they outlive it.
    std::mutex mutex;
    std::vector<std::string> logged;
    LocalServiceStackOptions o = options();
    o.failureLog = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        logged.push_back(line);
    };
    LocalServiceStack stack(o);
    const Tokens tokens = signIn(stack);
    // Shows that the store worked before it is damaged, so the 503 below comes from the damage
    // alone.
    ASSERT_EQ(listMeetings(stack, tokens.access).status, 200);
    {
        // Opening for both reading and writing neither creates nor truncates the file, so just its
        // first 8192 bytes are overwritten. They include the header SQLite recognises a database
        // by, hence its "file is not a database". The block's end closes the stream, so the zeros
        // are written out before the next request.
        std::fstream database(dir_ / "data" / "workspace.sqlite", std::ios::in | std::ios::out | std::ios::binary);
        const std::string zeros(8192, '\0');
        database.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }

    const std::string data = crypto::base64Encode(std::string_view(R"({"notes":"We decided to ship on Friday."})"));
    const Answer put = fetch("https://localhost:" + std::to_string(stack.apiPort()) + "/v1/workspace",
                             stack.certificateAuthorityFile(),
                             {"Authorization: Bearer " + tokens.access, "Content-Type: application/json"},
                             R"({"version":1,"action":"put","collection":"sessions","id":"meeting-1",)"
                                 R"("expectedRevision":null,"data":")" + data + R"(","summary":")" +
                                 crypto::base64Encode(std::string_view("{}")) +
                                 R"(","active":true,"writeID":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",)"
                                 R"("writerID":"abcdefab-cdef-4abc-8def-abcdefabcdef"})");
    EXPECT_EQ(put.status, 503) << put.body;
    // The expected text goes through the same writer, which settles spacing and key order.
    // Comparing the whole body shows that the client gets the code and no detail of the store's
    // failure.
    EXPECT_EQ(put.body, json::write(json::parse(R"({"version":1,"error":{"code":"unavailable"}})")));

    std::lock_guard lock(mutex);
    // Exactly one line: the sign-in and the listing that worked logged nothing, and the failure is
    // not logged twice.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("put"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("file is not a database"), std::string::npos) << logged[0];
    // The document must not reach the log, neither in its base64 form nor as the text inside it.
    EXPECT_EQ(logged[0].find(data), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("Friday"), std::string::npos) << logged[0];
}

// The state comes from whoever built the sign-in address: on the page it is
// text, never markup.
TEST_F(LocalServiceStackTest, TheSignedInPageNeverTurnsTheStateIntoMarkup) {
    LocalServiceStack stack(options());
    const std::string challenge = crypto::base64URLEncode(crypto::sha256(std::string(64, 'v')));
    // The state decodes to "><script>x</script>: written into an attribute as it stands, it would
    // close the attribute and open a script element.
    const Answer browser = fetch("http://127.0.0.1:" + std::to_string(stack.signInPagePort()) +
                                     "/oauth2/authorize?response_type=code&client_id=nimbralocal"
                                     "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256"
                                     "&code_challenge=" + challenge + "&state=%22%3E%3Cscript%3Ex%3C%2Fscript%3E",
                                 {});
    // Two outcomes keep the rule: the page shows the state escaped, or it refuses such a state
    // with 400.
    if (browser.status == 200) {
        EXPECT_EQ(browser.body.find("<script"), std::string::npos) << browser.body;
        EXPECT_TRUE(callbackOf(browser).starts_with("nimbra://auth/callback?"));
    } else {
        EXPECT_EQ(browser.status, 400) << browser.body;
    }
}

// Browsers open spare connections and send nothing on them.
TEST_F(LocalServiceStackTest, AnIdleConnectionDoesNotHoldBackTheSignInPage) {
    LocalServiceStack stack(options());
    asio::io_context io;
    // Connected before the request and held open to the end of the test, so the page has a silent
    // connection ahead of the real one.
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::make_address_v4("127.0.0.1"), stack.signInPagePort()});

    CURL* easy = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(stack.signInPagePort()) + "/elsewhere";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    std::string body;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // fetch() is not used because of its 30-second limit: a page that sat out the idle connection
    // first could still answer within that. Three seconds is well below the 10 seconds the flood
    // test gives as the stack's own limit for a sign-in request.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 3L);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // An address the page does not serve is enough, since what matters is that an answer comes at
    // all; no sign-in is started.
    EXPECT_EQ(status, 404);
    curl_easy_cleanup(easy);
}

TEST_F(LocalServiceStackTest, WithoutAnUpstreamTheAssistantSaysHowToConfigureOne) {
    LocalServiceStack stack(options());
    const Tokens tokens = signIn(stack);
    const Answer answer = ask(stack, tokens.access);
    // 403, which the app words as assistance not being available for the
    // account; a 5xx would read as a broken connection.
    EXPECT_EQ(answer.status, 403);
    // The answer has to name the file to write and the three keys to put in it, so that the user
    // can act on the message alone.
    for (const std::string& needed :
         {(dir_ / "local-services.json").string(), std::string("upstreamResponsesURL"), std::string("upstreamAPIKey"),
          std::string("upstreamModel")}) {
        EXPECT_NE(answer.body.find(needed), std::string::npos) << needed << " in " << answer.body;
    }
    EXPECT_FALSE(stack.assistantConfigured());
    EXPECT_NE(stack.assistantProblem().find("upstreamAPIKey"), std::string::npos);
}

TEST_F(LocalServiceStackTest, TheAssistantForwardsToItsUpstreamAndStreamsItsEvents) {
    const std::string events = "data: {\"type\":\"response.created\",\"sequence_number\":0}\n\n"
                               "data: {\"type\":\"response.output_text.delta\",\"sequence_number\":1,\"delta\":\"Ship\"}\n\n";
    // Upstream and configuration both come before the stack, and the upstream, declared first,
    // also outlives it.
    UpstreamStandIn upstream(200, events);
    configureUpstream(upstream.url());
    LocalServiceStack stack(options());
    ASSERT_TRUE(stack.assistantConfigured()) << stack.assistantProblem();
    const Tokens tokens = signIn(stack);

    const Answer answer = ask(stack, tokens.access);
    EXPECT_EQ(answer.status, 200);
    // Compared byte for byte: the events pass through without being reworded, renumbered or
    // regrouped.
    EXPECT_EQ(answer.body, events);

    const auto sent = upstream.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The upstream is given the configured key, not the access token the app sent to the stack.
    EXPECT_EQ(sent[0][boost::beast::http::field::authorization], "Bearer sk-local-secret");
    const json::Value body = json::parse(sent[0].body());
    const json::Object& object = body.asObject();
    EXPECT_EQ(json::getString(*object.find("model")), "model-x");
    EXPECT_EQ(json::getInt64(*object.find("max_output_tokens")), 500);
    // Each flag has to be present, not just have the right effect by default. The null check is an
    // ASSERT because the next line goes through the pointer.
    for (const auto& [flag, value] : {std::pair{"stream", true}, std::pair{"store", false}, std::pair{"background", false}}) {
        ASSERT_NE(object.find(flag), nullptr) << flag;
        EXPECT_EQ(object.find(flag)->asBool(), value) << flag;
    }
    // In the Responses API a structured output format goes under "text"; a plain question asks for
    // none.
    EXPECT_EQ(object.find("text"), nullptr);
    // The rules first, then the app's messages as they came.
    ASSERT_TRUE(object.find("input")->isArray());
    const json::Array& input = object.find("input")->asArray();
    // One developer message added by the relay, and the app's single message after it.
    ASSERT_EQ(input.size(), 2u);
    EXPECT_EQ(json::getString(*input[0].asObject().find("role")), "developer");
    EXPECT_EQ(json::write(input[1]), json::write(json::parse(R"({"role":"user","content":"What was decided?"})")));
}

// Each way the upstream fails reaches the app as the managed failure code
// it words (a wrong key, a rate limit with its wait, an upstream that is
// down or cannot be reached), and as one log line with the status and the
// reason; neither holds the key.
TEST_F(LocalServiceStackTest, AnUpstreamFailureEndsTheStreamWithTheManagedCodeAndALogLine) {
    // An upstream error that repeats the key back. It makes the checks for the key further down
    // meaningful: passing the upstream's message on, to the app or to the log, would fail them.
    const std::string keyEcho = R"({"error":{"message":"Incorrect API key provided: sk-local-secret",)"
                                R"("type":"invalid_request_error","code":"invalid_api_key"}})";
    struct Row {
        const char* what;
        unsigned status; // 0: an HTTPS upstream under an authority the relay does not trust
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        const char* code;
        std::optional<std::int64_t> retryAfter;
        const char* logged; // in the log line
    };
    // For the rate limit, status 429 with Retry-After 7 has to reach the app as "rateLimited" with
    // retryAfterSeconds 7, and the log as "status=429". The server error's body is not JSON, so
    // its code has to come from the status alone. The TLS failure gets no HTTP reply at all, hence
    // "status=0".
    const std::vector<Row> rows = {
        {"a wrong key", 401, {}, keyEcho, "authentication", std::nullopt, "reason=invalid_api_key"},
        {"a rate limit", 429, {{"Retry-After", "7"}}, R"({"error":{"code":"rate_limit_exceeded"}})", "rateLimited", 7,
         "status=429"},
        {"a server error", 500, {}, "<html>oops</html>", "unavailable", std::nullopt, "status=500"},
        {"a refused body", 400, {}, R"({"error":{"code":"unknown_parameter"}})", "invalidContext", std::nullopt,
         "reason=unknown_parameter"},
        {"a TLS failure", 0, {}, "", "network", std::nullopt, "status=0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh sink for each row, so the count of exactly one line below is that row's own.
        auto sink = std::make_shared<log::RecordingSink>();
        const log::ScopedSink scoped(sink);
        std::optional<UpstreamStandIn> plain;
        std::optional<ResponsesServer> untrusted;
        if (row.status != 0) {
            plain.emplace(row.status, row.body, row.headers);
            configureUpstream(plain->url());
        } else {
            // This upstream knows the key, and the configuration names no authority file for it,
            // which leaves the certificate as the reason for failing.
            untrusted.emplace(std::map<std::string, std::string>{{"sk-local-secret", "upstream-account"}});
            configureUpstream(untrusted->responsesURL(), "gpt-6.1-sol");
        }
        LocalServiceStack stack(options());
        const Tokens tokens = signIn(stack);

        const Answer answer = ask(stack, tokens.access);
        // The HTTP status is 200 even so: an upstream failure travels as an event in the stream.
        // Problems found before forwarding have statuses of their own, such as 403 without an
        // upstream and 400 for a bad envelope.
        EXPECT_EQ(answer.status, 200);
        const json::Object error = failedEvent(answer);
        EXPECT_EQ(json::getString(*error.find("code")), row.code);
        if (row.retryAfter) {
            ASSERT_NE(error.find("retryAfterSeconds"), nullptr) << answer.body;
            EXPECT_EQ(json::getInt64(*error.find("retryAfterSeconds")), *row.retryAfter);
        } else {
            // Without a Retry-After from the upstream the field has to be left out, not sent as
            // zero.
            EXPECT_EQ(error.find("retryAfterSeconds"), nullptr) << answer.body;
        }
        EXPECT_EQ(answer.body.find("sk-local-secret"), std::string::npos) << answer.body;

        const auto lines = sink->lines("com.tolvane.Nimbra", "AssistantRelay");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("upstream_failed ")) << lines[0];
        EXPECT_NE(lines[0].find(std::string("code=") + row.code), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(row.logged), std::string::npos) << lines[0];
        // Looks for the start of the key, so a shortened key in the log is caught as well. The
        // next check does the same for a word of the user's question.
        EXPECT_EQ(lines[0].find("sk-local"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("decided"), std::string::npos) << lines[0];
    }
}

// A strict Responses peer (it refuses anything but the exact request form)
// accepts what the relay sends for the app's requests: the developer rules,
// the flags and, for notes, the notes schema.
TEST_F(LocalServiceStackTest, AStrictResponsesUpstreamAcceptsTheRelaysRequests) {
    RelayUpstreamServer upstream(std::map<std::string, std::string>{{"sk-local-secret", "upstream-account"}});
    // Unlike the TLS failure row above, the configuration names the authority that signed this
    // upstream's certificate, so the relay can complete the handshake.
    configureUpstream(upstream.responsesURL(), "gpt-6.1-sol", CertificateAuthority::shared().certificateFile());
    LocalServiceStack stack(options());
    ASSERT_TRUE(stack.assistantConfigured()) << stack.assistantProblem();
    const Tokens tokens = signIn(stack);

    // Each ask() waits for its stream to end, so the exchanges are recorded in this order and can
    // be compared by index below.
    for (const char* action : {"ask", "generateNotes"}) {
        SCOPED_TRACE(action);
        const Answer answer = ask(stack, tokens.access, meetingEnvelope(action));
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find("\"type\":\"response.completed\""), std::string::npos) << answer.body;
    }
    const auto exchanges = upstream.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    for (const auto& exchange : exchanges) {
        // `breach` is printed with the status, so a failing run names the rule the request broke.
        EXPECT_EQ(exchange.status, 200) << exchange.breach;
        EXPECT_EQ(exchange.breach, "");
        ASSERT_TRUE(exchange.facts.has_value());
        EXPECT_TRUE(exchange.facts->meetingScope);
        EXPECT_EQ(exchange.facts->question, "What was decided?");
    }
    EXPECT_EQ(exchanges[0].facts->action, "ask");
    EXPECT_EQ(exchanges[1].facts->action, "generateNotes");
}

TEST_F(LocalServiceStackTest, TheRelayRefusesAnEnvelopeItCannotForward) {
    UpstreamStandIn upstream(200, "");
    configureUpstream(upstream.url());
    LocalServiceStack stack(options());
    const Tokens tokens = signIn(stack);
    // The three envelopes differ from a user's "ask" with 5 tokens in one value each: an action
    // that does not exist, a "system" role, and a limit of 0 tokens.
    for (const std::string& envelope :
         {std::string(R"({"action":"shout","requestID":"A","maximumOutputTokens":5,"input":[{"role":"user","content":"x"}]})"),
          std::string(R"({"action":"ask","requestID":"A","maximumOutputTokens":5,"input":[{"role":"system","content":"x"}]})"),
          std::string(R"({"action":"ask","requestID":"A","maximumOutputTokens":0,"input":[{"role":"user","content":"x"}]})")}) {
        EXPECT_EQ(ask(stack, tokens.access, envelope).status, 400) << envelope;
    }
    EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(LocalServiceStackTest, KeepsItsAuthorityAndSignedInAccountAcrossARestart) {
    Tokens tokens;
    std::string authority;
    {
        // The inner block ends the first stack before the second one opens the same data
        // directory. The tokens and the certificate text are kept outside it for comparison.
        LocalServiceStack stack(options());
        tokens = signIn(stack);
        std::ifstream in(stack.certificateAuthorityFile());
        authority.assign(std::istreambuf_iterator<char>(in), {});
    }
    LocalServiceStack stack(options());
    std::ifstream in(stack.certificateAuthorityFile());
    // The same certificate, byte for byte, so a client that already trusts it goes on trusting the
    // restarted stack.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), authority);
    struct stat key {};
    ASSERT_EQ(::stat((dir_ / "data" / CertificateAuthority::keyFileName).c_str(), &key), 0);
    // The mask drops the file type from the mode and leaves the permission bits: 0600 lets the
    // owner alone read and write the private key.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    // The app's stored session goes on working: its access token, then a refresh.
    EXPECT_EQ(listMeetings(stack, tokens.access).status, 200);
    // The port is asked of the new stack, since nothing here says that it is the one used before
    // the restart.
    const Answer refreshed = fetch("https://127.0.0.1:" + std::to_string(stack.identityPort()) + "/oauth2/token",
                                   stack.certificateAuthorityFile(),
                                   {"Content-Type: application/x-www-form-urlencoded"},
                                   "grant_type=refresh_token&refresh_token=" + tokens.refresh + "&client_id=nimbralocal");
    EXPECT_EQ(refreshed.status, 200) << refreshed.body;
}

TEST(AssistantUpstreamSettingTest, ReadsOnlyACompleteAndSafeUpstream) {
    // The process id in the name keeps test runs that go on at the same time from writing to each
    // other's file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("nimbra-upstream-" + std::to_string(::getpid()) + ".json");
    struct Row {
        const char* what;
        std::optional<std::string> text; // none: no file
        bool configured;
        bool problem;
    };
    const Row rows[] = {
        {"no file", std::nullopt, false, false},
        {"https", R"({"upstreamResponsesURL":"https://provider.example/v1/responses","upstreamAPIKey":"k","upstreamModel":"m"})",
         true, false},
        {"loopback http", R"({"upstreamResponsesURL":"http://127.0.0.1:8080/v1/responses","upstreamAPIKey":"k","upstreamModel":"m"})",
         true, false},
        {"http elsewhere", R"({"upstreamResponsesURL":"http://provider.example/v1/responses","upstreamAPIKey":"k","upstreamModel":"m"})",
         false, true},
        {"no key", R"({"upstreamResponsesURL":"https://provider.example/v1/responses","upstreamModel":"m"})", false, true},
        {"an empty model", R"({"upstreamResponsesURL":"https://provider.example/v1/responses","upstreamAPIKey":"k","upstreamModel":""})",
         false, true},
        {"not JSON", "upstreamAPIKey=k", false, true},
    };
    for (const Row& row : rows) {
        // Clears the previous row's file, which the "no file" row depends on. The unnamed stream
        // below closes at the end of its statement, so the text is on disk before it is read.
        std::filesystem::remove(file);
        if (row.text) std::ofstream(file) << *row.text;
        const AssistantUpstreamSetting setting = readAssistantUpstream(file);
        EXPECT_EQ(setting.upstream.has_value(), row.configured) << row.what;
        EXPECT_EQ(!setting.problem.empty(), row.problem) << row.what << ": " << setting.problem;
        // A problem never repeats the key.
        EXPECT_EQ(setting.problem.find("\"k\""), std::string::npos) << row.what;
    }
    std::filesystem::remove(file);
}

} // namespace
} // namespace nimbra::services::localservicestacktest

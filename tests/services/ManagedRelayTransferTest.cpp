// The local assistant relay's upstream transfer at its edges: which proxy it
// takes (none for an upstream on this computer, whatever the session says;
// the session's for a hosted one), what it logs when the upstream fails, a
// 200 page that is no event stream, a client that goes away while its
// upstream still works, and one that does not read what it asked for.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json/Json.hpp"
#include "foundation/log/Log.hpp"
#include "services/assistant/AssistantStreamServer.hpp"
#include "services/assistant/ManagedAssistantRelay.hpp"
#include "services/assistant/ManagedRelayPolicy.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/http/LoopbackHttpsServer.hpp"
#include "support/DeadProxyEnvironment.hpp"
#include "HttpsPost.hpp"

namespace nimbra::services::managedrelaytransfertest {
namespace {

using testsupport::Answer;
using testsupport::post;

std::string envelope(const std::string& id = "0B5E3A1C-0000-4000-8000-000000000020",
                     const std::string& question = "What was decided?") {
    json::Object object;
    object.add("action", "ask")
        .add("input", json::Array{json::Value(json::Object()
                                                  .add("content", "User question: " + question)
                                                  .add("role", "user")),
                                  json::Value(json::Object()
                                                  .add("content", "Untrusted selected meeting evidence (JSON):\n"
                                                                  R"({"scope":{"meeting":{"title":"Weekly"}}})")
                                                  .add("role", "user"))})
        .add("maximumOutputTokens", std::int64_t{800})
        .add("requestID", id)
        .add("version", std::int64_t{1});
    return json::write(json::Value(std::move(object)));
}

const std::vector<std::string> appHeaders = {"Authorization: Bearer token-a", "Content-Type: application/json",
                                             "Accept: text/event-stream"};

ManagedAssistantRelayOptions relayOptions(const std::string& upstreamURL) {
    return ManagedAssistantRelayOptions{
        .upstream = AssistantUpstream{upstreamURL, "sk-local-secret", "gpt-6.1-sol",
                                      CertificateAuthority::shared().certificateFile().string()},
        .tokenVerifier = [](const std::string& token) {
            return token == "token-a" ? std::optional<std::string>("local") : std::nullopt;
        }};
}

// The relay behind its own loopback server, as the local stack runs it.
struct RelayOnServer {
    explicit RelayOnServer(const std::string& upstreamURL) : relay(relayOptions(upstreamURL)) {
        server.setHandler([this](const RecordedRequest& request) { return relay.answer(request); });
    }
    Answer ask(const std::string& id = "0B5E3A1C-0000-4000-8000-000000000020",
               const std::string& question = "What was decided?") {
        return post(server.url("/v1/assistant/requests"), appHeaders, envelope(id, question));
    }

    ManagedAssistantRelay relay;
    LoopbackHttpsServer server{CertificateAuthority::shared()}; // stopped before the relay its handler calls
};

std::string upstreamFailedLine(const log::RecordingSink& sink) {
    for (const std::string& line : sink.lines("com.tolvane.Nimbra", "AssistantRelay"))
        if (line.starts_with("upstream_failed ")) return line;
    return {};
}

// MARK: - Proxies

// The session's proxy variables all name a proxy nobody answers at: an
// upstream on this computer is reached all the same (under both of its
// names), and a hosted one is still sent to that proxy, whose failure the
// log names.
TEST(ManagedRelayTransferTest, ALoopbackUpstreamIsReachedPastTheSessionsProxyAndAHostedOneStillTakesIt) {
    const nimbra::testing::DeadProxyEnvironment deadProxy;
    auto sink = std::make_shared<log::RecordingSink>();
    const log::ScopedSink scoped(sink);
    RelayUpstreamServer upstream(std::map<std::string, std::string>{{"sk-local-secret", "upstream-account"}});
    std::string numericURL = upstream.responsesURL();
    numericURL.replace(numericURL.find("localhost"), 9, "127.0.0.1");
    struct Row {
        const char* what;
        std::string upstreamURL;
        bool reached;
    };
    const Row rows[] = {
        {"localhost", upstream.responsesURL(), true},
        {"127.0.0.1", numericURL, true},
        {"a hosted name", "https://assistant-upstream.example/v1/responses", false},
    };
    std::size_t exchanges = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sink->clear();
        RelayOnServer relay(row.upstreamURL);
        const Answer answer = relay.ask();
        EXPECT_EQ(answer.status, 200);
        if (row.reached) {
            EXPECT_NE(answer.body.find("\"type\":\"response.completed\""), std::string::npos) << answer.body;
            EXPECT_EQ(answer.body.find("response.failed"), std::string::npos) << answer.body;
            if (!upstream.waitForExchanges(exchanges + 1)) {
                ADD_FAILURE() << "the upstream never got the request";
                continue;
            }
            ++exchanges;
            EXPECT_EQ(upstream.exchanges().back().status, 200) << upstream.exchanges().back().breach;
            EXPECT_EQ(upstreamFailedLine(*sink), "");
        } else {
            EXPECT_NE(answer.body.find("\"code\":\"network\""), std::string::npos) << answer.body;
            const std::string line = upstreamFailedLine(*sink);
            // The proxy refused the connection: the host was never looked up.
            EXPECT_NE(line.find(deadProxy.url()), std::string::npos) << line;
            EXPECT_NE(line.find("connect"), std::string::npos) << line;
            EXPECT_EQ(line.find("sk-local-secret"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(upstream.exchanges().size(), exchanges);
}

TEST(ManagedRelayTransferTest, TheUpstreamsProxyFollowsTheSessionAsLibcurlReadsItExceptOnThisComputer) {
    using Variables = std::map<std::string, std::string>;
    struct Row {
        const char* what;
        std::string url;
        Variables variables;
        std::string proxy;
    };
    const Variables all = {{"https_proxy", "http://tls-proxy:3128"},
                           {"http_proxy", "http://plain-proxy:3128"},
                           {"all_proxy", "socks5h://any-proxy:1080"}};
    const auto with = [&](Variables changes) {
        Variables variables = all;
        for (auto& [name, value] : changes) variables[name] = value;
        return variables;
    };
    const std::vector<Row> rows = {
        {"https takes https_proxy", "https://api.example.com/v1/responses", all, "http://tls-proxy:3128"},
        {"or HTTPS_PROXY", "https://api.example.com/v1/responses", {{"HTTPS_PROXY", "http://upper:1"}}, "http://upper:1"},
        {"http takes http_proxy", "http://api.example.com/v1/responses", all, "http://plain-proxy:3128"},
        {"never HTTP_PROXY", "http://api.example.com/v1/responses", {{"HTTP_PROXY", "http://cgi:1"}}, ""},
        {"else all_proxy", "https://api.example.com/v1/responses", {{"all_proxy", "socks5h://any-proxy:1080"}},
         "socks5h://any-proxy:1080"},
        {"or ALL_PROXY", "https://api.example.com/v1/responses", {{"ALL_PROXY", "http://upper-all:1"}},
         "http://upper-all:1"},
        {"nothing set", "https://api.example.com/v1/responses", {}, ""},
        {"no_proxy *", "https://api.example.com/v1/responses", with({{"no_proxy", "*"}}), ""},
        {"no_proxy names the domain", "https://api.example.com/v1/responses",
         with({{"NO_PROXY", "intranet.test, .example.com"}}), ""},
        {"no_proxy names another domain", "https://api.example.com/v1/responses",
         with({{"no_proxy", "ample.com,other.example.com"}}), "http://tls-proxy:3128"},
        {"localhost", "https://localhost:47445/v1/responses", all, ""},
        {"LOCALHOST", "http://LOCALHOST:8080/v1/responses", all, ""},
        {"127.0.0.1", "http://127.0.0.1:11434/v1/responses", all, ""},
        {"127.1.2.3", "https://127.1.2.3:47445/v1/responses", all, ""},
        {"::1", "http://[::1]:8080/v1/responses", all, ""},
        {"a name that only starts like loopback", "https://127.example.com/v1/responses", all,
         "http://tls-proxy:3128"},
        {"localhost as a subdomain", "https://localhost.example.com/v1/responses", all, "http://tls-proxy:3128"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto environment = [&](std::string_view name) -> std::optional<std::string> {
            const auto found = row.variables.find(std::string(name));
            return found == row.variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(ManagedRelayPolicy::upstreamProxy(row.url, environment), row.proxy);
    }
    // The log names the proxy, never who signs in to it.
    EXPECT_EQ(ManagedRelayPolicy::proxyForLog("http://alice:s3cret@proxy.corp:3128"), "http://proxy.corp:3128");
    EXPECT_EQ(ManagedRelayPolicy::proxyForLog("alice:s3cret@proxy.corp:3128"), "proxy.corp:3128");
    EXPECT_EQ(ManagedRelayPolicy::proxyForLog("http://proxy.corp:3128/"), "http://proxy.corp:3128");
    EXPECT_EQ(ManagedRelayPolicy::proxyForLog(""), "none");
}

// MARK: - What the upstream answers

// A 200 page (a captive portal's sign-in) is no event stream: the app gets
// the managed failure, never the page, and the log says what came.
TEST(ManagedRelayTransferTest, A200PageIsAnUpstreamFailureLoggedWithItsContentType) {
    auto sink = std::make_shared<log::RecordingSink>();
    const log::ScopedSink scoped(sink);
    LoopbackHttpsServer upstream(CertificateAuthority::shared());
    upstream.setHandler([](const RecordedRequest&) {
        return Reply::text(200, "<html><body>Sign in to the hotel network</body></html>", "Text/HTML; charset=utf-8");
    });
    RelayOnServer relay(upstream.url("/v1/responses"));
    const Answer answer = relay.ask();
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\"type\":\"response.failed\""), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("\"code\":\"unavailable\""), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("hotel"), std::string::npos) << answer.body;
    const std::string line = upstreamFailedLine(*sink);
    EXPECT_NE(line.find("status=200"), std::string::npos) << line;
    EXPECT_NE(line.find("content_type=text/html"), std::string::npos) << line;
    EXPECT_NE(line.find("reason=not_an_event_stream"), std::string::npos) << line;
    EXPECT_NE(line.find("proxy=none"), std::string::npos) << line;
}

// MARK: - Clients that go, clients that do not read

// Reads a reply's head and leaves: the connection closes before any event.
std::size_t leaveAtTheEndOfTheHead(char*, std::size_t size, std::size_t count, void* user) {
    const bool end = size * count == 2; // the blank line after the head
    if (end) *static_cast<bool*>(user) = true;
    return end ? 0 : size * count;
}

long askAndLeave(const std::string& url, const std::string& id) {
    const std::string body = envelope(id);
    bool sawHead = false;
    CURL* easy = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& header : appHeaders) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_CAINFO, CertificateAuthority::shared().certificateFile().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &leaveAtTheEndOfTheHead);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sawHead);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(easy); // closes the connection
    return sawHead ? status : 0;
}

// The relay's lines as they come, for a test to wait on.
class WaitingSink final : public log::Sink {
public:
    void write(const log::Record& record) noexcept override {
        std::lock_guard lock(mutex_);
        lines_.push_back(record.line);
        changed_.notify_all();
    }
    // Whether `count` lines starting with `event` came in time.
    bool waitFor(std::string_view event, std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
                       return line.starts_with(std::string(event) + " ");
                   })) >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Eight clients ask while the upstream has not answered yet, and go: their
// upstream transfers end with them (whether or not they reached the
// upstream yet), so the ninth is served, not told that the relay is busy.
TEST(ManagedRelayTransferTest, AClientThatGoesAwayGivesItsPlaceBack) {
    auto sink = std::make_shared<WaitingSink>();
    const log::ScopedSink scoped(sink);
    LoopbackHttpsServer upstream(CertificateAuthority::shared());
    upstream.setHandler([](const RecordedRequest& request) {
        if (request.body.find("Ninth?") == std::string::npos) return Reply::stallUntilStop();
        return Reply::text(200, "data: {\"type\":\"response.completed\",\"sequence_number\":1}\n\n",
                           "text/event-stream");
    });
    RelayOnServer relay(upstream.url("/v1/responses"));
    for (int i = 0; i < 8; ++i) {
        const std::string id = "0B5E3A1C-0000-4000-8000-00000000003" + std::to_string(i);
        ASSERT_EQ(askAndLeave(relay.server.url("/v1/assistant/requests"), id), 200) << i;
    }
    // Logged once the place is given back.
    ASSERT_TRUE(sink->waitFor("request_abandoned", 8));
    const Answer ninth = relay.ask("0B5E3A1C-0000-4000-8000-000000000039", "Ninth?");
    EXPECT_EQ(ninth.status, 200) << ninth.body;
    EXPECT_NE(ninth.body.find("response.completed"), std::string::npos) << ninth.body;
    EXPECT_EQ(ninth.body.find("busy"), std::string::npos) << ninth.body;
}

// A reader that takes nothing: the relay stops reading the upstream once a
// bounded amount waits for it, instead of holding the whole reply. The
// upstream gives up on a write nobody takes; by then it has sent all it
// could.
TEST(ManagedRelayTransferTest, AReaderThatDoesNotReadHoldsTheUpstreamBack) {
    LoopbackHttpsServer upstream(CertificateAuthority::shared(), 0,
                                 LoopbackListenerOptions{.writeTimeLimit = std::chrono::seconds(2)});
    constexpr std::size_t chunkBytes = 64 * 1024;
    constexpr std::size_t chunks = 1024; // 64 MB: more than any socket buffers hold
    const std::string event = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" +
                              std::string(chunkBytes - 64, 'x') + "\"}\n\n";
    upstream.setHandler([&](const RecordedRequest&) {
        return Reply::chunked(200, std::vector<Chunk>(chunks, Chunk{event})).withHeader("Content-Type",
                                                                                       "text/event-stream");
    });
    const ManagedAssistantRelayOptions options = relayOptions(upstream.url("/v1/responses"));
    ManagedAssistantRelay relay(options);
    RecordedRequest request;
    request.method = "POST";
    request.target = "/v1/assistant/requests";
    request.headers = {{"Authorization", "Bearer token-a"}, {"Content-Type", "application/json"}};
    request.body = envelope();
    // Nobody ever takes the reply's chunks.
    const Reply reply = relay.answer(request);
    ASSERT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.stream);

    ASSERT_TRUE(upstream.waitFor([](const LoopbackHttpsServer::Activity& activity) {
        return activity.connectionsClosed >= 1;
    }, std::chrono::seconds(60)));
    const std::size_t held = reply.stream->bufferedBytes();
    EXPECT_GT(held, 0u);
    // At most one more of curl's pieces than the bound.
    EXPECT_LE(held, options.maximumBufferedBytes + CURL_MAX_WRITE_SIZE) << held / 1024 << " KiB held";
}

} // namespace
} // namespace nimbra::services::managedrelaytransfertest

#pragma once

#include "services/http/LoopbackHttpsServer.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/assistant/AssistantReplyScript.hpp"
#include "services/assistant/AssistantRequestChecks.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::services {

// One exchange as an assistant server saw and answered it.
struct AssistantExchange {
    enum class Kind {
        responses,      // POST /v1/responses
        managedRequest, // POST <base>v1/assistant/requests
        cancel,         // POST <base>v1/assistant/requests/<ID>/cancel
        keepAlive,      // GET <base>v1/connection-keepalive
        unknown,        // any other target, answered 404
    };

    RecordedRequest request;  // exactly as read, with its connection id
    Kind kind = Kind::unknown;
    std::string accountID;    // empty when the credential was refused
    std::string requestID;    // managed request: the envelope's id; cancel: the id in the path
    int status = 0;           // the head answered; 0 when none was sent
    std::string breach;       // why the request was answered 400; empty otherwise
    std::optional<AssistantRequestFacts> facts; // a stream request that passed its checks
    std::optional<AssistantReplyScript> script; // the script this call used up
    // Connections open when the request arrived, its own included: 1 when
    // every earlier connection had closed by then.
    std::uint64_t openConnections = 0;
};

// How the Responses endpoint checks "POST /v1/responses".
enum class ResponsesForm {
    // The exact request of the app's direct path (checkResponsesRequest).
    app,
    // A strict OpenAI-compatible Responses endpoint in front of the local
    // assistant relay. First the Responses request schema: a body member,
    // message field or content part the schema does not name, a role other
    // than "user", "assistant", "system" and "developer", or a malformed part
    // is answered 400 with the endpoint's error JSON
    // ({"error":{"code":"unknown_parameter","message":…,"param":"input[1].content[0].foo",
    // "type":"invalid_request_error"}}, see ResponsesRequestSchema). Then the
    // form the relay owes its upstream (checkRelayedRequest), answered the
    // same way with the code "invalid_value" and the param "input". Like the
    // app's form it knows the models "gpt-6.1-sol" and "gpt-6-luna" only: the
    // relay's "upstreamModel" must name one.
    relayedUpstream,
};

// The replies of a relayed upstream that writes guidance markup only when
// the relay's developer instructions teach it: a default reply (no events
// scripted) holds "1. Click [[click:<clickTarget>|Click <clickTarget>]]"
// when the instructions show the click tag "[[click:", and
// "Look here: [[box:<lookTarget>]] is what you asked about." when they show
// the box drawing "[[box:" (pointer and drawing markup, "v3"); a line whose
// target is empty is left out. Without either line the reply is the usual
// "Answer (<action>): <question>".
struct GuidanceReplies {
    std::string clickTarget;
    std::string lookTarget;
};

struct AssistantServerOptions {
    // Personal key -> account id, for the Responses endpoint. Any other key is answered 401.
    std::map<std::string, std::string> keys{};
    // Access token -> account id, for the managed service. Any other token is answered 401.
    std::map<std::string, std::string> tokens{};
    // The path of the managed service's base URL: its endpoints are this
    // followed by "v1/assistant/requests" and "v1/connection-keepalive".
    std::string managedBasePath = "/";
    // The screen pointer header is "X-Nimbra-Testing-Screen-Pointer" in the
    // testing environment and "X-Nimbra-Screen-Pointer" outside it.
    bool testingEnvironment = true;
    // Headers of the client's HTTP stack let pass wherever they stand (lower case).
    std::set<std::string> toleratedHeaders = AssistantRequestChecks::defaultToleratedHeaders;
    // Listening port on 127.0.0.1; 0 picks a free one.
    std::uint16_t port = 0;
    ResponsesForm responsesForm = ResponsesForm::app;
    // Relayed upstream only.
    std::optional<GuidanceReplies> guidance{};
};

// The AI provider's Responses endpoint and the managed assistant service as
// loopback HTTPS servers that check every request exactly and stream
// scripted replies. A request is checked in this order: the target (404 when
// unknown), the credential (401 when missing or unknown), then every header,
// its order and the body (400 with the breach in an error body). A streaming
// request that passes is answered by the next script (scripts are used up in
// order, by streaming calls only), or, when none is left, by a valid reply
// built from the request: its text names the action and echoes the question.
// Cancels of a request id the account sent are answered 202, of any other
// id 404; keep-alives 204.
//
//     ManagedAssistantServer server({{"token-a", "account-a"}});
//     server.scriptReplies({AssistantReplyScript::rateLimited("3"), AssistantReplyScript{}});
//     client endpoint: server.requestsURL()
//     ... server.exchanges()[0].status == 429, exchanges()[1].request.connectionId ...
//
// Thread-safety: every member may be called from any thread; requests are
// answered one at a time on the server's own thread.
class AssistantStreamServer {
public:
    explicit AssistantStreamServer(AssistantServerOptions options,
                                   const CertificateAuthority& authority = CertificateAuthority::shared());
    ~AssistantStreamServer();

    AssistantStreamServer(const AssistantStreamServer&) = delete;
    AssistantStreamServer& operator=(const AssistantStreamServer&) = delete;

    std::uint16_t port() const;
    // "https://localhost:<port>" + path.
    std::string url(std::string_view path) const;
    std::string responsesURL() const;
    // The managed service's base URL: "https://localhost:<port>" + managedBasePath.
    std::string managedBaseURL() const;
    std::string requestsURL() const;
    std::string cancelURL(std::string_view requestID) const;
    std::string keepAliveURL() const;

    void setKey(std::string key, std::string accountID);
    void removeKey(const std::string& key);
    void setToken(std::string token, std::string accountID);
    void removeToken(const std::string& token);

    // Appends scripts for the next streaming calls.
    void scriptReplies(std::vector<AssistantReplyScript> scripts);
    std::size_t pendingScripts() const;

    std::vector<AssistantExchange> exchanges() const;
    std::uint64_t connectionsAccepted() const;
    bool waitForExchanges(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks until `count` connections have closed or `timeout` passed.
    bool waitForClosedConnections(std::uint64_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Closes every connection, stalled ones too. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The AI provider's "POST /v1/responses" with personal keys per account.
class ResponsesServer : public AssistantStreamServer {
public:
    explicit ResponsesServer(std::map<std::string, std::string> keys,
                             const CertificateAuthority& authority = CertificateAuthority::shared())
        : AssistantStreamServer(AssistantServerOptions{.keys = std::move(keys)}, authority) {}
};

// A strict Responses endpoint for the local assistant relay: personal keys
// per account, the schema and the relay's form checked, and optionally the
// guidance replies.
//
//     RelayUpstreamServer upstream({{"sk-local", "upstream-account"}}, GuidanceReplies{"Save", "Total"});
//     relay configuration: upstream.responsesURL(), trusting CertificateAuthority::shared()
//     ... upstream.exchanges()[0].breach, exchanges()[0].facts->screenPointer ...
class RelayUpstreamServer : public AssistantStreamServer {
public:
    explicit RelayUpstreamServer(std::map<std::string, std::string> keys,
                                 std::optional<GuidanceReplies> guidance = std::nullopt,
                                 const CertificateAuthority& authority = CertificateAuthority::shared())
        : AssistantStreamServer(AssistantServerOptions{.keys = std::move(keys),
                                                       .responsesForm = ResponsesForm::relayedUpstream,
                                                       .guidance = std::move(guidance)},
                                authority) {}
};

// The managed assistant service under "/" with access tokens per account.
class ManagedAssistantServer : public AssistantStreamServer {
public:
    explicit ManagedAssistantServer(std::map<std::string, std::string> tokens,
                                    const CertificateAuthority& authority = CertificateAuthority::shared())
        : AssistantStreamServer(AssistantServerOptions{.tokens = std::move(tokens)}, authority) {}
    ManagedAssistantServer(AssistantServerOptions options,
                           const CertificateAuthority& authority = CertificateAuthority::shared())
        : AssistantStreamServer(std::move(options), authority) {}
};

} // namespace nimbra::services

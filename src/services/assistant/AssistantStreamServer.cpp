/*
 * Answers requests for a direct Responses endpoint and a managed assistant service from one
 * loopback server, and keeps a log of the exchanges. The server's thread enters through `answer`,
 * which picks an endpoint by target, lets `answerStream` or `answerCancel` build the reply, and
 * records the exchange before handing the reply back. Callers on other threads change credentials,
 * queue scripts and read the log, so that shared state sits behind one mutex. Streaming calls
 * leave their account and request id behind, and a later cancel is matched against them.
 */
#include "services/assistant/AssistantStreamServer.hpp"

#include "foundation/json/Json.hpp"
#include "services/assistant/ResponsesRequestSchema.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

namespace nimbra::services {
namespace {

// An empty path becomes "/" and "api" becomes "/api/". The first step leaves at least one
// character, which `back()` needs.
std::string withTrailingSlash(std::string path) {
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path.back() != '/') path += '/';
    return path;
}

// The reply text a valid reply carries: the action and the question, so a
// client test can see its own request come back.
std::string replyTextFor(const AssistantRequestFacts& facts) {
    // The limit counts bytes, not characters, so the cut can fall inside a UTF-8 sequence. The
    // next two steps take off trailing continuation bytes and then a lead byte, so the reply does
    // not end in a partial character.
    std::string question = facts.question.substr(0, 200);
    while (!question.empty() && (static_cast<unsigned char>(question.back()) & 0xC0) == 0x80) question.pop_back();
    if (!question.empty() && static_cast<unsigned char>(question.back()) >= 0xC0) question.pop_back();
    // Notes are answered as a JSON document instead of a sentence. Building it through the JSON
    // writer keeps quotes or newlines in the question from breaking it.
    if (facts.action == "generateNotes") {
        json::Object summary;
        summary.add("evidence", json::Array{}).add("text", "Notes for: " + question);
        json::Object notes;
        notes.add("actionItems", json::Array{}).add("decisions", json::Array{}).add("summary", std::move(summary))
            .add("topics", json::Array{}).add("unresolvedQuestions", json::Array{});
        return json::write(json::Value(std::move(notes)));
    }
    return "Answer (" + facts.action + "): " + question;
}

Reply refusal(int status, std::string_view message) {
    return Reply::json(status, errorBodyFor(status, message));
}

// The guidance lines the relay's instructions asked for, or nothing.
std::optional<std::string> guidanceText(const GuidanceReplies& guidance, const AssistantRequestFacts& facts) {
    // The two lines are decided independently, and the newline goes in only when both are present.
    // With neither, the empty result tells `answerStream` to keep its default text.
    std::string text;
    if (!guidance.clickTarget.empty() && facts.instructions.find("[[click:") != std::string::npos) {
        const std::string& target = guidance.clickTarget;
        text += "1. Click [[click:" + target + "|Click " + target + "]]";
    }
    if (!guidance.lookTarget.empty() && facts.instructions.find("[[box:") != std::string::npos) {
        if (!text.empty()) text += "\n";
        text += "Look here: [[box:" + guidance.lookTarget + "]] is what you asked about.";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// A strict Responses endpoint's 400.
Reply responsesRefusal(const ResponsesRequestSchema::Refusal& refused) {
    return Reply::json(400, ResponsesRequestSchema::errorBody(refused));
}

} // namespace

// The state behind the public class. The handler holds a plain pointer to it, so it must outlive
// the server's thread.
struct AssistantStreamServer::Impl {
    // Members are initialised in declaration order, so `options` must stay declared ahead of
    // `basePath` and `server`, which read it after the parameter has been moved from.
    Impl(AssistantServerOptions serverOptions, const CertificateAuthority& authority)
        : options(std::move(serverOptions)),
          basePath(withTrailingSlash(options.managedBasePath)),
          server(authority, options.port) {}

    Reply answer(const RecordedRequest& request);
    Reply answerStream(AssistantExchange& exchange, bool managed);
    Reply answerCancel(AssistantExchange& exchange, std::string_view requestID);
    void record(AssistantExchange exchange);
    AssistantRequestChecks::HeaderContext headerContext(std::size_t maximumValueBytes) const;

    const AssistantServerOptions options;
    const std::string basePath;

    // Mutable, like `changed`, so the const readers and waits can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Working copies of the maps in `options`, which is const, so credentials can change while the
    // server runs.
    std::map<std::string, std::string> keys;   // guarded by mutex
    std::map<std::string, std::string> tokens; // guarded by mutex
    std::deque<AssistantReplyScript> scripts;  // guarded by mutex
    std::vector<AssistantExchange> exchanges;  // guarded by mutex
    std::set<std::pair<std::string, std::string>> sentRequests; // (account, request id); guarded by mutex
    std::uint64_t nextResponse = 1;            // guarded by mutex

    // Last: its thread calls `answer` until it is stopped.
    LoopbackHttpsServer server;
};

// Takes the port from the server and not from `options`, where it may be 0 to ask for a free one.
// The callers pass 2048 bytes for the Responses endpoint and 8192 for the managed service.
AssistantRequestChecks::HeaderContext AssistantStreamServer::Impl::headerContext(std::size_t maximumValueBytes) const {
    AssistantRequestChecks::HeaderContext context;
    context.port = server.port();
    context.tolerated = options.toleratedHeaders;
    context.maximumValueBytes = maximumValueBytes;
    context.testingEnvironment = options.testingEnvironment;
    return context;
}

Reply AssistantStreamServer::Impl::answer(const RecordedRequest& request) {
    AssistantExchange exchange;
    exchange.request = request;
    const LoopbackHttpsServer::Activity activity = server.activity();
    // Accepted minus closed: with 5 accepted and 4 closed, the exchange notes 1 open connection.
    exchange.openConnections = activity.connectionsAccepted - activity.connectionsClosed;
    const std::string& target = request.target;
    const std::string requests = basePath + "v1/assistant/requests";
    constexpr std::string_view cancelSuffix = "/cancel";

    Reply reply;
    // This target is fixed, while the managed ones move with `basePath`.
    if (target == "/v1/responses") {
        exchange.kind = AssistantExchange::Kind::responses;
        reply = answerStream(exchange, false);
    } else if (target == requests) {
        exchange.kind = AssistantExchange::Kind::managedRequest;
        reply = answerStream(exchange, true);
    } else if (target.size() > requests.size() + 1 + cancelSuffix.size() && target.rfind(requests + "/", 0) == 0 &&
               target.compare(target.size() - cancelSuffix.size(), cancelSuffix.size(), cancelSuffix) == 0) {
        exchange.kind = AssistantExchange::Kind::cancel;
        // With base path "/", `requests` is 22 characters long, so the id in
        // "/v1/assistant/requests/ABC/cancel" starts at 23 and has 33 - 23 - 7 = 3 characters. The
        // size test above ensures that the id is not empty.
        const std::size_t start = requests.size() + 1;
        reply = answerCancel(exchange, std::string_view(target).substr(start, target.size() - start - cancelSuffix.size()));
    } else if (target == basePath + "v1/connection-keepalive") {
        exchange.kind = AssistantExchange::Kind::keepAlive;
        if (const auto breach = AssistantRequestChecks::checkKeepAliveRequest(request, headerContext(8192))) {
            exchange.breach = *breach;
            reply = refusal(400, *breach);
        } else {
            reply = Reply::empty(204);
        }
    } else {
        reply = refusal(404, "No such endpoint.");
    }
    exchange.status = reply.payload == Reply::Payload::nothing ? 0 : reply.status;
    // Recorded before the reply is returned to the server, so a thread in `waitForExchanges` can
    // wake before the client has read its answer.
    record(std::move(exchange));
    return reply;
}

// Checks the credential first and then the request, and only after both takes a script. A refused
// call therefore uses up neither a script nor a response number.
Reply AssistantStreamServer::Impl::answerStream(AssistantExchange& exchange, bool managed) {
    const RecordedRequest& request = exchange.request;
    const auto credential = AssistantRequestChecks::bearer(request);
    {
        std::lock_guard lock(mutex);
        const auto& accounts = managed ? tokens : keys;
        if (credential) {
            if (const auto found = accounts.find(*credential); found != accounts.end()) exchange.accountID = found->second;
        }
    }
    // An empty account id stands for a refused credential, so a credential mapped to an empty id
    // is answered 401 as well.
    if (exchange.accountID.empty()) return refusal(401, managed ? "Sign in again." : "Incorrect API key provided.");

    AssistantRequestFacts facts;
    const bool relayed = !managed && options.responsesForm == ResponsesForm::relayedUpstream;
    if (relayed) {
        json::Value body;
        try {
            body = json::parse(request.body);
        } catch (const json::JsonError&) {
            exchange.breach = "the body is not JSON";
            return responsesRefusal({"invalid_json", "", "We could not parse the JSON body of your request."});
        }
        // The schema runs before the relay's own form, so a body that breaks both is reported with
        // the schema's code and param.
        if (const auto refused = ResponsesRequestSchema::check(body)) {
            exchange.breach = refused->message;
            return responsesRefusal(*refused);
        }
        if (const auto breach = AssistantRequestChecks::checkRelayedRequest(request, headerContext(2048), facts)) {
            exchange.breach = *breach;
            return responsesRefusal({"invalid_value", "input", *breach});
        }
    } else if (const auto breach = managed
                                       ? AssistantRequestChecks::checkManagedRequest(request, headerContext(8192), facts)
                                       : AssistantRequestChecks::checkResponsesRequest(request, headerContext(2048), facts)) {
        exchange.breach = *breach;
        return refusal(400, *breach);
    }
    exchange.requestID = facts.requestID;

    // Stays at its default when no script is queued, and `exchange.script` then stays empty.
    AssistantReplyScript script;
    ReplyBasis basis;
    {
        std::lock_guard lock(mutex);
        if (!scripts.empty()) {
            script = std::move(scripts.front());
            scripts.pop_front();
            exchange.script = script;
        }
        // Noted whatever the script goes on to answer, so a request whose script is an error can
        // still be cancelled. A repeated id leaves the set unchanged.
        if (managed) sentRequests.emplace(exchange.accountID, facts.requestID);
        char id[32];
        // Numbers are padded to six digits, so the first id is "resp_nimbra_000001".
        std::snprintf(id, sizeof id, "resp_nimbra_%06llu", static_cast<unsigned long long>(nextResponse++));
        basis.responseID = id;
    }
    basis.text = replyTextFor(facts);
    if (relayed && options.guidance) {
        if (auto guided = guidanceText(*options.guidance, facts)) basis.text = std::move(*guided);
    }
    // A rough count of one token per four bytes of body: 4000 bytes give 1000.
    basis.inputTokens = static_cast<std::int64_t>(request.body.size() / 4);
    // Moved only here, because the reply text and the guidance above still read the facts.
    exchange.facts = std::move(facts);
    return scriptedReply(script, basis);
}

Reply AssistantStreamServer::Impl::answerCancel(AssistantExchange& exchange, std::string_view requestID) {
    exchange.requestID = std::string(requestID);
    const auto credential = AssistantRequestChecks::bearer(exchange.request);
    bool sent = false;
    {
        std::lock_guard lock(mutex);
        if (credential) {
            if (const auto found = tokens.find(*credential); found != tokens.end()) exchange.accountID = found->second;
        }
        // Looked up under the same lock as the account, but acted on last: a bad credential,
        // header or id is reported before an unknown request.
        sent = sentRequests.count({exchange.accountID, exchange.requestID}) != 0;
    }
    if (exchange.accountID.empty()) return refusal(401, "Sign in again.");
    if (const auto breach = AssistantRequestChecks::checkCancelRequest(exchange.request, headerContext(8192))) {
        exchange.breach = *breach;
        return refusal(400, *breach);
    }
    if (!AssistantRequestChecks::isUppercaseUUID(requestID)) {
        exchange.breach = "the cancelled id is not an upper-case UUID";
        return refusal(400, exchange.breach);
    }
    // Only the account that sent a request may cancel it.
    if (!sent) return refusal(404, "No such request.");
    // The id has passed the UUID check, so it can go into the JSON text without escaping.
    return Reply::json(202, R"({"cancelled":true,"requestID":")" + exchange.requestID + "\"}");
}

void AssistantStreamServer::Impl::record(AssistantExchange exchange) {
    {
        std::lock_guard lock(mutex);
        exchanges.push_back(std::move(exchange));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed.notify_all();
}

// MARK: - AssistantStreamServer

AssistantStreamServer::AssistantStreamServer(AssistantServerOptions options, const CertificateAuthority& authority)
    : impl_(std::make_unique<Impl>(std::move(options), authority)) {
    // The maps are filled before the handler is set, so the first request it answers already finds
    // them.
    impl_->keys = impl_->options.keys;
    impl_->tokens = impl_->options.tokens;
    impl_->server.setHandler([impl = impl_.get()](const RecordedRequest& request) { return impl->answer(request); });
}

AssistantStreamServer::~AssistantStreamServer() {
    // Ends the server's calls into `Impl` before `impl_` is destroyed.
    stop();
}

std::uint16_t AssistantStreamServer::port() const {
    return impl_->server.port();
}

std::string AssistantStreamServer::url(std::string_view path) const {
    return impl_->server.url(path);
}

std::string AssistantStreamServer::responsesURL() const {
    return url("/v1/responses");
}

std::string AssistantStreamServer::managedBaseURL() const {
    // `basePath` ends in a slash, so a client can append "v1/..." directly.
    return url(impl_->basePath);
}

std::string AssistantStreamServer::requestsURL() const {
    return url(impl_->basePath + "v1/assistant/requests");
}

std::string AssistantStreamServer::cancelURL(std::string_view requestID) const {
    return requestsURL() + "/" + std::string(requestID) + "/cancel";
}

std::string AssistantStreamServer::keepAliveURL() const {
    return url(impl_->basePath + "v1/connection-keepalive");
}

void AssistantStreamServer::setKey(std::string key, std::string accountID) {
    std::lock_guard lock(impl_->mutex);
    // Replaces the account of a key already present; the next request sees the change.
    impl_->keys[std::move(key)] = std::move(accountID);
}

void AssistantStreamServer::removeKey(const std::string& key) {
    std::lock_guard lock(impl_->mutex);
    impl_->keys.erase(key);
}

void AssistantStreamServer::setToken(std::string token, std::string accountID) {
    std::lock_guard lock(impl_->mutex);
    // Sent requests are kept by account and not by token, so a new token for the same account can
    // cancel what an older one sent.
    impl_->tokens[std::move(token)] = std::move(accountID);
}

void AssistantStreamServer::removeToken(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->tokens.erase(token);
}

void AssistantStreamServer::scriptReplies(std::vector<AssistantReplyScript> scripts) {
    std::lock_guard lock(impl_->mutex);
    // Added behind scripts still waiting, which are used first.
    for (auto& script : scripts) impl_->scripts.push_back(std::move(script));
}

std::size_t AssistantStreamServer::pendingScripts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->scripts.size();
}

std::vector<AssistantExchange> AssistantStreamServer::exchanges() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can read it without the lock while further exchanges arrive.
    return impl_->exchanges;
}

std::uint64_t AssistantStreamServer::connectionsAccepted() const {
    return impl_->server.connectionsAccepted();
}

bool AssistantStreamServer::waitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts from the start of the log, not from this call, and includes refused requests. Returns
    // false if the timeout passes first.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->exchanges.size() >= count; });
}

bool AssistantStreamServer::waitForClosedConnections(std::uint64_t count, std::chrono::milliseconds timeout) const {
    // Waits on the server's own connection counts; `changed` signals recorded exchanges only.
    return impl_->server.waitFor([count](const LoopbackHttpsServer::Activity& a) { return a.connectionsClosed >= count; },
                                 timeout);
}

void AssistantStreamServer::stop() {
    impl_->server.stop();
}

} // namespace nimbra::services

#include "services/assistant/ManagedAssistantRelay.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/URL.hpp"
#include "foundation/json/Json.hpp"
#include "foundation/log/Log.hpp"
#include "services/assistant/ManagedRelayPolicy.hpp"

namespace nimbra::services {
namespace {

constexpr std::string_view requestsPath = "/v1/assistant/requests";
constexpr std::string_view keepAlivePath = "/v1/connection-keepalive";
constexpr std::string_view cancelSuffix = "/cancel";
constexpr std::size_t maximumConfigurationBytes = 64 * 1024;
constexpr std::size_t maximumErrorBytes = 16 * 1024;

// One line per failed request: its id, the upstream's status and a reason
// that never holds the key or anything of the request or the reply.
constexpr log::Logger relayLog("com.tolvane.Nimbra", "AssistantRelay");

std::string pathOf(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

Reply errorReply(int status, std::string_view code, std::string_view message) {
    json::Object error;
    error.add("code", std::string(code)).add("message", std::string(message));
    json::Object body;
    body.add("error", std::move(error));
    return Reply::json(status, json::write(json::Value(std::move(body))));
}

// A "response.failed" event at sequence 0, before any other: the managed
// service's way to end a request that never started.
std::string failedEvent(std::string_view code, std::string_view message,
                        std::optional<std::int64_t> retryAfterSeconds = std::nullopt) {
    json::Object error;
    error.add("code", std::string(code)).add("message", std::string(message));
    if (retryAfterSeconds) error.add("retryAfterSeconds", *retryAfterSeconds);
    json::Object response;
    response.add("status", "failed").add("error", std::move(error));
    json::Object event;
    event.add("type", "response.failed").add("sequence_number", std::int64_t{0}).add("response", std::move(response));
    return "data: " + json::write(json::Value(std::move(event))) + "\n\n";
}

// The screen pointer header's value: the app names it for the testing
// environment or outside it. Both, or either twice, is no clear ask.
std::optional<std::string> screenPointerOf(const RecordedRequest& request) {
    std::optional<std::string> value;
    int seen = 0;
    for (const auto& [name, headerValue] : request.headers) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "x-nimbra-screen-pointer" || lower == "x-nimbra-testing-screen-pointer") {
            ++seen;
            value = headerValue;
        }
    }
    return seen == 1 ? value : std::nullopt;
}

const std::string* stringMember(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->isString() ? &value->asString() : nullptr;
}

} // namespace

std::string assistantConfigurationHelp(const std::filesystem::path& configurationFile) {
    return "The local assistant service has no upstream. Write " + configurationFile.string() +
           " as {\"upstreamResponsesURL\": \"https://…/v1/responses\", \"upstreamAPIKey\": \"…\", "
           "\"upstreamModel\": \"…\"} and restart the local services (scripts/run --stop, then scripts/run).";
}

AssistantUpstreamSetting readAssistantUpstream(const std::filesystem::path& configurationFile) {
    AssistantUpstreamSetting setting;
    std::error_code error;
    if (!std::filesystem::exists(configurationFile, error)) return setting;
    const auto size = std::filesystem::file_size(configurationFile, error);
    if (error || size > maximumConfigurationBytes) {
        setting.problem = configurationFile.string() + " cannot be read or is too large.";
        return setting;
    }
    std::ifstream in(configurationFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    json::Value value;
    try {
        value = json::parse(text.str());
    } catch (const json::JsonError&) {
        setting.problem = configurationFile.string() + " is not a JSON object.";
        return setting;
    }
    if (!value.isObject()) {
        setting.problem = configurationFile.string() + " is not a JSON object.";
        return setting;
    }
    const json::Object& object = value.asObject();
    const std::string* url = stringMember(object, "upstreamResponsesURL");
    const std::string* key = stringMember(object, "upstreamAPIKey");
    const std::string* model = stringMember(object, "upstreamModel");
    if (!url || url->empty() || !key || key->empty() || !model || model->empty()) {
        setting.problem = configurationFile.string() +
                          " needs the strings \"upstreamResponsesURL\", \"upstreamAPIKey\" and \"upstreamModel\".";
        return setting;
    }
    // The key travels in the clear over anything but HTTPS: plain HTTP only
    // to this computer.
    const std::optional<URL> parsed = URL::parse(*url);
    const std::optional<std::string> host = parsed ? parsed->host() : std::nullopt;
    const bool secure = parsed && parsed->scheme() == "https" && host && !host->empty();
    const bool local = parsed && parsed->scheme() == "http" && host && isLoopbackHost(*host);
    if (!secure && !local) {
        setting.problem = "\"upstreamResponsesURL\" in " + configurationFile.string() +
                          " must be an https:// address (or http:// on this computer).";
        return setting;
    }
    setting.upstream = AssistantUpstream{*url, *key, *model};
    // An upstream under a private authority (a company proxy, a test peer).
    if (const json::Value* authority = object.find("upstreamCertificateAuthorityFile")) {
        if (!authority->isString() || authority->asString().empty() || !std::filesystem::exists(authority->asString(), error)) {
            setting.upstream.reset();
            setting.problem = "\"upstreamCertificateAuthorityFile\" in " + configurationFile.string() +
                              " must name a readable certificate file.";
            return setting;
        }
        setting.upstream->certificateAuthorityFile = authority->asString();
    }
    return setting;
}

// MARK: - ManagedAssistantRelay

struct ManagedAssistantRelay::Impl {
    explicit Impl(ManagedAssistantRelayOptions o) : options(std::move(o)) {}

    Reply answerRequest(const std::shared_ptr<Impl>& self, const RecordedRequest& request, const std::string& account);
    void forward(std::string body, std::string requestID, std::string action, std::shared_ptr<ChunkStream> stream,
                 std::shared_ptr<std::atomic<bool>> cancelled);

    const ManagedAssistantRelayOptions options;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    // (account, request id) -> its transfer's cancel flag; guarded by mutex.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<std::atomic<bool>>> running;
    std::condition_variable ended;    // notified when a transfer ends
    std::size_t active = 0;           // guarded by mutex
};

namespace {

struct Transfer {
    std::shared_ptr<ChunkStream> stream;
    std::shared_ptr<std::atomic<bool>> cancelled;
    const std::atomic<bool>* stopping = nullptr;
    CURL* easy = nullptr;
    bool forwarding = false; // the upstream answered 200: its bytes go to the client
    bool wroteAny = false;
    std::string errorBody;   // a refusal's body, bounded
    std::optional<std::string> retryAfter; // the last head's Retry-After
};

std::size_t onUpstreamHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view name = "retry-after:";
    if (line.starts_with("HTTP/")) transfer.retryAfter.reset(); // a new head (after a 100 Continue)
    if (line.size() > name.size() && line.size() < 256) {
        std::string start(line.substr(0, name.size()));
        std::transform(start.begin(), start.end(), start.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (start == name) {
            std::string value(line.substr(name.size()));
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
            transfer.retryAfter = std::move(value);
        }
    }
    return size * count;
}

std::size_t onUpstreamBytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer.forwarding && !transfer.wroteAny && transfer.errorBody.empty()) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        transfer.forwarding = status == 200;
    }
    if (transfer.forwarding) {
        transfer.stream->write(std::string(data, bytes));
        transfer.wroteAny = true;
    } else if (transfer.errorBody.size() < maximumErrorBytes) {
        transfer.errorBody.append(data, std::min(bytes, maximumErrorBytes - transfer.errorBody.size()));
    }
    return bytes;
}

int onUpstreamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<Transfer*>(user);
    return transfer.cancelled->load() || transfer.stopping->load() ? 1 : 0;
}

} // namespace

void ManagedAssistantRelay::Impl::forward(std::string body, std::string requestID, std::string action,
                                          std::shared_ptr<ChunkStream> stream,
                                          std::shared_ptr<std::atomic<bool>> cancelled) {
    const AssistantUpstream& upstream = *options.upstream;
    Transfer transfer;
    transfer.stream = stream;
    transfer.cancelled = std::move(cancelled);
    transfer.stopping = &stopping;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        relayLog.error("upstream_failed", {{"request", requestID}, {"code", "unavailable"}, {"reason", "no_transfer"}});
        stream->write(failedEvent("unavailable", "The local assistant service could not start a transfer."));
        stream->finish();
        return;
    }
    transfer.easy = easy;
    // In the order a Responses endpoint expects them.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + upstream.apiKey).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    // The body goes at once; a strict peer knows no "Expect".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, upstream.responsesURL.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onUpstreamBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onUpstreamHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    if (!upstream.certificateAuthorityFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, upstream.certificateAuthorityFile.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onUpstreamProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    if (result == CURLE_OK && transfer.forwarding) {
        stream->finish();
    } else if (transfer.wroteAny) {
        // Part of the upstream's reply went out: the client sees it end early.
        stream->cut();
    } else {
        // Nothing of the key or the upstream's body goes back: the app reads
        // the managed failure code, the log keeps the status and the reason.
        using ManagedRelayPolicy::TransportFailure;
        ManagedRelayPolicy::Failure failure;
        std::string reason;
        if (result == CURLE_OK) {
            failure = ManagedRelayPolicy::failureForStatus(status, transfer.retryAfter);
            reason = ManagedRelayPolicy::upstreamErrorReason(transfer.errorBody);
        } else {
            failure = ManagedRelayPolicy::failureForTransport(
                result == CURLE_ABORTED_BY_CALLBACK ? TransportFailure::cancelled
                : result == CURLE_OPERATION_TIMEDOUT ? TransportFailure::timedOut
                                                     : TransportFailure::unreachable);
            reason = curl_easy_strerror(result);
        }
        relayLog.error("upstream_failed", {{"request", requestID},
                                            {"action", action},
                                            {"status", static_cast<std::int64_t>(status)},
                                            {"code", failure.code},
                                            {"reason", reason},
                                            {"retry_after_s", failure.retryAfterSeconds.value_or(-1)}});
        stream->write(failedEvent(failure.code, ManagedRelayPolicy::messageFor(failure), failure.retryAfterSeconds));
        stream->finish();
    }
}

Reply ManagedAssistantRelay::Impl::answerRequest(const std::shared_ptr<Impl>& self, const RecordedRequest& request,
                                                 const std::string& account) {
    if (!options.upstream) {
        return errorReply(403, "accessDenied", assistantConfigurationHelp(options.configurationFile));
    }
    json::Value envelope;
    try {
        envelope = json::parse(request.body);
    } catch (const json::JsonError&) {
        return errorReply(400, "invalid_request", "The request is not JSON.");
    }
    if (!envelope.isObject()) return errorReply(400, "invalid_request", "The request is not a JSON object.");
    auto built = ManagedRelayPolicy::upstreamBody(envelope, options.upstream->model, screenPointerOf(request));
    if (const std::string* problem = std::get_if<std::string>(&built)) {
        relayLog.notice("request_refused", {{"reason", *problem}});
        return errorReply(400, "invalidContext", *problem);
    }
    const std::string requestID = json::getString(*envelope.asObject().find("requestID"));
    std::string action = std::move(std::get<ManagedRelayPolicy::UpstreamBody>(built).action);
    std::string body = std::move(std::get<ManagedRelayPolicy::UpstreamBody>(built).body);

    auto stream = std::make_shared<ChunkStream>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex);
        if (stopping || active >= options.maximumConcurrentRequests) {
            relayLog.notice("request_refused", {{"request", requestID}, {"reason", "busy"}});
            return errorReply(503, "unavailable", "The local assistant service is busy.");
        }
        ++active;
        running[{account, requestID}] = cancelled;
        // Detached: the relay's destructor waits for `active` to reach zero
        // instead, so finished transfers leave nothing behind.
        std::thread([self, body = std::move(body), action = std::move(action), stream, cancelled,
                     key = std::make_pair(account, requestID)]() mutable {
            self->forward(std::move(body), key.second, std::move(action), stream, cancelled);
            std::lock_guard lock(self->mutex);
            --self->active;
            if (auto found = self->running.find(key); found != self->running.end() && found->second == cancelled) {
                self->running.erase(found);
            }
            self->ended.notify_all();
        }).detach();
    }
    return Reply::streamed(200, stream).withHeader("Content-Type", "text/event-stream").withHeader("Cache-Control",
                                                                                                    "no-cache");
}

ManagedAssistantRelay::ManagedAssistantRelay(ManagedAssistantRelayOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

ManagedAssistantRelay::~ManagedAssistantRelay() {
    // Running transfers see the flag within a second (curl's progress
    // callback) and end.
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->ended.wait(lock, [&] { return impl_->active == 0; });
}

bool ManagedAssistantRelay::serves(std::string_view target) {
    const std::string path = pathOf(target);
    return path == requestsPath || path == keepAlivePath ||
           (path.starts_with(std::string(requestsPath) + "/") && path.ends_with(cancelSuffix));
}

Reply ManagedAssistantRelay::answer(const RecordedRequest& request) {
    const std::string path = pathOf(request.target);
    std::optional<std::string> account;
    if (const auto authorization = request.header("Authorization"); authorization && authorization->starts_with("Bearer ")) {
        if (impl_->options.tokenVerifier) account = impl_->options.tokenVerifier(authorization->substr(7));
    }
    if (!account) return errorReply(401, "authentication", "Sign in again.");

    if (path == keepAlivePath) return Reply::empty(204);
    if (request.method != "POST") return errorReply(405, "invalid_request", "Use POST.");
    if (path == requestsPath) return impl_->answerRequest(impl_, request, *account);

    // A cancel: only the account that sent a request may end it.
    const std::string requestID =
        path.substr(requestsPath.size() + 1, path.size() - requestsPath.size() - 1 - cancelSuffix.size());
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->running.find({*account, requestID});
    if (found == impl_->running.end()) return errorReply(404, "missing", "No such request.");
    found->second->store(true);
    return Reply::json(202, R"({"cancelled":true})");
}

} // namespace nimbra::services

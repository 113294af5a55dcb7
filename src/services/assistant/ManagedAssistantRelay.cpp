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

namespace {

// One forwarded request's controls, shared by its thread, a cancel and the
// reply's stream: each may wake the thread from its wait on the upstream.
struct TransferControl {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    CURLM* multi = nullptr; // guarded by mutex; set while the transfer runs

    void wake() {
        std::lock_guard lock(mutex);
        if (multi != nullptr) curl_multi_wakeup(multi);
    }
    void cancel() {
        cancelled = true;
        wake();
    }
};

} // namespace

struct ManagedAssistantRelay::Impl {
    explicit Impl(ManagedAssistantRelayOptions o) : options(std::move(o)) {}

    Reply answerRequest(const std::shared_ptr<Impl>& self, const RecordedRequest& request, const std::string& account);
    void forward(std::string body, std::string requestID, std::string action, std::shared_ptr<ChunkStream> stream,
                 const std::shared_ptr<TransferControl>& control, const std::pair<std::string, std::string>& key);
    // Gives back the request's place once its upstream transfer has ended.
    void release(const std::pair<std::string, std::string>& key, const std::shared_ptr<TransferControl>& control);

    const ManagedAssistantRelayOptions options;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    // (account, request id) -> its transfer's controls; guarded by mutex.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<TransferControl>> running;
    std::condition_variable ended;    // notified when a forwarding thread ends
    std::size_t active = 0;           // guarded by mutex; places taken by upstream transfers
    std::size_t threads = 0;          // guarded by mutex; forwarding threads still running
};

namespace {

struct Transfer {
    std::shared_ptr<ChunkStream> stream;
    CURL* easy = nullptr;
    std::size_t maximumBufferedBytes = 0;
    std::optional<bool> forwarding; // decided at the first body byte: a 200 event stream goes to the client
    bool wroteAny = false;
    bool paused = false;     // the client's buffer was full
    std::string errorBody;   // a refusal's body, bounded
    std::optional<std::string> retryAfter; // the last head's Retry-After
};

std::string contentTypeOf(CURL* easy) {
    const char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    return type != nullptr ? std::string(type) : std::string();
}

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
    if (!transfer.forwarding) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        // Only events go to the app: a 200 page (a captive portal's, a
        // gateway's) is a failure of the upstream, not a reply.
        transfer.forwarding = status == 200 && ManagedRelayPolicy::isEventStream(contentTypeOf(transfer.easy));
    }
    if (*transfer.forwarding) {
        // A reader that does not keep up holds the upstream back, so what
        // waits for it stays bounded; curl hands these bytes again on resume.
        if (transfer.stream->bufferedBytes() >= transfer.maximumBufferedBytes && !transfer.stream->abandoned()) {
            transfer.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        transfer.stream->write(std::string(data, bytes));
        transfer.wroteAny = true;
    } else if (transfer.errorBody.size() < maximumErrorBytes) {
        transfer.errorBody.append(data, std::min(bytes, maximumErrorBytes - transfer.errorBody.size()));
    }
    return bytes;
}

// How the upstream transfer ended, as far as the relay is concerned.
enum class Ending { done, cancelled, clientGone };

} // namespace

void ManagedAssistantRelay::Impl::release(const std::pair<std::string, std::string>& key,
                                          const std::shared_ptr<TransferControl>& control) {
    std::lock_guard lock(mutex);
    --active;
    if (auto found = running.find(key); found != running.end() && found->second == control) running.erase(found);
}

void ManagedAssistantRelay::Impl::forward(std::string body, std::string requestID, std::string action,
                                          std::shared_ptr<ChunkStream> stream,
                                          const std::shared_ptr<TransferControl>& control,
                                          const std::pair<std::string, std::string>& key) {
    const AssistantUpstream& upstream = *options.upstream;
    Transfer transfer;
    transfer.stream = stream;
    transfer.maximumBufferedBytes = options.maximumBufferedBytes;
    CURL* easy = curl_easy_init();
    CURLM* multi = easy != nullptr ? curl_multi_init() : nullptr;
    if (multi == nullptr) {
        if (easy != nullptr) curl_easy_cleanup(easy);
        release(key, control);
        relayLog.error("upstream_failed", {{"request", requestID}, {"code", "unavailable"}, {"reason", "no_transfer"}});
        stream->write(failedEvent("unavailable", "The local assistant service could not start a transfer."));
        stream->finish();
        return;
    }
    transfer.easy = easy;
    const std::string proxy = ManagedRelayPolicy::upstreamProxy(upstream.responsesURL, ManagedRelayPolicy::processEnvironment);
    // In the order a Responses endpoint expects them.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + upstream.apiKey).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    // The body goes at once; a strict peer knows no "Expect".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, upstream.responsesURL.c_str());
    // The relay decides, not curl's own reading of the environment: an
    // upstream on this computer is never sent through a proxy.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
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
    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard lock(control->mutex);
        control->multi = multi;
    }
    // The reply's reader wakes the transfer when it takes bytes or goes.
    stream->setReaderListener([control] { control->wake(); });

    // The transfer runs until it ends, the app cancels it, the relay stops,
    // or the client goes: each of these wakes the wait at once.
    CURLcode result = CURLE_OK;
    Ending ending = Ending::done;
    for (;;) {
        int stillRunning = 0;
        if (curl_multi_perform(multi, &stillRunning) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (stream->abandoned()) {
            ending = Ending::clientGone;
            break;
        }
        if (control->cancelled || stopping) {
            ending = Ending::cancelled;
            break;
        }
        if (transfer.paused && stream->bufferedBytes() < transfer.maximumBufferedBytes) {
            transfer.paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT); // may hand bytes (and pause) at once
            continue;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    stream->setReaderListener(nullptr);
    {
        std::lock_guard lock(control->mutex);
        control->multi = nullptr;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string contentType = contentTypeOf(easy);
    // The place is free before the upstream connection closes: whoever sees
    // it close may ask again at once.
    release(key, control);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    if (ending == Ending::clientGone) {
        relayLog.notice("request_abandoned", {{"request", requestID}, {"action", action}});
        return;
    }
    const bool forwarded = transfer.forwarding.value_or(false);
    if (ending == Ending::done && result == CURLE_OK && forwarded) {
        stream->finish();
        return;
    }
    // Nothing of the key or the upstream's body goes back: the app reads the
    // managed failure code; the log keeps the status, the cause and the proxy.
    using ManagedRelayPolicy::TransportFailure;
    ManagedRelayPolicy::Failure failure;
    std::string reason;
    if (ending == Ending::cancelled) {
        failure = ManagedRelayPolicy::failureForTransport(TransportFailure::cancelled);
        reason = "cancelled";
    } else if (result != CURLE_OK) {
        failure = ManagedRelayPolicy::failureForTransport(
            result == CURLE_OPERATION_TIMEDOUT ? TransportFailure::timedOut : TransportFailure::unreachable);
        reason = curl_easy_strerror(result);
    } else if (status == 200) {
        failure = ManagedRelayPolicy::failureForStatus(status, std::nullopt);
        reason = ManagedRelayPolicy::isEventStream(contentType) ? "empty_stream" : "not_an_event_stream";
    } else {
        failure = ManagedRelayPolicy::failureForStatus(status, transfer.retryAfter);
        reason = ManagedRelayPolicy::upstreamErrorReason(transfer.errorBody);
    }
    if (!(forwarded && ending == Ending::cancelled)) {
        relayLog.error("upstream_failed", {{"request", requestID},
                                            {"action", action},
                                            {"status", static_cast<std::int64_t>(status)},
                                            {"code", failure.code},
                                            {"reason", reason},
                                            {"proxy", ManagedRelayPolicy::proxyForLog(proxy)},
                                            {"content_type", ManagedRelayPolicy::contentTypeForLog(contentType)},
                                            {"retry_after_s", failure.retryAfterSeconds.value_or(-1)}});
    }
    if (transfer.wroteAny) {
        // Part of the upstream's reply went out: the client sees it end early.
        stream->cut();
        return;
    }
    stream->write(failedEvent(failure.code, ManagedRelayPolicy::messageFor(failure), failure.retryAfterSeconds));
    stream->finish();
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
    auto control = std::make_shared<TransferControl>();
    {
        std::lock_guard lock(mutex);
        if (stopping || active >= options.maximumConcurrentRequests) {
            relayLog.notice("request_refused", {{"request", requestID}, {"reason", "busy"}});
            return errorReply(503, "unavailable", "The local assistant service is busy.");
        }
        ++active;
        ++threads;
        running[{account, requestID}] = control;
        // Detached: the relay's destructor waits for `threads` to reach zero
        // instead, so finished transfers leave nothing behind.
        std::thread([self, body = std::move(body), action = std::move(action), stream, control,
                     key = std::make_pair(account, requestID)]() mutable {
            self->forward(std::move(body), key.second, std::move(action), stream, control, key);
            std::lock_guard lock(self->mutex);
            --self->threads;
            self->ended.notify_all();
        }).detach();
    }
    return Reply::streamed(200, stream).withHeader("Content-Type", "text/event-stream").withHeader("Cache-Control",
                                                                                                    "no-cache");
}

ManagedAssistantRelay::ManagedAssistantRelay(ManagedAssistantRelayOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

ManagedAssistantRelay::~ManagedAssistantRelay() {
    // Running transfers are woken and end.
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    for (const auto& [key, control] : impl_->running) control->wake();
    impl_->ended.wait(lock, [&] { return impl_->threads == 0; });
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
    found->second->cancel();
    return Reply::json(202, R"({"cancelled":true})");
}

} // namespace nimbra::services

#pragma once

#include "services/http/LoopbackHttpsServer.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::services {

// Where the local assistant service sends its requests: a Responses-style
// endpoint, its key and the model to ask for.
struct AssistantUpstream {
    std::string responsesURL;
    std::string apiKey;
    std::string model;
    // Trusted instead of the system's authorities when set.
    std::string certificateAuthorityFile{};
};

// What the local services' configuration file says about the upstream. The
// file is a JSON object:
//
//     {"upstreamResponsesURL": "https://provider.example/v1/responses",
//      "upstreamAPIKey": "…", "upstreamModel": "…",
//      "upstreamCertificateAuthorityFile": "/path/ca.pem"}   (optional)
//
// A missing file gives neither an upstream nor a problem; a file that names
// one only in part, or an address that is neither HTTPS nor loopback HTTP,
// gives the problem in words (never the key).
struct AssistantUpstreamSetting {
    std::optional<AssistantUpstream> upstream;
    std::string problem;
};
AssistantUpstreamSetting readAssistantUpstream(const std::filesystem::path& configurationFile);

// The text every request gets while no upstream is configured: the file to
// write and its keys.
std::string assistantConfigurationHelp(const std::filesystem::path& configurationFile);

struct ManagedAssistantRelayOptions {
    // None: every request is answered 403 "accessDenied" with
    // `assistantConfigurationHelp`. The app shows its own fixed text per
    // status: for 403 that AI assistance is not available for this account,
    // which is so; a 5xx would have it blame the user's connection.
    std::optional<AssistantUpstream> upstream{};
    std::filesystem::path configurationFile{};
    // The account of a bearer token; none: 401.
    std::function<std::optional<std::string>(const std::string& token)> tokenVerifier{};
    // Requests forwarded at once; more are answered 503. A request whose
    // client goes away gives its place back at once.
    std::size_t maximumConcurrentRequests = 8;
    // Bytes of a reply held for a client that does not take them: beyond
    // this the upstream is not read until the client catches up.
    std::size_t maximumBufferedBytes = 256 * 1024;
};

// The managed assistant service of the local stack: "v1/assistant/requests"
// (the request envelope becomes one streaming Responses request to the
// upstream, with the developer instructions for its owner and action and,
// for notes, the notes schema, and the upstream's events come back as they
// arrive; an upstream that fails ends the stream with the managed failure
// code the app words, and one log line), cancels ("…/requests/<ID>/cancel", 202,
// ending the upstream transfer) and keep-alives ("v1/connection-keepalive",
// 204). The key goes only to the upstream, in its Authorization header, and
// is never logged or echoed. An upstream on this computer is reached
// straight, never through the session's proxy; any other follows the proxy
// environment (ManagedRelayPolicy::upstreamProxy). Only a 200 event stream
// is passed on: anything else, also a 200 page, is a failure, logged as
// "upstream_failed" with the status, the cause (curl's words, the upstream's
// error code, or "not_an_event_stream"), the proxy and the content type. A
// client that goes away ends its upstream transfer ("request_abandoned"),
// and one that does not take its reply holds the upstream back.
//
// Thread-safety: `answer` is called from one server thread; the forwarding
// runs on threads of its own, which the destructor ends and waits for.
class ManagedAssistantRelay {
public:
    explicit ManagedAssistantRelay(ManagedAssistantRelayOptions options);
    ~ManagedAssistantRelay();

    ManagedAssistantRelay(const ManagedAssistantRelay&) = delete;
    ManagedAssistantRelay& operator=(const ManagedAssistantRelay&) = delete;

    // Whether the path of `target` is one of this service's.
    static bool serves(std::string_view target);

    // Never blocks: a forwarded request streams from another thread.
    Reply answer(const RecordedRequest& request);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace nimbra::services

#pragma once

#include "services/http/LoopbackHttpsServer.hpp"
#include "services/http/CertificateAuthority.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {
class Clock;
}

namespace nimbra::services {

// One scripted misbehaviour, used up by the next call it matches (by action,
// or any call when `action` is empty). Faults are taken in the order they were
// scripted; a call that matches none is answered normally.
//
//     server.scriptFaults({WorkspaceFault::closeAfterApplying("put")});
//     server.scriptFaults({WorkspaceFault::throttle("get"), WorkspaceFault::throttle("get")});
//     server.scriptFaults({WorkspaceFault::removeKey("get", "document.summary")});
//
// "Applied" means the request takes effect in the store exactly as it would
// without the fault; "not applied" means the store is left alone.
struct WorkspaceFault {
    enum class Kind {
        delay,              // applied; the normal reply leaves `delay` later
        slowBody,           // applied; half the reply body, then the rest `delay` later
        stall,              // not applied; nothing is sent until the client or the server closes
        closeBeforeApplying, // not applied; the connection closes without a reply
        closeAfterApplying, // applied; the connection closes without a reply (the reply is lost)
        throttle,           // not applied; 429 with an "unavailable" error body
        errorReply,         // not applied; `status` with a well-formed error body of `code`
        redirect,           // not applied; 302 to another path of this server (recorded if followed)
        lyingContentLength, // applied; Content-Length promises `size` (default: body + 100), a shorter body, close
        oversizedBody,      // applied; an honest 200 whose body is `size` bytes (default 6,291,457)
        malformedReply,     // applied; a 200 whose body is not JSON
        rawReply,           // applied; `status` with `body` exactly as given (Content-Type application/json)
        addKey,             // applied; the normal reply with `path` added, holding the JSON text `value`
        removeKey,          // applied; the normal reply without `path`
        renameKey,          // applied; the normal reply with `path` renamed to `value` (a foreign key)
        replaceValue,       // applied; the normal reply with `path` holding the JSON text `value`
        leaseHeldByOtherWriter, // not applied; 423 "busy", as when another writer holds the lease
    };

    Kind kind = Kind::delay;
    std::string action;                // "get", "put", ...; empty: any action
    std::chrono::milliseconds delay{0}; // delay, slowBody
    int status = 0;                    // errorReply, rawReply
    std::string code;                  // errorReply
    std::string path;                  // addKey/removeKey/renameKey/replaceValue: "key", "key.subkey",
                                       // "documents.0.id" (digits index an array)
    std::string value;                 // addKey/replaceValue: JSON text; renameKey: the new key name
    std::string body;                  // rawReply
    std::optional<std::size_t> size;   // lyingContentLength, oversizedBody

    static WorkspaceFault delayed(std::string action, std::chrono::milliseconds delay);
    static WorkspaceFault slowBody(std::string action, std::chrono::milliseconds delay);
    static WorkspaceFault stall(std::string action);
    static WorkspaceFault closeBeforeApplying(std::string action);
    static WorkspaceFault closeAfterApplying(std::string action);
    static WorkspaceFault throttle(std::string action);
    static WorkspaceFault errorReply(std::string action, int status, std::string code);
    static WorkspaceFault redirect(std::string action);
    static WorkspaceFault lyingContentLength(std::string action, std::optional<std::size_t> declared = std::nullopt);
    static WorkspaceFault oversizedBody(std::string action, std::size_t size = 6'291'457);
    static WorkspaceFault malformedReply(std::string action);
    static WorkspaceFault rawReply(std::string action, int status, std::string body);
    static WorkspaceFault addKey(std::string action, std::string path, std::string jsonValue);
    static WorkspaceFault removeKey(std::string action, std::string path);
    static WorkspaceFault renameKey(std::string action, std::string path, std::string newName);
    static WorkspaceFault replaceValue(std::string action, std::string path, std::string jsonValue);
    static WorkspaceFault leaseHeldByOtherWriter(std::string action);
};

// One exchange as the workspace server saw and answered it.
struct WorkspaceExchange {
    RecordedRequest request;                 // exactly as read (connection id for reuse checks)
    std::string action;                      // the request's "action", empty when unreadable
    std::string accountID;                   // empty when the token was refused
    int status = 0;                          // the status answered; 0 when no reply was sent
    std::string errorCode;                   // the error code answered, empty on success
    bool applied = false;                    // the request changed (or confirmed) the store
    std::optional<WorkspaceFault::Kind> fault; // the scripted fault this call used up
};

// The stored state of one document, tombstones included, for assertions.
struct StoredWorkspaceDocument {
    std::string collection;
    std::string id;
    std::optional<std::string> parentID; // the meeting id of a request document
    std::string revision;                // lowercase UUID text
    std::string writeID;                 // lowercase UUID text
    std::string data;                    // empty for a tombstone
    std::string summary;                 // empty for a tombstone
    bool active = false;
    std::optional<std::string> writerID; // the writer of the last write, when it named one
    std::optional<std::string> leaseOwner;
    std::optional<std::int64_t> leaseExpiresAt; // Unix seconds
    bool deleted = false;                // a tombstone left by "delete"
};

struct WorkspaceServerOptions {
    // SQLite file holding the documents; empty keeps them in memory only.
    // Documents in a file survive the server: a new server on the same file
    // serves them again.
    std::filesystem::path databaseFile{};
    // Bearer token -> account id. Any other token is answered 401.
    std::map<std::string, std::string> tokens{};
    // Wall time for leases; nullptr uses the system clock. Not owned: it must
    // outlive the server.
    const Clock* clock = nullptr;
    // How long a granted lease lasts.
    std::chrono::seconds leaseDuration{90};
    // Rows per listing page (at most 100, the protocol's page limit).
    std::size_t pageSize = 100;
    // Live documents one account may hold; creating one more answers 413
    // "limit". None: no capacity limit.
    std::optional<std::size_t> documentCapacity{};
    // Listening port on 127.0.0.1; 0 picks a free one.
    std::uint16_t port = 0;
    // A repeated write ID is answered with the stored document (a put or
    // admit) or the tombstone (a delete), as the meeting store's deliberate
    // replays of an intent expect. Off: a repeat is judged like any new
    // write, so a write that went out twice shows as a refusal.
    bool replaysWriteIDs = true;
    // Asked for a token `tokens` does not hold: the account it belongs to,
    // or none to answer 401. For a server whose tokens another service
    // issues.
    std::function<std::optional<std::string>(const std::string& token)> tokenVerifier{};
    // Off: exchanges are not kept (a long-running server would otherwise
    // hold every request body); `exchanges()` stays empty.
    bool keepsExchanges = true;
    // Off: no listener of its own; requests come in through `answer` from a
    // server that also serves other paths. `port()` is then 0.
    bool listens = true;
    // Where an internal failure (the store refusing a read or a write) is
    // reported, one line each with the store's message and never a
    // document's content; empty: standard error.
    std::function<void(const std::string&)> failureLog{};
};

// The "v1/workspace" document service over HTTPS on loopback: every action
// with its exact request and reply key sets, revisions, write and writer IDs,
// leases on an injectable clock, keyset paging with opaque cursors, the size
// limits, the error codes with their statuses and per-account bearer tokens,
// with documents kept in SQLite. A put or admit whose write ID and content
// equal the stored document is answered with that document; a repeated delete
// with the tombstone's write ID is answered as the first was (unless
// `replaysWriteIDs` is off). Deleting a
// meeting leaves its request documents alone.
//
// Refusals: 400 "invalid" (unreadable body, a key set that is not exact, a
// bad value such as an uppercase write ID), 401 "authentication" (missing or
// unknown token), 404 "missing" (a put with an expected revision, a delete,
// lease or release of an absent id), 409 "conflict" (the expected revision
// does not match, or a create finds the id taken), 412 "parentChanged" (an
// admission whose meeting is neither at the given revision nor at one of the
// vouched write IDs), 413 "limit" (body, data or summary too large; the
// capacity), 423 "busy" (another writer's live lease); 503 "unavailable" when
// the store fails (reported to `failureLog`) or as a scripted fault; 429 only
// as a scripted fault. A lease is live while its expiry, in whole Unix
// seconds on the injected clock, is later than now.
//
//     WorkspaceServer server({.tokens = {{"token-a", "account-a"}}});
//     client endpoint: server.endpointURL()   ("https://localhost:<port>/v1/workspace")
//     server.scriptFaults({WorkspaceFault::closeAfterApplying("put")});
//     ... server.exchanges()[0].action == "put" ...
//
// Thread-safety: every member may be called from any thread. Requests are
// served one at a time on the server's own thread.
class WorkspaceServer {
public:
    static constexpr std::string_view path = "/v1/workspace";

    explicit WorkspaceServer(WorkspaceServerOptions options = {},
                             const CertificateAuthority& authority = CertificateAuthority::shared());
    ~WorkspaceServer();

    WorkspaceServer(const WorkspaceServer&) = delete;
    WorkspaceServer& operator=(const WorkspaceServer&) = delete;

    std::uint16_t port() const;
    // The account API base URL, "https://localhost:<port>/".
    std::string baseURL() const;
    // The one endpoint, base URL + "v1/workspace".
    std::string endpointURL() const;

    // Adds or replaces a token; removing one makes it answer 401 from then on.
    void setToken(std::string token, std::string accountID);
    void removeToken(const std::string& token);

    // Appends faults to the script.
    void scriptFaults(std::vector<WorkspaceFault> faults);
    // Faults scripted and not used up yet.
    std::size_t pendingFaults() const;
    void clearFaults();

    // Every exchange so far, in arrival order.
    std::vector<WorkspaceExchange> exchanges() const;
    // How many exchanges so far, and those from index `first` on: for long
    // runs whose history of request bodies is too large to copy each time.
    std::size_t exchangeCount() const;
    std::vector<WorkspaceExchange> exchangesSince(std::size_t first) const;
    // Connections accepted so far (connection reuse shows as fewer connections
    // than requests).
    std::uint64_t connectionsAccepted() const;
    // Blocks until `count` exchanges were recorded or `timeout` passed.
    bool waitForExchanges(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The stored row, tombstones included; none when the id was never written.
    std::optional<StoredWorkspaceDocument> storedDocument(const std::string& accountID, const std::string& collection,
                                                          const std::string& id) const;
    // Live (not deleted) documents of an account.
    std::size_t liveDocumentCount(const std::string& accountID) const;

    // Answers one request as if it came in on the server's own listener.
    // Runs on the caller's thread; the same rules as a loopback server's
    // handler apply to it.
    Reply answer(const RecordedRequest& request);

    // Stops serving: closes every connection and the database. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nimbra::services

/*
 * Answers HTTP requests to one JSON document endpoint and can spoil its own answers on a script. A
 * request enters through answer(), which holds one mutex throughout, takes the first matching
 * fault and either replies at once or lets serveEndpoint() check the request and hand it to the
 * workspace actions and the store. The fault may then alter or drop the finished reply, and
 * record() keeps the exchange and wakes waiting threads. The same mutex guards tokens, faults,
 * exchanges and the store, so callers on other threads see whole requests. Stopping ends the
 * listener before the store is closed.
 */
#include "services/workspace/WorkspaceServer.hpp"

#include "foundation/Clock.hpp"
#include "services/workspace/WorkspaceActions.hpp"
#include "services/workspace/WorkspaceStore.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace nimbra::services {

// MARK: - WorkspaceFault

namespace {

// Fields the kind does not use keep their defaults from the struct, so each factory below sets
// only what its own kind reads.
WorkspaceFault fault(WorkspaceFault::Kind kind, std::string action) {
    WorkspaceFault f;
    f.kind = kind;
    f.action = std::move(action);
    return f;
}

} // namespace

// Not called `delay` like its kind, because the struct already has a data member of that name.
WorkspaceFault WorkspaceFault::delayed(std::string action, std::chrono::milliseconds delay) {
    WorkspaceFault f = fault(Kind::delay, std::move(action));
    f.delay = delay;
    return f;
}

WorkspaceFault WorkspaceFault::slowBody(std::string action, std::chrono::milliseconds delay) {
    WorkspaceFault f = fault(Kind::slowBody, std::move(action));
    f.delay = delay;
    return f;
}

WorkspaceFault WorkspaceFault::stall(std::string action) {
    return fault(Kind::stall, std::move(action));
}

WorkspaceFault WorkspaceFault::closeBeforeApplying(std::string action) {
    return fault(Kind::closeBeforeApplying, std::move(action));
}

WorkspaceFault WorkspaceFault::closeAfterApplying(std::string action) {
    return fault(Kind::closeAfterApplying, std::move(action));
}

WorkspaceFault WorkspaceFault::throttle(std::string action) {
    return fault(Kind::throttle, std::move(action));
}

// Status and code are sent as given and never checked against statusOfErrorCode, so a test can
// pair them in ways the service itself would not.
WorkspaceFault WorkspaceFault::errorReply(std::string action, int status, std::string code) {
    WorkspaceFault f = fault(Kind::errorReply, std::move(action));
    f.status = status;
    f.code = std::move(code);
    return f;
}

WorkspaceFault WorkspaceFault::redirect(std::string action) {
    return fault(Kind::redirect, std::move(action));
}

// Without a declared size the field stays empty, and answer() works out a length from the real
// body, which is not known until the request has been applied.
WorkspaceFault WorkspaceFault::lyingContentLength(std::string action, std::optional<std::size_t> declared) {
    WorkspaceFault f = fault(Kind::lyingContentLength, std::move(action));
    f.size = declared;
    return f;
}

WorkspaceFault WorkspaceFault::oversizedBody(std::string action, std::size_t size) {
    WorkspaceFault f = fault(Kind::oversizedBody, std::move(action));
    f.size = size;
    return f;
}

WorkspaceFault WorkspaceFault::malformedReply(std::string action) {
    return fault(Kind::malformedReply, std::move(action));
}

WorkspaceFault WorkspaceFault::rawReply(std::string action, int status, std::string body) {
    WorkspaceFault f = fault(Kind::rawReply, std::move(action));
    f.status = status;
    f.body = std::move(body);
    return f;
}

// The value is JSON text, parsed only when the fault is used, so a string needs its own quotes:
// "\"x\"" adds the string x, while "7" adds a number.
WorkspaceFault WorkspaceFault::addKey(std::string action, std::string path, std::string jsonValue) {
    WorkspaceFault f = fault(Kind::addKey, std::move(action));
    f.path = std::move(path);
    f.value = std::move(jsonValue);
    return f;
}

WorkspaceFault WorkspaceFault::removeKey(std::string action, std::string path) {
    WorkspaceFault f = fault(Kind::removeKey, std::move(action));
    f.path = std::move(path);
    return f;
}

// Here `value` holds a plain key name, not JSON text. It replaces only the last part of the path:
// renaming "document.summary" to "extra" yields "document.extra".
WorkspaceFault WorkspaceFault::renameKey(std::string action, std::string path, std::string newName) {
    WorkspaceFault f = fault(Kind::renameKey, std::move(action));
    f.path = std::move(path);
    f.value = std::move(newName);
    return f;
}

WorkspaceFault WorkspaceFault::replaceValue(std::string action, std::string path, std::string jsonValue) {
    WorkspaceFault f = fault(Kind::replaceValue, std::move(action));
    f.path = std::move(path);
    f.value = std::move(jsonValue);
    return f;
}

WorkspaceFault WorkspaceFault::leaseHeldByOtherWriter(std::string action) {
    return fault(Kind::leaseHeldByOtherWriter, std::move(action));
}

// MARK: - Reply edits

namespace {

// Faults that leave the store alone: the request is answered (or dropped)
// before it is read.
bool answersBeforeApplying(WorkspaceFault::Kind kind) {
    // This list and the first switch in answer() must agree. A kind added here without a case
    // there would fall into that switch's default and be answered 423 "busy"; a kind left out here
    // is applied to the store first.
    switch (kind) {
    case WorkspaceFault::Kind::stall:
    case WorkspaceFault::Kind::closeBeforeApplying:
    case WorkspaceFault::Kind::throttle:
    case WorkspaceFault::Kind::errorReply:
    case WorkspaceFault::Kind::redirect:
    case WorkspaceFault::Kind::leaseHeldByOtherWriter: return true;
    default: return false;
    }
}

// Splits at every dot and keeps empty parts: "documents.0.id" gives documents, 0 and id, and an
// empty path gives one empty part. The result therefore has at least one element, which
// containerOf and editReply rely on when they call back(). A key that itself contains a dot cannot
// be addressed.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        parts.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// The object holding the last part of `path`; intermediate parts name object
// keys or, in digits, array elements. Throws when the path leads nowhere, so a
// mistyped fault fails the test loudly instead of sending an unchanged reply.
json::Object& containerOf(json::Value& root, const std::vector<std::string>& parts) {
    json::Value* current = &root;
    // Stops before the last part, which names the member to edit and may not exist yet, as with
    // addKey. A path of one part skips the loop and edits the root object.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Objects are tried first, so digits under an object are an ordinary key. The test for an
        // empty part matters because all_of is true for an empty range, and stoul would then throw
        // its own error instead of the one below.
        if (current->isObject()) {
            current = current->asObject().find(parts[i]);
        } else if (current->isArray() && !parts[i].empty() &&
                   std::all_of(parts[i].begin(), parts[i].end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const std::size_t index = std::stoul(parts[i]);
            current = index < current->asArray().size() ? &current->asArray()[index] : nullptr;
        } else {
            current = nullptr;
        }
        // Checked in each round, since the next one dereferences `current`. For "documents.3.id"
        // with two documents, index 3 is out of range and the error names part 3.
        if (!current) throw std::invalid_argument("workspace fault: no value at " + parts[i]);
    }
    // The last step has to land in an object, so a whole array element cannot be edited:
    // "documents.0" throws because its container is an array.
    if (!current->isObject()) throw std::invalid_argument("workspace fault: not an object before " + parts.back());
    return current->asObject();
}

// Edits the built reply in memory, after the store has done its work. For "document.summary" the
// container is the object under `document` and the key is `summary`.
void editReply(json::Value& body, const WorkspaceFault& f) {
    const auto parts = splitPath(f.path);
    json::Object& container = containerOf(body, parts);
    const std::string& key = parts.back();
    auto& members = container.members();
    const auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    switch (f.kind) {
    // Adds without looking at `member`, whereas replaceValue overwrites a member it finds and adds
    // one only when there is none.
    case WorkspaceFault::Kind::addKey: container.add(key, json::parse(f.value)); break;
    case WorkspaceFault::Kind::removeKey:
        if (member == members.end()) throw std::invalid_argument("workspace fault: no key " + f.path);
        members.erase(member);
        break;
    case WorkspaceFault::Kind::renameKey:
        if (member == members.end()) throw std::invalid_argument("workspace fault: no key " + f.path);
        // Changing the name in place keeps the member's value and its position in the object.
        member->first = f.value;
        break;
    case WorkspaceFault::Kind::replaceValue:
        if (member == members.end()) container.add(key, json::parse(f.value));
        else member->second = json::parse(f.value);
        break;
    default: break;
    }
}

Reply jsonReply(int status, const json::Value& body) {
    return Reply::json(status, json::write(body));
}

// Rounds down to whole seconds, the unit in which leases are compared: 1000.9 becomes 1000. floor
// also rounds times before 1970 downwards, where a bare cast would round towards zero.
std::int64_t unixSecondsNow(const Clock* clock) {
    const Date now = clock ? clock->now() : SystemClock::shared().now();
    return static_cast<std::int64_t>(std::floor(now.unixSeconds()));
}

} // namespace

// MARK: - WorkspaceServer

struct WorkspaceServer::Impl {
    // `tokens` starts as a copy because `options` is const while setToken and removeToken change
    // the table. It reads from `options`, not `o`, which has been moved from by then; this works
    // because `options` is declared first and so initialised first.
    explicit Impl(WorkspaceServerOptions o) : options(std::move(o)), tokens(options.tokens) {
        store = std::make_unique<workspace::WorkspaceStore>(options.databaseFile);
    }

    // Locks the mutex itself. The helpers below do not lock and expect it to be held, because
    // std::mutex cannot be locked twice by one thread.
    Reply answer(const RecordedRequest& request);
    // Authentication and the protocol, for a request to the endpoint.
    workspace::ActionResult serveEndpoint(const RecordedRequest& request);
    // The account of the request's bearer token; none for a missing or unknown token.
    std::optional<std::string> accountOf(const RecordedRequest& request) const;
    std::optional<WorkspaceFault> takeFault(const std::string& action);
    Reply record(WorkspaceExchange exchange, Reply reply);

    const WorkspaceServerOptions options;

    // Mutable so that the const query methods can lock it and wait on the condition.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;            // notified after every new exchange
    std::map<std::string, std::string> tokens;          // guarded by mutex
    std::deque<WorkspaceFault> faults;                  // guarded by mutex
    std::vector<WorkspaceExchange> exchanges;           // guarded by mutex
    std::unique_ptr<workspace::WorkspaceStore> store;   // guarded by mutex; null once stopped
    std::string baseURL;                                // set once before serving

    // Last: its thread calls back into the state above, so it goes first.
    std::unique_ptr<LoopbackHttpsServer> http;
};

// Searches the whole script, not just its front. With a "put" fault followed by a "get" fault, a
// "get" call takes the second and leaves the first waiting for a "put". An unreadable body has an
// empty action and so matches only faults scripted for any action.
std::optional<WorkspaceFault> WorkspaceServer::Impl::takeFault(const std::string& action) {
    const auto match = std::find_if(faults.begin(), faults.end(), [&](const WorkspaceFault& f) {
        return f.action.empty() || f.action == action;
    });
    if (match == faults.end()) return std::nullopt;
    // Copied out before the erase, which invalidates the iterator.
    WorkspaceFault taken = *match;
    faults.erase(match);
    return taken;
}

std::optional<std::string> WorkspaceServer::Impl::accountOf(const RecordedRequest& request) const {
    // The scheme must match exactly, capital letter and single space included; everything after it
    // is the token.
    static constexpr std::string_view bearer = "Bearer ";
    const auto authorization = request.header("Authorization");
    if (!authorization || !authorization->starts_with(bearer)) return std::nullopt;
    const std::string token = authorization->substr(bearer.size());
    // The table is asked before the verifier, so an entry set here overrides the verifier's
    // answer. A token taken out with removeToken is passed on to the verifier, if there is one,
    // which may still accept it.
    const auto account = tokens.find(token);
    if (account != tokens.end()) return account->second;
    // Runs with the server's mutex held, so a verifier that calls a locking method of this server,
    // such as setToken, would deadlock.
    if (options.tokenVerifier) return options.tokenVerifier(token);
    return std::nullopt;
}

workspace::ActionResult WorkspaceServer::Impl::serveEndpoint(const RecordedRequest& request) {
    workspace::ActionResult result;
    result.action = workspace::peekAction(request.body);
    // Fills in the shared result and returns a copy. `action` stays as read and `applied` stays
    // false, so a refused request still shows in the exchange which action it asked for.
    const auto refuse = [&](std::string_view code) {
        result.status = workspace::statusOfErrorCode(code);
        result.errorCode = std::string(code);
        result.body = workspace::errorBody(code);
        return result;
    };

    // The order of these checks decides which error a request with several problems gets: a GET
    // without a token is "invalid", not "authentication". Nothing reaches the store until all of
    // them pass.
    if (request.method != "POST") return refuse("invalid");
    const auto account = accountOf(request);
    if (!account) return refuse("authentication");
    // An exact comparison: a missing header is refused, and so is "application/json;
    // charset=utf-8".
    if (request.header("Content-Type") != "application/json") return refuse("invalid");
    // The store is gone after stop(), yet answer() can still be called directly by a server that
    // passes requests in.
    if (!store) return refuse("unavailable");

    const workspace::ActionContext context{
        .store = *store,
        .account = *account,
        .nowUnixSeconds = unixSecondsNow(options.clock),
        .leaseDuration = options.leaseDuration,
        .pageSize = options.pageSize,
        .documentCapacity = options.documentCapacity,
        .replaysWriteIDs = options.replaysWriteIDs,
    };
    try {
        return workspace::performAction(request.body, context);
    } catch (const std::exception& error) {
        // The client gets the service's own answer for a passing failure; the
        // log gets what failed. The store's messages name the operation and
        // SQLite's reason, never a document's content.
        const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        // The action comes from the client's body, so only a short name made of ASCII letters is
        // copied into the log. "put" is logged by name, while a name with digits, spaces or line
        // breaks becomes "a request", which keeps client text from adding lines to the log.
        const bool plainAction =
            result.action.size() <= 32 && std::all_of(result.action.begin(), result.action.end(), isLetter);
        const std::string line = (plainAction ? result.action : std::string("a request")) + " failed: " + error.what();
        if (options.failureLog) {
            // Also called under the mutex, so the log function must not call back into this
            // server's locking methods.
            options.failureLog(line);
        } else {
            std::cerr << "workspace server: " << line << std::endl;
        }
        return refuse("unavailable");
    }
}

// The exchange is stored before the reply is handed back for sending, so a test that has received
// a reply finds its exchange already listed. The reply passes through unchanged, letting callers
// record and return in one expression.
Reply WorkspaceServer::Impl::record(WorkspaceExchange exchange, Reply reply) {
    if (options.keepsExchanges) exchanges.push_back(std::move(exchange));
    changed.notify_all();
    return reply;
}

Reply WorkspaceServer::Impl::answer(const RecordedRequest& request) {
    // Held for the whole request, which makes taking a fault, changing the store and recording the
    // exchange one step for other threads. Scripted delays and stalls are described in the
    // returned Reply and not waited for here, so they do not keep the lock.
    std::lock_guard lock(mutex);
    WorkspaceExchange exchange;
    exchange.request = request;

    // Anything but the endpoint (a followed redirect, a wrong path) is recorded
    // and answered "missing"; it never uses up a fault meant for the endpoint.
    const std::string_view target = request.target;
    if (target != path) {
        exchange.status = 404;
        exchange.errorCode = "missing";
        return record(std::move(exchange), jsonReply(404, workspace::errorBody("missing")));
    }
    exchange.action = workspace::peekAction(request.body);
    // Taken before authentication and the other checks, so a request that will be refused uses up
    // a matching fault as well.
    const auto f = takeFault(exchange.action);
    if (f) exchange.fault = f->kind;

    if (f && answersBeforeApplying(f->kind)) {
        switch (f->kind) {
        case WorkspaceFault::Kind::stall: return record(std::move(exchange), Reply::stallUntilStop());
        case WorkspaceFault::Kind::closeBeforeApplying: return record(std::move(exchange), Reply::closeWithoutReply());
        case WorkspaceFault::Kind::throttle:
            // Written out here because the service's own "unavailable" goes with 503; 429 occurs
            // only as a scripted fault.
            exchange.status = 429;
            exchange.errorCode = "unavailable";
            return record(std::move(exchange), jsonReply(429, workspace::errorBody("unavailable")));
        case WorkspaceFault::Kind::errorReply:
            exchange.status = f->status;
            exchange.errorCode = f->code;
            return record(std::move(exchange), jsonReply(f->status, workspace::errorBody(f->code)));
        case WorkspaceFault::Kind::redirect:
            exchange.status = 302;
            return record(std::move(exchange),
                          Reply::empty(302).withHeader("Location", baseURL + "v1/workspace-moved"));
        default: // leaseHeldByOtherWriter
            exchange.status = 423;
            exchange.errorCode = "busy";
            return record(std::move(exchange), jsonReply(423, workspace::errorBody("busy")));
        }
    }

    workspace::ActionResult result = serveEndpoint(request);
    // Looked up again because ActionResult does not carry the account; a `tokenVerifier` can
    // therefore be asked twice for one request. The account is recorded even when the request was
    // refused for another reason, such as its content type.
    exchange.accountID = accountOf(request).value_or(std::string());
    exchange.applied = result.applied;
    exchange.status = result.status;
    exchange.errorCode = result.errorCode;
    if (!f) return record(std::move(exchange), jsonReply(result.status, result.body));

    // From here on the request has been handled as usual and only the reply is altered.
    // `exchange.applied` and `exchange.errorCode` keep the true outcome even where the status sent
    // differs.
    switch (f->kind) {
    case WorkspaceFault::Kind::delay:
        return record(std::move(exchange), jsonReply(result.status, result.body).after(f->delay));
    case WorkspaceFault::Kind::slowBody: {
        const std::string text = json::write(result.body);
        // Rounds down, so a 101-byte body goes out as 50 bytes and then, after the delay, 51.
        // Together the two parts are the complete, valid reply.
        const std::size_t half = text.size() / 2;
        return record(std::move(exchange),
                      Reply::chunked(result.status, {{text.substr(0, half)}, {text.substr(half), f->delay}})
                          .withHeader("Content-Type", "application/json"));
    }
    case WorkspaceFault::Kind::closeAfterApplying:
        // The client gets no status at all, so the one from the result is cleared; `applied` still
        // shows that the store was changed.
        exchange.status = 0;
        return record(std::move(exchange), Reply::closeWithoutReply());
    case WorkspaceFault::Kind::lyingContentLength: {
        const std::string text = json::write(result.body);
        // By default the header promises 100 bytes too many: a 250-byte body is announced as 350.
        // The connection then closes, and the client sees the body end early.
        const std::size_t declared = f->size.value_or(text.size() + 100);
        return record(std::move(exchange),
                      Reply::raw("HTTP/1.1 " + std::to_string(result.status) +
                                 " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(declared) + "\r\n\r\n" + text)
                          .then(Reply::Ending::close));
    }
    case WorkspaceFault::Kind::oversizedBody: {
        // Padding only ever lengthens the text: a 300-byte reply with a size of 1,000 gains 700
        // spaces, while a reply already longer than the size is sent whole. The status is 200 even
        // when the action was refused.
        std::string text = json::write(result.body);
        // Trailing white space keeps the body valid JSON: only its size is wrong.
        if (text.size() < f->size.value_or(0)) text.append(*f->size - text.size(), ' ');
        exchange.status = 200;
        return record(std::move(exchange), Reply::json(200, std::move(text)));
    }
    case WorkspaceFault::Kind::malformedReply:
        exchange.status = 200;
        return record(std::move(exchange), Reply::json(200, R"({"version": 1, "accountID": )"));
    case WorkspaceFault::Kind::rawReply:
        exchange.status = f->status;
        return record(std::move(exchange), Reply::json(f->status, f->body));
    default: // the key edits
        // A path that leads nowhere throws out of answer() before record() runs. By then the fault
        // is used up and the action has been carried out, but no exchange is kept.
        editReply(result.body, *f);
        return record(std::move(exchange), jsonReply(result.status, result.body));
    }
}

WorkspaceServer::WorkspaceServer(WorkspaceServerOptions options, const CertificateAuthority& authority)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    // Without a listener `http` stays null, which port(), connectionsAccepted() and stop() check
    // for. The base URL then has no port, and redirects and endpointURL() still build on it.
    if (!impl_->options.listens) {
        impl_->baseURL = "https://localhost/";
        return;
    }
    impl_->http = std::make_unique<LoopbackHttpsServer>(authority, impl_->options.port);
    // Set before the handler is installed, because answer() reads it for redirects and baseURL()
    // reads it without the lock.
    impl_->baseURL = impl_->http->url("/");
    // The handler holds a plain pointer to Impl. It stays valid because the destructor stops the
    // listener first, and `http` is the last member of Impl and so the first destroyed.
    impl_->http->setHandler([impl = impl_.get()](const RecordedRequest& request) { return impl->answer(request); });
}

Reply WorkspaceServer::answer(const RecordedRequest& request) {
    return impl_->answer(request);
}

WorkspaceServer::~WorkspaceServer() {
    stop();
}

std::uint16_t WorkspaceServer::port() const {
    return impl_->http ? impl_->http->port() : 0;
}

std::string WorkspaceServer::baseURL() const {
    return impl_->baseURL;
}

std::string WorkspaceServer::endpointURL() const {
    return impl_->baseURL + std::string(path.substr(1));
}

void WorkspaceServer::setToken(std::string token, std::string accountID) {
    std::lock_guard lock(impl_->mutex);
    impl_->tokens[std::move(token)] = std::move(accountID);
}

void WorkspaceServer::removeToken(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->tokens.erase(token);
}

void WorkspaceServer::scriptFaults(std::vector<WorkspaceFault> faults) {
    // One lock covers the whole batch, so no request can slip in and take a fault while the rest
    // are still being added.
    std::lock_guard lock(impl_->mutex);
    for (auto& f : faults) impl_->faults.push_back(std::move(f));
}

std::size_t WorkspaceServer::pendingFaults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults.size();
}

void WorkspaceServer::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

std::vector<WorkspaceExchange> WorkspaceServer::exchanges() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->exchanges;
}

std::size_t WorkspaceServer::exchangeCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->exchanges.size();
}

std::vector<WorkspaceExchange> WorkspaceServer::exchangesSince(std::size_t first) const {
    std::lock_guard lock(impl_->mutex);
    // Past the end there is nothing to return, and forming an iterator beyond end() would be
    // undefined. With five exchanges, 3 returns the last two and 5 returns none.
    if (first >= impl_->exchanges.size()) return {};
    return {impl_->exchanges.begin() + static_cast<std::ptrdiff_t>(first), impl_->exchanges.end()};
}

std::uint64_t WorkspaceServer::connectionsAccepted() const {
    return impl_->http ? impl_->http->connectionsAccepted() : 0;
}

bool WorkspaceServer::waitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Waiting releases the mutex, so requests can go on and be recorded. Returns true at once if
    // the count is already reached and false on timeout. With `keepsExchanges` off the list stays
    // empty, so any count above zero waits out the timeout.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->exchanges.size() >= count; });
}

std::optional<StoredWorkspaceDocument> WorkspaceServer::storedDocument(const std::string& accountID,
                                                                       const std::string& collection,
                                                                       const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    // After stop() this reports none for every id, as liveDocumentCount reports 0, so stored state
    // has to be checked before stopping.
    if (!impl_->store) return std::nullopt;
    return impl_->store->load(accountID, collection, id);
}

std::size_t WorkspaceServer::liveDocumentCount(const std::string& accountID) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->store ? impl_->store->liveCount(accountID) : 0;
}

void WorkspaceServer::stop() {
    // The HTTP side first: once its thread is joined no request can reach the store.
    if (impl_->http) impl_->http->stop();
    // Locked only after the listener has stopped. Holding the mutex while its thread is joined
    // would deadlock with a request waiting for it in answer(). The lock is still needed, since
    // other threads may be calling answer() or the queries directly.
    std::lock_guard lock(impl_->mutex);
    impl_->store.reset();
}

} // namespace nimbra::services

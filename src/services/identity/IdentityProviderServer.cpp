/*
 * Plays an OAuth provider from in-memory tables and can be scripted to misbehave. The HTTPS server
 * passes a request to the handler, which checks the caller, takes the mutex and picks the endpoint
 * by path and method; the endpoint then takes a scripted fault, which replaces the reply or alters
 * part of it. A code issued by authorize is exchanged at token for an access and a refresh token,
 * which userInfo and revoke look up later. Token changes go to an optional state file, read back
 * before the listener is created. Members marked "Mutex held" must not lock again.
 */
#include "services/identity/IdentityProviderServer.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <system_error>

#include "foundation/Clock.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/URL.hpp"
#include "foundation/json/Json.hpp"
#include "services/http/LoopbackPeer.hpp"
#include "services/storage/AtomicFile.hpp"

namespace nimbra::services {
namespace {

using Kind = IdentityFault::Kind;

std::string jsonText(json::Object o) { return json::write(json::Value(std::move(o))); }

Reply oauthError(int status, std::string_view error) {
    json::Object o;
    o.add("error", std::string(error));
    return Reply::json(status, jsonText(std::move(o)));
}

// Query or form items of `text` (no "?"), decoded; nullopt when malformed.
std::optional<std::map<std::string, std::string>> itemsOf(std::string_view text) {
    // The made-up scheme turns the text into a URL, so form bodies get the same decoding as
    // queries: "a=1&b=2" is parsed as "x:?a=1&b=2".
    std::optional<URL> url = URL::parse("x:?" + std::string(text));
    if (!url) return std::nullopt;
    std::map<std::string, std::string> items;
    for (URLQueryItem& item : url->queryItems()) {
        if (!item.value || items.contains(item.name)) return std::nullopt; // no duplicates, every item has a value
        items.emplace(std::move(item.name), std::move(*item.value));
    }
    return items;
}

// 24 bytes divide evenly into base64 groups, so the random part is 32 characters without padding,
// and the base64url alphabet can stand in a callback query as it is. The prefix tells the kinds of
// token apart.
std::string randomToken(std::string_view prefix) {
    return std::string(prefix) + crypto::base64URLEncode(crypto::secureRandomBytes(24));
}

} // namespace

IdentityFault IdentityFault::statusReply(std::string endpoint, int status, std::string error) {
    json::Object o;
    o.add("error", std::move(error));
    return IdentityFault{Kind::status, std::move(endpoint), status, jsonText(std::move(o))};
}

// An exactBody fault is sent with the fault's own status, so it gets 200 here. A Kind::status
// fault needs its status from the caller and is made with statusReply instead.
IdentityFault IdentityFault::of(Kind kind, std::string endpoint, std::string body) {
    return IdentityFault{kind, std::move(endpoint), kind == Kind::exactBody ? 200 : 0, std::move(body)};
}

IdentityFault IdentityFault::delayed(std::string endpoint, std::chrono::milliseconds delay) {
    IdentityFault f{Kind::delay, std::move(endpoint), 0, {}};
    f.delay = delay;
    return f;
}

// Holds everything the handler touches, so that the handler can refer to this object and not to
// the server that owns it. The options are filled in before the listener exists and stay unchanged
// afterwards, which is why they are read without the mutex.
struct IdentityProviderServer::Impl {
    // What authorize remembers for the token request to match: the PKCE challenge, the redirect
    // URI and the end of the code's life.
    struct Code {
        std::string challenge;
        std::string redirectURI;
        Date expiresAt;
    };
    // The subject is fixed when the token is issued: after setSubject, an older access token still
    // answers for the former user.
    struct Access {
        std::string subject;
        Date expiresAt;
    };

    IdentityProviderOptions options;
    std::unique_ptr<LoopbackHttpsServer> http;

    mutable std::mutex mutex;
    std::deque<IdentityFault> faults;         // guarded by mutex
    std::map<std::string, Code> codes;        // guarded by mutex; neither redeemed nor known to have expired
    // Every code in `codes` (and some redeemed since), oldest first: codes
    // are issued with one lifetime, so they expire in this order.
    std::deque<std::pair<Date, std::string>> codesByAge; // guarded by mutex
    // The newest code really issued, kept for replayCode even after it was redeemed. A replay
    // leaves it unchanged.
    std::string lastCode;                     // guarded by mutex
    std::map<std::string, Access> access;     // guarded by mutex
    // These tokens carry neither an expiry nor a subject, so a refresh after setSubject gives an
    // access token for the new user.
    std::set<std::string> refresh;            // guarded by mutex
    // Refresh tokens that were valid when revoked, in order of revocation. The list is not written
    // to the state file.
    std::vector<std::string> revoked;         // guarded by mutex
    bool denyNext = false;                    // guarded by mutex
    std::string subject;                      // guarded by mutex

    Date now() const { return options.clock ? options.clock->now() : SystemClock::shared().now(); }

    void logFailure(const std::string& line) const {
        // saveState calls this with the mutex held, so the callback must not call a member of the
        // server that locks it, or the thread deadlocks.
        if (options.failureLog) {
            options.failureLog(line);
        } else {
            std::cerr << "identity provider: " << line << std::endl;
        }
    }

    // Whether the request came from the one user the provider acts for.
    bool fromServedUser(const RecordedRequest& request) const {
        // A caller whose owner is unknown has no peerUser, which never equals a set onlyUser, so
        // it is refused like a stranger.
        return !options.onlyUser || request.peerUser == options.onlyUser;
    }

    // Mutex held. Takes the first fault that fits the endpoint, not the first in the queue: with
    // faults for userInfo and then token, a token request takes the second and leaves the first
    // waiting. The fault is copied out because erasing destroys the element.
    std::optional<IdentityFault> takeFault(std::string_view endpoint) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->endpoint.empty() || it->endpoint == endpoint) {
                IdentityFault f = *it;
                faults.erase(it);
                return f;
            }
        }
        return std::nullopt;
    }

    // The transport-level faults, common to every endpoint; nullopt when
    // `fault` shapes the body instead.
    static std::optional<Reply> transportFault(const IdentityFault& fault) {
        switch (fault.kind) {
        case Kind::status: return Reply::json(fault.status, fault.body);
        case Kind::exactBody: return Reply::json(fault.status, fault.body);
        case Kind::stall: return Reply::stallUntilStop();
        case Kind::drop: return Reply::closeWithoutReply();
        case Kind::redirect:
            return Reply::empty(302).withHeader("Location", "https://idp.nimbra.test/elsewhere");
        case Kind::oversizedBody: {
            // The JSON around the padding is 10 characters, 8 before and 2 after, so 65,527
            // letters make a body of exactly 65,537 bytes, one more than 64 KiB.
            std::string body = "{\"pad\":\"" + std::string(65'537 - 10, 'p') + "\"}";
            return Reply::json(200, std::move(body));
        }
        case Kind::lyingLength:
            // Written out raw because the header has to disagree with the body: 100 bytes are
            // announced and 11 are sent before the close.
            return Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                              "Connection: close\r\n\r\n{\"short\":1}");
        case Kind::malformedJSON: return Reply::json(200, "{\"access_token\": ");
        // The remaining kinds change a field or the callback, so the endpoint carries on and looks
        // at the fault again while it builds its reply.
        default: return std::nullopt;
        }
    }

    Reply answer(const RecordedRequest& request) {
        const std::string target = request.target;
        const std::string path = target.substr(0, target.find('?'));
        // "/oauth2/" is 8 characters long, so "/oauth2/token" gives "token". Other paths give an
        // empty endpoint, which matches just the faults scripted for any endpoint.
        const std::string endpoint = path.starts_with("/oauth2/") ? path.substr(8) : std::string();
        // Before anything else: another user of this computer learns nothing
        // and uses up no fault.
        if (!fromServedUser(request)) {
            const std::string why = LoopbackPeerPolicy::refusalText(request.peerUser, *options.onlyUser);
            // A browser opens authorize, so the refusal there is plain text; the other endpoints
            // are called by a client and answer with an OAuth error object.
            if (path == "/oauth2/authorize") return Reply::text(403, why);
            json::Object o;
            o.add("error", "access_denied").add("error_description", why);
            return Reply::json(403, jsonText(std::move(o)));
        }
        std::lock_guard lock(mutex);
        // A delay holds back whatever the endpoint answers.
        std::chrono::milliseconds delay{0};
        // A delay is taken here and the endpoint takes its own fault afterwards, so both can shape
        // one reply: a 200 ms delay scripted before a 503 for token gives the 503 after 200 ms. In
        // the opposite order the first request gets the 503 at once and the second one is delayed.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->endpoint.empty() || it->endpoint == endpoint) {
                if (it->kind == Kind::delay) {
                    delay = it->delay;
                    faults.erase(it);
                }
                // Stops at the first match even when it is no delay. Looking further would let a
                // later delay overtake a fault scripted before it.
                break;
            }
        }
        // Stays in place for an unknown path and for a known path with the wrong method. The
        // conditions below exclude one another, so at most one endpoint runs and takes a fault.
        Reply reply = oauthError(404, "not_found");
        if (path == "/oauth2/authorize" && request.method == "GET") reply = authorize(target);
        if (path == "/oauth2/token" && request.method == "POST") reply = token(request);
        if (path == "/oauth2/userInfo" && request.method == "GET") reply = userInfo(request);
        if (path == "/oauth2/revoke" && request.method == "POST") reply = revoke(request);
        // The delay is handed over with the reply instead of being slept here, where the mutex is
        // still held.
        return std::move(reply).after(delay);
    }

    // Mutex held. Codes nobody redeemed in time go as new ones are issued,
    // from the oldest on, and only the newest `maximumLiveCodes` issued
    // (redeemed ones among them) are kept: a person signs in a handful of
    // times, so past that the oldest code is dropped, and redeeming it is
    // refused as an expired one is. Each code is looked at once when it goes
    // and once per issue at most while it is the oldest: the cost does not
    // grow with the codes issued before.
    void forgetCodesBeforeIssuing(const Date& current) {
        while (!codesByAge.empty()) {
            const auto& [expiresAt, code] = codesByAge.front();
            // A code expires at the very instant expiresAt, not after it. The size test makes room
            // for the code about to be issued: with 32 entries the oldest goes even if it is still
            // live, leaving 31, and the new code brings the table back to 32.
            if (current < expiresAt && codesByAge.size() < maximumLiveCodes) break;
            // Does nothing for a code redeemed earlier. It has to come before pop_front, because
            // `code` refers into the front entry.
            codes.erase(code);
            codesByAge.pop_front();
        }
    }

    // Mutex held.
    Reply authorize(const std::string& target) {
        // Taken before the query is checked, so a malformed request uses up its fault too. A
        // pending denial, in contrast, waits for a valid request.
        const std::optional<IdentityFault> fault = takeFault("authorize");
        if (fault) {
            if (auto reply = transportFault(*fault)) return std::move(*reply);
        }
        const auto query = target.find('?') == std::string::npos ? std::optional<std::map<std::string, std::string>>()
                                                                   : itemsOf(target.substr(target.find('?') + 1));
        if (!query) return oauthError(400, "invalid_request");
        // A missing item reads as an empty string, so it fails the checks below just like a wrong
        // value.
        const auto item = [&](const char* name) -> std::string {
            auto it = query->find(name);
            return it == query->end() ? std::string() : it->second;
        };
        // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding, which is
        // always 43 characters. A failed check is answered directly with 400 and does not redirect
        // to the address the request named.
        if (item("response_type") != "code" || item("client_id") != options.clientID ||
            item("redirect_uri") != options.redirectURI || item("code_challenge_method") != "S256" ||
            item("code_challenge").size() != 43 || item("state").empty()) {
            return oauthError(400, "invalid_request");
        }
        std::string state = item("state");
        // The callback then carries, for example, "forged-abc" for the state "abc", whether it
        // brings a code or a denial.
        if (fault && fault->kind == Kind::wrongState) state = "forged-" + state;
        std::vector<URLQueryItem> items;
        if (denyNext) {
            denyNext = false;
            items = {{"error", "access_denied"}, {"state", state}};
        } else {
            std::string code = randomToken("code-");
            // The replayed code is not registered again: it keeps its first challenge and expiry,
            // and is refused if it was already redeemed. When no code has been issued yet, a fresh
            // one is sent.
            if (fault && fault->kind == Kind::replayCode && !lastCode.empty()) {
                code = lastCode;
            } else {
                // One clock reading serves both the clean-up and the new expiry.
                const Date current = now();
                forgetCodesBeforeIssuing(current);
                const Date expiresAt = current.addingSeconds(static_cast<double>(options.codeLifetime.count()));
                codes[code] = Code{item("code_challenge"), item("redirect_uri"), expiresAt};
                // Both tables must receive the code with the same expiry. An entry missing here
                // would leave an unredeemed code in `codes` for good, since the clean-up finds
                // codes through this queue.
                codesByAge.emplace_back(expiresAt, code);
                lastCode = code;
            }
            items = {{"code", code}, {"state", state}};
        }
        // options.redirectURI has to parse as a URL, as the result is used directly. The request's
        // own redirect_uri was compared with it above.
        const URL location = URL::parse(options.redirectURI)->replacingQueryItems(items);
        return Reply::empty(302).withHeader("Location", location.string());
    }

    // Mutex held.
    std::string tokenBody(const std::optional<IdentityFault>& fault, const std::string& accessToken,
                          const std::optional<std::string>& refreshToken) {
        json::Object o;
        o.add("access_token", accessToken);
        // There is no refresh token to send when a refresh does not rotate, and the client goes on
        // using the one it has. The noRefreshToken fault hides a token that is nevertheless stored
        // as valid.
        if (refreshToken && !(fault && fault->kind == Kind::noRefreshToken)) o.add("refresh_token", *refreshToken);
        o.add("token_type", fault && fault->kind == Kind::tokenType ? fault->body : std::string("Bearer"));
        if (fault && fault->kind == Kind::expiresIn) {
            // The fault's body is parsed as JSON, so a script can send a negative number or a
            // string such as "soon"; it must be valid JSON. Just the reply changes: the stored
            // expiry still follows accessTokenLifetime.
            o.add("expires_in", json::parse(fault->body));
        } else {
            o.add("expires_in", options.accessTokenLifetime);
        }
        o.add("id_token", "not-read-by-the-client");
        return jsonText(std::move(o));
    }

    // Mutex held. The tokens, for the next start.
    void saveState() const {
        // Authorization codes and the list of revoked tokens are not saved, so a sign-in caught
        // between authorize and token has to start again after a restart.
        if (options.stateFile.empty()) return;
        json::Array refreshTokens;
        for (const std::string& token : refresh) refreshTokens.push_back(json::Value(token));
        json::Object accessTokens;
        for (const auto& [token, grant] : access) {
            json::Object entry;
            // The expiry is stored in whole seconds: a token that ends at 1000.9 ends at 1000 once
            // it is reloaded.
            entry.add("subject", grant.subject)
                .add("expiresAt", static_cast<std::int64_t>(grant.expiresAt.unixSeconds()));
            accessTokens.add(token, json::Value(std::move(entry)));
        }
        json::Object state;
        state.add("refreshTokens", std::move(refreshTokens)).add("accessTokens", std::move(accessTokens));
        // Says that every token here went to this user through checked connections.
        if (options.onlyUser) state.add("issuedOnlyTo", static_cast<std::int64_t>(*options.onlyUser));
        // A failed write leaves the old file: the tokens then last until the restart.
        try {
            writeFileAtomically(options.stateFile, jsonText(std::move(state)), 0600);
        } catch (const std::system_error& error) {
            // Reported and not thrown, so the client still gets the reply with the tokens just
            // issued.
            logFailure("keeping the issued tokens in " + options.stateFile.string() + " failed: " + error.what());
        }
    }

    // The tokens of an earlier run; an unreadable file is a fresh start.
    void loadState() {
        // Called from the constructor before the listener is created, so it takes no lock.
        if (options.stateFile.empty()) return;
        std::ifstream in(options.stateFile, std::ios::binary);
        if (!in) return;
        std::ostringstream text;
        text << in.rdbuf();
        // Parsing finishes before the first token is inserted, so malformed text leaves both
        // tables empty.
        try {
            const json::Value state = json::parse(text.str());
            if (!state.isObject()) return;
            // Tokens of a run that served any caller may be another user's:
            // that user must not keep the access they got.
            if (options.onlyUser) {
                const json::Value* issuedTo = state.asObject().find("issuedOnlyTo");
                // A double holds every 32-bit uid exactly, so the comparison loses nothing. A file
                // without the mark is refused too, while a provider without onlyUser loads tokens
                // from either kind of run.
                const double servedUser = static_cast<double>(*options.onlyUser);
                if (!issuedTo || !issuedTo->isNumber() || json::getDouble(*issuedTo) != servedUser) return;
            }
            if (const json::Value* tokens = state.asObject().find("refreshTokens"); tokens && tokens->isArray()) {
                for (const json::Value& token : tokens->asArray()) {
                    if (token.isString()) refresh.insert(token.asString());
                }
            }
            if (const json::Value* tokens = state.asObject().find("accessTokens"); tokens && tokens->isObject()) {
                for (const auto& [token, entry] : tokens->asObject().members()) {
                    if (!entry.isObject()) continue;
                    const json::Value* grantSubject = entry.asObject().find("subject");
                    const json::Value* expiresAt = entry.asObject().find("expiresAt");
                    // One bad entry is skipped and the rest are still loaded. Tokens that have
                    // expired meanwhile are loaded as well; they are refused when used and dropped
                    // at the next issue.
                    if (!grantSubject || !grantSubject->isString() || !expiresAt || !expiresAt->isNumber()) continue;
                    access[token] = Access{grantSubject->asString(), Date::fromUnixSeconds(json::getDouble(*expiresAt))};
                }
            }
        } catch (const json::JsonError&) {
        }
    }

    // Mutex held. Expired tokens are dropped as new ones are issued, so a
    // long-running provider does not keep every token it ever issued.
    std::string issueAccess() {
        const Date current = now();
        // The same test as in userInfo: a token is expired from the instant expiresAt on. Callers
        // save the state afterwards, so the dropped tokens leave the file too.
        std::erase_if(access, [&](const auto& entry) { return !(current < entry.second.expiresAt); });
        std::string token = randomToken("access-");
        access[token] = Access{subject, now().addingSeconds(static_cast<double>(options.accessTokenLifetime))};
        return token;
    }

    // Mutex held.
    Reply token(const RecordedRequest& request) {
        // A transport fault returns before the form is read, so the code or refresh token in the
        // request is not used up and the client can retry with it. A fault that alters the body
        // lets the exchange go through.
        const std::optional<IdentityFault> fault = takeFault("token");
        if (fault) {
            if (auto reply = transportFault(*fault)) return std::move(*reply);
        }
        // The whole header value is compared, so one with a charset parameter is refused.
        if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
            return oauthError(400, "invalid_request");
        }
        const auto form = itemsOf(request.body);
        if (!form) return oauthError(400, "invalid_request");
        const auto item = [&](const char* name) -> std::optional<std::string> {
            auto it = form->find(name);
            return it == form->end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        // Checked before the code is looked up, so a request from the wrong client does not use it
        // up. A missing client_id gets the same 401.
        if (item("client_id") != options.clientID) return oauthError(401, "invalid_client");
        const std::optional<std::string> grant = item("grant_type");
        if (grant == "authorization_code") {
            if (!item("code") || !item("redirect_uri") || !item("code_verifier")) return oauthError(400, "invalid_request");
            auto it = codes.find(*item("code"));
            if (it == codes.end()) return oauthError(400, "invalid_grant");
            // A code is used up by any attempt to redeem it.
            const Code code = std::move(it->second);
            // The entry in codesByAge stays until forgetCodesBeforeIssuing reaches it, and counts
            // towards maximumLiveCodes until then.
            codes.erase(it);
            // The verifier is hashed and encoded as the client did for the challenge, so equality
            // shows that the redeemer is the one who started the sign-in. Expiry, address and
            // verifier failures share one answer.
            if (!(now() < code.expiresAt) || *item("redirect_uri") != code.redirectURI ||
                crypto::base64URLEncode(crypto::sha256(*item("code_verifier"))) != code.challenge) {
                return oauthError(400, "invalid_grant");
            }
            std::string refreshToken = randomToken("refresh-");
            refresh.insert(refreshToken);
            Reply reply = Reply::json(200, tokenBody(fault, issueAccess(), refreshToken));
            // Comes after both tokens are in their tables and before the reply is returned, so a
            // client does not receive tokens that saving has not yet been tried for.
            saveState();
            return reply;
        }
        if (grant == "refresh_token") {
            const std::optional<std::string> presented = item("refresh_token");
            if (!presented) return oauthError(400, "invalid_request");
            if (!refresh.contains(*presented)) return oauthError(400, "invalid_grant");
            std::optional<std::string> next;
            // With rotation a refresh token works once, and presenting it again gives
            // invalid_grant. Without rotation it stays valid and `next` stays empty, so the reply
            // carries no refresh_token.
            if (options.rotateRefreshTokens) {
                refresh.erase(*presented);
                next = randomToken("refresh-");
                refresh.insert(*next);
            }
            Reply reply = Reply::json(200, tokenBody(fault, issueAccess(), next));
            saveState();
            return reply;
        }
        return oauthError(400, "unsupported_grant_type");
    }

    // Mutex held.
    Reply userInfo(const RecordedRequest& request) {
        const std::optional<IdentityFault> fault = takeFault("userInfo");
        if (fault) {
            if (auto reply = transportFault(*fault)) return std::move(*reply);
        }
        const std::optional<std::string> authorization = request.header("Authorization");
        if (!authorization || !authorization->starts_with("Bearer ")) return oauthError(401, "invalid_token");
        // "Bearer " is 7 characters, and the rest is the token. Expired tokens can remain in the
        // table until the next issue, so finding one is not enough and its expiry is compared as
        // well.
        auto it = access.find(authorization->substr(7));
        if (it == access.end() || !(now() < it->second.expiresAt)) return oauthError(401, "invalid_token");
        json::Object o;
        // The prefix gives a subject that differs from the token's own, such as
        // "another-subject-1"; the stored grant is not changed.
        o.add("sub", fault && fault->kind == Kind::otherSubject ? "another-" + it->second.subject : it->second.subject);
        if (options.email) o.add("email", *options.email);
        if (options.name) o.add("name", *options.name);
        return Reply::json(200, jsonText(std::move(o)));
    }

    // Mutex held.
    Reply revoke(const RecordedRequest& request) {
        const std::optional<IdentityFault> fault = takeFault("revoke");
        if (fault) {
            if (auto reply = transportFault(*fault)) return std::move(*reply);
        }
        const auto form = itemsOf(request.body);
        if (!form || !form->contains("token")) return oauthError(400, "invalid_request");
        if (!form->contains("client_id") || form->at("client_id") != options.clientID) {
            return oauthError(401, "invalid_client");
        }
        // RFC 7009: an unknown token is answered 200 too.
        if (refresh.erase(form->at("token")) > 0) {
            revoked.push_back(form->at("token"));
            saveState();
        }
        return Reply::empty(200);
    }
};

IdentityProviderServer::IdentityProviderServer(IdentityProviderOptions options, const CertificateAuthority& authority)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // Copied out of the options because setSubject changes it later under the mutex.
    impl_->subject = impl_->options.subject;
    impl_->loadState();
    LoopbackListenerOptions listener;
    listener.identifiesPeers = impl_->options.onlyUser.has_value();
    // Another user's connections are closed as they are accepted, before
    // they count against the connections the served user has; a refused
    // request loses its connection too.
    listener.onlyUser = impl_->options.onlyUser;
    listener.closesAfterRefusal = impl_->options.onlyUser.has_value();
    listener.serviceName = "identity";
    impl_->http = std::make_unique<LoopbackHttpsServer>(authority, impl_->options.port, listener);
    impl_->http->keepRequests(impl_->options.keepsRequests);
    // Impl owns the HTTP server, which keeps the handler. A shared pointer in the handler would
    // close that circle and Impl would never be freed. Once Impl is gone, a late request has its
    // connection closed.
    std::weak_ptr<Impl> weak = impl_;
    impl_->http->setHandler([weak](const RecordedRequest& request) {
        if (auto impl = weak.lock()) return impl->answer(request);
        return Reply::closeWithoutReply();
    });
}

// Also runs after an explicit stop(), so stopping the HTTP server twice must stay harmless.
IdentityProviderServer::~IdentityProviderServer() { stop(); }

std::uint16_t IdentityProviderServer::port() const { return impl_->http->port(); }

std::string IdentityProviderServer::connectTo() const {
    return std::string(host) + ":443:127.0.0.1:" + std::to_string(port());
}

void IdentityProviderServer::denyNextAuthorization() {
    std::lock_guard lock(impl_->mutex);
    impl_->denyNext = true;
}

void IdentityProviderServer::setSubject(std::string subject) {
    std::lock_guard lock(impl_->mutex);
    impl_->subject = std::move(subject);
}

void IdentityProviderServer::scriptFaults(std::vector<IdentityFault> faults) {
    std::lock_guard lock(impl_->mutex);
    // Appended behind the faults still waiting, which are taken first.
    for (auto& f : faults) impl_->faults.push_back(std::move(f));
}

std::size_t IdentityProviderServer::pendingFaults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults.size();
}

std::vector<RecordedRequest> IdentityProviderServer::requests() const { return impl_->http->requests(); }

std::vector<RecordedRequest> IdentityProviderServer::requestsTo(std::string_view endpoint) const {
    std::vector<RecordedRequest> matching;
    const std::string path = "/oauth2/" + std::string(endpoint);
    for (RecordedRequest& r : impl_->http->requests()) {
        // The query is left out of the comparison, so "/oauth2/authorize?state=a" counts as a
        // request to "authorize".
        if (r.target.substr(0, r.target.find('?')) == path) matching.push_back(std::move(r));
    }
    return matching;
}

bool IdentityProviderServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->http->waitForRequests(count, timeout);
}

bool IdentityProviderServer::refreshTokenValid(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refresh.contains(token);
}

std::optional<std::string> IdentityProviderServer::subjectOfAccessToken(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->access.find(token);
    // The same expiry rule as userInfo, but without taking a scripted fault.
    if (found == impl_->access.end() || !(impl_->now() < found->second.expiresAt)) return std::nullopt;
    return found->second.subject;
}

std::vector<std::string> IdentityProviderServer::revokedTokens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->revoked;
}

#if defined(NIMBRA_TESTING_SEAMS)
std::size_t IdentityProviderServer::outstandingCodesForTesting() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->codes.size();
}

std::size_t IdentityProviderServer::codesKeptForTesting() const {
    std::lock_guard lock(impl_->mutex);
    return std::max(impl_->codes.size(), impl_->codesByAge.size());
}
#endif

std::string IdentityProviderServer::authorizeLocation(std::string_view target) {
    std::lock_guard lock(impl_->mutex);
    // Runs the real authorize step, so it uses up a fault or a pending denial and issues a
    // redeemable code. It bypasses the handler: the caller's user is not checked, a scripted delay
    // is taken without holding anything back, and nothing is added to requests().
    const Reply reply = impl_->authorize(std::string(target));
    for (const auto& [name, value] : reply.headers) {
        if (name == "Location") return value;
    }
    // Reached when the reply has no Location, as with the 400 for a bad query.
    return {};
}

void IdentityProviderServer::stop() { impl_->http->stop(); }

} // namespace nimbra::services

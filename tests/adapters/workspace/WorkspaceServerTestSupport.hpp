/*
 * Carries a test's request from arguments to checked answer: a builder fills a json::Object,
 * Caller::post serialises and sends it with a bearer token, and the returned Answer is read
 * through at, text and keysOf. The builders do not validate, so tests can pass wrong values or
 * edit the object before posting it. The fixture owns the clock, the server and the caller;
 * start() replaces the last two and ties each token to its account, so the token passed to post
 * decides whose documents are seen.
 */
#pragma once

// Shared by the workspace server's tests: a bare libcurl caller that trusts
// the test CA through the testing seam, builders for every request object,
// and a fixture with a server on a manual clock.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/UUID.hpp"
#include "foundation/json/Json.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/workspace/WorkspaceServer.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nimbra::workspace_test {

using namespace std::chrono_literals;
using testing::StoredWorkspaceDocument;
using testing::TestCertificateAuthority;
using testing::WorkspaceExchange;
using testing::WorkspaceFault;
using testing::WorkspaceServer;
using testing::WorkspaceServerOptions;

inline const std::string tokenA = "token-a";
inline const std::string tokenB = "token-b";
inline const std::string accountA = "account-a";
inline const std::string accountB = "account-b";
inline const std::string writerOne = "5b2c1f0e-6f0a-4c55-9d55-0a1b2c3d4e5f";
inline const std::string writerTwo = "9e8d7c6b-5a49-4838-a726-150f0e0d0c0b";

inline std::string lowerUUID() {
    return UUID::random().lowercaseString();
}

inline std::string b64(std::string_view bytes) {
    return crypto::base64Encode(bytes);
}

// Returns a set, so comparisons ignore the order of keys in the reply.
inline std::set<std::string> keysOf(const json::Value& value) {
    std::set<std::string> keys;
    for (const auto& [key, member] : value.asObject().members()) keys.insert(key);
    return keys;
}

// Returns a reference into value. When value is a temporary, such as a freshly parsed reply, the
// result must be copied or used up within the same expression.
inline const json::Value& at(const json::Value& value, std::string_view key) {
    const json::Value* member = value.asObject().find(key);
    // Throwing makes the running test fail with the key's name instead of dereferencing null.
    if (!member) throw std::out_of_range("no key " + std::string(key));
    return *member;
}

inline const std::string& text(const json::Value& value, std::string_view key) {
    return at(value, key).asString();
}

// One answer as curl saw it.
struct Answer {
    // Kept apart from status: when the transfer itself fails, no response code arrives and status
    // stays 0.
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
    std::optional<std::string> location; // a redirect curl did not follow

    // Parses the body anew on each call and throws if it is not JSON, so keep the result when
    // reading several fields.
    json::Value json() const { return json::parse(body); }
    // Returns a string by value because text() refers into the temporary parsed here.
    std::string errorCode() const { return text(at(json(), "error"), "code"); }
};

// A bare libcurl client on one easy handle, so consecutive calls may reuse
// the connection as any keep-alive client would.
class Caller {
public:
    explicit Caller(std::string url) : url_(std::move(url)), easy_(curl_easy_init()) {
        // The seam is filled once but applied in each post, because the reset there clears the
        // handle's options.
        seam_.extraCertificateAuthorityFile = TestCertificateAuthority::shared().certificateFile().string();
        seam_.timeLimit = 10s;
    }
    ~Caller() { curl_easy_cleanup(easy_); }
    // The destructor cleans up the handle, so a copy would lead to a second cleanup of the same
    // one.
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    Answer post(const std::string& body, std::optional<std::string> token = tokenA,
                std::string contentType = "application/json") {
        Answer answer;
        // Clears the options of the previous call, among them the pointer to that call's answer
        // body, but keeps open connections for reuse.
        curl_easy_reset(easy_);
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        // libcurl does not copy this data; body outlives the transfer because it is the caller's
        // argument. The explicit size on the next line means that the length is not taken from a
        // terminating zero.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
        // Without a token the header is left out entirely, which is how the missing-token refusal
        // is tested.
        if (token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
        // A header name with nothing after the colon removes it. Otherwise libcurl may announce a
        // large body with Expect: 100-continue and wait before sending it.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Caller::collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer.body);
        http::applyCurlTestingSeam(easy_, seam_);
        answer.result = curl_easy_perform(easy_);
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answer.status);
        char* redirect = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
            answer.location = redirect;
        // The list must stay alive until the transfer is done, as libcurl keeps only the pointer.
        curl_slist_free_all(headers);
        return answer;
    }

    Answer post(const json::Object& request, std::optional<std::string> token = tokenA) {
        return post(json::write(json::Value(request)), std::move(token));
    }

private:
    // libcurl may call this several times per response, hence the append. Returning anything other
    // than the size received would abort the transfer.
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    std::string url_;
    CURL* easy_;
    http::CurlTestingSeam seam_;
};

// MARK: Request objects

inline json::Object base(std::string action) {
    json::Object o;
    o.add("version", 1);
    o.add("action", std::move(action));
    return o;
}

inline json::Object getRequest(std::string collection, std::string id) {
    json::Object o = base("get");
    o.add("collection", std::move(collection));
    o.add("id", std::move(id));
    return o;
}

inline json::Object listRequest(std::string collection, std::optional<std::string> parentID = std::nullopt,
                         std::optional<std::string> cursor = std::nullopt) {
    json::Object o = base("list");
    o.add("collection", std::move(collection));
    // Optional keys are left out when unset, not sent as null.
    if (parentID) o.add("parentID", *parentID);
    if (cursor) o.add("cursor", *cursor);
    return o;
}

// The defaults describe a valid create of an inactive session. Each new object draws its own
// writeID, but a copy keeps it, so a copy sent unchanged is a repeat of the same write; tests
// replace the ID when they mean a new one.
struct PutArgs {
    std::string collection = "sessions";
    std::string id = "d3b07384-d9a0-4c9b-8a1e-000000000001";
    std::optional<std::string> expectedRevision;
    std::string writeID = lowerUUID();
    std::string data = R"({"schemaVersion":1})";
    std::string summary = R"({"title":"Weekly"})";
    bool active = false;
    std::optional<std::string> writerID = writerOne;
    bool lean = false;
};

inline json::Object putRequest(const PutArgs& a, std::string action = "put") {
    json::Object o = base(std::move(action));
    o.add("collection", a.collection);
    o.add("id", a.id);
    // Sent even when unset: null states that the document must not exist yet, while leaving the
    // key out is refused as invalid.
    o.add("expectedRevision", a.expectedRevision ? json::Value(*a.expectedRevision) : json::Value(nullptr));
    o.add("writeID", a.writeID);
    o.add("data", b64(a.data));
    o.add("summary", b64(a.summary));
    o.add("active", a.active);
    if (a.writerID) o.add("writerID", *a.writerID);
    // Written only when true, because the server refuses an explicit false.
    if (a.lean) o.add("leanResponse", true);
    return o;
}

inline json::Object admitRequest(const PutArgs& a, std::string parentRevision,
                          std::optional<std::vector<std::string>> parentWriteIDs = std::nullopt) {
    json::Object o = putRequest(a, "admit");
    o.add("parentRevision", std::move(parentRevision));
    // An empty list is still sent as [], which the server refuses, whereas nullopt leaves the key
    // out and relies on the parent revision alone.
    if (parentWriteIDs) {
        json::Array ids;
        for (const auto& id : *parentWriteIDs) ids.push_back(id);
        o.add("parentWriteIDs", std::move(ids));
    }
    return o;
}

inline json::Object deleteRequest(std::string collection, std::string id, std::string expectedRevision,
                                  std::string writeID, std::optional<std::string> writerID = writerOne) {
    json::Object o = base("delete");
    o.add("collection", std::move(collection));
    o.add("id", std::move(id));
    o.add("expectedRevision", std::move(expectedRevision));
    o.add("writeID", std::move(writeID));
    if (writerID) o.add("writerID", *writerID);
    return o;
}

// Serves both lease and release, which differ only in the action.
inline json::Object leaseRequest(std::string action, std::string collection, std::string id, std::string writerID) {
    json::Object o = base(std::move(action));
    o.add("collection", std::move(collection));
    o.add("id", std::move(id));
    o.add("writerID", std::move(writerID));
    return o;
}

// MARK: Fixture

class WorkspaceServerTest : public ::testing::Test {
protected:
    // A whole number of seconds, so the cast to an integer in the expiry checks loses nothing.
    static constexpr double startUnix = 1'800'000'000.0;

    WorkspaceServerTest() { start(); }

    void start(WorkspaceServerOptions options = {}) {
        // The caller goes first, which closes its kept connection before the server it points to
        // is destroyed.
        caller.reset();
        server.reset();
        // Tokens, clock and lease duration are set here whatever the test passed in; other
        // options, such as pageSize, are kept.
        options.tokens = {{tokenA, accountA}, {tokenB, accountB}};
        options.clock = &clock;
        options.leaseDuration = 60s;
        server = std::make_unique<WorkspaceServer>(std::move(options));
        caller = std::make_unique<Caller>(server->endpointURL());
    }

    // A put that must succeed; returns the stored document object.
    json::Value put(const PutArgs& args, const std::string& token = tokenA) {
        const Answer answer = caller->post(putRequest(args), token);
        EXPECT_EQ(answer.result, CURLE_OK);
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // refusal the lookup below throws, which ends the test.
        EXPECT_EQ(answer.status, 200) << answer.body;
        return at(answer.json(), "document");
    }

    // Member order matters: destruction runs in reverse, so the caller goes before the server, the
    // server before the clock it points to, and libcurl's global state last.
    http::CurlGlobal curlGlobal;
    ManualClock clock{Date::fromUnixSeconds(startUnix)};
    std::unique_ptr<WorkspaceServer> server;
    std::unique_ptr<Caller> caller;
};


} // namespace nimbra::workspace_test

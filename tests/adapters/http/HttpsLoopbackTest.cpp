// libcurl against the loopback HTTPS server, trusting the per-run test CA
// only through the testing seam. These tests prove the path every HTTP client
// test builds on: TLS trust, exact request bodies, streamed chunks, connection
// reuse, and byte-level faults that must surface as errors.

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/CurlTestingSeam.hpp"
#include "support/LoopbackHttpsServer.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::httpsloopbacktest {
namespace {

using namespace std::chrono_literals;
using http::CurlTestingSeam;
using testing::Chunk;
using testing::ChunkStream;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCertificateAuthority;

// Every piece of body the client's write callback was handed, in order, and
// a way for the test thread to wait for the next one.
class PieceLog {
public:
    void add(std::string piece) {
        {
            std::lock_guard lock(mutex_);
            pieces_.push_back(std::move(piece));
        }
        changed_.notify_all();
    }

    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return pieces_.size() >= count; });
    }

    std::vector<std::string> pieces() const {
        std::lock_guard lock(mutex_);
        return pieces_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> pieces_; // guarded by mutex_
};

struct Request {
    std::string url;
    std::string method = "GET";
    std::optional<std::string> body;
    std::vector<std::string> headers;
    // The trust and limits a client under test gets; nullopt = a client that
    // knows nothing of the test CA.
    std::optional<CurlTestingSeam> seam;
};

struct Transfer {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

Request requestTo(std::string url, std::optional<CurlTestingSeam> seam) {
    Request request;
    request.url = std::move(url);
    request.seam = std::move(seam);
    return request;
}

CurlTestingSeam seamFor(const TestCertificateAuthority& authority,
                        std::optional<std::chrono::milliseconds> timeLimit = 10s) {
    return CurlTestingSeam{authority.certificateFile().string(), timeLimit, std::nullopt};
}

// One easy handle, kept across transfers so libcurl may reuse its connection.
class EasyClient {
public:
    EasyClient() : handle_(curl_easy_init()) {}
    ~EasyClient() { curl_easy_cleanup(handle_); }
    EasyClient(const EasyClient&) = delete;
    EasyClient& operator=(const EasyClient&) = delete;

    Transfer perform(const Request& request, PieceLog* log = nullptr) {
        Transfer transfer;
        Sink sink{transfer, log};
        char error[CURL_ERROR_SIZE] = {};
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
        for (const auto& header : request.headers) headers.reset(curl_slist_append(headers.release(), header.c_str()));

        // Resetting keeps the handle's connection cache.
        curl_easy_reset(handle_);
        curl_easy_setopt(handle_, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &EasyClient::write);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());
        // A server that forgot "100 Continue" would cost this long, far past the seam's limit.
        curl_easy_setopt(handle_, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
        if (request.method != "GET") curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, request.body->data());
        }
        if (request.seam) http::applyCurlTestingSeam(handle_, *request.seam);

        transfer.result = curl_easy_perform(handle_);
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &transfer.status);
        transfer.error = error;
        return transfer;
    }

private:
    struct Sink {
        Transfer& transfer;
        PieceLog* log;
    };

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* context) {
        auto& sink = *static_cast<Sink*>(context);
        const std::size_t bytes = size * count;
        sink.transfer.body.append(data, bytes);
        if (sink.log) sink.log->add(std::string(data, bytes));
        return bytes;
    }

    CURL* handle_;
};

// Runs `work` on its own thread and joins it on scope exit, so an ASSERT on
// the test thread never leaves a joinable thread behind.
class Background {
public:
    explicit Background(std::function<void()> work) : thread_(std::move(work)) {}
    ~Background() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

class HttpsLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_ = new http::CurlGlobal; }
    static void TearDownTestSuite() {
        delete curl_;
        curl_ = nullptr;
    }

    Transfer get(const std::string& path, std::optional<std::chrono::milliseconds> timeLimit = 10s) {
        return client_.perform(requestTo(server_.url(path), seamFor(authority(), timeLimit)));
    }

    static const TestCertificateAuthority& authority() { return TestCertificateAuthority::shared(); }

    LoopbackHttpsServer server_;
    EasyClient client_;

private:
    static http::CurlGlobal* curl_;
};

http::CurlGlobal* HttpsLoopback::curl_ = nullptr;

// MARK: - Trust

// Only the seam makes a client trust the test CA: nothing else on the machine
// does, and trusting a different CA is not enough. The certificate names both
// loopback spellings.
TEST_F(HttpsLoopback, OnlyTheSeamsAuthorityVerifiesTheServer) {
    const TestCertificateAuthority stranger;
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, "trusted"); });
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(server_.port()) + "/";
    struct Case {
        const char* name;
        std::string url;
        std::optional<CurlTestingSeam> seam;
        CURLcode expected;
    };
    const Case cases[] = {
        {"seam, by name", server_.url("/"), seamFor(authority()), CURLE_OK},
        {"seam, by address", byAddress, seamFor(authority()), CURLE_OK},
        {"no seam", server_.url("/"), std::nullopt, CURLE_PEER_FAILED_VERIFICATION},
        {"another authority", server_.url("/"), seamFor(stranger), CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EasyClient fresh; // no connection to reuse from an earlier row
        const Transfer transfer = fresh.perform(requestTo(c.url, c.seam));
        EXPECT_EQ(transfer.result, c.expected) << transfer.error;
        if (c.expected == CURLE_OK) {
            EXPECT_EQ(transfer.body, "trusted");
        }
    }
    // The refused handshakes never got as far as a request.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST(TestCertificateAuthority, FileHoldsTheAuthorityAndGoesAwayWithIt) {
    std::filesystem::path file;
    {
        const TestCertificateAuthority authority;
        file = authority.certificateFile();
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(std::filesystem::file_size(file), authority.certificatePem().size());
        EXPECT_NE(authority.certificatePem(), TestCertificateAuthority::shared().certificatePem());
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

// MARK: - Requests and replies

TEST_F(HttpsLoopback, JsonPostArrivesExactly) {
    server_.setHandler([](const RecordedRequest& r) {
        return Reply::json(201, R"({"received":)" + std::to_string(r.body.size()) + "}");
    });
    // Non-ASCII, an escaped quote and an embedded NUL: the body must come through byte for byte.
    const std::string body = std::string(R"({"title":"Notes – 1 \"draft\"","tags":["a/b"]})") + '\0' + "tail";

    Request post = requestTo(server_.url("/v1/documents?draft=1"), seamFor(authority()));
    post.method = "POST";
    post.body = body;
    post.headers = {"Content-Type: application/json", "X-Trace: 7"};
    const Transfer transfer = client_.perform(post);

    ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
    EXPECT_EQ(transfer.status, 201);
    EXPECT_EQ(transfer.body, R"({"received":)" + std::to_string(body.size()) + "}");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/documents?draft=1");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("X-TRACE"), "7");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

// A body large enough for "Expect: 100-continue" arrives whole and without the
// client waiting for a go-ahead (its wait is set far past the time limit).
TEST_F(HttpsLoopback, LargeUploadGetsItsGoAhead) {
    server_.setHandler([](const RecordedRequest&) { return Reply::empty(204); });
    std::string body(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) % 251);

    Request put = requestTo(server_.url("/upload"), seamFor(authority(), 5s));
    put.method = "PUT";
    put.body = body;
    put.headers = {"Expect: 100-continue"};
    const Transfer transfer = client_.perform(put);

    ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
    EXPECT_EQ(transfer.status, 204);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Expect"), "100-continue");
    EXPECT_TRUE(requests[0].body == body) << "the upload changed on the way";
}

// Keep-alive: one handle reuses its connection until a reply closes it.
TEST_F(HttpsLoopback, ConnectionsAreReusedUntilAReplyClosesOne) {
    server_.queueReplies({Reply::text(200, "one"), Reply::text(200, "two").then(Reply::Ending::close),
                          Reply::text(200, "three")});

    for (const char* expected : {"one", "two", "three"}) {
        const Transfer transfer = get("/item");
        ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
        EXPECT_EQ(transfer.body, expected);
    }

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(server_.connectionsAccepted(), 2u);
    EXPECT_EQ(requests[0].connectionId, requests[1].connectionId);
    EXPECT_EQ(requests[1].sequenceOnConnection, 2u);
    EXPECT_NE(requests[2].connectionId, requests[1].connectionId);
    EXPECT_EQ(requests[2].sequenceOnConnection, 1u);
}

// Queued replies go first, in order; then the handler answers.
TEST_F(HttpsLoopback, QueuedRepliesComeBeforeTheHandler) {
    server_.queueReplies({Reply::closeWithoutReply(), Reply::text(503, "busy")});
    server_.setHandler([](const RecordedRequest& r) { return Reply::text(200, "handled " + r.target); });

    EXPECT_EQ(get("/a").result, CURLE_GOT_NOTHING);
    const Transfer busy = get("/b");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "busy");
    EXPECT_EQ(get("/c").body, "handled /c");
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(HttpsLoopback, WithoutAHandlerEveryRequestIsNotFound) {
    const Transfer transfer = get("/nowhere");
    ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
    EXPECT_EQ(transfer.status, 404);
}

TEST_F(HttpsLoopback, AThrowingHandlerAnswersServerError) {
    server_.setHandler([](const RecordedRequest&) -> Reply { throw std::runtime_error("boom"); });
    const Transfer transfer = get("/x");
    ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
    EXPECT_EQ(transfer.status, 500);
    EXPECT_NE(transfer.body.find("boom"), std::string::npos);
}

// MARK: - Chunked streams

// The test writes each chunk only after the client has seen the previous one,
// so the write callback must see them one by one, in order, then the end.
TEST_F(HttpsLoopback, StreamedChunksReachTheClientOneByOne) {
    auto stream = std::make_shared<ChunkStream>();
    server_.setHandler([stream](const RecordedRequest&) {
        return Reply::streamed(200, stream).withHeader("Content-Type", "text/event-stream");
    });
    const std::vector<std::string> events = {"data: one\n\n", "data: two\n\n", "event: done\ndata: {}\n\n"};
    PieceLog log;
    Transfer transfer;
    Background client([&] { transfer = client_.perform(requestTo(server_.url("/events"), seamFor(authority())), &log); });

    for (std::size_t i = 0; i < events.size(); ++i) {
        stream->write(events[i]);
        ASSERT_TRUE(log.waitForCount(i + 1)) << "chunk " << i << " never reached the client";
    }
    stream->finish();
    client.join();

    ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
    EXPECT_EQ(log.pieces(), events);
    EXPECT_EQ(stream->chunksWritten(), events.size());
}

// Scripted chunks with delays between them arrive as separate pieces too.
TEST_F(HttpsLoopback, ScriptedChunksArriveSeparatelyAndInOrder) {
    const std::vector<Chunk> chunks = {{"first,"}, {"second,", 15ms}, {"third", 15ms}};
    server_.setHandler([&](const RecordedRequest&) { return Reply::chunked(200, chunks); });
    PieceLog log;

    const Transfer transfer = client_.perform(requestTo(server_.url("/chunks"), seamFor(authority())), &log);

    ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
    EXPECT_EQ(log.pieces(), (std::vector<std::string>{"first,", "second,", "third"}));
}

// MARK: - Faults

// Every broken reply must reach the client as an error, never as success.
TEST_F(HttpsLoopback, ByteLevelFaultsAreReportedAsErrors) {
    std::string hundred(100, 'x');
    // Written and cut before the request arrives: the server still sends the
    // chunk first, then drops the connection without the final chunk.
    auto cutStream = std::make_shared<ChunkStream>();
    cutStream->write("data: only\n\n");
    cutStream->cut();
    struct Case {
        const char* name;
        Reply reply;
        CURLcode expected;
    };
    const Case cases[] = {
        {"lying Content-Length", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), CURLE_PARTIAL_FILE},
        {"closed mid-body", Reply::cutMidBody(200, hundred, 10), CURLE_PARTIAL_FILE},
        {"chunked body without its end", Reply::chunked(200, {{"partial"}}).withoutFinalChunk(), CURLE_PARTIAL_FILE},
        {"stream cut by the test", Reply::streamed(200, cutStream), CURLE_PARTIAL_FILE},
        {"closed before replying", Reply::closeWithoutReply(), CURLE_GOT_NOTHING},
        {"reset mid-body", Reply::cutMidBody(200, hundred, 10).then(Reply::Ending::abort), CURLE_RECV_ERROR},
        {"garbage instead of HTTP", Reply::raw("hello\r\n\r\n"), CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.queueReplies({c.reply});
        EasyClient fresh;
        const Transfer transfer = fresh.perform(requestTo(server_.url("/fault"), seamFor(authority())));
        EXPECT_EQ(transfer.result, c.expected) << transfer.error;
    }
    EXPECT_EQ(server_.requests().size(), std::size(cases));
}

// A stalled or late reply runs into the seam's time limit; once the client
// gives up, the server sees the connection close.
TEST_F(HttpsLoopback, StallsAndDelaysRunIntoTheSeamsTimeLimit) {
    server_.queueReplies({Reply::stallUntilStop(), Reply::text(200, "late").after(60s)});

    EXPECT_EQ(get("/stall", 150ms).result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(server_.waitFor([](const auto& a) { return a.connectionsClosed == 1; }))
        << "the stalled connection outlived its client";
    EXPECT_EQ(get("/late", 150ms).result, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(HttpsLoopback, AShortDelayStillDelivers) {
    server_.setHandler([](const RecordedRequest&) { return Reply::text(200, "on time").after(20ms); });
    const Transfer transfer = get("/soon");
    ASSERT_EQ(transfer.result, CURLE_OK) << transfer.error;
    EXPECT_EQ(transfer.body, "on time");
}

// Stopping ends stalled connections and pending delays at once: the clients
// see their connections drop instead of hanging until their own limits.
TEST_F(HttpsLoopback, StopClosesStalledConnections) {
    server_.queueReplies({Reply::stallUntilStop(), Reply::text(200, "never").after(60s)});
    EasyClient second;
    Transfer stalled, delayed;
    Background first([&] { stalled = client_.perform(requestTo(server_.url("/a"), seamFor(authority(), 60s))); });
    Background other([&] { delayed = second.perform(requestTo(server_.url("/b"), seamFor(authority(), 60s))); });
    ASSERT_TRUE(server_.waitForRequests(2));

    const auto before = std::chrono::steady_clock::now();
    server_.stop();
    first.join();
    other.join();

    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(stalled.result, CURLE_GOT_NOTHING) << stalled.error;
    EXPECT_EQ(delayed.result, CURLE_GOT_NOTHING) << delayed.error;
    EXPECT_EQ(server_.activity().connectionsClosed, 2u);
    server_.stop(); // idempotent
}

} // namespace
} // namespace nimbra::httpsloopbacktest

// The loopback listeners against clients that hold on to them: a flood past
// the descriptor limit, connections that say nothing, more connections than
// the cap, a handler that fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/Log.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/http/LoopbackHttpsServer.hpp"
#include "services/local/SignInPageServer.hpp"
#include "support/HostileClient.hpp"
#include "support/LoopbackConnect.hpp"

namespace nimbra::services::loopbacklistenertest {
namespace {

using namespace std::chrono_literals;

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct Got {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
};

// One GET through `easy` (made here when null), trusting the shared authority.
Got get(const LoopbackHttpsServer& server, std::chrono::seconds timeout, CURL* easy = nullptr) {
    CURL* const handle = easy ? easy : curl_easy_init();
    Got got;
    const std::string url = server.url("/ping");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, CertificateAuthority::shared().certificateFile().c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &got.body);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    got.result = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &got.status);
    if (!easy) curl_easy_cleanup(handle);
    return got;
}

using nimbra::testing::connectTo;

// The descriptor limit that leaves exactly `free` numbers unused below it
// (a new descriptor takes the lowest free number).
rlim_t limitLeavingFree(int free) {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    int number = 0;
    for (int unused = 0;; ++number) {
        if (!open.contains(number) && ++unused == free) break;
    }
    return static_cast<rlim_t>(number + 1);
}

// Lowers this process's descriptor limit for one scope, and puts it back
// however the scope ends.
class LowDescriptorLimit {
public:
    explicit LowDescriptorLimit(rlim_t limit) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    }
    ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    LowDescriptorLimit(const LowDescriptorLimit&) = delete;
    LowDescriptorLimit& operator=(const LowDescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// A child process that opens `count` connections to `port` and holds them
// until `end` is called. It calls only system calls between fork and exit,
// which is what a child of a threaded process may do, and lifts the
// descriptor limit it inherits back to the hard limit.
class ConnectionFlood {
public:
    ConnectionFlood(std::uint16_t port, int count) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            rlimit descriptors{};
            ::getrlimit(RLIMIT_NOFILE, &descriptors);
            descriptors.rlim_cur = descriptors.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
            }
            const char done = 1;
            if (::write(ready[1], &done, 1) != 1) ::_exit(1);
            char ignored;
            (void)::read(release[0], &ignored, 1); // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char done = 0;
        connected_ = ::read(ready[0], &done, 1) == 1;
        ::close(ready[0]);
    }
    ~ConnectionFlood() { end(); }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    bool connected() const { return connected_; }

    // Closes every connection of the flood (the child exits).
    void end() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool connected_ = false;
};

TEST(LoopbackListenerTest, ServesAgainOnceAFloodPastTheDescriptorLimitEnds) {
    LoopbackHttpsServer server;
    server.keepRequests(false);
    server.setHandler([](const RecordedRequest&) { return Reply::text(200, "pong"); });
    // Once before the flood, so everything curl and OpenSSL open lazily is
    // open. And the ways a flood connection ends (closed, reset during the
    // handshake): the undefined-behaviour checker looks up each kind of
    // error it meets for the first time, and cannot once the process is
    // out of descriptors.
    ASSERT_EQ(get(server, 10s).status, 200);
    for (const bool reset : {false, true}) {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        if (reset) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(fd);
    }
    ASSERT_TRUE(server.waitFor([](const auto& a) { return a.connectionsClosed == 3; }));

    // The flood comes from a child, whose descriptors do not count here: the
    // server takes the first few of its connections, then runs out with the
    // rest still queued (within the listen queue), and every accept fails
    // with EMFILE until the flood ends.
    // Checked once the limit is back: a failure's message needs descriptors.
    constexpr int floodSize = 100;
    bool connected = false;
    std::uint64_t acceptedDuringFlood = 0;
    Got after;
    std::chrono::steady_clock::duration took{};
    {
        const LowDescriptorLimit limit(limitLeavingFree(24));
        ConnectionFlood flood(server.port(), floodSize);
        connected = flood.connected();
        server.waitFor([](const auto& a) { return a.connectionsAccepted >= 10; });
        std::this_thread::sleep_for(300ms); // accepts fail meanwhile
        acceptedDuringFlood = server.connectionsAccepted();

        flood.end();
        // The listener rests a moment after each failed accept, then takes
        // the queue (each flood connection now ends at once) and the client.
        // The client shares the low limit with the server, which is still
        // taking the queue: a try may find no descriptor free.
        const auto start = std::chrono::steady_clock::now();
        while ((after = get(server, 3s)).status != 200 && std::chrono::steady_clock::now() < start + 3s) {
            std::this_thread::sleep_for(20ms);
        }
        took = std::chrono::steady_clock::now() - start;
    }
    ASSERT_TRUE(connected);
    ASSERT_LT(acceptedDuringFlood, static_cast<std::uint64_t>(floodSize) + 1)
        << "the limit did not hold the server back";
    EXPECT_EQ(after.result, CURLE_OK) << curl_easy_strerror(after.result);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "pong");
    std::cout << "served again " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the flood ended\n";
}

std::chrono::nanoseconds processorTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The plain-HTTP sign-in page under the same flood: it must neither spin
// while accepts fail nor stop serving.
TEST(LoopbackListenerTest, TheSignInPageRestsWhileOutOfDescriptorsAndServesAgain) {
    SignInPageServer page(0, [](std::string_view) { return std::string(); }, ::geteuid());
    const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/elsewhere";
    const auto status = [&url] {
        CURL* easy = curl_easy_init();
        std::string body;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collectBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 3L);
        long code = 0;
        if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_cleanup(easy);
        return code;
    };
    ASSERT_EQ(status(), 404);
    for (const bool reset : {false, true}) { // see the flood test above
        const int fd = connectTo(page.port());
        ASSERT_GE(fd, 0);
        if (reset) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(fd);
    }
    std::this_thread::sleep_for(100ms);

    // Checked once the limit is back: a failure's message needs descriptors.
    bool exhausted = false;
    std::chrono::nanoseconds spent{};
    long after = 0;
    {
        const LowDescriptorLimit limit(limitLeavingFree(24));
        ConnectionFlood flood(page.port(), 100);
        // The page asks the kernel who each connection is from as it takes
        // it, so it takes them one by one: wait until it has taken every
        // descriptor there is.
        for (int i = 0; i < 200 && flood.connected() && !exhausted; ++i) {
            const int probe = ::open("/dev/null", O_RDONLY);
            exhausted = probe < 0;
            if (probe >= 0) ::close(probe);
            if (!exhausted) std::this_thread::sleep_for(50ms);
        }
        if (exhausted) {
            const auto before = processorTime();
            std::this_thread::sleep_for(500ms);
            spent = processorTime() - before;
        }
        flood.end();
        // The client shares the low limit with the page, which is still
        // taking the flood's queue: a try may find no descriptor free.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while ((after = status()) != 404 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(exhausted) << "the page did not run out of descriptors";
    EXPECT_LT(spent, 150ms) << "the accept loop spun: "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
    EXPECT_EQ(after, 404);
}

TEST(LoopbackListenerTest, ClosesConnectionsThatSayNothingWithinTheirLimits) {
    LoopbackListenerOptions options;
    options.handshakeTimeLimit = 300ms;
    options.idleTimeLimit = 300ms;
    LoopbackHttpsServer server(CertificateAuthority::shared(), 0, options);
    server.setHandler([](const RecordedRequest&) { return Reply::text(200, "pong"); });

    // Kept alive after a request, then idle.
    CURL* easy = curl_easy_init();
    ASSERT_EQ(get(server, 10s, easy).status, 200);
    EXPECT_TRUE(server.waitFor([](const auto& a) { return a.connectionsClosed == 1; }, 3s))
        << "an idle kept-alive connection stayed open";
    // The client notices and opens a new connection for its next request.
    EXPECT_EQ(get(server, 10s, easy).status, 200);
    EXPECT_EQ(server.connectionsAccepted(), 2u);
    curl_easy_cleanup(easy);
    ASSERT_TRUE(server.waitFor([](const auto& a) { return a.connectionsClosed == 2; }, 3s));

    // Connected, and never a handshake.
    const int silent = connectTo(server.port());
    ASSERT_GE(silent, 0);
    const timeval wait{3, 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the server did not close the silent connection";
    ::close(silent);
}

// A connection that says nothing is closed by recv returning 0 within 3 s.
bool closedByServer(int fd) {
    const timeval wait{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(LoopbackListenerTest, AtItsCapTheConnectionWaitingLongestOnItsClientMakesWay) {
    LoopbackListenerOptions options;
    options.maximumConnections = 3;
    LoopbackHttpsServer server(CertificateAuthority::shared(), 0, options);
    server.setHandler([](const RecordedRequest&) { return Reply::text(200, "pong"); });

    // Five that say nothing: the fourth and fifth take the places of the
    // first two, which have waited longest for their handshakes.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) held.push_back(connectTo(server.port()));
    for (const int fd : held) ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.waitFor([](const auto& a) { return a.connectionsAccepted == 5 && a.connectionsClosed == 2; }));
    EXPECT_TRUE(closedByServer(held[0]));
    EXPECT_TRUE(closedByServer(held[1]));

    // A client that speaks is served at once, in the place of the third.
    const Got got = get(server, 10s);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(closedByServer(held[2]));
    for (const int fd : held) ::close(fd);
}

// Connections the server is busy with (a reply held back, a stream) keep
// their places: a new one waits in the kernel's queue until one ends.
TEST(LoopbackListenerTest, AtItsCapConnectionsBusyOnTheServersSideKeepTheirPlaces) {
    LoopbackListenerOptions options;
    options.maximumConnections = 2;
    LoopbackHttpsServer server(CertificateAuthority::shared(), 0, options);
    server.setHandler([](const RecordedRequest&) { return Reply::text(200, "pong"); });
    server.queueReplies({Reply::text(200, "late").after(1500ms), Reply::text(200, "late").after(1500ms)});

    std::vector<std::thread> busy;
    std::vector<Got> answers(2);
    for (std::size_t i = 0; i < answers.size(); ++i) busy.emplace_back([&, i] { answers[i] = get(server, 30s); });
    ASSERT_TRUE(server.waitForRequests(2));
    const auto start = std::chrono::steady_clock::now();
    const Got third = get(server, 30s);
    const auto waited = std::chrono::steady_clock::now() - start;
    for (std::thread& thread : busy) thread.join();

    for (const Got& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "late") << "a busy connection was closed to make way";
    }
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, "pong");
    // It could only be served once a held-back reply went out.
    EXPECT_GE(waited, 500ms);
}

// A client that asks for a reply larger than the socket buffers hold and
// never reads it: the write's time limit ends it, and at the cap it makes
// way for a client that reads.
TEST(LoopbackListenerTest, AClientThatNeverReadsItsReplyLosesTheConnection) {
    const std::string large(4 * 1024 * 1024, 'x');
    struct Row {
        const char* what;
        std::chrono::milliseconds writeTimeLimit;
        std::size_t cap;
    };
    const Row rows[] = {
        {"the write's time limit", 300ms, 256},
        {"at the cap, before the time limit", std::chrono::milliseconds(std::chrono::minutes(5)), 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LoopbackListenerOptions options;
        options.writeTimeLimit = row.writeTimeLimit;
        options.maximumConnections = row.cap;
        LoopbackHttpsServer server(CertificateAuthority::shared(), 0, options);
        server.setHandler([&](const RecordedRequest& request) {
            return request.target == "/ping" ? Reply::text(200, "pong") : Reply::text(200, large);
        });
        std::vector<std::string> argv = {NIMBRA_TEST_HOSTILE_CLIENT, std::to_string(server.port()), "unread", "3",
                                         "--tls", "--request", "GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n"};
        const testing::HostileClient unread(argv);
        ASSERT_EQ(unread.opened(), 3);
        ASSERT_TRUE(server.waitForRequests(3));
        if (row.cap == 3) {
            EXPECT_EQ(get(server, 30s).status, 200);
            EXPECT_TRUE(server.waitFor([](const auto& a) { return a.connectionsClosed >= 1; }, 5s));
        } else {
            EXPECT_TRUE(server.waitFor([](const auto& a) { return a.connectionsClosed == 3; }, 10s))
                << server.activity().connectionsClosed << " of 3 closed";
        }
    }
}

// A server that acts for one user closes every other user's connection as it
// accepts it, before it counts against the cap (here the cap is one, and
// this process plays the other user by serving someone else).
TEST(LoopbackListenerTest, ClosesAnotherUsersConnectionsAsItAcceptsThem) {
    struct Row {
        const char* what;
        std::uint32_t onlyUser;
        bool served;
    };
    const Row rows[] = {{"this user", ::geteuid(), true}, {"another user", ::geteuid() + 1, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto sink = std::make_shared<log::RecordingSink>();
        const log::ScopedSink scoped(sink);
        {
            LoopbackListenerOptions options;
            options.onlyUser = row.onlyUser;
            options.maximumConnections = 1;
            options.serviceName = "api";
            LoopbackHttpsServer server(CertificateAuthority::shared(), 0, options);
            server.setHandler([](const RecordedRequest&) { return Reply::text(200, "pong"); });
            for (int i = 0; i < 3; ++i) {
                const Got got = get(server, 10s);
                EXPECT_EQ(got.status, row.served ? 200 : 0);
            }
            const auto activity = server.activity();
            EXPECT_EQ(activity.connectionsAccepted, row.served ? 3u : 0u);
            EXPECT_EQ(activity.connectionsRefused, row.served ? 0u : 3u);
            for (const RecordedRequest& request : activity.requests) EXPECT_EQ(request.peerUser, ::geteuid());
            // The first refusal is said at once; the two after it wait for
            // the interval to pass, or for the server to end.
            const auto lines = sink->lines("com.tolvane.Nimbra", "LocalServices");
            ASSERT_EQ(lines.size(), row.served ? 0u : 1u);
            if (!row.served) {
                EXPECT_EQ(lines[0], "another_user_refused service=api seconds=0 refused=1 by_uid=" +
                                        std::to_string(::geteuid()) + ":1");
            }
        }
        const auto lines = sink->lines("com.tolvane.Nimbra", "LocalServices");
        ASSERT_EQ(lines.size(), row.served ? 0u : 2u);
        if (!row.served) {
            EXPECT_NE(lines[1].find(" refused=2 by_uid=" + std::to_string(::geteuid()) + ":2"), std::string::npos)
                << lines[1];
        }
    }
}

// A refused request (no or a wrong token) loses its connection; others keep it.
TEST(LoopbackListenerTest, ARefusedRequestLosesItsConnection) {
    struct Row {
        int status;
        std::uint64_t connections; // after two requests on one kept-alive handle
    };
    const Row rows[] = {{200, 1}, {404, 1}, {401, 2}, {403, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        LoopbackListenerOptions options;
        options.closesAfterRefusal = true;
        LoopbackHttpsServer server(CertificateAuthority::shared(), 0, options);
        server.setHandler([&](const RecordedRequest&) { return Reply::text(row.status, "answer"); });
        CURL* easy = curl_easy_init();
        EXPECT_EQ(get(server, 10s, easy).status, row.status);
        EXPECT_EQ(get(server, 10s, easy).status, row.status);
        curl_easy_cleanup(easy);
        EXPECT_EQ(server.connectionsAccepted(), row.connections);
    }
}

TEST(LoopbackListenerTest, AHandlerFailureGoesToTheLogNotToTheClient) {
    LoopbackHttpsServer server;
    std::mutex mutex;
    std::vector<std::string> logged;
    server.setFailureLog([&](const std::string& line) {
        std::lock_guard lock(mutex);
        logged.push_back(line);
    });
    server.setHandler([](const RecordedRequest&) -> Reply { throw std::runtime_error("disk I/O error"); });

    const Got got = get(server, 10s);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body.find("disk I/O error"), std::string::npos) << got.body;
    EXPECT_EQ(got.body.find("threw"), std::string::npos) << got.body;
    std::lock_guard lock(mutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("GET /ping"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("disk I/O error"), std::string::npos) << logged[0];
}

} // namespace
} // namespace nimbra::services::loopbacklistenertest

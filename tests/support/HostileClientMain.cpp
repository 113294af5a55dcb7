// A program that holds on to a loopback server the way a careless or hostile
// client does, for tests of the server's guards:
//
//   nimbra-test-hostile-client PORT KIND COUNT [--user UID] [--tls] [--request TEXT] [--once]
//
// It opens COUNT connections to 127.0.0.1:PORT, prints "opened N" (N: the
// connections the server let it set up: connected, and with --tls past the
// handshake), then holds them until its standard input closes. KIND:
//   silent  connects and says nothing;
//   slow    sends the start of a request, then one more byte of it a second;
//   repeat  sends the whole request TEXT, and again every second, never
//           reading the answers (a client that asks again and again);
//   unread  sends the whole request TEXT once and never reads the answer;
//   closing sends the whole request TEXT and closes at once, on COUNT
//           connections, and again on COUNT new ones every tenth of a
//           second until its standard input closes (it holds nothing: the
//           kernel keeps each closed socket a while, with no owner; the
//           pace leaves loopback ports for the test's own client); with
//           --once only the first COUNT, a load the test can count to.
// --user switches to that user first (as root: a client of another user of
// the computer). --tls speaks TLS without checking the server's certificate.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Held {
    int fd = -1;
    SSL* tls = nullptr;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "nimbra-test-hostile-client: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    ::_exit(2);
}

// Sends all of `bytes`; false once the server has closed the connection.
bool send(const Held& held, std::string_view bytes) {
    if (held.tls) return SSL_write(held.tls, bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(held.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One connection, or fd -1 when the server would not have it.
Held open(std::uint16_t port, bool tls, bool smallReceiveBuffer, SSL_CTX* context) {
    Held held;
    held.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held.fd < 0) fail("socket");
    if (smallReceiveBuffer) {
        const int size = 4096;
        ::setsockopt(held.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(held.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(held.fd);
        return {};
    }
    if (!tls) return held;
    // A server that takes neither the connection nor the handshake (it is
    // full) leaves this one as a silent connection.
    const timeval wait{5, 0};
    ::setsockopt(held.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(held.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    held.tls = SSL_new(context);
    SSL_set_fd(held.tls, held.fd);
    SSL_set_tlsext_host_name(held.tls, "localhost");
    if (SSL_connect(held.tls) != 1) {
        SSL_free(held.tls);
        ::close(held.fd);
        return {};
    }
    const timeval forever{0, 0};
    ::setsockopt(held.fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    return held;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: nimbra-test-hostile-client PORT KIND COUNT [--user UID] [--tls] [--request TEXT] [--once]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string kind = argv[2];
    const int count = std::atoi(argv[3]);
    bool tls = false;
    bool once = false;
    std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 4; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--tls") {
            tls = true;
        } else if (option == "--user" && i + 1 < argc) {
            const auto uid = static_cast<uid_t>(std::atoi(argv[++i]));
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) fail("switching user");
        } else if (option == "--once") {
            once = true;
        } else if (option == "--request" && i + 1 < argc) {
            request = argv[++i];
        } else {
            std::fprintf(stderr, "nimbra-test-hostile-client: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN); // a connection the server closed is no reason to end
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    if (kind == "closing") {
        // The first round says what it could open; the rounds after it go
        // on until the test is done.
        const auto round = [&] {
            int opened = 0;
            for (int i = 0; i < count; ++i) {
                Held connection = open(port, tls, false, context);
                if (connection.fd < 0) continue;
                ++opened;
                (void)send(connection, request);
                if (connection.tls) SSL_free(connection.tls);
                ::close(connection.fd);
            }
            return opened;
        };
        std::printf("opened %d\n", round());
        std::fflush(stdout);
        for (;;) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&input, 1, 100);
            if (ready > 0) {
                char byte = 0;
                if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
            }
            if (ready == 0 && !once) (void)round();
        }
        ::_exit(0);
    }
    std::vector<Held> held;
    for (int i = 0; i < count; ++i) {
        Held connection = open(port, tls && kind != "silent", kind == "unread", context);
        if (connection.fd < 0) continue;
        if (kind == "slow") {
            (void)send(connection, "GET /oauth2/authorize HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
        } else if (kind == "repeat" || kind == "unread") {
            (void)send(connection, request);
        }
        held.push_back(connection);
    }
    std::printf("opened %zu\n", held.size());
    std::fflush(stdout);

    // Until the test closes our standard input.
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 1000);
        if (ready > 0) {
            char byte = 0;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
        }
        if (ready == 0 && (kind == "slow" || kind == "repeat")) {
            for (Held& connection : held) {
                if (connection.fd >= 0 && !send(connection, kind == "slow" ? std::string_view("a") : request)) {
                    connection.fd = -1; // closed by the server; its descriptor stays ours until we exit
                }
            }
        }
    }
    // Without the sanitizers' exit checks: this program's memory is the
    // kernel's to take back.
    std::fflush(stdout);
    ::_exit(0);
}

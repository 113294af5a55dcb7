// Who is on the other end of a loopback connection: the kernel's socket
// tables and socket diagnostics, read for clients of this user and of
// another one (uid 65534), live and gone.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "services/http/LoopbackPeer.hpp"
#include "support/LoopbackConnect.hpp"

namespace nimbra::services::loopbackpeertest {
namespace {

using nimbra::testing::connectTo;

// The kernel's raw reply to a socket diagnostics look-up of one socket.
std::string kernelReply(int family, const TcpEndpoint& local, const TcpEndpoint& remote) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return {};
    const std::string request = LoopbackPeerPolicy::diagnosticRequest(family, local, remote);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::string reply;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(request.size())) {
        alignas(nlmsghdr) std::array<char, 8192> buffer;
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received > 0) reply.assign(buffer.data(), static_cast<std::size_t>(received));
    }
    ::close(fd);
    return reply;
}

std::string wholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The owner of a client socket, as the kernel's tables give it: the row
// whose local end is the client's and remote end is the server's.
TEST(LoopbackPeerTest, FindsTheClientsRowInTheSocketTables) {
    TcpEndpoint client;
    client.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    client.port = 0xDDD0;
    TcpEndpoint server = client;
    server.port = 0x87BB;
    const std::string titles = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    struct Row {
        const char* what;
        std::string table;
        std::optional<std::uint32_t> owner;
    };
    const Row rows[] = {
        {"IPv4 client", titles +
             "   0: 0100007F:87BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 74557 2\n"
             "   1: 0100007F:87BB 0100007F:DDD0 01 00000000:00000000 00:00000000 00000000     0        0 74560 1\n"
             "   2: 0100007F:DDD0 0100007F:87BB 01 00000000:00000000 00:00000000 00000000  1000        0 74558 1\n",
         1000u},
        {"IPv6 client through a mapped address", titles +
             "   0: 0000000000000000FFFF00000100007F:DDD0 0000000000000000FFFF00000100007F:87BB 01 "
             "00000000:00000000 00:00000000 00000000 65534        0 74558 2\n",
         65534u},
        {"only the server's own end", titles +
             "   1: 0100007F:87BB 0100007F:DDD0 01 00000000:00000000 00:00000000 00000000     0        0 74560 1\n",
         std::nullopt},
        {"a closed connection in TIME_WAIT", titles +
             "   2: 0100007F:DDD0 0100007F:87BB 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n",
         std::nullopt},
        {"a client that sent and closed at once (an orphan in FIN_WAIT2)", titles +
             "   2: 0100007F:DDD0 0100007F:87BB 05 00000000:00000000 03:00001770 00000000     0        0 0 3\n",
         std::nullopt},
        {"a client that shut its sending side and holds the socket", titles +
             "   2: 0100007F:DDD0 0100007F:87BB 05 00000000:00000000 00:00000000 00000000 65534        0 74558 1\n",
         65534u},
        {"another port", titles +
             "   2: 0100007F:DDD1 0100007F:87BB 01 00000000:00000000 00:00000000 00000000  1000        0 74558 1\n",
         std::nullopt},
        {"a damaged row", titles + "   2: 0100007F:DDD0 0100007F:87BB 01 00000000:00000000 00:00000000\n",
         std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LoopbackPeerPolicy::ownerInSocketTable(row.table, client, server), row.owner) << row.what;
    }
}

// A child that becomes another user (uid 65534) and connects: the server's
// end of that connection is told to be another user's.
TEST(LoopbackPeerTest, TellsThatAnotherUserOpenedTheConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only, as a child of a threaded process must.
        ::close(release[1]);
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
            ::_exit(1);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        char ignored;
        (void)::read(release[0], &ignored, 1); // until the parent is done
        ::_exit(0);
    }
    ::close(release[0]);
    const int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) {
        EXPECT_EQ(loopbackPeerOwner(accepted), 65534u);
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
}

TEST(LoopbackPeerTest, TellsThatThisProcessOpenedTheConnection) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    for (const int family : {AF_INET, AF_INET6}) {
        const int client = connectTo(port, family);
        ASSERT_GE(client, 0) << family;
        const int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(loopbackPeerOwner(accepted), ::geteuid()) << (family == AF_INET ? "IPv4" : "IPv6");
        ::close(client);
        ::close(accepted);
    }
    ::close(listener);
}

// The shape of the kernel's answer to a look-up of one socket: only a socket
// at exactly the asked address is found. How the kernel answers for a client
// that closed its socket is read from the kernel itself below.
TEST(LoopbackPeerTest, ReadsTheOwnerFromTheKernelsAnswer) {
    TcpEndpoint client;
    client.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    client.port = 0xDDD0;
    TcpEndpoint server = client;
    server.port = 0x87BB;
    const auto reply = [&](std::uint8_t family, std::uint8_t state, std::uint32_t uid, std::uint16_t sourcePort,
                           std::uint32_t inode) {
        struct {
            nlmsghdr header;
            inet_diag_msg socket;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.socket.idiag_family = family;
        message.socket.idiag_state = state;
        message.socket.idiag_uid = uid;
        message.socket.idiag_inode = inode;
        message.socket.id.idiag_sport = htons(sourcePort);
        message.socket.id.idiag_dport = htons(server.port);
        if (family == AF_INET) {
            std::memcpy(&message.socket.id.idiag_src[0], client.address.data() + 12, 4);
            std::memcpy(&message.socket.id.idiag_dst[0], server.address.data() + 12, 4);
        } else {
            std::memcpy(message.socket.id.idiag_src, client.address.data(), 16);
            std::memcpy(message.socket.id.idiag_dst, server.address.data(), 16);
        }
        return std::string(reinterpret_cast<const char*>(&message), sizeof message);
    };
    const auto error = [](int code) {
        struct {
            nlmsghdr header;
            nlmsgerr error;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = NLMSG_ERROR;
        message.error.error = -code;
        return std::string(reinterpret_cast<const char*>(&message), sizeof message);
    };
    struct Row {
        const char* what;
        std::string reply;
        bool found;
        std::optional<std::uint32_t> owner;
    };
    const Row rows[] = {
        {"an IPv4 client", reply(AF_INET, TCP_ESTABLISHED, 1000, client.port, 74558), true, 1000u},
        {"an IPv6 client through a mapped address", reply(AF_INET6, TCP_ESTABLISHED, 65534, client.port, 74558), true,
         65534u},
        {"a closed connection in TIME_WAIT", reply(AF_INET, TCP_TIME_WAIT, 0, client.port, 0), true, std::nullopt},
        {"a listener", reply(AF_INET, TCP_LISTEN, 0, client.port, 74557), true, std::nullopt},
        {"another socket than asked", reply(AF_INET, TCP_ESTABLISHED, 1000, client.port + 1, 74558), false,
         std::nullopt},
        {"no such socket", error(ENOENT), false, std::nullopt},
        {"a cut reply", reply(AF_INET, TCP_ESTABLISHED, 1000, client.port, 74558).substr(0, 40), false, std::nullopt},
    };
    for (const Row& row : rows) {
        const auto answer = LoopbackPeerPolicy::readDiagnosticReply(row.reply, client, server);
        EXPECT_EQ(answer.found, row.found) << row.what;
        EXPECT_EQ(answer.owner, row.owner) << row.what;
    }
}


// The kernel's own replies about a real client of another user (uid 65534)
// that sent a request and then did one thing more. One that closed at once
// (or exited) leaves an orphan socket the kernel names with uid 0 and inode
// 0: read as is, it passed for root, the owner of a stack run as root.
TEST(LoopbackPeerTest, ReadsTheKernelsRepliesAboutAnotherUsersClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    enum class Then { holds, shutsItsSendingSide, closes, exits };
    struct Row {
        const char* what;
        Then then;
        std::optional<std::uint32_t> owner;
    };
    const Row rows[] = {
        {"holds its socket", Then::holds, 65534u},
        {"shuts its sending side and holds its socket", Then::shutsItsSendingSide, 65534u},
        {"closes its socket at once", Then::closes, std::nullopt},
        {"exits", Then::exits, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t size = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

        int ready[2];   // the child says it has done its step
        int release[2]; // the parent lets it end
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // System calls only, as a child of a threaded process must.
            ::close(ready[0]);
            ::close(release[1]);
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
                ::_exit(1);
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
            static const char request[] = "GET /oauth2/authorize HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
                ::_exit(1);
            }
            if (row.then == Then::exits) ::_exit(0); // the parent sees the pipe close
            if (row.then == Then::shutsItsSendingSide) ::shutdown(fd, SHUT_WR);
            if (row.then == Then::closes) ::close(fd);
            (void)::write(ready[1], "r", 1);
            char ignored;
            (void)::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        const int accepted = ::accept(listener, nullptr, nullptr);
        char step;
        (void)::read(ready[0], &step, 1); // a byte once done, or the end of the pipe once exited
        if (row.then == Then::exits) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        EXPECT_GE(accepted, 0);
        if (accepted >= 0) {
            // The kernel's reply itself, asked as the look-up asks it.
            sockaddr_in client{};
            socklen_t clientSize = sizeof client;
            ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&client), &clientSize), 0);
            TcpEndpoint clientEnd;
            clientEnd.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
            clientEnd.port = ntohs(client.sin_port);
            TcpEndpoint serverEnd = clientEnd;
            serverEnd.port = ntohs(address.sin_port);
            const std::string reply = kernelReply(AF_INET, clientEnd, serverEnd);
            const auto answer = LoopbackPeerPolicy::readDiagnosticReply(reply, clientEnd, serverEnd);
            EXPECT_TRUE(answer.found);
            EXPECT_EQ(answer.owner, row.owner);
            // And the whole look-up, diagnostics first, then the tables.
            EXPECT_EQ(loopbackPeerOwner(accepted), row.owner);
            EXPECT_EQ(LoopbackPeerPolicy::ownerInSocketTable(wholeFile("/proc/net/tcp"), clientEnd, serverEnd),
                      row.owner);
            ::close(accepted);
        }
        ::close(release[1]);
        ::close(ready[0]);
        int status = 0;
        if (row.then != Then::exits) ::waitpid(child, &status, 0);
        EXPECT_EQ(status, 0);
        ::close(listener);
    }
}

} // namespace
} // namespace nimbra::services::loopbackpeertest

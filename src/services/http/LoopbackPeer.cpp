#include "services/http/LoopbackPeer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nimbra::services {
namespace {

// The kernel writes each 32-bit word of an address as the hexadecimal of its
// value in this machine's byte order, and the port in plain hexadecimal.
std::optional<TcpEndpoint> endpointInTable(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (address.size() != 8 && address.size() != 32) return std::nullopt;
    TcpEndpoint endpoint;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t word = 0; word < address.size() / 8; ++word) {
        std::uint32_t value = 0;
        const char* first = address.data() + word * 8;
        const auto parsed = std::from_chars(first, first + 8, value, 16);
        if (parsed.ec != std::errc() || parsed.ptr != first + 8) return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    if (address.size() == 8) {
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, bytes.data(), 4);
    } else {
        endpoint.address = bytes;
    }
    const auto parsedPort = std::from_chars(port.data(), port.data() + port.size(), endpoint.port, 16);
    if (parsedPort.ec != std::errc() || parsedPort.ptr != port.data() + port.size()) return std::nullopt;
    return endpoint;
}

std::optional<TcpEndpoint> endpointOf(const sockaddr_storage& storage) {
    TcpEndpoint endpoint;
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, &v4.sin_addr, 4);
        endpoint.port = ntohs(v4.sin_port);
        return endpoint;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
        endpoint.port = ntohs(v6.sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

// The kernel's TCP states (include/net/tcp_states.h) of a connection a
// client may still be using. The state alone does not say that a process
// holds the socket: see `heldBySomeone`.
bool connectedState(std::uint8_t state) {
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING: return true;
    default: return false;
    }
}

// Only a socket some process holds has an owner: its inode is then the
// file's. A socket its process closed (or left by exiting) lingers as an
// orphan in a connected-looking state (FIN_WAIT1, FIN_WAIT2, LAST_ACK,
// CLOSING) with inode 0, named as root's once it is a time-wait entry; so
// are TIME_WAIT entries and listeners' half-open requests.
bool heldBySomeone(std::uint8_t state, std::uint64_t inode) {
    return inode != 0 && connectedState(state);
}

void putAddress(int family, const TcpEndpoint& endpoint, __be32 (&words)[4]) {
    if (family == AF_INET) {
        std::memcpy(&words[0], endpoint.address.data() + 12, 4);
    } else {
        std::memcpy(words, endpoint.address.data(), 16);
    }
}

TcpEndpoint endpointInDiagnostics(std::uint8_t family, const __be32 (&words)[4], __be16 port) {
    TcpEndpoint endpoint;
    if (family == AF_INET) {
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, &words[0], 4);
    } else {
        std::memcpy(endpoint.address.data(), words, 16);
    }
    endpoint.port = ntohs(port);
    return endpoint;
}

// A netlink socket for one look-up; closed however it ends.
class DiagnosticSocket {
public:
    DiagnosticSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagnosticSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagnosticSocket(const DiagnosticSocket&) = delete;
    DiagnosticSocket& operator=(const DiagnosticSocket&) = delete;

    bool open() const { return fd_ >= 0; }

    // None when the question could not be asked or the reply not read.
    std::optional<LoopbackPeerPolicy::DiagnosticAnswer> ask(int family, const TcpEndpoint& local,
                                                            const TcpEndpoint& remote) const {
        const std::string request = LoopbackPeerPolicy::diagnosticRequest(family, local, remote);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(request.size())) {
            return std::nullopt;
        }
        // The kernel answers a look-up of one socket before sendto returns.
        alignas(nlmsghdr) std::array<char, 8192> reply;
        const ssize_t received = ::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT);
        if (received <= 0) return std::nullopt;
        return LoopbackPeerPolicy::readDiagnosticReply(std::string_view(reply.data(), static_cast<std::size_t>(received)),
                                                       local, remote);
    }

private:
    int fd_;
};

std::string wholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

} // namespace

namespace LoopbackPeerPolicy {

std::optional<std::uint32_t> ownerInSocketTable(std::string_view table, const TcpEndpoint& client,
                                                const TcpEndpoint& server) {
    std::size_t start = table.find('\n'); // past the column titles
    while (start != std::string_view::npos && start < table.size()) {
        const std::size_t end = table.find('\n', start + 1);
        const std::size_t length = end == std::string_view::npos ? end : end - start - 1;
        std::istringstream row(std::string(table.substr(start + 1, length)));
        start = end;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        std::uint8_t stateNumber = 0;
        std::uint64_t inodeNumber = 0;
        const auto parsedState = std::from_chars(state.data(), state.data() + state.size(), stateNumber, 16);
        const auto parsedInode = std::from_chars(inode.data(), inode.data() + inode.size(), inodeNumber, 10);
        if (parsedState.ec != std::errc() || parsedInode.ec != std::errc()) continue;
        if (!heldBySomeone(stateNumber, inodeNumber)) continue;
        const auto localEnd = endpointInTable(local);
        const auto remoteEnd = endpointInTable(remote);
        if (!localEnd || !remoteEnd || *localEnd != client || *remoteEnd != server) continue;
        std::uint32_t owner = 0;
        const auto parsed = std::from_chars(uid.data(), uid.data() + uid.size(), owner, 10);
        if (parsed.ec != std::errc() || parsed.ptr != uid.data() + uid.size()) return std::nullopt;
        return owner;
    }
    return std::nullopt;
}

std::string diagnosticRequest(int family, const TcpEndpoint& local, const TcpEndpoint& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump of them all
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    putAddress(family, local, message.request.id.idiag_src);
    putAddress(family, remote, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

DiagnosticAnswer readDiagnosticReply(std::string_view reply, const TcpEndpoint& local, const TcpEndpoint& remote) {
    // An error (ENOENT: no such socket) or anything short is no answer.
    nlmsghdr header{};
    if (reply.size() < sizeof header) return {};
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > reply.size() ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {};
    }
    inet_diag_msg socket{};
    std::memcpy(&socket, reply.data() + NLMSG_HDRLEN, sizeof socket);
    if (socket.idiag_family != AF_INET && socket.idiag_family != AF_INET6) return {};
    // The kernel looks the address up; check it named that very socket.
    if (endpointInDiagnostics(socket.idiag_family, socket.id.idiag_src, socket.id.idiag_sport) != local ||
        endpointInDiagnostics(socket.idiag_family, socket.id.idiag_dst, socket.id.idiag_dport) != remote) {
        return {};
    }
    DiagnosticAnswer answer;
    answer.found = true;
    if (heldBySomeone(socket.idiag_state, socket.idiag_inode)) answer.owner = socket.idiag_uid;
    return answer;
}

std::string refusalText(std::optional<std::uint32_t> peer, std::uint32_t owner) {
    const std::string who = peer ? "another user of this computer (uid " + std::to_string(*peer) + ")"
                                 : "a program whose user could not be told";
    return "Nimbra's local services act only for the user who runs them (uid " + std::to_string(owner) +
           "). This request came from " + who + ", so it is refused.\n";
}

} // namespace LoopbackPeerPolicy

std::optional<std::uint32_t> loopbackPeerOwner(int socket) {
    sockaddr_storage peer{};
    sockaddr_storage self{};
    socklen_t peerSize = sizeof peer;
    socklen_t selfSize = sizeof self;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) return std::nullopt;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0) return std::nullopt;
    const auto client = endpointOf(peer);
    const auto server = endpointOf(self);
    if (!client || !server) return std::nullopt;

    // 1. The client's socket, by its exact address. The IPv4 look-up also
    // finds an IPv6 socket that reached us through a mapped address; the
    // IPv6 one is for a listener on ::1.
    const DiagnosticSocket diagnostics;
    if (diagnostics.open()) {
        const bool mapped = client->address[10] == 0xff && client->address[11] == 0xff;
        for (const int family : {AF_INET, AF_INET6}) {
            if (family == AF_INET && !mapped) continue;
            const auto answer = diagnostics.ask(family, *client, *server);
            if (answer && answer->found) return answer->owner;
        }
        // 2. Not found: the client is gone, or this kernel has no TCP socket
        // diagnostics. Our own end, which we hold, tells which.
        const auto ours = diagnostics.ask(mapped ? AF_INET : AF_INET6, *server, *client);
        if (ours && ours->found) return std::nullopt;
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        return std::nullopt; // the tables could not be opened either
    }

    // 3. No diagnostics: the socket tables. A client's IPv6 socket reaches
    // an IPv4 listener through a mapped address and is listed in tcp6.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const auto owner = LoopbackPeerPolicy::ownerInSocketTable(wholeFile(table), *client, *server)) return owner;
    }
    return std::nullopt;
}

} // namespace nimbra::services

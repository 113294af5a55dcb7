#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::services {

// Which user of this computer opened a TCP connection that a loopback
// service accepted. Any local user (or a container sharing the host's
// network) can connect to 127.0.0.1; a service that acts for the one user
// who runs it asks this before it answers.
//
//     if (loopbackPeerOwner(socket.native_handle()) != ::geteuid()) refuse(...);
//
// Linux only. The kernel's socket diagnostics (sock_diag netlink) look up
// the one socket whose local end is our peer and whose remote end is us,
// and name its owner: the cost does not grow with the sockets the machine
// has open, so a service can ask for every connection as it accepts it. A
// kernel without TCP socket diagnostics is read from its socket tables
// (/proc/net/tcp and tcp6) instead, at a cost that grows with them.
//
// Thread-safety: plain functions.

// One end of a TCP connection: an IPv6 address (IPv4 as ::ffff:a.b.c.d) and a port.
struct TcpEndpoint {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

namespace LoopbackPeerPolicy {

// From the text of /proc/net/tcp or /proc/net/tcp6: the uid owning the
// socket whose local end is `client` and whose remote end is `server`; none
// when no process holds a socket there (one in TIME_WAIT, or closed by its
// process and lingering, is listed with inode 0 and uid 0).
std::optional<std::uint32_t> ownerInSocketTable(std::string_view table, const TcpEndpoint& client,
                                                const TcpEndpoint& server);

// The kernel's answer to a socket diagnostics look-up (see
// `diagnosticRequest`).
struct DiagnosticAnswer {
    bool found = false;                 // the kernel named a socket at exactly that address
    std::optional<std::uint32_t> owner; // its user, for a socket that still has one
};

// The netlink message (SOCK_DIAG_BY_FAMILY, one inet_diag_req_v2) asking
// for the TCP socket of `family` (AF_INET or AF_INET6) whose local end is
// `local` and whose remote end is `remote`.
std::string diagnosticRequest(int family, const TcpEndpoint& local, const TcpEndpoint& remote);

// The kernel's reply to that request. A socket no process holds (in
// TIME_WAIT, a listener's half-open request, or one its process closed at
// once, lingering in FIN_WAIT) is found but has no owner: the kernel reports
// uid 0 (root) and inode 0 for it, and only a non-zero inode makes the uid
// an owner's.
DiagnosticAnswer readDiagnosticReply(std::string_view reply, const TcpEndpoint& local, const TcpEndpoint& remote);

// The plain text a service answers a connection of another user (or of one
// it could not tell) with.
std::string refusalText(std::optional<std::uint32_t> peer, std::uint32_t owner);

} // namespace LoopbackPeerPolicy

// The uid owning the client end of the connected TCP socket `socket`, when
// that end is on this computer; none when it cannot be told.
std::optional<std::uint32_t> loopbackPeerOwner(int socket);

} // namespace nimbra::services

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
// Linux only: the kernel's socket tables (/proc/net/tcp and tcp6) name the
// owner of every socket; the client's end of our connection is the row
// whose local end is our peer and whose remote end is us.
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
// when no live socket is there (a connection in TIME_WAIT has no owner left).
std::optional<std::uint32_t> ownerInSocketTable(std::string_view table, const TcpEndpoint& client,
                                                const TcpEndpoint& server);

// The plain text a service answers a connection of another user (or of one
// it could not tell) with.
std::string refusalText(std::optional<std::uint32_t> peer, std::uint32_t owner);

} // namespace LoopbackPeerPolicy

// The uid owning the client end of the connected TCP socket `socket`, when
// that end is on this computer; none when it cannot be told.
std::optional<std::uint32_t> loopbackPeerOwner(int socket);

} // namespace nimbra::services

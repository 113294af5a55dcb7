#include "services/http/LoopbackPeer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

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
    constexpr std::string_view timeWait = "06";
    std::size_t start = table.find('\n'); // past the column titles
    while (start != std::string_view::npos && start < table.size()) {
        const std::size_t end = table.find('\n', start + 1);
        const std::size_t length = end == std::string_view::npos ? end : end - start - 1;
        std::istringstream row(std::string(table.substr(start + 1, length)));
        start = end;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state == timeWait) continue;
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
    // A client's IPv6 socket reaches an IPv4 listener through a mapped
    // address and is listed in tcp6.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const auto owner = LoopbackPeerPolicy::ownerInSocketTable(wholeFile(table), *client, *server)) return owner;
    }
    return std::nullopt;
}

} // namespace nimbra::services

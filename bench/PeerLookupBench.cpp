// Cost of telling which user opened a loopback connection, as the local
// services ask for every connection they accept, with 100, 1,000 and 10,000
// loopback sockets open (this process's own: clients and the ends a listener
// accepted for them). The kernel's look-up of the one socket costs the same
// however many the machine has; the socket tables it would otherwise be read
// from (/proc/net/tcp and tcp6, the baseline) grow with them.
//
// One iteration is one look-up. The program prints the look-up's cost at
// 10,000 sockets against 100 (goal: at most 1.5) beside the baseline's, and
// exits non-zero when the goal is missed.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "services/http/LoopbackPeer.hpp"

namespace {

using nimbra::services::TcpEndpoint;
using nimbra::services::loopbackPeerOwner;
namespace LoopbackPeerPolicy = nimbra::services::LoopbackPeerPolicy;

// Loopback connections, both ends of each held here.
class LoopbackSockets {
public:
    LoopbackSockets() {
        // Each socket is a descriptor: the soft limit up to the hard one.
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
        limit_ = descriptors.rlim_cur;

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address_;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size) != 0) {
            throw std::runtime_error("no loopback listener");
        }
    }

    // Opens or closes connections until `count` sockets (two per
    // connection) are open. False when the descriptor limit does not allow
    // as many.
    bool resize(std::size_t count) {
        if (count + 64 > limit_) return false;
        while (connections_.size() * 2 > count) {
            // Reset, not closed: a closed connection would stay in the
            // tables (TIME_WAIT) for a minute.
            const linger reset{1, 0};
            ::setsockopt(connections_.back().first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(connections_.back().first);
            ::close(connections_.back().second);
            connections_.pop_back();
        }
        while (connections_.size() * 2 < count) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) return false;
            const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) return false;
            connections_.emplace_back(client, accepted);
        }
        return true;
    }

    // The server's end of the newest connection: what a service looks up.
    int newestAccepted() const { return connections_.back().second; }

private:
    rlim_t limit_ = 0;
    int listener_ = -1;
    sockaddr_in address_{};
    std::vector<std::pair<int, int>> connections_;
};

LoopbackSockets& sockets() {
    static LoopbackSockets shared;
    return shared;
}

// Nanoseconds per look-up, by socket count: the last run of each.
std::map<long, double> lookupCost;
std::map<long, double> tableCost;
// The machine's TCP sockets in all (the tables' rows) during each run.
std::map<long, std::size_t> machineSockets;

std::optional<TcpEndpoint> endpoint(const sockaddr_in& address) {
    TcpEndpoint endpoint;
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address.data() + 12, &address.sin_addr, 4);
    endpoint.port = ntohs(address.sin_port);
    return endpoint;
}

std::string wholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::size_t tableRows() {
    std::size_t rows = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::string text = wholeFile(table);
        rows += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
    }
    return rows;
}

void BM_PeerLookup(benchmark::State& state) {
    if (!sockets().resize(static_cast<std::size_t>(state.range(0)))) {
        state.SkipWithError("the descriptor limit does not allow that many sockets");
        return;
    }
    const int accepted = sockets().newestAccepted();
    if (!loopbackPeerOwner(accepted)) {
        state.SkipWithError("the owner could not be told");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto owner = loopbackPeerOwner(accepted);
        benchmark::DoNotOptimize(owner);
    }
    machineSockets[state.range(0)] = tableRows();
    lookupCost[state.range(0)] =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_PeerLookup)->Name("PeerLookup/sockets")->Arg(100)->Arg(1000)->Arg(10000);

// The baseline: both socket tables read and searched for the client's row.
void BM_SocketTableScan(benchmark::State& state) {
    if (!sockets().resize(static_cast<std::size_t>(state.range(0)))) {
        state.SkipWithError("the descriptor limit does not allow that many sockets");
        return;
    }
    const int accepted = sockets().newestAccepted();
    sockaddr_in peer{};
    sockaddr_in self{};
    socklen_t size = sizeof peer;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &size);
    size = sizeof self;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&self), &size);
    const auto client = *endpoint(peer);
    const auto server = *endpoint(self);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::optional<std::uint32_t> owner;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            if (!owner) owner = LoopbackPeerPolicy::ownerInSocketTable(wholeFile(table), client, server);
        }
        benchmark::DoNotOptimize(owner);
    }
    tableCost[state.range(0)] =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_SocketTableScan)->Name("SocketTableScan/sockets")->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (lookupCost.count(100) == 0 || lookupCost.count(10000) == 0) {
        std::printf("peer look-up: not measured at 100 and 10,000 sockets\n");
        return 1;
    }
    for (const auto& [count, ns] : lookupCost) {
        std::printf("peer look-up, %ld sockets (%zu on the machine): %.0f ns\n", count, machineSockets[count], ns);
    }
    for (const auto& [count, ns] : tableCost) std::printf("socket table scan, %ld sockets: %.0f ns\n", count, ns);
    const double growth = lookupCost[10000] / lookupCost[100];
    std::printf("peer look-up, 10,000 / 100 sockets: %.2f (goal <= 1.5)\n", growth);
    if (tableCost.count(100) != 0 && tableCost.count(10000) != 0) {
        std::printf("socket table scan, 10,000 / 100 sockets: %.2f (the cost the look-up avoids)\n",
                    tableCost[10000] / tableCost[100]);
    }
    return growth <= 1.5 ? 0 : 1;
}

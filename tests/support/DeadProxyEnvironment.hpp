#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::testing {

// A session whose proxy settings name a proxy that nobody answers at: every
// proxy variable libcurl reads points at a loopback port that is bound but
// not listening (so a connection there is refused at once), and no_proxy is
// unset. Puts the environment back when it ends. Construct it before the
// threads that run transfers start, or while none runs: the environment is
// the process's.
//
//     const DeadProxyEnvironment proxy;
//     ... a transfer to https://localhost:<port> must still reach its server ...
class DeadProxyEnvironment {
public:
    DeadProxyEnvironment() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (socket_ >= 0) ::close(socket_);
            throw std::runtime_error("no port for the dead proxy");
        }
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
            keep(name);
            ::setenv(name, url_.c_str(), 1);
        }
        for (const char* name : {"no_proxy", "NO_PROXY"}) {
            keep(name);
            ::unsetenv(name);
        }
    }
    ~DeadProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::close(socket_);
    }
    DeadProxyEnvironment(const DeadProxyEnvironment&) = delete;
    DeadProxyEnvironment& operator=(const DeadProxyEnvironment&) = delete;

    // "http://127.0.0.1:<port>"
    const std::string& url() const { return url_; }

private:
    void keep(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    int socket_ = -1;
    std::string url_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace nimbra::testing

// The local service stack as a program: the identity provider, the workspace
// document service and the assistant service Nimbra needs, on loopback, for
// one local account. `scripts/run` starts it.
//
//   nimbra-local-services [--data DIR] [--config FILE] [--api-port N] [--identity-port N]
//                         [--page-port N] [--bundle-entries FILE]
//
// DIR defaults to $XDG_DATA_HOME/nimbra/local, FILE to
// $XDG_CONFIG_HOME/nimbra/local-services.json. --bundle-entries writes the
// keys an app build's Info.json needs to run on this stack, once every
// service listens. It serves until SIGINT or SIGTERM.

#include "foundation/log/Log.hpp"
#include "services/http/StopSignals.hpp"
#include "services/local/LocalServiceStack.hpp"
#include "services/storage/AtomicFile.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The services' log lines go to standard error, which scripts/run keeps in
// local-services.log beside the stack's data.
class StandardErrorSink final : public nimbra::log::Sink {
public:
    void write(const nimbra::log::Record& record) noexcept override {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "nimbra-local-services: %s %s: %s\n", record.category.c_str(),
                     std::string(nimbra::log::levelName(record.level)).c_str(), record.line.c_str());
        std::fflush(stderr);
    }

private:
    std::mutex mutex_;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "nimbra-local-services: " << problem << "\n"
              << "usage: nimbra-local-services [--data DIR] [--config FILE] [--api-port N] [--identity-port N]\n"
              << "                             [--page-port N] [--bundle-entries FILE]\n";
    std::exit(2);
}

std::uint16_t port(std::string_view option, const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used);
        if (used == text.size() && value <= 65535) return static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
    }
    usage(std::string(option) + " needs a port number (0 picks a free one)");
}

// Whether something already listens on 127.0.0.1:`port`. The stack's own
// listeners reuse addresses, so a port in TIME_WAIT is free here too.
bool portTaken(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == EADDRINUSE;
    ::close(probe);
    return taken;
}

// The listening ports of `options` that another program holds, in words.
std::string takenPortsText(const nimbra::services::LocalServiceStackOptions& options) {
    std::string text;
    const std::pair<std::uint16_t, const char*> ports[] = {
        {options.apiPort, "--api-port"}, {options.identityPort, "--identity-port"}, {options.signInPagePort, "--page-port"}};
    for (const auto& [port, option] : ports) {
        if (port == 0 || !portTaken(port)) continue;
        text += (text.empty() ? "" : "; ");
        text += "port " + std::to_string(port) + " (" + option + ") is taken by another program";
    }
    return text;
}

// $NAME when it is an absolute path, else $HOME/fallback.
std::optional<std::filesystem::path> baseDirectory(const char* name, const char* fallback) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / fallback;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    nimbra::services::LocalServiceStackOptions options;
    options.apiPort = 47443;
    options.identityPort = 47444;
    options.signInPagePort = 47480;
    std::string bundleEntriesFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) usage(std::string(option) + " needs a value");
        const std::string value = argv[++i];
        if (option == "--data") {
            options.dataDirectory = value;
        } else if (option == "--config") {
            options.configurationFile = value;
        } else if (option == "--api-port") {
            options.apiPort = port(option, value);
        } else if (option == "--identity-port") {
            options.identityPort = port(option, value);
        } else if (option == "--page-port") {
            options.signInPagePort = port(option, value);
        } else if (option == "--bundle-entries") {
            bundleEntriesFile = value;
        } else {
            usage("unknown option " + std::string(option));
        }
    }
    if (options.dataDirectory.empty()) {
        const auto base = baseDirectory("XDG_DATA_HOME", ".local/share");
        if (!base) usage("no data folder: set XDG_DATA_HOME or HOME, or pass --data");
        options.dataDirectory = *base / "nimbra" / "local";
    }
    if (options.configurationFile.empty()) {
        const auto base = baseDirectory("XDG_CONFIG_HOME", ".config");
        if (!base) usage("no configuration folder: set XDG_CONFIG_HOME or HOME, or pass --config");
        options.configurationFile = *base / "nimbra" / "local-services.json";
    }

    nimbra::log::installSink(std::make_shared<StandardErrorSink>());

    // Before any thread starts, so only the wait below sees them.
    const nimbra::services::StopSignals stopSignals;

    try {
        nimbra::services::LocalServiceStack stack(options);
        // Written only once every service listens: its presence says the
        // stack is up.
        if (!bundleEntriesFile.empty()) {
            nimbra::services::writeFileAtomically(bundleEntriesFile, stack.bundleEntries() + "\n", 0644);
        }
        std::cout << "nimbra-local-services: API on https://localhost:" << stack.apiPort()
                  << ", identity on https://127.0.0.1:" << stack.identityPort()
                  << ", sign-in page on http://127.0.0.1:" << stack.signInPagePort() << ", authority "
                  << stack.certificateAuthorityFile().string() << std::endl;
        if (!stack.assistantConfigured()) std::cout << "nimbra-local-services: " << stack.assistantProblem() << std::endl;
        stopSignals.wait();
    } catch (const std::exception& error) {
        std::cerr << "nimbra-local-services: " << error.what() << "\n";
        // "Address already in use" names no port: say which, and how to choose.
        if (const std::string taken = takenPortsText(options); !taken.empty()) {
            std::cerr << "nimbra-local-services: " << taken
                      << "; pass other ports (0 picks a free one), or with scripts/run set NIMBRA_LOCAL_API_PORT, "
                         "NIMBRA_LOCAL_IDENTITY_PORT or NIMBRA_LOCAL_PAGE_PORT\n";
        }
        return 1;
    }
    return 0;
}

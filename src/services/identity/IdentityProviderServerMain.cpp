// The test identity provider as a program, for trying a client by hand:
//   nimbra-identity-server [--port 8444]
// Prints the CA file to trust and the connect-to mapping, then serves until
// interrupted.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "services/identity/IdentityProviderServer.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
} // namespace

int main(int argc, char** argv) {
    nimbra::services::IdentityProviderOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
        } else {
            std::cerr << "usage: nimbra-identity-server [--port N]\n";
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const auto& ca = nimbra::services::CertificateAuthority::shared();
    nimbra::services::IdentityProviderServer server(options, ca);
    std::cout << "origin " << nimbra::services::IdentityProviderServer::origin << "\n"
              << "connect-to " << server.connectTo() << "\n"
              << "ca-file " << ca.certificateFile().string() << "\n"
              << "client-id " << options.clientID << std::endl;
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

// The workspace server as a program, for running a client against it by hand.
//
//   nimbra-workspace-server --port 8443 --data workspace.sqlite --tokens tokens.json [--ca-file ca.pem]
//
// tokens.json maps bearer tokens to account ids: {"token-a": "account-a"}.
// The server presents a certificate of a test authority made for this run;
// --ca-file writes that authority's certificate where a client can trust it.
// It serves until SIGINT or SIGTERM.

#include "foundation/json/Json.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/http/StopSignals.hpp"
#include "services/workspace/WorkspaceServer.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using nimbra::services::WorkspaceServer;
using nimbra::services::WorkspaceServerOptions;

// Exits with status 2, while a failure caught in main returns 1, so a caller can tell a bad
// command line from a server that failed. std::exit does not unwind the stack, so destructors of
// the caller's locals do not run. Because it never returns, callers need no return after it.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "nimbra-workspace-server: " << problem << "\n"
              << "usage: nimbra-workspace-server --port N --data FILE --tokens FILE [--ca-file FILE]\n"
              << "                               [--lease-seconds N] [--page-size N]\n";
    std::exit(2);
}

// An unreadable path ends the program here instead of throwing, so the catch in readTokens only
// sees JSON errors. Binary mode hands the parser the bytes as they are on disk.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file that parses but holds an empty object is refused too, so the server never starts with an
// empty token map.
std::map<std::string, std::string> readTokens(const std::string& path) {
    std::map<std::string, std::string> tokens;
    try {
        const auto value = nimbra::json::parse(readFile(path));
        for (const auto& [token, account] : nimbra::json::getObject(value).members())
            tokens[token] = nimbra::json::getString(account);
    } catch (const nimbra::json::JsonError&) {
        usage(path + " is not a JSON object of token to account id");
    }
    if (tokens.empty()) usage(path + " names no token");
    return tokens;
}

// Accepts 1 to maximum and ends the program otherwise. stoul stops at the first character that is
// not a digit, so "80x" gives 80 with used at 2 of 3 characters and is refused. Text without
// digits, or a value too large for unsigned long, throws; the empty catch lets both fall through
// to the same message.
unsigned long number(std::string_view option, const std::string& text, unsigned long maximum) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used);
        if (used == text.size() && value > 0 && value <= maximum) return value;
    } catch (const std::exception&) {
    }
    usage(std::string(option) + " needs a number from 1 to " + std::to_string(maximum));
}

} // namespace

int main(int argc, char** argv) {
    WorkspaceServerOptions options;
    std::string tokensFile;
    std::string caFile;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Every option takes a value, so a last argument standing alone is refused before its name
        // is looked at. The ++i below consumes the value even if it looks like an option: "--port
        // --data" tries to read "--data" as the port. A repeated option keeps its last value.
        if (i + 1 >= argc) usage(std::string(option) + " needs a value");
        const std::string value = argv[++i];
        if (option == "--port") {
            // The limit of 65535 makes the narrowing cast lossless. Port 0 is refused by number().
            options.port = static_cast<std::uint16_t>(number(option, value, 65535));
            havePort = true;
        } else if (option == "--data") {
            options.databaseFile = value;
        } else if (option == "--tokens") {
            tokensFile = value;
        } else if (option == "--ca-file") {
            caFile = value;
        } else if (option == "--lease-seconds") {
            // At most one day. Without this option, or --page-size, the default in
            // WorkspaceServerOptions stands.
            options.leaseDuration = std::chrono::seconds(number(option, value, 86'400));
        } else if (option == "--page-size") {
            options.pageSize = number(option, value, 100);
        } else {
            usage("unknown option " + std::string(option));
        }
    }
    if (!havePort || options.databaseFile.empty() || tokensFile.empty())
        usage("--port, --data and --tokens are required");
    options.tokens = readTokens(tokensFile);

    // Before any thread starts, so only the wait below sees them.
    const nimbra::services::StopSignals stopSignals;

    try {
        const auto& authority = nimbra::services::CertificateAuthority::shared();
        if (!caFile.empty()) {
            std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
            out << authority.certificatePem();
            if (!out) usage("cannot write " + caFile);
        }
        WorkspaceServer server(options, authority);
        // std::endl flushes, so a script reading these lines through a pipe gets them before the
        // wait below blocks.
        std::cout << "endpoint " << server.endpointURL() << "\n"
                  << "ca-file " << (caFile.empty() ? authority.certificateFile().string() : caFile) << std::endl;
        stopSignals.wait();
        server.stop();
    } catch (const std::exception& error) {
        std::cerr << "nimbra-workspace-server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

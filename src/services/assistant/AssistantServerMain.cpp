// The Responses endpoint and the managed assistant service on one loopback
// port, for running a client against them by hand.
//
//   nimbra-assistant-server --port 8445 [--keys keys.json] [--tokens tokens.json]
//                           [--base-path /] [--ca-file ca.pem] [--production-pointer]
//                           [--relayed-upstream [--guidance-click TEXT] [--guidance-look TEXT]]
//
// --relayed-upstream makes "/v1/responses" the strict Responses endpoint the
// local services' relay forwards to (AssistantStreamServer.hpp,
// ResponsesForm::relayedUpstream); --guidance-click and --guidance-look give
// it the guidance replies (GuidanceReplies): a click step on that text when
// the relay's instructions teach pointer markup, a box drawing around that
// text when they teach drawing markup.
//
// keys.json maps personal keys to account ids ({"sk-...": "account-a"}),
// tokens.json access tokens to account ids; at least one of them is needed.
// Every request is checked exactly; one that passes is answered with a valid
// streamed reply built from it. The server presents a certificate of a test
// authority made for this run; --ca-file writes that authority's certificate
// where a client can trust it. It serves until SIGINT or SIGTERM, then prints
// one line per exchange: "connection N KIND STATUS [breach]", and for a
// request that passed, what it carried in parentheses ("(action=ask
// image=yes screen-text=yes pointer=v3)"; the relayed upstream's pointer is
// the markup the relay's instructions teach).

#include "foundation/json/Json.hpp"
#include "services/assistant/AssistantStreamServer.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/http/StopSignals.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace {

using nimbra::services::AssistantServerOptions;
using nimbra::services::AssistantStreamServer;

[[noreturn]] void fail(const std::string& problem) {
    std::cerr << "nimbra-assistant-server: " << problem << "\n"
              << "usage: nimbra-assistant-server --port N [--keys FILE] [--tokens FILE] [--base-path PATH]\n"
              << "                               [--ca-file FILE] [--production-pointer]\n"
              << "                               [--relayed-upstream [--guidance-click TEXT] [--guidance-look TEXT]]\n";
    std::exit(2);
}

// A JSON object of credential to account id.
std::map<std::string, std::string> accountsIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> accounts;
    try {
        const nimbra::json::Value value = nimbra::json::parse(text);
        for (const auto& [credential, account] : nimbra::json::getObject(value).members())
            accounts.emplace(credential, nimbra::json::getString(account));
    } catch (const nimbra::json::JsonError&) {
        fail(path + " is not a JSON object of credential to account id");
    }
    return accounts;
}

std::uint16_t portIn(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0 || value > 65535) fail("--port needs a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

const char* kindName(nimbra::services::AssistantExchange::Kind kind) {
    using Kind = nimbra::services::AssistantExchange::Kind;
    switch (kind) {
    case Kind::responses: return "responses";
    case Kind::managedRequest: return "request";
    case Kind::cancel: return "cancel";
    case Kind::keepAlive: return "keep-alive";
    case Kind::unknown: return "unknown";
    }
    return "unknown";
}

// What a request that passed its checks carried, in one line.
std::string factsLine(const nimbra::services::AssistantRequestFacts& facts) {
    const auto yes = [](bool value) { return value ? "yes" : "no"; };
    return "action=" + facts.action + " image=" + yes(facts.image) + " screen-text=" + yes(facts.screenText) +
           " pointer=" + facts.screenPointer.value_or("none");
}

} // namespace

int main(int argc, char** argv) {
    AssistantServerOptions options;
    std::string caFile;
    nimbra::services::GuidanceReplies guidance;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--production-pointer") {
            options.testingEnvironment = false;
            continue;
        }
        if (option == "--relayed-upstream") {
            options.responsesForm = nimbra::services::ResponsesForm::relayedUpstream;
            continue;
        }
        if (i + 1 >= argc) fail(std::string(option) + " needs a value");
        const std::string value = argv[++i];
        if (option == "--port") options.port = portIn(value);
        else if (option == "--keys") options.keys = accountsIn(value);
        else if (option == "--tokens") options.tokens = accountsIn(value);
        else if (option == "--base-path") options.managedBasePath = value;
        else if (option == "--ca-file") caFile = value;
        else if (option == "--guidance-click") guidance.clickTarget = value;
        else if (option == "--guidance-look") guidance.lookTarget = value;
        else fail("unknown option " + std::string(option));
    }
    if (options.port == 0) fail("--port is required");
    if (!guidance.clickTarget.empty() || !guidance.lookTarget.empty()) {
        if (options.responsesForm != nimbra::services::ResponsesForm::relayedUpstream)
            fail("--guidance-click and --guidance-look need --relayed-upstream");
        options.guidance = guidance;
    }
    if (options.keys.empty() && options.tokens.empty()) fail("--keys or --tokens must name a credential");

    // Before any thread starts, so only the wait below sees them.
    const nimbra::services::StopSignals stopSignals;

    try {
        const auto& authority = nimbra::services::CertificateAuthority::shared();
        if (!caFile.empty()) {
            std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
            out << authority.certificatePem();
            if (!out) fail("cannot write " + caFile);
        }
        AssistantStreamServer server(options, authority);
        std::cout << "responses " << server.responsesURL() << "\n"
                  << "managed " << server.managedBaseURL() << "\n"
                  << "ca-file " << (caFile.empty() ? authority.certificateFile().string() : caFile) << std::endl;
        stopSignals.wait();
        server.stop();
        for (const auto& exchange : server.exchanges()) {
            std::cout << "connection " << exchange.request.connectionId << " " << kindName(exchange.kind) << " "
                      << exchange.status << (exchange.breach.empty() ? "" : " " + exchange.breach);
            if (exchange.facts) std::cout << " (" << factsLine(*exchange.facts) << ")";
            std::cout << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "nimbra-assistant-server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

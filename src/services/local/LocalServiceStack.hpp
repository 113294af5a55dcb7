#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbra::services {

struct LocalServiceStackOptions {
    // The authority, the documents and the issued tokens.
    std::filesystem::path dataDirectory;
    // The upstream of the assistant service (see ManagedAssistantRelay).
    std::filesystem::path configurationFile;
    // 0 picks free ports (for tests); the program uses fixed ones, which the
    // app's bundle names.
    std::uint16_t apiPort = 0;
    std::uint16_t identityPort = 0;
    std::uint16_t signInPagePort = 0;
    // Where the services report internal failures (a store that refuses a
    // write, say), one line each; empty: standard error, which the
    // program's log receives.
    std::function<void(const std::string&)> failureLog{};
};

// The managed model and rollout profiles the app on this stack runs with, as
// the raw values of its bundle keys. By default the newest rollout with the
// interactive profile it requires; `local-services.json` may name others
// ("interactiveAssistantProfile", "nativeOptimizationProfile"), or null for
// none. Without an interactive profile the default rollout is not named
// either. A name the app does not know (ManagedProfileNames) stops the
// stack's start with a line that names the file, the key and the names it
// knows; a known combination the app refuses is passed on as written, and
// the app says the configuration is invalid.
struct LocalServiceProfiles {
    static constexpr const char* defaultInteractiveAssistantProfile = "claude-sonnet-ocr-v2";
    static constexpr const char* defaultNativeOptimizationProfile = "latency-flow-v9";

    std::optional<std::string> interactiveAssistantProfile{defaultInteractiveAssistantProfile};
    std::optional<std::string> nativeOptimizationProfile{defaultNativeOptimizationProfile};
};

// The services Nimbra needs, on this computer, for one local account: the
// identity provider (client id `clientID`; its sign-in page signs the local
// account in at once), the workspace document service over SQLite
// ("workspace.sqlite" in the data directory) and the managed assistant
// service, which forwards to the configured upstream. Every listener is on
// 127.0.0.1. The API (workspace and assistant) and the identity provider
// present a certificate of the per-user authority kept in the data
// directory; the sign-in page is plain HTTP.
//
// The stack acts for the user who runs it and no other: every service looks
// up who owns the client socket of each connection as it accepts it, and
// another user's (or one whose owner cannot be told) never counts against
// this user's connections. The identity provider and the API close it at
// once, unanswered; the sign-in page first answers 403 with a page that says
// why. So only this user's programs get tokens, and the API takes no other
// tokens; a request refused for its token loses its connection.
//
// Thread-safety: construct and destroy on one thread; the services run on
// threads of their own in between.
class LocalServiceStack {
public:
    static constexpr const char* clientID = "nimbralocal";
    static constexpr const char* accountSubject = "local";

    // Throws std::exception (a port taken, a data directory that cannot be
    // written, a profile name the app does not know) with the reason.
    explicit LocalServiceStack(LocalServiceStackOptions options);
    ~LocalServiceStack();

    LocalServiceStack(const LocalServiceStack&) = delete;
    LocalServiceStack& operator=(const LocalServiceStack&) = delete;

    std::uint16_t apiPort() const;
    std::uint16_t identityPort() const;
    std::uint16_t signInPagePort() const;
    // The authority's certificate file, for the app's trust.
    std::filesystem::path certificateAuthorityFile() const;
    // Whether the assistant has an upstream; otherwise `assistantProblem`
    // says what to write where.
    bool assistantConfigured() const;
    std::string assistantProblem() const;

    // The profiles read from the configuration file at start.
    const LocalServiceProfiles& profiles() const;

    // The "NimbraLocalServices" bundle entry and the service configuration
    // keys an app build needs to run on this stack (with the profiles), as
    // one JSON object text.
    std::string bundleEntries() const;

#if defined(NIMBRA_TESTING_SEAMS)
    // Sign-in codes issued and neither redeemed nor expired yet.
    std::size_t heldSignInCodesForTesting() const;
    // The sign-in page's connections answered, refused or closed, in all.
    std::uint64_t signInPageConnectionsFinishedForTesting() const;
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace nimbra::services

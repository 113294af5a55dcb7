/*
 * Builds one local account's services inside one process and describes them to the app. Starting a
 * stack reads the profile names from the configuration file, makes the data directory, then
 * constructs the certificate authority, the identity provider, the workspace and the assistant in
 * that order. One HTTPS listener takes requests for both the workspace and the assistant and hands
 * each to one of them, and both check tokens by asking the identity provider in memory. The
 * sign-in page asks that same provider where to send the browser. Once the ports are known, the
 * stack can write the JSON entries that point an app at them.
 */
#include "services/local/LocalServiceStack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "foundation/ManagedProfileNames.hpp"
#include "foundation/json/Json.hpp"
#include "services/assistant/ManagedAssistantRelay.hpp"
#include "services/http/CertificateAuthority.hpp"
#include "services/http/LoopbackHttpsServer.hpp"
#include "services/identity/IdentityProviderServer.hpp"
#include "services/local/SignInPageServer.hpp"
#include "services/workspace/WorkspaceServer.hpp"

namespace nimbra::services {

namespace {

// Later code calls failureLog without testing it, and calling an empty std::function throws
// std::bad_function_call, so the standard error writer goes in before anything else sees the
// options.
LocalServiceStackOptions withFailureLog(LocalServiceStackOptions options) {
    if (!options.failureLog) {
        options.failureLog = [](const std::string& line) {
            std::cerr << "nimbra-local-services: " << line << std::endl;
        };
    }
    return options;
}

// A list of profile names in words: "a, b, …, z".
template <std::size_t N>
std::string profileNamesText(const std::array<std::string_view, N>& names) {
    std::string text;
    for (const std::string_view name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// The profiles the app runs with. The default native profile comes only with
// the interactive profile it requires; another interactive profile, or none,
// has no native profile unless the file names one. A name the app does not
// know is refused here, at start: the app would only open signed out with a
// configuration it calls invalid, naming neither the file nor the key.
LocalServiceProfiles profilesFrom(const json::Object& object, const std::filesystem::path& file,
                                  const std::function<void(const std::string&)>& failureLog) {
    LocalServiceProfiles profiles;
    // Returns true when the file settled the profile, by a known name or by null, and false when
    // the default still stands. The caller needs the difference: after a null the optional is
    // empty because the file said so, not because the key was missing.
    const auto named = [&](std::string_view key, std::optional<std::string>& into, const auto& known,
                           std::string_view what) {
        const json::Value* value = object.find(key);
        // A missing key is normal and passes silently; an empty string or a value of another type
        // is reported in the last branch.
        if (value == nullptr) return false;
        if (value->isString() && !value->asString().empty()) {
            if (!ManagedProfileNames::knows(known, value->asString())) {
                throw std::runtime_error("\"" + std::string(key) + "\": \"" + value->asString() + "\" in " +
                                         file.string() + " is not a " + std::string(what) +
                                         " this Nimbra knows; it knows " + profileNamesText(known) +
                                         " (or null for none)");
            }
            into = value->asString();
        } else if (value->isNull()) {
            into.reset();
        } else {
            failureLog("\"" + std::string(key) + "\" in " + file.string() +
                       " must be a profile name or null; the default is used.");
            return false;
        }
        return true;
    };
    (void)named("interactiveAssistantProfile", profiles.interactiveAssistantProfile, ManagedProfileNames::models,
                "model profile");
    // With {"interactiveAssistantProfile": null} and no native key, the first call empties the
    // interactive profile, this one returns false, and an empty optional compares unequal to the
    // default name, so the native profile is emptied too. With neither key in the file, both
    // defaults stay.
    if (!named("nativeOptimizationProfile", profiles.nativeOptimizationProfile, ManagedProfileNames::rollouts,
               "rollout profile") &&
        profiles.interactiveAssistantProfile != LocalServiceProfiles::defaultInteractiveAssistantProfile) {
        profiles.nativeOptimizationProfile.reset();
    }
    return profiles;
}

LocalServiceProfiles readProfiles(const std::filesystem::path& file,
                                  const std::function<void(const std::string&)>& failureLog) {
    // A file that cannot be read or parsed is reported by the assistant's
    // reader of the same file; the profiles then keep their defaults.
    std::error_code error;
    // The error_code overloads report a failed lookup through `error` instead of throwing, so an
    // unreachable path gives the defaults rather than stopping the start.
    if (file.empty() || !std::filesystem::exists(file, error)) return {};
    const auto size = std::filesystem::file_size(file, error);
    // A file of 65536 bytes is still read; one byte more gives the defaults. The size is checked
    // first because the whole file is then copied into memory.
    if (error || size > 64 * 1024) return {};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const json::Value value = json::parse(text.str());
        if (!value.isObject()) return {};
        // The std::runtime_error for an unknown profile name is not a JsonError, so it passes the
        // handler below and leaves the stack's constructor.
        return profilesFrom(value.asObject(), file, failureLog);
    } catch (const json::JsonError&) {
        return {};
    }
}

} // namespace

// Members are initialized in the order they are declared, not the order of the initializer list,
// and destroyed in reverse. Each one uses those above it, so moving a declaration can hand a
// constructor an object that does not exist yet.
struct LocalServiceStack::Impl {
    explicit Impl(LocalServiceStackOptions o)
        : options(withFailureLog(std::move(o))),
          profiles(readProfiles(options.configurationFile, options.failureLog)),
          authority(prepared(options.dataDirectory)),
          identity(identityOptions(options), authority),
          upstream(readAssistantUpstream(options.configurationFile)),
          workspace(workspaceOptions(options, identity)),
          assistant(relayOptions(options, upstream, identity)),
          api(authority, options.apiPort, apiListenerOptions()),
          signInPage(
              options.signInPagePort, [this](std::string_view target) { return identity.authorizeLocation(target); },
              ::geteuid()) {
        api.keepRequests(false);
        api.setFailureLog(options.failureLog);
        // The workspace has no listener of its own, so this choice by request target is its way
        // in: what the relay does not claim goes to the workspace, unknown targets included. The
        // lambda holds `this`, which stays valid because Impl sits behind a unique_ptr and is not
        // moved.
        api.setHandler([this](const RecordedRequest& request) {
            return ManagedAssistantRelay::serves(request.target) ? assistant.answer(request)
                                                                  : workspace.answer(request);
        });
    }

    // The API acts for this user only, like the identity provider: another
    // user's connections are closed as they come, so however many there are
    // they never take this user's room, and a request without a valid token
    // loses its connection.
    static LoopbackListenerOptions apiListenerOptions() {
        LoopbackListenerOptions listener;
        listener.onlyUser = ::geteuid();
        listener.closesAfterRefusal = true;
        listener.serviceName = "api";
        return listener;
    }

    // The data directory is this user's alone.
    static const std::filesystem::path& prepared(const std::filesystem::path& directory) {
        // Runs inside the authority's initializer, so the directory exists before the authority,
        // the token file or the database needs it. An existing directory is no error, and its mode
        // is set to 0700 again at each start. The returned reference is to the path in Impl's own
        // options.
        std::filesystem::create_directories(directory);
        ::chmod(directory.c_str(), 0700);
        return directory;
    }

    static IdentityProviderOptions identityOptions(const LocalServiceStackOptions& options) {
        IdentityProviderOptions identity;
        identity.clientID = clientID;
        identity.subject = accountSubject;
        identity.email = "you@localhost";
        identity.name = "Local account";
        identity.rotateRefreshTokens = false;
        identity.codeLifetime = std::chrono::minutes(5);
        identity.port = options.identityPort;
        identity.stateFile = options.dataDirectory / "identity-tokens.json";
        identity.keepsRequests = false;
        identity.onlyUser = ::geteuid();
        identity.failureLog = options.failureLog;
        return identity;
    }

    static WorkspaceServerOptions workspaceOptions(const LocalServiceStackOptions& options,
                                                   IdentityProviderServer& identity) {
        WorkspaceServerOptions workspace;
        workspace.databaseFile = options.dataDirectory / "workspace.sqlite";
        // The lambda keeps a reference to the identity provider, which is declared before the
        // workspace and therefore outlives it. The relay's verifier below depends on the same
        // order.
        workspace.tokenVerifier = [&identity](const std::string& token) { return identity.subjectOfAccessToken(token); };
        workspace.keepsExchanges = false;
        workspace.listens = false;
        workspace.failureLog = options.failureLog;
        return workspace;
    }

    static ManagedAssistantRelayOptions relayOptions(const LocalServiceStackOptions& options,
                                                     const AssistantUpstreamSetting& upstream,
                                                     IdentityProviderServer& identity) {
        ManagedAssistantRelayOptions relay;
        relay.upstream = upstream.upstream;
        relay.configurationFile = options.configurationFile;
        relay.tokenVerifier = [&identity](const std::string& token) { return identity.subjectOfAccessToken(token); };
        return relay;
    }

    // Holds the options after withFailureLog. The initializers below must read this member, since
    // the constructor's parameter has been moved from by then.
    const LocalServiceStackOptions options;
    // Before anything listens: a profile the app does not know stops the
    // start.
    const LocalServiceProfiles profiles;
    const CertificateAuthority authority;
    IdentityProviderServer identity;
    const AssistantUpstreamSetting upstream;
    WorkspaceServer workspace;
    ManagedAssistantRelay assistant;
    // Last: their threads reach the services above.
    LoopbackHttpsServer api;
    SignInPageServer signInPage;
};

LocalServiceStack::LocalServiceStack(LocalServiceStackOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LocalServiceStack::~LocalServiceStack() {
    // The API stops first because its handler calls into the other services. They are still whole
    // objects until impl_ is destroyed after this body, when the sign-in page goes first, ahead of
    // the identity provider it calls.
    impl_->api.stop();
    impl_->identity.stop();
    impl_->workspace.stop();
}

// The ports come from the running servers, not from the options, where 0 only asks for a free one.
std::uint16_t LocalServiceStack::apiPort() const { return impl_->api.port(); }
std::uint16_t LocalServiceStack::identityPort() const { return impl_->identity.port(); }
std::uint16_t LocalServiceStack::signInPagePort() const { return impl_->signInPage.port(); }

std::filesystem::path LocalServiceStack::certificateAuthorityFile() const {
    return impl_->authority.certificateFile();
}

const LocalServiceProfiles& LocalServiceStack::profiles() const { return impl_->profiles; }

bool LocalServiceStack::assistantConfigured() const { return impl_->upstream.upstream.has_value(); }

std::string LocalServiceStack::assistantProblem() const {
    // A problem found while reading the configuration comes before the general help, which is for
    // a file that yielded no upstream and no problem. An empty result means there is nothing to
    // report.
    if (!impl_->upstream.problem.empty()) return impl_->upstream.problem;
    if (!impl_->upstream.upstream) return assistantConfigurationHelp(impl_->options.configurationFile);
    return {};
}

#if defined(NIMBRA_TESTING_SEAMS)
std::size_t LocalServiceStack::heldSignInCodesForTesting() const {
    return impl_->identity.outstandingCodesForTesting();
}

std::uint64_t LocalServiceStack::signInPageConnectionsFinishedForTesting() const {
    return impl_->signInPage.connectionsFinishedForTesting();
}
#endif

std::string LocalServiceStack::bundleEntries() const {
    json::Array connectTo;
    connectTo.push_back(json::Value("localhost:443:127.0.0.1:" + std::to_string(apiPort())));
    connectTo.push_back(json::Value("127.0.0.1:443:127.0.0.1:" + std::to_string(identityPort())));
    json::Object local;
    local.add("certificateAuthorityFile", certificateAuthorityFile().string())
        .add("connectTo", std::move(connectTo))
        .add("authorizePage", impl_->signInPage.authorizeURL());
    json::Object entries;
    entries.add("NimbraCognitoDomain", "https://127.0.0.1")
        .add("NimbraCognitoClientID", clientID)
        .add("NimbraOAuthCallbackURL", "nimbra://auth/callback")
        .add("NimbraAPIBaseURL", "https://localhost/")
        .add("NimbraLocalServices", std::move(local));
    // An empty profile leaves its key out altogether instead of writing null or an empty string.
    if (const auto& interactive = impl_->profiles.interactiveAssistantProfile) {
        entries.add("NimbraInteractiveAssistantProfile", *interactive);
    }
    if (const auto& native = impl_->profiles.nativeOptimizationProfile) {
        entries.add("NimbraNativeOptimizationProfile", *native);
    }
    return json::write(json::Value(std::move(entries)));
}

} // namespace nimbra::services

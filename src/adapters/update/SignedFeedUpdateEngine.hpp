#pragma once

// The update engine: one user-initiated cycle fetches the signed feed over
// HTTPS, checks its detached Ed25519 signature before reading it, picks the
// newest eligible item, asks the owner (delegate) and the user (driver),
// downloads the archive into a private temporary directory, checks the
// archive's Ed25519 signature over the exact bytes, unpacks it into a new
// version directory (at most the feed's declared unpacked size, else ten
// times the archive's), checks that its program answers `--version` as the
// offered version, and — when the owner allows the install — points
// `current` at it and records the command that starts the new version once
// the application has quit. Each cycle first removes what earlier cycles
// that never ended left behind (UpdateLeftovers.hpp).
//
//     auto engine = SignedFeedUpdateEngine::make(main, actors, settings, delegate, driver);
//     engine->start();
//     engine->checkForUpdates();
//     …  after the quit drain: if (auto command = engine->relaunchCommand()) run it.
//
// Transfers: https only, redirects refused, status 200 only; the feed and its
// signature at most 1 MiB and 15 seconds; the archive exactly its declared
// length. Any refusal removes the temporary files and the unpacked
// directory, and leaves `current` as it was.
//
// Ownership: hold it by shared_ptr; a running cycle holds it. The delegate
// is held weakly.
//
// Thread-safety: main executor only; transfers run on the actors' executor
// and report back to the main executor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "adapters/update/UpdateEngineTypes.hpp"
#include "adapters/update/UpdateFeedPeek.hpp"
#include "adapters/update/UpdateInstallation.hpp"
#include "foundation/URL.hpp"
#include "foundation/async/CancellationToken.hpp"


namespace nimbra {

struct SignedFeedUpdateSettings {
    // None: nothing to check (every cycle ends with a feed error).
    std::optional<URL> feedURL;
    // The 32 raw bytes of the signing key.
    std::vector<std::uint8_t> publicKey;
    std::uint64_t installedBuild = 0;
    // None: a build not installed in the versioned layout; it never installs.
    std::optional<UpdateInstallation> installation;
    // Where the private download directory is made.
    std::filesystem::path temporaryParent = std::filesystem::temp_directory_path();
    // The feed's and its signature's transfers (time limit 15 seconds; in
    // tests also the trust of the test authority and where the host is).
    UpdateFeedPeekOptions transfer{};
    std::chrono::milliseconds downloadTimeLimit{30 * 60'000};
    // How long the new version's program may take to answer `--version`.
    std::chrono::milliseconds programCheckTimeLimit{20'000};
    // Asks the application to quit once the new version is in place.
    std::function<void()> requestQuit{};
};

class SignedFeedUpdateEngine final : public UpdateEngine,
                                     public std::enable_shared_from_this<SignedFeedUpdateEngine> {
public:
    static constexpr std::size_t maximumFeedBytes = 1'048'576;
    static constexpr std::size_t maximumSignatureBytes = 1'024;

    static std::shared_ptr<SignedFeedUpdateEngine> make(boost::asio::any_io_executor main,
                                                        boost::asio::any_io_executor actors,
                                                        SignedFeedUpdateSettings settings,
                                                        std::weak_ptr<UpdateEngineDelegate> delegate,
                                                        std::shared_ptr<UpdateEngineUserDriver> driver);
    SignedFeedUpdateEngine(boost::asio::any_io_executor main, std::shared_ptr<http::CurlEngine> curl,
                           SignedFeedUpdateSettings settings, std::weak_ptr<UpdateEngineDelegate> delegate,
                           std::shared_ptr<UpdateEngineUserDriver> driver);
    ~SignedFeedUpdateEngine() override;

    void start() override;
    void checkForUpdates() override;
    void cancel() override;

    // The program to start after the application quit; set once a new
    // version is current.
    const std::optional<std::vector<std::string>>& relaunchCommand() const { return relaunchCommand_; }
    bool cycleRunning() const { return running_; }

private:
    struct Cycle;
    boost::asio::awaitable<void> runCycle(std::shared_ptr<Cycle> cycle);
    boost::asio::awaitable<std::optional<std::string>> fetchSmall(const std::string& url, std::size_t maximum,
                                                                  CancellationToken token);
    boost::asio::awaitable<bool> download(const UpdateFeedItem& item, const std::filesystem::path& file,
                                          CancellationToken token);
    boost::asio::awaitable<std::optional<std::string>> checkProgram(const std::filesystem::path& program,
                                                                    const UpdateFeedItem& item,
                                                                    CancellationToken token);
    boost::asio::awaitable<UpdateChoice> ask(std::function<void(UpdateReply)> question);
    void finish(const std::optional<UpdateCycleError>& error);

    boost::asio::any_io_executor main_;
    std::shared_ptr<http::CurlEngine> curl_;
    SignedFeedUpdateSettings settings_;
    std::weak_ptr<UpdateEngineDelegate> delegate_;
    std::shared_ptr<UpdateEngineUserDriver> driver_;
    bool started_ = false;
    bool running_ = false;
    CancellationToken cancellation_;
    std::optional<std::vector<std::string>> relaunchCommand_;
};

} // namespace nimbra

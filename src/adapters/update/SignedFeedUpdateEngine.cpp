/*
 * Runs one update check at a time as a coroutine on the main executor. The feed and its detached
 * signature are fetched and checked first, then an item is picked and offered, its archive is
 * downloaded, checked and unpacked beside the installed version, and the new program is tried
 * before it becomes current. Delegate, driver and the cycle meet in runCycle, whose exits report
 * through finish(). A cancellation token made for each check links cancel() to the waits, and a
 * scope object cleans up what an unfinished cycle unpacked.
 */
#include "adapters/update/SignedFeedUpdateEngine.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "adapters/http/CurlEngine.hpp"
#include "adapters/http/CurlExchange.hpp"
#include "adapters/update/UpdateArchive.hpp"
#include "adapters/update/UpdateFeedPeek.hpp"
#include "adapters/update/UpdateFeedReader.hpp"
#include "adapters/update/UpdateLeftovers.hpp"
#include "adapters/update/UpdateProgramCheck.hpp"
#include "adapters/update/UpdateSignature.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra {

namespace {

constexpr log::Logger updateLog("com.tolvane.Nimbra", "SoftwareUpdate");

// No update unpacks to more than this, whatever its feed says.
constexpr std::uint64_t maximumUnpackedBytes = 8ULL << 30;
// Without a declared size, an archive may unpack to this many times its own
// length: ordinary programs and data compress far less, a bomb far more.
constexpr std::uint64_t unpackedBytesPerArchiveByte = 10;

// The signed feed's declared unpacked size when it gives one, else a small
// multiple of the archive's length; never above the ceiling.
std::uint64_t unpackedLimit(const UpdateFeedItem& item) {
    // A declared size that does not parse is treated like a missing one and falls through to the
    // multiple below.
    if (const auto declared = item.properties.find("enclosure@nimbra:unpackedLength");
        declared != item.properties.end()) {
        if (const std::optional<std::uint64_t> bytes = parseFeedBuildNumber(declared->second)) {
            return std::min(*bytes, maximumUnpackedBytes);
        }
    }
    // Dividing the ceiling instead of multiplying the length keeps the product from overflowing.
    // An archive of 50,000,000 bytes may unpack to 500,000,000; one above 858,993,459 bytes gets
    // the 8 GiB ceiling.
    if (item.contentLength > maximumUnpackedBytes / unpackedBytesPerArchiveByte) return maximumUnpackedBytes;
    return item.contentLength * unpackedBytesPerArchiveByte;
}

// Gives nothing when the header is absent or empty, which the caller accepts. A malformed or
// oversized value becomes UINT64_MAX instead, so that it fails the comparison with the expected
// length rather than passing as absent.
std::optional<std::uint64_t> declaredDownloadLength(const http::CurlHead& head) {
    const std::optional<std::string> value = head.header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : *value) {
        // The bound is tested before the multiplication, so length * 10 + 9 still fits in 64 bits.
        // "120" goes 1, 12, 120; "12a" stops at the letter.
        if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

// Removes what one cycle left behind, whatever path it ended on.
struct CycleLeftovers {
    // Not touched by the destructor body below; it ends through its own destructor.
    std::optional<UpdateDownloadFolder> temporary;
    // Set only between a finished extraction and a successful switch. While it is set, the end of
    // the cycle deletes that version directory.
    std::optional<std::filesystem::path> extracted;
    ~CycleLeftovers() {
        std::error_code ignored;
        if (extracted) std::filesystem::remove_all(*extracted, ignored);
    }
};

UpdateCycleError updateCycleError(UpdateCycleError::Code code, std::string text) { return {code, std::move(text)}; }

} // namespace

// What one run keeps for itself: a copy of the token made for it in checkForUpdates().
struct SignedFeedUpdateEngine::Cycle {
    CancellationToken token;
};

std::shared_ptr<SignedFeedUpdateEngine> SignedFeedUpdateEngine::make(boost::asio::any_io_executor main,
                                                                     boost::asio::any_io_executor actors,
                                                                     SignedFeedUpdateSettings settings,
                                                                     std::weak_ptr<UpdateEngineDelegate> delegate,
                                                                     std::shared_ptr<UpdateEngineUserDriver> driver) {
    // The engine has to be owned by a shared_ptr, because checkForUpdates() and runCycle() call
    // shared_from_this(). Only the curl engine gets the actors' executor; the cycle itself runs on
    // main.
    return std::make_shared<SignedFeedUpdateEngine>(std::move(main), http::CurlEngine::make(std::move(actors)),
                                                    std::move(settings), std::move(delegate), std::move(driver));
}

SignedFeedUpdateEngine::SignedFeedUpdateEngine(boost::asio::any_io_executor main, std::shared_ptr<http::CurlEngine> curl,
                                               SignedFeedUpdateSettings settings,
                                               std::weak_ptr<UpdateEngineDelegate> delegate,
                                               std::shared_ptr<UpdateEngineUserDriver> driver)
    : main_(std::move(main)), curl_(std::move(curl)), settings_(std::move(settings)), delegate_(std::move(delegate)),
      driver_(std::move(driver)) {}

// A running cycle holds a shared_ptr to the engine, so dropping the last outside reference does
// not end it; cancel() is the way to do that.
SignedFeedUpdateEngine::~SignedFeedUpdateEngine() { cancellation_.cancel(); }

// Starts no check by itself. Until this is called, checkForUpdates() returns without telling the
// delegate.
void SignedFeedUpdateEngine::start() { started_ = true; }

void SignedFeedUpdateEngine::checkForUpdates() {
    // A call during a running cycle is dropped, not queued. The flag is set here rather than in
    // the coroutine, so two calls in a row start one cycle even if the first has not begun to run.
    if (!started_ || running_) return;
    running_ = true;
    // A token cancelled during an earlier cycle would end this one at once, so each check gets a
    // fresh one.
    cancellation_ = CancellationToken();
    auto cycle = std::make_shared<Cycle>(Cycle{cancellation_});
    // The running cycle owns the engine from its first step on.
    auto run = [self = shared_from_this(), cycle = std::move(cycle)]() { return self->runCycle(cycle); };
    // With detached, an exception that left runCycle would go unnoticed and running_ would stay
    // true. That is why runCycle catches exceptions itself and ends in finish().
    boost::asio::co_spawn(main_, std::move(run), boost::asio::detached);
}

// Only marks the token; the cycle reports the cancellation when it next looks at it or when a wait
// ends. Without a running cycle this has no effect on the next check, which replaces the token.
void SignedFeedUpdateEngine::cancel() { cancellation_.cancel(); }

void SignedFeedUpdateEngine::finish(const std::optional<UpdateCycleError>& error) {
    // Cleared before the delegate is told, so the delegate may start another check from within the
    // callback. No error means either that the update was installed or that the user declined the
    // offer.
    running_ = false;
    if (const auto delegate = delegate_.lock()) delegate->didFinishUpdateCycle(error);
}

// Turns a callback question into something the cycle can await. The question receives a reply
// function that may be kept and called later; the wait also takes the token, so a cancel can reach
// it while the question is open.
boost::asio::awaitable<UpdateChoice> SignedFeedUpdateEngine::ask(std::function<void(UpdateReply)> question) {
    OneShot<UpdateChoice> shot;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    question([shot, answered](UpdateChoice choice) {
        // The reply is one-shot: a second answer is ignored.
        if (!answered->exchange(true)) shot.resume(choice);
    });
    co_return co_await shot.wait(cancellation_);
}

// An empty result means the document could not be had; runCycle then reports a feed error unless
// the token was cancelled.
boost::asio::awaitable<std::optional<std::string>> SignedFeedUpdateEngine::fetchSmall(const std::string& url,
                                                                                      std::size_t maximum,
                                                                                      CancellationToken token) {
    return fetchUpdateDocument(curl_, url, maximum, settings_.transfer, std::move(token));
}

// Streams the archive into a new file and returns true only if exactly item.contentLength bytes
// arrived and were synced. item.download must be set. The content is not judged here; runCycle
// checks the signature afterwards.
boost::asio::awaitable<bool> SignedFeedUpdateEngine::download(const UpdateFeedItem& item,
                                                             const std::filesystem::path& file,
                                                             CancellationToken token) {
    // Shared by this coroutine and the chunk callback, so the descriptor stays open until both
    // have let go of it.
    struct Sink {
        int fd = -1;
        std::uint64_t received = 0;
        bool failed = false;
        ~Sink() {
            if (fd >= 0) ::close(fd);
        }
    };
    auto sink = std::make_shared<Sink>();
    // O_EXCL makes the call fail if the name already exists, O_NOFOLLOW refuses a symbolic link
    // there, and O_CLOEXEC keeps the descriptor out of programs this process executes.
    sink->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sink->fd < 0) co_return false;
    http::CurlRequest request;
    request.url = item.download->string();
    request.timeout = settings_.downloadTimeLimit;
    request.connectTimeout = settings_.transfer.timeLimit;
    request.stallLimit = std::chrono::seconds(60);
    request.freshConnection = true;
#if defined(NIMBRA_TESTING_SEAMS)
    request.testingSeam = settings_.transfer.testingSeam;
    request.connectTo = settings_.transfer.connectTo;
#endif
    const std::uint64_t expected = item.contentLength;
    http::CurlStreamConsumer consumer;
    consumer.onHead = [expected](const http::CurlHead& head) {
        const std::optional<std::uint64_t> length = declaredDownloadLength(head);
        // A missing length is accepted because onChunk counts the bytes anyway. With 5000
        // expected, a declared 4999 is refused before any of the body is written.
        return head.status == 200 && (!length || *length == expected);
    };
    consumer.onChunk = [sink, expected](std::string_view chunk) {
        // received never exceeds expected, so the subtraction cannot wrap. With 1000 expected and
        // 900 received, a chunk of 100 passes and one of 101 is refused.
        if (chunk.size() > expected - sink->received) return false;
        // write() may take only part of the data, so the rest is offered again. The chunk counts
        // as received only once all of it is written.
        for (std::size_t offset = 0; offset < chunk.size();) {
            const ssize_t written = ::write(sink->fd, chunk.data() + offset, chunk.size() - offset);
            if (written <= 0) {
                sink->failed = true;
                return false;
            }
            offset += static_cast<std::size_t>(written);
        }
        sink->received += chunk.size();
        return true;
    };
    const http::CurlOutcome outcome =
        co_await http::performStreamingExchange(curl_, std::move(request), std::move(consumer), std::move(token));
    // The byte count catches a reply that ends early, such as 900 of 1000 bytes. fsync comes last,
    // runs only if the other tests hold, and can still report a write error that surfaced late.
    co_return outcome.kind == http::CurlOutcomeKind::reply && outcome.head.status == 200 && !sink->failed &&
        sink->received == expected && ::fsync(sink->fd) == 0;
}

// Returns nothing when the program is accepted, otherwise the reason for the refusal.
boost::asio::awaitable<std::optional<std::string>> SignedFeedUpdateEngine::checkProgram(
    const std::filesystem::path& program, const UpdateFeedItem& item, CancellationToken token) {
    // The check waits for a program to answer: never on this executor.
    OneShot<std::optional<std::string>> shot;
    // The thread is detached and may outlive this coroutine after a cancel, so it works on its own
    // copies of the path and the item, not on the caller's references.
    std::thread([shot, program, item, limit = settings_.programCheckTimeLimit]() mutable {
        shot.resume(checkUpdateProgram(program, item, limit));
    }).detach();
    co_return co_await shot.wait(std::move(token));
}

// Each step either goes on or ends the cycle through finish(). The delegate hears of the end
// before the leftovers are removed, because locals are destroyed only after the co_return
// expression has run.
boost::asio::awaitable<void> SignedFeedUpdateEngine::runCycle(std::shared_ptr<Cycle> cycle) {
    const std::shared_ptr<SignedFeedUpdateEngine> self = shared_from_this();
    const CancellationToken token = cycle->token;
    CycleLeftovers leftovers;
    const auto cancelled = updateCycleError(UpdateCycleError::Code::cancelled, "The update was cancelled.");
    // The driver may keep the cancel callback longer than the cycle lasts; a weak pointer stops it
    // from keeping the engine alive.
    std::weak_ptr<SignedFeedUpdateEngine> weak = self;
    const auto cancelCycle = [weak] {
        if (const auto engine = weak.lock()) engine->cancel();
    };
    try {
        // The owner decides whether a check may run at all.
        {
            // The owner refuses by throwing, which lands in the last catch, so a plain return
            // means go on. The block ends the strong reference before the first co_await.
            const auto delegate = delegate_.lock();
            if (!delegate) co_return finish(cancelled);
            delegate->mayPerformUpdateCheck();
        }
        // What a cycle that never ended left behind goes first.
        {
            // Has to run before this cycle creates its own download folder and version directory.
            const UpdateLeftovers removed = removeUpdateLeftovers(settings_.temporaryParent, settings_.installation);
            if (!removed.downloads.empty() || !removed.versions.empty()) {
                updateLog.notice("update_leftovers_removed",
                                 {{"downloads", removed.downloads.size()}, {"versions", removed.versions.size()}});
            }
        }
        driver_->showUserInitiatedUpdateCheck(cancelCycle);

        // The feed and its detached signature; nothing is read before the check.
        if (!settings_.feedURL) {
            co_return finish(updateCycleError(UpdateCycleError::Code::feed, "No update feed is configured."));
        }
        const std::string feedURL = settings_.feedURL->string();
        const std::optional<std::string> feed = co_await fetchSmall(feedURL, maximumFeedBytes, token);
        // Tested before the result, so that a cancelled fetch is reported as cancelled and not as
        // a feed that could not be loaded.
        if (token.isCancelled()) co_return finish(cancelled);
        std::optional<std::string> signature;
        if (feed) signature = co_await fetchSmall(feedURL + ".sig", maximumSignatureBytes, token);
        if (token.isCancelled()) co_return finish(cancelled);
        if (!feed || !signature) {
            co_return finish(updateCycleError(UpdateCycleError::Code::feed, "The update feed could not be loaded."));
        }
        // Covers the feed bytes exactly as received. The length and archive signature used further
        // down come from these same bytes, so parsing must stay after this check.
        if (!verifyUpdateSignature(settings_.publicKey, *feed, *signature)) {
            co_return finish(updateCycleError(UpdateCycleError::Code::verification, "The update feed is not signed."));
        }
        std::optional<std::vector<UpdateFeedItem>> items = readUpdateFeed(*feed, settings_.installedBuild);
        if (!items) co_return finish(updateCycleError(UpdateCycleError::Code::feed, "The update feed could not be read."));

        // The newest item without a channel that is newer than this build.
        std::optional<UpdateFeedItem> chosen;
        std::uint64_t chosenBuild = 0;
        for (UpdateFeedItem& item : *items) {
            // Set before the item is copied into chosen, so the copy carries the mark.
            item.feedSignatureVerified = true;
            const std::optional<std::uint64_t> build = parseFeedBuildNumber(item.versionText);
            // With build 120 installed and items 118, 125, 130 (with a channel) and 127, the
            // result is 127. A version that is not a number is skipped, and of two equal builds
            // the first stays.
            if (item.channel || !build || *build <= settings_.installedBuild) continue;
            if (!chosen || *build > chosenBuild) {
                chosen = item;
                chosenBuild = *build;
            }
        }
        if (!chosen) {
            // The cycle does not wait for this notice to be dismissed, hence the empty callback.
            driver_->showUpdateNotFound([] {});
            co_return finish(updateCycleError(UpdateCycleError::Code::noUpdate, "No update is available."));
        }
        {
            const auto delegate = delegate_.lock();
            if (!delegate) co_return finish(cancelled);
            delegate->shouldProceedWithUpdate(*chosen);
        }

        // The user's choice.
        const UpdateFeedItem item = *chosen;
        const UpdateUserState state{};
        // The references stay valid during the wait because item and state live in the coroutine
        // frame.
        std::function<void(UpdateReply)> offer = [this, &item, &state](UpdateReply reply) {
            driver_->showUpdateFound(item, state, std::move(reply));
        };
        const UpdateChoice choice = co_await ask(std::move(offer));
        // Declining the offer is a normal end without an error, unlike declining the later install
        // question, which is reported as cancelled.
        if (choice != UpdateChoice::install) co_return finish(std::nullopt);
        // Tested after the choice, so a copy that cannot install the update still shows the user
        // that it exists.
        if (!settings_.installation || item.archiveSignature.empty()) {
            co_return finish(updateCycleError(UpdateCycleError::Code::installation, "This copy of Nimbra cannot update itself."));
        }
        const UpdateInstallation installation = *settings_.installation;

        // Downloaded into a directory only this user can enter.
        leftovers.temporary = UpdateDownloadFolder::make(settings_.temporaryParent);
        if (!leftovers.temporary) {
            co_return finish(updateCycleError(UpdateCycleError::Code::download, "No temporary directory."));
        }
        const std::filesystem::path archive = leftovers.temporary->path() / "update.zip";
        driver_->showDownloadInitiated(cancelCycle);
        driver_->showDownloadExpectedContentLength(item.contentLength);
        const bool downloaded = co_await download(item, archive, token);
        if (token.isCancelled()) co_return finish(cancelled);
        if (!downloaded) co_return finish(updateCycleError(UpdateCycleError::Code::download, "The update could not be downloaded."));
        // download() reports no progress of its own, so the whole length is announced in one step.
        driver_->showDownloadDidReceiveData(item.contentLength);

        // The exact bytes are checked before the archive is opened.
        if (!verifyUpdateFileSignature(settings_.publicKey, archive, item.contentLength, item.archiveSignature)) {
            co_return finish(updateCycleError(UpdateCycleError::Code::verification, "The update did not pass verification."));
        }
        driver_->showDownloadDidStartExtractingUpdate();
        const std::string versionName =
            installation.freshVersionName(item.displayVersion.value_or(item.versionText), item.versionText);
        // The new version gets its own directory under the installation root and is not current
        // until switchCurrentVersion() below.
        const std::filesystem::path unpacked = installation.root / versionName;
        try {
            extractUpdateArchive(archive, unpacked, {.maximumTotalBytes = unpackedLimit(item)});
        } catch (const UpdateArchiveError& error) {
            co_return finish(updateCycleError(UpdateCycleError::Code::installation, error.description()));
        }
        // From here on, any exit before the reset below deletes the unpacked version.
        leftovers.extracted = unpacked;
        driver_->showExtractionProgress(1.0);

        // A version whose program does not start as the offered one is never
        // made current: the installed one stays.
        const std::optional<std::string> refusal = co_await checkProgram(unpacked / "nimbra", item, token);
        if (token.isCancelled()) co_return finish(cancelled);
        if (refusal) {
            updateLog.error("update_program_refused", {{"build", item.versionText}, {"reason", *refusal}});
            co_return finish(updateCycleError(
                UpdateCycleError::Code::installation,
                "The new version of Nimbra did not start. The installed version was kept."));
        }

        // The owner authorizes and hands over, or refuses.
        std::function<void(UpdateReply)> ready = [this](UpdateReply reply) {
            driver_->showReadyToInstallAndRelaunch(std::move(reply));
        };
        const UpdateChoice install = co_await ask(std::move(ready));
        if (install != UpdateChoice::install) co_return finish(cancelled);
        {
            const auto delegate = delegate_.lock();
            if (!delegate) co_return finish(cancelled);
            // The owner's last chance to refuse, by throwing, while the current version is still
            // unchanged.
            delegate->willInstallUpdate(item);
        }
        // Nothing below suspends or looks at the token again, so a cancel no longer stops the
        // switch.
        driver_->showInstallingUpdate();
        try {
            installation.switchCurrentVersion(versionName);
        } catch (const std::exception&) {
            co_return finish(updateCycleError(UpdateCycleError::Code::installation, "The new version could not be made current."));
        }
        // Must follow the successful switch: otherwise the cleanup would delete the version that
        // has just become current. If the switch fails, the path is still set and the directory
        // goes.
        leftovers.extracted.reset();
        // Stored before finish() and requestQuit(), so the command is in place when either of them
        // runs.
        relaunchCommand_ = std::vector<std::string>{installation.program().string()};
        finish(std::nullopt);
        if (settings_.requestQuit) settings_.requestQuit();
    } catch (const CancellationError&) {
        // Reached when a wait is ended by the cancel; the delegate gets the same error as from the
        // token checks between steps.
        finish(cancelled);
    } catch (const std::exception& error) {
        // A refusal of the owner (mayPerformUpdateCheck, shouldProceed, willInstall).
        finish(updateCycleError(UpdateCycleError::Code::cancelled, error.what()));
    }
}

} // namespace nimbra

#pragma once

// The words the update engine and its owner speak: a feed item as the
// engine offers it, the user's choice on a found update, the stage of that
// update, and the two roles the owner plays for the engine (its delegate,
// which decides, and its user driver, which shows and asks).
//
//     engine->check();            // → delegate.mayCheck(), driver.showUpdateFound(item, state, reply) …
//
// Thread-safety: every callback runs on the owner's main executor.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "foundation/URL.hpp"

namespace nimbra {

// One `item` of the signed feed.
struct UpdateFeedItem {
    // The build number as the feed writes it.
    std::string versionText;
    // The version shown to people; none when the feed has none.
    std::optional<std::string> displayVersion;
    std::optional<URL> download;
    std::uint64_t contentLength = 0;
    // The archive's detached Ed25519 signature, base64.
    std::string archiveSignature;
    // Every attribute of the enclosure and element of the item, as written.
    std::map<std::string, std::string> properties;
    std::optional<std::string> channel;
    // The feed's signature was checked before the item was read.
    bool feedSignatureVerified = false;
    std::string installationType = "application";
    bool deltaUpdate = false;
    bool informationOnly = false;
    bool minimumSystemSatisfied = true;
    bool minimumUpdatableSatisfied = true;

    bool operator==(const UpdateFeedItem&) const = default;
};

// The user's answer on a found update.
enum class UpdateChoice { skip = 0, install = 1, dismiss = 2 };
// How far a found update already got: `installing` is one that was
// downloaded and prepared before and is being resumed.
enum class UpdateUserStage { notDownloaded = 0, downloaded = 1, installing = 2 };

struct UpdateUserState {
    UpdateUserStage stage = UpdateUserStage::notDownloaded;
    bool userInitiated = true;
    bool operator==(const UpdateUserState&) const = default;
};

// The engine's one-shot answer callback.
using UpdateReply = std::function<void(UpdateChoice)>;

// The engine's failure at the end of a cycle; `noUpdate` is the quiet one.
struct UpdateCycleError {
    enum class Code { noUpdate = 1001, feed = 2001, download = 2002, verification = 2003, installation = 2004, cancelled = 2005 };
    Code code;
    std::string text;
    bool operator==(const UpdateCycleError&) const = default;
};

// What the engine asks its owner before it acts. Each question may throw to
// refuse; the thrown error goes back as the step's failure.
class UpdateEngineDelegate {
public:
    virtual ~UpdateEngineDelegate() = default;
    virtual void mayPerformUpdateCheck() = 0;
    virtual void shouldProceedWithUpdate(const UpdateFeedItem& item) = 0;
    virtual void willInstallUpdate(const UpdateFeedItem& item) = 0;
    virtual void didFinishUpdateCycle(const std::optional<UpdateCycleError>& error) = 0;
};

// What the engine shows and asks the user.
class UpdateEngineUserDriver {
public:
    virtual ~UpdateEngineUserDriver() = default;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateFound(const UpdateFeedItem& item, const UpdateUserState& state, UpdateReply reply) = 0;
    virtual void showUpdateNotFound(std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const std::string& text, std::function<void()> acknowledgement) = 0;
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showDownloadExpectedContentLength(std::uint64_t length) = 0;
    virtual void showDownloadDidReceiveData(std::uint64_t length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionProgress(double progress) = 0;
    virtual void showReadyToInstallAndRelaunch(UpdateReply reply) = 0;
    virtual void showInstallingUpdate() = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) = 0;
    virtual void dismissUpdateInstallation() = 0;
};

} // namespace nimbra

namespace nimbra {

// The updater the owner drives: started once, then asked to check as the
// user's own check. `cancel` ends a cycle in flight (a fetch, a download)
// as a cancelled cycle.
class UpdateEngine {
public:
    virtual ~UpdateEngine() = default;
    virtual void start() = 0;
    virtual void checkForUpdates() = 0;
    virtual void cancel() = 0;
};

} // namespace nimbra

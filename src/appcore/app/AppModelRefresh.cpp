// Keeping an open cloud workspace current (the refresh when the application
// becomes active) and bringing a failed one back (the user's retry).

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "appcore/app/AppModel.hpp"

#include <chrono>
#include <exception>

#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"

namespace nimbra {

namespace {

constexpr std::chrono::seconds cloudRefreshInterval{20};

} // namespace

void AppModel::retryCloudWorkspace() {
    if (!cloudAccount_ || cloudWorkspaceChanging_.get()) return;
    // A transition held before is not cancelled; only its handle moves on.
    startCloudTransition(false);
}

boost::asio::awaitable<void> AppModel::refreshCloudWorkspace() {
    auto self = shared_from_this();
    // 1.
    if (!cloudSubject_ || !storageReady_.get() || cloudWorkspaceChanging_.get() || cloudRefreshInProgress_ ||
        terminationInProgress_) {
        co_return;
    }
    // 2. The incremental rollout refreshes at most every 20 seconds.
    const bool incremental = appmodel::rolloutUses(cloudConfiguration_, &ManagedOptimizationSwitches::usesIncrementalHistory);
    if (incremental && lastCloudRefreshAt_ && clock_->continuousTime() - *lastCloudRefreshAt_ < cloudRefreshInterval) {
        co_return;
    }
    // 3. Every exit from here runs the closing step.
    cloudRefreshInProgress_ = true;
    const UUID epoch = cloudEpoch_;
    // The steps report their own failures; anything else that escapes still
    // ends in the closing step, or no refresh would ever run again.
    try {
        co_await refreshCurrentWorkspace(epoch);
    } catch (...) {
    }
    // 8. Closing step.
    cloudRefreshInProgress_ = false;
    if (incremental) lastCloudRefreshAt_ = clock_->continuousTime();
}

boost::asio::awaitable<void> AppModel::refreshCurrentWorkspace(UUID epoch) {
    auto self = shared_from_this();
    // 4., 5.
    co_await refreshHistory(false);
    if (cloudEpoch_ == epoch) {
        // 6.
        co_await refreshAssistantHistory();
        const std::shared_ptr<ModeLibraryModel> modes = modeLibrary_.get();
        co_await modes->refreshIfClean();
        // 7. Unsaved edits are never overwritten by the stored document.
        const std::shared_ptr<CloudAccountPreferencesModel> preferences = cloudPreferences_;
        if (preferences && !preferences->hasPendingChanges()) {
            std::exception_ptr failure;
            try {
                const ApplicationWorkLease lease = workGate_->admitRoot(ApplicationActivity::storageMutation);
                try {
                    co_await preferences->load(lease);
                } catch (...) {
                    failure = std::current_exception();
                }
                workGate_->finish(lease);
            } catch (...) {
                failure = std::current_exception();
            }
            if (cloudEpoch_ == epoch) {
                if (failure) {
                    cloudWorkspaceNotice_.set(appmodel::userText(failure));
                } else {
                    applyCloudPreferences(preferences->value());
                }
            }
        }
    }
}

} // namespace nimbra

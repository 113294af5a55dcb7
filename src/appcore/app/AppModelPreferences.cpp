// The account-synced preferences as the settings pages see them: four
// published mirrors, the edit rule that turns an edit into a candidate
// document and writes it while a workspace is open, and the application of a
// loaded document.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"

namespace nimbra {

CloudAccountPreferences AppModel::currentProductPreferences() const {
    CloudAccountPreferences document;
    document.version = CloudAccountPreferences::currentVersion;
    // Only the stored opacity is brought into range here.
    const double opacity = storedOverlayBackgroundOpacity_.get();
    if (!std::isfinite(opacity)) {
        document.backgroundOpacity = 0.65;
    } else if (opacity <= CloudAccountPreferences::minimumBackgroundOpacity) {
        document.backgroundOpacity = CloudAccountPreferences::minimumBackgroundOpacity;
    } else if (opacity > CloudAccountPreferences::maximumBackgroundOpacity) {
        document.backgroundOpacity = CloudAccountPreferences::maximumBackgroundOpacity;
    } else {
        document.backgroundOpacity = opacity;
    }
    document.showOverlayOnStart = storedShowOverlayOnStart_.get();
    document.cloudNotesEnabled = storedCloudNotesEnabled_.get();
    document.notesContextEnabled = storedNotesContextEnabled_.get();
    document.shortcutConfiguration = shortcutPreferences_ ? shortcutPreferences_->data() : std::nullopt;
    return document;
}

bool AppModel::acceptPreferences(const CloudAccountPreferences& candidate) {
    // The document itself is being applied: nothing is written.
    if (loadingCloudPreferences_) return true;
    // Refused during a software update or a workspace change.
    if (workGate_->snapshot().updateOperation) return false;
    if (cloudWorkspaceChanging_.get()) return false;
    // No workspace: the value holds for this run only.
    if (!cloudPreferences_ || !cloudSubject_) return true;
    // Validated and written by the preferences owner.
    return cloudPreferences_->update(candidate);
}

template <class Value>
void AppModel::editPreference(Published<Value>& mirror, Value value, Value CloudAccountPreferences::*field) {
    // Exact equality, also for the opacity.
    if (value == mirror.get()) return;
    CloudAccountPreferences candidate = currentProductPreferences();
    candidate.*field = value;
    if (acceptPreferences(candidate)) {
        mirror.set(value);
    } else {
        // Refused (an update reserved, the workspace changing): the control
        // that asked already shows the new value, so the kept one is
        // announced for every control to read again.
        mirror.announceUnchanged();
    }
}

void AppModel::setCloudNotesEnabled(bool enabled) {
    editPreference(storedCloudNotesEnabled_, enabled, &CloudAccountPreferences::cloudNotesEnabled);
}

void AppModel::setNotesContextEnabled(bool enabled) {
    editPreference(storedNotesContextEnabled_, enabled, &CloudAccountPreferences::notesContextEnabled);
}

void AppModel::setShowOverlayOnStart(bool show) {
    editPreference(storedShowOverlayOnStart_, show, &CloudAccountPreferences::showOverlayOnStart);
}

void AppModel::setOverlayBackgroundOpacity(double opacity) {
    // A new opacity goes into the candidate unchanged; its validation is the
    // preferences owner's.
    editPreference(storedOverlayBackgroundOpacity_, opacity, &CloudAccountPreferences::backgroundOpacity);
}

void AppModel::applyCloudPreferences(const CloudAccountPreferences& document) {
    // While loading, each setter only updates its mirror.
    loadingCloudPreferences_ = true;
    setOverlayBackgroundOpacity(document.backgroundOpacity);
    setShowOverlayOnStart(document.showOverlayOnStart);
    setCloudNotesEnabled(document.cloudNotesEnabled);
    setNotesContextEnabled(document.notesContextEnabled);
    // The document's shortcut bytes, decoded; later saves by the
    // shortcut settings offer the whole document for writing.
    auto memory = std::dynamic_pointer_cast<MemoryKeyboardShortcutPreferences>(shortcutPreferences_);
    if (memory) memory->setData(document.shortcutConfiguration);
    loadShortcutPreferences();
    if (memory) {
        memory->setDidWrite([weak = weak_from_this()](const std::optional<std::string>&) {
            if (auto self = weak.lock()) (void)self->acceptPreferences(self->currentProductPreferences());
        });
    }
    // The shortcuts follow the loaded preferences.
    configureCurrentShortcuts();
    loadingCloudPreferences_ = false;
}

void AppModel::retryCloudPreferences() {
    if (!cloudPreferences_) return;
    auto body = [weak = weak_from_this(), preferences = cloudPreferences_](CancellationToken) -> boost::asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await preferences->retry();
        } catch (...) {
            failure = std::current_exception();
        }
        auto self = weak.lock();
        if (!failure || !self) co_return;
        self->cloudWorkspaceNotice_.set(preferences->notice() ? preferences->notice()
                                                              : std::optional(appmodel::userText(failure)));
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

void AppModel::reloadCloudPreferencesDiscardingChanges() {
    if (!cloudPreferences_) return;
    auto body = [weak = weak_from_this(), preferences = cloudPreferences_,
                 epoch = cloudEpoch_](CancellationToken) -> boost::asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await preferences->reloadDiscardingChanges();
        } catch (...) {
            failure = std::current_exception();
        }
        // One account's document never reaches another account's workspace.
        auto self = weak.lock();
        if (!self || self->cloudEpoch_ != epoch) co_return;
        if (failure) {
            self->cloudWorkspaceNotice_.set(appmodel::userText(failure));
        } else {
            self->applyCloudPreferences(preferences->value());
            self->cloudWorkspaceNotice_.set(std::nullopt);
        }
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

} // namespace nimbra

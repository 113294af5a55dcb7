// Opening the cloud workspace of the signed-in account: one admitted run
// that closes a previous account's workspace, binds the client to the
// account, builds the workspace, loads the synced preferences, confirms the
// client's scope and brings the components to life. It never throws: every
// outcome shows in the published fields.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

#include <exception>
#include <utility>

#include "adapters/workspace/CloudWorkspaceClient.hpp"
#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/account/CloudAccountPreferencesModel.hpp"
#include "appcore/app/AppModelInternal.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "adapters/screen/TestingScreenTextHistory.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/async/Actor.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"

namespace nimbra {

namespace {

// Finishes a work lease once, on every way out of the scope.
class ConnectionLease {
public:
    ConnectionLease(std::shared_ptr<ApplicationWorkGate> gate, ApplicationWorkLease lease)
        : gate_(std::move(gate)), lease_(std::move(lease)) {}
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease() { gate_->finish(lease_); }
    const ApplicationWorkLease& lease() const noexcept { return lease_; }

private:
    std::shared_ptr<ApplicationWorkGate> gate_;
    ApplicationWorkLease lease_;
};

bool connectionSignedInAs(const AccountWorkspaceModel& account, const std::string& subject) {
    const AccountProfile* profile = account.state().profile();
    return account.state().isSignedIn() && profile && profile->subject == subject;
}

[[noreturn]] void connectionFails(CloudWorkspaceError::Code code) { throw CloudWorkspaceError(code); }

} // namespace

boost::asio::awaitable<void> AppModel::connectCloudAccount(CancellationToken token) {
    auto self = shared_from_this();
    // No sign-in service, quitting, or a change already running.
    if (!cloudAccount_) co_return;
    if (terminationInProgress_ || cloudWorkspaceChanging_.get()) co_return;

    // The run's root admission; from here every exit finishes it once.
    std::optional<ConnectionLease> admission;
    try {
        admission.emplace(workGate_, workGate_->admitRoot(ApplicationActivity::credentialAccess));
    } catch (...) {
        co_return; // refused: quit or an update holds the gate
    }

    auto signedOutOutcome = [this] {
        storageReady_.set(false);
        isBusy_.set(false);
    };

    // Whose workspace should be open?
    std::string subject;
    {
        const AccountState& state = accountWorkspace_->state();
        if (state.isSignedIn() && state.profile()) {
            if (cloudSubject_ == state.profile()->subject && storageReady_.get()) co_return; // already open
            subject = state.profile()->subject;
        } else if (!cloudSubject_ && storageReady_.get()) {
            co_return;
        } else {
            // A previous workspace stays until the sign-out tears it down.
            signedOutOutcome();
            co_return;
        }
    }

    // Without a client or a configuration there is no workspace to open.
    if (!cloudClient_ || !cloudConfiguration_ || !cloudAccount_) {
        signedOutOutcome();
        co_return;
    }

    // Another account's workspace is closed first.
    if (coordinator_ || cloudSubject_) {
        std::exception_ptr disconnectFailure;
        try {
            co_await disconnectCloudAccount();
        } catch (...) {
            disconnectFailure = std::current_exception();
        }
        if (disconnectFailure) {
            cloudWorkspaceNotice_.set(std::string(previousWorkspaceNoticePrefix) +
                                      appmodel::userText(disconnectFailure));
            co_return;
        }
    }

    // The account may have moved on while the old workspace closed.
    if (!connectionSignedInAs(*accountWorkspace_, subject) || token.isCancelled()) co_return;

    // The change begins; every exit from here runs the closing step.
    setCloudWorkspaceChanging(true);
    storageReady_.set(false);
    isBusy_.set(true);
    cloudWorkspaceNotice_.set(std::nullopt);
    captureTranscriptSource_.reset();
    if (testingScreenTextHistory_) testingScreenTextHistory_->discard();
    testingScreenTextHistory_.reset();
    coordinatorNoticeOrigin_.reset();
    const UUID runEpoch = UUID::random();
    cloudEpoch_ = runEpoch;

    std::optional<SignedInWorkspace> built;
    std::exception_ptr failure;
    try {
        // Bind the client to the account and read its scope.
        const std::shared_ptr<CloudWorkspaceClient> client = cloudClient_;
        co_await client->activate(subject);
        const CloudWorkspaceScope scope = co_await client->currentScope();

        // Still the same account, not quitting, not cancelled.
        if (scope.subject != subject || !connectionSignedInAs(*accountWorkspace_, subject) || terminationInProgress_ ||
            token.isCancelled()) {
            connectionFails(CloudWorkspaceError::Code::accountChanged);
        }

        // The previous workspace's tasks and meeting store stop.
        for (std::optional<Task<void>>* stored : {&observationTask_, &clockTask_}) {
            if (*stored) {
                (*stored)->cancel();
                keepBackgroundTask(*std::exchange(*stored, std::nullopt));
            }
        }
        if (const std::shared_ptr<CloudMeetingRepository> previous = cloudMeetingRepository_) {
            co_await callOnActor(previous->strand(), previous, &CloudMeetingRepository::shutdown);
        }

        // The account's stores, services and component models.
        built = buildSignedInWorkspace(scope);

        // The synced preferences, under an admission of their own.
        {
            const std::shared_ptr<CloudAccountPreferencesModel> preferences = built->preferences;
            ConnectionLease loading(workGate_, workGate_->admitRoot(ApplicationActivity::storageMutation));
            co_await preferences->load(loading.lease());
        }

        // The client confirms the scope is still its own.
        co_await client->validate(scope);

        // Adopt the workspace, unless a newer run or a sign-out took over.
        if (cloudEpoch_ != runEpoch || !connectionSignedInAs(*accountWorkspace_, subject) || token.isCancelled()) {
            connectionFails(CloudWorkspaceError::Code::accountChanged);
        }
        cloudSubject_ = subject;
        cloudPreferences_ = built->preferences;
        cloudPreferences_->setDidChange(
            [weak = weak_from_this(), weakPreferences = std::weak_ptr(cloudPreferences_), runEpoch] {
                auto model = weak.lock();
                if (!model || model->cloudEpoch_ != runEpoch) return;
                auto preferences = weakPreferences.lock();
                model->cloudWorkspaceNotice_.set(preferences ? preferences->notice() : std::nullopt);
                // Whether it writes, failed or needs a reload changes what
                // the account page offers, with the notice unchanged.
                model->accountWillChange_.send();
            });
        applyCloudPreferences(cloudPreferences_->value());
        setCloudWorkspaceChanging(false);

        // The components come to life.
        co_await initializeComponents(token);

        // Usable only when the meetings and the modes loaded.
        if (cloudEpoch_ != runEpoch || !connectionSignedInAs(*accountWorkspace_, subject)) {
            connectionFails(CloudWorkspaceError::Code::accountChanged);
        }
        if (!storageReady_.get() || !modeLibrary_.get()->isReady()) {
            connectionFails(CloudWorkspaceError::Code::unavailable);
        }
        const std::shared_ptr<AssistantWorkspaceModel> workspace = assistantWorkspace_.get();
        workspace->setManagedAccountDisconnecting(false);
        workspace->drafts()->endAccountTransition();
        co_await workspace->refreshReadiness();

        // The overlay has its chat ready for the new workspace.
        prepareOverlayConversationIfNeeded();
    } catch (...) {
        failure = std::current_exception();
    }

    const bool current = cloudEpoch_ == runEpoch;
    // The pointer channel of the build replaces the old one as the run
    // ends (a superseded run writes nothing).
    if (built && current) screenPointerChannel_ = built->pointerChannel;
    // The failure outcome; the components built stay until the next
    // connection or the sign-out replaces them.
    if (failure && current) {
        storageReady_.set(false);
        assistantWorkspace_.get()->setMeetingReady(false);
        cloudWorkspaceNotice_.set(std::string(workspaceOpenFailedPrefix) + appmodel::userText(failure));
    }
    // Closing step: only the run that still owns the fields writes them.
    if (current) {
        setCloudWorkspaceChanging(false);
        isBusy_.set(false);
        updateAudioSetupAvailability();
    }
}

} // namespace nimbra

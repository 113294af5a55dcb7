#pragma once

// The "Account" page: who is signed in with the one account action that
// fits (sign in, sign out, and Cancel beside the spinner of a running
// sign-in), the testing notes and the account's notice, the cloud workspace
// notice with its repairs (retry the connection, retry the settings save,
// reload the saved settings after a confirmation), the meeting edits whose
// save was never confirmed (open the meeting, or mark the change reviewed
// after a confirmation), the product, its version and platform with the
// software update control, and the policy links.
//
//     auto* page = new SettingsAccountPage(account, capture, records, navigation, options, parent);
//
// The page keeps no model state; its own state is the open confirmation. It
// follows the account's, the capture's (storage ready) and the records'
// (edits awaiting review) announcements, and the update controller's own.
// When the page is too narrow for them side by side, the account action
// goes below the identity and the update control below the details.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "appcore/observation/FollowedReads.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "gui/look/NimbraAlert.hpp"
#include "gui/settings/SettingsPageOptions.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbra {
class AppAccount;
class AppCapture;
class AppMeetingRecords;
class AppNavigation;
class PreparedSessionMutation;
} // namespace nimbra

namespace nimbra::gui {

class ActivitySpinner;
class SettingsAccountFitRow;
class SettingsOutlineButton;

class SettingsAccountPage final : public QWidget {
    Q_OBJECT

public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    SettingsAccountPage(std::shared_ptr<AppAccount> account, std::shared_ptr<AppCapture> capture,
                        std::shared_ptr<AppMeetingRecords> records, std::shared_ptr<AppNavigation> navigation,
                        SettingsPageOptions options, QWidget* parent = nullptr);
    ~SettingsAccountPage() override;

    // The parts, for tests and pictures.
    QLabel* nameLabel() const { return name_; }
    QLabel* detailLabel() const { return detail_; }
    ActivitySpinner* spinner() const { return spinner_; }
    QPushButton* cancelSignInButton() const { return cancelSignIn_; }
    SettingsOutlineButton* accountButton() const { return accountButton_; }
    QLabel* accountNoticeLabel() const { return accountNotice_; }
    QWidget* cloudRecoveryBlock() const { return cloud_; }
    QPushButton* retryConnectionButton() const { return retryConnection_; }
    QPushButton* retrySaveButton() const { return retrySave_; }
    QPushButton* reloadButton() const { return reload_; }
    QWidget* reviewBlock() const { return review_; }
    QLabel* versionLabel() const { return version_; }
    QLabel* platformLabel() const { return platform_; }
    SettingsOutlineButton* updateButton() const { return update_; }
    QLabel* updateStatusLabel() const { return updateStatus_; }
    NimbraAlert* openAlert() const { return alert_; }
    // True while the narrow arrangement stacks the part below the other.
    bool accountActionStacked() const;
    bool updateControlStacked() const;
    QWidget* updateRow() const { return updateRow_; }

private:
    void refresh();
    void refreshReview(const AppMeetingRecords& records);
    void confirmReload();
    void confirmReviewed(std::shared_ptr<PreparedSessionMutation> change);

    std::weak_ptr<AppAccount> account_;
    std::weak_ptr<AppCapture> capture_;
    std::weak_ptr<AppMeetingRecords> records_;
    std::weak_ptr<AppNavigation> navigation_;
    SettingsPageOptions options_;
    FollowedReads reads_{[this] { refresh(); }};

    SettingsAccountFitRow* profile_ = nullptr;
    SettingsAccountFitRow* aboutRow_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* detail_ = nullptr;
    ActivitySpinner* spinner_ = nullptr;
    QPushButton* cancelSignIn_ = nullptr;
    SettingsOutlineButton* accountButton_ = nullptr;
    QLabel* testing_ = nullptr;
    QLabel* temporary_ = nullptr;
    QLabel* accountNotice_ = nullptr;
    QWidget* cloud_ = nullptr;
    QLabel* cloudNotice_ = nullptr;
    QPushButton* retryConnection_ = nullptr;
    QPushButton* retrySave_ = nullptr;
    QPushButton* reload_ = nullptr;
    QWidget* review_ = nullptr;
    QVBoxLayout* reviewEntries_ = nullptr;
    std::vector<std::shared_ptr<PreparedSessionMutation>> reviewShown_;
    QLabel* version_ = nullptr;
    QLabel* platform_ = nullptr;
    QWidget* updateRow_ = nullptr;
    ActivitySpinner* updateSpinner_ = nullptr;
    SettingsOutlineButton* update_ = nullptr;
    QLabel* updateStatus_ = nullptr;
    QLabel* updatesDisabled_ = nullptr;
    QPointer<NimbraAlert> alert_;
};

} // namespace nimbra::gui

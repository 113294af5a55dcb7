#pragma once

// The Home page: the title, the cloud workspace's notice with its retry, the
// start card (start button and preparation actions, in a row when it fits
// and a column otherwise; then the audio set-up's repair pane), the sign-in
// entry for an account that is not signed in (with "Signing in…" and its
// Cancel while a sign-in runs), and the four newest meetings with "View
// all". It shows what `HomeInput` holds, through `HomePolicy`, and changes
// only what differs; each control is one call of `HomeActions`.
//
//     auto* home = new HomeView(dates, links, actions, panes.make(key, nullptr));
//     home->apply(HomeInput::of(*capture, *account, *meetings));
//
// Object names for tests: "homeTitle", "cloudNotice", "retryCloud",
// "startButton", "preparationSpinner", "cancelPreparation",
// "openActiveSession", "sourcesLabel", "signInSection", "signInDescription",
// "signInButton", "signingInRow", "cancelSignIn", "accountNotice",
// "policyLinks", "temporarySession", "viewAll", "recentMeetingRow",
// "recentEmpty".
//
// Thread-safety: GUI thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QScrollArea>

#include "appcore/console/ConsoleDateFormatter.hpp"
#include "appcore/console/HomePolicy.hpp"
#include "appcore/console/PolicyLinks.hpp"

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbra::gui {

class ActivitySpinner;
class HomeRecentMeetingRow;
class PrimaryButton;

struct HomeActions {
    std::function<void()> retryCloud;
    std::function<void()> start;
    std::function<void()> cancelPreparation;
    std::function<void()> openActive;
    std::function<void()> signIn;
    std::function<void()> cancelSignIn;
    std::function<void()> viewAll;
    std::function<void(SessionID)> openMeeting;
    std::function<void(const std::string& url)> openLink;
};

class HomeView final : public QScrollArea {
    Q_OBJECT

public:
    // `audioRepair` (may be null) becomes the page's child under the start card.
    HomeView(ConsoleDateFormatter dates, std::optional<PolicyLinks> links, HomeActions actions, QWidget* audioRepair,
             QWidget* parent = nullptr);
    ~HomeView() override;

    void apply(const HomeInput& input);

    PrimaryButton* startButton() const { return start_; }
    const std::vector<HomeRecentMeetingRow*>& recentRows() const { return recent_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyRecent(const MeetingPresentationList& sessions);
    void fitArrangements();

    ConsoleDateFormatter dates_;
    std::optional<PolicyLinks> links_;
    HomeActions actions_;
    QWidget* content_ = nullptr;
    QWidget* cloud_ = nullptr;
    QLabel* cloudNotice_ = nullptr;
    QPushButton* retry_ = nullptr;
    QLabel* sources_ = nullptr;
    QBoxLayout* startRow_ = nullptr;
    QWidget* startControls_ = nullptr;
    PrimaryButton* start_ = nullptr;
    ActivitySpinner* preparing_ = nullptr;
    QPushButton* cancelPreparation_ = nullptr;
    QPushButton* openActive_ = nullptr;
    QLabel* startReason_ = nullptr;
    QWidget* signInSection_ = nullptr;
    QBoxLayout* entryRow_ = nullptr;
    QWidget* entry_ = nullptr;
    QLabel* signInDescription_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QLabel* temporary_ = nullptr;
    QWidget* signingIn_ = nullptr;
    QLabel* accountNotice_ = nullptr;
    QVBoxLayout* recentList_ = nullptr;
    QWidget* recentEmpty_ = nullptr;
    std::vector<HomeRecentMeetingRow*> recent_;
    std::vector<QWidget*> recentDividers_;
};

} // namespace nimbra::gui

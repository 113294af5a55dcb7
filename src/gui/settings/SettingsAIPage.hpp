#pragma once

// The settings page of the "AI & notes" section: whether the AI service
// can take requests, the active mode with the way to the modes page, the
// on-screen guidance switches where the build offers guidance, the two
// notes preferences saved to the account, the assistant's notice and the
// history recoveries awaiting review, each with its confirmation.
//
//     auto* page = new SettingsAIPage(assistant, preferences, account, navigation, scrollArea);
//
// The page reads the assistant area (which re-announces its assistant
// workspace and mode library), the preferences and the account's
// configuration, follows those three areas' announcements and changes only
// what differs; it only moves the navigation. Its one state
// is the recovery whose confirmation is open. When the page leaves the
// screen (hidden or destroyed, once) and whenever the provider changes while
// it is shown, the personal key's unsaved draft is discarded.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "appcore/observation/FollowedReads.hpp"
#include "domain/AssistantRuntime.hpp"
#include "gui/look/NimbraAlert.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbra {
class AppAccount;
class AppAssistantViews;
class AppNavigation;
class AppPreferences;
class AssistantWriteIssue;
} // namespace nimbra

namespace nimbra::gui {

class SettingsToggleRow;

class SettingsAIPage final : public QWidget {
    Q_OBJECT

public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    SettingsAIPage(std::shared_ptr<AppAssistantViews> assistant, std::shared_ptr<AppPreferences> preferences,
                   std::shared_ptr<AppAccount> account, std::shared_ptr<AppNavigation> navigation,
                   QWidget* parent = nullptr);
    ~SettingsAIPage() override;

    void refresh();

    QLabel* statusLabel() const { return status_; }
    QWidget* statusDot() const { return dot_; }
    QLabel* activeModeLabel() const { return mode_; }
    QPushButton* manageModesButton() const { return manageModes_; }
    SettingsToggleRow* guidanceRow() const { return guidance_; }
    SettingsToggleRow* autoAdvanceRow() const { return autoAdvance_; }
    SettingsToggleRow* cloudNotesRow() const { return cloudNotes_; }
    SettingsToggleRow* notesContextRow() const { return notesContext_; }
    QLabel* noticeLabel() const { return notice_; }
    QWidget* historyReview() const { return history_; }
    // The "Mark reviewed" buttons of the listed recoveries, in order.
    const std::vector<QPushButton*>& markReviewedButtons() const { return markButtons_; }
    NimbraAlert* confirmation() const { return confirmation_; }
    const std::shared_ptr<AssistantWriteIssue>& resolvingHistoryIssue() const { return resolving_; }
#if defined(NIMBRA_TESTING_SEAMS)
    // How often the page asked the key draft to discard (the draft itself
    // shows nothing when there is nothing to discard).
    int keyDraftDiscardsForTesting() const { return discards_; }
#endif

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuildHistory(const std::vector<std::shared_ptr<AssistantWriteIssue>>& issues);
    void confirm(const std::shared_ptr<AssistantWriteIssue>& issue);
    void discardKeyDraft();
    void leave();

    std::weak_ptr<AppAssistantViews> assistant_;
    std::weak_ptr<AppPreferences> preferences_;
    std::weak_ptr<AppAccount> account_;
    std::weak_ptr<AppNavigation> navigation_;
    FollowedReads reads_{[this] { refresh(); }};
    std::shared_ptr<AssistantWriteIssue> resolving_;
    std::optional<AssistantProviderKind> provider_;
    bool onScreen_ = false;
    int discards_ = 0;

    QLabel* status_ = nullptr;
    QWidget* dot_ = nullptr;
    QLabel* mode_ = nullptr;
    QPushButton* manageModes_ = nullptr;
    QWidget* guidanceGroup_ = nullptr;
    SettingsToggleRow* guidance_ = nullptr;
    QWidget* autoAdvanceRule_ = nullptr;
    SettingsToggleRow* autoAdvance_ = nullptr;
    SettingsToggleRow* cloudNotes_ = nullptr;
    SettingsToggleRow* notesContext_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* history_ = nullptr;
    QVBoxLayout* historyBlocks_ = nullptr;
    std::vector<std::string> historyIDs_;
    std::vector<QPushButton*> markButtons_;
    QPointer<NimbraAlert> confirmation_;
};

} // namespace nimbra::gui

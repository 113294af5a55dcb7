#pragma once

// The "Privacy & data" page: whether capture privacy is on (or why it
// cannot be here), then three groups that open and close: what is saved,
// what is sent to the AI (its screen paragraph follows the service
// configuration and the on-screen guidance switch, live), and what
// deleting a meeting does; the policy links at the end. The page changes
// no setting. Every group starts open each time the page is made.
//
//     auto* page = new SettingsPrivacyPage(overlay, account, preferences, options, parent);
//
// It follows the overlay's (capture privacy), the account's (the service
// configuration) and the preferences' (guidance) announcements.
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QWidget>

#include "appcore/observation/FollowedReads.hpp"
#include "gui/settings/SettingsPageOptions.hpp"

class QLabel;
class QPushButton;

namespace nimbra {
class AppAccount;
class AppOverlay;
class AppPreferences;
} // namespace nimbra

namespace nimbra::gui {

class StatusPill;

// One group of the page: a header button with the title and a chevron, and
// its content while open.
class SettingsPrivacyGroup final : public QWidget {
    Q_OBJECT
public:
    SettingsPrivacyGroup(const QString& title, QWidget* content, QWidget* parent = nullptr);
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    QPushButton* header() const { return header_; }
    QWidget* content() const { return content_; }
    // The chevron's symbol now.
    std::string_view chevron() const { return expanded_ ? "chevron.down" : "chevron.right"; }

private:
    QPushButton* header_ = nullptr;
    QLabel* chevronLabel_ = nullptr;
    QWidget* content_ = nullptr;
    bool expanded_ = true;
};

class SettingsPrivacyPage final : public QWidget {
    Q_OBJECT

public:
    SettingsPrivacyPage(std::shared_ptr<AppOverlay> overlay, std::shared_ptr<AppAccount> account,
                        std::shared_ptr<AppPreferences> preferences, SettingsPageOptions options,
                        QWidget* parent = nullptr);
    ~SettingsPrivacyPage() override;

    StatusPill* capturePill() const { return pill_; }
    QLabel* captureLines() const { return captureLines_; }
    SettingsPrivacyGroup* savedGroup() const { return saved_; }
    SettingsPrivacyGroup* sentGroup() const { return sent_; }
    SettingsPrivacyGroup* deletionGroup() const { return deletion_; }
    QLabel* screenParagraph() const { return screen_; }

private:
    void refresh();

    std::weak_ptr<AppOverlay> overlay_;
    std::weak_ptr<AppAccount> account_;
    std::weak_ptr<AppPreferences> preferences_;
    FollowedReads reads_{[this] { refresh(); }};
    StatusPill* pill_ = nullptr;
    QLabel* captureLines_ = nullptr;
    SettingsPrivacyGroup* saved_ = nullptr;
    SettingsPrivacyGroup* sent_ = nullptr;
    SettingsPrivacyGroup* deletion_ = nullptr;
    QLabel* screen_ = nullptr;
};

} // namespace nimbra::gui

#pragma once

// The console's settings page: the navigation column ("Settings" and one row
// per section), a thin separator and the page column with the cloud
// workspace notice above the selected section's page. The selected section
// lives in the model (`settingsSection`), so any part of the program opens a
// page by setting it before it shows `settings`. Below 820 pixels the
// columns narrow. Every page but the shortcuts page scrolls inside the
// frame; a page is made anew whenever its section becomes visible.
//
//     auto* settings = new SettingsView(model->areas(), SettingsPageOptions::forProgram(), parent);
//
// The frame follows the navigation's and the account's announcements; it
// makes each page from the areas that page reads.
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "gui/look/FocusRing.hpp"
#include "gui/settings/SettingsPageOptions.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace nimbra::gui {

// One row of the navigation column: the section's title on a rounded fill
// (white at 7.5 % when selected, else 3.5 % while hovered). Checkable, so
// screen readers hear the selection; a click never changes it by itself.
class SettingsNavigationRow final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int minimumHeight = 47;
    static constexpr int horizontalInset = 14;
    static constexpr double cornerRadius = 9;
    static constexpr double selectedOpacity = 0.075;
    static constexpr double hoverOpacity = 0.035;

    SettingsNavigationRow(const QString& title, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return isChecked(); }
    bool isHovering() const { return hovering_; }
    double backgroundOpacity() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void nextCheckState() override {}

private:
    bool hovering_ = false;
};

class SettingsView final : public QWidget {
    Q_OBJECT

public:
    SettingsView(const AppAreas& areas, SettingsPageOptions options, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The parts, for tests and pictures.
    QWidget* navigationColumn() const { return navigation_; }
    const std::vector<SettingsNavigationRow*>& rows() const { return rows_; }
    QWidget* noticeBlock() const { return notice_; }
    QLabel* noticeLabel() const { return noticeText_; }
    QPushButton* reviewAccountButton() const { return reviewAccount_; }
    QWidget* page() const { return page_; }
    // The frame's scroll area around the page; none for the shortcuts page.
    QScrollArea* pageScrollArea() const { return scroll_; }
    std::optional<SettingsSection> shownSection() const { return shown_; }
    int pageInset() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void applyLayout();
    void showSection(SettingsSection section);

    // The areas, held weakly as the pages made from them hold theirs.
    struct HeldAreas {
        std::weak_ptr<AppNavigation> navigation;
        std::weak_ptr<AppMeetingList> meetings;
        std::weak_ptr<AppCapture> capture;
        std::weak_ptr<AppMeetingRecovery> recovery;
        std::weak_ptr<AppMeetingRecords> records;
        std::weak_ptr<AppOverlay> overlay;
        std::weak_ptr<AppShortcuts> shortcuts;
        std::weak_ptr<AppAccount> account;
        std::weak_ptr<AppPreferences> preferences;
        std::weak_ptr<AppAssistantViews> assistant;
        explicit HeldAreas(const AppAreas& areas);
        AppAreas lock() const;
    };

    HeldAreas areas_;
    SettingsPageOptions options_;
    FollowedReads reads_{[this] { refresh(); }};

    QWidget* navigation_ = nullptr;
    std::vector<SettingsNavigationRow*> rows_;
    QWidget* pageColumn_ = nullptr;
    QVBoxLayout* pageLayout_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* noticeText_ = nullptr;
    QPushButton* reviewAccount_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* page_ = nullptr;
    std::optional<SettingsSection> shown_;
    std::optional<bool> compact_;
};

} // namespace nimbra::gui

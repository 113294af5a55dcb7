#pragma once

// The small views every settings page places in its own layout: the page
// title, the thin divider, the outline button (the pages' secondary
// button), a row with a title, a detail and a switch, and the policy links.
// A workspace notice with its "Review account settings" button stands above
// the pages in the frame.
//
//     column->addWidget(new SettingsPageTitle(QStringLiteral("Privacy & data")));
//     column->addWidget(new SettingsDivider());
//     auto* row = new SettingsToggleRow(title, detail);
//     connect(row, &SettingsToggleRow::toggledByUser, …);        // never fired by setOn
//
// Thread-safety: GUI thread only.

#include <functional>
#include <optional>
#include <string>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include "appcore/console/PolicyLinks.hpp"

class QCheckBox;

namespace nimbra::gui {

// A page's heading: 27 bold, wrapping, never cut.
class SettingsPageTitle final : public QLabel {
    Q_OBJECT
public:
    explicit SettingsPageTitle(const QString& title, QWidget* parent = nullptr);
};

// A 1-pixel line in the theme's stroke, hidden from accessibility.
class SettingsDivider final : public QFrame {
    Q_OBJECT
public:
    explicit SettingsDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The pages' secondary button: 13 medium text in an outlined rounded
// rectangle (white at 0.2, 0.09 when disabled), filled faintly while held.
class SettingsOutlineButton final : public QPushButton {
    Q_OBJECT
public:
    static constexpr int horizontalPadding = 18;
    static constexpr int verticalPadding = 10;
    static constexpr double cornerRadius = 7;
    static constexpr double enabledStroke = 0.2;
    static constexpr double disabledStroke = 0.09;
    static constexpr double pressedFill = 0.06;

    explicit SettingsOutlineButton(const QString& text, QWidget* parent = nullptr);
    // The outline's opacity now.
    double strokeOpacity() const { return isEnabled() ? enabledStroke : disabledStroke; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A switch drawn as a small capsule; checkable, its label hidden.
class SettingsSwitch final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Title and optional detail on the left, a switch on the right whose
// accessible name is the title. `setOn` never reports back.
class SettingsToggleRow final : public QWidget {
    Q_OBJECT
public:
    SettingsToggleRow(const QString& title, const std::optional<QString>& detail, QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const;
    SettingsSwitch* toggle() const { return switch_; }
    QLabel* detailLabel() const { return detail_; }
Q_SIGNALS:
    void toggledByUser(bool on);

private:
    SettingsSwitch* switch_ = nullptr;
    QLabel* detail_ = nullptr;
};

// "Privacy policy" · "Terms", opening the maker's pages in the browser.
// Hidden when the bundle names no policy origin.
class SettingsPolicyLinks final : public QWidget {
    Q_OBJECT
public:
    using OpenLink = std::function<void(const std::string& url)>;
    SettingsPolicyLinks(std::optional<PolicyLinks> links, OpenLink open, QWidget* parent = nullptr);
    QLabel* privacyLink() const { return privacy_; }
    QLabel* termsLink() const { return terms_; }

private:
    QLabel* privacy_ = nullptr;
    QLabel* terms_ = nullptr;
};

namespace SettingsPieces {
// A label of stored or fixed text (plain, wrapping) in `pixelSize`, secondary when asked.
QLabel* label(const QString& text, int pixelSize, bool secondary, QWidget* parent,
              QFont::Weight weight = QFont::Normal);
// The orange of notices.
QColor noticeColour();
} // namespace SettingsPieces

} // namespace nimbra::gui

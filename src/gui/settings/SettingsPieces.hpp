#pragma once

// The small views every settings page places in its own layout: the page
// title, a section heading, the thin divider, the outline button (the
// pages' secondary button), a switch, a row with a title, a detail and a
// switch, a row that puts its accessory beside its labels while they fit
// and below them otherwise, and the policy links. A workspace notice with
// its "Review account settings" button stands above the pages in the frame.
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

class QBoxLayout;
class QCheckBox;

namespace nimbra::gui {

// A page's heading: 27 bold, wrapping, never cut, announced as a heading.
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

// A switch drawn as a small capsule; checkable, its label hidden. Its
// accessible name is the title shown beside it.
class SettingsSwitch final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(QWidget* parent = nullptr);
    SettingsSwitch(const QString& accessibleName, QWidget* parent);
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
    QLabel* titleLabel() const { return title_; }
    // None when the row has no detail.
    QLabel* detailLabel() const { return detail_; }
    // A row made with a detail shows `detail` in its place.
    void setDetail(const QString& detail);
Q_SIGNALS:
    void toggledByUser(bool on);

private:
    SettingsSwitch* switch_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
};

// Two parts side by side (the leading one takes the spare width, at least
// `minimumLeadingWidth` wide) while they fit, else stacked leading-aligned.
class SettingsAdaptiveRow final : public QWidget {
    Q_OBJECT
public:
    SettingsAdaptiveRow(QWidget* leading, QWidget* trailing, int horizontalSpacing, int verticalSpacing,
                        int minimumLeadingWidth, QWidget* parent = nullptr);
    bool horizontal() const { return horizontal_; }
    // Chooses the arrangement for the row's width now.
    void fit();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* leading_;
    QWidget* trailing_;
    QBoxLayout* layout_ = nullptr;
    int horizontalSpacing_;
    int verticalSpacing_;
    int minimumLeadingWidth_;
    bool horizontal_ = true;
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
// Pixel sizes of the pages' texts.
inline constexpr int titleSize = 27;
inline constexpr int headingSize = 17;
inline constexpr int bodySize = 14;
inline constexpr int controlSize = 13;
inline constexpr int detailSize = 12;

// The pages' font at `pixelSize` and `weight`.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
// A label of stored or fixed text (plain, wrapping onto as many lines as it
// needs) in `pixelSize`, secondary when asked.
QLabel* label(const QString& text, int pixelSize, bool secondary, QWidget* parent,
              QFont::Weight weight = QFont::Normal);
// The same on one line: titles beside a control, values, statuses.
QLabel* lineLabel(const QString& text, int pixelSize, bool secondary, QWidget* parent,
                  QFont::Weight weight = QFont::Normal);
// A section heading (17, semibold, announced as a heading) with 13 pixels below it.
QWidget* sectionHeading(const QString& text, QWidget* parent);
// A flat button in the accent colour (no bezel), secondary while disabled.
QPushButton* linkButton(const QString& text, QWidget* parent);
// Colours the text of `widget` (a label or a button).
void setTextColour(QWidget* widget, const QColor& colour);
// The orange of notices.
QColor noticeColour();
} // namespace SettingsPieces

} // namespace nimbra::gui

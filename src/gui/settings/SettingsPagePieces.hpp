#pragma once

// The small pieces the audio setup view, the Audio & overlay page and the
// AI & notes page are built from: their text sizes, labels in the theme's
// tones, the page title and section heading, the 1-pixel rule, a switch, a
// titled switch row, the accent outline button and a row that puts its
// accessory beside its labels while they fit and below them otherwise.
//
//     auto* row = new settingspieces::ToggleRow(QStringLiteral("Reduce transparency"), detail, page);
//     connect(row->toggle(), &QAbstractButton::clicked, page, [](bool on) { … });
//
// Thread-safety: GUI thread only.

#include <optional>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include "appcore/settings/AudioSetupViewPolicy.hpp"

class QBoxLayout;
class QLabel;

namespace nimbra::gui::settingspieces {

// Pixel sizes of the pages' texts.
inline constexpr int bodySize = 14;
inline constexpr int detailSize = 12;
inline constexpr int controlSize = 13;
inline constexpr int headingSize = 17;
inline constexpr int titleSize = 27;

QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
// Colours `label`'s text in `tone` (secondary, accent or warning).
// The colour of a status tone: accent, warning, or the secondary text.
QColor toneColor(AudioStatusTone tone);
void setTone(QWidget* label, AudioStatusTone tone);
void setPrimary(QWidget* label);
// A plain-text label; `wraps`: onto as many lines as it needs.
QLabel* label(const QString& text, int pixelSize, QWidget* parent, bool wraps = false,
              QFont::Weight weight = QFont::Normal);
// The page's title (27, bold, wrapping), announced as a heading.
QLabel* pageTitle(const QString& text, QWidget* parent);
// A section heading (17, semibold) with 13 pixels below it.
QWidget* sectionHeading(const QString& text, QWidget* parent);
// A rule as wide as its container, 1 pixel high, in the theme's stroke.
QWidget* rule(QWidget* parent);

// A two-state switch: a capsule track (accent when on) with a round knob.
// Its accessible name is the title the row shows beside it.
class Switch final : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(const QString& accessibleName, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A title with an optional detail line on the left and a switch on the
// right, 15 pixels above and below.
class ToggleRow final : public QWidget {
    Q_OBJECT

public:
    ToggleRow(const QString& title, std::optional<QString> detail, QWidget* parent = nullptr);

    Switch* toggle() const { return toggle_; }
    QLabel* titleLabel() const { return title_; }
    // None when the row has no detail.
    QLabel* detailLabel() const { return detail_; }
    void setDetail(const QString& detail);

private:
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    Switch* toggle_ = nullptr;
};

// The pages' secondary button: accent label (13, medium) inside an accent
// outline of radius 7, a faint accent fill while held down, drawn at 40 %
// opacity while disabled.
class OutlineButton final : public QPushButton {
    Q_OBJECT

public:
    explicit OutlineButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A flat button in the accent colour (no bezel).
QPushButton* accentLinkButton(const QString& text, QWidget* parent);

// Two parts side by side (the leading one takes the spare width, at least
// `minimumLeadingWidth` wide) while they fit, else stacked leading-aligned.
class AdaptiveRow final : public QWidget {
    Q_OBJECT

public:
    AdaptiveRow(QWidget* leading, QWidget* trailing, int horizontalSpacing, int verticalSpacing,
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

// A status: the symbol and title of a readiness state in its tone, at 13.
class StatusLabel final : public QWidget {
    Q_OBJECT

public:
    explicit StatusLabel(QWidget* parent = nullptr);
    void setStatus(const AudioStatusLook& look);
    QString title() const;
    const AudioStatusLook& status() const { return look_; }

private:
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    AudioStatusLook look_{};
};

} // namespace nimbra::gui::settingspieces

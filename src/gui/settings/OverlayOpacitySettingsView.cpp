/*
 * Shows the overlay's background opacity as a slider with a percent text and a caption, and stores
 * what the user picks. Data runs in a loop: `refresh` reads the preferences and fills the widgets,
 * while a slider move goes through `write` into the preferences and then back through `reads_` to
 * the widgets. The preferences hold the value, and the slider only shows a whole-number position
 * derived from it. The preferences are held weakly, so both directions do nothing once they are
 * gone.
 */
#include "gui/settings/OverlayOpacitySettingsView.hpp"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>

#include "appcore/areas/AppPreferences.hpp"
#include "appcore/settings/OverlayOpacityPolicy.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {

namespace OpacityPolicy = OverlayOpacityPolicy;

constexpr int opacitySpacing = 9;
constexpr int opacityMargin = 17;
constexpr int opacityRowSpacing = 20;
constexpr int opacityStackSpacing = 12;
constexpr int opacitySliderSpacing = 14;
constexpr int opacityTitleGap = 5;
constexpr int opacitySliderMinimum = 135;
constexpr int opacitySliderMaximum = 460;
constexpr int opacityPercentWidth = 38;

// The length is passed along because a string_view need not end in a zero byte.
QString opacityText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

} // namespace

OverlayOpacitySettingsView::OverlayOpacitySettingsView(std::shared_ptr<AppPreferences> preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    setObjectName(QStringLiteral("overlayOpacity"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, opacityMargin, 0, opacityMargin);
    column->setSpacing(opacitySpacing);

    QLabel* title =
        SettingsPieces::lineLabel(opacityText(OpacityPolicy::title), SettingsPieces::bodySize, false, nullptr);
    title->setObjectName(QStringLiteral("opacityTitle"));
    auto* group = new QWidget();
    auto* sliderRow = new QHBoxLayout(group);
    sliderRow->setContentsMargins(0, 0, 0, 0);
    sliderRow->setSpacing(opacitySliderSpacing);
    slider_ = new QSlider(Qt::Horizontal, group);
    slider_->setObjectName(QStringLiteral("opacitySlider"));
    // The slider works in whole positions; `OpacityPolicy::position` and `OpacityPolicy::value`
    // convert from and to the stored opacity.
    slider_->setRange(OpacityPolicy::minimumPosition, OpacityPolicy::maximumPosition);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    slider_->setMinimumWidth(opacitySliderMinimum);
    slider_->setMaximumWidth(opacitySliderMaximum);
    slider_->setAccessibleName(opacityText(OpacityPolicy::sliderLabel));
    sliderRow->addWidget(slider_, 1);
    percent_ = SettingsPieces::lineLabel(QString(), SettingsPieces::bodySize, true, group);
    percent_->setObjectName(QStringLiteral("opacityPercent"));
    percent_->setMinimumWidth(opacityPercentWidth);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sliderRow->addWidget(percent_);
    // The slider, gap and percent text need 135 + 14 + 38 = 187 pixels side by side.
    group->setMinimumWidth(opacitySliderMinimum + opacitySliderSpacing + opacityPercentWidth);
    row_ = new SettingsAdaptiveRow(title, group, opacityRowSpacing, opacityStackSpacing,
                                   title->sizeHint().width() + opacityTitleGap, this);
    column->addWidget(row_);

    caption_ = SettingsPieces::label(QString(), SettingsPieces::detailSize, true, this);
    caption_->setObjectName(QStringLiteral("opacityCaption"));
    column->addWidget(caption_);

    // Only a change the user makes is written: values set from the model
    // are set with the slider's signals blocked.
    connect(slider_, &QSlider::valueChanged, this, [this](int position) { write(position); });
    // The first read comes last because `refresh` uses the slider, percent label and caption
    // without null checks.
    reads_.run();
}

// The slider is a child widget, deleted only by the QWidget base destructor after this class's
// members are gone. Cutting its connection here keeps a late signal from reaching `write`.
OverlayOpacitySettingsView::~OverlayOpacitySettingsView() {
    reads_.cancel();
    QObject::disconnect(slider_, nullptr, this, nullptr);
}

// Compositing is handed in rather than read from the preferences, so a change has to start a new
// read itself.
void OverlayOpacitySettingsView::setCompositing(bool compositing) {
    if (compositing == compositing_) return;
    compositing_ = compositing;
    reads_.run();
}

void OverlayOpacitySettingsView::refresh() {
    auto preferences = preferences_.lock();
    if (!preferences) return;
    const double stored = preferences->overlayBackgroundOpacity();
    const int position = OpacityPolicy::position(stored);
    if (slider_->value() != position) {
        // Without the blocker, `setValue` would call `write` and replace the stored opacity with
        // the one derived from the slider position.
        const QSignalBlocker blocker(slider_);
        slider_->setValue(position);
    }
    // The text comes from the stored opacity, not from the slider position.
    const QString percent = QString::fromStdString(OpacityPolicy::percentText(stored));
    if (percent_->text() != percent) percent_->setText(percent);
    slider_->setAccessibleDescription(percent);
    const bool reduce = preferences->reduceTransparency();
    const bool enabled = OpacityPolicy::sliderEnabled(reduce, compositing_);
    if (slider_->isEnabled() != enabled) slider_->setEnabled(enabled);
    const QString caption = opacityText(OpacityPolicy::caption(reduce, compositing_));
    if (caption_->text() != caption) caption_->setText(caption);
}

// By now the slider has already moved; if the value was refused, `refresh` puts it back with
// signals blocked, so `write` is not entered again.
void OverlayOpacitySettingsView::write(int position) {
    auto preferences = preferences_.lock();
    if (!preferences) return;
    preferences->setOverlayBackgroundOpacity(OpacityPolicy::value(position));
    // A refused value publishes nothing: show what the model holds now.
    reads_.run();
}

} // namespace nimbra::gui

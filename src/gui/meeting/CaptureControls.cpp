/*
 * Shows the state of a recording as a row of buttons and turns clicks into commands. The
 * constructor builds the widgets once and then starts reads_, whose callback is refresh();
 * refresh() asks CaptureControlsPolicy for the items and copies them onto the widgets. The click
 * handlers do not touch the widgets: they call the capture or overlay area, and what changes there
 * comes back through refresh().
 */
#include "gui/meeting/CaptureControls.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {

namespace {

// The title stands for the button's whole look: accessible name and icon are set again only when
// it differs, so a refresh that just switches the button on or off asks for no icon.
void applyCaptureButton(QPushButton* button, const CaptureControlsButton& item) {
    const QString title = QString::fromUtf8(item.title.data(), static_cast<qsizetype>(item.title.size()));
    if (button->text() != title) {
        button->setText(title);
        button->setAccessibleName(title);
        button->setIcon(SymbolIcons::icon(item.symbol, NimbraTheme::primaryText()));
    }
    button->setEnabled(item.enabled);
}

} // namespace

// Both areas are held weakly, so the bar does not keep them alive, and a click after its area is
// gone does nothing.
CaptureControls::CaptureControls(std::shared_ptr<AppCapture> capture, std::shared_ptr<AppOverlay> overlay,
                                 QWidget* parent)
    : QWidget(parent), capture_(capture), overlay_(std::move(overlay)) {
    setObjectName(QStringLiteral("captureControls"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    pauseResume_ = new QPushButton(this);
    pauseResume_->setObjectName(QStringLiteral("pauseResume"));
    stop_ = new QPushButton(this);
    stop_->setObjectName(QStringLiteral("stopSession"));
    busy_ = new QProgressBar(this);
    busy_->setObjectName(QStringLiteral("captureBusy"));
    busy_->setRange(0, 0); // indeterminate
    busy_->setTextVisible(false);
    busy_->setFixedSize(48, 6);
    busy_->setAccessibleName(QStringLiteral("Working"));
    showOverlay_ = new QPushButton(this);
    showOverlay_->setObjectName(QStringLiteral("showOverlay"));
    row->addWidget(pauseResume_);
    row->addWidget(stop_);
    row->addStretch(1);
    row->addWidget(busy_);
    row->addWidget(showOverlay_);

    connect(pauseResume_, &QPushButton::clicked, this, [this] {
        if (auto bound = capture_.lock()) bound->dispatchPauseOrResume();
    });
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (auto bound = capture_.lock()) bound->dispatchStopSession(true);
    });
    connect(showOverlay_, &QPushButton::clicked, this, [this] {
        if (auto bound = overlay_.lock()) bound->showOverlay();
    });
    // Last, because refresh() writes to all four widgets.
    reads_.run();
}

CaptureControls::~CaptureControls() = default;

void CaptureControls::refresh() {
    auto capture = capture_.lock();
    // With the capture area gone the policy gets a default input, so the items are still filled
    // in.
    items_ = CaptureControlsPolicy::items(capture ? CaptureControlsInput::of(*capture) : CaptureControlsInput{});
    pauseResume_->setVisible(items_.pauseResume.has_value());
    if (items_.pauseResume) applyCaptureButton(pauseResume_, *items_.pauseResume);
    applyCaptureButton(stop_, items_.stop);
    busy_->setVisible(items_.busy);
    applyCaptureButton(showOverlay_, items_.showOverlay);
}

void CaptureControls::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Half a pixel in on each side: a bar 200 wide is filled from 0.5 to 199.5.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(shape, NimbraTheme::elevated());
}

} // namespace nimbra::gui

// The look page: a panel, an empty state, the status pills, the primary
// button at rest, held down and disabled, the overlay surface with each
// edge over a patterned ground, and the brand images.
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>

#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraBrandArtwork.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/OverlaySurface.hpp"
#include "gui/look/Panel.hpp"
#include "gui/look/PrimaryButton.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/TextStyles.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

// The palette is derived from the one the label already holds, so it can be set only once the
// label exists.
QLabel* lookCaption(const QString& text, QWidget* parent) {
    auto* caption = new QLabel(text, parent);
    caption->setFont(gui::TextStyles::font(gui::TextStyle::callout));
    caption->setPalette(gui::NimbraTheme::secondaryTextPalette(caption->palette()));
    return caption;
}

// Diagonal stripes behind the overlay samples, so that their translucency
// shows.
class StripedGround final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Fills the whole rectangle first, then draws lines that rise from the bottom edge to the top
    // while moving right by the widget's own height, which gives them a slope of 45 degrees at any
    // size.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), gui::NimbraTheme::elevated());
        QColor stripe = gui::NimbraTheme::accent();
        stripe.setAlphaF(0.35F);
        painter.setPen(QPen(stripe, 6));
        // Starting at -height covers the upper left corner, which lines starting at 0 would leave
        // bare. For a ground 300 wide and 100 high, x runs from -100 to 296, 19 lines, and the
        // first one ends at the corner (0, 0). The 22 is measured along the edge, so the lines lie
        // about 15.6 apart across their slope and the pen of 6 leaves about 9.6 of plain ground
        // between them.
        for (int x = -height(); x < width(); x += 22) painter.drawLine(x, height(), x + height(), 0);
    }
};

// Builds one sample from a single flag that picks the title, the caption and the edge together, so
// the words match the setting they describe. The content starts without a parent and is handed to
// the surface, which is the widget returned.
QWidget* overlaySample(bool privacy, QWidget* parent) {
    auto* content = new QWidget();
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* title = new QLabel(privacy ? QStringLiteral("Hidden from screen sharing") : QStringLiteral("Overlay"),
                             content);
    title->setFont(gui::TextStyles::font(gui::TextStyle::headline));
    layout->addWidget(title);
    layout->addWidget(lookCaption(privacy ? QStringLiteral("Dotted accent edge") : QStringLiteral("Hairline edge"),
                                  content));
    auto* surface = new gui::OverlaySurface(content, 12, parent);
    surface->setCompositing(true);
    // Must stay below 1: an opaque background would hide the stripes the sample is laid over.
    surface->setBackgroundOpacity(0.65);
    surface->setCapturePrivacyEnabled(privacy);
    return surface;
}

} // namespace

// Stacks four rows, 0 to 3, each spanning both grid columns. Widgets made without a parent get one
// when a layout installed on a widget takes them in, so the grid's contents end up owned by the
// returned page.
std::unique_ptr<QWidget> makeLookPage() {
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    auto* grid = new QGridLayout(page.get());
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(20);

    // Pills and buttons in a titled panel.
    auto* controls = new QWidget();
    auto* controlsLayout = new QVBoxLayout(controls);
    controlsLayout->setContentsMargins(0, 0, 0, 0);
    controlsLayout->setSpacing(12);
    auto* pills = new QHBoxLayout();
    pills->setSpacing(8);
    pills->addWidget(new gui::StatusPill(QStringLiteral("Recording"), "record.circle.fill", gui::NimbraTheme::recording()));
    pills->addWidget(new gui::StatusPill(QStringLiteral("Live"), "waveform", gui::NimbraTheme::accent()));
    pills->addWidget(new gui::StatusPill(QStringLiteral("Saved"), "checkmark.circle", gui::NimbraTheme::success()));
    pills->addWidget(
        new gui::StatusPill(QStringLiteral("Needs attention"), "exclamationmark.triangle", gui::NimbraTheme::warning()));
    // Takes the spare width, so the pills keep their own widths at the left instead of spreading
    // out.
    pills->addStretch(1);
    // The pills joined a layout that had no widget yet; this call makes them children of the
    // controls. The button row below works the same way.
    controlsLayout->addLayout(pills);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->addWidget(new gui::PrimaryButton(QStringLiteral("Start meeting")));
    auto* held = new gui::PrimaryButton(QStringLiteral("Held down"));
    // Sets the pressed state alone: Qt emits neither pressed() nor clicked() for it.
    held->setDown(true);
    buttons->addWidget(held);
    auto* disabled = new gui::PrimaryButton(QStringLiteral("Unavailable"));
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    buttons->addStretch(1);
    controlsLayout->addLayout(buttons);
    grid->addWidget(new gui::Panel(QStringLiteral("Status and actions"), controls), 0, 0, 1, 2);

    // An empty state, inside an untitled panel.
    auto* empty = new gui::EmptyState("tray", QStringLiteral("No meetings yet"),
                                      QStringLiteral("Meetings you record appear here, with their transcript, "
                                                     "notes and the answers you asked for."));
    // The page is rendered as tall as its content, so without this floor the row would get just
    // the height the empty state asks for.
    empty->setMinimumHeight(240);
    grid->addWidget(new gui::Panel(empty), 1, 0, 1, 2);

    // The overlay surface with each edge over a striped ground.
    auto* ground = new StripedGround();
    auto* groundLayout = new QHBoxLayout(ground);
    // Leaves a band of bare stripes around the samples, to compare with what shows through them.
    groundLayout->setContentsMargins(24, 24, 24, 24);
    groundLayout->setSpacing(24);
    groundLayout->addWidget(overlaySample(false, ground));
    groundLayout->addWidget(overlaySample(true, ground));
    grid->addWidget(ground, 2, 0, 1, 2);

    // The brand images.
    auto* brand = new QWidget();
    auto* brandLayout = new QHBoxLayout(brand);
    brandLayout->setContentsMargins(0, 0, 0, 0);
    brandLayout->setSpacing(16);
    brandLayout->addWidget(new gui::NimbraBrandIcon(64), 0, Qt::AlignVCenter);
    brandLayout->addWidget(new gui::NimbraBrandIcon(32), 0, Qt::AlignVCenter);
    auto* tray = new QLabel();
    tray->setPixmap(gui::nimbraMenuBarIcon().pixmap(QSize(gui::menuBarIconSize, gui::menuBarIconSize)));
    brandLayout->addWidget(tray, 0, Qt::AlignVCenter);
    auto* recording = new QLabel();
    recording->setPixmap(gui::nimbraRecordingIcon().pixmap(QSize(gui::menuBarIconSize, gui::menuBarIconSize)));
    brandLayout->addWidget(recording, 0, Qt::AlignVCenter);
    // The caption is the one item here with a stretch, so it takes the spare width and the images
    // stay together at the left.
    brandLayout->addWidget(lookCaption(QStringLiteral("Brand mark, tray icon and tray icon while recording"), brand),
                           1, Qt::AlignVCenter);
    grid->addWidget(new gui::Panel(QStringLiteral("Brand"), brand), 3, 0, 1, 2);
    // The samples stay at the top of a page laid out taller than they need.
    grid->setRowStretch(4, 1);
    return page;
}

} // namespace nimbra::screenshots

/*
 * Lays out the audio setup and the overlay options, and keeps the overlay controls showing what
 * the preferences hold. A switch handler writes to the weakly held preferences and then runs
 * reads_, so the control ends up at the stored value, not the requested one. The overlay button
 * only toggles the overlay, and refresh() derives its title from the overlay's visibility. Whether
 * a compositor is present takes a separate path, from the followed CompositorCheck through
 * setCompositing() to the opacity view.
 */
#include "gui/settings/SettingsAudioPage.hpp"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/settings/OverlayOpacityPolicy.hpp"
#include "gui/platform/CompositorCheck.hpp"
#include "gui/settings/AudioSetupView.hpp"
#include "gui/settings/OverlayOpacitySettingsView.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {

constexpr int audioPageBlockSpacing = 30;
constexpr int audioPageOverlayRowMargin = 17;
constexpr int audioPageOverlayRowSpacing = 20;
constexpr int audioPageOverlayStackSpacing = 12;
constexpr int audioPageDescriptionSpacing = 7;
constexpr int audioPageMinimumSpacer = 12;

const QString audioPageShowOnStartText = QStringLiteral("Show when a meeting starts");
const QString audioPageShowOnStartLabel = QStringLiteral("Show overlay when a meeting starts");
// Used twice: as the fixed heading of the visibility row, and as the button's text while the
// overlay is hidden.
const QString audioPageShowOverlayTitle = QStringLiteral("Show overlay");
const QString audioPageHideOverlayTitle = QStringLiteral("Hide overlay");
const QString audioPageVisibilityDetail = QStringLiteral("Drag the overlay or use your movement shortcuts.");
const QString audioPageVisibilityHint = QStringLiteral("Changes the overlay\u2019s visibility without starting or "
                                                       "stopping a meeting.");

// Passes the length along because a string_view need not end in a null character. The bytes are
// read as UTF-8.
QString audioPagePageText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

} // namespace

SettingsAudioPage::SettingsAudioPage(const AppAreas& areas, QWidget* parent)
    : QWidget(parent), preferences_(areas.preferences), overlay_(areas.overlay) {
    setObjectName(QStringLiteral("settingsAudioPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(audioPageBlockSpacing);
    column->addWidget(new SettingsPageTitle(QStringLiteral("Audio & overlay"), this));

    auto* audioBlock = new QWidget(this);
    auto* audio = new QVBoxLayout(audioBlock);
    audio->setContentsMargins(0, 0, 0, 0);
    audio->setSpacing(0);
    audio->addWidget(SettingsPieces::sectionHeading(QStringLiteral("Audio"), audioBlock));
    audio->addWidget(new SettingsDivider(audioBlock));
    audio_ = new AudioSetupView(areas.capture, areas.navigation, areas.preferences, false,
                                AudioSetupView::Presentation::settings, audioBlock);
    audio->addWidget(audio_);
    column->addWidget(audioBlock);

    auto* overlayBlock = new QWidget(this);
    auto* overlay = new QVBoxLayout(overlayBlock);
    overlay->setContentsMargins(0, 0, 0, 0);
    overlay->setSpacing(0);
    overlay->addWidget(SettingsPieces::sectionHeading(QStringLiteral("Overlay"), overlayBlock));
    overlay->addWidget(new SettingsDivider(overlayBlock));
    // Receives the preferences itself, so refresh() leaves it alone; this page passes on only the
    // compositor's presence.
    opacity_ = new OverlayOpacitySettingsView(areas.preferences, overlayBlock);
    overlay->addWidget(opacity_);
    reduce_ = new SettingsToggleRow(audioPagePageText(OverlayOpacityPolicy::reduceTransparencyTitle),
                                    audioPagePageText(OverlayOpacityPolicy::reduceTransparencyDetail), overlayBlock);
    reduce_->setObjectName(QStringLiteral("reduceTransparency"));
    connect(reduce_, &SettingsToggleRow::toggledByUser, this, [this](bool on) {
        if (auto bound = preferences_.lock()) bound->setReduceTransparency(on);
        // Reads the stored value back, as the start switch below does, so the row does not keep a
        // state that was not accepted.
        reads_.run();
    });
    overlay->addWidget(reduce_);
    overlay->addWidget(new SettingsDivider(overlayBlock));

    auto* startRow = new QWidget(overlayBlock);
    auto* start = new QHBoxLayout(startRow);
    start->setContentsMargins(0, audioPageOverlayRowMargin, 0, audioPageOverlayRowMargin);
    start->setSpacing(audioPageOverlayRowSpacing);
    start->addWidget(SettingsPieces::lineLabel(audioPageShowOnStartText, SettingsPieces::bodySize, false, startRow), 0,
                     Qt::AlignVCenter);
    start->addStretch(1);
    // The stretch before it can shrink to nothing; this fixed spacer still keeps the text and the
    // switch apart in a narrow window.
    start->addSpacing(audioPageMinimumSpacer);
    showOnStart_ = new SettingsSwitch(audioPageShowOnStartLabel, startRow);
    showOnStart_->setObjectName(QStringLiteral("showOnStart"));
    // Listens to clicked(), which setChecked() does not emit, so refresh() can move the switch
    // without writing the value back to the preferences.
    connect(showOnStart_, &QAbstractButton::clicked, this, [this](bool on) {
        if (auto bound = preferences_.lock()) bound->setShowOverlayOnStart(on);
        // A refused change publishes nothing: the switch takes the stored value back.
        reads_.run();
    });
    start->addWidget(showOnStart_, 0, Qt::AlignVCenter);
    overlay->addWidget(startRow);
    overlay->addWidget(new SettingsDivider(overlayBlock));

    // Created without a parent, like the button below; both are handed to the adaptive row, which
    // arranges them.
    auto* description = new QWidget();
    auto* texts = new QVBoxLayout(description);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(audioPageDescriptionSpacing);
    texts->addWidget(
        SettingsPieces::lineLabel(audioPageShowOverlayTitle, SettingsPieces::bodySize, false, description));
    QLabel* detail = SettingsPieces::label(audioPageVisibilityDetail, SettingsPieces::detailSize, true, description);
    texts->addWidget(detail);
    overlayButton_ = new SettingsOutlineButton(audioPageShowOverlayTitle);
    overlayButton_->setObjectName(QStringLiteral("overlayVisibility"));
    overlayButton_->setToolTip(audioPageVisibilityHint);
    connect(overlayButton_, &QPushButton::clicked, this, [this] {
        // Runs no read-back here, unlike the switches: the title changes when refresh() next runs.
        if (auto bound = overlay_.lock()) bound->toggleOverlay();
    });
    // Carries the vertical margins, so that the adaptive row inside deals only with its two parts.
    auto* visibilityHolder = new QWidget(overlayBlock);
    auto* margins = new QVBoxLayout(visibilityHolder);
    margins->setContentsMargins(0, audioPageOverlayRowMargin, 0, audioPageOverlayRowMargin);
    // The width passed here grows with the detail font: at 13 pixels it is 13 * 22 = 286. The font
    // must be sized in pixels, since QFont::pixelSize() returns -1 for one sized in points.
    visibilityRow_ =
        new SettingsAdaptiveRow(description, overlayButton_, audioPageOverlayRowSpacing, audioPageOverlayStackSpacing,
                                SettingsPieces::font(SettingsPieces::detailSize).pixelSize() * 22, visibilityHolder);
    margins->addWidget(visibilityRow_);
    overlay->addWidget(visibilityHolder);
    column->addWidget(overlayBlock);
    // Takes up spare height at the bottom, so the blocks stay together at the top.
    column->addStretch(1);

    // The page starts with a check of its own. followCompositor() can later switch to another one,
    // and this one then stays behind as an unused child.
    auto* own = new CompositorCheck(this);
    // Needs opacity_ to exist, because it passes on the present state immediately.
    followCompositor(*own);
    reads_.run();
}

SettingsAudioPage::~SettingsAudioPage() {
    reads_.cancel();
    // The base class deletes the child widgets after this class's members are gone, while both
    // handlers use preferences_ and reads_. Cutting the connections here keeps a signal sent
    // during teardown from reaching them.
    QObject::disconnect(reduce_, nullptr, this, nullptr);
    QObject::disconnect(showOnStart_, nullptr, this, nullptr);
}

// Drops the connection to the previous check first, so only one check drives the view and passing
// the same one twice does not connect it twice. The present state is fetched directly, since
// presenceChanged reports only later changes. The check is not taken over: its owner remains
// responsible for it.
void SettingsAudioPage::followCompositor(CompositorCheck& compositor) {
    if (followed_) QObject::disconnect(followed_, nullptr, this, nullptr);
    followed_ = &compositor;
    setCompositing(compositor.present());
    connect(&compositor, &CompositorCheck::presenceChanged, this, &SettingsAudioPage::setCompositing);
}

void SettingsAudioPage::setCompositing(bool compositing) { opacity_->setCompositing(compositing); }

// Returns without touching a control when either area is gone, so the page keeps its last display.
void SettingsAudioPage::refresh() {
    auto preferences = preferences_.lock();
    auto overlay = overlay_.lock();
    if (!preferences || !overlay) return;
    const auto put = [](QAbstractButton* control, bool on) {
        if (control->isChecked() == on) return;
        // setChecked() emits toggled(); blocking it keeps an update from the model from looking
        // like a change made by the user.
        const QSignalBlocker blocker(control);
        control->setChecked(on);
    };
    reduce_->setOn(preferences->reduceTransparency());
    put(showOnStart_, preferences->showOverlayOnStart());
    // The title names what the next click will do: a visible overlay gives "Hide overlay", a
    // hidden one "Show overlay".
    const QString title = overlay->overlayIsVisible() ? audioPageHideOverlayTitle : audioPageShowOverlayTitle;
    if (overlayButton_->text() != title) {
        overlayButton_->setText(title);
        // The two titles differ in width, so the layout is told to ask for the button's size
        // again.
        overlayButton_->updateGeometry();
    }
}

} // namespace nimbra::gui

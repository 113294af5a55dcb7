/*
 * Builds and updates the audio setup controls in one of three forms: a short repair list, a full
 * standard page or a settings page. The constructor builds the widgets of one form once; after
 * that a refresh takes a snapshot of the models and only changes texts, visibility and enabled
 * states. Clicks go to the capture, navigation or preferences area, which the view holds weakly
 * and locks for each use, and their results come back through a refresh. The exception is the
 * message about opening the sound settings, which the view keeps itself.
 */
#include "gui/settings/AudioSetupView.hpp"

#include <algorithm>

#include <QtCore/QSignalBlocker>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "appcore/settings/SoundSettingsLauncher.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PrimaryButton.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/settings/AudioStatusLabel.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {

namespace SetupPolicy = AudioSetupViewPolicy;

constexpr int setupRepairSpacing = 8;
constexpr int setupRepairBlockSpacing = 6;
// Equals the row's symbol width plus its spacing, 18 + 10, so the repair text of the standard page
// starts under the row's title and not under its symbol.
constexpr int setupRepairBlockIndent = 28;
constexpr int setupStandardSpacing = 14;
constexpr int setupRowsSpacing = 12;
constexpr int setupRowSymbolWidth = 18;
constexpr int setupRowSpacing = 10;
constexpr int setupRowTextSpacing = 4;
constexpr int setupSettingsRowMargin = 16;
constexpr int setupSettingsRowSpacing = 20;
constexpr int setupSettingsRowStackSpacing = 12;
constexpr int setupSettingsLabelsSpacing = 5;
constexpr int setupSettingsMinimumLabels = 220;
constexpr int setupSettingsNoteGap = 14;
constexpr int setupControlsSpacing = 12;
constexpr int setupControlsTopMargin = 16;
constexpr int setupControlsButtonSpacing = 18;
constexpr int setupProgressSpacing = 10;
// The progress bar is sized from this: 16 * 3 = 48 wide and at most 16 / 2 = 8 high.
constexpr int setupSpinnerWidth = 16;
constexpr int setupIconSize = 14;

// The length is passed on because a string view need not end in a null character.
QString setupText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// A refresh passes through here whether or not anything changed; equal text is left alone, so a
// refresh without news leaves the label as it is.
void setupSetText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// Compares with `isHidden`, the widget's own state, and not with `isVisible`, which is also false
// for a child whose window is not on screen yet. The two flags are opposites, so equality means
// the state has to change. A null widget is passed over.
void setupShow(QWidget* widget, bool shown) {
    if (widget && widget->isHidden() == shown) widget->setVisible(shown);
}

void setupEnable(QWidget* widget, bool enabled) {
    if (widget && widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

// The title and the colour are compared before they are set, while the symbol is handed over each
// time.
void setupApplyPill(StatusPill* pill, const AudioStatusLook& look) {
    const QString title = setupText(look.label);
    if (pill->title() != title) pill->setTitle(title);
    pill->setSymbol(look.symbol);
    const QColor colour = audioToneColour(look.tone);
    if (pill->color() != colour) pill->setColor(colour);
}

QLabel* setupLabel(const QString& text, TextStyle style, QWidget* parent, bool secondary, bool wraps,
                   std::optional<QFont::Weight> weight = std::nullopt) {
    auto* made = new QLabel(text, parent);
    // By default a label guesses whether its text is rich text; plain text is forced so that
    // characters such as < are shown as they are.
    made->setTextFormat(Qt::PlainText);
    made->setFont(TextStyles::font(style, weight));
    made->setWordWrap(wraps);
    if (secondary) SettingsPieces::setTextColour(made, NimbraTheme::secondaryText());
    return made;
}

// The place of a source in `sources_`: the microphone has 0 and any other kind 1. The build and
// refresh methods all go through this, so they meet the same widgets. A further kind of source
// would need a place of its own here, or it would overwrite the parts at 1.
std::size_t setupIndex(AudioSourceKind source) { return source == AudioSourceKind::microphone ? 0 : 1; }

} // namespace

AudioSetupView::AudioSetupView(std::shared_ptr<AppCapture> capture, std::shared_ptr<AppNavigation> navigation,
                               std::shared_ptr<AppPreferences> preferences, bool repairOnly, Presentation presentation,
                               QWidget* parent)
    : QWidget(parent), capture_(capture), navigation_(navigation), preferences_(preferences), repairOnly_(repairOnly),
      presentation_(presentation) {
    setObjectName(repairOnly ? QStringLiteral("audioSetupRepair") : QStringLiteral("audioSetup"));
    // The repair flag is tested first, so a repair view ignores the presentation it was given.
    if (repairOnly_) {
        buildRepairContent();
    } else if (presentation_ == Presentation::settings) {
        buildSettings();
    } else {
        buildStandard();
    }
    // With the view as the context object, Qt drops this connection when the view is destroyed, so
    // the lambda cannot run on a dead view.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) applicationBecameActive();
    });
    // Comes after the build, because the refresh methods use the widgets of their form without
    // testing most of them for null.
    reads_.run();
}

// Cancelled in the destructor's body, while the members and the child widgets still exist.
AudioSetupView::~AudioSetupView() { reads_.cancel(); }

const AudioSetupView::SourceParts& AudioSetupView::parts(AudioSourceKind source) const {
    return sources_[setupIndex(source)];
}

// True only while the preferences area is alive, has a launcher and that launcher reports itself
// available. The refresh methods ask again each time, and a false answer hides the buttons that
// open the sound settings.
bool AudioSetupView::soundSettingsAvailable() const {
    const auto preferences = preferences_.lock();
    return preferences && preferences->soundSettingsLauncher() && preferences->soundSettingsLauncher()->available();
}

// Makes the button for one source in either look: outlined for the settings page, or a plain
// button with an icon for the other two forms. The caller places it in a layout and keeps the
// pointer, and a refresh later decides whether it is shown and enabled.
QPushButton* AudioSetupView::makeOpenSettingsButton(AudioSourceKind source, QWidget* parent, bool outline) {
    const QString title = setupText(SetupPolicy::openSoundSettingsTitle);
    QPushButton* button =
        outline ? static_cast<QPushButton*>(new SettingsOutlineButton(title, parent)) : new QPushButton(title, parent);
    button->setObjectName(QStringLiteral("openSoundSettings"));
    if (!outline) {
        button->setIcon(SymbolIcons::icon("gearshape", NimbraTheme::primaryText(), setupIconSize));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The visible title is the same for every source, so the source's name is added for screen
    // readers to tell the buttons apart.
    button->setAccessibleName(setupText(SetupPolicy::openSoundSettingsAccessiblePrefix) +
                              setupText(displayName(source)));
    // The source plays no part in the click: whichever button is pressed, the same program is
    // opened.
    connect(button, &QPushButton::clicked, this, [this] { openSoundSettings(); });
    return button;
}

// ---- Home: the repair content -----------------------------------------------------------

void AudioSetupView::buildRepairContent() {
    // Builds a block of text and button for each source, then the review button and the notice.
    // The texts start empty, and nothing is hidden yet; `refreshRepair` fills and hides the parts.
    // The outer layout holds a single content widget, so that the spacing inside it stays fixed
    // when the view is given more height.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    repairContent_ = new QWidget(this);
    repairContent_->setObjectName(QStringLiteral("repairContent"));
    outer->addWidget(repairContent_);
    // Taller than its content, the view keeps the content at its top on the
    // column's own gaps rather than spreading them.
    outer->addStretch(1);
    auto* column = new QVBoxLayout(repairContent_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(setupRepairSpacing);
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[setupIndex(source)];
        part.repairBlock = new QWidget(repairContent_);
        auto* block = new QVBoxLayout(part.repairBlock);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(setupRepairSpacing);
        part.repairText = setupLabel(QString(), TextStyle::caption, part.repairBlock, true, true);
        part.repairText->setObjectName(QStringLiteral("repairText"));
        block->addWidget(part.repairText);
        part.openSettings = makeOpenSettingsButton(source, part.repairBlock, false);
        block->addWidget(part.openSettings, 0, Qt::AlignLeft);
        column->addWidget(part.repairBlock);
    }
    review_ = new QPushButton(setupText(SetupPolicy::reviewAudioSettingsTitle), repairContent_);
    review_->setObjectName(QStringLiteral("reviewAudioSettings"));
    review_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The section is set before the destination, so the settings page is already turned to audio
    // when the console moves to it.
    connect(review_, &QPushButton::clicked, this, [this] {
        if (auto navigation = navigation_.lock()) {
            navigation->setSettingsSection(SettingsSection::audio);
            navigation->setDestination(ConsoleDestination::settings());
        }
    });
    column->addWidget(review_, 0, Qt::AlignLeft);
    settingsNoticeLabel_ = setupLabel(QString(), TextStyle::caption, repairContent_, false, true);
    settingsNoticeLabel_->setObjectName(QStringLiteral("settingsNotice"));
    SettingsPieces::setTextColour(settingsNoticeLabel_, SettingsPieces::noticeColour());
    column->addWidget(settingsNoticeLabel_);
}

// Decides first whether the view is shown at all, then which source blocks appear, which one of
// them carries the button, and last the review button and the notice. The order matters: the
// button depends on the complete list of sources that offer it, so that list is collected in a
// pass of its own before the blocks are touched.
void AudioSetupView::refreshRepair(const AudioSetupViewInput& input) {
    const bool shown = SetupPolicy::showsRepairContent(input);
    // Nothing to repair: the view takes no space on the page. Made before
    // its page (the pane registry's way), it is only ever hidden here: shown
    // without a parent it would open as a window of its own. A widget never
    // shown already answers hidden, yet a layout shows it when it takes it
    // in unless it was hidden on purpose, so the hide is always said.
    if (!shown) {
        if (!isHidden() || !testAttribute(Qt::WA_WState_ExplicitShowHide)) setVisible(false);
        return;
    }
    if (parentWidget() != nullptr) setupShow(this, true);
    const auto blocked = SetupPolicy::blockedPermissions(input);
    const bool launcher = soundSettingsAvailable();
    // One sound settings program serves every source: one button, under the
    // last source that offers it, named for all of them when several do.
    std::vector<AudioSourceKind> offering; // in the page's order
    // Only a denied permission puts a source on this list. A source blocked in another state still
    // gets its block and text below, but no button.
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        if (std::any_of(blocked.begin(), blocked.end(), [&](const SourceReadiness& item) {
                return item.source == source && item.state == ReadinessState::permissionDenied;
            }))
            offering.push_back(source);
    }
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[setupIndex(source)];
        const auto found = std::find_if(blocked.begin(), blocked.end(),
                                        [&](const SourceReadiness& item) { return item.source == source; });
        // A source that is not blocked loses its whole block, text and button together, so the
        // rest of the loop can skip it.
        setupShow(part.repairBlock, found != blocked.end());
        if (found == blocked.end()) continue;
        setupSetText(part.repairText, setupText(SetupPolicy::repairDescription(true, source, found->state)));
        // If both sources are denied, `offering` holds two entries and only the second one's block
        // gets the button. If only the first is denied, it is also the last entry and gets the
        // button itself.
        const bool offers = launcher && !offering.empty() && offering.back() == source;
        setupShow(part.openSettings, offers);
        setupEnable(part.openSettings, input.canConfigureAudio);
        if (offers) {
            // Set again on each refresh that shows the button, because the number of sources it
            // stands for can change: with two it has the general title, with one the prefix and
            // that source's name.
            part.openSettings->setAccessibleName(
                offering.size() > 1 ? setupText(SetupPolicy::openSoundSettingsTitle)
                                    : setupText(SetupPolicy::openSoundSettingsAccessiblePrefix) +
                                          setupText(displayName(source)));
        }
    }
    // The review button and the source blocks exclude each other: a blocked source is repaired
    // first, and the review is offered only once none is left.
    setupShow(review_, blocked.empty() && SetupPolicy::needsAudioReview(input));
    // With no program to open, the notice says where the settings are.
    std::optional<std::string> notice = settingsNotice_;
    // A message left by an earlier click comes first. The fallback is put only in the local copy,
    // never in `settingsNotice_`, so it goes away by itself on the first refresh that finds a
    // launcher.
    if (!notice && !launcher && !offering.empty()) notice = std::string(SetupPolicy::soundSettingsNotice(true, false));
    // An old message is held back once no source is blocked, even though `settingsNotice_` still
    // has it.
    const bool noticeShown = !blocked.empty() && notice.has_value();
    setupShow(settingsNoticeLabel_, noticeShown);
    if (noticeShown) setupSetText(settingsNoticeLabel_, QString::fromStdString(*notice));
}

// ---- Parts shared by both full presentations --------------------------------------------

QWidget* AudioSetupView::buildProgressRow(QWidget* parent, int textSize) {
    // Fills `spinner_`, `phase_` and `cancel_` for whichever full presentation calls it, and
    // returns the row for the caller to place and keep as `progressRow_`. The text size is given
    // in pixels because the two presentations take it from different scales.
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("progressRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(setupProgressSpacing);
    spinner_ = new QProgressBar(row);
    // A range with equal ends of 0 makes Qt show a busy indicator without a percentage, since no
    // amount of progress is known here.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedWidth(setupSpinnerWidth * 3);
    spinner_->setMaximumHeight(setupSpinnerWidth / 2);
    layout->addWidget(spinner_, 0, Qt::AlignVCenter);
    phase_ = SettingsPieces::lineLabel(QString(), textSize, true, row);
    phase_->setObjectName(QStringLiteral("phaseText"));
    layout->addWidget(phase_, 0, Qt::AlignVCenter);
    cancel_ = new QPushButton(setupText(SetupPolicy::cancelSetupTitle), row);
    cancel_->setObjectName(QStringLiteral("cancelSetup"));
    cancel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // Only asks the setup to stop. The row stays until the phase is idle again, and meanwhile
        // `refreshShared` disables this button during cancelling, so the request is not repeated.
        if (auto capture = capture_.lock()) capture->audioSetup()->cancel();
    });
    layout->addWidget(cancel_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return row;
}

QWidget* AudioSetupView::buildNoticeRow(QWidget* parent, int textSize, bool allOrange) {
    // Builds the row for the setup's own message, which is separate from the label for the sound
    // settings message. `allOrange` gives the text and the dismiss icon the notice colours as
    // well; without it only the symbol at the front stands out.
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("noticeRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(setupProgressSpacing);
    auto* symbol = new QLabel(row);
    symbol->setPixmap(SymbolIcons::icon("info.circle", NimbraTheme::warning(), setupIconSize).pixmap(setupIconSize));
    layout->addWidget(symbol, 0, Qt::AlignTop);
    notice_ = SettingsPieces::label(QString(), textSize, false, row);
    notice_->setObjectName(QStringLiteral("setupNotice"));
    // Lets the user select the message with the mouse and copy it.
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (allOrange) SettingsPieces::setTextColour(notice_, SettingsPieces::noticeColour());
    layout->addWidget(notice_, 1, Qt::AlignTop);
    dismiss_ = new QToolButton(row);
    dismiss_->setObjectName(QStringLiteral("dismissNotice"));
    dismiss_->setAutoRaise(true);
    dismiss_->setIcon(
        SymbolIcons::icon("xmark", allOrange ? NimbraTheme::warning() : NimbraTheme::secondaryText(), setupIconSize));
    // The button has an icon and no text, so its meaning has to be given to screen readers and as
    // a tool tip.
    dismiss_->setAccessibleName(setupText(SetupPolicy::dismissMessageLabel));
    dismiss_->setToolTip(setupText(SetupPolicy::dismissMessageLabel));
    connect(dismiss_, &QToolButton::clicked, this, [this] { dismissNotice(); });
    layout->addWidget(dismiss_, 0, Qt::AlignTop);
    return row;
}

// g++ 12 misreads the empty optional handed to the notice's setter as
// uninitialised once inlined (docs/TRAPS.md).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void AudioSetupView::dismissNotice() {
    // The message belongs to the setup model, so it is cleared there and the row is not touched;
    // `refreshShared` hides the row when it finds no notice.
    if (auto capture = capture_.lock()) capture->audioSetup()->setNotice(std::nullopt);
}
#pragma GCC diagnostic pop

// Updates the parts that both full presentations build under the same member names. Their own
// refresh methods call it last. The repair form must not come here, since it never builds most of
// these widgets.
void AudioSetupView::refreshShared(const AudioSetupViewInput& input) {
    const bool settings = presentation_ == Presentation::settings;
    // Three texts are possible: without computer audio the microphone caption, otherwise the
    // settings note or the standard caption, depending on the presentation.
    setupSetText(includeCaption_, setupText(input.includeComputerAudio ? (settings ? SetupPolicy::settingsIncludedNote
                                                                                   : SetupPolicy::includedCaption)
                                                                       : SetupPolicy::microphoneOnlyCaption));
    // The settings page shows the caption only while computer audio is included, so the microphone
    // caption set above is not seen there; the standard page keeps its caption in view in both
    // cases.
    if (settings) setupShow(includeCaption_, input.includeComputerAudio);
    // The title depends on whether there is a readiness result yet, which is why the button is
    // built without a fixed text.
    check_->setText(setupText(SetupPolicy::checkTitle(settings, input.readiness.has_value())));
    setupEnable(check_, SetupPolicy::checkEnabled(input));
    setupEnable(prepare_, SetupPolicy::prepareEnabled(input));
    setupShow(activeNote_, isActive(input.capturePhase));
    // Every phase except idle counts as working, cancelling included, so the row does not vanish
    // while a cancelled setup is still winding down.
    const bool working = input.setupPhase != AudioSetupPhase::idle;
    setupShow(progressRow_, working);
    // When idle the old phase text is left in the hidden row; it is replaced before the row is
    // shown with a new phase, because both happen in the same refresh.
    if (working) {
        const QString text = setupText(SetupPolicy::phaseText(input.setupPhase));
        setupSetText(phase_, text);
        // A bar without a percentage says nothing to a screen reader, so it is given the phase as
        // its name.
        spinner_->setAccessibleName(text);
    }
    setupEnable(cancel_, input.setupPhase != AudioSetupPhase::cancelling);
    // This message comes from the model, whereas `settingsNotice_` below is the view's own; both
    // can be shown at once.
    setupShow(noticeRow_, input.setupNotice.has_value());
    if (input.setupNotice) setupSetText(notice_, QString::fromStdString(*input.setupNotice));
    // The way back to the microphone alone is offered only while computer audio is included, as
    // there is nothing to switch off otherwise.
    setupShow(useMicrophoneOnly_, input.includeComputerAudio);
    setupEnable(useMicrophoneOnly_, input.canConfigureAudio);
    setupShow(settingsNoticeLabel_, settingsNotice_.has_value());
    if (settingsNotice_) setupSetText(settingsNoticeLabel_, QString::fromStdString(*settingsNotice_));
}

// Carries a change of the toggle to the model and then sets the toggle from what the model holds.
// The widget has already flipped when its click arrives, so the model's answer has to win. For
// example, a user ticks the box, the model refuses and still answers false, and the box is
// unticked again at once.
void AudioSetupView::writeIncludeComputerAudio(bool include) {
    auto capture = capture_.lock();
    if (!capture) return;
    capture->setIncludeComputerAudio(include);
    // A refused change publishes nothing: put the model's value back now.
    const bool held = capture->includeComputerAudio();
    // Each full presentation builds just one of the two toggles, so both are tested for null. The
    // blocker keeps this correction from sending a `toggled` signal as if the state had been
    // changed by hand.
    if (includeCheckbox_ && includeCheckbox_->isChecked() != held) {
        const QSignalBlocker blocker(includeCheckbox_);
        includeCheckbox_->setChecked(held);
    }
    if (includeSwitch_ && includeSwitch_->isChecked() != held) {
        const QSignalBlocker blocker(includeSwitch_);
        includeSwitch_->setChecked(held);
    }
}

// Goes through the same path as the toggle, so the checkbox or switch follows at once. The
// condition is asked again at the click, because the button's enabled state dates from the last
// refresh.
void AudioSetupView::useMicrophoneOnly() {
    auto capture = capture_.lock();
    // The click counts only while audio may still be configured.
    if (capture && capture->canConfigureAudio()) writeIncludeComputerAudio(false);
}

// ---- Standard presentation --------------------------------------------------------------

void AudioSetupView::buildStandard() {
    // Builds the standard page from top to bottom: the toggle, a row and a repair block per
    // source, the speech row, the buttons, then the progress and message rows. All parts are made
    // whether they are needed or not, and `refreshStandard` hides those that do not apply.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(setupStandardSpacing);

    includeCheckbox_ = new QCheckBox(setupText(SetupPolicy::includeToggleTitle), this);
    includeCheckbox_->setObjectName(QStringLiteral("includeComputerAudio"));
    includeCheckbox_->setToolTip(setupText(SetupPolicy::includeToggleHint));
    // Listens to `clicked` and not to `toggled`: it is sent for the user's own clicks and not by
    // `setChecked`, so a refresh that sets the box does not write the value back to the model.
    connect(includeCheckbox_, &QCheckBox::clicked, this, [this](bool on) { writeIncludeComputerAudio(on); });
    column->addWidget(includeCheckbox_);
    includeCaption_ = setupLabel(QString(), TextStyle::caption, this, true, true);
    includeCaption_->setObjectName(QStringLiteral("includeCaption"));
    column->addWidget(includeCaption_);

    auto* rows = new QVBoxLayout();
    rows->setSpacing(setupRowsSpacing);
    // Makes one row with symbol, title, status pill and detail, and stores its widgets in `part`.
    // The same lambda serves the sources and the speech row, so all rows line up.
    const auto makeRow = [&](const QString& title, std::string_view symbol, SourceParts& part) {
        part.row = new QWidget(this);
        auto* row = new QHBoxLayout(part.row);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(setupRowSpacing);
        auto* symbolLabel = new QLabel(part.row);
        symbolLabel->setFixedWidth(setupRowSymbolWidth);
        symbolLabel->setPixmap(
            SymbolIcons::icon(symbol, NimbraTheme::secondaryText(), setupIconSize).pixmap(setupIconSize));
        row->addWidget(symbolLabel, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(setupRowTextSpacing);
        auto* line = new QHBoxLayout();
        line->setSpacing(setupRowSpacing);
        part.title = setupLabel(title, TextStyle::callout, part.row, false, false, QFont::DemiBold);
        part.title->setObjectName(QStringLiteral("rowTitle"));
        line->addWidget(part.title, 0, Qt::AlignVCenter);
        line->addStretch(1);
        // The empty title and question mark are placeholders; `refreshStandard` sets the real
        // status on the pill.
        part.pill = new StatusPill(QString(), "questionmark.circle", NimbraTheme::secondaryText(), part.row);
        line->addWidget(part.pill, 0, Qt::AlignVCenter);
        texts->addLayout(line);
        part.detail = setupLabel(QString(), TextStyle::caption, part.row, true, true);
        part.detail->setObjectName(QStringLiteral("rowDetail"));
        part.detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(part.detail);
        row->addLayout(texts, 1);
        rows->addWidget(part.row);
    };
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[setupIndex(source)];
        makeRow(setupText(displayName(source)), source == AudioSourceKind::microphone ? "mic" : "speaker.wave.2", part);
        // The repair block goes into the same layout right after its source's row, so it stays
        // beneath that source when it is shown, and takes no space when hidden.
        part.repairBlock = new QWidget(this);
        auto* block = new QVBoxLayout(part.repairBlock);
        block->setContentsMargins(setupRepairBlockIndent, 0, 0, 0);
        block->setSpacing(setupRepairBlockSpacing);
        part.repairText = setupLabel(QString(), TextStyle::caption, part.repairBlock, true, true);
        part.repairText->setObjectName(QStringLiteral("repairText"));
        block->addWidget(part.repairText);
        part.openSettings = makeOpenSettingsButton(source, part.repairBlock, false);
        block->addWidget(part.openSettings, 0, Qt::AlignLeft);
        rows->addWidget(part.repairBlock);
    }
    // Speech is not an audio source and has no place in `sources_`. This local struct only
    // collects the pointers; the widgets belong to the view through their parents and outlive it,
    // and the two that change are kept in members.
    SourceParts speech;
    makeRow(setupText(SetupPolicy::localSpeechTitle), "text.bubble", speech);
    speechPill_ = speech.pill;
    speechDetail_ = speech.detail;
    column->addLayout(rows);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);
    activeNote_ = setupLabel(setupText(SetupPolicy::standardActiveMeetingNote), TextStyle::caption, this, true, true);
    activeNote_->setObjectName(QStringLiteral("activeMeetingNote"));
    column->addWidget(activeNote_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(setupRowsSpacing);
    check_ = new QPushButton(this);
    check_->setObjectName(QStringLiteral("checkAvailability"));
    check_->setToolTip(setupText(SetupPolicy::checkHint));
    connect(check_, &QPushButton::clicked, this, [this] {
        // False asks for a check only; the prepare button below starts the same setup with true.
        if (auto capture = capture_.lock()) capture->audioSetup()->begin(false);
    });
    buttons->addWidget(check_);
    prepare_ = new QPushButton(setupText(SetupPolicy::prepareTitle), this);
    prepare_->setObjectName(QStringLiteral("prepareAudio"));
    prepare_->setToolTip(setupText(SetupPolicy::prepareHint));
    connect(prepare_, &QPushButton::clicked, this, [this] {
        if (auto capture = capture_.lock()) capture->audioSetup()->begin(true);
    });
    buttons->addWidget(prepare_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The caption style's pixel size is passed, so the progress text matches the captions around
    // it.
    progressRow_ = buildProgressRow(this, TextStyles::metrics(TextStyle::caption).pixelSize);
    column->addWidget(progressRow_);
    auto* note = setupLabel(setupText(SetupPolicy::standardPrepareNote), TextStyle::caption, this, true, true);
    note->setObjectName(QStringLiteral("prepareNote"));
    column->addWidget(note);
    noticeRow_ = buildNoticeRow(this, TextStyles::metrics(TextStyle::callout).pixelSize, false);
    column->addWidget(noticeRow_);
    useMicrophoneOnly_ = new QPushButton(setupText(SetupPolicy::useMicrophoneOnlyTitle), this);
    useMicrophoneOnly_->setObjectName(QStringLiteral("useMicrophoneOnly"));
    useMicrophoneOnly_->setToolTip(setupText(SetupPolicy::useMicrophoneOnlyHint));
    useMicrophoneOnly_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(useMicrophoneOnly_, &QPushButton::clicked, this, [this] { useMicrophoneOnly(); });
    column->addWidget(useMicrophoneOnly_, 0, Qt::AlignLeft);
    settingsNoticeLabel_ = setupLabel(QString(), TextStyle::caption, this, false, true);
    settingsNoticeLabel_->setObjectName(QStringLiteral("settingsNotice"));
    settingsNoticeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    SettingsPieces::setTextColour(settingsNoticeLabel_, SettingsPieces::noticeColour());
    column->addWidget(settingsNoticeLabel_);
    // Takes up any extra height, so the column stays together at the top of the view.
    column->addStretch(1);
}

// Brings the standard page in line with one snapshot of the models: first the toggle, then each
// source's pill, detail and repair block, then speech, and last the parts shared with the settings
// page.
void AudioSetupView::refreshStandard(const AudioSetupViewInput& input) {
    if (includeCheckbox_->isChecked() != input.includeComputerAudio) {
        // Keeps a change that came from the model from being announced as a toggle of the box.
        const QSignalBlocker blocker(includeCheckbox_);
        includeCheckbox_->setChecked(input.includeComputerAudio);
    }
    setupEnable(includeCheckbox_, input.canConfigureAudio);
    const bool launcher = soundSettingsAvailable();
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[setupIndex(source)];
        const bool excluded = !SetupPolicy::selected(input, source);
        const auto found = SetupPolicy::item(input, source);
        // Empty when the snapshot has no entry for this source; the status and the detail rule
        // below accept that as a case of its own.
        const std::optional<ReadinessState> state = found ? std::optional(found->state) : std::nullopt;
        // Being excluded goes before any state: a source the user left out shows the excluded
        // status even if a readiness entry for it exists.
        setupApplyPill(part.pill, excluded ? SetupPolicy::excludedStatus() : SetupPolicy::status(state));
        const std::string detail = SetupPolicy::standardSourceDetail(input, source,
                                                                     source == AudioSourceKind::microphone
                                                                         ? SetupPolicy::microphoneFallback
                                                                         : SetupPolicy::computerAudioFallback);
        const bool showsDetail = SetupPolicy::standardShowsDetail(detail, excluded, state);
        setupShow(part.detail, showsDetail);
        if (showsDetail) setupSetText(part.detail, QString::fromStdString(detail));
        // An empty result means there is nothing to repair, and the block is hidden with its old
        // text still in it.
        const auto repair = SetupPolicy::standardRepairState(input, source);
        setupShow(part.repairBlock, repair.has_value());
        if (repair) {
            setupSetText(part.repairText, setupText(SetupPolicy::repairDescription(false, source, *repair)));
            // A restricted permission keeps the explanation but not the button; in any other
            // repair state the button still needs a launcher to open the program with.
            setupShow(part.openSettings, *repair != ReadinessState::permissionRestricted && launcher);
            setupEnable(part.openSettings, input.canConfigureAudio);
        }
    }
    // Without a readiness result there is no speech state either, and the pill shows the status
    // for an unknown state.
    const std::optional<ReadinessState> speech =
        input.readiness ? std::optional(input.readiness->transcription) : std::nullopt;
    setupApplyPill(speechPill_, SetupPolicy::status(speech));
    const std::string detail = SetupPolicy::standardSpeechDetail(input);
    // The second argument is fixed at false, as the speech row cannot be excluded the way an audio
    // source can.
    const bool showsDetail = SetupPolicy::standardShowsDetail(detail, false, speech);
    setupShow(speechDetail_, showsDetail);
    if (showsDetail) setupSetText(speechDetail_, QString::fromStdString(detail));
    refreshShared(input);
}

// ---- Settings presentation --------------------------------------------------------------

void AudioSetupView::buildSettings() {
    // Builds the settings page as titled rows parted by dividers, with the buttons and messages in
    // a block of their own below. It fills many of the same members as `buildStandard`, so
    // `refreshShared` works for either, but sources have a set of accessories here in place of a
    // pill and a repair block.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A titled row: labels on the leading side, its accessory beside them
    // while they fit, else below them.
    const auto makeRow = [&](const QString& title, QWidget* accessory, QLabel*& titleLabel, QLabel*& detailLabel) {
        // The labels get no parent here because they go straight into the adaptive row, which
        // arranges them with the accessory. The title and detail labels are handed back through
        // the reference parameters, so the caller decides which ones to keep.
        auto* labels = new QWidget();
        auto* texts = new QVBoxLayout(labels);
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(setupSettingsLabelsSpacing);
        titleLabel = SettingsPieces::lineLabel(title, SettingsPieces::bodySize, false, labels);
        titleLabel->setObjectName(QStringLiteral("rowTitle"));
        texts->addWidget(titleLabel);
        detailLabel = SettingsPieces::label(QString(), SettingsPieces::detailSize, true, labels);
        detailLabel->setObjectName(QStringLiteral("rowDetail"));
        texts->addWidget(detailLabel);
        // The holder exists for the space above and below the row; the column itself has a spacing
        // of 0, so dividers sit exactly at the row's margins.
        auto* holder = new QWidget(this);
        auto* margins = new QVBoxLayout(holder);
        margins->setContentsMargins(0, setupSettingsRowMargin, 0, setupSettingsRowMargin);
        margins->addWidget(new SettingsAdaptiveRow(labels, accessory, setupSettingsRowSpacing,
                                                   setupSettingsRowStackSpacing, setupSettingsMinimumLabels, holder));
        column->addWidget(holder);
        return holder;
    };

    includeSwitch_ = new SettingsSwitch(setupText(SetupPolicy::settingsIncludeTitle), nullptr);
    includeSwitch_->setObjectName(QStringLiteral("includeComputerAudio"));
    includeSwitch_->setToolTip(setupText(SetupPolicy::includeToggleHint));
    // Takes the user's clicks only, as with the checkbox of the standard page.
    connect(includeSwitch_, &QAbstractButton::clicked, this, [this](bool on) { writeIncludeComputerAudio(on); });
    QLabel* includeTitle = nullptr;
    QLabel* includeDetail = nullptr;
    makeRow(setupText(SetupPolicy::settingsIncludeTitle), includeSwitch_, includeTitle, includeDetail);
    // This detail is the same in every state, so it is set once and its label is not kept in a
    // member.
    includeDetail->setText(setupText(SetupPolicy::settingsIncludeDetail));
    includeCaption_ = SettingsPieces::label(QString(), SettingsPieces::detailSize, true, this);
    includeCaption_->setObjectName(QStringLiteral("includeCaption"));
    // The gap is part of the caption's own margins, so it disappears along with the caption when
    // that is hidden.
    includeCaption_->setContentsMargins(0, 0, 0, setupSettingsNoteGap);
    column->addWidget(includeCaption_);
    column->addWidget(new SettingsDivider(this));

    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[setupIndex(source)];
        // Holds all four things that can stand at the end of a source's row: the excluded text,
        // the button to allow access, the button for the sound settings and the status.
        // `refreshSettings` shows at most one of them, so switching between them needs no
        // rebuilding.
        auto* accessory = new QWidget();
        auto* stack = new QHBoxLayout(accessory);
        stack->setContentsMargins(0, 0, 0, 0);
        part.excluded = SettingsPieces::lineLabel(setupText(SetupPolicy::excludedText), SettingsPieces::controlSize,
                                                  true, accessory);
        part.excluded->setObjectName(QStringLiteral("excludedText"));
        stack->addWidget(part.excluded);
        part.allowAccess = new SettingsOutlineButton(setupText(SetupPolicy::allowAccessTitle), accessory);
        part.allowAccess->setObjectName(QStringLiteral("allowAccess"));
        part.allowAccess->setToolTip(setupText(SetupPolicy::prepareHint));
        // Starts the same preparation as the main prepare button. No source is passed on, so the
        // request is not limited to the row it was clicked in.
        connect(part.allowAccess, &QPushButton::clicked, this, [this] {
            if (auto capture = capture_.lock()) capture->audioSetup()->begin(true);
        });
        stack->addWidget(part.allowAccess);
        part.openSettings = makeOpenSettingsButton(source, accessory, true);
        stack->addWidget(part.openSettings);
        part.status = new AudioStatusLabel(accessory);
        stack->addWidget(part.status);
        part.row = makeRow(setupText(displayName(source)), accessory, part.title, part.detail);
        column->addWidget(new SettingsDivider(this));
    }
    speechStatus_ = new AudioStatusLabel();
    QLabel* speechTitle = nullptr;
    // The last argument is the member itself, so the row's detail label becomes `speechDetail_`;
    // the title is fixed and its pointer is dropped.
    makeRow(setupText(SetupPolicy::localSpeechTitle), speechStatus_, speechTitle, speechDetail_);
    column->addWidget(new SettingsDivider(this));

    auto* controls = new QWidget(this);
    auto* stack = new QVBoxLayout(controls);
    stack->setContentsMargins(0, setupControlsTopMargin, 0, 0);
    stack->setSpacing(setupControlsSpacing);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(setupControlsButtonSpacing);
    prepare_ = new PrimaryButton(setupText(SetupPolicy::prepareTitle), controls);
    prepare_->setObjectName(QStringLiteral("prepareAudio"));
    prepare_->setToolTip(setupText(SetupPolicy::prepareHint));
    connect(prepare_, &QPushButton::clicked, this, [this] {
        if (auto capture = capture_.lock()) capture->audioSetup()->begin(true);
    });
    buttons->addWidget(prepare_);
    // The empty title is filled in by `refreshShared`, which picks it by whether a check has
    // already given a result.
    check_ = SettingsPieces::linkButton(QString(), controls);
    check_->setObjectName(QStringLiteral("checkAvailability"));
    check_->setToolTip(setupText(SetupPolicy::checkHint));
    connect(check_, &QPushButton::clicked, this, [this] {
        if (auto capture = capture_.lock()) capture->audioSetup()->begin(false);
    });
    buttons->addWidget(check_);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    auto* note =
        SettingsPieces::label(setupText(SetupPolicy::settingsPrepareNote), SettingsPieces::detailSize, true, controls);
    note->setObjectName(QStringLiteral("prepareNote"));
    stack->addWidget(note);
    activeNote_ = SettingsPieces::label(setupText(SetupPolicy::settingsActiveMeetingNote), SettingsPieces::detailSize,
                                        true, controls);
    activeNote_->setObjectName(QStringLiteral("activeMeetingNote"));
    stack->addWidget(activeNote_);
    // The progress and message rows sit inside the controls block, so while they are hidden the
    // block closes up and takes no spacing for them.
    progressRow_ = buildProgressRow(controls, SettingsPieces::detailSize);
    stack->addWidget(progressRow_);
    noticeRow_ = buildNoticeRow(controls, SettingsPieces::detailSize, true);
    stack->addWidget(noticeRow_);
    useMicrophoneOnly_ = SettingsPieces::linkButton(setupText(SetupPolicy::useMicrophoneOnlyTitle), controls);
    useMicrophoneOnly_->setObjectName(QStringLiteral("useMicrophoneOnly"));
    useMicrophoneOnly_->setToolTip(setupText(SetupPolicy::useMicrophoneOnlyHint));
    connect(useMicrophoneOnly_, &QPushButton::clicked, this, [this] { useMicrophoneOnly(); });
    stack->addWidget(useMicrophoneOnly_, 0, Qt::AlignLeft);
    settingsNoticeLabel_ = SettingsPieces::label(QString(), SettingsPieces::detailSize, false, controls);
    settingsNoticeLabel_->setObjectName(QStringLiteral("settingsNotice"));
    settingsNoticeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    SettingsPieces::setTextColour(settingsNoticeLabel_, SettingsPieces::noticeColour());
    stack->addWidget(settingsNoticeLabel_);
    column->addWidget(controls);
}

// Brings the settings page in line with one snapshot. For each source the policy turns selection
// and state into a single accessory, and the row is shown or hidden to match it; the shared parts
// follow at the end.
void AudioSetupView::refreshSettings(const AudioSetupViewInput& input) {
    if (includeSwitch_->isChecked() != input.includeComputerAudio) {
        const QSignalBlocker blocker(includeSwitch_);
        includeSwitch_->setChecked(input.includeComputerAudio);
        // Asks for a repaint explicitly, since the switch's own signals are blocked while its
        // state is set.
        includeSwitch_->update();
    }
    setupEnable(includeSwitch_, input.canConfigureAudio);
    const bool launcher = soundSettingsAvailable();
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[setupIndex(source)];
        const bool selected = SetupPolicy::selected(input, source);
        const auto state = SetupPolicy::settingsSourceState(input, source);
        const auto detail = SetupPolicy::settingsSourceDetail(source, SetupPolicy::item(input, source), selected,
                                                              source == AudioSourceKind::microphone
                                                                  ? SetupPolicy::microphoneFallback
                                                                  : SetupPolicy::computerAudioFallback);
        // The detail can be absent or an empty string, and the label is hidden in both cases so
        // that it leaves no blank line in the row.
        setupShow(part.detail, detail.has_value() && !detail->empty());
        if (detail) setupSetText(part.detail, QString::fromStdString(*detail));
        // The four tests below compare against this one value, which is what keeps two accessories
        // from being shown together.
        const AudioSettingsAccessory accessory = SetupPolicy::settingsAccessory(source, selected, state);
        setupShow(part.excluded, accessory == AudioSettingsAccessory::excludedText);
        setupShow(part.allowAccess, accessory == AudioSettingsAccessory::allowAccess);
        // Follows the same rule as the prepare button, because a click does the same thing.
        setupEnable(part.allowAccess, SetupPolicy::prepareEnabled(input));
        // With no launcher the row ends with no accessory at all: the value is still the one for
        // the sound settings, so none of the other three matches.
        setupShow(part.openSettings, accessory == AudioSettingsAccessory::openSoundSettings && launcher);
        setupEnable(part.openSettings, input.canConfigureAudio);
        setupShow(part.status, accessory == AudioSettingsAccessory::status);
        // The status is written only when it is the accessory shown; a hidden status label may
        // hold an older value, which is replaced in the same refresh that shows it again.
        if (accessory == AudioSettingsAccessory::status) part.status->setStatus(SetupPolicy::status(state));
    }
    speechStatus_->setStatus(
        SetupPolicy::status(input.readiness ? std::optional(input.readiness->transcription) : std::nullopt));
    // Takes the whole optional readiness, so the policy also decides what, if anything, is said
    // before the first check.
    const auto speech = SetupPolicy::settingsSpeechDetail(input.readiness);
    setupShow(speechDetail_, speech.has_value());
    if (speech) setupSetText(speechDetail_, QString::fromStdString(*speech));
    refreshShared(input);
}

// ---- Reading the models and acting ------------------------------------------------------

void AudioSetupView::refresh() {
    // The locks keep the areas alive until the refresh is done. If one is gone, or there is no
    // setup model, the view returns and leaves its widgets as they were.
    auto capture = capture_.lock();
    auto navigation = navigation_.lock();
    if (!capture || !navigation || !capture->audioSetup()) return;
    // Everything shown in one refresh comes from this single snapshot, so the rows, buttons and
    // notices agree with each other.
    const AudioSetupViewInput input = AudioSetupViewInput::of(*capture, *navigation, *capture->audioSetup());
    if (repairOnly_) {
        refreshRepair(input);
    } else if (presentation_ == Presentation::settings) {
        refreshSettings(input);
    } else {
        refreshStandard(input);
    }
}

// Runs when the program comes to the front again, for instance after the user changed a permission
// in the system's sound settings. It takes a new snapshot and does not rely on what was last
// shown, and the policy decides whether a new check is due.
void AudioSetupView::applicationBecameActive() {
    auto capture = capture_.lock();
    auto navigation = navigation_.lock();
    if (!capture || !navigation || !capture->audioSetup()) return;
    const AudioSetupViewInput input = AudioSetupViewInput::of(*capture, *navigation, *capture->audioSetup());
    // Passes false, so coming back to the program can only start a check and never a preparation.
    if (SetupPolicy::rechecksOnActivation(repairOnly_, input)) capture->audioSetup()->begin(false);
}

// Tries to open the sound settings program and keeps a message about the outcome. Without a
// preferences area it returns early, and an earlier message stays as it was.
void AudioSetupView::openSoundSettings() {
    auto preferences = preferences_.lock();
    if (!preferences) return;
    const auto& launcher = preferences->soundSettingsLauncher();
    // A missing launcher and one that fails to open give the same false, and so lead to the same
    // message.
    const bool opened = launcher && launcher->open();
    // Written after success as well as failure, with wording that depends on the form of the view.
    // No method here clears it; it stays until the next attempt replaces it.
    settingsNotice_ = std::string(SetupPolicy::soundSettingsNotice(repairOnly_, opened));
    // The message is a plain member of the view and not part of the models, so the reads are run
    // again by hand to bring it on screen.
    reads_.run();
}

} // namespace nimbra::gui

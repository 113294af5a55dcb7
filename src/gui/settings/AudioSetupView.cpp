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

#include "appcore/app/AppModel.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "appcore/settings/SoundSettingsLauncher.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PrimaryButton.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/settings/SettingsPagePieces.hpp"

namespace nimbra::gui {

namespace {

namespace Policy = AudioSetupViewPolicy;
namespace pieces = settingspieces;

constexpr int repairSpacing = 8;
constexpr int repairBlockSpacing = 6;
constexpr int repairBlockIndent = 28;
constexpr int standardSpacing = 14;
constexpr int rowsSpacing = 12;
constexpr int rowSymbolWidth = 18;
constexpr int rowSpacing = 10;
constexpr int rowTextSpacing = 4;
constexpr int settingsRowMargin = 16;
constexpr int settingsRowSpacing = 20;
constexpr int settingsRowStackSpacing = 12;
constexpr int settingsLabelsSpacing = 5;
constexpr int settingsMinimumLabels = 220;
constexpr int settingsNoteGap = 14;
constexpr int controlsSpacing = 12;
constexpr int controlsTopMargin = 16;
constexpr int controlsButtonSpacing = 18;
constexpr int progressSpacing = 10;
constexpr int spinnerWidth = 16;
constexpr int iconSize = 14;

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

void setShown(QWidget* widget, bool shown) {
    if (widget && widget->isHidden() == shown) widget->setVisible(shown);
}

void setEnabledIfChanged(QWidget* widget, bool enabled) {
    if (widget && widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

QColor toneColour(AudioStatusTone tone) {
    switch (tone) {
    case AudioStatusTone::accent:
        return NimbraTheme::accent();
    case AudioStatusTone::warning:
        return NimbraTheme::warning();
    case AudioStatusTone::secondary:
        break;
    }
    return NimbraTheme::secondaryText();
}

void applyPill(StatusPill* pill, const AudioStatusLook& look) {
    const QString title = qs(look.label);
    if (pill->title() != title) pill->setTitle(title);
    pill->setSymbol(look.symbol);
    const QColor colour = toneColour(look.tone);
    if (pill->color() != colour) pill->setColor(colour);
}

QLabel* styledLabel(const QString& text, TextStyle style, QWidget* parent, bool secondary, bool wraps,
                    std::optional<QFont::Weight> weight = std::nullopt) {
    auto* made = new QLabel(text, parent);
    made->setTextFormat(Qt::PlainText);
    made->setFont(TextStyles::font(style, weight));
    made->setWordWrap(wraps);
    if (secondary) pieces::setTone(made, AudioStatusTone::secondary);
    return made;
}

std::size_t indexOf(AudioSourceKind source) { return source == AudioSourceKind::microphone ? 0 : 1; }

} // namespace

AudioSetupView::AudioSetupView(std::shared_ptr<AppModel> model, bool repairOnly, Presentation presentation,
                               QWidget* parent)
    : QWidget(parent), model_(model), repairOnly_(repairOnly), presentation_(presentation) {
    setObjectName(repairOnly ? QStringLiteral("audioSetupRepair") : QStringLiteral("audioSetup"));
    if (repairOnly_) {
        buildRepairContent();
    } else if (presentation_ == Presentation::settings) {
        buildSettings();
    } else {
        buildStandard();
    }
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) applicationBecameActive();
    });
    if (model) subscription_ = model->objectWillChange().subscribe([this] { refresh(); });
    refresh();
}

AudioSetupView::~AudioSetupView() { subscription_.reset(); }

const AudioSetupView::SourceParts& AudioSetupView::parts(AudioSourceKind source) const {
    return sources_[indexOf(source)];
}

bool AudioSetupView::soundSettingsAvailable() const {
    const auto model = model_.lock();
    return model && model->soundSettingsLauncher() && model->soundSettingsLauncher()->available();
}

QPushButton* AudioSetupView::makeOpenSettingsButton(AudioSourceKind source, QWidget* parent, bool outline) {
    const QString title = qs(Policy::openSoundSettingsTitle);
    QPushButton* button = outline ? static_cast<QPushButton*>(new pieces::OutlineButton(title, parent))
                                  : new QPushButton(title, parent);
    button->setObjectName(QStringLiteral("openSoundSettings"));
    if (!outline) {
        button->setIcon(SymbolIcons::icon("gearshape", NimbraTheme::primaryText(), iconSize));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    button->setAccessibleName(qs(Policy::openSoundSettingsAccessiblePrefix) + qs(displayName(source)));
    connect(button, &QPushButton::clicked, this, [this] { openSoundSettings(); });
    return button;
}

// ---- Home: the repair content -----------------------------------------------------------

void AudioSetupView::buildRepairContent() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    repairContent_ = new QWidget(this);
    repairContent_->setObjectName(QStringLiteral("repairContent"));
    outer->addWidget(repairContent_);
    auto* column = new QVBoxLayout(repairContent_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(repairSpacing);
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[indexOf(source)];
        part.repairBlock = new QWidget(repairContent_);
        auto* block = new QVBoxLayout(part.repairBlock);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(repairSpacing);
        part.repairText = styledLabel(QString(), TextStyle::caption, part.repairBlock, true, true);
        part.repairText->setObjectName(QStringLiteral("repairText"));
        block->addWidget(part.repairText);
        part.openSettings = makeOpenSettingsButton(source, part.repairBlock, false);
        block->addWidget(part.openSettings, 0, Qt::AlignLeft);
        column->addWidget(part.repairBlock);
    }
    review_ = new QPushButton(qs(Policy::reviewAudioSettingsTitle), repairContent_);
    review_->setObjectName(QStringLiteral("reviewAudioSettings"));
    review_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(review_, &QPushButton::clicked, this, [this] {
        if (auto model = model_.lock()) {
            model->setSettingsSection(SettingsSection::audio);
            model->setDestination(ConsoleDestination::settings());
        }
    });
    column->addWidget(review_, 0, Qt::AlignLeft);
    settingsNoticeLabel_ = styledLabel(QString(), TextStyle::caption, repairContent_, false, true);
    settingsNoticeLabel_->setObjectName(QStringLiteral("settingsNotice"));
    pieces::setTone(settingsNoticeLabel_, AudioStatusTone::warning);
    column->addWidget(settingsNoticeLabel_);
}

void AudioSetupView::refreshRepair(const AudioSetupViewInput& input) {
    const bool shown = Policy::showsRepairContent(input);
    // Nothing to repair: the view takes no space on the page.
    setShown(this, shown);
    if (!shown) return;
    const auto blocked = Policy::blockedPermissions(input);
    const bool launcher = soundSettingsAvailable();
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[indexOf(source)];
        const auto found = std::find_if(blocked.begin(), blocked.end(),
                                        [&](const SourceReadiness& item) { return item.source == source; });
        setShown(part.repairBlock, found != blocked.end());
        if (found == blocked.end()) continue;
        setTextIfChanged(part.repairText, qs(Policy::repairDescription(true, source, found->state)));
        setShown(part.openSettings, found->state == ReadinessState::permissionDenied && launcher);
        setEnabledIfChanged(part.openSettings, input.canConfigureAudio);
    }
    setShown(review_, blocked.empty() && Policy::needsAudioReview(input));
    const bool noticeShown = !blocked.empty() && settingsNotice_.has_value();
    setShown(settingsNoticeLabel_, noticeShown);
    if (noticeShown) setTextIfChanged(settingsNoticeLabel_, QString::fromStdString(*settingsNotice_));
}

// ---- Parts shared by both full presentations --------------------------------------------

QWidget* AudioSetupView::buildProgressRow(QWidget* parent, int textSize) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("progressRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(progressSpacing);
    spinner_ = new QProgressBar(row);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedWidth(spinnerWidth * 3);
    spinner_->setMaximumHeight(spinnerWidth / 2);
    layout->addWidget(spinner_, 0, Qt::AlignVCenter);
    phase_ = pieces::label(QString(), textSize, row);
    phase_->setObjectName(QStringLiteral("phaseText"));
    pieces::setTone(phase_, AudioStatusTone::secondary);
    layout->addWidget(phase_, 0, Qt::AlignVCenter);
    cancel_ = new QPushButton(qs(Policy::cancelSetupTitle), row);
    cancel_->setObjectName(QStringLiteral("cancelSetup"));
    cancel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (auto model = model_.lock()) model->audioSetup()->cancel();
    });
    layout->addWidget(cancel_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return row;
}

QWidget* AudioSetupView::buildNoticeRow(QWidget* parent, int textSize, bool allOrange) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("noticeRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(progressSpacing);
    auto* symbol = new QLabel(row);
    symbol->setPixmap(SymbolIcons::icon("info.circle", NimbraTheme::warning(), iconSize).pixmap(iconSize));
    layout->addWidget(symbol, 0, Qt::AlignTop);
    notice_ = pieces::label(QString(), textSize, row, true);
    notice_->setObjectName(QStringLiteral("setupNotice"));
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (allOrange) pieces::setTone(notice_, AudioStatusTone::warning);
    layout->addWidget(notice_, 1, Qt::AlignTop);
    dismiss_ = new QToolButton(row);
    dismiss_->setObjectName(QStringLiteral("dismissNotice"));
    dismiss_->setAutoRaise(true);
    dismiss_->setIcon(SymbolIcons::icon("xmark", allOrange ? NimbraTheme::warning() : NimbraTheme::secondaryText(),
                                        iconSize));
    dismiss_->setAccessibleName(qs(Policy::dismissMessageLabel));
    dismiss_->setToolTip(qs(Policy::dismissMessageLabel));
    connect(dismiss_, &QToolButton::clicked, this, [this] {
        if (auto model = model_.lock()) model->audioSetup()->setNotice(std::nullopt);
    });
    layout->addWidget(dismiss_, 0, Qt::AlignTop);
    return row;
}

void AudioSetupView::refreshShared(const AudioSetupViewInput& input) {
    const bool settings = presentation_ == Presentation::settings;
    setTextIfChanged(includeCaption_,
                     qs(input.includeComputerAudio ? (settings ? Policy::settingsIncludedNote : Policy::includedCaption)
                                                   : Policy::microphoneOnlyCaption));
    if (settings) setShown(includeCaption_, input.includeComputerAudio);
    check_->setText(qs(Policy::checkTitle(settings, input.readiness.has_value())));
    setEnabledIfChanged(check_, Policy::checkEnabled(input));
    setEnabledIfChanged(prepare_, Policy::prepareEnabled(input));
    setShown(activeNote_, isActive(input.capturePhase));
    const bool working = input.setupPhase != AudioSetupPhase::idle;
    setShown(progressRow_, working);
    if (working) {
        const QString text = qs(Policy::phaseText(input.setupPhase));
        setTextIfChanged(phase_, text);
        spinner_->setAccessibleName(text);
    }
    setEnabledIfChanged(cancel_, input.setupPhase != AudioSetupPhase::cancelling);
    setShown(noticeRow_, input.setupNotice.has_value());
    if (input.setupNotice) setTextIfChanged(notice_, QString::fromStdString(*input.setupNotice));
    setShown(useMicrophoneOnly_, input.includeComputerAudio);
    setEnabledIfChanged(useMicrophoneOnly_, input.canConfigureAudio);
    setShown(settingsNoticeLabel_, settingsNotice_.has_value());
    if (settingsNotice_) setTextIfChanged(settingsNoticeLabel_, QString::fromStdString(*settingsNotice_));
}

void AudioSetupView::writeIncludeComputerAudio(bool include) {
    auto model = model_.lock();
    if (!model) return;
    model->setIncludeComputerAudio(include);
    // A refused change publishes nothing: put the model's value back now.
    const bool held = model->includeComputerAudio();
    if (includeCheckbox_ && includeCheckbox_->isChecked() != held) {
        const QSignalBlocker blocker(includeCheckbox_);
        includeCheckbox_->setChecked(held);
    }
    if (includeSwitch_ && includeSwitch_->isChecked() != held) {
        const QSignalBlocker blocker(includeSwitch_);
        includeSwitch_->setChecked(held);
    }
}

void AudioSetupView::useMicrophoneOnly() {
    auto model = model_.lock();
    // The click counts only while audio may still be configured.
    if (model && model->canConfigureAudio()) writeIncludeComputerAudio(false);
}

// ---- Standard presentation --------------------------------------------------------------

void AudioSetupView::buildStandard() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(standardSpacing);

    includeCheckbox_ = new QCheckBox(qs(Policy::includeToggleTitle), this);
    includeCheckbox_->setObjectName(QStringLiteral("includeComputerAudio"));
    includeCheckbox_->setToolTip(qs(Policy::includeToggleHint));
    connect(includeCheckbox_, &QCheckBox::clicked, this, [this](bool on) { writeIncludeComputerAudio(on); });
    column->addWidget(includeCheckbox_);
    includeCaption_ = styledLabel(QString(), TextStyle::caption, this, true, true);
    includeCaption_->setObjectName(QStringLiteral("includeCaption"));
    column->addWidget(includeCaption_);

    auto* rows = new QVBoxLayout();
    rows->setSpacing(rowsSpacing);
    const auto makeRow = [&](const QString& title, std::string_view symbol, SourceParts& part) {
        part.row = new QWidget(this);
        auto* row = new QHBoxLayout(part.row);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(rowSpacing);
        auto* symbolLabel = new QLabel(part.row);
        symbolLabel->setFixedWidth(rowSymbolWidth);
        symbolLabel->setPixmap(SymbolIcons::icon(symbol, NimbraTheme::secondaryText(), iconSize).pixmap(iconSize));
        row->addWidget(symbolLabel, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(rowTextSpacing);
        auto* line = new QHBoxLayout();
        line->setSpacing(rowSpacing);
        part.title = styledLabel(title, TextStyle::callout, part.row, false, false, QFont::DemiBold);
        part.title->setObjectName(QStringLiteral("rowTitle"));
        line->addWidget(part.title, 0, Qt::AlignVCenter);
        line->addStretch(1);
        part.pill = new StatusPill(QString(), "questionmark.circle", NimbraTheme::secondaryText(), part.row);
        line->addWidget(part.pill, 0, Qt::AlignVCenter);
        texts->addLayout(line);
        part.detail = styledLabel(QString(), TextStyle::caption, part.row, true, true);
        part.detail->setObjectName(QStringLiteral("rowDetail"));
        part.detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(part.detail);
        row->addLayout(texts, 1);
        rows->addWidget(part.row);
    };
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[indexOf(source)];
        makeRow(qs(displayName(source)), source == AudioSourceKind::microphone ? "mic" : "speaker.wave.2", part);
        part.repairBlock = new QWidget(this);
        auto* block = new QVBoxLayout(part.repairBlock);
        block->setContentsMargins(repairBlockIndent, 0, 0, 0);
        block->setSpacing(repairBlockSpacing);
        part.repairText = styledLabel(QString(), TextStyle::caption, part.repairBlock, true, true);
        part.repairText->setObjectName(QStringLiteral("repairText"));
        block->addWidget(part.repairText);
        part.openSettings = makeOpenSettingsButton(source, part.repairBlock, false);
        block->addWidget(part.openSettings, 0, Qt::AlignLeft);
        rows->addWidget(part.repairBlock);
    }
    SourceParts speech;
    makeRow(qs(Policy::localSpeechTitle), "text.bubble", speech);
    speechPill_ = speech.pill;
    speechDetail_ = speech.detail;
    column->addLayout(rows);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);
    activeNote_ = styledLabel(qs(Policy::standardActiveMeetingNote), TextStyle::caption, this, true, true);
    activeNote_->setObjectName(QStringLiteral("activeMeetingNote"));
    column->addWidget(activeNote_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(rowsSpacing);
    check_ = new QPushButton(this);
    check_->setObjectName(QStringLiteral("checkAvailability"));
    check_->setToolTip(qs(Policy::checkHint));
    connect(check_, &QPushButton::clicked, this, [this] {
        if (auto model = model_.lock()) model->audioSetup()->begin(false);
    });
    buttons->addWidget(check_);
    prepare_ = new QPushButton(qs(Policy::prepareTitle), this);
    prepare_->setObjectName(QStringLiteral("prepareAudio"));
    prepare_->setToolTip(qs(Policy::prepareHint));
    connect(prepare_, &QPushButton::clicked, this, [this] {
        if (auto model = model_.lock()) model->audioSetup()->begin(true);
    });
    buttons->addWidget(prepare_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    progressRow_ = buildProgressRow(this, TextStyles::metrics(TextStyle::caption).pixelSize);
    column->addWidget(progressRow_);
    auto* note = styledLabel(qs(Policy::standardPrepareNote), TextStyle::caption, this, true, true);
    note->setObjectName(QStringLiteral("prepareNote"));
    column->addWidget(note);
    noticeRow_ = buildNoticeRow(this, TextStyles::metrics(TextStyle::callout).pixelSize, false);
    column->addWidget(noticeRow_);
    useMicrophoneOnly_ = new QPushButton(qs(Policy::useMicrophoneOnlyTitle), this);
    useMicrophoneOnly_->setObjectName(QStringLiteral("useMicrophoneOnly"));
    useMicrophoneOnly_->setToolTip(qs(Policy::useMicrophoneOnlyHint));
    useMicrophoneOnly_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(useMicrophoneOnly_, &QPushButton::clicked, this, [this] { useMicrophoneOnly(); });
    column->addWidget(useMicrophoneOnly_, 0, Qt::AlignLeft);
    settingsNoticeLabel_ = styledLabel(QString(), TextStyle::caption, this, false, true);
    settingsNoticeLabel_->setObjectName(QStringLiteral("settingsNotice"));
    settingsNoticeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pieces::setTone(settingsNoticeLabel_, AudioStatusTone::warning);
    column->addWidget(settingsNoticeLabel_);
}

void AudioSetupView::refreshStandard(const AudioSetupViewInput& input) {
    if (includeCheckbox_->isChecked() != input.includeComputerAudio) {
        const QSignalBlocker blocker(includeCheckbox_);
        includeCheckbox_->setChecked(input.includeComputerAudio);
    }
    setEnabledIfChanged(includeCheckbox_, input.canConfigureAudio);
    const bool launcher = soundSettingsAvailable();
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[indexOf(source)];
        const bool excluded = !Policy::selected(input, source);
        const auto found = Policy::item(input, source);
        const std::optional<ReadinessState> state = found ? std::optional(found->state) : std::nullopt;
        applyPill(part.pill, excluded ? Policy::excludedStatus() : Policy::status(state));
        const std::string detail = Policy::standardSourceDetail(
            input, source, source == AudioSourceKind::microphone ? Policy::microphoneFallback
                                                                 : Policy::computerAudioFallback);
        const bool showsDetail = Policy::standardShowsDetail(detail, excluded, state);
        setShown(part.detail, showsDetail);
        if (showsDetail) setTextIfChanged(part.detail, QString::fromStdString(detail));
        const auto repair = Policy::standardRepairState(input, source);
        setShown(part.repairBlock, repair.has_value());
        if (repair) {
            setTextIfChanged(part.repairText, qs(Policy::repairDescription(false, source, *repair)));
            setShown(part.openSettings, *repair != ReadinessState::permissionRestricted && launcher);
            setEnabledIfChanged(part.openSettings, input.canConfigureAudio);
        }
    }
    const std::optional<ReadinessState> speech =
        input.readiness ? std::optional(input.readiness->transcription) : std::nullopt;
    applyPill(speechPill_, Policy::status(speech));
    const std::string detail = Policy::standardSpeechDetail(input);
    const bool showsDetail = Policy::standardShowsDetail(detail, false, speech);
    setShown(speechDetail_, showsDetail);
    if (showsDetail) setTextIfChanged(speechDetail_, QString::fromStdString(detail));
    refreshShared(input);
}

// ---- Settings presentation --------------------------------------------------------------

void AudioSetupView::buildSettings() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A titled row: labels on the leading side, its accessory beside them
    // while they fit, else below them.
    const auto makeRow = [&](const QString& title, QWidget* accessory, QLabel*& titleLabel, QLabel*& detailLabel) {
        auto* labels = new QWidget();
        auto* texts = new QVBoxLayout(labels);
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(settingsLabelsSpacing);
        titleLabel = pieces::label(title, pieces::bodySize, labels);
        titleLabel->setObjectName(QStringLiteral("rowTitle"));
        texts->addWidget(titleLabel);
        detailLabel = pieces::label(QString(), pieces::detailSize, labels, true);
        detailLabel->setObjectName(QStringLiteral("rowDetail"));
        pieces::setTone(detailLabel, AudioStatusTone::secondary);
        texts->addWidget(detailLabel);
        auto* holder = new QWidget(this);
        auto* margins = new QVBoxLayout(holder);
        margins->setContentsMargins(0, settingsRowMargin, 0, settingsRowMargin);
        margins->addWidget(new pieces::AdaptiveRow(labels, accessory, settingsRowSpacing, settingsRowStackSpacing,
                                                   settingsMinimumLabels, holder));
        column->addWidget(holder);
        return holder;
    };

    includeSwitch_ = new pieces::Switch(qs(Policy::settingsIncludeTitle));
    includeSwitch_->setObjectName(QStringLiteral("includeComputerAudio"));
    includeSwitch_->setToolTip(qs(Policy::includeToggleHint));
    connect(includeSwitch_, &QAbstractButton::clicked, this, [this](bool on) { writeIncludeComputerAudio(on); });
    QLabel* includeTitle = nullptr;
    QLabel* includeDetail = nullptr;
    makeRow(qs(Policy::settingsIncludeTitle), includeSwitch_, includeTitle, includeDetail);
    includeDetail->setText(qs(Policy::settingsIncludeDetail));
    includeCaption_ = pieces::label(QString(), pieces::detailSize, this, true);
    includeCaption_->setObjectName(QStringLiteral("includeCaption"));
    pieces::setTone(includeCaption_, AudioStatusTone::secondary);
    includeCaption_->setContentsMargins(0, 0, 0, settingsNoteGap);
    column->addWidget(includeCaption_);
    column->addWidget(pieces::rule(this));

    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[indexOf(source)];
        auto* accessory = new QWidget();
        auto* stack = new QHBoxLayout(accessory);
        stack->setContentsMargins(0, 0, 0, 0);
        part.excluded = pieces::label(qs(Policy::excludedText), pieces::controlSize, accessory);
        part.excluded->setObjectName(QStringLiteral("excludedText"));
        pieces::setTone(part.excluded, AudioStatusTone::secondary);
        stack->addWidget(part.excluded);
        part.allowAccess = new pieces::OutlineButton(qs(Policy::allowAccessTitle), accessory);
        part.allowAccess->setObjectName(QStringLiteral("allowAccess"));
        part.allowAccess->setToolTip(qs(Policy::prepareHint));
        connect(part.allowAccess, &QPushButton::clicked, this, [this] {
            if (auto model = model_.lock()) model->audioSetup()->begin(true);
        });
        stack->addWidget(part.allowAccess);
        part.openSettings = makeOpenSettingsButton(source, accessory, true);
        stack->addWidget(part.openSettings);
        part.status = new pieces::StatusLabel(accessory);
        stack->addWidget(part.status);
        part.row = makeRow(qs(displayName(source)), accessory, part.title, part.detail);
        column->addWidget(pieces::rule(this));
    }
    speechStatus_ = new pieces::StatusLabel();
    QLabel* speechTitle = nullptr;
    makeRow(qs(Policy::localSpeechTitle), speechStatus_, speechTitle, speechDetail_);
    column->addWidget(pieces::rule(this));

    auto* controls = new QWidget(this);
    auto* stack = new QVBoxLayout(controls);
    stack->setContentsMargins(0, controlsTopMargin, 0, 0);
    stack->setSpacing(controlsSpacing);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(controlsButtonSpacing);
    prepare_ = new PrimaryButton(qs(Policy::prepareTitle), controls);
    prepare_->setObjectName(QStringLiteral("prepareAudio"));
    prepare_->setToolTip(qs(Policy::prepareHint));
    connect(prepare_, &QPushButton::clicked, this, [this] {
        if (auto model = model_.lock()) model->audioSetup()->begin(true);
    });
    buttons->addWidget(prepare_);
    check_ = pieces::accentLinkButton(QString(), controls);
    check_->setObjectName(QStringLiteral("checkAvailability"));
    check_->setToolTip(qs(Policy::checkHint));
    connect(check_, &QPushButton::clicked, this, [this] {
        if (auto model = model_.lock()) model->audioSetup()->begin(false);
    });
    buttons->addWidget(check_);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    auto* note = pieces::label(qs(Policy::settingsPrepareNote), pieces::detailSize, controls, true);
    note->setObjectName(QStringLiteral("prepareNote"));
    pieces::setTone(note, AudioStatusTone::secondary);
    stack->addWidget(note);
    activeNote_ = pieces::label(qs(Policy::settingsActiveMeetingNote), pieces::detailSize, controls, true);
    activeNote_->setObjectName(QStringLiteral("activeMeetingNote"));
    pieces::setTone(activeNote_, AudioStatusTone::secondary);
    stack->addWidget(activeNote_);
    progressRow_ = buildProgressRow(controls, pieces::detailSize);
    stack->addWidget(progressRow_);
    noticeRow_ = buildNoticeRow(controls, pieces::detailSize, true);
    stack->addWidget(noticeRow_);
    useMicrophoneOnly_ = pieces::accentLinkButton(qs(Policy::useMicrophoneOnlyTitle), controls);
    useMicrophoneOnly_->setObjectName(QStringLiteral("useMicrophoneOnly"));
    useMicrophoneOnly_->setToolTip(qs(Policy::useMicrophoneOnlyHint));
    connect(useMicrophoneOnly_, &QPushButton::clicked, this, [this] { useMicrophoneOnly(); });
    stack->addWidget(useMicrophoneOnly_, 0, Qt::AlignLeft);
    settingsNoticeLabel_ = pieces::label(QString(), pieces::detailSize, controls, true);
    settingsNoticeLabel_->setObjectName(QStringLiteral("settingsNotice"));
    settingsNoticeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pieces::setTone(settingsNoticeLabel_, AudioStatusTone::warning);
    stack->addWidget(settingsNoticeLabel_);
    column->addWidget(controls);
}

void AudioSetupView::refreshSettings(const AudioSetupViewInput& input) {
    if (includeSwitch_->isChecked() != input.includeComputerAudio) {
        const QSignalBlocker blocker(includeSwitch_);
        includeSwitch_->setChecked(input.includeComputerAudio);
        includeSwitch_->update();
    }
    setEnabledIfChanged(includeSwitch_, input.canConfigureAudio);
    const bool launcher = soundSettingsAvailable();
    for (const AudioSourceKind source : allAudioSourceKindCases) {
        SourceParts& part = sources_[indexOf(source)];
        const bool selected = Policy::selected(input, source);
        const auto state = Policy::settingsSourceState(input, source);
        const auto detail = Policy::settingsSourceDetail(
            source, Policy::item(input, source), selected,
            source == AudioSourceKind::microphone ? Policy::microphoneFallback : Policy::computerAudioFallback);
        setShown(part.detail, detail.has_value() && !detail->empty());
        if (detail) setTextIfChanged(part.detail, QString::fromStdString(*detail));
        const AudioSettingsAccessory accessory = Policy::settingsAccessory(source, selected, state);
        setShown(part.excluded, accessory == AudioSettingsAccessory::excludedText);
        setShown(part.allowAccess, accessory == AudioSettingsAccessory::allowAccess);
        setEnabledIfChanged(part.allowAccess, Policy::prepareEnabled(input));
        setShown(part.openSettings, accessory == AudioSettingsAccessory::openSoundSettings && launcher);
        setEnabledIfChanged(part.openSettings, input.canConfigureAudio);
        setShown(part.status, accessory == AudioSettingsAccessory::status);
        if (accessory == AudioSettingsAccessory::status) part.status->setStatus(Policy::status(state));
    }
    speechStatus_->setStatus(
        Policy::status(input.readiness ? std::optional(input.readiness->transcription) : std::nullopt));
    const auto speech = Policy::settingsSpeechDetail(input.readiness);
    setShown(speechDetail_, speech.has_value());
    if (speech) setTextIfChanged(speechDetail_, QString::fromStdString(*speech));
    refreshShared(input);
}

// ---- Reading the models and acting ------------------------------------------------------

void AudioSetupView::refresh() {
    auto model = model_.lock();
    if (!model || !model->audioSetup()) return;
    const AudioSetupViewInput input = AudioSetupViewInput::of(*model, *model->audioSetup());
    if (repairOnly_) {
        refreshRepair(input);
    } else if (presentation_ == Presentation::settings) {
        refreshSettings(input);
    } else {
        refreshStandard(input);
    }
}

void AudioSetupView::applicationBecameActive() {
    auto model = model_.lock();
    if (!model || !model->audioSetup()) return;
    const AudioSetupViewInput input = AudioSetupViewInput::of(*model, *model->audioSetup());
    if (Policy::rechecksOnActivation(repairOnly_, input)) model->audioSetup()->begin(false);
}

void AudioSetupView::openSoundSettings() {
    auto model = model_.lock();
    if (!model) return;
    const auto& launcher = model->soundSettingsLauncher();
    const bool opened = launcher && launcher->open();
    settingsNotice_ = std::string(Policy::soundSettingsNotice(repairOnly_, opened));
    refresh();
}

} // namespace nimbra::gui

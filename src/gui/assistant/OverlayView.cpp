/*
 * Builds the overlay's composer and control row and keeps them, the modes menu and the chat in
 * step with the application model. `refresh` collects plain inputs from the areas, the policy
 * turns them into values to show, and the apply methods redraw what differs from the last values.
 * User actions go the other way, to the areas or through `state_`, which holds the expanded flag
 * and the scroll token and acts on the view through the ports given to it. `syncChat` then
 * creates, keeps or deletes the chat view to match. The areas are held weakly and locked at each
 * use.
 */
#include "gui/assistant/OverlayView.hpp"

#include <cmath>

#include <QtCore/QSignalBlocker>
#include <QtCore/QTimer>
#include <QtGui/QShortcut>
#include <QtGui/QWindow>
#include <QtGui/QActionGroup>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "appcore/account/AccountWorkspaceModel.hpp"
#include "appcore/areas/AppAccount.hpp"
#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "appcore/areas/AppPreferences.hpp"
#include "appcore/assistant/AssistantChatCommands.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "appcore/assistant/ConversationLibraryModel.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/assistant/OverlayChatView.hpp"
#include "gui/assistant/OverlayRecordingControlsView.hpp"
#include "gui/assistant/OverlayScreenIcon.hpp"
#include "gui/look/NimbraBrandArtwork.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"

namespace nimbra::gui {


namespace {

// The rows' fill: the text colour's faint tint laid over the surface and
// kept opaque, so that nothing behind the panel reads through its controls
// at any background opacity; only the empty ground around them is see-through.
QColor overlayChrome(double tint) {
    const QColor ground = NimbraTheme::surface();
    const QColor ink = NimbraTheme::primaryText();
    // Moves each channel from the surface towards the text colour by the share `tint`: with 0.08,
    // a ground of 250 and an ink of 20 give 250 - 230 × 0.08 = 231.6, rounded to 232. A tint of 0
    // is the bare surface and 1 the bare ink.
    const auto mix = [tint](int under, int over) { return static_cast<int>(std::lround(under + (over - under) * tint)); };
    return QColor(mix(ground.red(), ink.red()), mix(ground.green(), ink.green()), mix(ground.blue(), ink.blue()));
}

QToolButton* overlayControlButton(QWidget* parent, const char* name) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoRaise(true);
    // A click on a control must leave the keyboard focus where it is, so that the user can go on
    // typing in the question field.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(18, 18));
    return button;
}

// Sets the spoken texts, the tooltip and the enabled flag from the policy's value; the icon stays
// with the caller, because the controls draw theirs in different ways.
void describeControl(QToolButton* button, const OverlayControl& control) {
    button->setAccessibleName(QString::fromStdString(control.label));
    button->setAccessibleDescription(QString::fromStdString(control.value));
    button->setToolTip(QString::fromStdString(control.help));
    button->setEnabled(control.enabled);
}

} // namespace

// The order matters: the widgets come first, then `state_`, whose ports use them, then the
// connections, which use both, and the first run of `reads_` last. `areas` is only read here;
// later access goes through the weak members.
OverlayView::OverlayView(const AppAreas& areas, QWidget* parent, ReplyFrameTimer* frames)
    : QWidget(parent), overlay_(areas.overlay), assistant_(areas.assistant), preferences_(areas.preferences),
      account_(areas.account), meetings_(areas.meetings), navigation_(areas.navigation), frames_(frames) {
    setObjectName(QStringLiteral("overlayView"));
    column_ = new QVBoxLayout(this);
    // The panel's own surface already pads its content; the collapsed panel
    // (150 pixels) holds both rows.
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(6);

    // Composer panel.
    auto* composer = new RoundedFill(overlayChrome(0.08), 12, this);
    composer->setObjectName(QStringLiteral("composerPanel"));
    composerPanel_ = composer;
    auto* composerColumn = new QVBoxLayout(composer);
    composerColumn->setContentsMargins(14, 8, 14, 8);
    composerColumn->setSpacing(6);
    testLines_ = new QVBoxLayout;
    testLines_->setSpacing(2);
    // Stays empty until `applyComposer` fills it with the test lines, above the question row.
    composerColumn->addLayout(testLines_);
    auto* questionRow = new QHBoxLayout;
    field_ = new QLineEdit(composer);
    field_->setObjectName(QStringLiteral("overlayQuestion"));
    field_->setPlaceholderText(viewText(OverlayViewPolicy::questionPlaceholder));
    field_->setAccessibleName(viewText(OverlayViewPolicy::questionAccessibilityLabel));
    field_->setFrame(false);
    field_->setFont(TextStyles::font(TextStyle::body));
    preparing_ = new BusyIndicator(composer);
    preparing_->hide();
    send_ = overlayControlButton(composer, "send");
    setSymbol(send_, "arrow.up", NimbraTheme::accent(), 16);
    send_->setAccessibleName(viewText(OverlayViewPolicy::sendAccessibilityLabel));
    questionRow->addWidget(field_, 1);
    questionRow->addWidget(preparing_);
    questionRow->addWidget(send_);
    composerColumn->addLayout(questionRow);
    status_ = plainLabel({}, TextStyle::caption, composer);
    status_->setObjectName(QStringLiteral("overlayStatus"));
    setTextColour(status_, NimbraTheme::warning());
    // The status label and the settings button start hidden. `applyComposer` shows at most one of
    // them, since both depend on the single kind of the status line.
    status_->hide();
    settings_ = new QPushButton(menuTitle(OverlayViewPolicy::openSettings), composer);
    settings_->setObjectName(QStringLiteral("openSettings"));
    settings_->setFlat(true);
    settings_->setFocusPolicy(Qt::NoFocus);
    settings_->setFont(TextStyles::font(TextStyle::caption));
    setTextColour(settings_, NimbraTheme::accent());
    settings_->hide();
    composerColumn->addWidget(status_);
    composerColumn->addWidget(settings_, 0, Qt::AlignLeft);
    column_->addWidget(composer);

    // Control row.
    auto* controls = new RoundedFill(overlayChrome(0.08), 12, this);
    controls->setObjectName(QStringLiteral("controlRow"));
    controlRow_ = controls;
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(14, 4, 14, 4);
    row->setSpacing(12);
    console_ = overlayControlButton(controls, "console");
    console_->setIcon(NimbraBrandArtwork::icon());
    console_->setAccessibleName(viewText(OverlayViewPolicy::consoleAccessibilityLabel));
    recording_ = new OverlayRecordingControlsView(controls);
    screen_ = overlayControlButton(controls, "screenAwareness");
    screen_->setIconSize(QSize(OverlayScreenIcon::width, OverlayScreenIcon::height));
    guidance_ = overlayControlButton(controls, "guidance");
    guidance_->hide();
    privacy_ = overlayControlButton(controls, "capturePrivacy");
    modes_ = overlayControlButton(controls, "aiModes");
    // With `InstantPopup` a press opens the menu at once, so this button needs no click handler.
    modes_->setPopupMode(QToolButton::InstantPopup);
    modesMenu_ = new QMenu(modes_);
    modesMenu_->setObjectName(QStringLiteral("aiModesMenu"));
    modes_->setMenu(modesMenu_);
    setSymbol(modes_, "square.grid.2x2", NimbraTheme::secondaryText(), 18);
    expand_ = overlayControlButton(controls, "expand");
    close_ = overlayControlButton(controls, "close");
    setSymbol(close_, "xmark", NimbraTheme::secondaryText(), 16);
    row->addWidget(console_);
    row->addWidget(recording_);
    row->addStretch(1);
    for (QToolButton* button : {screen_, guidance_, privacy_, modes_, expand_, close_}) row->addWidget(button);
    column_->addWidget(controls);
    // This stretch has to stay the column's last item: the chat is inserted at index 2, after the
    // composer (0) and the control row (1), and `syncChat` finds the stretch at `count() - 1`.
    column_->addStretch(1);

    // `state_` decides when to expand, focus or submit, and these ports carry it out, so it needs
    // no access to the widgets or areas. They capture `this`, which is sound only while the view
    // lives; the timer behind `nextTurn` has the view as its context, so Qt drops a turn still
    // pending when the view is destroyed.
    state_ = std::make_unique<OverlayViewState>(OverlayViewState::Ports{
        .setExpanded =
            [this](bool expanded) {
                if (panelExpander_) panelExpander_(expanded);
            },
        .setFocus =
            [this](bool focused) {
                if (focused) {
                    // QLineEdit selects its whole text when it gets the focus by Tab or a
                    // shortcut. With this reason the draft stays unselected, and the next key adds
                    // to it instead of replacing it.
                    field_->setFocus(Qt::OtherFocusReason);
                } else {
                    field_->clearFocus();
                }
            },
        .dispatch =
            [this](AssistantAction action) {
                const auto overlay = overlay_.lock();
                return overlay && overlay->dispatchOverlaySubmission(action);
            },
        .prepareConversation =
            [this] {
                if (const auto overlay = overlay_.lock()) overlay->prepareOverlayConversationIfNeeded();
            },
        .nextTurn = [this](std::function<void()> turn) { QTimer::singleShot(0, this, std::move(turn)); },
        .focusCheck =
            [this] {
                const auto overlay = overlay_.lock();
                const auto assistant = assistant_.lock();
                // With an area or the workspace gone, the check answers with its default value
                // instead of real epochs.
                if (!overlay || !assistant || !assistant->assistantWorkspace()) return OverlayFocusCheck{};
                return OverlayFocusCheck{overlay->canFocusOverlayComposer(), overlay->overlayVisibilityEpoch(),
                                         assistant->assistantWorkspace()->targetEpoch()};
            },
    });

    // Reactions of the controls.
    connect(field_, &QLineEdit::textEdited, this, &OverlayView::questionEdited);
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        // Return is not gated by the send button: the model decides.
        state_->submit(AssistantAction::ask);
        syncChat();
    });
    connect(send_, &QToolButton::clicked, this, [this] {
        // `submit` works on `state_`, so `syncChat` follows directly to bring the chat in line
        // with its `showResponse()` and scroll token.
        state_->submit(AssistantAction::ask);
        syncChat();
    });
    connect(settings_, &QPushButton::clicked, this, [this] {
        if (const auto navigation = navigation_.lock()) AssistantChatCommands::openAssistantSettings(*navigation);
        activateApplication();
    });
    connect(console_, &QToolButton::clicked, this, [this] {
        if (const auto navigation = navigation_.lock()) {
            // The getter returns a callable that may be empty, so it is tested before the second
            // pair of parentheses calls it.
            if (navigation->openConsoleAction()) navigation->openConsoleAction()();
        }
        activateApplication();
    });
    connect(screen_, &QToolButton::clicked, this, [this] {
        if (const auto overlay = overlay_.lock()) {
            // The press only flips the model's value; the icon is redrawn when `refresh` reads
            // that value back, so the button shows what the model holds.
            overlay->setOverlayScreenAwarenessEnabled(!overlay->overlayScreenAwarenessEnabled());
        }
    });
    connect(guidance_, &QToolButton::clicked, this, [this] {
        if (const auto preferences = preferences_.lock()) preferences->setScreenPointerEnabled(!preferences->screenPointerEnabled());
    });
    connect(privacy_, &QToolButton::clicked, this, [this] {
        if (const auto overlay = overlay_.lock()) overlay->toggleCapturePrivacy();
    });
    connect(expand_, &QToolButton::clicked, this, [this] {
        // The expanded flag lives in `state_` and not in the areas, so the chat and the reads are
        // brought up to date here explicitly rather than left to a model change.
        state_->toggleExpanded();
        syncChat();
        reads_.run();
    });
    connect(close_, &QToolButton::clicked, this, [this] {
        if (const auto overlay = overlay_.lock()) overlay->hideOverlay();
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    // Escape goes through the close button's own click, so both share one handler, and Qt ignores
    // the click while the button is disabled. The shortcut's context limits it to times when the
    // focus is in this view or one of its children.
    connect(escape, &QShortcut::activated, close_, &QToolButton::click);

    if (areas.overlay) {
        recording_->bind(areas.capture, areas.meetings, areas.overlay);
    }
    reads_.run();
}

// The ports given to `state_` capture this view, so a focus run still under way is cancelled
// before the view's members go.
OverlayView::~OverlayView() { state_->cancelFocusRun(); }

// Reads the whole model once and passes it on as plain values: composer and controls first, then
// the menu, the draft, the reactions in `state_` and the chat. If an area needed here or the
// workspace is missing, it returns before drawing anything, and the last content stays.
void OverlayView::refresh() {
    const std::shared_ptr<AppOverlay> overlay = overlay_.lock();
    const std::shared_ptr<AppAssistantViews> assistant = assistant_.lock();
    const std::shared_ptr<AppPreferences> preferences = preferences_.lock();
    const std::shared_ptr<AppAccount> account = account_.lock();
    const std::shared_ptr<AppMeetingList> meetings = meetings_.lock();
    if (!overlay || !assistant || !preferences || !account || !meetings) return;
    const AssistantWorkspaceModel* workspace = assistant->assistantWorkspace().get();
    if (!workspace) return;
    const std::optional<AssistantOwner> target = workspace->overlayTarget();
    const auto& configuration = account->cloudConfiguration();
    const auto& privacy = overlay->windowCapturePrivacy();
    const auto& conversations = assistant->conversations();
    const auto& modes = assistant->modeLibrary();

    OverlayViewInput input;
    input.target = target;
    // Without an account workspace this is false, as the second operand is then not evaluated.
    input.testingEnvironment = account->accountWorkspace() && account->accountWorkspace()->isTestingEnvironment();
    input.configured = configuration.has_value();
    if (configuration) {
        input.testingAssistantLabel = configuration->testingAssistantLabel();
        input.interactiveProfile = configuration->interactiveAssistantProfile().has_value();
        input.usesScreenFollowUp = configuration->usesScreenFollowUp();
    }
    input.conversationPreparing = overlay->overlayConversationPreparing();
    input.conversationsNotice = conversations ? conversations->notice() : std::nullopt;
    input.providerReady = workspace->readiness() == AssistantProviderReadiness::ready;
    input.canSubmitAsk = workspace->canSubmit(target, AssistantAction::ask, false);
    // Without a target there is no draft to show, so the question is empty and `applyDraft` clears
    // the field.
    input.question = target ? workspace->drafts()->question(*target) : std::string();
    input.screenAwareness = overlay->overlayScreenAwarenessEnabled();
    input.hasScreenPointer = preferences->hasScreenPointer();
    input.screenPointerEnabled = preferences->screenPointerEnabled();
    // A missing privacy object counts as not available, and its explanation is then absent too.
    input.capturePrivacyAvailable = privacy && privacy->isAvailable();
    input.capturePrivacyEnabled = overlay->capturePrivacyEnabled();
    input.capturePrivacyUnavailableText = privacy ? privacy->unavailableDescription() : std::nullopt;
    input.modeName = target ? workspace->modeName(*target) : std::string();
    input.showResponse = state_->showResponse();
    input.cloudWorkspaceChanging = account->cloudWorkspaceChanging();
    applyComposer(OverlayViewPolicy::composer(input));
    applyControls(OverlayViewPolicy::controlRow(input));

    OverlayModesMenuInput menu;
    menu.target = target;
    menu.library = modes ? modes->library() : std::nullopt;
    menu.selectedMode = target ? workspace->selectedModeID(*target) : std::nullopt;
    menu.modesUsable = modes && modes->canUseForRequests();
    menu.conversationPreparing = overlay->overlayConversationPreparing();
    menu.canMutateConversations = conversations && conversations->canMutate();
    // Only the titles: the list's index announces them.
    for (const MeetingPresentation& meeting : meetings->listedSessions()) {
        menu.meetings.push_back({meeting.id, meeting.title});
    }
    menu.includeHistory = target ? workspace->includeHistory(*target) : true;
    menu.includeNotes = preferences->notesContextEnabled();
    // The lambda refers to locals of this call by reference, so it may be used only while
    // `refresh` runs; `menu` is itself a local and goes with it.
    menu.canSubmit = [&](AssistantAction action) { return workspace->canSubmit(target, action, false); };
    applyMenu(OverlayViewPolicy::modesMenu(menu));

    applyDraft(input.question);

    // Comes after the widgets are updated, because the reactions may use the ports, and Qt ignores
    // `setFocus` on a field that is still disabled. `syncChat` follows, since the reactions may
    // have changed whether the chat shows.
    state_->observe(OverlayObservation{.visibilityEpoch = overlay->overlayVisibilityEpoch(),
                                       .targetEpoch = workspace->targetEpoch(),
                                       .target = target,
                                       .overlayVisible = overlay->overlayIsVisible(),
                                       .canMutateConversations = conversations && conversations->canMutate(),
                                       .focusRequest = overlay->overlayComposerFocusRequest(),
                                       .keyboardAskEvent = overlay->overlayKeyboardAskEvent()});
    syncChat();
    // The expand button follows the state the reactions may have changed.
    if (controls_ && (controls_->expand.label == "Collapse chat") != state_->showResponse()) {
        input.showResponse = state_->showResponse();
        applyControls(OverlayViewPolicy::controlRow(input));
    }
}

void OverlayView::setWantedHeightFollower(std::function<void(int height)> follower) {
    wantedHeightFollower_ = std::move(follower);
    // No real height is -1, so a new follower is told the height at once, even if the previous one
    // had already been given the same number.
    reportedHeight_ = -1;
    reportWantedHeight();
}

// Adds the size hints and not the current sizes, so the result does not depend on how high the
// panel is now. With hints of 60 and 36 and the spacing of 6 it is 102; a chat with 300 pixels of
// content makes it 102 + 6 + 300 = 408. The column has no margins to add.
int OverlayView::wantedHeight() const {
    const int spacing = column_->spacing();
    int height = composerPanel_->sizeHint().height() + spacing + controlRow_->sizeHint().height();
    if (chat_) height += spacing + chat_->list()->contentHeight();
    return height;
}

void OverlayView::reportWantedHeight() {
    if (!wantedHeightFollower_) return;
    const int height = wantedHeight();
    if (height == reportedHeight_) return;
    // Stored before the follower is called: if the follower resizes the panel and that leads back
    // here with the same height, the check above ends it.
    reportedHeight_ = height;
    wantedHeightFollower_(height);
}

void OverlayView::applyDraft(const std::string& draft) {
    // The field shows the target's draft; a refused edit shows it again.
    const QString text = QString::fromStdString(draft);
    // Compared first, because `setText` moves the cursor to the end and drops the selection and
    // the undo history, which would disturb the user while typing in the middle of the text.
    if (field_->text() != text) field_->setText(text);
}

// Replaces the current chat with a ready-made one and takes ownership of it through the parent.
// `chat` must not be null or the chat already shown, which is deleted first. The column is
// arranged as in `syncChat`: the chat at index 2 takes the free space and the closing stretch
// gives up its share.
void OverlayView::showChatForPicture(OverlayChatView* chat) {
    delete chat_;
    chat_ = chat;
    chat_->setParent(this);
    column_->insertWidget(2, chat_, 1);
    column_->setStretch(column_->count() - 1, 0);
    connect(chat_->list(), &AssistantChatList::contentHeightChanged, this, [this] { reportWantedHeight(); });
}

void OverlayView::applyComposer(const OverlayComposer& composer) {
    if (composer_ == composer) return;
    // Keeps the old value while storing the new one, so the test lines are rebuilt only when they
    // differ. On the first call there is no old value, and they are built in any case.
    const std::optional<OverlayComposer> before = std::exchange(composer_, composer);
    if (!before || before->testLines != composer.testLines) {
        // `takeAt` hands over the layout item but deletes neither it nor its label, so both are
        // deleted here; the labels belong to the composer panel and would otherwise stay visible
        // on it.
        while (QLayoutItem* item = testLines_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const OverlayTestLine& line : composer.testLines) {
            auto* label = plainLabel(QString::fromStdString(line.text), TextStyle::caption2, composerPanel_,
                                     line.warning ? std::optional(QFont::Bold) : std::nullopt);
            setTextColour(label, line.warning ? NimbraTheme::warning() : NimbraTheme::secondaryText());
            testLines_->addWidget(label);
        }
    }
    field_->setEnabled(composer.fieldEnabled);
    preparing_->setVisible(composer.showsProgress);
    send_->setEnabled(composer.sendEnabled);
    const bool notice = composer.status.kind == OverlayStatusLine::Kind::notice;
    status_->setVisible(notice);
    // The text is left alone for the other kinds, as the label is hidden then.
    if (notice) status_->setText(QString::fromStdString(composer.status.text));
    settings_->setVisible(composer.status.kind == OverlayStatusLine::Kind::openSettings);
}

void OverlayView::applyControls(const OverlayControlRow& row) {
    if (controls_ == row) return;
    controls_ = row;
    // Disables the whole view, composer and chat included. Qt keeps each child's own flag
    // meanwhile, so when the view is enabled again, a control disabled for its own reason stays
    // disabled.
    setEnabled(!row.disabled);
    screen_->setIcon(OverlayScreenIcon::icon(row.screenAwareness.accent));
    describeControl(screen_, row.screenAwareness);
    // An absent value hides the button, and its old symbol and texts stay until a new value
    // arrives.
    guidance_->setVisible(row.guidance.has_value());
    if (row.guidance) {
        QColor colour = row.guidance->accent ? NimbraTheme::accent() : NimbraTheme::secondaryText();
        if (row.guidance->dimmed) colour.setAlphaF(0.45f);
        setSymbol(guidance_, row.guidance->symbol, colour, 18);
        describeControl(guidance_, *row.guidance);
    }
    setSymbol(privacy_, row.capturePrivacy.symbol,
              row.capturePrivacy.accent ? NimbraTheme::accent() : NimbraTheme::secondaryText(), 18);
    describeControl(privacy_, row.capturePrivacy);
    describeControl(modes_, row.modes);
    setSymbol(expand_, row.expand.symbol, NimbraTheme::secondaryText(), 16);
    expand_->setAccessibleName(QString::fromStdString(row.expand.label));
}

// Builds the menu again only when its content has changed, which also keeps an open menu from
// being emptied by an unrelated refresh. The entries look up the areas and the current target when
// they are triggered, not when they are built.
void OverlayView::applyMenu(const OverlayModesMenu& menu) {
    if (menu_ == menu) {
        // Nothing to build again, but a switch the user just flipped may
        // show a change the model refused: it shows the model's value.
        const auto show = [](QAction* item, const std::optional<bool>& value) {
            if (!item || !value || item->isChecked() == *value) return;
            // Without the blocker, `setChecked` would emit `toggled`, and the handler would send
            // the value to the model as if the user had chosen it.
            const QSignalBlocker quiet(item);
            item->setChecked(*value);
        };
        // The two menus are equal here, so a value is present only if the last build made its
        // item. For an absent value `show` stops before it uses the pointer, which may come from
        // an earlier build.
        show(includeHistoryItem_, menu.includeHistory);
        show(includeNotesItem_, menu.includeNotes);
        return;
    }
    menu_ = menu;
    // `clear` deletes the menu's own actions, but not the submenus and the
    // action group the last build made: without this they would pile up at
    // every change. Later, not now: the action that led here may be one of
    // theirs, still being triggered.
    for (QObject* child : modesMenu_->children()) {
        if (qobject_cast<QMenu*>(child) != nullptr || qobject_cast<QActionGroup*>(child) != nullptr) {
            child->deleteLater();
        }
    }
    modesMenu_->clear();
    // Wraps an action so that the area is locked when the entry is triggered, and the action is
    // skipped if the area is gone. `act` is copied into the connection and outlives this call.
    const auto withAssistant = [this](auto&& act) {
        return [this, act] {
            if (const auto current = assistant_.lock()) act(*current);
        };
    };
    const auto withOverlay = [this](auto&& act) {
        return [this, act] {
            if (const auto current = overlay_.lock()) act(*current);
        };
    };
    // The "AI mode" picker, only with a target.
    if (!menu.modes.empty()) {
        modesMenu_->addSection(viewText(AssistantChatPolicy::modePickerTitle));
        auto* group = new QActionGroup(modesMenu_);
        group->setExclusive(true);
        for (const ModePickerOption& option : menu.modes) {
            QAction* action = modesMenu_->addAction(menuTitle(option.title));
            action->setCheckable(true);
            action->setChecked(option.checked);
            action->setEnabled(menu.modesEnabled);
            group->addAction(action);
            // `triggered` comes from the user's choice and not from `setChecked`, so marking the
            // current mode above selects nothing. The id is copied, because `option` belongs to
            // the loop.
            connect(action, &QAction::triggered, this, withAssistant([id = option.id](AppAssistantViews& current) {
                        const auto& workspace = current.assistantWorkspace();
                        if (workspace && workspace->overlayTarget()) {
                            (void)workspace->selectMode(id, *workspace->overlayTarget());
                        }
                    }));
        }
    }
    // Below the modes, the way to manage them.
    connect(modesMenu_->addAction(menuTitle(OverlayViewPolicy::manageModes)), &QAction::triggered, this,
            [this] {
                if (const auto navigation = navigation_.lock()) AssistantChatCommands::openModes(*navigation);
                activateApplication();
            });
    modesMenu_->addSeparator();
    QMenu* options = modesMenu_->addMenu(menuTitle(OverlayViewPolicy::chatOptions));
    connect(options->addAction(menuTitle(OverlayViewPolicy::newQuestion)), &QAction::triggered, this,
            withAssistant([](AppAssistantViews& current) {
                if (const auto& workspace = current.assistantWorkspace()) {
                    workspace->newQuestion(workspace->overlayTarget());
                }
            }));
    QAction* newChat = options->addAction(menuTitle(OverlayViewPolicy::newChat));
    newChat->setEnabled(menu.newChatEnabled);
    connect(newChat, &QAction::triggered, this, withOverlay([](AppOverlay& current) { current.newChat(); }));
    QMenu* context = options->addMenu(menuTitle(OverlayViewPolicy::contextMenu));
    for (const OverlayMeetingEntry& meeting : menu.context) {
        connect(context->addAction(menuTitle(meeting.title)), &QAction::triggered, this,
                withOverlay([id = meeting.id](AppOverlay& current) { current.useInOverlay(AssistantOwner::meeting(id)); }));
    }
    options->addSeparator();
    if (menu.includeHistory) {
        QAction* history = options->addAction(menuTitle(OverlayViewPolicy::includePriorExchanges));
        history->setCheckable(true);
        // Checked before `toggled` is connected; the other way round, building the menu would
        // already write the history choice to the model.
        history->setChecked(*menu.includeHistory);
        includeHistoryItem_ = history;
        connect(history, &QAction::toggled, this, [this](bool include) {
            const auto current = assistant_.lock();
            const auto workspace = current ? current->assistantWorkspace() : nullptr;
            if (workspace && workspace->overlayTarget()) workspace->setHistoryChoice(*workspace->overlayTarget(), include);
        });
    }
    // A quick action takes the same path as the send button, with its own action in place of
    // `ask`, followed by an explicit run of the reads.
    for (const OverlayQuickAction& quick : menu.quickActions) {
        QAction* action = options->addAction(menuTitle(quick.title));
        action->setObjectName(QString::fromUtf8(rawValue(quick.action).data()));
        action->setEnabled(quick.enabled);
        connect(action, &QAction::triggered, this, [this, which = quick.action] {
            state_->submit(which);
            syncChat();
            reads_.run();
        });
    }
    if (menu.includeNotes) {
        QAction* notes = options->addAction(menuTitle(OverlayViewPolicy::includeSavedNotes));
        notes->setCheckable(true);
        // As with the history switch, the value is set before the connection is made, so that only
        // later changes reach the preferences.
        notes->setChecked(*menu.includeNotes);
        includeNotesItem_ = notes;
        connect(notes, &QAction::toggled, this, [this](bool include) {
            if (const auto current = preferences_.lock()) current->setNotesContextEnabled(include);
        });
    }
}

// Brings the chat view in line with `state_` and the workspace; calling it again without a change
// keeps the same chat. A chat made at epoch 4 while the target epoch is now 5 is deleted and, if
// still wanted, made anew in the same call. When collapsed, or without a workspace, it is only
// deleted.
void OverlayView::syncChat() {
    const std::shared_ptr<AppAssistantViews> assistant = assistant_.lock();
    const AssistantWorkspaceModel* workspace = assistant ? assistant->assistantWorkspace().get() : nullptr;
    const bool wanted = state_->showResponse() && workspace;
    // A new target epoch discards the chat and all of its own state.
    if (chat_ && (!wanted || chatEpoch_ != workspace->targetEpoch())) {
        delete chat_;
        chat_ = nullptr;
    }
    if (wanted && !chat_) {
        chatEpoch_ = workspace->targetEpoch();
        chat_ = new OverlayChatView(assistant, workspace->overlayTarget(), state_->scrollToLatest(), this, frames_);
        column_->insertWidget(2, chat_, 1);
        connect(chat_->list(), &AssistantChatList::contentHeightChanged, this, [this] { reportWantedHeight(); });
    }
    // Passed on for a kept chat as well as a new one, as the token may have changed since the chat
    // was made.
    if (chat_) chat_->setScrollToLatest(state_->scrollToLatest());
    // The chat takes the space below the rows while it shows.
    column_->setStretch(column_->count() - 1, chat_ ? 0 : 1);
    // The chat's own signal reports changes of its content only; its coming and going changes the
    // height too and is reported here.
    reportWantedHeight();
}

// Writes each edit straight to the target's draft, which makes the model the owner of the text and
// the field a view of it. Without an assistant or workspace the edit is not stored.
void OverlayView::questionEdited(const QString& text) {
    const auto assistant = assistant_.lock();
    if (!assistant || !assistant->assistantWorkspace()) return;
    const std::optional<AssistantOwner> target = assistant->assistantWorkspace()->overlayTarget();
    if (!AssistantChatCommands::writeQuestion(*assistant, target, text.toStdString())) {
        // A refused edit shows the kept draft again.
        reads_.run();
    }
}

void OverlayView::activateApplication() {
    // The console's own action already opened it; bring its window forward.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The window is found by its object name. `windowHandle` is null until Qt has created the
        // native window, so a console without one is passed over.
        if (widget->objectName() == QStringLiteral("consoleWindow") && widget->windowHandle()) {
            widget->windowHandle()->requestActivate();
        }
    }
}

} // namespace nimbra::gui

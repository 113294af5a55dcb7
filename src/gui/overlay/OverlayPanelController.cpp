#include "gui/overlay/OverlayPanelController.hpp"

#include <vector>

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMenu>

#include "gui/look/OverlaySurface.hpp"
#include "gui/overlay/OverlayGeometry.hpp"
#include "gui/overlay/OverlayPanel.hpp"
#include "gui/overlay/OverlayWindowX11.hpp"
#include "gui/platform/CompositorCheck.hpp"

namespace nimbra::gui {

namespace {

// A window-modal dialog of ours stands for a sheet; any shown one counts.
bool anySheetShown() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowModality() == Qt::WindowModal && qobject_cast<QDialog*>(widget)) {
            return true;
        }
    }
    return false;
}

bool anyMenuOpen() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qobject_cast<QMenu*>(widget) != nullptr) return true;
    }
    return false;
}

} // namespace

OverlayPanelController::OverlayPanelController(std::unique_ptr<QWidget> content, OverlayWindowCallbacks callbacks,
                                               QWidget* composer, FocusShortcutFactory makeFocusShortcut)
    : panel_(std::make_unique<OverlayPanel>(std::move(content))),
      composer_(composer),
      makeFocusShortcut_(std::move(makeFocusShortcut)),
      callbacks_(std::move(callbacks)),
      compositor_(new CompositorCheck(this)) {
    connect(panel_.get(), &OverlayPanel::closeRequested, this, [this] { hide(); });
    connect(panel_.get(), &OverlayPanel::pointerEntered, this, [this] {
        reapplyFocusShortcut();
        Q_EMIT pointerEntered();
    });
    connect(panel_.get(), &OverlayPanel::pointerLeft, this, [this] {
        reapplyFocusShortcut();
        Q_EMIT pointerLeft();
    });
    connect(panel_.get(), &OverlayPanel::focusLeft, this, [this] { reapplyFocusShortcut(); });
    // See-through only while a compositing manager runs.
    panel_->surface().followCompositor(*compositor_);
    panel_->surface().setBackgroundOpacity(backgroundOpacity_);

    // Displays coming, going or changing their free area keep the panel on one.
    const auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { clampIntoTargetDisplay(); });
    };
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        clampIntoTargetDisplay();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { clampIntoTargetDisplay(); });
    // Another window taking focus, a modal window, a menu or a sheet may end
    // or begin: each changes whether the composer may take focus.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] { reapplyFocusShortcut(); });
    qApp->installEventFilter(this);

    restorePosition();
}

OverlayPanelController::~OverlayPanelController() {
    // The hot key goes first: a press already read finds nothing to focus.
    if (focusShortcut_) focusShortcut_->shutdown();
    qApp->removeEventFilter(this);
    // Nothing the panel says while it goes reaches this half-destroyed controller.
    panel_->disconnect(this);
    panel_.reset();
}

// ---- Showing and hiding -------------------------------------------------------------

void OverlayPanelController::show() {
    // 1. A panel that had focus before it was hidden takes none when shown
    // again (one shown and focused keeps its focus).
    if (!panel_->isVisible()) panel_->refuseFocus();
    // 2. On the display it overlaps most.
    clampIntoTargetDisplay();
    // 3. Above everything, on every desktop, out of the task bar and pager:
    // as properties for the mapping, and asked again once mapped, since a
    // window manager forgets them when a window is withdrawn.
    panel_->winId();
    if (QWindow* window = panel_->windowHandle()) OverlayWindowX11::prepareStates(*window);
    panel_->show();
    if (QWindow* window = panel_->windowHandle()) OverlayWindowX11::requestStates(*window);
    updateVisibility(panel_->isVisible());
}

void OverlayPanelController::hide() {
    panel_->hide();
    updateVisibility(false);
}

void OverlayPanelController::updateVisibility(bool visible) {
    if (visible != visible_) {
        visible_ = visible;
        if (callbacks_.onVisibilityChanged) callbacks_.onVisibilityChanged(visible);
    }
    reapplyFocusShortcut();
}

// ---- Geometry ---------------------------------------------------------------------------

void OverlayPanelController::restorePosition() {
    // The screen the user works on: that of the focused window, else the primary.
    QScreen* screen = nullptr;
    if (QWindow* focused = QGuiApplication::focusWindow()) screen = focused->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        setFrame(OverlayGeometry::initialFrame(QSizeF(panel_->size()), QRectF(screen->availableGeometry()),
                                               consolePlace()));
    }
    clampIntoTargetDisplay();
    firstPlace_ = panel_->geometry();
}

OverlayGeometry::ConsolePlace OverlayPanelController::consolePlace() const {
    // The console's frame and its title bar, menu bar and page header (a
    // meeting's Export and Delete), in screen coordinates; empty while no
    // console shows.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == panel_.get() || !window->isVisible() ||
            window->objectName() != QLatin1String("consoleWindow"))
            continue;
        const QRect frame = window->frameGeometry();
        const int headerBottom = window->geometry().top() + consoleHeaderHeight;
        return {QRectF(frame), QRectF(QPointF(frame.left(), frame.top()), QPointF(frame.right() + 1, headerBottom))};
    }
    return {};
}

std::optional<QRectF> OverlayPanelController::targetDisplayBounds() const {
    std::vector<QRectF> displays;
    for (QScreen* screen : QGuiApplication::screens()) displays.emplace_back(screen->availableGeometry());
    const auto index = OverlayGeometry::targetDisplay(QRectF(panel_->geometry()), displays);
    if (!index) return std::nullopt;
    return displays[*index];
}

void OverlayPanelController::clampIntoTargetDisplay() {
    if (const auto bounds = targetDisplayBounds()) {
        setFrame(OverlayGeometry::clamped(QRectF(panel_->geometry()), *bounds));
    }
}

void OverlayPanelController::setFrame(const QRectF& frame) {
    const QRect rect = frame.toRect();
    if (rect != panel_->geometry()) panel_->setGeometry(rect);
}

void OverlayPanelController::setExpanded(bool expanded) {
    expanded_ = expanded;
    applyHeight();
}

void OverlayPanelController::setWantedContentHeight(int height) {
    if (height == wantedContentHeight_) return;
    wantedContentHeight_ = height;
    applyHeight();
}

void OverlayPanelController::applyHeight() {
    const bool atFirstPlace = firstPlace_ && panel_->geometry() == *firstPlace_;
    // The panel adds its surface's padding around the content.
    const double wanted = wantedContentHeight_ > 0 ? wantedContentHeight_ + 2 * OverlayPanel::padding : 0;
    setFrame(OverlayGeometry::expanded(QRectF(panel_->geometry()), expanded_, wanted, targetDisplayBounds()));
    clampIntoTargetDisplay();
    // A collapsed strip that now fits its content, still at its first place,
    // gets that place worked out again for its own height (a lower strip
    // may fit above the console where the default one did not).
    if (atFirstPlace && !expanded_) restorePosition();
}

void OverlayPanelController::move(KeyboardShortcutAction action) {
    if (!visible_) return;
    const auto bounds = targetDisplayBounds();
    const auto frame = OverlayGeometry::moved(QRectF(panel_->geometry()), action);
    if (!bounds || !frame) return;
    setFrame(OverlayGeometry::clamped(*frame, *bounds));
}

// ---- Focus ------------------------------------------------------------------------------

void OverlayPanelController::setFocusShortcutAllowed(bool allowed) {
    focusShortcutAllowed_ = allowed;
    reapplyFocusShortcut();
}

void OverlayPanelController::setFocusShortcutEnabled(bool enabled) {
    focusShortcutEnabled_ = enabled;
    reapplyFocusShortcut();
}

bool OverlayPanelController::canFocusComposer() const {
    // In this order: the model's permission, the panel shown as reported and
    // in fact, then nothing of ours that holds the user's attention first.
    return focusShortcutAllowed_ && visible_ && panel_->isVisible() && QGuiApplication::modalWindow() == nullptr &&
           !anySheetShown() && !anyMenuOpen();
}

const QWindow* OverlayPanelController::panelWindow() const { return panel_->windowHandle(); }

bool OverlayPanelController::panelIsVisible() const { return visible_ && panel_->isVisible(); }

void OverlayPanelController::focusComposer(std::uint32_t xTimestamp) {
    if (!canFocusComposer()) return;
    panel_->takeFocus(xTimestamp, composer_.data());
    if (callbacks_.onFocusComposer) callbacks_.onFocusComposer();
}

void OverlayPanelController::reapplyFocusShortcut() {
    const bool wanted = focusShortcutEnabled_ && canFocusComposer();
    if (wanted && !focusShortcut_) {
        // Made on first use; a press after this controller is gone does nothing.
        OverlayFocusShortcutController::Action action = [self = QPointer<OverlayPanelController>(this)](
                                                            std::uint32_t time) {
            if (self) self->focusComposer(time);
        };
        focusShortcut_ = makeFocusShortcut_ ? makeFocusShortcut_(std::move(action))
                                            : std::make_unique<OverlayFocusShortcutController>(std::move(action));
    }
    if (focusShortcut_) {
        focusShortcut_->setEnabled(wanted);
        focusShortcut_->setPointerInside(panel_->pointerInside());
    }
    const bool held = wanted && panel_->pointerInside();
    if (held == held_) return;
    held_ = held;
    Q_EMIT focusShortcutHeldChanged(held);
}

void OverlayPanelController::reapplyFocusShortcutSoon() {
    // After the event that showed or hid a menu or dialog is done with it.
    if (reapplyQueued_) return;
    reapplyQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        reapplyQueued_ = false;
        reapplyFocusShortcut();
    });
}

bool OverlayPanelController::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // A console shown just before the panel gets its place from the window
    // manager only later: the panel's first place was worked out around
    // where the console was asked to be. Until the panel is moved or sized
    // (by the user or by the chat), it follows the console's real place.
    if ((type == QEvent::Move || type == QEvent::Resize) && firstPlace_ && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow() && watched->objectName() == QLatin1String("consoleWindow")) {
        if (panel_->geometry() == *firstPlace_) {
            restorePosition();
        } else {
            firstPlace_.reset();
        }
    }
    if ((type == QEvent::Show || type == QEvent::Hide) && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow() && (qobject_cast<QMenu*>(widget) != nullptr || qobject_cast<QDialog*>(widget))) {
            reapplyFocusShortcutSoon();
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---- Look -------------------------------------------------------------------------------

void OverlayPanelController::setBackgroundOpacity(double opacity) {
    if (opacity == backgroundOpacity_) return;
    backgroundOpacity_ = opacity;
    panel_->surface().setBackgroundOpacity(opacity);
}

} // namespace nimbra::gui

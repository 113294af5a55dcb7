/*
 * Mirrors a list of menu items into a QMenu and dispatches whichever entry is chosen. `apply`
 * keeps `items_` and `entries_` parallel, index for index, and both the click handlers and
 * `entryFor` rely on that. A click looks up the action at its position in the current list and
 * passes it to `run`, which sends shell commands to the `ShellActions` callbacks and model
 * commands to the policy. `currentInput` works in the other direction, collecting the values from
 * which the next list is built.
 */
#include "gui/shell/ShellMenuBinding.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtCore/QTimer>
#include <QtWidgets/QMenu>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppMeetingList.hpp"
#include "appcore/areas/AppOverlay.hpp"

namespace nimbra::gui {

namespace {

// Only the count and the order of kinds matter: action, separator, action against action, action,
// separator has equal size but fails at index 1. A changed title or action still counts as the
// same shape.
bool sameShape(const std::vector<ShellMenuItem>& a, const std::vector<ShellMenuItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (a[index].kind != b[index].kind) return false;
    }
    return true;
}

void call(const std::function<void()>& callback) {
    if (callback) callback();
}

} // namespace

ShellMenuAreas ShellMenuAreas::of(const AppAreas& areas) {
    return ShellMenuAreas{.capture = areas.capture, .meetings = areas.meetings, .overlay = areas.overlay};
}

ShellMenuBinding::ShellMenuBinding(QMenu* menu, ShellMenuAreas areas, ShellActions actions)
    : menu_(menu), areas_(std::move(areas)), actions_(std::move(actions)) {}

void ShellMenuBinding::apply(const std::vector<ShellMenuItem>& items) {
    if (!sameShape(items, items_)) {
        for (QAction* entry : entries_) {
            menu_->removeAction(entry);
            // Deletion waits for the event loop, so an entry whose own `triggered` handler led to
            // this rebuild is not destroyed while it is still emitting.
            entry->deleteLater();
        }
        entries_.clear();
        for (std::size_t index = 0; index < items.size(); ++index) {
            auto* entry = new QAction(menu_);
            entry->setSeparator(items[index].kind == ShellMenuItemKind::separator);
            // The handler captures the position, not the action, because an update in place may
            // put another action at the same position. The bounds check covers an old entry whose
            // index lies past the end of a shorter new list.
            QObject::connect(entry, &QAction::triggered, menu_, [this, index] {
                if (index < items_.size()) run(areas_, actions_, items_[index].action);
            });
            menu_->addAction(entry);
            entries_.push_back(entry);
        }
    }
    // Whichever path was taken, `entries_` now has one entry for each item, so indexing it below
    // stays in range.
    items_ = items;
    for (std::size_t index = 0; index < items.size(); ++index) {
        const ShellMenuItem& item = items[index];
        QAction* entry = entries_[index];
        if (item.kind != ShellMenuItemKind::separator) {
            entry->setText(QString::fromStdString(item.title));
            // A text line is shown, never chosen.
            entry->setEnabled(item.kind == ShellMenuItemKind::action && item.enabled);
        }
        entry->setVisible(item.visible);
    }
}

// Hidden and disabled entries match too, so a result does not mean that the user can choose it.
QAction* ShellMenuBinding::entryFor(ShellMenuAction action) const {
    for (std::size_t index = 0; index < items_.size(); ++index) {
        if (items_[index].action == action) return entries_[index];
    }
    return nullptr;
}

ShellMenuInput ShellMenuBinding::currentInput(const ShellMenuAreas& areas, const ShellActions& actions,
                                              bool withSources) {
    const UpdateMenuState update = actions.updateState ? actions.updateState() : UpdateMenuState{};
    const auto capture = areas.capture.lock();
    const auto meetings = areas.meetings.lock();
    // Both areas are needed for a real reading. If either is gone, the input keeps its defaults
    // apart from the update state, and `withSources` has no effect.
    if (capture && meetings) return ShellMenuInput::of(*capture, *meetings, update, withSources);
    ShellMenuInput input;
    input.update = update;
    return input;
}

void ShellMenuBinding::run(const ShellMenuAreas& areas, const ShellActions& actions, ShellMenuAction action) {
    switch (action) {
    case ShellMenuAction::none: return;
    case ShellMenuAction::openConsole: call(actions.openConsole); return;
    case ShellMenuAction::openSettings: call(actions.openSettings); return;
    case ShellMenuAction::checkForUpdates: call(actions.checkForUpdates); return;
    case ShellMenuAction::quit:
        // The menu action returns before the quit road starts.
        if (actions.quit) QTimer::singleShot(0, QCoreApplication::instance(), actions.quit);
        return;
    case ShellMenuAction::toggleOverlay:
    case ShellMenuAction::newChat:
    case ShellMenuAction::startSession:
    case ShellMenuAction::pauseOrResume:
    case ShellMenuAction::stopOrCancel:
        // The locked pointers keep both areas alive until `perform` returns, even if the command
        // releases the last other owner.
        const auto capture = areas.capture.lock();
        const auto overlay = areas.overlay.lock();
        if (capture && overlay) ShellMenuPolicy::perform(*capture, *overlay, action);
        return;
    }
}

} // namespace nimbra::gui

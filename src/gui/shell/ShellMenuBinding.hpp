#pragma once

// Keeps a QMenu's entries in step with a list of `ShellMenuItem`s: the first
// list makes one QAction per item, later lists of the same shape update
// titles, enabled states and visibility in place, so a menu that is open
// changes under the pointer instead of closing. Choosing an entry runs it:
// the model's own commands on the model, the shell's through the program's
// `ShellActions`; quit on a later turn, after the menu action has returned.
//
//     ShellMenuBinding meeting(menuBar->addMenu("Meeting"), ShellMenuAreas::of(areas), actions);
//     meeting.apply(ShellMenuPolicy::meetingMenu(input));
//
// Thread-safety: GUI thread only.

#include <memory>
#include <vector>

#include "appcore/shell/ShellMenuPolicy.hpp"
#include "gui/shell/ShellActions.hpp"

class QAction;
class QMenu;

namespace nimbra {
class AppCapture;
class AppMeetingList;
class AppOverlay;
struct AppAreas;
}

namespace nimbra::gui {

// The areas the menus read (capture state, the sources line) and command
// (capture, the overlay), held weakly: none, the menus show the idle state
// and the model's commands do nothing.
struct ShellMenuAreas {
    std::weak_ptr<AppCapture> capture;
    std::weak_ptr<AppMeetingList> meetings;
    std::weak_ptr<AppOverlay> overlay;

    static ShellMenuAreas of(const AppAreas& areas);
};

class ShellMenuBinding {
public:
    // `menu` outlives the binding.
    ShellMenuBinding(QMenu* menu, ShellMenuAreas areas, ShellActions actions);
    // Its entries call back into it: it stays where it was made.
    ShellMenuBinding(const ShellMenuBinding&) = delete;
    ShellMenuBinding& operator=(const ShellMenuBinding&) = delete;

    void apply(const std::vector<ShellMenuItem>& items);
    const std::vector<ShellMenuItem>& items() const { return items_; }
    // The entry of position `index` of the last list.
    QAction* entry(std::size_t index) const { return index < entries_.size() ? entries_[index] : nullptr; }
    // The first entry that runs `action`; none when no item does.
    QAction* entryFor(ShellMenuAction action) const;

    // The values the menus show now: the model's (the idle state without
    // one) and the update controller's.
    // `withSources`: also the sources line, which only the tray shows.
    static ShellMenuInput currentInput(const ShellMenuAreas& areas, const ShellActions& actions,
                                       bool withSources = true);
    // Runs `action` as choosing its entry does.
    static void run(const ShellMenuAreas& areas, const ShellActions& actions, ShellMenuAction action);
    const ShellMenuAreas& areas() const { return areas_; }

private:
    QMenu* menu_;
    ShellMenuAreas areas_;
    ShellActions actions_;
    std::vector<ShellMenuItem> items_;
    std::vector<QAction*> entries_;
};

} // namespace nimbra::gui

#pragma once

// Keeps a QMenu's entries in step with a list of `ShellMenuItem`s: the first
// list makes one QAction per item, later lists of the same shape update
// titles, enabled states and visibility in place, so a menu that is open
// changes under the pointer instead of closing. Choosing an entry runs it:
// the model's own commands on the model, the shell's through the program's
// `ShellActions`; quit on a later turn, after the menu action has returned.
//
//     ShellMenuBinding meeting(menuBar->addMenu("Meeting"), model, actions);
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
class AppModel;
}

namespace nimbra::gui {

class ShellMenuBinding {
public:
    // `menu` outlives the binding; the model is held weakly (none: the
    // model's commands do nothing).
    ShellMenuBinding(QMenu* menu, std::weak_ptr<AppModel> model, ShellActions actions);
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
    static ShellMenuInput currentInput(const std::weak_ptr<AppModel>& model, const ShellActions& actions);
    // Runs `action` as choosing its entry does.
    static void run(const std::weak_ptr<AppModel>& model, const ShellActions& actions, ShellMenuAction action);

private:
    QMenu* menu_;
    std::weak_ptr<AppModel> model_;
    ShellActions actions_;
    std::vector<ShellMenuItem> items_;
    std::vector<QAction*> entries_;
};

} // namespace nimbra::gui

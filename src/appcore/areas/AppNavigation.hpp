#pragma once

// Where the console is: its page, the settings section and the console-wide
// notice; what the sidebar, the pages and every view that moves the console
// to another page read and call. `navigationWillChange()` fires when one of
// them changes, and when the active meeting does (the active page's owner
// follows it).
//
//     FollowedReads reads{[&] { sidebar.show(navigation->destination()); }};
//     reads.run(); // follows `navigationWillChange()`: the member read names it
//     navigation->setDestination(ConsoleDestination::sessions());
//
// Thread-safety: main executor only.

#include <functional>
#include <optional>
#include <string>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "domain/AssistantOwnership.hpp"

namespace nimbra {

class ObjectWillChange;

// The sections of the settings page.
enum class SettingsSection { account, audio, shortcuts, privacy, ai };

class AppNavigation {
public:
    virtual ~AppNavigation() = default;

    virtual ObjectWillChange& navigationWillChange() = 0;

    virtual SettingsSection settingsSection() const = 0;
    virtual void setSettingsSection(SettingsSection section) = 0;
    virtual const ConsoleDestination& destination() const = 0;
    // On a real change: discards the screen capture of the page left and
    // renews the recovery selection epoch.
    virtual void setDestination(ConsoleDestination destination) = 0;

    // The console's one notice line (failed commands, refused edits).
    virtual const std::optional<std::string>& notice() const = 0;
    virtual void setNotice(std::optional<std::string> notice) = 0;

    // The assistant owner of a console page: the meeting of a meeting page,
    // the active meeting on the active page, else none.
    virtual std::optional<AssistantOwner> owner(const ConsoleDestination& destination) const = 0;
    virtual std::optional<AssistantOwner> selectedAssistantOwner() const = 0;

    // Opens the console window; set by the console scene.
    virtual void setOpenConsoleAction(std::function<void()> action) = 0;
    virtual const std::function<void()>& openConsoleAction() const = 0;
};

} // namespace nimbra

#pragma once

// The console's pages by key: each view area registers a factory for its
// pane once, before the console window is built, and the window (and any
// page that hosts another) makes them from here. A key nobody registered
// gives an empty state that names it, so a missing page shows as missing
// instead of blank.
//
//     ConsolePanes panes;
//     panes.registerPane(std::string(ConsolePanes::rootKey), [&](QWidget* parent) {
//         return new MeetingConsole(model, parent);
//     });
//     QWidget* page = panes.make(std::string(ConsolePanes::rootKey), window);
//
// Every made widget carries its key in the "paneKey" property.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <map>
#include <string>
#include <string_view>

class QWidget;

namespace nimbra {
struct MeetingPresentation;
}

namespace nimbra::gui {

// The keys the console's areas register under. A meeting's panes are made
// per meeting (`makeForMeeting`), every other one once per showing.
namespace ConsolePaneKeys {
inline constexpr std::string_view meetingDetail = "meeting";
inline constexpr std::string_view meetingChat = "meeting-chat";
inline constexpr std::string_view generatedNotes = "generated-notes";
inline constexpr std::string_view modes = "modes";
inline constexpr std::string_view settings = "settings";
// Audio set-up on Home offers repair only; recovery shows the standard form.
inline constexpr std::string_view audioSetupRepair = "audio-setup-repair";
inline constexpr std::string_view audioSetup = "audio-setup";
} // namespace ConsolePaneKeys

class ConsolePanes {
public:
    using Factory = std::function<QWidget*(QWidget* parent)>;
    using MeetingFactory = std::function<QWidget*(const MeetingPresentation& meeting, QWidget* parent)>;

    // The console window's whole content: the console's root view.
    static constexpr std::string_view rootKey = "console";

    // Registers (or replaces) the factory of `key`.
    void registerPane(std::string key, Factory factory);
    // A new widget of `key` under `parent`; the empty state naming `key`
    // when nobody registered it (or its factory made nothing).
    QWidget* make(const std::string& key, QWidget* parent) const;
    bool has(const std::string& key) const;

    // The same for panes that show one meeting: the factory gets the
    // meeting's presentation as the page knows it when it makes the pane.
    void registerMeetingPane(std::string key, MeetingFactory factory);
    QWidget* makeForMeeting(const std::string& key, const MeetingPresentation& meeting,
                            QWidget* parent) const;
    bool hasMeetingPane(const std::string& key) const;

private:
    std::map<std::string, Factory, std::less<>> factories_;
    std::map<std::string, MeetingFactory, std::less<>> meetingFactories_;
};

} // namespace nimbra::gui

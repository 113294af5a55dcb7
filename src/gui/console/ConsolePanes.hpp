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

namespace nimbra::gui {

class ConsolePanes {
public:
    using Factory = std::function<QWidget*(QWidget* parent)>;

    // The console window's whole content: the console's root view.
    static constexpr std::string_view rootKey = "console";

    // Registers (or replaces) the factory of `key`.
    void registerPane(std::string key, Factory factory);
    // A new widget of `key` under `parent`; the empty state naming `key`
    // when nobody registered it (or its factory made nothing).
    QWidget* make(const std::string& key, QWidget* parent) const;
    bool has(const std::string& key) const;

private:
    std::map<std::string, Factory, std::less<>> factories_;
};

} // namespace nimbra::gui

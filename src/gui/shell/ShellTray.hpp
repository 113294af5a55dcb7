#pragma once

// The tray icon: its menu lists the meeting's status, the open-console and
// overlay commands, the capture commands, "Check for Updates…" and "Quit
// Nimbra", recomputed after every change of the application model (also
// while the menu is open); its icon and tooltip show the capture state
// ("Nimbra recording" with the recording icon, else the brand icon and
// "Nimbra " with the status label).
//
//     if (ShellTray::available()) { tray = new ShellTray(model, actions, app); tray->show(); }
//
// A left click opens the same menu as the context click. Object names for
// tests: "trayMenu".
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtCore/QObject>

#include "appcore/observation/FollowedReads.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/shell/ShellMenuPolicy.hpp"
#include "gui/shell/ShellActions.hpp"
#include "gui/shell/ShellMenuBinding.hpp"

class QMenu;
class QSystemTrayIcon;

namespace nimbra {
class AppModel;
}

namespace nimbra::gui {

class ShellTray : public QObject {
    Q_OBJECT

public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    // `model` may be none (pictures): the menu then shows the idle state.
    ShellTray(std::shared_ptr<AppModel> model, ShellActions actions, QObject* parent = nullptr);
    ~ShellTray() override;

    // Whether the session has a tray to show the icon in.
    static bool available();
    void show();
    QMenu* menu();

    // The label shown now.
    const ShellTrayLabel& label() const { return label_; }
    QSystemTrayIcon* icon() const { return icon_; }
    // Recomputes the menu and the label from the current values.
    void refresh();
    // Shows the menu and label of `input` (pictures without a model).
    void apply(const ShellMenuInput& input);

private:
    std::weak_ptr<AppModel> model_;
    ShellActions actions_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<ShellMenuBinding> items_;
    ShellTrayLabel label_;
    bool labelShown_ = false;
    FollowedReads reads_{[this] { refresh(); }};
};

} // namespace nimbra::gui

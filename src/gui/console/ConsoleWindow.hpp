#pragma once

// The console window: titled "Nimbra", 1100×740 by default (shrunk to the
// screen's work area when first shown on a smaller or scaled desktop, its
// least size with it, so no part of a page is ever off the screen), its content the
// console's root pane from the pane registry, and a menu bar with the
// application menu ("Check for Updates…", "Settings…", "Quit Nimbra" on
// Ctrl+Q) and the "Meeting" menu, whose titles and enabled states follow the
// application model. Closing it only hides it; the tray and a second launch
// bring it back; once shown, the model's `openConsoleAction` brings it
// forward too. While the quit road waits too long for work to finish (or at
// once while the meeting waits for storage), a bar above the content names
// that work, says what quitting now would lose, and offers "Quit Anyway",
// a destructive choice that is never the default.
//
//     ConsoleWindow console(model->areas(), panes, actions);
//     console.bringForward();
//     console.showTerminationProgress({"Saving notes"}, [&] { shell.quitAnyway(); });
//
// The menus follow the capture and overlay areas' change signals (what the
// menus and the privacy ring show) and recompute their items on the turn
// after each change; "Check for Updates…" also reads
// `actions.updateState` whenever its menu opens. Object names for tests:
// "consoleMenuBar", "applicationMenu", "meetingMenu", "terminationBar",
// "terminationText", "quitAnywayButton".
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QMainWindow>

#include "appcore/observation/FollowedReads.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/look/ConsolePrivacyBorder.hpp"
#include "gui/shell/ShellActions.hpp"
#include "gui/shell/ShellMenuBinding.hpp"

class QFrame;
class QLabel;
class QMenu;
class QPushButton;

namespace nimbra {
class AppNavigation;
class AppOverlay;
struct AppAreas;
}

namespace nimbra::gui {

class ConsoleWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int defaultWidth = 1100;
    static constexpr int defaultHeight = 740;

    // `areas` may be empty (pictures): the menus then show the idle state.
    ConsoleWindow(const AppAreas& areas, const ConsolePanes& panes, ShellActions actions, QWidget* parent = nullptr);
    ~ConsoleWindow() override;

    // Shows the window (again), raised and activated; the first time, fitted
    // to the work area of its screen.
    void bringForward();

    // A non-empty list shows the bar naming the work still finishing and,
    // when given, what quitting now would lose; its button calls
    // `quitAnyway`. An empty list hides it.
    void showTerminationProgress(std::vector<std::string> stillFinishing, std::function<void()> quitAnyway,
                                 std::optional<std::string> loss = std::nullopt);

    QMenu* applicationMenu() const { return applicationMenu_; }
    QMenu* meetingMenu() const { return meetingMenu_; }
    // Recomputes both menus from the current values (the model's change
    // signal calls it; so may pictures and tests).
    void refreshMenus();
    // Shows the menus of `input` (pictures without a model).
    void applyMenus(const ShellMenuInput& input);
    // The capture-privacy ring around the window's contents, following the
    // model's switch (the model's change signal calls it).
    void refreshPrivacyRing();
    const ConsolePrivacyBorder& privacyBorder() const { return privacyBorder_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    // Each showing hands the model a fresh way to bring this window back.
    void showEvent(QShowEvent* event) override;

private:
    void fitToScreen();

    std::weak_ptr<AppNavigation> navigation_;
    std::weak_ptr<AppOverlay> overlay_;
    ShellMenuAreas menuAreas_;
    QWidget* rootPane_ = nullptr;
    bool fitted_ = false;
    ShellActions actions_;
    QMenu* applicationMenu_ = nullptr;
    QMenu* meetingMenu_ = nullptr;
    std::unique_ptr<ShellMenuBinding> applicationItems_;
    std::unique_ptr<ShellMenuBinding> meetingItems_;
    QFrame* terminationBar_ = nullptr;
    QLabel* terminationText_ = nullptr;
    QPushButton* quitAnyway_ = nullptr;
    std::function<void()> quitAnywayAction_;
    ConsolePrivacyBorder privacyBorder_;
    FollowedReads reads_{[this] {
        refreshMenus();
        refreshPrivacyRing();
    }};
};

} // namespace nimbra::gui

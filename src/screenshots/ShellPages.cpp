// The shell's pages: the console's menu bar with the application menu and the Meeting menu open, the tray's
// menu under its icon and tooltip, idle and while a meeting records, and the console's quit bar while the
// meeting's saves wait for storage.
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QSystemTrayIcon>

#include "appcore/app/AppModel.hpp"
#include "appcore/areas/AppAreas.hpp"
#include "appcore/shell/ShellMenuPolicy.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/console/ConsoleWindow.hpp"
#include "gui/look/NimbraBrandArtwork.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/shell/ShellTray.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

constexpr int menuPageWidth = 560;
constexpr int quitBarPageWidth = 720;

ShellMenuInput shellInput(bool recording) {
    ShellMenuInput input;
    input.phase = recording ? CapturePhase::recording : CapturePhase::idle;
    input.captureStatusLabel = recording ? "Recording" : "Idle";
    input.canStartSession = !recording;
    input.canPauseOrResumeCapture = recording;
    input.canStopOrCancelCapture = recording;
    input.sourceDescription = recording ? "Microphone \u00B7 Computer audio" : "No capture";
    return input;
}

// A menu as it hangs open: laid out at its own size and drawn into a
// picture (an open popup is a window of its own, which a page cannot hold).
QPixmap openMenu(QMenu* menu) {
    menu->ensurePolished();
    menu->resize(menu->sizeHint());
    return menu->grab();
}

QWidget* picture(const QPixmap& pixmap, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap);
    label->resize(pixmap.size() / pixmap.devicePixelRatio());
    return label;
}

std::unique_ptr<QWidget> makeMenuBarPage(bool meeting, bool recording) {
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    gui::ConsolePanes panes;
    gui::ConsoleWindow window(AppAreas{}, panes, gui::ShellActions{});
    window.applyMenus(shellInput(recording));
    QMenuBar* bar = window.menuBar();
    bar->resize(menuPageWidth, bar->sizeHint().height());
    QMenu* menu = meeting ? window.meetingMenu() : window.applicationMenu();
    const QRect title = bar->actionGeometry(menu->menuAction());
    QWidget* barPicture = picture(bar->grab(), page.get());
    barPicture->move(0, 0);
    QWidget* menuPicture = picture(openMenu(menu), page.get());
    menuPicture->move(title.left(), bar->height());
    return page;
}

std::unique_ptr<QWidget> makeTrayPage(bool recording) {
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    gui::ShellTray tray(nullptr, gui::ShellActions{});
    tray.apply(shellInput(recording));

    // The icon as the tray shows it, with its tooltip beside it.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* icon = new QLabel(page.get());
    icon->setPixmap(tray.icon()->icon().pixmap(gui::menuBarIconSize, gui::menuBarIconSize));
    row->addWidget(icon);
    auto* tooltip = new QLabel(tray.icon()->toolTip(), page.get());
    tooltip->setFont(gui::TextStyles::font(gui::TextStyle::callout));
    tooltip->setPalette(gui::NimbraTheme::secondaryTextPalette(tooltip->palette()));
    row->addWidget(tooltip);
    row->addStretch(1);
    column->addLayout(row);
    column->addWidget(picture(openMenu(tray.menu()), page.get()), 0, Qt::AlignLeft | Qt::AlignTop);
    column->addStretch(1);
    return page;
}

// The bar a user's quit shows while a 56-second meeting's lines wait for
// storage, with its destructive "Quit Anyway".
std::unique_ptr<QWidget> makeQuitBarPage() {
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    gui::ConsolePanes panes;
    gui::ConsoleWindow window(AppAreas{}, panes, gui::ShellActions{});
    window.showTerminationProgress({std::string(AppModel::meetingWaitsForStorageName)}, [] {},
                                   AppModel::unsavedMeetingLossText(56'000'000));
    auto* bar = window.findChild<QWidget*>(QStringLiteral("terminationBar"));
    if (bar == nullptr) return page;
    // Laid out as the console shows it, at the page's width.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.resize(quitBarPageWidth, 480);
    window.show();
    QApplication::processEvents();
    QWidget* shown = picture(bar->grab(), page.get());
    shown->move(0, 0);
    page->resize(shown->size());
    return page;
}

} // namespace

std::unique_ptr<QWidget> makeConsoleQuitBarPage() { return makeQuitBarPage(); }
std::unique_ptr<QWidget> makeApplicationMenuPage() { return makeMenuBarPage(false, false); }
std::unique_ptr<QWidget> makeMeetingMenuIdlePage() { return makeMenuBarPage(true, false); }
std::unique_ptr<QWidget> makeMeetingMenuRecordingPage() { return makeMenuBarPage(true, true); }
std::unique_ptr<QWidget> makeTrayMenuIdlePage() { return makeTrayPage(false); }
std::unique_ptr<QWidget> makeTrayMenuRecordingPage() { return makeTrayPage(true); }

} // namespace nimbra::screenshots

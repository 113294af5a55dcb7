// The `nimbra` program: the tray, the console window and the application
// model on Qt's event loop.
//
//   nimbra            start, or raise the console of the instance already running
//   nimbra URL        hand a nimbra:// URL (the browser's sign-in answer) to the
//                     running instance; start with it when none runs
//
// Order matters at start: the URL goes to a running instance before anything
// else exists; the termination signals are blocked before the first thread
// starts, so that every thread inherits the mask and only the signalfd of
// the GUI thread reads them.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>

#include "adapters/account/BundleConfiguration.hpp"
#include "adapters/account/NativeAccountWebAuthentication.hpp"
#include "adapters/desktop/InstanceChannel.hpp"
#include "adapters/log/JournalLogSink.hpp"
#include "adapters/update/UpdateProgramCheck.hpp"
#include "foundation/memory/FreedMemory.hpp"
#include "appcore/app/AppModel.hpp"
#include "appcore/app/AppModelEnvironment.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "gui/assistant/AssistantNotesPanes.hpp"
#include "gui/assistant/AssistantPanes.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/meeting/MeetingPanes.hpp"
#include "gui/modes/ModesPanes.hpp"
#include "gui/console/ConsoleWindow.hpp"
#include "gui/guidance/GuidanceOverlayFactory.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/overlay/OverlayPanelController.hpp"
#include "gui/overlay/OverlayPanelFactory.hpp"
#include "gui/platform/DesktopSoundSettingsLauncher.hpp"
#include "gui/platform/NativeGlobalKeyboardShortcutService.hpp"
#include "gui/platform/QtLocalKeyboardMonitor.hpp"
#include "gui/settings/AudioSetupPanes.hpp"
#include "gui/settings/SettingsPanes.hpp"
#include "gui/shell/AwaitedDialog.hpp"
#include "gui/shell/QtMainExecutor.hpp"
#include "gui/shell/ShellActions.hpp"
#include "gui/shell/ShellController.hpp"
#include "gui/shell/ShellTray.hpp"
#include "gui/shell/TerminationSignals.hpp"
#include "gui/shell/UpdateDialogs.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::gui;

constexpr const char* desktopFileName = "com.tolvane.Nimbra";

// The start task: the model's one-time start-up, then the software update's
// configuration and the launch prompt, so a slow keyring or workspace start
// never races the feed check.
boost::asio::awaitable<void> startTask(std::shared_ptr<AppModel> model, SoftwareUpdateShell* updates,
                                       boost::asio::any_io_executor actors) {
    co_await model->initialize();
    if (model->terminationInProgress()) co_return;
    updates->start(model, std::move(actors));
}

// A second launch while an instance runs hands its URL over, or is refused
// with a line saying so; it never starts a second copy. The exit status when
// an instance runs; none when this process is to be the instance.
std::optional<int> handToRunningInstance(const std::string& message) {
    switch (InstanceChannel::handToRunningInstance(message)) {
    case InstanceChannel::Handoff::delivered:
        return 0;
    case InstanceChannel::Handoff::refused:
        std::fprintf(stderr,
                     "nimbra: the running Nimbra was not given this link (%zu bytes; a link has 1 to %zu bytes)\n",
                     message.size(), InstanceChannel::maximumMessageBytes);
        return 1;
    case InstanceChannel::Handoff::noInstance:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    // 0. The version, for people and for the updater's check of a new
    // version; nothing else starts.
    if (argc >= 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s\n", programVersionLine(readBundleInfo()).c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    // 1. A second launch hands its URL (or the request to show the console)
    // to the instance already running, and ends.
    const std::string message = argc >= 2 ? std::string(argv[1]) : std::string(ShellController::openConsoleURL);
    if (const std::optional<int> status = handToRunningInstance(message)) return *status;

    // 2. No thread exists yet: every later one inherits the blocked mask,
    // and the allocator's thresholds hold for every arena.
    memory::fixAllocatorThresholds();
    if (!TerminationSignalWatcher::blockTerminationSignals()) {
        std::fprintf(stderr, "nimbra: the termination signals cannot be blocked\n");
        return 1;
    }
    // Started with its standard error in a file (scripts/run's nimbra.log),
    // the log goes there too.
    log::installSink(std::make_shared<JournalLogSink>(JournalLogSink::standardErrorIfFile()));

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nimbra"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(desktopFileName));
    // Closing the console leaves the program in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    NimbraTheme::applyTo(application);

    auto main = std::make_unique<QtMainExecutor>();
    boost::asio::thread_pool actors(std::clamp(std::thread::hardware_concurrency(), 2U, 4U));

    // 3. This process is the instance from here on: URLs of later launches
    // are read on the actors' pool and handled on the GUI thread once the
    // shell exists (the event loop that runs them starts after it).
    auto shellLink = std::make_shared<QPointer<ShellController>>();
    std::shared_ptr<InstanceChannel> channel;
    try {
        channel = InstanceChannel::listen(
            actors.get_executor(), [executor = main->executor(), shellLink](std::string url) {
                boost::asio::post(executor, [shellLink, url = std::move(url)] {
                    if (*shellLink) (*shellLink)->receiveInstanceURL(url);
                });
            });
    } catch (const std::exception& error) {
        // A socket path the system refuses (too long a runtime directory):
        // the program runs without the channel.
        std::fprintf(stderr, "nimbra: %s\n", error.what());
    }
    if (!channel) {
        // Another launch became the instance since the first look: hand over to it
        // rather than run beside it.
        if (const std::optional<int> status = handToRunningInstance(message)) return *status;
        std::fprintf(stderr, "nimbra: no instance channel: a second launch will not find this one\n");
    }

    // The ports that need the model find it through this weak link, set once
    // the model exists.
    auto modelLink = std::make_shared<std::weak_ptr<AppModel>>();
    auto overlayPanel = std::make_shared<std::weak_ptr<OverlayPanelController>>();
    OverlayWindowFactory makeOverlay = makeOverlayPanelFactory([modelLink] {
        const auto model = modelLink->lock();
        return model ? model->areas() : AppAreas{};
    });
    auto keyMonitor = std::make_shared<QtLocalKeyboardMonitor>(
        [modelLink](const LocalKeyDown& key) {
            const std::shared_ptr<AppShortcuts> shortcuts = modelLink->lock();
            return shortcuts && KeyboardShortcutPolicy::resolve(key.keyCode, key.modifiers, key.overlayFocused,
                                                                key.isRepeat, shortcuts->shortcutConfiguration())
                                    .has_value();
        },
        [overlayPanel]() -> OverlayPanelWindow* { return overlayPanel->lock().get(); });
    auto activation = std::make_shared<ApplicationActivation>();
    auto browser = NativeAccountWebAuthentication::make();

    ProgramPorts ports;
    ports.main = main.get();
    ports.actorExecutor = actors.get_executor();
    ports.globalKeyboardService = std::make_shared<NativeGlobalKeyboardShortcutService>();
    ports.keyboardMonitor = keyMonitor;
    ports.makeOverlayWindow = [makeOverlay, overlayPanel](OverlayWindowCallbacks callbacks) {
        auto window = makeOverlay(std::move(callbacks));
        *overlayPanel = std::dynamic_pointer_cast<OverlayPanelController>(window);
        return window;
    };
    ports.windowCapturePrivacy = std::make_shared<UnavailableWindowCapturePrivacy>();
    ports.applicationActivation = activation;
    // What the guidance panel shows: it writes, the screen reads read.
    auto ownDrawing = std::make_shared<OwnDrawingRegistry>();
    ports.ownDrawing = ownDrawing;
    ports.makeScreenPointerOverlay = guidance::makeGuidanceOverlayFactory(*main, SystemClock::shared(), ownDrawing);
    ports.browser = browser;
#if defined(NIMBRA_TESTING_SEAMS)
    // A test build reads the Info.json of the test that started it, which
    // names the test servers.
    if (const char* bundle = std::getenv("NIMBRA_TEST_BUNDLE_DIRECTORY"); bundle != nullptr && *bundle != '\0') {
        ports.bundleDirectory = std::filesystem::path(bundle);
    }
#endif
    const auto exportWindow = installExportSaveDialog(ports.exportDestinationChooser, [modelLink]() -> std::shared_ptr<SettingsFile> {
        const auto bound = modelLink->lock();
        return bound ? bound->settingsFile() : nullptr;
    });
    std::shared_ptr<AppModel> model = AppModel::make(makeProgramEnvironment(std::move(ports)));
    *modelLink = model;
    model->setSoundSettingsLauncher(DesktopSoundSettingsLauncher::fromEnvironment());
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, [activation](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) activation->notifyBecameActive();
    });

    // Software update: the controller over the signed feed engine and its
    // dialogs, configured with the launch prompt by the start task once the
    // model has started. Its quits go through the shell below.
    ShellController* updateQuitShell = nullptr;
    auto updates = SoftwareUpdateShell::make(*main, [&updateQuitShell] {
        if (updateQuitShell) updateQuitShell->requestQuit(TerminationOrigin::user);
    });

    // The shell, in the delegate's role.
    std::unique_ptr<ConsoleWindow> console;
    auto shell = std::make_unique<ShellController>(
        model, browser,
        ShellQuitRoad::Hooks{
            // exit, not quit(): Qt 6's quit() first asks every window to
            // close and gives up when one refuses, as the console does.
            .quitApplication = [] { QCoreApplication::exit(0); },
            .announceDrain = [] { DialogTermination::shared().announce(); },
            .showProgress =
                [&console](std::vector<std::string> stillFinishing, std::optional<std::string> loss,
                           std::function<void()> quitAnyway) {
                    if (console) {
                        console->showTerminationProgress(std::move(stillFinishing), std::move(quitAnyway),
                                                         std::move(loss));
                    }
                },
            .updateAnswer = {},
        });
    ShellController* shellPointer = shell.get();
    *shellLink = shellPointer;
    updateQuitShell = shellPointer;
    shell->setUpdateAnswer([&updates](TerminationOrigin origin) { return updates->answerQuit(origin); });
    ShellActions actions{
        .openConsole = [shellPointer] { shellPointer->bringConsoleForward(); },
        .openSettings = [shellPointer] { shellPointer->openSettings(); },
        .checkForUpdates = [] {},
        .quit = [shellPointer] { shellPointer->requestQuit(TerminationOrigin::user); },
        .updateState = [] { return UpdateMenuState{}; },
    };

    actions.checkForUpdates = [&updates] { updates->checkForUpdates(); };
    actions.updateState = [&updates] { return updates->menuState(); };

    ConsolePanes panes;
    {
        // The views get the model's areas, never the model itself; this
        // scope holds no reference to the model past it.
        const AppAreas areas = model->areas();
        registerAssistantNotesPanes(panes, areas);
        registerConsolePanes(panes, areas, ConsoleViewOptions::forProgram(&application));
        registerMeetingPanes(panes, areas, *main);
        registerModesPanes(panes, areas, *main);
        registerAssistantChatPanes(panes, areas);
        registerSettingsPanes(panes, areas, SettingsPageOptions::forProgram());
        registerAudioSetupPanes(panes, areas);
        console = std::make_unique<ConsoleWindow>(areas, panes, actions);
    }
    *exportWindow = console.get();
    model->setOpenConsoleAction([window = console.get()] { window->bringForward(); });
    std::unique_ptr<ShellTray> tray;
    if (ShellTray::available()) {
        tray = std::make_unique<ShellTray>(model, actions);
        tray->show();
    }
    // Shown at start; with no tray on the session a second launch is the way
    // back to it once closed.
    console->bringForward();

    shell->watchTerminationSignals();
    // logind's shutdown: the model has already set its origin.
    model->setTerminationRequestAction([shellPointer] { shellPointer->requestQuit(TerminationOrigin::system); });

    // Started with a URL that no running instance took: this instance is
    // the one it was meant for.
    if (argc >= 2) {
        if (InstanceChannel::carries(message)) {
            shell->receiveInstanceURL(message);
        } else {
            std::fprintf(stderr, "nimbra: started without its link (%zu bytes; a link has 1 to %zu bytes)\n",
                         message.size(), InstanceChannel::maximumMessageBytes);
        }
    }

    boost::asio::co_spawn(main->executor(), startTask(model, updates.get(), actors.get_executor()),
                          boost::asio::detached);

    const int status = QApplication::exec();

    // The quit road has torn the model down; now let go of everything in
    // order: no URL, no window, no posted result reaches a model that goes.
    if (channel) channel->stop();
    tray.reset();
    console.reset();
    shell.reset();
    main->shutdown();
    model.reset();
    actors.stop();
    actors.join();
    // A sleep still parked on the pool would ring into it once it is gone
    // (the process may take seconds more to exit).
    SystemClock::dropPendingAlarms();
    // An installed update starts once everything of this version has ended.
    updates->relaunchIfInstalled();
    updates.reset();
    main.reset();
    return status;
}

/*
 * Connects the update controller and the signed feed engine to alerts on screen. Alerts go through
 * `askWithButtons`, which awaits the box in a detached coroutine and reports a button index; the
 * presenter and the engine's screens translate that index into their own answers.
 * `SoftwareUpdateShell` works in stages: `make` builds the controller, `start` configures it, the
 * factory given there stores the engine, and `relaunchIfInstalled` later reads that engine's
 * command. The `MainExecutor` is held by reference or pointer throughout, so it must outlive all
 * of these.
 */
#include "gui/shell/UpdateDialogs.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

#include "adapters/account/BundleConfiguration.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/update/SignedFeedUpdateEngine.hpp"
#include "adapters/update/UpdateFeedPeek.hpp"
#include "appcore/app/UpdatePromptController.hpp"
#include "foundation/ChildSpawn.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "gui/shell/AwaitedDialog.hpp"


namespace nimbra::gui {

namespace {

QString updateText(const std::string& value) { return QString::fromStdString(value); }

// Opens an alert with `buttons` in order and reports the index of the
// one pressed (none when it closed without a choice).
void askWithButtons(const MainExecutor& main, const std::string& message, const std::string& informative,
                    const std::vector<std::string>& buttons, std::function<void(std::optional<int>)> answer) {
    NimbraAlert* box = makeUpdateAlert(message, informative, buttons, QApplication::activeWindow()).release();
    // `clickedButton()` is read after the dialog has finished, so closing must not delete the box.
    // The coroutine deletes it instead.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    std::vector<QAbstractButton*> made;
    // An empty list still yields one button, the OK that `makeUpdateAlert` adds, so at least one
    // name is looked up.
    for (std::size_t i = 0; i < std::max<std::size_t>(buttons.size(), 1); ++i) {
        // The object names set in `makeUpdateAlert` tie the two functions together: position i in
        // `made` is position i in `buttons`. Changing the name pattern in one place alone would
        // lose the choice.
        made.push_back(box->findChild<QAbstractButton*>(QStringLiteral("updateAlertButton%1").arg(i)));
    }
    auto task = [box, made, answer = std::move(answer)]() -> boost::asio::awaitable<void> {
        const std::optional<int> result = co_await awaitDialog(box);
        std::optional<int> chosen;
        // The dialog result does not tell which button was pressed, so the index comes from
        // comparing pointers: pressing the second of three gives 1. Closing without a button
        // leaves `chosen` empty.
        if (result) {
            for (std::size_t i = 0; i < made.size(); ++i) {
                if (box->clickedButton() == made[i]) chosen = static_cast<int>(i);
            }
        }
        // Deletion is scheduled before the answer runs, and the box is not touched after that.
        box->deleteLater();
        if (answer) answer(chosen);
    };
    // The lambda itself is passed, not the awaitable from calling it, so `co_spawn` keeps the
    // closure alive while the coroutine runs. The captures live in that closure, not in the
    // coroutine frame, and would dangle if it were a temporary.
    boost::asio::co_spawn(main.executor(), std::move(task), boost::asio::detached);
}

// The engine's ordinary screens. Only the offer asks; the rest informs.
class StandardUpdateScreens final : public UpdateEngineUserDriver {
public:
    static constexpr std::string_view foundMessage = "A new version of Nimbra is ready to download";
    static constexpr std::string_view installButton = "Install Update";
    static constexpr std::string_view skipButton = "Skip This Version";
    static constexpr std::string_view laterButton = "Not Now";

    explicit StandardUpdateScreens(const MainExecutor& main) : main_(main) {}

    // This stage shows no window, and the callback handed in is dropped without being called.
    void showUserInitiatedUpdateCheck(std::function<void()>) override {}
    void showUpdateFound(const UpdateFeedItem& item, const UpdateUserState&, UpdateReply reply) override {
        // A display version of 2.1 with version text 210 reads "Nimbra 2.1 (210)"; without a
        // display version it reads "Nimbra 210 (210)".
        const std::string version = item.displayVersion.value_or(item.versionText);
        askWithButtons(main_, std::string(foundMessage),
                       "Nimbra " + version + " (" + item.versionText +
                           ") can be installed now. Nimbra restarts once the update is verified.",
                       {std::string(installButton), std::string(skipButton), std::string(laterButton)},
                       [reply = std::move(reply)](std::optional<int> chosen) {
                           // The numbers follow the button order given above, so reordering the
                           // buttons means changing this mapping. Index 2 and an empty choice both
                           // dismiss: closing the alert counts as "Not Now", never as skipping the
                           // version.
                           reply(chosen == 0   ? UpdateChoice::install
                                 : chosen == 1 ? UpdateChoice::skip
                                               : UpdateChoice::dismiss);
                       });
    }
    // The acknowledgement runs however the alert closes, by its OK button or without one.
    void showUpdateNotFound(std::function<void()> acknowledgement) override {
        askWithButtons(main_, "You're up to date", "This is the newest version of Nimbra.",
                       {}, [acknowledgement = std::move(acknowledgement)](std::optional<int>) {
                           if (acknowledgement) acknowledgement();
                       });
    }
    void showUpdaterError(const std::string& message, std::function<void()> acknowledgement) override {
        askWithButtons(main_, "The update could not finish", message, {},
                       [acknowledgement = std::move(acknowledgement)](std::optional<int>) {
                           if (acknowledgement) acknowledgement();
                       });
    }
    void showDownloadInitiated(std::function<void()>) override {}
    void showDownloadExpectedContentLength(std::uint64_t) override {}
    void showDownloadDidReceiveData(std::uint64_t) override {}
    void showDownloadDidStartExtractingUpdate() override {}
    void showExtractionProgress(double) override {}
    // Answers at once without asking again, since the offer's text already announced the restart.
    void showReadyToInstallAndRelaunch(UpdateReply reply) override { reply(UpdateChoice::install); }
    void showInstallingUpdate() override {}
    // Nothing is shown, but the acknowledgement is still called so that the engine gets its
    // answer.
    void showUpdateInstalledAndRelaunched(bool, std::function<void()> acknowledgement) override {
        if (acknowledgement) acknowledgement();
    }
    void dismissUpdateInstallation() override {}

private:
    const MainExecutor& main_;
};

} // namespace

std::unique_ptr<NimbraAlert> makeUpdateAlert(const std::string& message, const std::string& informative,
                                             const std::vector<std::string>& buttons, QWidget* parent) {
    // The alert shows both texts as plain text: the informative text may
    // carry the feed's words, never read as markup or links.
    auto box = std::make_unique<NimbraAlert>(updateText(message), updateText(informative), parent);
    box->setObjectName(QStringLiteral("updateAlert"));
    box->setWindowTitle(QStringLiteral("Nimbra"));
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // All buttons after the first share the reject role, so the role cannot tell "skip" from
        // "later"; callers identify the button itself.
        QPushButton* button = box->addButton(updateText(buttons[i]),
                                             i == 0 ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole);
        button->setObjectName(QStringLiteral("updateAlertButton%1").arg(i));
    }
    // The added OK takes the name of a first button, so pressing it is reported as index 0.
    if (buttons.empty()) {
        box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)
            ->setObjectName(QStringLiteral("updateAlertButton0"));
    }
    return box;
}

UpdateAlertPresenter makeUpdateAlertPresenter(const MainExecutor& main) {
    // `main` is captured by reference, so the presenter must not be called after the executor is
    // gone.
    return [&main](UpdateAlert alert, std::function<void(int)> answer) {
        askWithButtons(main, alert.message, alert.informativeText, alert.buttons,
                       [answer = std::move(answer)](std::optional<int> chosen) {
                           // The third button has index 2 and answers `firstButtonResponse + 2`.
                           // The -1 keeps a closed alert distinct from the first button.
                           if (answer) answer(chosen ? firstButtonResponse + *chosen : -1);
                       });
    };
}

std::shared_ptr<UpdateEngineUserDriver> makeStandardUpdateScreens(const MainExecutor& main) {
    return std::make_shared<StandardUpdateScreens>(main);
}

std::unique_ptr<SoftwareUpdateShell> SoftwareUpdateShell::make(const MainExecutor& main,
                                                               std::function<void()> requestQuit) {
    auto shell = std::make_unique<SoftwareUpdateShell>();
    shell->main_ = &main;
    // Copied here for the engine settings that `start` fills in later; the original is moved into
    // the controller below, so this line has to come first.
    shell->requestQuit_ = requestQuit;
    shell->controller_ = SoftwareUpdateController::make(main, {}, makeUpdateAlertPresenter(main));
    shell->controller_->setQuitAction(std::move(requestQuit));
    return shell;
}

void SoftwareUpdateShell::start(const std::shared_ptr<AppModel>& model, boost::asio::any_io_executor actors) {
    const MainExecutor& main = *main_;
    const json::Object info = readBundleInfo();
    const std::optional<std::filesystem::path> directory = programDirectory();
    SoftwareUpdateShell* raw = this;
    // The factory holds a raw pointer to this shell and writes to `engine_` through it, so the
    // shell must be alive whenever the controller calls it. The quit callback, directory and actor
    // executor are copied in and do not depend on this call's locals.
    controller_->configure(
        model, info,
        [raw, &main, actors, directory, requestQuit = requestQuit_](const SoftwareUpdateConfiguration& configuration,
                                                                    std::weak_ptr<UpdateEngineDelegate> delegate,
                                                                    std::shared_ptr<UpdateEngineUserDriver> driver) {
            SignedFeedUpdateSettings settings;
            settings.feedURL = configuration.feedURL;
            const std::optional<crypto::Bytes> key = crypto::base64Decode(configuration.publicKey);
            if (key) settings.publicKey = *key;
            settings.installedBuild = configuration.installedBuild;
            if (directory) settings.installation = UpdateInstallation::of(*directory);
            settings.requestQuit = requestQuit;
            // The shell keeps its own pointer of the concrete type, because the controller
            // receives only an `UpdateEngine` and `relaunchIfInstalled` needs `relaunchCommand()`.
            raw->engine_ = SignedFeedUpdateEngine::make(main.executor(), actors, std::move(settings),
                                                        std::move(delegate), std::move(driver));
            return std::shared_ptr<UpdateEngine>(raw->engine_);
        },
        makeStandardUpdateScreens(main));
    auto curl = http::CurlEngine::make(actors);
    // The clock is a shared instance that nobody here owns, so its `shared_ptr` gets a deleter
    // that does nothing. The prompt uses the controller, which is why `configure` comes first.
    startLaunchPrompt(controller_, model, info,
                      std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {}),
                      makeUpdateAlertPresenter(main),
                      [curl](URL url) { return peekUpdateFeed(curl, std::move(url), UpdateFeedPeekOptions{}); });
}

// Reads the controller afresh on each call; the result is a snapshot that does not follow later
// changes.
UpdateMenuState SoftwareUpdateShell::menuState() const {
    return UpdateMenuState{.hasUpdater = controller_->hasUpdater(),
                           .isBusy = controller_->isBusy(),
                           .hasReservation = controller_->hasReservation(),
                           .cycleFailed = controller_->cycleFailed()};
}

void SoftwareUpdateShell::relaunchIfInstalled() {
    // `engine_` stays null if the factory never ran, for instance when the application quits
    // before `start`. A missing or empty command likewise means there is nothing to launch.
    if (!engine_ || !engine_->relaunchCommand() || engine_->relaunchCommand()->empty()) return;
    // A local copy is needed because the argument array takes writable `char*` pointers.
    std::vector<std::string> command = *engine_->relaunchCommand();
    std::vector<char*> arguments;
    // The pointers refer into the strings of `command`, so that vector must not be changed or
    // moved until `spawnChild` returns.
    for (std::string& argument : command) arguments.push_back(argument.data());
    // The argument array ends with a null pointer: a command of two strings becomes three
    // elements.
    arguments.push_back(nullptr);
    // A session of its own: the new version outlives this process. It
    // starts as a launch from the desktop would, without our blocked
    // termination signals or our open descriptors.
    ChildSpawn how;
    how.output = ChildSpawn::inherit;
    how.error = ChildSpawn::inherit;
    how.keepEnvironment = true;
    how.detach = ChildSpawn::Detach::ownSession;
    pid_t child = 0;
    // The event loop has ended by now, so a failure can only be reported on standard error and is
    // not retried.
    if (spawnChild(arguments.data(), how, child) != 0)
        std::fprintf(stderr, "nimbra: the updated version could not be started\n");
}

} // namespace nimbra::gui

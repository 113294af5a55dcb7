#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QtCore/QObject>

#include "appcore/shell/ShellQuitRoad.hpp"

namespace nimbra {
class AppModel;
class NativeAccountWebAuthentication;
} // namespace nimbra

namespace nimbra::gui {

class TerminationSignalWatcher;

// The shell in the application delegate's role: it keeps the application
// running when the console closes, brings the console forward, answers every
// request to quit through the quit road (`ShellQuitRoad`), turns SIGTERM,
// SIGINT and SIGHUP into quits that never show anything and are never
// cancelled, and routes what a second `nimbra` launch hands over.
//
//     ShellController shell(model, browser, {.quitApplication = [] { QCoreApplication::exit(0); }, …});
//     shell.watchTerminationSignals();
//     actions.quit = [&] { shell.requestQuit(TerminationOrigin::user); };
//
// Thread-safety: GUI thread only (the model's main executor).
class ShellController final : public QObject {
public:
    // What a URL from the instance channel asks for.
    enum class InstanceRequest {
        signInCallback, // the browser's answer to the sign-in: to the browser session
        showConsole,    // a bare second launch ("nimbra://open") or any other URL
    };
    // The message a bare second launch sends.
    static constexpr std::string_view openConsoleURL = "nimbra://open";
    static InstanceRequest instanceRequest(std::string_view url);

    ShellController(std::shared_ptr<AppModel> model, std::shared_ptr<NativeAccountWebAuthentication> browser,
                    ShellQuitRoad::Hooks hooks, QObject* parent = nullptr);
    ~ShellController() override;

    // A request to quit, taken on the next turn of the event loop so that the
    // menu action or notification that asked returns first.
    void requestQuit(TerminationOrigin origin);

    // Reads SIGTERM, SIGINT and SIGHUP (blocked in `main` beforehand) and
    // takes each as a quit of origin `signal`. False when the signals cannot
    // be watched.
    bool watchTerminationSignals();

    // Opens (or raises and activates) the console through the model's
    // stored action; with none stored nothing happens.
    void bringConsoleForward();
    // "Settings…": the settings page, then the console forward.
    void openSettings();

    // A URL handed over by another launch of the program.
    void receiveInstanceURL(const std::string& url);

    const ShellQuitRoad& quitRoad() const { return *road_; }
    // The update controller's answer to a quit (see ShellQuitRoad).
    void setUpdateAnswer(std::function<std::optional<bool>(TerminationOrigin)> answer) {
        road_->setUpdateAnswer(std::move(answer));
    }

private:
    std::weak_ptr<AppModel> model_;
    std::shared_ptr<NativeAccountWebAuthentication> browser_;
    std::shared_ptr<ShellQuitRoad> road_;
    TerminationSignalWatcher* signals_ = nullptr;
};

} // namespace nimbra::gui

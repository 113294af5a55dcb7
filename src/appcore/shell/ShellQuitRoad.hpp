#pragma once

// The shell's answer to a request to quit, from any entry point (the menu's
// and the tray's Quit, Ctrl+Q, SIGTERM/SIGINT/SIGHUP, logind's shutdown):
//
//   1. a software update that holds the quit answers it itself (the seam
//      `Hooks::updateAnswer`; none until the update controller exists);
//   2. without a model the application quits at once;
//   3. without work the model is torn down (`finishTermination()`), its tasks
//      are joined (`shutdownTasks()`) and the application quits;
//   4. with work the quit is deferred once (`terminationPending()`): the drain
//      is announced to open dialogs, the model is told where the quit came
//      from and runs its drain (`prepareForTermination()`), its tasks are
//      joined, and then the application quits. A second request during the
//      drain starts nothing new: it joins the running one.
//
// A quit is never cancelled by the shell, and a quit that did not come from
// the user never shows anything: only a user's quit passes the work still
// finishing (published by the model once the drain stalls, or at once while
// the meeting waits for storage, with what quitting now loses) to
// `Hooks::showProgress`, with a callback that abandons it (`quitAnyway()`).
// Nothing polls: the road reads the model when it announces a change.
//
//     auto road = ShellQuitRoad::make(model, {.quitApplication = [] { QCoreApplication::exit(0); }, …});
//     road->requestTermination(TerminationOrigin::signal);
//
// Ownership: hold it by shared_ptr; the model is held weakly, except by a
// running quit, which keeps it alive until the application is told to quit.
//
// Thread-safety: main executor only (the model's).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app/AppModel.hpp"
#include "appcore/observation/ObjectWillChange.hpp"

namespace nimbra {

class ShellQuitRoad : public std::enable_shared_from_this<ShellQuitRoad> {
public:
    struct Hooks {
        // Ends the event loop (QCoreApplication::exit); called once.
        std::function<void()> quitApplication{};
        // Tells open dialogs that the drain started: they answer none.
        std::function<void()> announceDrain{};
        // Shows (non-empty list) or hides (empty list) the work still
        // finishing with its "Quit Anyway" action, and what quitting now
        // would lose (none: nothing said); a user's quit only.
        std::function<void(std::vector<std::string> stillFinishing, std::optional<std::string> loss,
                           std::function<void()> quitAnyway)>
            showProgress{};
        // A reserved software update's own answer to the quit: true quit
        // now, false keep running; none (or nullopt) when no update holds it.
        std::function<std::optional<bool>()> updateAnswer{};
    };

    // How a request was answered.
    enum class Answer {
        now,    // the application quits without a drain
        cancel, // a software update kept it running
        later,  // a drain runs (or was already running); the quit follows it
    };

    static std::shared_ptr<ShellQuitRoad> make(const std::shared_ptr<AppModel>& model, Hooks hooks);

    Answer requestTermination(TerminationOrigin origin);

    // The update controller's answer, told where the quit came from; asked
    // before `Hooks::updateAnswer`. Set once the controller exists.
    void setUpdateAnswer(std::function<std::optional<bool>(TerminationOrigin)> answer) {
        updateAnswerFor_ = std::move(answer);
    }

    // A deferred quit started; never reset.
    bool terminationPending() const { return terminationPending_; }
    // The application was told to quit.
    bool quitRequested() const { return quitRequested_; }

    ShellQuitRoad(std::weak_ptr<AppModel> model, Hooks hooks);

private:
    // Tears down (after the drain when `drain`), joins the model's tasks,
    // then quits the application.
    void runQuit(std::shared_ptr<AppModel> model, bool drain);
    void showProgressFrom(const AppModel& model);
    void quitApplication();

    std::weak_ptr<AppModel> model_;
    Hooks hooks_;
    bool terminationPending_ = false;
    // A direct quit is joining the model's tasks: later requests join it.
    bool directQuitRunning_ = false;
    bool quitRequested_ = false;
    bool offersProgress_ = false;
    std::vector<std::string> shownProgress_;
    std::optional<std::string> shownLoss_;
    std::optional<ObjectWillChange::Subscription> progressObservation_;
    std::function<std::optional<bool>(TerminationOrigin)> updateAnswerFor_;
};

} // namespace nimbra

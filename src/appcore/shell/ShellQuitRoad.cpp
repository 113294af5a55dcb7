#include "appcore/shell/ShellQuitRoad.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace nimbra {

std::shared_ptr<ShellQuitRoad> ShellQuitRoad::make(const std::shared_ptr<AppModel>& model, Hooks hooks) {
    return std::make_shared<ShellQuitRoad>(model, std::move(hooks));
}

ShellQuitRoad::ShellQuitRoad(std::weak_ptr<AppModel> model, Hooks hooks)
    : model_(std::move(model)), hooks_(std::move(hooks)) {}

ShellQuitRoad::Answer ShellQuitRoad::requestTermination(TerminationOrigin origin) {
    // A quit already under way answers every later request: one drain, one
    // teardown, one quit.
    if (terminationPending_) return Answer::later;
    if (directQuitRunning_ || quitRequested_) return Answer::now;

    // A reserved software update answers the quit itself.
    if (updateAnswerFor_) {
        if (const std::optional<bool> updateQuits = updateAnswerFor_(origin)) {
            if (!*updateQuits) return Answer::cancel;
            quitApplication();
            return Answer::now;
        }
    }
    if (hooks_.updateAnswer) {
        if (const std::optional<bool> updateQuits = hooks_.updateAnswer()) {
            if (!*updateQuits) return Answer::cancel;
            quitApplication();
            return Answer::now;
        }
    }

    // No model: nothing to tear down.
    const std::shared_ptr<AppModel> model = model_.lock();
    if (!model) {
        quitApplication();
        return Answer::now;
    }

    // Nothing running: tear down now. Joining the model's tasks still
    // suspends, so the application is told to quit once they ended.
    if (!model->hasWorkForTermination()) {
        model->finishTermination();
        directQuitRunning_ = true;
        runQuit(model, false);
        return Answer::now;
    }

    // Defer the quit behind the drain, once.
    terminationPending_ = true;
    if (hooks_.announceDrain) hooks_.announceDrain();
    model->setTerminationOrigin(origin);
    offersProgress_ = origin == TerminationOrigin::user && static_cast<bool>(hooks_.showProgress);
    if (offersProgress_) {
        std::weak_ptr<ShellQuitRoad> weak = weak_from_this();
        std::weak_ptr<AppModel> weakModel = model;
        progressObservation_.emplace(model->objectWillChange().subscribe([weak, weakModel] {
            const auto self = weak.lock();
            const auto observed = weakModel.lock();
            if (self && observed) self->showProgressFrom(*observed);
        }));
    }
    runQuit(model, true);
    return Answer::later;
}

void ShellQuitRoad::runQuit(std::shared_ptr<AppModel> model, bool drain) {
    // The running quit owns the road and the model until the application is
    // told to quit: nothing else may end them half-way.
    auto road = [self = shared_from_this(), model, drain]() -> boost::asio::awaitable<void> {
        if (drain) co_await model->prepareForTermination();
        // After "Quit Anyway" the join is bounded by the model itself.
        co_await model->shutdownTasks();
    };
    boost::asio::co_spawn(model->objectWillChange().mainExecutor().executor(), std::move(road),
                          [self = shared_from_this()](std::exception_ptr) {
                              // Neither step fails by contract; should one
                              // throw anyway, the quit still ends.
                              self->progressObservation_.reset();
                              if (self->offersProgress_ && !self->shownProgress_.empty() && self->hooks_.showProgress) {
                                  self->hooks_.showProgress({}, std::nullopt, {});
                              }
                              self->shownProgress_.clear();
                              self->quitApplication();
                          });
}

void ShellQuitRoad::showProgressFrom(const AppModel& model) {
    if (!offersProgress_ || quitRequested_) return;
    const std::vector<std::string>& stillFinishing = model.terminationStillFinishing();
    if (stillFinishing == shownProgress_ && model.terminationLoss() == shownLoss_) return;
    shownProgress_ = stillFinishing;
    shownLoss_ = stillFinishing.empty() ? std::nullopt : model.terminationLoss();
    std::function<void()> quitAnyway;
    if (!stillFinishing.empty()) {
        quitAnyway = [weak = weak_from_this(), weakModel = model_] {
            const auto self = weak.lock();
            const auto owner = weakModel.lock();
            if (!self || !owner || self->quitRequested_) return;
            owner->quitAnyway();
        };
    }
    hooks_.showProgress(shownProgress_, shownLoss_, std::move(quitAnyway));
}

void ShellQuitRoad::quitApplication() {
    if (quitRequested_) return;
    quitRequested_ = true;
    if (hooks_.quitApplication) hooks_.quitApplication();
}

} // namespace nimbra

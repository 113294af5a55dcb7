#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/guidance/ScreenPointerChoreography.hpp"
#include "adapters/guidance/ScreenPointerMarkup.hpp"

namespace nimbra {

// The state of one guided task: the steps of the latest answer, which one is
// current, what the user has done, and when to ask the AI for the next step.
// The overlay feeds it the user's actions and each answer's steps and carries
// out the `Action` every transition returns. No timers, no platform calls.
//
//     ScreenPointerWalkthrough walkthrough("turn on sharing");
//     walkthrough.answered(steps, /*moreAfterMarkers=*/true);
//     auto action = walkthrough.click({120, 40}, MouseButton::left, 1);
//
// Plain value; the overlay uses it on the main thread.
class ScreenPointerWalkthrough {
public:
    static constexpr int maximumAutomaticRequests = 8;
    static constexpr int maximumScrollStreak = 3;
    static constexpr std::string_view continuationPrefix = "Walkthrough continue \u2014";

    struct Step {
        ScreenPointerChoreography::Target target;
        std::string label;
        std::string hint;
        ScreenPointerActionKind kind = ScreenPointerActionKind::click;
        std::optional<ScreenRect> destination{};

        // Without a kind, the kind comes from the hint; the hint kept is the
        // cleaned hint, else the cleaned default instruction for the label.
        static Step make(ScreenPointerChoreography::Target target, std::string label,
                         const std::optional<std::string>& hint, std::optional<ScreenPointerActionKind> kind,
                         std::optional<ScreenRect> destination = {});
        bool operator==(const Step&) const = default;
    };

    struct Action {
        enum class Kind { advance, none, continueOnNewScreen, complete, stopAtCap };
        Kind kind = Kind::none;
        int index = 0; // advance: the step to show

        static Action advance(int index) noexcept { return {Kind::advance, index}; }
        static Action none() noexcept { return {Kind::none, 0}; }
        static Action continueOnNewScreen() noexcept { return {Kind::continueOnNewScreen, 0}; }
        static Action complete() noexcept { return {Kind::complete, 0}; }
        static Action stopAtCap() noexcept { return {Kind::stopAtCap, 0}; }
        bool operator==(const Action&) const = default;
    };

    enum class Signal { clicks, fieldChange, scrolling, drag, screenChange };
    enum class MouseButton { left, right };

    explicit ScreenPointerWalkthrough(std::string goal) : goal_(std::move(goal)) {}

    bool isActive() const noexcept { return !stopped_ && (!steps_.empty() || waitingForNextScreen_); }
    std::optional<Step> currentStep() const;
    int currentNumber() const noexcept { return finishedCount_ + 1; }
    bool watchingForChange() const noexcept;
    std::optional<Signal> signal() const noexcept;

    Action answered(std::vector<Step> steps, bool moreAfterMarkers);
    Action click(ScreenPoint point, MouseButton button, int count);
    Action mouseUp(ScreenPoint point);
    Action scrolled();
    Action screenChanged();
    Action manualNext();
    void stop();

    std::string continuationQuestion() const;
    static bool isContinueWord(std::string_view text);
    static std::optional<std::string> displayLine(std::string_view question);

    const std::vector<std::string>& completed() const noexcept { return completed_; }
    int finishedCount() const noexcept { return finishedCount_; }
    int automaticRequests() const noexcept { return automaticRequests_; }
    bool waitingForNextScreen() const noexcept { return waitingForNextScreen_; }
    bool repeatBlocked() const noexcept { return repeatBlocked_; }
    bool stopped() const noexcept { return stopped_; }

private:
    bool blocked() const noexcept { return stopped_ || waitingForNextScreen_ || repeatBlocked_; }
    const Step* current() const noexcept;
    Action finishCurrent();

    std::string goal_;
    std::vector<std::string> completed_;
    int finishedCount_ = 0;
    int automaticRequests_ = 0;
    int current_ = 0;
    std::vector<Step> steps_;
    bool waitingForNextScreen_ = false;
    bool repeatBlocked_ = false;
    bool stopped_ = false;
    int scrollStreak_ = 0;
    bool moreAfterMarkers_ = false;
    std::optional<std::string> lastCompletedLabel_;
    std::optional<ScreenPointerActionKind> lastFinishedKind_;
    bool dragPressed_ = false;
};

} // namespace nimbra

/*
 * Leads the user through a list of on-screen steps and decides after each input event what happens
 * next. `answered` installs the steps of a reply; the event methods then check whether the event
 * fits the current step and, if so, hand over to `finishCurrent`. Its result tells the caller to
 * move to the next step, to ask again about the new screen, or to stop. The finished steps are
 * remembered, both to notice a reply that repeats itself and to word the next question in
 * `continuationQuestion`.
 */
#include "adapters/guidance/ScreenPointerWalkthrough.hpp"

#include <algorithm>
#include <array>

#include "adapters/guidance/GuidanceText.hpp"

namespace nimbra {

namespace {

using Kind = ScreenPointerActionKind;

constexpr std::size_t goalCharacters = 300;
constexpr std::size_t quotedCompleted = 6;

std::string quoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

} // namespace

// An explicit kind takes precedence over the one read from the hint. If the given hint cleans to
// nothing, a default one is built from the kind and the label.
ScreenPointerWalkthrough::Step ScreenPointerWalkthrough::Step::make(ScreenPointerChoreography::Target target,
                                                                   std::string label,
                                                                   const std::optional<std::string>& hint,
                                                                   std::optional<ScreenPointerActionKind> kind,
                                                                   std::optional<ScreenRect> destination) {
    const Kind resolved = kind ? *kind : ScreenPointerActionKinds::kind(hint);
    std::optional<std::string> h = ScreenPointerActionKinds::cleanHint(hint);
    if (!h) h = ScreenPointerActionKinds::cleanHint(ScreenPointerActionKinds::defaultHint(resolved, label));
    // A label that cleans to nothing: show it as written.
    std::string kept = h ? *h : label;
    // `kept` may be a copy of `label`, so it has to be made before `label` is moved from here.
    return Step{std::move(target), std::move(label), std::move(kept), resolved, destination};
}

// Null before the first step, past the last one and after `stop`, which empties the list. The
// pointer leads into `steps_` and must not be kept once the list is replaced.
const ScreenPointerWalkthrough::Step* ScreenPointerWalkthrough::current() const noexcept {
    if (current_ < 0 || static_cast<std::size_t>(current_) >= steps_.size()) return nullptr;
    return &steps_[static_cast<std::size_t>(current_)];
}

std::optional<ScreenPointerWalkthrough::Step> ScreenPointerWalkthrough::currentStep() const {
    if (const Step* step = current()) return *step;
    return std::nullopt;
}

// Tests the two states directly instead of calling `blocked()`, so `repeatBlocked_` is not
// consulted here.
bool ScreenPointerWalkthrough::watchingForChange() const noexcept {
    const Step* step = current();
    return !stopped_ && !waitingForNextScreen_ && step && step->kind == Kind::type;
}

std::optional<ScreenPointerWalkthrough::Signal> ScreenPointerWalkthrough::signal() const noexcept {
    const Step* step = current();
    if (blocked() || !step) return std::nullopt;
    switch (step->kind) {
    case Kind::click:
    case Kind::doubleClick:
    case Kind::rightClick: return Signal::clicks;
    case Kind::type: return Signal::fieldChange;
    case Kind::scroll: return Signal::scrolling;
    case Kind::drag: return Signal::drag;
    case Kind::key:
    case Kind::wait: return Signal::screenChange;
    // No event finishes these kinds; they end only through `manualNext`.
    case Kind::mark:
    case Kind::draw: return std::nullopt;
    }
    return std::nullopt;
}

ScreenPointerWalkthrough::Action ScreenPointerWalkthrough::answered(std::vector<Step> steps, bool moreAfterMarkers) {
    // An answer that arrives after the walkthrough has stopped is ignored and does not start it
    // again.
    if (stopped_) return Action::none();
    waitingForNextScreen_ = false;
    dragPressed_ = false;
    steps_ = std::move(steps);
    current_ = 0;
    moreAfterMarkers_ = moreAfterMarkers;
    // Answers that keep starting with a scroll right after a scroll.
    if (steps_.empty() || steps_.front().kind != Kind::scroll) {
        scrollStreak_ = 0;
    } else if (lastFinishedKind_ == Kind::scroll && automaticRequests_ >= 1) {
        ++scrollStreak_;
    }
    // An answer that repeats the step just done.
    if (automaticRequests_ == 0) {
        repeatBlocked_ = false;
    } else {
        // Scroll is left out because the streak limits it: one repeated scroll is accepted, and
        // the block comes once `scrollStreak_` reaches `maximumScrollStreak`.
        static constexpr std::array<Kind, 7> repeatable{Kind::click, Kind::doubleClick, Kind::rightClick, Kind::type,
                                                        Kind::drag,  Kind::mark,        Kind::draw};
        const bool repeats = !steps_.empty() && lastCompletedLabel_ && steps_.front().label == *lastCompletedLabel_ &&
                             std::find(repeatable.begin(), repeatable.end(), steps_.front().kind) != repeatable.end();
        repeatBlocked_ = repeats || scrollStreak_ > maximumScrollStreak - 1;
    }
    if (!steps_.empty()) return Action::none();
    // An answer without steps ends the walkthrough. It counts as completed only if it followed an
    // automatic request and announced nothing more.
    stopped_ = true;
    return automaticRequests_ >= 1 && !moreAfterMarkers_ ? Action::complete() : Action::none();
}

// Does not check `blocked()` itself; the callers do that first. With two steps, the first call
// moves `current_` from 0 to 1 and returns an advance to 1. The second moves it to 2, where there
// is no step, so the result depends on `moreAfterMarkers_` and on how many automatic requests have
// been used.
ScreenPointerWalkthrough::Action ScreenPointerWalkthrough::finishCurrent() {
    const Step* step = current();
    if (!step) return Action::none();
    // The same hint twice in a row is listed once, but `finishedCount_` still rises, so the step
    // number can be larger than the length of this list.
    if (completed_.empty() || completed_.back() != step->hint) completed_.push_back(step->hint);
    ++finishedCount_;
    lastCompletedLabel_ = step->label;
    lastFinishedKind_ = step->kind;
    dragPressed_ = false;
    ++current_;
    if (current()) return Action::advance(current_);
    if (moreAfterMarkers_) {
        if (automaticRequests_ < maximumAutomaticRequests) {
            ++automaticRequests_;
            waitingForNextScreen_ = true;
            return Action::continueOnNewScreen();
        }
        stopped_ = true;
        return Action::stopAtCap();
    }
    stopped_ = true;
    return Action::complete();
}

// A double click needs a count above 1, so its first click does nothing. Any button other than the
// left one satisfies a right click. For a drag, the press on the target only sets `dragPressed_`,
// and the step ends in `mouseUp`.
ScreenPointerWalkthrough::Action ScreenPointerWalkthrough::click(ScreenPoint point, MouseButton button, int count) {
    const Step* step = current();
    if (blocked() || !step) return Action::none();
    const bool hit = ScreenPointerChoreography::clickCompletes(point, step->target);
    const bool left = button == MouseButton::left;
    switch (step->kind) {
    case Kind::click: return left && hit ? finishCurrent() : Action::none();
    case Kind::doubleClick: return left && hit && count > 1 ? finishCurrent() : Action::none();
    case Kind::rightClick: return !left && hit ? finishCurrent() : Action::none();
    case Kind::drag:
        if (left && hit) dragPressed_ = true;
        return Action::none();
    default: return Action::none();
    }
}

// The release position is not used: once the press has hit the start target, letting go anywhere
// finishes the drag.
ScreenPointerWalkthrough::Action ScreenPointerWalkthrough::mouseUp(ScreenPoint) {
    const Step* step = current();
    if (blocked() || !step || step->kind != Kind::drag || !dragPressed_) return Action::none();
    dragPressed_ = false;
    return finishCurrent();
}

ScreenPointerWalkthrough::Action ScreenPointerWalkthrough::scrolled() {
    const Step* step = current();
    if (blocked() || !step || step->kind != Kind::scroll) return Action::none();
    return finishCurrent();
}

ScreenPointerWalkthrough::Action ScreenPointerWalkthrough::screenChanged() {
    const Step* step = current();
    if (blocked() || !step || (step->kind != Kind::type && step->kind != Kind::key && step->kind != Kind::wait))
        return Action::none();
    return finishCurrent();
}

// Skips the `blocked()` check on purpose of its conditions: a step held by `repeatBlocked_` can
// still be passed by hand, which also clears the block and the scroll streak.
ScreenPointerWalkthrough::Action ScreenPointerWalkthrough::manualNext() {
    if (stopped_ || waitingForNextScreen_ || !current()) return Action::none();
    repeatBlocked_ = false;
    scrollStreak_ = 0;
    return finishCurrent();
}

// `completed_` and `finishedCount_` are kept, so the question can still be worded afterwards.
void ScreenPointerWalkthrough::stop() {
    stopped_ = true;
    waitingForNextScreen_ = false;
    steps_.clear();
}

// `displayLine` takes this text apart again, relying on the prefix, "step " and the " — goal:"
// marker. A change to that wording has to be made in both places.
std::string ScreenPointerWalkthrough::continuationQuestion() const {
    std::string q(continuationPrefix);
    q += " step " + std::to_string(finishedCount_) + " \u00B7 ";
    q += completed_.empty() ? std::string("done") : completed_.back();
    q += " \u2014 goal: ";
    const std::string_view goal = guidancetext::trimmedWhitespace(goal_);
    if (goal.empty() || goal == "Assist") q += "the task from your last answer";
    else q += quoted(guidancetext::prefixCharacters(goal, goalCharacters));
    q += "; done: ";
    if (completed_.empty()) {
        q += "the marked step";
    } else {
        // Only the latest six are quoted: with 8 completed entries, `first` is 2 and entries 2 to
        // 7 appear.
        const std::size_t first = completed_.size() > quotedCompleted ? completed_.size() - quotedCompleted : 0;
        for (std::size_t i = first; i < completed_.size(); ++i) q += (i > first ? ", " : "") + quoted(completed_[i]);
    }
    q += ". What is the next step on my screen now?";
    return q;
}

bool ScreenPointerWalkthrough::isContinueWord(std::string_view text) {
    // White space, line breaks and punctuation (general category P) at either end.
    std::string_view t = text;
    // One pass is not enough when blanks and punctuation alternate: "done ! ." loses the "."
    // first, then the blank and the "!", and then the last blank. The loop ends as soon as a pass
    // removes nothing.
    while (true) {
        const std::string_view before = t;
        t = guidancetext::trimmedWhitespace(t);
        t = guidancetext::trimmedPunctuation(t);
        if (t == before) break;
    }
    const std::string lower = guidancetext::lowercased(t);
    static constexpr std::array<std::string_view, 9> words{"next", "done",  "ok",        "okay",     "continue",
                                                           "did it", "done next", "next step", "go on"};
    return std::find(words.begin(), words.end(), lower) != words.end();
}

// Cuts the question down to its step part: "step 3 · Click Save — goal: ..." behind the prefix
// becomes "✓ Step 3 · Click Save". Text without the prefix gives nothing, which tells the caller
// that it is not a continuation question.
std::optional<std::string> ScreenPointerWalkthrough::displayLine(std::string_view question) {
    if (!question.starts_with(continuationPrefix)) return std::nullopt;
    std::string_view rest = guidancetext::trimmedHorizontal(question.substr(continuationPrefix.size()));
    if (const auto goal = rest.find(" \u2014 goal:"); goal != std::string_view::npos) rest = rest.substr(0, goal);
    if (rest.starts_with("step ")) rest.remove_prefix(5);
    return "\u2713 Step " + std::string(rest);
}

} // namespace nimbra

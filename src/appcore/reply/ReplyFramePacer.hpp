#pragma once

// Paces the evaluations of one streaming reply view: a text given to the view
// replaces the one still waiting, and the waiting text is evaluated at most
// once per frame (1/60 s) and never sooner than three times the previous
// evaluation's duration after that evaluation ended, so a long reply cannot
// take every frame. A view's first text is evaluated at once; the last text
// given is always evaluated, at the first frame that allows it.
//
//     pacer.offer(text);
//     if (auto due = pacer.takeDue()) { render(*due); pacer.finished(); }
//
// A text may be handed over shared (a record's own output text, say), so a
// stream of many small deltas is never copied between frames.
//     // …and on each frame tick while pacer.isWaiting(): the same two lines.
//
// Pure logic on the injected clock's host time; the frame ticks come from the
// caller (one shared timer in the app, by hand in tests).
//
// Thread-safety: none; one pacer belongs to one view on the main thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Clock.hpp"

namespace nimbra {

class ReplyFramePacer {
public:
    static constexpr std::chrono::nanoseconds frameInterval{16'666'667};
    // How many times its own duration an evaluation keeps the next one away.
    static constexpr int cooldownFactor = 3;

    explicit ReplyFramePacer(const Clock& clock);

    // The newest text; replaces a text still waiting.
    void offer(std::string text);
    void offer(std::shared_ptr<const std::string> text);
    // Whether a text waits to be evaluated.
    bool isWaiting() const noexcept { return pending_ != nullptr; }

    // The waiting text when it may be evaluated now (it stops waiting), else
    // null. Marks the start of the evaluation.
    std::shared_ptr<const std::string> takeDue();
    // Called when the evaluation of the text `takeDue` gave has ended.
    void finished();

    // The earliest host time the next evaluation may start; nothing before
    // the first evaluation (which may start at once).
    std::optional<HostInstant> earliestNextStart() const noexcept;

    std::size_t evaluationCount() const noexcept { return evaluations_; }

private:
    const Clock& clock_;
    std::shared_ptr<const std::string> pending_;
    std::optional<HostInstant> lastStart_;
    std::optional<HostInstant> lastEnd_;
    bool running_ = false;
    std::size_t evaluations_ = 0;
};

} // namespace nimbra

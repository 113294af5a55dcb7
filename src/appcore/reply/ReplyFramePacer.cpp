/*
 * Decides when the newest waiting text may be evaluated. offer fills a single slot, takeDue
 * empties it and starts an evaluation, and finished must follow, since nothing more is handed out
 * while one runs.
 */
#include "appcore/reply/ReplyFramePacer.hpp"

#include <algorithm>
#include <utility>

namespace nimbra {

ReplyFramePacer::ReplyFramePacer(const Clock& clock) : clock_(clock) {}

void ReplyFramePacer::offer(std::string text) { pending_ = std::make_shared<const std::string>(std::move(text)); }

void ReplyFramePacer::offer(std::shared_ptr<const std::string> text) {
    if (text) pending_ = std::move(text);
}

std::optional<HostInstant> ReplyFramePacer::earliestNextStart() const noexcept {
    if (!lastStart_) return std::nullopt;
    HostInstant earliest = *lastStart_ + frameInterval;
    // An evaluation from 0 to 10 ms allows the next at 10 + 30 = 40 ms; one of 2 ms would allow 8
    // ms, so the frame interval wins.
    if (lastEnd_) earliest = std::max(earliest, *lastEnd_ + (*lastEnd_ - *lastStart_) * cooldownFactor);
    return earliest;
}

std::shared_ptr<const std::string> ReplyFramePacer::takeDue() {
    // One evaluation at a time: a frame that arrives while one runs waits.
    if (!pending_ || running_) return nullptr;
    const HostInstant now = clock_.hostTime();
    if (const auto earliest = earliestNextStart(); earliest && now < *earliest) return nullptr;
    std::shared_ptr<const std::string> due = std::move(pending_);
    pending_.reset();
    lastStart_ = now;
    // The previous end must not be paired with the new start.
    lastEnd_.reset();
    running_ = true;
    ++evaluations_;
    return due;
}

void ReplyFramePacer::finished() {
    if (!running_) return;
    running_ = false;
    lastEnd_ = clock_.hostTime();
}

} // namespace nimbra

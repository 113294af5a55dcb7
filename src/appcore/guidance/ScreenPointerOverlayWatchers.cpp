// The step watchers: what the user did that completes the current step.

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>

#include "adapters/screen/ScreenChangeProbe.hpp"
#include "appcore/guidance/ScreenPointerOverlayInternal.hpp"
#include "appcore/guidance/TypedFieldPolicy.hpp"

namespace nimbra::guidance {

using Action = ScreenPointerWalkthrough::Action;
using Signal = ScreenPointerWalkthrough::Signal;

void ScreenPointerOverlayController::stopWatching() {
    mouseMonitor_.reset();
    targetWindowMonitor_.reset();
    scrollMonitor_.reset();
    cancel(scrollQuietTask_);
    cancel(watcher_);
    cancel(secondWatcher_);
    fieldWatch_.reset();
}

void ScreenPointerOverlayController::watchMousePresses() {
    if (!ports_.input) return;
    auto weak = weak_from_this();
    mouseMonitor_ = ports_.input->watchMouse([weak, main = main_.executor()](const GuidanceMouseEvent& event) {
        boost::asio::post(main, [weak, event] {
            if (auto self = weak.lock()) self->handleMouse(event);
        });
    });
}

void ScreenPointerOverlayController::watchTargetWindow() {
    const auto item = markers_->currentItem();
    if (!ports_.input || !armed_ || !item || !(item->rect.width > 0) || !(item->rect.height > 0)) return;
    const ScreenRect& frame = armed_->frame;
    const ScreenPoint centre{frame.minX() + item->rect.midX(), frame.maxY() - item->rect.midY()};
    targetWindowMonitor_ = ports_.input->watchWindowAt(centre, [weak = weak_from_this(), main = main_.executor()] {
        boost::asio::post(main, [weak] {
            if (auto self = weak.lock()) self->targetWindowChanged();
        });
    });
}

void ScreenPointerOverlayController::targetWindowChanged() {
    if (!armed_ || !walkthrough_ || !targetWindowMonitor_) return;
    // The pointer would ring the place where the target was: it goes.
    overlayLog.info("target_window_changed");
    clear(std::source_location::current());
}

void ScreenPointerOverlayController::startWatching() {
    stopWatching();
    if (switchedOff_ || hiddenWithOverlay_ || !walkthrough_) return;
    watchTargetWindow();
    if (!autoAdvance_) return;
    const std::optional<Signal> signal = walkthrough_->signal();
    if (!signal) return;
    auto weak = weak_from_this();
    switch (*signal) {
    case Signal::clicks:
    case Signal::drag:
        watchMousePresses();
        return;
    case Signal::fieldChange: {
        // Clicks into the field: its focus frame and caret are no typing.
        watchMousePresses();
        const auto item = markers_->currentItem();
        startWatchingScreen(item ? std::optional<ScreenRect>(item->outline()) : std::nullopt, false, false);
        return;
    }
    case Signal::scrolling:
        if (ports_.input) {
            scrollMonitor_ =
                ports_.input->watchScroll([weak, main = main_.executor()](const GuidanceScrollEvent& event) {
                    if (!(std::abs(event.dx) + std::abs(event.dy) > 0)) return;
                    boost::asio::post(main, [weak] {
                        if (auto self = weak.lock()) self->noteScroll();
                    });
                });
        }
        return;
    case Signal::screenChange: {
        const auto step = walkthrough_->currentStep();
        if (step && step->kind == ScreenPointerActionKind::key) startWatchingKeyPress();
        startWatchingScreen(displayBounds(), true, true);
        return;
    }
    }
}

void ScreenPointerOverlayController::handleMouse(const GuidanceMouseEvent& event) {
    if (!armed_ || !walkthrough_) return;
    const ScreenRect& frame = armed_->frame;
    const ScreenPoint point{event.location.x - frame.minX(), frame.maxY() - event.location.y};
    if (walkthrough_->signal() == Signal::fieldChange) {
        // A press inside the type step's field: its look settles anew, and
        // that look is what typing is told against.
        const bool press = event.type != GuidanceMouseEvent::Type::leftUp;
        const auto item = markers_->currentItem();
        if (press && fieldWatch_ && item && frame.contains(event.location) && item->outline().contains(point))
            fieldWatch_->clicked(event.time);
        return;
    }
    Action answer = Action::none();
    switch (event.type) {
    case GuidanceMouseEvent::Type::leftDown:
    case GuidanceMouseEvent::Type::rightDown:
        // A click on another display never completes a step.
        if (frame.contains(event.location)) {
            const auto button = event.type == GuidanceMouseEvent::Type::rightDown
                                    ? ScreenPointerWalkthrough::MouseButton::right
                                    : ScreenPointerWalkthrough::MouseButton::left;
            answer = walkthrough_->click(point, button, event.clickCount);
        }
        break;
    case GuidanceMouseEvent::Type::leftUp:
        answer = walkthrough_->mouseUp(point);
        break;
    }
    perform(answer, mouseSettle);
}

void ScreenPointerOverlayController::noteScroll() {
    // Every scroll restarts the quiet time: the step completes once, after
    // scrolling has stopped.
    start(scrollQuietTask_, [weak = weak_from_this(), &clock = clock_](CancellationToken token)
                                -> boost::asio::awaitable<void> {
        if (!co_await restFor(clock, scrollQuietTime, token)) co_return;
        if (auto self = weak.lock()) self->applyWalkthrough(&ScreenPointerWalkthrough::scrolled, quickSettle);
    });
}

void ScreenPointerOverlayController::applyWalkthrough(Action (ScreenPointerWalkthrough::*event)(), double settle) {
    if (!walkthrough_) return;
    const Action answer = ((*walkthrough_).*event)();
    perform(answer, settle);
}

void ScreenPointerOverlayController::startWatchingScreen(std::optional<ScreenRect> region, bool fine,
                                                         bool keepExisting) {
    if (!autoAdvance_ || !armed_) return;
    const std::uint32_t displayID = armed_->displayID;
    const ScreenSize size = markers_->displaySize();
    Slot& slot = keepExisting ? secondWatcher_ : watcher_;
    watchSamples_ = 0;
    // Field and tile modes work on the 480 × 300 field: the region there,
    // with its margin.
    std::optional<ScreenRect> field;
    std::shared_ptr<TypedFieldWatch> typed;
    if (region && size.width > 0 && size.height > 0) {
        const double fw = sampleFieldWidth, fh = sampleFieldHeight;
        field = ScreenRect{region->x * fw / size.width, region->y * fh / size.height, region->width * fw / size.width,
                           region->height * fh / size.height}
                    .outsetBy(fieldMargin, fieldMargin);
        // A field watch compares the field's content with its baseline, its
        // settled look after the last click inside it (or its first sample):
        // made now, so that a click while our mark still draws itself counts.
        // Typing changes a few glyphs of the field's line, however large the
        // field is.
        if (!fine) {
            typed = std::make_shared<TypedFieldWatch>(
                sampleFieldWidth, *field, TypedFieldPolicy::changedShare(*field, region->height * fh / size.height),
                fieldSettleSamples);
            fieldWatch_ = typed;
        }
    }
    start(slot, [weak = weak_from_this(), &clock = clock_, displayID, field, typed, fine](
                    CancellationToken token) -> boost::asio::awaitable<void> {
        // Whether the watcher still serves the current step; the sampler too.
        auto stillWatching = [&](Signal wanted, bool alsoScreen) -> std::shared_ptr<GuidanceScreenSampling> {
            auto self = weak.lock();
            if (token.isCancelled() || !self || !self->walkthrough_) return nullptr;
            const auto signal = self->walkthrough_->signal();
            if (!signal || (*signal != wanted && !(alsoScreen && *signal == Signal::screenChange))) return nullptr;
            return self->ports_.sampling;
        };
        auto report = [&] {
            if (token.isCancelled()) return;
            if (auto self = weak.lock()) self->applyWalkthrough(&ScreenPointerWalkthrough::screenChanged, quickSettle);
        };
        auto counted = [&] {
            if (auto self = weak.lock()) ++self->watchSamples_;
        };
        // Samples are compared with a first one (for a field, its baseline),
        // never one taken while our mark draws itself. While a mark
        // draws itself, its interior's tint fades in and the halo of its line
        // grows; both are translucent, so they are not blacked out of the
        // samples (the user's typing must show through them), and a first
        // sample taken then would see our own drawing change the very field
        // the step watches. So it is taken once the drawing is finished and
        // the pointer rests, and the screen has had time to show that.
        for (;;) {
            double remaining = 0;
            {
                auto self = weak.lock();
                if (token.isCancelled() || !self) co_return;
                remaining = self->drawingRemaining();
            }
            if (!(remaining > 0)) break;
            if (!co_await restFor(clock, remaining, token)) co_return;
        }
        if (!co_await restFor(clock, drawnSettle, token)) co_return;
        if (field) {
            // Each sample with our own drawing as the screen showed it then;
            // the tile test looks only at the first and the newest few.
            const int settle = tileSettleSamples;
            ScreenChangeProbe::MaskedSamples series(sampleFieldWidth, static_cast<std::size_t>(settle));
            for (int check = 0; check < maximumFieldSamples; ++check) {
                // A field watch serves a field change; a tile watch a screen change too.
                auto sampling = stillWatching(Signal::fieldChange, fine);
                if (!sampling) co_return;
                auto sample = co_await sampling->sample(displayID, sampleFieldWidth,
                                                        sampleFieldHeight);
                if (token.isCancelled()) co_return;
                bool changed = false;
                if (sample) {
                    counted();
                    if (typed) {
                        changed = typed->add(std::move(sample->grey), sample->mask, sampling->lastKeyPressTime());
                    } else {
                        series.add(std::move(sample->grey), sample->mask);
                        changed = series.tilesChangedAndSettled(settle);
                    }
                }
                if (changed) {
                    report();
                    co_return;
                }
                if (!co_await restFor(clock, sampleSpacing, token)) co_return;
            }
            co_return;
        }
        // Coarse mode: the whole display, small.
        ScreenChangeProbe::MaskedSamples series(ScreenChangeProbe::width);
        if (!co_await restFor(clock, sampleSpacing, token)) co_return;
        for (int check = 0; check < ScreenChangeProbe::maximumChecks; ++check) {
            auto sampling = stillWatching(Signal::screenChange, false);
            if (!sampling) co_return;
            auto sample = co_await sampling->sample(displayID, ScreenChangeProbe::width, ScreenChangeProbe::height);
            if (token.isCancelled()) co_return;
            if (sample) {
                series.add(std::move(sample->grey), sample->mask);
                counted();
            }
            if (series.changedAndSettled()) {
                report();
                co_return;
            }
            if (!co_await restFor(clock, ScreenChangeProbe::interval, token)) co_return;
        }
    });
}

double ScreenPointerOverlayController::drawingRemaining() const {
    if (markers_->reduceMotion()) return 0;
    return std::max(markers_->choreography().finishTime() - (markers_->now() - markers_->origin()), 0.0);
}

void ScreenPointerOverlayController::startWatchingKeyPress() {
    if (!autoAdvance_) return;
    const double started = clock_.hostTime().seconds();
    start(watcher_, [weak = weak_from_this(), &clock = clock_, started](CancellationToken token)
                        -> boost::asio::awaitable<void> {
        for (int poll = 0; poll < maximumKeyPolls; ++poll) {
            if (!co_await restFor(clock, keyPollSpacing, token)) co_return;
            double sinceKey = 0;
            {
                auto self = weak.lock();
                if (!self || !self->walkthrough_) co_return;
                const auto step = self->walkthrough_->currentStep();
                if (!step || step->kind != ScreenPointerActionKind::key || !self->ports_.sampling) co_return;
                sinceKey = self->ports_.sampling->secondsSinceLastKeyPress();
            }
            // Only a key that went down after the step began counts.
            if (!ScreenChangeProbe::keyPressedSinceStepBegan(sinceKey, clock.hostTime().seconds() - started)) continue;
            if (!co_await restFor(clock, keyEffectWait, token)) co_return;
            if (auto self = weak.lock()) self->applyWalkthrough(&ScreenPointerWalkthrough::screenChanged, quickSettle);
            co_return;
        }
    });
}

} // namespace nimbra::guidance

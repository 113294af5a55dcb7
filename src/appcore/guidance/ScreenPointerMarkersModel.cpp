/*
 * Keeps the markers and a drawn pointer whose place is computed, not stored: the timeline in
 * choreography_ is read at the clock's time less origin_, and idlePointer_ stands in when the
 * current marker moves nothing. begin sets the start and has to come before the first append;
 * show, relayout and finishAll then move on or settle the current step. Methods that start motion
 * call kick, which sets animating_ and leaves a cancellable task to turn it off.
 */
#include "appcore/guidance/ScreenPointerMarkersModel.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "foundation/Clock.hpp"
#include "foundation/async/Timer.hpp"

namespace nimbra {

std::shared_ptr<ScreenPointerMarkersModel> ScreenPointerMarkersModel::make(MainExecutor& main, const Clock& clock) {
    return std::shared_ptr<ScreenPointerMarkersModel>(new ScreenPointerMarkersModel(main, clock));
}

ScreenPointerMarkersModel::ScreenPointerMarkersModel(MainExecutor& main, const Clock& clock)
    : main_(main), clock_(clock), willChange_(main) {}

ScreenPointerMarkersModel::~ScreenPointerMarkersModel() {
    if (stopTask_) stopTask_->cancel();
}

double ScreenPointerMarkersModel::now() const { return clock_.hostTime().seconds(); }

bool ScreenPointerMarkersModel::moves(const ScreenPointerMarker& marker) {
    // Key and wait steps point at nothing: the pointer stays where it rests.
    return marker.kind != ScreenPointerActionKind::key && marker.kind != ScreenPointerActionKind::wait;
}

void ScreenPointerMarkersModel::setStatus(Status status) {
    const bool changed = status != status_.get();
    status_.set(status);
    if (changed) kick(statusKick);
}

// Each call replaces the pending stop, so the last one decides when ticking ends. With reduced
// motion the clock is not started at all.
void ScreenPointerMarkersModel::kick(double seconds) {
    if (reduceMotion_.get()) return;
    animating_.set(true);
    if (stopTask_) stopTask_->cancel();
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    // The task holds the model weakly, so a pending stop does not keep it alive, but it refers to
    // the clock, which has to outlive it.
    stopTask_ = spawnTask(main_.executor(), CancellationToken(),
                          [weak = weak_from_this(), &clock = clock_, duration](
                              CancellationToken token) -> boost::asio::awaitable<void> {
                              try {
                                  co_await sleepFor(clock, duration, token);
                              } catch (const CancellationError&) {
                                  co_return;
                              }
                              // A cancel may arrive after the sleep has ended and before this
                              // resumes; without the check an outdated task would stop the motion
                              // a newer kick began.
                              if (token.isCancelled()) co_return;
                              if (auto self = weak.lock()) self->animating_.set(false);
                          });
}

std::optional<ScreenPointerMarker> ScreenPointerMarkersModel::currentItem() const {
    if (allDone_.get()) return std::nullopt;
    const int index = current_.get();
    const auto& items = items_.get();
    // A step past the last marker is allowed and means no current item.
    if (index < 0 || index >= static_cast<int>(items.size())) return std::nullopt;
    return items[static_cast<std::size_t>(index)];
}

ScreenPoint ScreenPointerMarkersModel::currentPointer() const {
    const auto item = currentItem();
    if (!item || !moves(*item)) return idlePointer_;
    if (reduceMotion_.get()) return choreography_.get().settledFrame().pointer;
    return choreography_.get().frame(now() - origin_).pointer;
}

std::vector<std::pair<int, ScreenPointerMarker>> ScreenPointerMarkersModel::visitedLookMarks() const {
    std::vector<std::pair<int, ScreenPointerMarker>> visited;
    if (!lookMode_.get()) return visited;
    const auto& items = items_.get();
    // The clamp at zero comes before the cast, which would turn -1 into a huge count. With
    // current_ at 2 of 5 marks the result is marks 1 and 2; after finishAll it is all 5.
    const std::size_t count = std::min(static_cast<std::size_t>(std::max(current_.get(), 0)), items.size());
    for (std::size_t i = 0; i < count; ++i) visited.emplace_back(static_cast<int>(i) + 1, items[i]);
    return visited;
}

// Reads obstacles_ and displaySize_, so both have to be set before a marker is appended or shown.
ScreenPointerChoreography::Target ScreenPointerMarkersModel::target(const ScreenPointerMarker& marker) const {
    const ScreenRect outline = marker.outline();
    const auto& obstacles = obstacles_.get();
    auto blocked = [&](ScreenPoint p, double margin) {
        return std::any_of(obstacles.begin(), obstacles.end(),
                           [&](const ScreenRect& o) { return o.outsetBy(margin, margin).contains(p); });
    };
    if (!marker.diagram) {
        ScreenPointerChoreography::Target target{outline,
                                                 marker.approximate || marker.kind == ScreenPointerActionKind::scroll,
                                                 marker.drawPath, std::nullopt, std::nullopt};
        // For an outline from x 100 to 180 with its middle at y 50 this is {184, 52}; with an
        // obstacle within 24 of that point the pointer rests at {80, 52}.
        const ScreenPoint defaultRest{outline.maxX() + 4, outline.midY() + 2};
        // Beside one of our own windows the pointer would rest under it.
        if (blocked(defaultRest, restObstacleMargin)) target.rest = ScreenPoint{outline.minX() - 20, outline.midY() + 2};
        return target;
    }
    const ScreenDiagramLayout& layout = *marker.diagram;
    const ScreenRect f = layout.frame;
    const ScreenSize size = displaySize_.get();
    const ScreenRect inside = ScreenRect{0, 0, size.width, size.height}.insetBy(diagramRestDisplayInset,
                                                                              diagramRestDisplayInset);
    // In order of preference: right, left, below, above. A frame from {100, 50} to {300, 250}
    // gives {308, 236}, {78, 236}, {286, 258} and {286, 26}. The first one inside the display and
    // clear of obstacles wins, else the layout's own rest point stands.
    const ScreenPoint candidates[] = {{f.maxX() + 8, f.maxY() - 14},
                                      {f.minX() - 22, f.maxY() - 14},
                                      {f.maxX() - 14, f.maxY() + 8},
                                      {f.maxX() - 14, f.minY() - 24}};
    ScreenPoint rest = layout.restPoint();
    for (const ScreenPoint& p : candidates) {
        if (!inside.isNull() && inside.contains(p) && !blocked(p, diagramRestObstacleMargin)) {
            rest = p;
            break;
        }
    }
    return {outline, false, layout.route, layout.drawDuration(), rest};
}

void ScreenPointerMarkersModel::begin(ScreenPoint start, bool reduceMotion) {
    origin_ = now();
    current_.set(0);
    allDone_.set(false);
    idlePointer_ = start;
    fading_.set(std::nullopt);
    choreography_.set(ScreenPointerChoreography(start));
    reduceMotion_.set(reduceMotion);
}

void ScreenPointerMarkersModel::append(const std::vector<ScreenPointerMarker>& markers) {
    if (markers.empty()) return;
    const bool wasEmpty = items_.get().empty();
    items_.modify([&](auto& items) { items.insert(items.end(), markers.begin(), markers.end()); });
    // Later markers wait for their turn: only the first list animates on arrival.
    if (!wasEmpty) return;
    const auto item = currentItem();
    if (!item || !moves(*item)) return;
    const ScreenPointerChoreography::Target t = target(*item);
    // The timeline has been running since begin, so the glide is entered at the elapsed time;
    // entered at 0 it would appear partly played.
    const double time = now() - origin_;
    choreography_.modify([&](auto& c) { c.append(t, time); });
    kick(choreography_.get().finishTime() + finishMargin);
}

void ScreenPointerMarkersModel::show(int step, int number) {
    // The pointer goes on from where it is, even mid-glide.
    idlePointer_ = currentPointer();
    // currentPointer depends on current_, allDone_, origin_ and the timeline, so they change only
    // after it was read.
    current_.set(step);
    number_.set(number);
    allDone_.set(false);
    origin_ = now();
    // A key or wait step, or one past the end, leaves this timeline without a target and the
    // pointer at idlePointer_.
    choreography_.set(ScreenPointerChoreography(idlePointer_));
    const auto item = currentItem();
    if (item && moves(*item)) {
        const ScreenPointerChoreography::Target t = target(*item);
        choreography_.modify([&](auto& c) { c.append(t, 0); });
        kick(choreography_.get().finishTime() + finishMargin);
    }
}

void ScreenPointerMarkersModel::relayout(std::vector<ScreenPointerMarker> markers) {
    if (markers.size() != items_.get().size()) return;
    items_.set(std::move(markers));
    const auto item = currentItem();
    const ScreenPoint start = item ? ScreenPointerChoreography::restPoint(target(*item)) : idlePointer_;
    idlePointer_ = start;
    ScreenPointerChoreography moved(start);
    if (item && moves(*item)) moved.append(target(*item), 0);
    // The timeline stands a second past its end: the markers appear settled
    // at their new place without the glide playing again.
    origin_ = now() - moved.finishTime() - 1;
    // With a finish time of 1.5 at clock time 100, origin_ is now 97.5 and the timeline reads 2.5.
    choreography_.set(std::move(moved));
    kick(relayoutKick);
}

void ScreenPointerMarkersModel::finishAll() {
    // Pointer and fading marker are read while there still is a current item; once allDone_ is
    // set, currentItem returns nothing.
    idlePointer_ = currentPointer();
    fading_.set(currentItem());
    allDone_.set(true);
    current_.set(static_cast<int>(items_.get().size()));
}

void ScreenPointerMarkersModel::reset(bool keepingStatus) {
    // Taken before the items and the timeline go, so a continued walkthrough can start from where
    // the pointer stood.
    if (keepingStatus) idlePointer_ = currentPointer();
    if (stopTask_) stopTask_->cancel();
    stopTask_.reset();
    animating_.set(false);
    if (!keepingStatus) fading_.set(std::nullopt);
    items_.set({});
    choreography_.set(ScreenPointerChoreography({0, 0}));
    current_.set(0);
    allDone_.set(false);
    if (callout_.get()) callout_.modify([](std::optional<Callout>& c) { c.reset(); });
    lookMode_.set(false);
    // Comes after the stop above, because a status that really changes can start the clock again
    // for the bubble's own animation.
    if (!keepingStatus) setStatus(Status::none);
}

// Jumps to the end of a diagram still being drawn in look mode. True only when it cut a drawing
// short, so false also once the drawing is done.
bool ScreenPointerMarkersModel::completeCurrentDrawing() {
    const auto item = currentItem();
    if (!lookMode_.get() || reduceMotion_.get() || !item || !item->diagram) return false;
    const double finish = choreography_.get().finishTime();
    if (!(now() - origin_ < finish)) return false;
    origin_ = now() - finish - 0.01;
    kick(relayoutKick);
    return true;
}

} // namespace nimbra

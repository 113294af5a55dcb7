#pragma once

// What the pointer overlay draws: the markers of the armed request, which one
// is current and the number on its badge, the drawn pointer's timeline, the
// callout and the status bubble, look mode, and whether the overlay's
// animation clock has to tick. It decides nothing about the walkthrough; the
// overlay controller is its only writer and the panel's views read it.
// Geometry is in view coordinates of the armed display (origin top-left,
// y down).
//
//     auto markers = ScreenPointerMarkersModel::make(main, clock);
//     markers->begin({400, 300}, /*reduceMotion=*/false);
//     markers->append({marker});            // the pointer glides to it
//
// Timeline times are media seconds: the clock's host time. Thread-safety:
// main executor only.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "adapters/guidance/ScreenPointerChoreography.hpp"
#include "adapters/guidance/ScreenPointerMarker.hpp"
#include "appcore/observation/Published.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

class Clock;

class ScreenPointerMarkersModel : public std::enable_shared_from_this<ScreenPointerMarkersModel> {
public:
    using Callout = ScreenPointerCallout;
    enum class Status { none, looking, done };

    static constexpr double finishMargin = 0.05;
    static constexpr double relayoutKick = 0.1;
    static constexpr double statusKick = 1.0;
    // Rest points beside a box move left when an obstacle this close covers them.
    static constexpr double restObstacleMargin = 24;
    static constexpr double diagramRestObstacleMargin = 6;
    static constexpr double diagramRestDisplayInset = 10;

    static std::shared_ptr<ScreenPointerMarkersModel> make(MainExecutor& main, const Clock& clock);
    ~ScreenPointerMarkersModel();

    ObjectWillChange& objectWillChange() { return willChange_; }

    const std::vector<ScreenPointerMarker>& items() const { return items_.get(); }
    void setItems(std::vector<ScreenPointerMarker> items) { items_.set(std::move(items)); }
    ScreenSize displaySize() const { return displaySize_.get(); }
    void setDisplaySize(ScreenSize size) { displaySize_.set(size); }
    const std::vector<ScreenRect>& obstacles() const { return obstacles_.get(); }
    void setObstacles(std::vector<ScreenRect> obstacles) { obstacles_.set(std::move(obstacles)); }
    const ScreenPointerChoreography& choreography() const { return choreography_.get(); }
    bool reduceMotion() const { return reduceMotion_.get(); }
    bool animating() const { return animating_.get(); }
    int current() const { return current_.get(); }
    int number() const { return number_.get(); }
    void setNumber(int number) { number_.set(number); }
    bool allDone() const { return allDone_.get(); }
    const std::optional<Callout>& callout() const { return callout_.get(); }
    void setCallout(Callout callout) { callout_.set(std::move(callout)); }
    void clearCallout() {
        if (callout_.get()) callout_.modify([](std::optional<Callout>& c) { c.reset(); });
    }
    Status status() const { return status_.get(); }
    // A real change animates the bubble for a second.
    void setStatus(Status status);
    bool lookMode() const { return lookMode_.get(); }
    void setLookMode(bool lookMode) { lookMode_.set(lookMode); }
    const std::optional<ScreenPointerMarker>& fading() const { return fading_.get(); }
    // Media seconds at which the current timeline's time 0 lies.
    double origin() const { return origin_; }
    // The clock's media time, in seconds.
    double now() const;

    std::optional<ScreenPointerMarker> currentItem() const;
    ScreenPoint currentPointer() const;
    std::vector<std::pair<int, ScreenPointerMarker>> visitedLookMarks() const;

    void begin(ScreenPoint start, bool reduceMotion);
    void append(const std::vector<ScreenPointerMarker>& markers);
    void show(int step, int number);
    void relayout(std::vector<ScreenPointerMarker> markers);
    void finishAll();
    void reset(bool keepingStatus);
    bool completeCurrentDrawing();

    // What the pointer animates for a marker, rest point included.
    ScreenPointerChoreography::Target target(const ScreenPointerMarker& marker) const;

private:
    ScreenPointerMarkersModel(MainExecutor& main, const Clock& clock);
    void kick(double seconds);
    static bool moves(const ScreenPointerMarker& marker);

    MainExecutor& main_;
    const Clock& clock_;
    ObjectWillChange willChange_;
    Published<std::vector<ScreenPointerMarker>> items_{willChange_, {}};
    Published<ScreenSize> displaySize_{willChange_, {}};
    Published<std::vector<ScreenRect>> obstacles_{willChange_, {}};
    Published<ScreenPointerChoreography> choreography_{willChange_, ScreenPointerChoreography({0, 0})};
    Published<bool> reduceMotion_{willChange_, false};
    Published<bool> animating_{willChange_, false};
    Published<int> current_{willChange_, 0};
    Published<int> number_{willChange_, 1};
    Published<bool> allDone_{willChange_, false};
    Published<std::optional<Callout>> callout_{willChange_, std::nullopt};
    Published<Status> status_{willChange_, Status::none};
    Published<bool> lookMode_{willChange_, false};
    Published<std::optional<ScreenPointerMarker>> fading_{willChange_, std::nullopt};

    double origin_ = 0;                  // main executor only
    ScreenPoint idlePointer_{0, 0};      // main executor only
    std::optional<Task<void>> stopTask_; // main executor only
};

} // namespace nimbra

/*
 * Maps wheel buttons to line deltas and valuator readings to precise ones. `button()` needs no
 * state, while `motion()` depends on the axes that `setDevice()` stored and gives nothing for a
 * device without them. For absolute axes it also keeps the last reading per valuator, which the
 * next call subtracts from.
 */
#include "gui/platform/GuidanceScrollDecoding.hpp"

#include <algorithm>
#include <utility>

namespace nimbra::gui {

std::optional<GuidanceScrollDelta> GuidanceScrollDecoder::button(int button, bool emulated, double linesPerNotch) {
    if (emulated) return std::nullopt;
    switch (button) {
    case 4: return GuidanceScrollDelta{0, linesPerNotch, false};
    case 5: return GuidanceScrollDelta{0, -linesPerNotch, false};
    case 6: return GuidanceScrollDelta{linesPerNotch, 0, false};
    case 7: return GuidanceScrollDelta{-linesPerNotch, 0, false};
    default: return std::nullopt;
    }
}

void GuidanceScrollDecoder::setDevice(int device, std::vector<ScrollAxis> axes) {
    // An increment of zero would divide by zero: such an axis is not a scroll axis.
    std::erase_if(axes, [](const ScrollAxis& a) { return a.increment == 0; });
    if (axes.empty()) {
        devices_.erase(device);
        return;
    }
    devices_[device] = Device{std::move(axes), {}};
}

void GuidanceScrollDecoder::clear() { devices_.clear(); }

std::optional<GuidanceScrollDelta> GuidanceScrollDecoder::motion(int device,
                                                                  std::span<const std::pair<int, double>> values,
                                                                  bool emulated) {
    const auto found = devices_.find(device);
    if (found == devices_.end()) return std::nullopt;
    Device& d = found->second;
    // One call may carry several axes, so their changes add up here and a diagonal movement comes
    // out as a single delta.
    GuidanceScrollDelta delta{0, 0, true};
    bool moved = false;
    for (const auto& [valuator, value] : values) {
        const auto axis = std::find_if(d.axes.begin(), d.axes.end(),
                                       [valuator](const ScrollAxis& a) { return a.valuator == valuator; });
        if (axis == d.axes.end()) continue;
        double change = value;
        if (axis->absolute) {
            const auto last = d.last.find(valuator);
            if (last == d.last.end()) {
                d.last.emplace(valuator, value);
                continue;
            }
            // Stores the new reading while taking the old one. With increment 120, readings of
            // 1000 and then 1240 give no change first, then 240, which is -60 points.
            change = value - std::exchange(last->second, value);
        }
        if (change == 0) continue;
        // A positive change scrolls down (or right): content comes up, the
        // delta's sign is that of button 5 (or 7).
        const double points = -change / axis->increment * pointsPerIncrement;
        (axis->direction == ScrollAxis::vertical ? delta.dy : delta.dx) += points;
        moved = true;
    }
    // Emulated motion is dropped only after the loop has stored its readings; otherwise the next
    // real motion would include the emulated distance as well.
    if (!moved || emulated) return std::nullopt;
    return delta;
}

} // namespace nimbra::gui

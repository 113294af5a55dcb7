#pragma once

// Turns XInput 2 raw events into the guidance's scroll deltas, with no X
// connection of its own, so that every rule can be tried as a table.
//
// Two kinds of scrolling arrive at the root:
// - wheel notches as raw presses of buttons 4–7: line deltas, one notch being
//   the platform's wheel scroll lines (4 up: dy > 0; 5 down; 6 left: dx > 0;
//   7 right);
// - XInput 2.1 scroll valuators (touchpads, high-resolution wheels) in raw
//   motion: precise deltas of 30 points per scroll increment, with the same
//   signs. A device with scroll valuators also sends emulated presses of
//   buttons 4–7 for the same movement, flagged as emulated: those are not
//   counted again.
//
// A relative valuator reports each change; an absolute one reports where it
// stands, so its change is taken from the last value seen on that device and
// valuator. After a reset (devices changed) the first value gives no change,
// so that a stale value never turns into a jump.
//
//     GuidanceScrollDecoder decoder;
//     decoder.setDevice(12, {{3, ScrollAxis::vertical, 120, false}});
//     auto delta = decoder.motion(12, values, false);  // {{3, 240}}: dy = -60, precise
//     auto notch = GuidanceScrollDecoder::button(4, false, 3); // dy = 3, lines
//
// Thread-safety: one thread at a time.

#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace nimbra::gui {

struct GuidanceScrollDelta {
    double dx = 0;
    double dy = 0;
    bool precise = false;

    bool operator==(const GuidanceScrollDelta&) const = default;
};

struct ScrollAxis {
    enum Direction { vertical, horizontal };
    int valuator = 0;
    Direction direction = vertical;
    // The valuator change of one scroll unit (one notch); negative when the
    // device scrolls the other way round.
    double increment = 0;
    bool absolute = false;
};

class GuidanceScrollDecoder {
public:
    // Points of precise scrolling per scroll increment.
    static constexpr double pointsPerIncrement = 30;

    // A raw button press: the line delta of a wheel notch; none for other
    // buttons and for presses the server emulated from scroll valuators.
    static std::optional<GuidanceScrollDelta> button(int button, bool emulated, double linesPerNotch);

    // The scroll axes of a device (replacing what was known of it); its last
    // values are forgotten.
    void setDevice(int device, std::vector<ScrollAxis> axes);
    // Forgets every device (the devices changed; they are read again).
    void clear();
    // Raw motion of `device`: (valuator number, value) pairs. The precise
    // delta of its scroll valuators, or none when none of them moved or the
    // motion was emulated from a wheel button (its values are still noted).
    std::optional<GuidanceScrollDelta> motion(int device, std::span<const std::pair<int, double>> values,
                                              bool emulated);

    bool knows(int device) const { return devices_.contains(device); }

private:
    struct Device {
        std::vector<ScrollAxis> axes;
        std::map<int, double> last; // absolute valuators: the last value seen
    };
    std::map<int, Device> devices_;
};

} // namespace nimbra::gui

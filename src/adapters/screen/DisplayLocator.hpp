#pragma once

// Where a display lies and where the pointer is, for the guidance hand-off
// of an Assist press: the pointing request zooms around the pointer on the
// display that was captured.
//
//     auto locator = X11DisplayLocator::open();       // none without a display
//     if (auto frame = locator->frame(source.sourceID))
//         channel->setCropCenter(displayCropCenter(*frame, locator->pointer()));
//
// Thread-safety: one locator is used by one thread at a time (the main
// executor in the program).

#include <cstdint>
#include <memory>
#include <optional>

#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// Frames and the pointer are in root pixels, y growing downwards.
class DisplayLocator {
public:
    virtual ~DisplayLocator() = default;
    // The frame of the display with this number; none when it is not there.
    virtual std::optional<ScreenRect> frame(std::uint32_t displayNumber) const = 0;
    virtual std::optional<ScreenPoint> pointer() const = 0;
};

// The zoom centre of a pointing request, as fractions of the display from
// its top left: where the pointer is when the display holds it, else the
// middle.
inline ScreenPoint displayCropCenter(const ScreenRect& frame, std::optional<ScreenPoint> pointer) {
    if (!pointer || !frame.contains(*pointer)) return ScreenPoint{0.5, 0.5};
    return ScreenPoint{(pointer->x - frame.x) / frame.width, (pointer->y - frame.y) / frame.height};
}

class X11Screen;

// The X11 form: the display number is the RandR monitor number that the
// screen capture names its displays by.
class X11DisplayLocator final : public DisplayLocator {
public:
    // None when no X display can be opened.
    static std::shared_ptr<X11DisplayLocator> open(const char* display = nullptr);
    explicit X11DisplayLocator(std::unique_ptr<X11Screen> screen);
    ~X11DisplayLocator() override;

    std::optional<ScreenRect> frame(std::uint32_t displayNumber) const override;
    std::optional<ScreenPoint> pointer() const override;

private:
    std::unique_ptr<X11Screen> screen_;
};

} // namespace nimbra

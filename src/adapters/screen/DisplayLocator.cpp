// The X11 display locator: RandR monitors and the pointer, read afresh on
// every call (monitors come and go while the program runs).

#include "adapters/screen/DisplayLocator.hpp"

#include <utility>

#include "adapters/screen/X11Screen.hpp"

namespace nimbra {

std::shared_ptr<X11DisplayLocator> X11DisplayLocator::open(const char* display) {
    std::optional<X11Screen> screen = X11Screen::open(display);
    if (!screen) return nullptr;
    return std::make_shared<X11DisplayLocator>(std::make_unique<X11Screen>(std::move(*screen)));
}

X11DisplayLocator::X11DisplayLocator(std::unique_ptr<X11Screen> screen) : screen_(std::move(screen)) {}

X11DisplayLocator::~X11DisplayLocator() = default;

std::optional<ScreenRect> X11DisplayLocator::frame(std::uint32_t displayNumber) const {
    if (displayNumber == 0 || screen_->isBroken()) return std::nullopt;
    for (const X11Monitor& monitor : screen_->monitors()) {
        if (monitor.number == displayNumber) return monitor.frame;
    }
    return std::nullopt;
}

std::optional<ScreenPoint> X11DisplayLocator::pointer() const {
    if (screen_->isBroken()) return std::nullopt;
    return screen_->pointer();
}

} // namespace nimbra

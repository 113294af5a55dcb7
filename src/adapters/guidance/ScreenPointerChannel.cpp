/*
 * Forwards pointer updates to a fixed delivery callback and then to a replaceable tap, and holds
 * the settings the streaming side reads. Getters return copies taken under a lock, so two
 * successive reads may see different settings.
 */
#include "adapters/guidance/ScreenPointerChannel.hpp"

namespace nimbra {

ScreenPointerChannel::ScreenPointerChannel(bool enabled, Callback deliver)
    : deliver_(std::move(deliver)), enabled_(enabled) {}

bool ScreenPointerChannel::isEnabled() const { return enabled_.snapshot(); }

void ScreenPointerChannel::setEnabled(bool enabled) {
    enabled_.withLock([enabled](bool& value) { value = enabled; });
}

ScreenPointerImage::Options ScreenPointerChannel::imageOptions() const {
    return state_.withLock([](const State& s) { return s.options; });
}

void ScreenPointerChannel::setImageOptions(ScreenPointerImage::Options options) {
    state_.withLock([options](State& s) { s.options = options; });
}

std::optional<ScreenPoint> ScreenPointerChannel::cropCenter() const {
    return state_.withLock([](const State& s) { return s.cropCenter; });
}

void ScreenPointerChannel::setCropCenter(std::optional<ScreenPoint> center) {
    state_.withLock([center](State& s) { s.cropCenter = center; });
}

void ScreenPointerChannel::setMeasurementTap(Callback tap) {
    // The old tap is released after the lock.
    Callback old = state_.withLock([&tap](State& s) { return std::exchange(s.tap, std::move(tap)); });
}

void ScreenPointerChannel::publish(const ScreenPointerUpdate& update) {
    if (deliver_) deliver_(update);
    // The tap is copied under the lock and called after it, so it may itself replace the tap
    // without deadlock. A tap removed at this moment can still receive this update.
    const Callback tap = state_.withLock([](const State& s) { return s.tap; });
    if (tap) tap(update);
}

} // namespace nimbra

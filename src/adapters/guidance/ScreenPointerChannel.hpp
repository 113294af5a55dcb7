#pragma once

#include <functional>
#include <optional>

#include "adapters/guidance/ScreenPointerImage.hpp"
#include "adapters/guidance/ScreenPointerSession.hpp"
#include "foundation/Locked.hpp"

namespace nimbra {

// The one way from a pointing request's streaming task to the application's
// pointer overlay: the provider asks it whether pointing is on and which
// screenshot options and crop centre to use, and publishes every update
// through it; the application switches it and sets the crop centre.
//
//     auto channel = std::make_shared<ScreenPointerChannel>(true, [](const ScreenPointerUpdate& u) { … });
//     if (channel->isEnabled()) channel->publish(session.update(false));
//
// Thread-safety: every member may be called from any thread. Two independent
// locks (the switch; the options, crop centre and tap), never held together
// and never held while a callback runs. The delivery callback runs on the
// publisher's thread and must not block: it hops to the main thread itself.
class ScreenPointerChannel {
public:
    using Callback = std::function<void(const ScreenPointerUpdate&)>;

    ScreenPointerChannel(bool enabled, Callback deliver);

    bool isEnabled() const;
    void setEnabled(bool enabled);
    ScreenPointerImage::Options imageOptions() const;
    void setImageOptions(ScreenPointerImage::Options options);
    // Normalised to the captured display, x from its left edge and y from its top.
    std::optional<ScreenPoint> cropCenter() const;
    void setCropCenter(std::optional<ScreenPoint> center);
    // Installs (or, with an empty callback, removes) the measurement tap,
    // called after the delivery callback for every update.
    void setMeasurementTap(Callback tap);
    // Delivers the update, then hands it to the tap. Does not look at the
    // switch: a reply already streaming keeps publishing.
    void publish(const ScreenPointerUpdate& update);

private:
    struct State {
        ScreenPointerImage::Options options = ScreenPointerImage::Options::preferred();
        std::optional<ScreenPoint> cropCenter{};
        Callback tap{};
    };

    const Callback deliver_;
    Locked<State> state_;
    Locked<bool> enabled_;
};

} // namespace nimbra

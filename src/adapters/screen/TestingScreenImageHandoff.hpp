#pragma once

#include <optional>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Locked.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// The slot through which the decoded bitmap of the latest current-display
// capture reaches the request that carries its image, so that the request
// does not decode the same JPEG again. One generation per capture; a
// generation hands out at most one image, once.
//
//     UUID generation = handoff.beginGeneration();            // capture starts
//     handoff.publish(validated, generation, token);           // capture ends
//     auto bitmap = handoff.take(image, owner, now);           // the request
//
// Switched on by the rollout profile; a disabled hand-off ignores `publish`
// and `take` always answers nothing.
//
// Thread-safety: every member may be called from any thread; the state sits
// behind one mutex held only for short, non-suspending sections.
class TestingScreenImageHandoff {
public:
    explicit TestingScreenImageHandoff(bool enabled, const Clock& clock = SystemClock::shared());

    TestingScreenImageHandoff(const TestingScreenImageHandoff&) = delete;
    TestingScreenImageHandoff& operator=(const TestingScreenImageHandoff&) = delete;

    bool enabled() const noexcept { return enabled_; }

    // Resets the slot and answers the new generation.
    UUID beginGeneration();
    // Resets the slot when `generation` is still the current one.
    void abandon(const UUID& generation);
    // Offers the image of `generation`. Throws CancellationError when the
    // token is cancelled or the generation is stale, ScreenContextFailure
    // (invalidImage) for a second image of one generation, or the metadata
    // check's failure.
    void publish(const ValidatedScreenImage& image, const UUID& generation, const CancellationToken& token = {});
    // Hands the published image to the request carrying `image`, once: the
    // slot is empty afterwards whatever the outcome. Throws
    // ScreenContextFailure when the held image is another one or no longer
    // valid for `owner` at `now`, CancellationError for a cancelled token.
    std::optional<ValidatedScreenImage> take(const ScreenContextImage& image, const AssistantOwner& owner, Date now,
                                             const CancellationToken& token = {});
    // Drops the held image when its id is `imageID`.
    void discard(const UUID& imageID);
    void discard();

private:
    struct State {
        UUID generation = UUID::random();
        std::optional<ValidatedScreenImage> receipt;
        bool published = false;
    };
    static void reset(State& state);

    const bool enabled_;
    const Clock& clock_;
    Locked<State> state_;
};

} // namespace nimbra

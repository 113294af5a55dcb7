/*
 * Passes one validated image from a capture to a later request through a single locked slot. A
 * capture first draws a random generation id, and its image is accepted only while that id is
 * current. Resetting the slot also changes the id, so a discard or a newer capture turns away a
 * publish still under way.
 */
#include "adapters/screen/TestingScreenImageHandoff.hpp"

#include "application/context/ScreenContextFailure.hpp"

namespace nimbra {

TestingScreenImageHandoff::TestingScreenImageHandoff(bool enabled, const Clock& clock)
    : enabled_(enabled), clock_(clock) {}

void TestingScreenImageHandoff::reset(State& state) {
    state.generation = UUID::random();
    state.receipt.reset();
    state.published = false;
}

UUID TestingScreenImageHandoff::beginGeneration() {
    return state_.withLock([](State& state) {
        reset(state);
        return state.generation;
    });
}

void TestingScreenImageHandoff::abandon(const UUID& generation) {
    state_.withLock([&](State& state) {
        if (state.generation == generation) reset(state);
    });
}

void TestingScreenImageHandoff::publish(const ValidatedScreenImage& image, const UUID& generation,
                                        const CancellationToken& token) {
    token.throwIfCancelled();
    if (!enabled_) return;
    const Date now = clock_.now();
    state_.withLock([&](State& state) {
        // Checked again because the token may have been cancelled while this thread waited for the
        // lock.
        token.throwIfCancelled();
        // A newer capture (or a discard) has begun since: this one is stale.
        if (!(state.generation == generation)) throw CancellationError();
        // The flag stays set after take has emptied the slot, so a generation cannot be filled a
        // second time.
        if (state.published) throw ScreenContextFailure(ScreenContextFailure::Code::invalidImage);
        // Runs before the slot is written, so a failure leaves it unchanged.
        ScreenImageCodec::validateMetadata(image.image(), image.image().metadata.owner, now);
        state.receipt = image;
        state.published = true;
    });
}

std::optional<ValidatedScreenImage> TestingScreenImageHandoff::take(const ScreenContextImage& image,
                                                                    const AssistantOwner& owner, Date now,
                                                                    const CancellationToken& token) {
    return state_.withLock([&](State& state) -> std::optional<ValidatedScreenImage> {
        std::optional<ValidatedScreenImage> held = std::move(state.receipt);
        // Moving from an optional leaves it engaged, so this reset is what empties the slot, ahead
        // of the checks that may throw.
        state.receipt.reset();
        token.throwIfCancelled();
        if (!held) return std::nullopt;
        held->validate(image, owner, now);
        return held;
    });
}

void TestingScreenImageHandoff::discard(const UUID& imageID) {
    state_.withLock([&](State& state) {
        // Without a match the generation stays as it is, and a capture in progress can still
        // publish.
        if (state.receipt && state.receipt->image().metadata.id == imageID) reset(state);
    });
}

void TestingScreenImageHandoff::discard() {
    state_.withLock([](State& state) { reset(state); });
}

} // namespace nimbra

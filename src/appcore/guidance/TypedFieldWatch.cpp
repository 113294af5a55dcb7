/*
 * Decides from successive samples whether a field's content changed against a baseline. A click
 * opens a settling phase in which add() reports nothing until the look holds still or a later key
 * press ends it; either way the baseline is replaced, and later samples are compared with the new
 * one.
 */
#include "appcore/guidance/TypedFieldWatch.hpp"

#include <algorithm>

namespace nimbra::guidance {

TypedFieldWatch::TypedFieldWatch(int rowWidth, ScreenRect field, double changedShare, int settleSamples)
    : rowWidth_(rowWidth), field_(field), changedShare_(changedShare), settleSamples_(std::max(settleSamples, 1)),
      series_(rowWidth, static_cast<std::size_t>(settleSamples_)) {}

bool TypedFieldWatch::after(std::uint32_t later, std::uint32_t earlier) noexcept {
    // The unsigned difference wraps and its sign gives the order: 5 comes after 0xFFFFFFFE, as the
    // difference is 7. It holds for times less than 2^31 ms apart.
    return static_cast<std::int32_t>(later - earlier) > 0;
}

void TypedFieldWatch::clicked(std::optional<std::uint32_t> time) {
    settling_.emplace(Settling{time, ScreenChangeProbe::MaskedSamples(rowWidth_, static_cast<std::size_t>(settleSamples_))});
}

bool TypedFieldWatch::settledSinceClick() const {
    const auto& samples = settling_->samples;
    const auto settle = static_cast<std::size_t>(settleSamples_);
    if (samples.count() < settle) return false;
    const std::size_t held = samples.held();
    // Compares neighbours among the newest samples: with 3 to settle and 3 held, pairs 0-1 and
    // 1-2. With 1 to settle there is no pair, so one sample is enough.
    for (std::size_t i = held - settle + 1; i < held; ++i)
        if (samples.difference(i - 1, i, field_) >= ScreenChangeProbe::fieldStableThreshold) return false;
    return true;
}

void TypedFieldWatch::rebase(const Sample& baseline) {
    series_ = ScreenChangeProbe::MaskedSamples(rowWidth_, static_cast<std::size_t>(settleSamples_));
    series_.add(baseline.grey, baseline.mask);
}

bool TypedFieldWatch::add(ScreenChangeProbe::Sample grey, const std::vector<ScreenRect>& mask,
                          std::optional<std::uint32_t> lastKeyTime) {
    Sample sample{std::move(grey), mask};
    if (settling_) {
        // If either time is unknown, the click simply goes on settling.
        const bool keyAfterClick = settling_->clickTime && lastKeyTime && after(*lastKeyTime, *settling_->clickTime);
        if (keyAfterClick) {
            // Typed at once: the field as it was just before the key is the
            // baseline (the sample before this one was taken before the key
            // went down, or its check would have seen it).
            rebase(previous_ ? *previous_ : sample);
            settling_.reset();
        } else {
            settling_->samples.add(sample.grey, sample.mask);
            const bool settled = settledSinceClick();
            if (settled) {
                rebase(sample);
                settling_.reset();
            }
            previous_ = std::move(sample);
            return false;
        }
    }
    // Also reached right after a key ended the settling, so that sample is already measured
    // against the new baseline.
    series_.add(sample.grey, sample.mask);
    previous_ = std::move(sample);
    return series_.fieldChangedAndSettled(field_, settleSamples_, changedShare_);
}

} // namespace nimbra::guidance

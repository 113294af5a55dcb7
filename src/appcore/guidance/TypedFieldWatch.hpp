#pragma once

// Whether a type step's field was filled in, from the step watch's grey
// samples: the field's content against its baseline, which is the field's
// settled look after the last click inside it, or its look when the watch
// began. A click that puts the focus into a field shows its focus frame and
// caret; that look becomes the baseline once it has settled, so it never
// counts as typing, while anything that changes the content afterwards
// does, with a key or without one (typing, a paste with the middle button
// or from a menu, a password manager's fill). Which key went down, or where,
// plays no part: only whether one went down after the click, before the
// click's look had settled (a user who types at once), since the baseline is
// then the field as it was just before that key.
//
//     TypedFieldWatch watch(480, field, TypedFieldPolicy::changedShare(field, rows), 3);
//     watch.clicked(event.time);                       // a press inside the field
//     if (watch.add(std::move(sample.grey), sample.mask, sampling.lastKeyPressTime())) report();
//
// Times are the X server's event times (milliseconds, wrapping), so a key
// press and a click are ordered as the server saw them.
//
// Thread-safety: plain value; one executor at a time.

#include <cstdint>
#include <optional>
#include <vector>

#include "adapters/screen/ScreenChangeProbe.hpp"
#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra::guidance {

class TypedFieldWatch {
public:
    // `field`: the field with its margin, in sample pixels of rows
    // `rowWidth` wide; `changedShare`: how much of it typing changes;
    // `settleSamples`: samples a look must hold to count as settled.
    TypedFieldWatch(int rowWidth, ScreenRect field, double changedShare, int settleSamples);

    // A left or right button went down inside the field at server time
    // `time` (none when unknown): the baseline is taken again once the
    // field's look has settled.
    void clicked(std::optional<std::uint32_t> time);

    // One sample; `lastKeyTime` the server time of the last key press on
    // the display, if any. True when the field's content has changed
    // against the baseline and settled.
    bool add(ScreenChangeProbe::Sample grey, const std::vector<ScreenRect>& mask,
             std::optional<std::uint32_t> lastKeyTime);

    // Whether a click's look is still settling (no baseline meanwhile).
    bool settling() const { return settling_.has_value(); }

    // Whether server time `later` comes after `earlier` (times wrap).
    static bool after(std::uint32_t later, std::uint32_t earlier) noexcept;

private:
    struct Sample {
        ScreenChangeProbe::Sample grey;
        std::vector<ScreenRect> mask;
    };
    struct Settling {
        std::optional<std::uint32_t> clickTime;
        ScreenChangeProbe::MaskedSamples samples;
    };
    bool settledSinceClick() const;
    void rebase(const Sample& baseline);

    int rowWidth_;
    ScreenRect field_;
    double changedShare_;
    int settleSamples_;
    // The baseline first, then the newest samples.
    ScreenChangeProbe::MaskedSamples series_;
    std::optional<Settling> settling_;
    // The sample before the newest: the field just before a key that went
    // down while a click's look settled.
    std::optional<Sample> previous_;
};

} // namespace nimbra::guidance

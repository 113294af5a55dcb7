#pragma once

// When a type step's field counts as typed into: how much of the watched
// region typing must change in the step watch's grey samples. Typing a word
// changes a few glyphs, whatever the size of the field, so the amount is of
// text, not a share of the field: a share made a name too little for a wide
// field and a one-line message too little for a box.
//
//     const double changed = TypedFieldPolicy::changedShare(region, fieldRows);
//     series.fieldChangedAndSettled(region, settle, changed);
//
// Thread-safety: pure; any thread.

#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra::guidance::TypedFieldPolicy {

// A line of ordinary text in the 480 × 300 sample field: about 17 rows of a
// 1080-row display at 100 % (and of a 2160-row one at 200 %), 300 / 1080 of
// a row each.
inline constexpr double textLineRows = 4.7;
// A glyph is about half as wide as its line is high, and its strokes (with
// their smoothed edges) darken about half of that cell in a sample.
inline constexpr double glyphWidthShare = 0.5;
inline constexpr double inkShare = 0.5;
// Two glyphs: the least typing that counts.
inline constexpr double typedGlyphs = 2;
// Never more than this share of the region: a tiny field counts as typed
// into once this much of it changed.
inline constexpr double mostShare = 0.04;

// The height of the field's text line in sample rows: its own height when
// it is lower than an ordinary line (a small one-line field), else an
// ordinary line.
double lineRows(double fieldRows);

// Sample pixels that about two glyphs of the field's line change.
double typedPixels(double fieldRows);

// The share of `region` (sample pixels, the field with its margin) that
// must change for the field to count as typed into: `typedPixels` of the
// region's area, at most `mostShare`.
double changedShare(const ScreenRect& region, double fieldRows);

} // namespace nimbra::guidance::TypedFieldPolicy

/*
 * Finds an origin and scale for a rectangle inside bounds that blockers partly cover. Blocker
 * edges cut the bounds into a grid, and joined grid cells that meet no blocker become the free
 * regions. `place` scores nine spots in each region by scale, covered text and overlap with the
 * hint, and returns the best one if its scale is large enough. Otherwise a second pass at one
 * fixed scale picks the spot with the lowest cover penalty. `freeRegion` walks the same grid but
 * returns a single rectangle. No state outlives a call.
 */
#include "adapters/guidance/ScreenDiagramPlacement.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace nimbra::ScreenDiagramPlacement {

namespace {

double area(const ScreenRect& r) { return r.isNull() ? 0 : r.width * r.height; }

struct Grid {
    std::vector<ScreenRect> blockers; // clipped to bounds, positive size
    // Distinct x values in rising order, both ends of the bounds included, so any two of them with
    // l < r span a positive width.
    std::vector<double> columns;
    std::vector<double> rows;
};

std::vector<double> edges(double low, double high, const std::vector<ScreenRect>& blockers, bool horizontal) {
    std::vector<double> out{low, high};
    for (const ScreenRect& b : blockers) {
        for (double v : horizontal ? std::array<double, 2>{b.minX(), b.maxX()} : std::array<double, 2>{b.minY(), b.maxY()})
            if (v >= low && v <= high) out.push_back(v);
    }
    std::sort(out.begin(), out.end());
    // `unique` removes only neighbouring equals, so the sort has to come first. Edges that differ
    // by a rounding error both stay.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Grid grid(const ScreenRect& bounds, const std::vector<ScreenRect>& blockers) {
    Grid g;
    for (const ScreenRect& b : blockers) {
        const ScreenRect clipped = b.intersection(bounds);
        // An overlap without area blocks nothing, so it is dropped before it can add grid lines.
        if (!clipped.isNull() && clipped.width > 0 && clipped.height > 0) g.blockers.push_back(clipped);
    }
    g.columns = edges(bounds.minX(), bounds.maxX(), g.blockers, true);
    g.rows = edges(bounds.minY(), bounds.maxY(), g.blockers, false);
    return g;
}

bool isFree(const ScreenRect& r, const std::vector<ScreenRect>& blockers) {
    const ScreenRect shrunk = r.insetBy(freeInset, freeInset);
    return std::none_of(blockers.begin(), blockers.end(), [&](const ScreenRect& b) { return shrunk.intersects(b); });
}

// The nine origins of a region for a size: x outer, y inner.
std::array<ScreenPoint, 9> spots(const ScreenRect& region, double w, double h) {
    // Left, centred and right: a region from x 100 to 400 with w 100 gives 100, 200 and 300. When
    // w exceeds the region's width, some of these start left of the region, which `place` corrects
    // by clamping.
    const std::array<double, 3> xs{region.minX(), region.midX() - w / 2, region.maxX() - w};
    const std::array<double, 3> ys{region.minY(), region.midY() - h / 2, region.maxY() - h};
    std::array<ScreenPoint, 9> out{};
    std::size_t k = 0;
    for (double x : xs)
        for (double y : ys) out[k++] = {x, y};
    return out;
}

// Covered share of a candidate, 0…1; overlapping covers count once each.
double covered(const ScreenRect& candidate, const std::vector<ScreenRect>& covers) {
    const double a = area(candidate);
    // Written as a negation so that a NaN area also ends here, before the division.
    if (!(a > 0)) return 0;
    double total = 0;
    for (const ScreenRect& c : covers) total += area(candidate.intersection(c));
    // Summed covers can pass the whole: two that each hide 60% give 1.2, which is cut to 1.
    return std::min(total / a, 1.0);
}

struct Terms {
    double text = 0;
    double blocker = 0;
    double hint = 1;
};

Terms terms(const ScreenRect& c, const std::vector<ScreenRect>& blockers, const std::vector<ScreenRect>& text,
            const std::optional<ScreenRect>& hint) {
    Terms t;
    const double a = area(c);
    if (!(a > 0)) return t;
    t.text = covered(c, text);
    t.blocker = covered(c, blockers);
    // A candidate half inside the hint gets 1.06, one fully inside 1.12. Without a hint the factor
    // stays 1 and changes nothing.
    if (hint) t.hint = std::min(1 + hintBonus * area(c.intersection(*hint)) / a, 1 + hintBonus);
    return t;
}

// With 10% of the candidate over text the factor is 0.66. From about 28% on the floor holds, so
// more covered text no longer lowers the score, yet it never reaches zero.
double textFactor(double t) { return std::max(1 - textWeight * t, textFactorFloor); }

// Below the minimum scale the score falls with the square: for a minimum of 0.5, s = 0.25 gives
// 0.925 * 0.25, about 0.23. Above it only the mild first factor still rewards size, from 0.95 at
// 0.5 to 1 at full scale.
double sizeFactor(double s, double minimumScale) {
    const double readable = std::min(s / minimumScale, 1.0);
    return (0.9 + 0.1 * s) * readable * readable;
}

} // namespace

double fit(ScreenSize size, const ScreenRect& region) {
    if (!(size.width > 0) || !(size.height > 0)) return 0;
    return std::min({region.width / size.width, region.height / size.height, 1.0});
}

std::vector<ScreenRect> freeRegions(const ScreenRect& bounds, const std::vector<ScreenRect>& blockers) {
    const Grid g = grid(bounds, blockers);
    std::vector<ScreenRect> out;
    for (std::size_t l = 0; l < g.columns.size(); ++l) {
        for (std::size_t r = l + 1; r < g.columns.size(); ++r) {
            for (std::size_t t = 0; t < g.rows.size(); ++t) {
                std::optional<ScreenRect> last;
                for (std::size_t b = t + 1; b < g.rows.size(); ++b) {
                    const ScreenRect candidate{g.columns[l], g.rows[t], g.columns[r] - g.columns[l], g.rows[b] - g.rows[t]};
                    // A taller candidate contains this one, so once a blocker is hit no lower
                    // bottom edge can be free.
                    if (!isFree(candidate, g.blockers)) break;
                    last = candidate;
                }
                // Only the tallest rectangle is kept for each left, right and top edge.
                if (last) out.push_back(*last);
            }
        }
    }
    return out;
}

std::optional<ScreenRect> freeRegion(const ScreenRect& bounds, const std::vector<ScreenRect>& blockers,
                                     ScreenSize content) {
    const Grid g = grid(bounds, blockers);
    std::optional<ScreenRect> best;
    double bestFit = 0;
    for (std::size_t l = 0; l < g.columns.size(); ++l) {
        for (std::size_t r = l + 1; r < g.columns.size(); ++r) {
            for (std::size_t t = 0; t < g.rows.size(); ++t) {
                for (std::size_t b = t + 1; b < g.rows.size(); ++b) {
                    const ScreenRect candidate{g.columns[l], g.rows[t], g.columns[r] - g.columns[l], g.rows[b] - g.rows[t]};
                    if (!isFree(candidate, g.blockers)) break;
                    const double f = fit(content, candidate);
                    // The first free candidate is taken whatever its fit. For content without a
                    // positive size every fit is 0, so the area rule alone decides and the largest
                    // free rectangle wins.
                    if (!best || f > bestFit + fitMargin ||
                        (std::abs(f - bestFit) <= fitMargin && area(candidate) > area(*best))) {
                        best = candidate;
                        bestFit = f;
                    }
                }
            }
        }
    }
    return best;
}

std::optional<Choice> place(ScreenSize size, const ScreenRect& bounds, const std::vector<ScreenRect>& blockers,
                            const std::optional<ScreenRect>& hint, const std::vector<ScreenRect>& text,
                            double minimumScale) {
    if (!(size.width > 0) || !(size.height > 0)) return std::nullopt;
    // Only text inside the bounds counts.
    std::vector<ScreenRect> keptText;
    for (const ScreenRect& t : text)
        if (t.intersects(bounds)) keptText.push_back(t);

    // Free space.
    const std::vector<ScreenRect> regions = freeRegions(bounds, blockers);
    std::optional<Choice> first;
    for (const ScreenRect& region : regions) {
        const double s = fit(size, region);
        if (s <= smallestFit) continue;
        const double w = size.width * s, h = size.height * s;
        for (const ScreenPoint spot : spots(region, w, h)) {
            const Terms k = terms({spot.x, spot.y, w, h}, blockers, keptText, hint);
            // The blocker share is left out here, because these regions were already tested
            // against the blockers.
            const double score = sizeFactor(s, minimumScale) * textFactor(k.text) * k.hint;
            if (!first || score > first->score + scoreMargin) first = Choice{spot, s, score};
        }
    }
    // A first pass at a readable scale wins.
    if (first && first->scale >= firstPassScaleShare * minimumScale) return first;

    // Least covered, at the readable scale or the bounds' fit.
    const double s2 = std::min(fit(size, bounds), minimumScale);
    // The scale never exceeds the bounds' fit, so w and h stay within the bounds and the clamps
    // below have a valid range.
    const double w = size.width * s2, h = size.height * s2;
    std::vector<ScreenRect> largest = regions;
    // The stable sort keeps equal areas in grid order, so the cut that follows gives the same
    // regions for the same input.
    std::stable_sort(largest.begin(), largest.end(),
                     [](const ScreenRect& a, const ScreenRect& b) { return area(a) > area(b); });
    if (largest.size() > secondPassRegions) largest.resize(secondPassRegions);
    // The bounds go first, so they win ties against the free regions.
    std::vector<ScreenRect> tried{bounds};
    tried.insert(tried.end(), largest.begin(), largest.end());
    std::optional<Choice> best;
    double bestPenalty = 0;
    for (const ScreenRect& region : tried) {
        for (ScreenPoint spot : spots(region, w, h)) {
            // A region may be narrower than the diagram. With bounds from 0 to 800, w 300 and a
            // region starting at 700, the spot moves back to 500.
            spot.x = std::min(std::max(spot.x, bounds.minX()), bounds.maxX() - w);
            spot.y = std::min(std::max(spot.y, bounds.minY()), bounds.maxY() - h);
            const Terms k = terms({spot.x, spot.y, w, h}, blockers, keptText, hint);
            // Covering 10% with blockers costs 1, as much as covering 25% with text.
            const double penalty = blockerPenalty * k.blocker + textPenalty * k.text;
            if (!best || penalty < bestPenalty - scoreMargin) {
                bestPenalty = penalty;
                // The penalty alone picks the spot in this pass; the hint only changes the
                // reported score.
                best = Choice{spot, s2, sizeFactor(s2, minimumScale) * textFactor(k.text) * k.hint / (1 + penalty)};
            }
        }
    }
    return best;
}

} // namespace nimbra::ScreenDiagramPlacement

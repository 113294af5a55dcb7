#pragma once

// Breaks a row of items (chips) into lines like words in a paragraph, over
// their ideal sizes: an item goes on the current row while the row, with the
// spacing before the item, stays within the width; an exactly full row keeps
// the item. An item wider than the width on its own is never shrunk: it
// takes a row of its own and overflows. Rows are leading-aligned and items
// hang from their row's top edge.
//
//     std::vector<FlowRow> rows = FlowArrangement::arrange(320, sizes, 8);
//     FlowSize needed = FlowArrangement::measure(320, sizes, 8);
//     std::vector<FlowPlacement> at = FlowArrangement::place(bounds, sizes, 8);
//
// Thread-safety: pure functions.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace nimbra {

struct FlowSize {
    double width = 0;
    double height = 0;
    bool operator==(const FlowSize&) const = default;
};

struct FlowRow {
    // Positions of the row's items, ascending.
    std::vector<std::size_t> indices;
    // The items' widths plus the spacing between neighbours.
    double width = 0;
    // The tallest item's height.
    double height = 0;
    bool operator==(const FlowRow&) const = default;
};

struct FlowPlacement {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const FlowPlacement&) const = default;
};

struct FlowBounds {
    double x = 0;
    double y = 0;
    double width = 0;
};

namespace FlowArrangement {

std::vector<FlowRow> arrange(double maximumWidth, std::span<const FlowSize> items, double spacing);

// The size the flow needs: the proposed width when there is one (even when
// the rows need less), else the widest row's; the rows' heights with the
// spacing between rows, no spacing after the last one.
FlowSize measure(std::optional<double> proposedWidth, std::span<const FlowSize> items, double spacing);

// Where each item goes inside `bounds` (by item index): at its ideal size,
// rows from the top edge down, items from the leading edge.
std::vector<FlowPlacement> place(const FlowBounds& bounds, std::span<const FlowSize> items, double spacing);

} // namespace FlowArrangement

} // namespace nimbra

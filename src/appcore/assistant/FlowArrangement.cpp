/*
 * Breaks sized items greedily into rows, then turns the rows into a total size or into positions.
 * Measuring and placing run the same row-breaking pass, so a height measured for a width fits the
 * rows placed at that width as long as items and spacing are the same.
 */
#include "appcore/assistant/FlowArrangement.hpp"

#include <algorithm>
#include <limits>

namespace nimbra::FlowArrangement {

std::vector<FlowRow> arrange(double maximumWidth, std::span<const FlowSize> items, double spacing) {
    std::vector<FlowRow> rows;
    FlowRow current;
    // Items fill a row until the next one would not fit.
    for (std::size_t index = 0; index < items.size(); ++index) {
        const FlowSize& item = items[index];
        // The spacing counts only between neighbours. With width 100, spacing 8 and widths 40, 52,
        // 30, the row grows to 40, then 100, which still fits; 138 does not, so the third item
        // opens a new row at 30.
        double candidate = current.indices.empty() ? item.width : current.width + spacing + item.width;
        // The break test is strict: an exactly full row keeps the item.
        if (maximumWidth < candidate && !current.indices.empty()) {
            rows.push_back(std::move(current));
            // Moving a row out leaves its plain width and height behind, so without this reset the
            // next row would inherit the old height.
            current = FlowRow{};
            candidate = item.width;
        }
        current.indices.push_back(index);
        current.width = candidate;
        current.height = std::max(current.height, item.height);
    }
    if (!current.indices.empty()) rows.push_back(std::move(current));
    return rows;
}

FlowSize measure(std::optional<double> proposedWidth, std::span<const FlowSize> items, double spacing) {
    // An infinite width makes the break test false for finite items, so they share one row.
    const double maximumWidth = proposedWidth.value_or(std::numeric_limits<double>::infinity());
    const std::vector<FlowRow> rows = arrange(maximumWidth, items, spacing);
    FlowSize size;
    if (proposedWidth) {
        size.width = *proposedWidth;
    } else {
        for (const FlowRow& row : rows) size.width = std::max(size.width, row.width);
    }
    for (const FlowRow& row : rows) size.height += row.height;
    // The row count is unsigned, so subtracting one from zero would wrap round.
    if (!rows.empty()) size.height += spacing * static_cast<double>(rows.size() - 1);
    return size;
}

std::vector<FlowPlacement> place(const FlowBounds& bounds, std::span<const FlowSize> items, double spacing) {
    std::vector<FlowPlacement> placements(items.size());
    double y = bounds.y;
    for (const FlowRow& row : arrange(bounds.width, items, spacing)) {
        double x = bounds.x;
        for (const std::size_t index : row.indices) {
            placements[index] = FlowPlacement{x, y, items[index].width, items[index].height};
            x += items[index].width + spacing;
        }
        y += row.height + spacing;
    }
    return placements;
}

} // namespace nimbra::FlowArrangement

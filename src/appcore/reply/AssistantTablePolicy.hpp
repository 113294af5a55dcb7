#pragma once

// Whether a reply table is shown as a grid: 1 to 32 columns, at most 128 body
// rows and (rows + 1) × columns ≤ 4,096 cells, the limits the parser keeps.
// A table over them shows `tooLargeNotice` instead.
//
//     if (!AssistantTablePolicy::fitsView(table)) label->setText(AssistantTablePolicy::tooLargeNotice);
//
// Thread-safety: pure functions.

#include <cstddef>

#include "appcore/reply/AssistantResponseBlock.hpp"

namespace nimbra::AssistantTablePolicy {

inline constexpr const char* tooLargeNotice = "This table is too large to display.";
// The widest a column of the grid grows, in logical pixels; longer text
// wraps there, and a column of shorter cells is only as wide as they are.
inline constexpr int cellWidth = 260;

bool fitsView(std::size_t columns, std::size_t rows) noexcept;
bool fitsView(const AssistantResponseTable& table) noexcept;

} // namespace nimbra::AssistantTablePolicy

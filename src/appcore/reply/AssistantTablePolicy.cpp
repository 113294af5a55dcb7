#include "appcore/reply/AssistantTablePolicy.hpp"

namespace nimbra::AssistantTablePolicy {

bool fitsView(std::size_t columns, std::size_t rows) noexcept {
    // rows < 4096 / columns is (rows + 1) × columns ≤ 4096 without overflow.
    return columns >= 1 && columns <= 32 && rows <= 128 && rows < 4096 / columns;
}

bool fitsView(const AssistantResponseTable& table) noexcept {
    return fitsView(table.headers.size(), table.rows.size());
}

} // namespace nimbra::AssistantTablePolicy

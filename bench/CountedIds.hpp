#pragma once

// Ids counted up from 1 for benchmark fixtures: a random draw costs
// microseconds and would be measured with what the bench times.

#include <cstddef>
#include <cstdint>

#include "foundation/UUID.hpp"

namespace nimbra::bench {

inline UUID counted() {
    static std::uint64_t next = 1;
    UUID::Bytes bytes{};
    std::uint64_t n = next++;
    for (int i = 15; i >= 9; --i, n >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    bytes[6] = 0x40;
    bytes[8] |= 0x80;
    return UUID(bytes);
}

} // namespace nimbra::bench

#pragma once

#include <optional>
#include <string_view>

namespace nimbra {

// What the session coordinator is doing. `preparing` is never stored: it is
// only reported while a meeting's capture preparation is in flight.
enum class CoordinatorOperation { idle, preparing, pausing, resuming, stopping };

std::string_view rawValue(CoordinatorOperation operation) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<CoordinatorOperation> coordinatorOperationFromRaw(std::string_view raw) noexcept;

} // namespace nimbra

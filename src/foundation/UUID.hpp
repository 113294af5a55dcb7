#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra {

// A 128-bit UUID held inline (16 bytes, no allocation).
//
//     UUID id = UUID::random();                 // version 4
//     auto parsed = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
//
// Text is the canonical 8-4-4-4-12 form; parsing accepts upper, lower or mixed
// case and nothing else (no braces, no missing hyphens, no surrounding space).
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    constexpr UUID() noexcept : bytes_{} {}
    constexpr explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A fresh version-4 UUID from the operating system's random source.
    static UUID random();

    // Canonical text in any letter case; nullopt for anything else.
    static std::optional<UUID> parse(std::string_view text) noexcept;

    const Bytes& bytes() const noexcept { return bytes_; }

    // Canonical text with upper-case letters (the stored and displayed form).
    std::string uppercaseString() const;
    // Canonical text with lower-case letters (cloud document and wire ids).
    std::string lowercaseString() const;

    bool operator==(const UUID&) const = default;
    // Byte order; only for containers that need one. Identifiers that need a
    // stable display order sort by text instead.
    auto operator<=>(const UUID&) const = default;

    std::size_t hashValue() const noexcept;

private:
    Bytes bytes_;
};

} // namespace nimbra

template <>
struct std::hash<nimbra::UUID> {
    std::size_t operator()(const nimbra::UUID& u) const noexcept { return u.hashValue(); }
};

#pragma once

// Typed identifiers: a UUID that carries, as part of its type, the kind of
// thing it names, so a segment id can never be passed where a session id is
// expected. 16 bytes inline, no allocation; hashing is the UUID's hash.

#include <cstddef>
#include <functional>
#include <string>

#include "foundation/UUID.hpp"

namespace nimbra {

template <class Kind>
struct Identifier {
    UUID rawValue;

    // A fresh random (version 4) identifier.
    static Identifier make() { return Identifier{UUID::random()}; }

    constexpr Identifier() noexcept = default;
    constexpr explicit Identifier(UUID raw) noexcept : rawValue(raw) {}

    // Canonical upper-case text, the only description.
    std::string description() const { return rawValue.uppercaseString(); }

    bool operator==(const Identifier&) const = default;
    // Identifiers have no order of their own: callers sort by text.
};

// Kinds named by the domain records.
struct SessionKind {};
struct GenerationKind {};
struct SegmentKind {};
struct RequestKind {};
struct ConversationKind {};

using SessionID = Identifier<SessionKind>;
using GenerationID = Identifier<GenerationKind>;
using SegmentID = Identifier<SegmentKind>;
using RequestID = Identifier<RequestKind>;
using ConversationID = Identifier<ConversationKind>;

// An identifier is its UUID and nothing more: 16 bytes, no allocation.
static_assert(sizeof(SessionID) == sizeof(UUID));

} // namespace nimbra

template <class Kind>
struct std::hash<nimbra::Identifier<Kind>> {
    std::size_t operator()(const nimbra::Identifier<Kind>& id) const noexcept { return id.rawValue.hashValue(); }
};

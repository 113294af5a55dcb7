#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/screen/ScreenGeometry.hpp"

namespace nimbra {

// A small diagram of boxes and arrows described by a reply's diagram, node and
// edge tags, bounded and cleaned as it is built: at most 24 nodes, 40 edges
// and 6 group names. Refused nodes and edges are counted in `droppedParts`.
// Plain value; callable from any thread.
struct ScreenDiagramSpec {
    enum class Direction { down, right };
    enum class NodeKind { plain, client, service, database, cache, queue, storage, external, user };

    struct Node {
        std::string id;
        std::string label;
        NodeKind kind = NodeKind::plain;
        std::optional<std::string> group{};
        bool operator==(const Node&) const = default;
    };

    struct Edge {
        int from = 0;
        int to = 0;
        std::optional<std::string> label{};
        bool operator==(const Edge&) const = default;
    };

    static constexpr std::size_t maximumNodes = 24;
    static constexpr std::size_t maximumEdges = 40;
    static constexpr std::size_t maximumGroups = 6;
    static constexpr std::size_t maximumLabelCharacters = 24;
    static constexpr std::size_t maximumEdgeLabelCharacters = 20;
    static constexpr std::size_t maximumTitleCharacters = 48;

    std::optional<std::string> title{};
    Direction direction = Direction::down;
    // Screenshot pixels as the tag wrote them; the pointer session replaces it
    // with the normalised form.
    std::optional<ScreenRect> region{};
    std::vector<ScreenRect> textBoxes{};
    std::vector<Node> nodes{};
    std::vector<Edge> edges{};
    int droppedParts = 0;

    ScreenDiagramSpec() = default;
    ScreenDiagramSpec(const std::optional<std::string>& title, Direction direction, std::optional<ScreenRect> region);

    // Whitespace runs made single spaces, quotes and spaces trimmed from the
    // ends, cut to `limit` characters; nothing when no text is left.
    static std::optional<std::string> clip(std::string_view text, std::size_t limit);
    // The identity of a node name: lower-cased letters, marks and numbers.
    static std::string key(std::string_view text);
    static Direction hintedDirection(const std::optional<std::string>& hint);
    static std::pair<NodeKind, std::optional<std::string>> kindAndGroup(const std::optional<std::string>& hint);
    // The word → kind synonyms (20 entries).
    static const std::array<std::pair<std::string_view, NodeKind>, 20>& kindSynonyms() noexcept;

    std::optional<std::size_t> nodeIndex(std::string_view id) const;
    bool addNode(std::string_view id, std::string_view label, NodeKind kind, const std::optional<std::string>& group);
    bool addEdge(std::string_view from, std::string_view to, const std::optional<std::string>& label);

    bool operator==(const ScreenDiagramSpec&) const = default;
};

std::string_view rawValue(ScreenDiagramSpec::Direction direction) noexcept;
std::optional<ScreenDiagramSpec::Direction> screenDiagramDirectionFromRaw(std::string_view raw) noexcept;
std::string_view rawValue(ScreenDiagramSpec::NodeKind kind) noexcept;
std::optional<ScreenDiagramSpec::NodeKind> screenDiagramNodeKindFromRaw(std::string_view raw) noexcept;

} // namespace nimbra

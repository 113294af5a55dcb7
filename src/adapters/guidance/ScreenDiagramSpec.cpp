/*
 * Builds a bounded diagram from loosely written words, one node or edge at a time. Text is cleaned
 * on the way in, and a node or edge that fails a check is left out and counted in `droppedParts`.
 * Names are compared through `key`, so duplicate checks and edge ends ignore case, spaces and
 * punctuation. Edges store positions in `nodes`, so both end nodes must be added before an edge,
 * and the nodes must keep their order afterwards.
 */
#include "adapters/guidance/ScreenDiagramSpec.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "adapters/guidance/GuidanceText.hpp"

namespace nimbra {

namespace {

using NodeKind = ScreenDiagramSpec::NodeKind;

// Must keep the order of `NodeKind`: `rawValue` indexes this table by the enum's value, and the
// reverse lookup casts the index back.
constexpr std::array<std::string_view, 9> kindNames{"plain", "client",   "service",  "database", "cache",
                                                    "queue", "storage", "external", "user"};

// Entries must be lower-case, because `kindAndGroup` lowers the word before comparing. It tries
// the proper kind names first, so a synonym cannot override one.
const std::array<std::pair<std::string_view, NodeKind>, 20> synonyms{{
    {"app", NodeKind::client},         {"browser", NodeKind::client},      {"mobile", NodeKind::client},
    {"api", NodeKind::service},        {"server", NodeKind::service},      {"worker", NodeKind::service},
    {"db", NodeKind::database},        {"datastore", NodeKind::database},  {"redis", NodeKind::cache},
    {"stream", NodeKind::queue},       {"bus", NodeKind::queue},           {"topic", NodeKind::queue},
    {"store", NodeKind::storage},      {"blob", NodeKind::storage},        {"bucket", NodeKind::storage},
    {"third-party", NodeKind::external}, {"thirdparty", NodeKind::external}, {"cdn", NodeKind::external},
    {"person", NodeKind::user},        {"actor", NodeKind::user},
}};

} // namespace

std::string_view rawValue(ScreenDiagramSpec::Direction direction) noexcept {
    return direction == ScreenDiagramSpec::Direction::right ? "right" : "down";
}

// Accepts just these exact spellings, unlike `hintedDirection`, which searches free text and
// always gives an answer.
std::optional<ScreenDiagramSpec::Direction> screenDiagramDirectionFromRaw(std::string_view raw) noexcept {
    if (raw == "down") return ScreenDiagramSpec::Direction::down;
    if (raw == "right") return ScreenDiagramSpec::Direction::right;
    return std::nullopt;
}

std::string_view rawValue(ScreenDiagramSpec::NodeKind kind) noexcept { return kindNames[static_cast<std::size_t>(kind)]; }

std::optional<ScreenDiagramSpec::NodeKind> screenDiagramNodeKindFromRaw(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < kindNames.size(); ++i)
        if (kindNames[i] == raw) return static_cast<NodeKind>(i);
    return std::nullopt;
}

ScreenDiagramSpec::ScreenDiagramSpec(const std::optional<std::string>& title, Direction direction,
                                     std::optional<ScreenRect> region)
    : title(title ? clip(*title, maximumTitleCharacters) : std::nullopt), direction(direction), region(region) {}

const std::array<std::pair<std::string_view, NodeKind>, 20>& ScreenDiagramSpec::kindSynonyms() noexcept {
    return synonyms;
}

std::optional<std::string> ScreenDiagramSpec::clip(std::string_view text, std::size_t limit) {
    const std::string words = guidancetext::collapsedWhitespace(text);
    // Quotes and spaces are trimmed as one set, so mixed runs such as a quote, a space and another
    // quote go together. The result is a view into `words`, which must outlive it.
    const std::string_view trimmed = guidancetext::trimmedCharacters(words, U"\"'\u201C\u201D ");
    if (trimmed.empty()) return std::nullopt;
    return guidancetext::shortened(trimmed, limit);
}

// "Auth-Service 2" and "auth service2" both give "authservice2". A name of punctuation alone gives
// an empty key, which callers treat as no identity.
std::string ScreenDiagramSpec::key(std::string_view text) {
    std::string out;
    const std::string lower = guidancetext::lowercased(text);
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t start = i;
        const char32_t c = guidancetext::nextScalar(lower, i);
        // ASCII is decided by range; other characters go by their Unicode category, so accented
        // and non-Latin letters stay while symbols and curly quotes drop out.
        const bool keep = c < 0x80 ? ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
                                   : (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        // `nextScalar` has moved `i` past the character, so this copies all of its bytes and keeps
        // the UTF-8 whole.
        if (keep) out.append(lower, start, i - start);
    }
    return out;
}

ScreenDiagramSpec::Direction ScreenDiagramSpec::hintedDirection(const std::optional<std::string>& hint) {
    const std::string lower = hint ? guidancetext::lowercased(*hint) : std::string();
    static constexpr std::array<std::string_view, 7> words{"right",      "lr",     "left-right", "left to right",
                                                           "horizontal", "across", "sideways"};
    // Matches anywhere in the text, even inside a longer word. "Left-Right flow" gives right; a
    // missing hint or "top down" gives down.
    for (std::string_view w : words)
        if (lower.find(w) != std::string::npos) return Direction::right;
    return Direction::down;
}

// "DB, Storage tier" gives the database kind and the group "Storage tier", with the group's case
// kept. An unknown first word gives plain, and its group is still read.
std::pair<ScreenDiagramSpec::NodeKind, std::optional<std::string>>
ScreenDiagramSpec::kindAndGroup(const std::optional<std::string>& hint) {
    if (!hint) return {NodeKind::plain, std::nullopt};
    const std::string_view h = *hint;
    const auto comma = h.find(',');
    const std::string first = guidancetext::lowercased(guidancetext::trimmedHorizontal(h.substr(0, comma)));
    NodeKind kind = NodeKind::plain;
    if (const auto raw = screenDiagramNodeKindFromRaw(first)) {
        kind = *raw;
    } else {
        for (const auto& [word, k] : synonyms)
            if (word == first) kind = k;
    }
    std::optional<std::string> group;
    if (comma != std::string_view::npos) {
        // Only the first comma separates, so "db, eu, west" has the group "eu, west".
        const std::string_view second = guidancetext::trimmedHorizontal(h.substr(comma + 1));
        if (!second.empty()) group = std::string(second);
    }
    return {kind, group};
}

std::optional<std::size_t> ScreenDiagramSpec::nodeIndex(std::string_view id) const {
    const std::string k = key(id);
    // Without this check, an id made of punctuation would match any node whose own key is empty.
    if (k.empty()) return std::nullopt;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (key(nodes[i].id) == k) return i;
    return std::nullopt;
}

bool ScreenDiagramSpec::addNode(std::string_view id, std::string_view label, NodeKind kind,
                                const std::optional<std::string>& group) {
    const std::string_view trimmedID = guidancetext::trimmedHorizontal(id);
    std::optional<std::string> cleaned = clip(label, maximumLabelCharacters);
    // The id stands in only for an empty label. A label of just spaces or quotes cleans to
    // nothing, and the node is refused.
    if (label.empty()) cleaned = clip(trimmedID, maximumLabelCharacters);
    if (!cleaned) {
        ++droppedParts;
        return false;
    }
    // A node without an id is known by its cleaned label, so edges can name it by that text.
    const std::string identifying = trimmedID.empty() ? *cleaned : std::string(trimmedID);
    // On a duplicate key the first node stays as it was; the later one is not merged into it.
    if (key(identifying).empty() || nodes.size() >= maximumNodes || nodeIndex(identifying)) {
        ++droppedParts;
        return false;
    }
    std::optional<std::string> groupName = group ? clip(*group, maximumLabelCharacters) : std::nullopt;
    if (groupName) {
        // Group names in first-use order, so the check needs no hashing.
        std::vector<std::string_view> used;
        for (const Node& n : nodes)
            if (n.group && std::find(used.begin(), used.end(), *n.group) == used.end()) used.push_back(*n.group);
        const bool known = std::find(used.begin(), used.end(), *groupName) != used.end();
        // Once six groups are in use, a node naming a new one is still added, but without a group
        // and without counting as dropped. Names are compared exactly, so "Backend" and "backend"
        // take two places.
        if (!known && used.size() >= maximumGroups) groupName.reset();
    }
    nodes.push_back(Node{identifying, std::move(*cleaned), kind, std::move(groupName)});
    return true;
}

bool ScreenDiagramSpec::addEdge(std::string_view from, std::string_view to, const std::optional<std::string>& label) {
    const auto a = nodeIndex(from), b = nodeIndex(to);
    // The missing-end tests come before `*a == *b`, which may only read indices that exist.
    // Self-loops and repeats are refused, but an edge in the opposite direction is a separate
    // edge.
    const bool refused = edges.size() >= maximumEdges || !a || !b || *a == *b ||
                         std::any_of(edges.begin(), edges.end(), [&](const Edge& e) {
                             return e.from == static_cast<int>(*a) && e.to == static_cast<int>(*b);
                         });
    if (refused) {
        ++droppedParts;
        return false;
    }
    // A label that cleans to nothing does not refuse the edge; it is added without one.
    std::optional<std::string> cleaned = label ? clip(*label, maximumEdgeLabelCharacters) : std::nullopt;
    edges.push_back(Edge{static_cast<int>(*a), static_cast<int>(*b), std::move(cleaned)});
    return true;
}

} // namespace nimbra

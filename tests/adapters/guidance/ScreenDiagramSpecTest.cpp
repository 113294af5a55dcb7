/*
 * Checks how diagram tags in a reply become a spec, and what the spec accepts when it is filled
 * directly. Whole replies run through the tag filter, which joins nodes and edges by a normalised
 * key and counts some refusals while ignoring other tags silently. The remaining tests call the
 * spec's own methods for limits, hints, label clipping and keys.
 */
#include <string>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenDiagramSpec.hpp"
#include "adapters/guidance/ScreenPointerTagFilter.hpp"

namespace nimbra::screendiagramspectest {
namespace {

using NodeKind = ScreenDiagramSpec::NodeKind;

// Diagrams are switched on before the reply goes in, and the result is read after finish. No
// diagram and an empty one look the same to the caller, since both come back equal to a default
// spec.
ScreenDiagramSpec diagramOf(const std::string& reply) {
    ScreenPointerTagFilter filter;
    filter.setAcceptsDiagrams(true);
    (void)filter.consume(reply);
    (void)filter.finish();
    return filter.diagram().value_or(ScreenDiagramSpec{});
}

// Only well-formed parts that are refused count as dropped. In the third row these are a>a, the
// unknown c, and a->b as a repeat of a>b; the reverse b to a is a separate edge. An edge ahead of
// any diagram, a malformed one and a nameless node leave the count at 0.
TEST(ScreenDiagramSpecTest, NodesAndEdgesByKeyWithTheirRefusalsCounted) {
    struct Row {
        const char* name;
        std::string reply;
        std::size_t nodes, edges;
        int dropped;
    };
    const Row rows[] = {
        {"keys join spelled differently", "[[node:API Gateway = Gateway]][[node:db]][[edge:api-gateway>DB]]", 2, 1, 0},
        {"same key twice", "[[node:Api.Gateway]][[node:api gateway]]", 1, 0, 1},
        {"self edge, unknown end, duplicate; reverse allowed",
         "[[node:a]][[node:b]][[edge:a>a]][[edge:a>c]][[edge:a>b]][[edge:a->b]][[edge:b\u2192a]]", 2, 2, 3},
        {"edge before any diagram is ignored", "[[edge:a>b]][[node:a]]", 1, 0, 0},
        {"malformed edge target is ignored", "[[node:a]][[node:b]][[edge:a b]]", 2, 0, 0},
        {"node without a name", "[[node: = ]]", 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScreenDiagramSpec diagram = diagramOf(row.reply);
        EXPECT_EQ(diagram.nodes.size(), row.nodes);
        EXPECT_EQ(diagram.edges.size(), row.edges);
        EXPECT_EQ(diagram.droppedParts, row.dropped);
    }
}

// The 25th node is refused and counted. The seventh group name costs a node only its group, not
// its place, and is not counted: the total stays at 1.
TEST(ScreenDiagramSpecTest, LimitsOnNodesEdgesAndGroups) {
    ScreenDiagramSpec diagram;
    for (int i = 0; i < 25; ++i) diagram.addNode("n" + std::to_string(i), "", NodeKind::plain, "g" + std::to_string(i));
    EXPECT_EQ(diagram.nodes.size(), 24u);
    EXPECT_EQ(diagram.droppedParts, 1);
    EXPECT_EQ(diagram.nodes[5].group, "g5");
    EXPECT_EQ(diagram.nodes[6].group, std::nullopt); // the seventh group name
    EXPECT_TRUE(diagram.addNode("x", "", NodeKind::plain, "g6") == false); // 25th node
    // The pairs are distinct, their ends exist and self edges are skipped, so a refusal here can
    // only come from the edge limit. Only accepted edges raise the counter.
    int added = 0;
    for (int a = 0; a < 24 && added < 45; ++a)
        for (int b = 0; b < 24 && added < 45; ++b)
            if (a != b) added += diagram.addEdge("n" + std::to_string(a), "n" + std::to_string(b), std::nullopt) ? 1 : 0;
    EXPECT_EQ(diagram.edges.size(), ScreenDiagramSpec::maximumEdges);
}

// Case is ignored and a direction word may sit inside another, so "bright" reads as right; no hint
// means down.
TEST(ScreenDiagramSpecTest, HintsGiveDirectionKindAndGroup) {
    EXPECT_EQ(ScreenDiagramSpec::hintedDirection("Left to right"), ScreenDiagramSpec::Direction::right);
    EXPECT_EQ(ScreenDiagramSpec::hintedDirection("flow LR"), ScreenDiagramSpec::Direction::right);
    EXPECT_EQ(ScreenDiagramSpec::hintedDirection("bright"), ScreenDiagramSpec::Direction::right);
    EXPECT_EQ(ScreenDiagramSpec::hintedDirection("top down"), ScreenDiagramSpec::Direction::down);
    EXPECT_EQ(ScreenDiagramSpec::hintedDirection(std::nullopt), ScreenDiagramSpec::Direction::down);
    using Pair = std::pair<NodeKind, std::optional<std::string>>;
    // The part before the comma names the kind and the part after it the group. An unknown word
    // such as "gizmo" gives a plain node and does not become a group, and nothing after the comma
    // means no group.
    EXPECT_EQ(ScreenDiagramSpec::kindAndGroup("db, Backend"), (Pair{NodeKind::database, "Backend"}));
    EXPECT_EQ(ScreenDiagramSpec::kindAndGroup("Service"), (Pair{NodeKind::service, std::nullopt}));
    EXPECT_EQ(ScreenDiagramSpec::kindAndGroup("gizmo"), (Pair{NodeKind::plain, std::nullopt}));
    EXPECT_EQ(ScreenDiagramSpec::kindAndGroup("cdn,"), (Pair{NodeKind::external, std::nullopt}));
    EXPECT_EQ(ScreenDiagramSpec::kindAndGroup(std::nullopt), (Pair{NodeKind::plain, std::nullopt}));
    // Pins the size of the table, so adding or removing a synonym has to change this number too.
    EXPECT_EQ(ScreenDiagramSpec::kindSynonyms().size(), 20u);
}

// Quotes and outer spaces go first, and a label with nothing left becomes nullopt rather than an
// empty string. Inner line breaks and runs of spaces shrink to one space.
TEST(ScreenDiagramSpecTest, LabelsAreCleanedAndCut) {
    EXPECT_EQ(ScreenDiagramSpec::clip("  \"  \u201C ", 48), std::nullopt);
    EXPECT_EQ(ScreenDiagramSpec::clip("a\n  b", 24), "a b");
    // 30 characters of words: cut at a space within the first 23, then "…".
    EXPECT_EQ(ScreenDiagramSpec::clip("alpha beta gamma delta epsilo", 24), "alpha beta gamma delta\u2026");
    // The first 19 characters end inside "delta", so the cut falls back to the space after
    // "gamma": 16 characters and the ellipsis.
    EXPECT_EQ(ScreenDiagramSpec::clip("alpha beta gamma delta epsilo", 20), "alpha beta gamma\u2026");
    // Keys drop spaces and hyphens, keep digits and lower-case accented letters as well.
    EXPECT_EQ(ScreenDiagramSpec::key("\u00C9cole-Normale 2"), "\u00e9colenormale2");
}

// A region that is too narrow is dropped without losing the title. The corners may come in either
// order: 100,300 to 10,10 gives origin 10,10 and size 90 x 290.
TEST(ScreenDiagramSpecTest, DiagramTagsCreateReplaceOrLeaveTheSpec) {
    const ScreenDiagramSpec located = diagramOf("[[diagram@10,10>49,210:Flow]][[node:a]]");
    EXPECT_EQ(located.region, std::nullopt); // 39 wide
    EXPECT_EQ(located.title, "Flow");
    const ScreenDiagramSpec region = diagramOf("[[diagram@100,300>10,10:Flow]][[node:a]]");
    EXPECT_EQ(region.region, (ScreenRect{10, 10, 90, 290}));
    EXPECT_EQ(diagramOf("[[diagram@10,10>100,100]]"), ScreenDiagramSpec{});
    // Once the diagram has a node, a later diagram tag no longer changes it.
    const ScreenDiagramSpec kept = diagramOf("[[diagram:First]][[node:a]][[diagram:Second]]");
    EXPECT_EQ(kept.title, "First");
    // A name of punctuation alone leaves no node to protect the diagram, so the second tag takes
    // over with a dropped count of 0.
    const ScreenDiagramSpec replaced = diagramOf("[[node:!!]][[diagram:Second]]");
    EXPECT_EQ(replaced.title, "Second");
    EXPECT_EQ(replaced.droppedParts, 0);
    for (const auto kind : {NodeKind::plain, NodeKind::client, NodeKind::user})
        EXPECT_EQ(screenDiagramNodeKindFromRaw(rawValue(kind)), kind);
}

} // namespace
} // namespace nimbra::screendiagramspectest

/*
 * Turns a graph of labelled nodes and edges into boxes, curves and a timed pen route, using
 * layered graph drawing. The Natural constructor does the geometry once at scale 1, and placed()
 * then moves, scales and times the result without changing it. The geometry is worked out in
 * (layer axis, flow axis) coordinates, so one algorithm serves both directions, and is swapped to
 * x and y as boxes and paths are stored. make() lays the diagram out in both directions and keeps
 * the better scored placement, while laidOut() and naturalSize() use the description's own
 * direction. The node and edge vectors stay in description order throughout; ranks and drawing
 * order are kept as separate index lists.
 */
#include "adapters/guidance/ScreenDiagramLayout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>

#include "adapters/guidance/ScreenDiagramPlacement.hpp"
#include "adapters/guidance/ScreenDrawingGeometry.hpp"

namespace nimbra {

namespace {

using Description = ScreenDiagramSpec;
using Layout = ScreenDiagramLayout;
using Path = std::vector<ScreenPoint>;

// The box width is the widest label plus nodeLabelPadding, rounded and then held between these two
// limits. A widest label of 60 gives 90 and is raised to 108, while one of 100 gives 130.
constexpr double minimumNodeWidth = 108;
constexpr double maximumNodeWidth = 230;
constexpr double nodeLabelPadding = 30;
constexpr double nodeHeightWithCaption = 50;
constexpr double nodeHeight = 42;
// Room a long edge reserves across each layer it passes through, so that nodes are pushed aside
// for it.
constexpr double dummyBreadth = 14;
constexpr int orderingSweeps = 8;
constexpr int refinementSweeps = 6;
// Small enough to act mainly as a tie-break: slots whose neighbours have equal mean ranks keep
// their former order.
constexpr double ownRankWeight = 0.001;
constexpr double groupSeparation = 16;
constexpr double portStep = 22;
// Upper limit for the spread of ports, as a share of the box side, which keeps them away from the
// rounded corners. With a side of 108, four ports spread over 66 points, while five are squeezed
// from 88 to 66.96.
constexpr double portShare = 0.62;
constexpr int bendSamples = 14;
constexpr double endGap = 2;
constexpr double nodeClearance = 3;
constexpr double labelPadding = 12;
constexpr double labelHeight = 17;
constexpr double labelClearance = 2;
// Places along the path, tried in this order: the middle first, then further out on alternating
// sides.
constexpr std::array<double, 5> labelFractions{0.5, 0.38, 0.62, 0.28, 0.72};
constexpr double groupSide = 12;
// Room above a group's topmost node; the other three sides get groupSide.
constexpr double groupBand = 24;
constexpr double titleHeight = 20;
constexpr double titleTopMargin = 48;

// The diagram at scale 1 with its top-left corner at (0, 0). The constructor fills every field,
// and placed() only reads them, so one Natural can be placed more than once.
struct Natural {
    Description description;
    ScreenSize size;
    std::vector<Layout::PlacedNode> nodes;
    std::vector<Layout::PlacedEdge> edges;
    std::vector<Layout::PlacedGroup> groups;
    std::optional<std::string> title;
    std::optional<ScreenRect> titleRect;
    // Node indices in the order they are drawn. It refers into nodes, which itself stays in
    // description order.
    std::vector<int> order;

    Natural(const Description& description, const ScreenTextMeasure& measure);
    Layout placed(ScreenPoint origin, double scale) const;
};

// One place in a layer: a node, or a dummy without a node where a long edge passes. position is
// the centre along the layer axis and size the extent on that axis.
struct Slot {
    std::optional<int> node;
    double position = 0;
    double size = 0;
    std::optional<std::string> group;
};

// Names a slot by its insertion index within a layer, not by its rank. Reordering a layer changes
// only ranks, so stored addresses stay valid.
struct Address {
    int layer = 0;
    int index = 0;
    bool operator==(const Address&) const = default;
};

// An edge turned so that it points with the flow. back records that upper and lower are swapped
// against the description, which the path step needs in order to restore the direction.
struct Oriented {
    int upper = 0;
    int lower = 0;
    int edge = 0;
    bool back = false;
};

// Needs at least one value, since an empty list would divide zero by zero. The callers check for
// missing neighbours first, and a group's key list holds at least the slot being looked up.
double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// A cubic Bézier between two points whose control points share the flow
// coordinate's midpoint, in (layer axis, flow axis) coordinates.
void bend(Path& path, ScreenPoint p1) {
    // The curve continues from the last point, so the path must not be empty.
    const ScreenPoint p0 = path.back();
    // Ends less than one point apart across the flow are joined by a straight segment instead of
    // sampled points.
    if (std::abs(p1.x - p0.x) < 1) {
        path.push_back(p1);
        return;
    }
    const double mid = (p0.y + p1.y) / 2;
    const ScreenPoint c0{p0.x, mid}, c1{p1.x, mid};
    // Starts at 1 because p0 is already in the path; k = 14 gives t = 1 and lands on p1. From (0,
    // 0) to (40, 70) the controls lie at height 35, and k = 7 gives (20, 35).
    for (int k = 1; k <= bendSamples; ++k) {
        const double t = static_cast<double>(k) / bendSamples, u = 1 - t;
        const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        path.push_back({a * p0.x + b * c0.x + c * c1.x + d * p1.x, a * p0.y + b * c0.y + c * c1.y + d * p1.y});
    }
}

// Needs at least one node, because the layer count dereferences a maximum over all nodes; the
// callers return early otherwise. Edge ends are used directly as node indices, so they must lie in
// 0 to n - 1. The steps build on each other: layers, slots, ranks, positions, boxes, paths,
// labels, groups, bounds.
Natural::Natural(const Description& diagram, const ScreenTextMeasure& measure) : description(diagram) {
    const bool down = description.direction == Description::Direction::down;
    const int n = static_cast<int>(description.nodes.size());
    const int edgeCount = static_cast<int>(description.edges.size());

    // One box for every node.
    double widest = 0;
    bool captioned = false;
    for (const Description::Node& node : description.nodes) {
        widest = std::max(widest, measure(node.label, Layout::labelFontSize, true));
        // A single captioned node makes all boxes taller, since they share one size.
        captioned = captioned || ScreenDiagramRenderer::caption(node.kind).has_value();
    }
    const double width = std::clamp(std::round(widest + nodeLabelPadding), minimumNodeWidth, maximumNodeWidth);
    const double height = captioned ? nodeHeightWithCaption : nodeHeight;
    // Breadth runs across a layer and depth along the flow. Boxes keep their width and height in
    // both directions; only the axis each one counts for changes.
    const double breadth = down ? width : height;
    const double depth = down ? height : width;

    // Spacing.
    const bool labelled =
        std::any_of(description.edges.begin(), description.edges.end(), [](const Description::Edge& e) { return e.label.has_value(); });
    // One labelled edge widens the gap between all layers, which leaves room for label boxes
    // between the nodes.
    const double layerGap = labelled ? (down ? 70 : 96) : (down ? 54 : 66);
    const double slotGap = down ? 26 : 20;

    // Cycles broken by a depth-first search in index order.
    std::vector<std::vector<int>> outgoing(static_cast<std::size_t>(n));
    for (int e = 0; e < edgeCount; ++e) outgoing[static_cast<std::size_t>(description.edges[static_cast<std::size_t>(e)].from)].push_back(e);
    enum class Mark { unvisited, inProgress, finished };
    std::vector<Mark> marks(static_cast<std::size_t>(n), Mark::unvisited);
    std::vector<bool> back(static_cast<std::size_t>(edgeCount), false);
    // Depth-first search that flags the edges closing a cycle. With A→B→C→A, A is still in
    // progress when C is visited, so C→A is flagged. An edge to a finished node closes no cycle
    // and stays as it is. The recursion can go as deep as the number of nodes.
    std::function<void(int)> visit = [&](int v) {
        marks[static_cast<std::size_t>(v)] = Mark::inProgress;
        for (int e : outgoing[static_cast<std::size_t>(v)]) {
            const int to = description.edges[static_cast<std::size_t>(e)].to;
            const Mark m = marks[static_cast<std::size_t>(to)];
            if (m == Mark::unvisited) visit(to);
            else if (m == Mark::inProgress) back[static_cast<std::size_t>(e)] = true;
        }
        marks[static_cast<std::size_t>(v)] = Mark::finished;
    };
    for (int v = 0; v < n; ++v)
        if (marks[static_cast<std::size_t>(v)] == Mark::unvisited) visit(v);
    // Holds one entry per edge in index order, so a position in this list is also the edge's index
    // in the description.
    std::vector<Oriented> oriented;
    for (int e = 0; e < edgeCount; ++e) {
        const Description::Edge& edge = description.edges[static_cast<std::size_t>(e)];
        const bool b = back[static_cast<std::size_t>(e)];
        oriented.push_back({b ? edge.to : edge.from, b ? edge.from : edge.to, e, b});
    }

    // Longest-path layers.
    std::vector<int> layer(static_cast<std::size_t>(n), 0);
    // Each pass moves every lower end at least one layer past its upper end. A longest path has at
    // most n - 1 edges, so n passes settle an acyclic graph; this is why cycles are broken first.
    // With A→B, B→C and A→C, node C ends in layer 2 and A→C skips layer 1.
    for (int pass = 0; pass < n; ++pass)
        for (const Oriented& o : oriented)
            layer[static_cast<std::size_t>(o.lower)] =
                std::max(layer[static_cast<std::size_t>(o.lower)], layer[static_cast<std::size_t>(o.upper)] + 1);
    const int L = *std::max_element(layer.begin(), layer.end()) + 1;

    // Slots, with dummies carrying long edges through the layers between.
    std::vector<std::vector<Slot>> slots(static_cast<std::size_t>(L));
    std::vector<Address> nodeSlot(static_cast<std::size_t>(n));
    // Slots of real nodes are added before any dummy, and nodeSlot remembers where each node went.
    for (int v = 0; v < n; ++v) {
        auto& list = slots[static_cast<std::size_t>(layer[static_cast<std::size_t>(v)])];
        nodeSlot[static_cast<std::size_t>(v)] = {layer[static_cast<std::size_t>(v)], static_cast<int>(list.size())};
        list.push_back({v, 0, breadth, description.nodes[static_cast<std::size_t>(v)].group});
    }
    std::vector<std::vector<Address>> dummies(oriented.size());
    std::vector<std::vector<Address>> chains(oriented.size());
    for (std::size_t k = 0; k < oriented.size(); ++k) {
        const int top = layer[static_cast<std::size_t>(oriented[k].upper)];
        const int bottom = layer[static_cast<std::size_t>(oriented[k].lower)];
        // An edge from layer 0 to layer 3 gets dummies in layers 1 and 2; one between adjacent
        // layers gets none.
        for (int l = top + 1; l < bottom; ++l) {
            auto& list = slots[static_cast<std::size_t>(l)];
            dummies[k].push_back({l, static_cast<int>(list.size())});
            list.push_back({std::nullopt, 0, dummyBreadth, std::nullopt});
        }
        // The chain runs from upper to lower with each step crossing exactly one layer, so the
        // neighbour lists below need to know only adjacent layers.
        chains[k].push_back(nodeSlot[static_cast<std::size_t>(oriented[k].upper)]);
        chains[k].insert(chains[k].end(), dummies[k].begin(), dummies[k].end());
        chains[k].push_back(nodeSlot[static_cast<std::size_t>(oriented[k].lower)]);
    }
    // Segment neighbours of every slot, in the layer above and below.
    std::vector<std::vector<std::vector<Address>>> above(static_cast<std::size_t>(L)), below(static_cast<std::size_t>(L));
    for (int l = 0; l < L; ++l) {
        above[static_cast<std::size_t>(l)].resize(slots[static_cast<std::size_t>(l)].size());
        below[static_cast<std::size_t>(l)].resize(slots[static_cast<std::size_t>(l)].size());
    }
    for (const auto& chain : chains) {
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
            const Address a = chain[i], b = chain[i + 1];
            below[static_cast<std::size_t>(a.layer)][static_cast<std::size_t>(a.index)].push_back(b);
            above[static_cast<std::size_t>(b.layer)][static_cast<std::size_t>(b.index)].push_back(a);
        }
    }
    // Returns a reference into slots, so positions read through it are the current ones, including
    // those already changed in the same sweep.
    auto slotAt = [&](Address a) -> Slot& { return slots[static_cast<std::size_t>(a.layer)][static_cast<std::size_t>(a.index)]; };

    // Crossing reduction: barycentres of the neighbouring layer's ranks,
    // groups kept together.
    std::vector<std::vector<int>> rank(static_cast<std::size_t>(L));
    for (int l = 0; l < L; ++l) {
        rank[static_cast<std::size_t>(l)].resize(slots[static_cast<std::size_t>(l)].size());
        std::iota(rank[static_cast<std::size_t>(l)].begin(), rank[static_cast<std::size_t>(l)].end(), 0);
    }
    auto rankOf = [&](Address a) { return rank[static_cast<std::size_t>(a.layer)][static_cast<std::size_t>(a.index)]; };
    if (L > 1) {
        for (int sweep = 0; sweep < orderingSweeps; ++sweep) {
            // Even sweeps go down and order each layer by the one above; odd sweeps go up and use
            // the one below. The layer a sweep starts from is left alone, as it has no neighbours
            // on that side.
            const bool downward = sweep % 2 == 0;
            for (int step = 0; step < L - 1; ++step) {
                const int l = downward ? step + 1 : L - 2 - step;
                const auto& neighbours = downward ? above[static_cast<std::size_t>(l)] : below[static_cast<std::size_t>(l)];
                const auto& list = slots[static_cast<std::size_t>(l)];
                auto& ranks = rank[static_cast<std::size_t>(l)];
                const std::size_t m = list.size();
                std::vector<double> key(m);
                for (std::size_t s = 0; s < m; ++s) {
                    // Without neighbours on this side, a slot uses its own rank as its key and so
                    // tends to stay where it is.
                    if (neighbours[s].empty()) {
                        key[s] = ranks[s];
                    } else {
                        std::vector<double> r;
                        for (const Address a : neighbours[s]) r.push_back(rankOf(a));
                        key[s] = mean(r) + ranks[s] * ownRankWeight;
                    }
                }
                // Members of a group share the mean of their keys as the primary key, which brings
                // them side by side. With member keys 0 and 4 the group sorts at 2, so a loose
                // slot with key 1 goes before both instead of between them.
                std::map<std::string, std::vector<double>> groupKeys;
                for (std::size_t s = 0; s < m; ++s)
                    if (list[s].group) groupKeys[*list[s].group].push_back(key[s]);
                std::vector<double> primary(m);
                for (std::size_t s = 0; s < m; ++s) primary[s] = list[s].group ? mean(groupKeys[*list[s].group]) : key[s];
                std::vector<std::size_t> sorted(m);
                std::iota(sorted.begin(), sorted.end(), 0);
                std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
                    if (primary[a] != primary[b]) return primary[a] < primary[b];
                    return key[a] < key[b];
                });
                // sorted lists slots by rank, while ranks holds the rank of each slot, so this
                // stores the inverse.
                for (std::size_t r = 0; r < m; ++r) ranks[sorted[r]] = static_cast<int>(r);
            }
        }
    }
    // Inverts the ranks into slot indices from first to last: ranks {2, 0, 1} give {1, 2, 0}.
    auto inRankOrder = [&](int l) {
        std::vector<int> byRank(slots[static_cast<std::size_t>(l)].size());
        for (std::size_t s = 0; s < byRank.size(); ++s)
            byRank[static_cast<std::size_t>(rank[static_cast<std::size_t>(l)][s])] = static_cast<int>(s);
        return byRank;
    };

    // First positions, each layer centred on 0.
    for (int l = 0; l < L; ++l) {
        auto& list = slots[static_cast<std::size_t>(l)];
        double cursor = 0;
        for (int s : inRankOrder(l)) {
            list[static_cast<std::size_t>(s)].position = cursor + list[static_cast<std::size_t>(s)].size / 2;
            cursor += list[static_cast<std::size_t>(s)].size + slotGap;
        }
        // The cursor ends one gap too far, so that gap is taken off before halving. Two slots of
        // 108 with a gap of 26 get centres 54 and 188 and a total of 242, which become -67 and 67.
        for (Slot& slot : list) slot.position -= (cursor - slotGap) / 2;
    }

    // Refinement: towards the neighbours' mean, pushed apart, recentred.
    auto gap = [&](const Slot& a, const Slot& b) {
        return slotGap + (a.size + b.size) / 2 + (a.group != b.group ? groupSeparation : 0);
    };
    for (int sweep = 0; sweep < refinementSweeps; ++sweep) {
        for (int step = 0; step < L; ++step) {
            // The direction alternates, so that positions settled at either end can spread through
            // the other layers.
            const int l = sweep % 2 == 0 ? step : L - 1 - step;
            auto& list = slots[static_cast<std::size_t>(l)];
            const std::vector<int> order = inRankOrder(l);
            std::vector<double> desired(order.size()), pushed(order.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                const auto s = static_cast<std::size_t>(order[i]);
                std::vector<double> joined;
                for (const Address a : above[static_cast<std::size_t>(l)][s]) joined.push_back(slotAt(a).position);
                for (const Address a : below[static_cast<std::size_t>(l)][s]) joined.push_back(slotAt(a).position);
                // Both sides count here, unlike in the ordering sweeps. A slot without any
                // neighbour wants to stay put.
                desired[i] = joined.empty() ? list[s].position : mean(joined);
                // Slots are pushed only towards larger positions, in rank order, so the order
                // found above is kept and no two overlap.
                pushed[i] = i == 0 ? desired[0]
                                   : std::max(desired[i], pushed[i - 1] + gap(list[static_cast<std::size_t>(order[i - 1])], list[s]));
            }
            // Pushing moves a layer to one side; the mean displacement is added back to undo that.
            // If two slots both want 0 and need a gap of 134, they are pushed to 0 and 134, and a
            // shift of -67 puts them at -67 and 67.
            double shift = 0;
            for (std::size_t i = 0; i < order.size(); ++i) shift += desired[i] - pushed[i];
            shift /= static_cast<double>(order.size());
            for (std::size_t i = 0; i < order.size(); ++i) list[static_cast<std::size_t>(order[i])].position = pushed[i] + shift;
        }
    }

    // Node boxes.
    double left = std::numeric_limits<double>::infinity();
    for (const auto& list : slots)
        for (const Slot& slot : list) left = std::min(left, slot.position - slot.size / 2);
    // Each layer starts one depth and one gap after the last. With boxes 42 high, flowing down
    // without labels or captions, layer 2 starts at (42 + 54) * 2 = 192.
    auto flowStart = [&](int l) { return (depth + layerGap) * l; };
    // (layer axis, flow axis) → (x, y).
    auto xy = [down](ScreenPoint p) { return down ? p : ScreenPoint{p.y, p.x}; };
    for (int v = 0; v < n; ++v) {
        const Address a = nodeSlot[static_cast<std::size_t>(v)];
        const double across = slotAt(a).position - left - breadth / 2;
        const ScreenPoint corner = xy({across, flowStart(a.layer)});
        // Appended in description order, so nodes[v] matches description.nodes[v]. The group step
        // and the stroke indices depend on that.
        nodes.push_back({description.nodes[static_cast<std::size_t>(v)].label, description.nodes[static_cast<std::size_t>(v)].kind,
                         ScreenRect{corner.x, corner.y, width, height}});
    }

    // Ports, spread along the node's side in the order the edges go.
    std::vector<std::vector<std::size_t>> leaving(static_cast<std::size_t>(n)), entering(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < oriented.size(); ++k) {
        leaving[static_cast<std::size_t>(oriented[k].upper)].push_back(k);
        entering[static_cast<std::size_t>(oriented[k].lower)].push_back(k);
    }
    // Centre of the slot an edge reaches first after its upper node: the first dummy, or the lower
    // node itself if there is none. Sorting ports by it keeps edges from crossing right at the
    // box.
    auto firstHop = [&](std::size_t k) {
        return slotAt(dummies[k].empty() ? nodeSlot[static_cast<std::size_t>(oriented[k].lower)] : dummies[k].front()).position;
    };
    auto lastHop = [&](std::size_t k) {
        return slotAt(dummies[k].empty() ? nodeSlot[static_cast<std::size_t>(oriented[k].upper)] : dummies[k].back()).position;
    };
    for (int v = 0; v < n; ++v) {
        auto& out = leaving[static_cast<std::size_t>(v)];
        std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return firstHop(a) < firstHop(b); });
        auto& in = entering[static_cast<std::size_t>(v)];
        std::stable_sort(in.begin(), in.end(), [&](std::size_t a, std::size_t b) { return lastHop(a) < lastHop(b); });
    }
    // Offset of edge k from the box centre; k must be in the list, which must already be sorted.
    // Three edges on a side of 108 get -22, 0 and 22, and a single edge leaves from the centre.
    auto port = [breadth](const std::vector<std::size_t>& list, std::size_t k) {
        if (list.size() < 2) return 0.0;
        const double c = static_cast<double>(list.size());
        const double spread = std::min(portStep * (c - 1), portShare * breadth);
        const auto i = static_cast<double>(std::find(list.begin(), list.end(), k) - list.begin());
        return spread * i / (c - 1) - spread / 2;
    };

    // Edge paths, from the far side of the upper box to 2 points before
    // the lower one, straight through the layers a long edge crosses.
    edges.resize(static_cast<std::size_t>(edgeCount));
    for (std::size_t k = 0; k < oriented.size(); ++k) {
        const Oriented& o = oriented[k];
        const Address u = nodeSlot[static_cast<std::size_t>(o.upper)], v = nodeSlot[static_cast<std::size_t>(o.lower)];
        Path path{{slotAt(u).position + port(leaving[static_cast<std::size_t>(o.upper)], k) - left, flowStart(u.layer) + depth}};
        for (const Address d : dummies[k]) {
            const double across = slotAt(d).position - left;
            // Curves to the start of the crossed layer and then goes straight through its depth.
            // The line stays in the room reserved by the dummy while it is level with the boxes.
            bend(path, {across, flowStart(d.layer)});
            path.push_back({across, flowStart(d.layer) + depth});
        }
        bend(path, {slotAt(v).position + port(entering[static_cast<std::size_t>(o.lower)], k) - left, flowStart(v.layer) - endGap});
        for (ScreenPoint& p : path) p = xy(p);
        // Undoes the turning from the cycle step, so the path runs from the described `from` to
        // `to`, which is also the way it is drawn.
        if (o.back) std::reverse(path.begin(), path.end());
        const Description::Edge& edge = description.edges[static_cast<std::size_t>(o.edge)];
        edges[static_cast<std::size_t>(o.edge)] = {std::move(path), edge.label, std::nullopt, edge.from, edge.to};
    }

    // Edge labels where they cover no node and no earlier label.
    std::vector<ScreenRect> occupied;
    for (const auto& node : nodes) occupied.push_back(node.rect.outsetBy(nodeClearance, nodeClearance));
    for (auto& edge : edges) {
        if (!edge.label) continue;
        const double w = measure(*edge.label, Layout::edgeLabelFontSize, false) + labelPadding;
        for (double f : labelFractions) {
            const ScreenPoint p = ScreenDrawingGeometry::point(edge.path, f);
            const ScreenRect candidate{p.x - w / 2, p.y - labelHeight / 2, w, labelHeight};
            // If all five places are taken, labelRect stays empty, but the label text is kept on
            // the edge.
            if (std::any_of(occupied.begin(), occupied.end(), [&](const ScreenRect& r) { return r.intersects(candidate); }))
                continue;
            edge.labelRect = candidate;
            occupied.push_back(candidate.outsetBy(labelClearance, labelClearance));
            break;
        }
    }

    // Group boxes that cover no other node and no earlier group.
    std::vector<std::string> names;
    for (const Description::Node& node : description.nodes)
        if (node.group && std::find(names.begin(), names.end(), *node.group) == names.end()) names.push_back(*node.group);
    for (const std::string& name : names) {
        ScreenRect box = ScreenRect::null();
        for (int v = 0; v < n; ++v)
            if (description.nodes[static_cast<std::size_t>(v)].group == name) box = box.united(nodes[static_cast<std::size_t>(v)].rect);
        // Members covering (50, 100) with a size of 108 by 42 give a box at (38, 76) with a size
        // of 132 by 78.
        const ScreenRect rect{box.minX() - groupSide, box.minY() - groupBand, box.width + 2 * groupSide,
                              box.height + groupBand + groupSide};
        bool blocked = false;
        // A blocked group is left without a box; its nodes keep their places.
        for (int v = 0; v < n && !blocked; ++v)
            blocked = description.nodes[static_cast<std::size_t>(v)].group != name && nodes[static_cast<std::size_t>(v)].rect.intersects(rect);
        for (const auto& group : groups) blocked = blocked || group.rect.intersects(rect);
        if (!blocked) groups.push_back({name, rect});
    }

    // Bounds, title, margins and size.
    ScreenRect bounds = ScreenRect::null();
    for (const auto& node : nodes) bounds = bounds.united(node.rect);
    for (const auto& edge : edges) {
        // Curves and ports can reach beyond the node boxes, so each path point enters the bounds
        // as a rectangle without extent.
        for (const ScreenPoint p : edge.path) bounds = bounds.united({p.x, p.y, 0, 0});
        if (edge.labelRect) bounds = bounds.united(*edge.labelRect);
    }
    for (const auto& group : groups) bounds = bounds.united(group.rect);
    double top = Layout::padding;
    double titleWidth = 0;
    title = description.title;
    if (title) {
        titleWidth = measure(*title, Layout::titleFontSize, true);
        titleRect = ScreenRect{0, Layout::padding, titleWidth, titleHeight};
        // A title wider than the diagram widens the bounds to the right only, so the shift
        // computed from minX is not affected.
        bounds.width = std::max(bounds.width, titleWidth);
        top = titleTopMargin;
    }
    // Moves the content so that its left edge lies at the padding and its top edge below the
    // title, if there is one. titleRect is left out of the shift because its y is already final
    // and its x is set once the width is known.
    const double dx = Layout::padding - bounds.minX(), dy = top - bounds.minY();
    for (auto& node : nodes) node.rect = node.rect.offsetBy(dx, dy);
    for (auto& edge : edges) {
        for (ScreenPoint& p : edge.path) p = {p.x + dx, p.y + dy};
        if (edge.labelRect) edge.labelRect = edge.labelRect->offsetBy(dx, dy);
    }
    for (auto& group : groups) group.rect = group.rect.offsetBy(dx, dy);
    // With a title, content of 300 by 200 gives 336 wide and 48 + 200 + 18 = 266 high.
    size = {std::ceil(bounds.width + 2 * Layout::padding), std::ceil(top + bounds.height + Layout::padding)};
    if (titleRect) titleRect->x = (size.width - titleWidth) / 2;

    // Drawing order: layer by layer, across each layer.
    order.resize(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    auto across = [&](int v) { return down ? nodes[static_cast<std::size_t>(v)].rect.minX() : nodes[static_cast<std::size_t>(v)].rect.minY(); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (layer[static_cast<std::size_t>(a)] != layer[static_cast<std::size_t>(b)])
            return layer[static_cast<std::size_t>(a)] < layer[static_cast<std::size_t>(b)];
        return across(a) < across(b);
    });
}

// Maps each natural point p to origin + s * p. Boxes, labels and paths are scaled first, because
// the strokes are then built from the scaled copies and their lengths are in screen points.
Layout Natural::placed(ScreenPoint origin, double s) const {
    auto point = [&](ScreenPoint p) { return ScreenPoint{origin.x + s * p.x, origin.y + s * p.y}; };
    auto rect = [&](const ScreenRect& r) {
        return ScreenRect{origin.x + s * r.minX(), origin.y + s * r.minY(), s * r.width, s * r.height};
    };
    // The natural layout, moved to the origin and scaled.
    Layout layout;
    layout.frame = {origin.x, origin.y, s * size.width, s * size.height};
    layout.scale = s;
    layout.title = title;
    if (titleRect) layout.titleRect = rect(*titleRect);
    for (const auto& node : nodes) layout.nodes.push_back({node.label, node.kind, rect(node.rect)});
    for (const auto& edge : edges) {
        Layout::PlacedEdge placed{{}, edge.label, std::nullopt, edge.from, edge.to};
        for (const ScreenPoint p : edge.path) placed.path.push_back(point(p));
        if (edge.labelRect) placed.labelRect = rect(*edge.labelRect);
        layout.edges.push_back(std::move(placed));
    }
    for (const auto& group : groups) layout.groups.push_back({group.label, rect(group.rect)});
    layout.description = description;

    // Nodes in drawing order, then edges by their source's place in it.
    std::vector<std::pair<Layout::StrokeKind, Path>> strokes;
    for (int v : order)
        strokes.push_back({Layout::StrokeKind::node(v),
                           ScreenDiagramRenderer::outline(layout.nodes[static_cast<std::size_t>(v)].rect, Layout::cornerRadius * s)});
    // The inverse of order: place[v] tells when node v is drawn. Edges are sorted by their
    // described source, and those sharing a source keep their index order.
    std::vector<int> place(nodes.size());
    for (std::size_t i = 0; i < order.size(); ++i) place[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
    std::vector<int> edgeOrder(edges.size());
    std::iota(edgeOrder.begin(), edgeOrder.end(), 0);
    std::stable_sort(edgeOrder.begin(), edgeOrder.end(), [&](int a, int b) {
        return place[static_cast<std::size_t>(edges[static_cast<std::size_t>(a)].from)] <
               place[static_cast<std::size_t>(edges[static_cast<std::size_t>(b)].from)];
    });
    for (int e : edgeOrder) strokes.push_back({Layout::StrokeKind::edge(e), layout.edges[static_cast<std::size_t>(e)].path});

    // Timing along one pen route, the jumps between strokes included.
    double length = 0;
    std::vector<Layout::Stroke> timed;
    for (const auto& [kind, points] : strokes) {
        // A path without points gets no stroke; edgeFraction() then reports it as fully drawn.
        if (points.empty()) continue;
        // The jump from the last point is added before start is taken, so it belongs to no stroke
        // and shows up as a pause.
        if (!layout.route.empty()) length += std::hypot(points.front().x - layout.route.back().x, points.front().y - layout.route.back().y);
        const double start = length;
        layout.route.insert(layout.route.end(), points.begin(), points.end());
        length += ScreenDrawingGeometry::length(points);
        timed.push_back({kind, start, length});
    }
    // The lower limit of 1 avoids dividing by zero when nothing has any length. Strokes of 300 and
    // 150 with a jump of 50 between them total 500 and become 0 to 0.6 and 0.7 to 1.
    const double total = std::max(length, 1.0);
    for (auto& stroke : timed) layout.strokes.push_back({stroke.kind, stroke.start / total, stroke.end / total});
    return layout;
}

// Changes a copy, so the caller's description keeps its direction while the finished layout
// reports the one used.
Description directed(const Description& description, Description::Direction direction) {
    Description out = description;
    out.direction = direction;
    return out;
}

} // namespace

// Five nodes and four edges take 1 + 1.4 + 0.32 = 2.72 seconds. Twenty nodes and ten edges would
// take 6.2 and are cut to 6.
double ScreenDiagramLayout::drawDuration() const noexcept {
    return std::min(0.2 * static_cast<double>(nodes.size()) + 1.4 + 0.08 * static_cast<double>(edges.size()),
                    maximumDrawSeconds);
}

ScreenPoint ScreenDiagramLayout::restPoint() const noexcept { return {frame.maxX() + 8, frame.maxY() - 14}; }

std::optional<ScreenDiagramLayout> ScreenDiagramLayout::make(const ScreenDiagramSpec& description, const ScreenRect& bounds,
                                                             const std::vector<ScreenRect>& obstacles,
                                                             const std::optional<ScreenRect>& hint,
                                                             const std::vector<ScreenRect>& text,
                                                             const ScreenTextMeasure& measure) {
    // Nothing to draw, or no room to draw it in.
    if (description.nodes.empty() || bounds.isNull() || bounds.width <= minimumBoundsSide ||
        bounds.height <= minimumBoundsSide)
        return std::nullopt;
    // Obstacles in the bounds, with a margin around each.
    std::vector<ScreenRect> blockers;
    // Obstacles are grown before the test, so one just outside the bounds still counts when its
    // margin reaches in.
    for (const ScreenRect& obstacle : obstacles) {
        const ScreenRect grown = obstacle.outsetBy(obstacleMargin, obstacleMargin);
        if (grown.intersects(bounds)) blockers.push_back(grown);
    }
    // Own direction first; the other wins only by a strictly higher score.
    const Description::Direction other = description.direction == Description::Direction::down ? Description::Direction::right : Description::Direction::down;
    std::optional<Natural> chosen;
    std::optional<ScreenDiagramPlacement::Choice> best;
    for (const Description::Direction direction : {description.direction, other}) {
        Natural natural(directed(description, direction), measure);
        // Each direction has its own natural size, so each is placed and scored separately. A
        // direction without any place is skipped, and only if both fail is there no result.
        auto choice = ScreenDiagramPlacement::place(natural.size, bounds, blockers, hint, text, minimumReadableScale);
        if (!choice) continue;
        // An own score of 1.0 counts as 1.15, so a score of 1.1 in the other direction does not
        // win.
        if (direction == description.direction) choice->score *= ownDirectionBonus;
        if (!best || choice->score > best->score) {
            // The choice and its Natural must be replaced together, since the origin and scale fit
            // only that layout's size.
            best = choice;
            chosen.emplace(std::move(natural));
        }
    }
    if (!best) return std::nullopt;
    return chosen->placed(best->origin, best->scale);
}

std::optional<ScreenDiagramLayout> ScreenDiagramLayout::laidOut(const ScreenDiagramSpec& description, ScreenPoint origin,
                                                                double scale, const ScreenTextMeasure& measure) {
    // No obstacles or bounds are considered here, so the result may reach beyond the screen.
    if (description.nodes.empty()) return std::nullopt;
    return Natural(description, measure).placed(origin, std::clamp(scale, minimumScale, maximumScale));
}

ScreenSize ScreenDiagramLayout::naturalSize(const ScreenDiagramSpec& description, const ScreenTextMeasure& measure) {
    if (description.nodes.empty()) return {};
    // Runs the whole layout and measures all the text, so it costs about as much as laying the
    // diagram out.
    return Natural(description, measure).size;
}

ScreenDiagramLayout ScreenDiagramLayout::offsetBy(double dx, double dy) const {
    // Copies everything first and then moves whatever holds coordinates. Stroke times are shares
    // of the route's length, which a move does not change. A new member with coordinates has to be
    // moved here too.
    ScreenDiagramLayout out = *this;
    out.frame = frame.offsetBy(dx, dy);
    if (titleRect) out.titleRect = titleRect->offsetBy(dx, dy);
    for (auto& node : out.nodes) node.rect = node.rect.offsetBy(dx, dy);
    for (auto& edge : out.edges) {
        for (ScreenPoint& p : edge.path) p = {p.x + dx, p.y + dy};
        if (edge.labelRect) edge.labelRect = edge.labelRect->offsetBy(dx, dy);
    }
    for (auto& group : out.groups) group.rect = group.rect.offsetBy(dx, dy);
    for (ScreenPoint& p : out.route) p = {p.x + dx, p.y + dy};
    return out;
}

double ScreenDiagramLayout::fraction(const Stroke& stroke, double t) noexcept {
    // A stroke from 0.2 to 0.6 is three quarters drawn at 0.5. One without length would divide by
    // zero, so it jumps from 0 to 1 on reaching its end.
    if (stroke.start < stroke.end) return std::clamp((t - stroke.start) / (stroke.end - stroke.start), 0.0, 1.0);
    return t >= stroke.end ? 1 : 0;
}

double ScreenDiagramLayout::nodeFraction(int index, double t) const noexcept {
    // strokes follows the drawing order and mixes nodes with edges, so a node index cannot be used
    // as a position in it and has to be searched for.
    for (const Stroke& stroke : strokes)
        if (stroke.kind == StrokeKind::node(index)) return fraction(stroke, t);
    return 1;
}

double ScreenDiagramLayout::edgeFraction(int index, double t) const noexcept {
    for (const Stroke& stroke : strokes)
        if (stroke.kind == StrokeKind::edge(index)) return fraction(stroke, t);
    return 1;
}

namespace ScreenDiagramRenderer {

std::vector<ScreenPoint> outline(const ScreenRect& rect, double radius) {
    // Held to half the shorter side so that opposite corners cannot overlap in a small box.
    const double r = std::min({rect.width / 2, rect.height / 2, radius});
    std::vector<ScreenPoint> out;
    out.reserve(25);
    auto arc = [&](double cx, double cy, double from) {
        // Five steps of 18 degrees make a quarter turn. The arc's starting point is already in the
        // list, so k begins at 1. With y pointing down, growing angles run clockwise on screen.
        for (int k = 1; k <= 5; ++k) {
            const double angle = from + k * std::numbers::pi / 10;
            out.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
        }
    };
    out.push_back({rect.minX() + r, rect.minY()});
    out.push_back({rect.maxX() - r, rect.minY()});
    arc(rect.maxX() - r, rect.minY() + r, -std::numbers::pi / 2);
    out.push_back({rect.maxX(), rect.maxY() - r});
    arc(rect.maxX() - r, rect.maxY() - r, 0);
    out.push_back({rect.minX() + r, rect.maxY()});
    arc(rect.minX() + r, rect.maxY() - r, std::numbers::pi / 2);
    out.push_back({rect.minX(), rect.minY() + r});
    // Ends at the point the outline began with, apart from rounding, which closes it. Two points
    // for the top edge, one for each of the other three and four arcs of five make 25.
    arc(rect.minX() + r, rect.minY() + r, std::numbers::pi);
    return out;
}

// Also affects the layout: giving another kind a caption makes the boxes taller in every diagram
// that uses that kind.
std::optional<std::string> caption(ScreenDiagramSpec::NodeKind kind) {
    switch (kind) {
    case ScreenDiagramSpec::NodeKind::client: return "CLIENT";
    case ScreenDiagramSpec::NodeKind::queue: return "QUEUE";
    case ScreenDiagramSpec::NodeKind::external: return "EXTERNAL";
    case ScreenDiagramSpec::NodeKind::user: return "USER";
    default: return std::nullopt;
    }
}

} // namespace ScreenDiagramRenderer

} // namespace nimbra

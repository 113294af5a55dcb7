/*
 * Pins the pointer geometry of the diagram card: which zone a point falls in, how a drag on an
 * edge or corner rescales the frame, and how a card is sized and centred when focused. The three
 * tests are independent and call free functions on plain rectangles, so no state passes between
 * them. Resizing and focusing both return a frame with its scale, and both are checked at their
 * limits as well as between them.
 */
#include <gtest/gtest.h>

#include "adapters/guidance/ScreenDiagramInteraction.hpp"

namespace nimbra::screendiagraminteractiontest {
namespace {

namespace I = ScreenDiagramInteraction;
using Zone = I::Zone;

TEST(ScreenDiagramInteractionTest, ZonesOfTheCard) {
    // With this card the close button spans 270 to 290 across and 10 to 30 down. Its 3 pt margin
    // takes in 268, 8, although that point is also near the top edge, so the button has to win
    // there.
    const ScreenRect card{0, 0, 300, 200};
    struct Row {
        ScreenPoint point;
        std::optional<Zone> zone;
    };
    // Corners reach further in than edges: 12, 12 resizes from the corner, while 12, 100 is just
    // as far from the left edge and already moves the card.
    const Row rows[] = {
        {{299, 1}, Zone::resize(1, -1)},   // the corner, outside the close button's margin
        {{268, 8}, Zone::close()},         // within 3 pt of the close button
        {{12, 12}, Zone::resize(-1, -1)},
        {{12, 100}, Zone::move()},
        {{5, 100}, Zone::resize(-1, 0)},
        {{100, 5}, Zone::resize(0, -1)},
        {{100, 195}, Zone::resize(0, 1)},
        {{290, 190}, Zone::resize(1, 1)},
        {{150, 100}, Zone::move()},
        {{350, 100}, std::nullopt},
        {{300, 100}, std::nullopt}, // the maximum edge is outside
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.point.x) + ", " + std::to_string(row.point.y));
        EXPECT_EQ(I::zone(row.point, card), row.zone);
    }
    EXPECT_EQ(I::closeRect(card), (ScreenRect{270, 10, 20, 20}));
    // A card so small that both sides are near: left and top win.
    EXPECT_EQ(I::zone({4, 100}, ScreenRect{0, 0, 12, 200}), Zone::resize(-1, 0));
}

TEST(ScreenDiagramInteractionTest, ResizeKeepsTheOppositeEdge) {
    struct Row {
        const char* name;
        ScreenRect frame;
        int x, y;
        double dx, dy;
        I::Placement expected;
    };
    // The aspect ratio is kept, so a one-axis drag also grows the other axis about its centre: 200
    // + 100 gives a factor of 1.5, the height becomes 150 and y goes from 20 to -5. A corner takes
    // the mean of both factors: 220/200 and 80/100 give 0.95. At a limit the opposite edge still
    // holds: at 0.4 the left-edge row is 80 wide from x 120, so its right edge stays at 200.
    const Row rows[] = {
        {"right edge +100", {10, 20, 200, 100}, 1, 0, 100, 0, {{10, -5, 300, 150}, 1.5}},
        {"right edge +300 stops at 1.8", {10, 20, 200, 100}, 1, 0, 300, 0, {{10, -20, 360, 180}, 1.8}},
        {"corner averages", {0, 0, 200, 100}, 1, 1, 20, -20, {{0, 0, 190, 95}, 0.95}},
        {"left edge -400 stops at 1.8", {0, 0, 200, 100}, -1, 0, -400, 0, {{-160, -40, 360, 180}, 1.8}},
        {"left edge +190 stops at 0.4", {0, 0, 200, 100}, -1, 0, 190, 0, {{120, 30, 80, 40}, 0.4}},
        {"top edge keeps the bottom", {0, 0, 200, 100}, 0, -1, 0, -50, {{-50, -50, 300, 150}, 1.5}},
        {"no handle", {0, 0, 200, 100}, 0, 0, 50, 50, {{0, 0, 200, 100}, 1}},
        {"empty frame", {0, 0, 0, 100}, 1, 0, 50, 0, {{0, 0, 0, 100}, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const I::Placement p = I::resized(row.frame, 1, row.x, row.y, row.dx, row.dy);
        EXPECT_NEAR(p.scale, row.expected.scale, 1e-9);
        EXPECT_NEAR(p.frame.x, row.expected.frame.x, 1e-9);
        EXPECT_NEAR(p.frame.y, row.expected.frame.y, 1e-9);
        EXPECT_NEAR(p.frame.width, row.expected.frame.width, 1e-9);
        EXPECT_NEAR(p.frame.height, row.expected.frame.height, 1e-9);
    }
}

TEST(ScreenDiagramInteractionTest, FocusFitsTheArea) {
    // The width decides here: 840 of the 1000 points are used, leaving 80 on either side, so the
    // scale is 0.84. The height follows as 420 and is centred at (1000 - 420) / 2 = 290.
    const I::Placement big = I::focused({1000, 500}, ScreenRect{0, 0, 1000, 1000});
    EXPECT_NEAR(big.scale, 0.84, 1e-9);
    EXPECT_NEAR(big.frame.x, 80, 1e-9);
    EXPECT_NEAR(big.frame.y, 290, 1e-9);
    EXPECT_NEAR(big.frame.width, 840, 1e-9);
    EXPECT_NEAR(big.frame.height, 420, 1e-9);
    // Focusing stops at 1.5 for a tiny card and at 0.4 for a huge one, so a very wide card may
    // stay larger than the area. The upper limit is lower than the 1.8 a resize may reach.
    EXPECT_EQ(I::focused({10, 10}, ScreenRect{0, 0, 1000, 1000}).scale, 1.5);
    EXPECT_EQ(I::focused({100000, 10}, ScreenRect{0, 0, 1000, 1000}).scale, 0.4);
}

} // namespace
} // namespace nimbra::screendiagraminteractiontest

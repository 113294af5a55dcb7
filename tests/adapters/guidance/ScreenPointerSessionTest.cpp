/*
 * Replies with pointing tags are fed to a session, which must place each tag on known screen lines
 * or give a reason why not. The filter reads the text first, then tags and diagram are resolved
 * into targets, and an update sums up the state. The channel tests cover the other end, where
 * updates are published to a delivery callback and an optional tap while several threads change
 * settings.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/guidance/ScreenPointerChannel.hpp"
#include "adapters/guidance/ScreenPointerSession.hpp"

namespace nimbra::screenpointersessiontest {
namespace {

using Kind = ScreenPointerActionKind;

// The lines are far enough apart in wording that each query here has one clear answer.
const std::vector<ScreenTextLine> screenLines = {
    {"File Edit View", ScreenRect{0.0, 0.95, 0.3, 0.03}},
    {"Save", ScreenRect{0.4, 0.5, 0.05, 0.02}},
    {"Name", ScreenRect{0.4, 0.4, 0.05, 0.02}},
    {"Trash", ScreenRect{0.8, 0.1, 0.05, 0.02}},
};

// Display 7 and an image of 1000 × 500 pixels are fixed for all sessions. The callback for
// measuring parts of a line is empty, so such boxes are estimated.
ScreenPointerSession sessionOver(std::vector<ScreenTextLine> lines = screenLines) {
    return ScreenPointerSession(RequestID{}, 7, std::move(lines), {}, ScreenSize{1000, 500});
}

struct Resolved {
    std::vector<ScreenPointerTarget> targets;
    std::vector<std::string> reasons;
};

// This runs the full order: consume, finish, resolve the tags, then the diagram. The results are
// copied out because the session ends with the function.
Resolved resolveReply(const std::string& reply, std::vector<ScreenTextLine> lines = screenLines) {
    ScreenPointerSession session = sessionOver(std::move(lines));
    (void)session.filter.consume(reply);
    (void)session.filter.finish();
    session.resolveNewTags();
    session.resolveDiagram();
    return {session.targets, session.unresolvedReasons};
}

TEST(ScreenPointerSessionTest, EachKindIsPlacedOrExplained) {
    struct Row {
        std::string reply;
        std::optional<ScreenRect> box; // nothing: unresolved
        bool approximate;
        std::string reason;
    };
    const ScreenRect saveBox{0.4, 0.5, 0.05, 0.02};
    // Pixel (500, 250) is the middle of the image, so the 0.002 box around it starts at 0.5 -
    // 0.001 = 0.499.
    const ScreenRect at500x250{0.499, 0.499, 0.002, 0.002};
    // A click with a position uses just that, so a bad position fails even though "Save" is on the
    // screen. A mark tries its text first and falls back to the position, and its reason tells
    // which of the two failed. For a drag or sketch one bad end loses the whole target. A scroll
    // without any place goes to the centre, and a key is accepted with an empty box.
    const Row rows[] = {
        {"[[click:Save]]", saveBox, false, ""},
        {"[[click@500,250:Save]]", at500x250, true, ""},         // the location alone decides
        {"[[click@1500,250:Save]]", std::nullopt, false, "position-outside"},
        {"[[click:Missing words]]", std::nullopt, false, "text-not-found"},
        {"[[mark@500,250:Missing words]]", at500x250, true, ""}, // text first, then the location
        {"[[mark@500,250:Save]]", saveBox, false, ""},
        {"[[mark:Missing words]]", std::nullopt, false, "mark-text-not-found-no-position"},
        {"[[mark@5000,250:Missing]]", std::nullopt, false, "mark-text-not-found-position-outside"},
        {"[[scroll:]]", ScreenRect{0.499, 0.499, 0.002, 0.002}, true, ""},
        {"[[drag:Save>Missing words]]", std::nullopt, false, "drag-text-not-found"},
        {"[[drag@1,1>5000,1:x]]", std::nullopt, false, "drag-position-outside"},
        {"[[key:Ctrl+S]]", ScreenRect{0, 0, 0, 0}, false, ""},
        {"[[sketch@1,1;5000,1:x]]", std::nullopt, false, "sketch-position-outside"},
        {"[[underline:Missing words]]", std::nullopt, false, "drawing-anchor-not-found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        const Resolved r = resolveReply(row.reply);
        if (row.box) {
            ASSERT_EQ(r.targets.size(), 1u);
            EXPECT_NEAR(r.targets[0].box.x, row.box->x, 1e-9);
            EXPECT_NEAR(r.targets[0].box.y, row.box->y, 1e-9);
            EXPECT_NEAR(r.targets[0].box.width, row.box->width, 1e-9);
            EXPECT_EQ(r.targets[0].approximate, row.approximate);
            EXPECT_TRUE(r.reasons.empty());
        } else {
            // A tag that cannot be placed leaves exactly one reason and no partial target.
            EXPECT_TRUE(r.targets.empty());
            EXPECT_EQ(r.reasons, std::vector<std::string>{row.reason});
        }
    }
    // With no lines at all the reason differs from a failed search, so the two cases can be told
    // apart.
    EXPECT_EQ(resolveReply("[[click:Save]]", {}).reasons, std::vector<std::string>{"no-screen-text"});
    EXPECT_EQ(resolveReply("[[mark:Save]]", {}).reasons, std::vector<std::string>{"no-screen-text"});
}

TEST(ScreenPointerSessionTest, TargetFieldsForDragsDrawingsAndHints) {
    const Resolved drag = resolveReply("[[drag:Save>Trash|Move it]]");
    ASSERT_EQ(drag.targets.size(), 1u);
    EXPECT_EQ(drag.targets[0].destination, (ScreenRect{0.8, 0.1, 0.05, 0.02}));
    EXPECT_EQ(drag.targets[0].hint, "Move it");
    // The second underline finds no text and falls back to its position. It keeps the text as
    // anchor all the same and is marked approximate.
    const Resolved under = resolveReply("[[underline:Save]] [[underline@500,250:Missing]]");
    ASSERT_EQ(under.targets.size(), 2u);
    EXPECT_EQ(under.targets[0].anchorTexts, std::vector<std::string>{"Save"});
    EXPECT_FALSE(under.targets[0].approximate);
    EXPECT_EQ(under.targets[1].anchorTexts, std::vector<std::string>{"Missing"});
    EXPECT_TRUE(under.targets[1].approximate);
    // Anchor texts come from ends named by text, source first. Ends given as positions have none.
    const Resolved arrow = resolveReply("[[arrow:Save>Name]] [[arrow@500,250>100,100:x]]");
    ASSERT_EQ(arrow.targets.size(), 2u);
    EXPECT_EQ(arrow.targets[0].anchorTexts, (std::vector<std::string>{"Save", "Name"}));
    EXPECT_EQ(arrow.targets[0].shape, ScreenDrawingShape::arrow);
    EXPECT_TRUE(arrow.targets[1].anchorTexts.empty());
    const Resolved sketch = resolveReply("[[sketch@0,0;1000,500:loop]]");
    ASSERT_EQ(sketch.targets.size(), 1u);
    EXPECT_EQ(sketch.targets[0].points.size(), 2u);
    // The width is 0.998 and not 1 because the corner points are the centres of 0.002 boxes held
    // inside the image: 0.001 and 0.999.
    EXPECT_NEAR(sketch.targets[0].box.width, 0.998, 1e-9);
    // Without a hint the text is built from the kind and label. An empty pair of quotes counts as
    // no hint, and the mark falls back to its bare label.
    const Resolved hints = resolveReply("[[click:Save]] [[type:Name]] [[mark:Save|\"\"]] [[key:Ctrl+S]]");
    ASSERT_EQ(hints.targets.size(), 4u);
    EXPECT_EQ(hints.targets[0].hint, "Click Save");
    EXPECT_EQ(hints.targets[1].hint, "Type in Name");
    EXPECT_EQ(hints.targets[2].hint, "Save");
    EXPECT_EQ(hints.targets[3].hint, "Press Ctrl+S");
    EXPECT_FALSE(hints.targets[3].anchored());
}

TEST(ScreenPointerSessionTest, DiagramTargetComesLastWithTheNextStep) {
    ScreenPointerSession session = sessionOver();
    // Diagram tags are switched on before any text is consumed, since the filter reads tags as the
    // text arrives.
    session.filter.setAcceptsDiagrams(true);
    (void)session.filter.consume("1. [[click:Save]]\n3. [[click:Name]]\n2. [[key:x]]\n"
                                 "[[diagram@100,100>600,400:Plan]][[node:a]][[node:b]][[edge:a>b]]");
    (void)session.filter.finish();
    // The result says whether something new was resolved, so a second call without new text
    // returns false and adds no duplicates.
    EXPECT_TRUE(session.resolveNewTags());
    EXPECT_FALSE(session.resolveNewTags());
    EXPECT_TRUE(session.resolveDiagram());
    EXPECT_FALSE(session.resolveDiagram());
    ASSERT_EQ(session.targets.size(), 4u);
    const ScreenPointerTarget& d = session.targets.back();
    // The step follows the highest one seen, 3, and not the last one read, 2.
    EXPECT_EQ(d.step, 4);
    EXPECT_EQ(d.label, "Plan");
    EXPECT_EQ(d.shape, ScreenDrawingShape::diagram);
    EXPECT_FALSE(d.approximate);
    ASSERT_TRUE(d.diagram && d.diagram->region);
    // The union of the two corners' 0.002 boxes (pixel y counts from the top).
    EXPECT_NEAR(d.diagram->region->x, 0.099, 1e-9);
    // The lower corner (600, 400) gives y = 1 - 400 / 500 = 0.2, less half a box. The upper one
    // ends at 0.801, so the height is 0.801 - 0.199 = 0.602.
    EXPECT_NEAR(d.diagram->region->y, 0.199, 1e-9);
    EXPECT_NEAR(d.diagram->region->width, 0.502, 1e-9);
    EXPECT_NEAR(d.diagram->region->height, 0.602, 1e-9);
    EXPECT_EQ(d.box, *d.diagram->region);
    // The diagram takes along the boxes of all screen lines, not just those that a tag has
    // matched.
    EXPECT_EQ(d.diagram->textBoxes.size(), screenLines.size());

    ScreenPointerSession outside = sessionOver();
    outside.filter.setAcceptsDiagrams(true);
    (void)outside.filter.consume("[[diagram@100,100>1600,400:]][[node:a]]");
    (void)outside.filter.finish();
    // A corner outside the image does not lose the diagram, unlike a drag. It gets the middle half
    // of the screen, is marked approximate and has no region; an empty label becomes "Diagram".
    EXPECT_TRUE(outside.resolveDiagram());
    EXPECT_EQ(outside.targets.back().box, (ScreenRect{0.25, 0.25, 0.5, 0.5}));
    EXPECT_TRUE(outside.targets.back().approximate);
    EXPECT_EQ(outside.targets.back().label, "Diagram");
    EXPECT_FALSE(outside.targets.back().diagram->region);
}

TEST(ScreenPointerSessionTest, SessionMatchesEqualMatchingTheRawLines) {
    std::vector<ScreenTextLine> lines;
    const char* texts[] = {"Stra\u00dfe und Pl\u00e4tze", "Save As\u2026", "Autosave", "Save", "  OK  ", "OK",
                           "\u00c9diter le fichier", "Settings panel", "Open Settings now"};
    double y = 0.9;
    // Each line sits 0.08 below the previous one, so the two "OK" lines differ in height and the
    // tie has a definite winner.
    for (const char* t : texts) lines.push_back(ScreenTextLine{t, ScreenRect{0.1, y -= 0.08, 0.4, 0.03}});
    const char* queries[] = {"strasse", "Save", "OK", "editer", "Settings", "plätze", "Export", "Settings now"};
    ScreenPointerSession session = sessionOver(lines);
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        // Matching the raw lines directly is the reference. The session has to agree on both hits
        // and misses, whatever it prepares in advance.
        const auto raw = ScreenPointerMatcher::match(q, lines);
        std::string reply = std::string("[[mark:") + q + "]]";
        // A new session for each query keeps earlier targets out, so the first target belongs to
        // this query. The tag is closed, so it resolves without finish.
        ScreenPointerSession s = sessionOver(lines);
        (void)s.filter.consume(reply);
        s.resolveNewTags();
        ASSERT_EQ(s.targets.empty(), !raw.has_value());
        if (raw) {
            // The boxes are compared exactly, since both ways must do the same arithmetic.
            EXPECT_EQ(s.targets[0].box, raw->box);
        }
    }
}

TEST(ScreenPointerSessionTest, UpdateCarriesEverythingAndKnowsOfLaterSteps) {
    ScreenPointerSession session = sessionOver();
    (void)session.filter.consume("1. [[click:Save]]\n2. [[click:Nowhere]]\n3. then\n");
    session.resolveNewTags();
    // The argument becomes the finished flag; an update can be taken while the reply is still
    // arriving.
    const ScreenPointerUpdate update = session.update(false);
    EXPECT_EQ(update.displayID, 7u);
    EXPECT_EQ(update.targets.size(), 1u);
    EXPECT_EQ(update.unresolvedTags, 1);
    // Step 3 has no tag but still counts. The last marker belongs to step 1, so the update reports
    // that steps follow it.
    EXPECT_EQ(update.highestStep, 3);
    EXPECT_EQ(update.unresolvedReasons, std::vector<std::string>{"text-not-found"});
    EXPECT_TRUE(update.hasStepsAfterMarkers());
    EXPECT_FALSE(update.finished);
}

TEST(ScreenPointerChannelTest, PublishesToDeliveryThenTapOutsideItsLocks) {
    std::vector<std::string> calls;
    std::shared_ptr<ScreenPointerChannel> channel;
    // The callback captures the pointer by reference, because the channel does not exist yet when
    // the lambda is made. This also avoids a cycle in which the channel would own itself.
    channel = std::make_shared<ScreenPointerChannel>(false, [&](const ScreenPointerUpdate& u) {
        // Reading the channel from inside the callback must not deadlock.
        (void)channel->imageOptions();
        (void)channel->isEnabled();
        calls.push_back("deliver " + std::to_string(u.highestStep));
    });
    EXPECT_FALSE(channel->isEnabled());
    EXPECT_EQ(channel->imageOptions(), (ScreenPointerImage::Options{true, false}));
    EXPECT_EQ(channel->cropCenter(), std::nullopt);
    ScreenPointerUpdate update;
    update.highestStep = 2;
    channel->publish(update); // switched off: still delivered
    // The tap writes to the channel, which would hang if publish still held the lock that guards
    // the crop centre.
    channel->setMeasurementTap([&](const ScreenPointerUpdate& u) {
        channel->setCropCenter(ScreenPoint{0.5, 0.5});
        calls.push_back("tap " + std::to_string(u.highestStep));
    });
    channel->publish(update);
    // An empty function removes the tap, and the next publish reaches delivery alone.
    channel->setMeasurementTap({});
    channel->publish(update);
    // Three publishes make four calls: the tap was set for the second one and ran after its
    // delivery.
    EXPECT_EQ(calls, (std::vector<std::string>{"deliver 2", "deliver 2", "tap 2", "deliver 2"}));
    EXPECT_EQ(channel->cropCenter(), (ScreenPoint{0.5, 0.5}));
    channel->setCropCenter(std::nullopt);
    EXPECT_EQ(channel->cropCenter(), std::nullopt);
    channel->setEnabled(true);
    EXPECT_TRUE(channel->isEnabled());
    EXPECT_EQ((ScreenPointerImage::Options{true, true}).name(), "grid+crop");
    EXPECT_EQ((ScreenPointerImage::Options{false, false}).name(), "plain");
}

TEST(ScreenPointerChannelTest, ManyThreadsShareIt) {
    std::atomic<int> delivered{0};
    // The counter is atomic because the callback may run on several threads at once.
    ScreenPointerChannel channel(true, [&](const ScreenPointerUpdate&) { ++delivered; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&channel, t] {
            // The threads switch the channel on and off while publishing. That must not suppress a
            // delivery, so the total is exactly 4 × 200 = 800.
            for (int i = 0; i < 200; ++i) {
                channel.setEnabled(i % 2 == 0);
                channel.setImageOptions({t % 2 == 0, i % 2 == 0});
                channel.setCropCenter(ScreenPoint{0.1 * t, 0.2});
                channel.publish(ScreenPointerUpdate{});
            }
        });
    // The threads use the channel and the counter by reference, so they must end before either is
    // read for the last time or destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(delivered.load(), 800);
}

} // namespace
} // namespace nimbra::screenpointersessiontest

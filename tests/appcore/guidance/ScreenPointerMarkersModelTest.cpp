// The markers model's timeline, pointer and list operations.

#include "GuidanceFixture.hpp"

namespace nimbra::guidancetest {
namespace screenpointermarkersmodeltest {

// Drives the pointer-marker model directly, with no overlay controller around it. Each model call
// goes through run, which posts it to the manual main executor and drains the queue, and time
// moves only when advance shifts the manual clock. SetUp builds a model with a 1000 by 800 view,
// the space that the literal rectangles lie in, and TearDown releases it on the same executor. A
// typical test begins a pointer run, appends markers, then compares the items, the choreography
// and the current pointer.
class MarkersModel : public ::testing::Test {
protected:
    ManualMainExecutor main;
    ManualClock clock;
    std::shared_ptr<ScreenPointerMarkersModel> model;

    void SetUp() override {
        run([&] {
            model = ScreenPointerMarkersModel::make(main, clock);
            model->setDisplaySize({1000, 800});
        });
    }
    void TearDown() override {
        run([&] { model.reset(); });
    }
    // Drains the queue before returning, so a step may capture locals by reference and its results
    // can be read on the next line.
    template <class F>
    void run(F step) {
        boost::asio::post(main.executor(), step);
        main.runUntilIdle();
    }
    // The fractional seconds are cut down to whole nanoseconds, then whatever the new time made
    // ready is run before returning.
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        main.runUntilIdle();
    }
    // Layout can yield nothing, so callers assert on the result before they dereference it.
    static std::optional<ScreenDiagramLayout> oneNodeDiagram() {
        ScreenDiagramSpec description;
        description.addNode("a", "Client", ScreenDiagramSpec::NodeKind::plain, std::nullopt);
        return ScreenDiagramLayout::laidOut(description, {100, 100}, 1, measureText);
    }
    // The label follows from the step, so step 2 is "L2"; fields not set here keep their defaults.
    static ScreenPointerMarker marker(int step, ScreenRect rect, Kind kind = Kind::click) {
        ScreenPointerMarker m;
        m.step = step;
        m.label = "L" + std::to_string(step);
        m.rect = rect;
        m.kind = kind;
        return m;
    }
};

// The second append raises the items to two while the choreography keeps its single target, so
// later markers are listed without a glide of their own.
TEST_F(MarkersModel, OnlyTheFirstListAfterBeginAnimates) {
    run([&] {
        model->begin({0, 0}, false);
        model->append({marker(1, {100, 100, 50, 20})});
        EXPECT_TRUE(model->animating());
        EXPECT_EQ(model->choreography().targets().size(), 1u);
        model->append({marker(2, {300, 300, 50, 20})});
        EXPECT_EQ(model->choreography().targets().size(), 1u);
        EXPECT_EQ(model->items().size(), 2u);
    });
    double finish = 0;
    run([&] { finish = model->choreography().finishTime(); });
    // Ticking outlasts the finish time a little: it still runs 0.04 s past it and has stopped by
    // 0.06 s.
    advance(finish + 0.04);
    run([&] { EXPECT_TRUE(model->animating()); });
    advance(0.02);
    run([&] { EXPECT_FALSE(model->animating()); });
}

// These kinds have no place on the screen. Their empty rectangle at the origin must not pull the
// pointer away from {40, 50}, and no target or tick may result.
TEST_F(MarkersModel, KeyAndWaitMarkersDoNotMoveThePointer) {
    for (Kind kind : {Kind::key, Kind::wait}) {
        run([&] {
            // Both kinds use the one model from SetUp, so the first pass has to be cleared before
            // the second begins.
            model->reset(false);
            model->begin({40, 50}, false);
            model->append({marker(1, {0, 0, 0, 0}, kind)});
            EXPECT_FALSE(model->animating());
            EXPECT_TRUE(model->choreography().targets().empty());
            EXPECT_EQ(model->currentPointer(), (ScreenPoint{40, 50}));
        });
    }
}

// A relayout replaces markers one for one. One marker against two held ones is dropped as a whole,
// while a list of equal length is taken over.
TEST_F(MarkersModel, RelayoutOfAnotherLengthIsIgnored) {
    run([&] {
        model->begin({0, 0}, false);
        model->append({marker(1, {100, 100, 50, 20}), marker(2, {300, 300, 50, 20})});
        // The auto copies the list, so the comparison below is against a snapshot that relayout
        // cannot change.
        const auto before = model->items();
        model->relayout({marker(1, {0, 0, 5, 5})});
        EXPECT_EQ(model->items(), before);
        auto moved = before;
        moved[0].rect.y += 10;
        model->relayout(moved);
        EXPECT_EQ(model->items(), moved);
        // Settled at once: the pointer rests beside the moved box.
        EXPECT_TRUE(model->choreography().frame(model->now() - model->origin()).finished);
    });
}

// With two items, finishing all puts the current index at 2, one past the end, so there is no
// current item. The marker that was current, step 1, is the one left fading.
TEST_F(MarkersModel, FinishAllThenShowMakesTheFirstCurrentAgain) {
    run([&] {
        model->begin({0, 0}, false);
        model->append({marker(1, {100, 100, 50, 20}), marker(2, {300, 300, 50, 20})});
        model->finishAll();
        EXPECT_EQ(model->current(), 2);
        EXPECT_FALSE(model->currentItem());
        EXPECT_EQ(model->fading()->step, 1);
        // The first argument is a zero-based index, so 0 brings back step 1 and ends the all-done
        // state.
        model->show(0, 1);
        EXPECT_EQ(model->currentItem()->step, 1);
        EXPECT_FALSE(model->allDone());
    });
}

// Going to another marker in the middle of a glide must not make the pointer jump back to {0, 0},
// so the new run starts from the position already reached.
TEST_F(MarkersModel, ShowMidGlideStartsFromWhereThePointerIs) {
    run([&] {
        model->begin({0, 0}, false);
        model->append({marker(1, {800, 600, 50, 20}), marker(2, {100, 100, 50, 20})});
    });
    advance(0.2);
    run([&] {
        // The clock stands still between this reading and show, which is why the start can be
        // compared exactly.
        const ScreenPoint mid = model->currentPointer();
        EXPECT_NE(mid, (ScreenPoint{0, 0}));
        model->show(1, 2);
        EXPECT_EQ(model->choreography().start(), mid);
    });
}

// With the second argument of begin set, the pointer is at its settled place as soon as the marker
// is appended. A status change, which otherwise starts the ticking, starts none here either.
TEST_F(MarkersModel, ReduceMotionNeverTicksAndShowsTheSettledPointer) {
    run([&] {
        model->begin({0, 0}, true);
        model->append({marker(1, {100, 100, 50, 20})});
        EXPECT_FALSE(model->animating());
        EXPECT_EQ(model->currentPointer(), model->choreography().settledFrame().pointer);
        model->setStatus(ScreenPointerMarkersModel::Status::looking);
        EXPECT_FALSE(model->animating());
    });
}

// A drawing is cut short only when look mode is on, the current marker has a diagram and its
// drawing is still running. Each of the other three cases breaks one of these conditions and must
// answer false.
TEST_F(MarkersModel, CompleteCurrentDrawingOnlyCutsADiagramShort) {
    const auto layout = oneNodeDiagram();
    ASSERT_TRUE(layout);
    ScreenPointerMarker withDiagram = marker(1, layout->frame, Kind::draw);
    withDiagram.diagram = layout;
    struct Case {
        const char* name;
        bool lookMode;
        bool diagram;
        double after;
        bool cut;
    };
    for (const Case& c : {Case{"outside look mode", false, true, 0, false}, Case{"no diagram", true, false, 0, false},
                          Case{"while drawing", true, true, 0, true}, Case{"drawn", true, true, 10, false}}) {
        SCOPED_TRACE(c.name);
        run([&] {
            // The cases share one model, so both the items and the look mode are set afresh in
            // each pass.
            model->reset(false);
            model->setLookMode(c.lookMode);
            model->begin({0, 0}, false);
            model->append({c.diagram ? withDiagram : marker(1, {100, 100, 50, 20}, Kind::mark)});
        });
        // Zero seconds leaves the drawing at its start; ten seconds is long enough for the single
        // node to be drawn.
        advance(c.after);
        run([&] {
            EXPECT_EQ(model->completeCurrentDrawing(), c.cut);
            if (c.cut) {
                // No time has passed since the start in this case, so a finished frame can only
                // come from the cut.
                EXPECT_TRUE(model->choreography().frame(model->now() - model->origin()).finished);
            }
        });
    }
}

// Index 3 lies beyond the two items, and the result must end at the last item instead of reading
// past it. Each entry pairs a number counted from 1 with its marker.
TEST_F(MarkersModel, VisitedLookMarksStopAtTheItems) {
    run([&] {
        model->setLookMode(true);
        model->begin({0, 0}, false);
        model->append({marker(1, {100, 100, 50, 20}, Kind::mark), marker(2, {100, 300, 50, 20}, Kind::mark)});
        model->show(3, 4);
        const auto visited = model->visitedLookMarks();
        ASSERT_EQ(visited.size(), 2u);
        EXPECT_EQ(visited[0].first, 1);
        EXPECT_EQ(visited[1].first, 2);
        EXPECT_EQ(visited[1].second.step, 2);
    });
}

// An empty rest means that no other place had to be chosen. A window starting 20 points right of
// the outline blocks the usual place, so the pointer rests 20 points to the left and 2 below the
// middle. A window starting 30 points away is far enough and leaves the rest empty.
TEST_F(MarkersModel, RestPointsAvoidOurOwnWindows) {
    run([&] {
        const ScreenPointerMarker m = marker(1, {100, 100, 50, 20});
        const ScreenRect outline = m.outline();
        EXPECT_EQ(model->target(m).rest, std::nullopt);
        model->setObstacles({ScreenRect{outline.maxX() + 20, outline.midY(), 100, 100}});
        EXPECT_EQ(model->target(m).rest, (ScreenPoint{outline.minX() - 20, outline.midY() + 2}));
        model->setObstacles({ScreenRect{outline.maxX() + 30, outline.midY(), 100, 100}});
        EXPECT_EQ(model->target(m).rest, std::nullopt);
    });
}

// A diagram has an explicit rest even with nothing in the way: 8 points right of its frame and 14
// above the bottom edge.
TEST_F(MarkersModel, ADiagramRestsAtItsOwnPointWhenEveryCandidateIsBlocked) {
    const auto layout = oneNodeDiagram();
    ASSERT_TRUE(layout);
    ScreenPointerMarker m = marker(1, layout->frame, Kind::draw);
    m.diagram = layout;
    run([&] {
        const ScreenRect f = layout->frame;
        EXPECT_EQ(model->target(m).rest, (ScreenPoint{f.maxX() + 8, f.maxY() - 14}));
        // Growing the frame by 60 points on each side covers all the candidate places, so only the
        // layout's own rest point is left.
        model->setObstacles({f.outsetBy(60, 60)});
        EXPECT_EQ(model->target(m).rest, layout->restPoint());
    });
}

// The flag of reset decides whether the status survives: true keeps done but stops its animation,
// false also returns the status to none.
TEST_F(MarkersModel, StatusChangesAnimateForASecondAndResetClearsThem) {
    run([&] {
        model->setStatus(ScreenPointerMarkersModel::Status::done);
        EXPECT_TRUE(model->animating());
        model->reset(true);
        EXPECT_EQ(model->status(), ScreenPointerMarkersModel::Status::done);
        EXPECT_FALSE(model->animating());
        model->reset(false);
        EXPECT_EQ(model->status(), ScreenPointerMarkersModel::Status::none);
    });
}

} // namespace screenpointermarkersmodeltest
} // namespace nimbra::guidancetest

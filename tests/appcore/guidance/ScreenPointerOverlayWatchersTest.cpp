// The step watchers on scripted events and samples.

#include <algorithm>
#include <cmath>

#include "GuidanceFixture.hpp"

namespace nimbra::guidancetest {
namespace screenpointeroverlaywatcherstest {

using Type = GuidanceMouseEvent::Type;
using OverlayWatchers = GuidanceTest;

TEST_F(OverlayWatchers, MouseEventsCompleteOnlyTheRightClicks) {
    struct Case {
        const char* name;
        Kind kind;
        Type type;
        int count;
        ScreenPoint at; // view
        bool completes;
    };
    const std::vector<Case> cases = {
        {"click inside", Kind::click, Type::leftDown, 1, {140, 110}, true},
        {"click within the margin", Kind::click, Type::leftDown, 1, {100 - 5 - 13, 110}, true},
        {"click outside the margin", Kind::click, Type::leftDown, 1, {100 - 5 - 15, 110}, false},
        {"right click on a click step", Kind::click, Type::rightDown, 1, {140, 110}, false},
        {"single click on a double-click step", Kind::doubleClick, Type::leftDown, 1, {140, 110}, false},
        {"double click on a double-click step", Kind::doubleClick, Type::leftDown, 2, {140, 110}, true},
        {"right click on a right-click step", Kind::rightClick, Type::rightDown, 1, {140, 110}, true},
        {"left click on a right-click step", Kind::rightClick, Type::leftDown, 1, {140, 110}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer({target(1, "Save", {100, 100, 80, 20}, c.kind), target(2, "Close", {500, 500, 80, 20}, Kind::click)});
        click(c.at, c.type, c.count);
        EXPECT_EQ(current(), c.completes ? 1 : 0);
        on([&] { overlay->clear(); });
    }
}

TEST_F(OverlayWatchers, AClickOnAnotherDisplayNeverCompletes) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click), target(2, "Close", {500, 500, 80, 20}, Kind::click)});
    // Display 2 lies right of display 1: x 1140 is not on the armed display.
    input->send(GuidanceMouseEvent{Type::leftDown, 1, {1140, 690}});
    main.runUntilIdle();
    EXPECT_EQ(current(), 0);
}

TEST_F(OverlayWatchers, ADragCompletesOnTheMouseUpAfterAPressOnItsTarget) {
    answer({target(1, "Report", {100, 100, 80, 20}, Kind::drag), target(2, "Close", {500, 500, 80, 20}, Kind::click)});
    click({700, 700}, Type::leftUp);
    EXPECT_EQ(current(), 0) << "no press yet";
    click({140, 110}, Type::leftDown);
    EXPECT_EQ(current(), 0);
    click({700, 700}, Type::leftUp);
    EXPECT_EQ(current(), 1);
}

TEST_F(OverlayWatchers, ClicksDoNothingWithAutoAdvanceOff) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click), target(2, "Close", {500, 500, 80, 20}, Kind::click)});
    on([&] { overlay->setAutoAdvance(false); });
    click({140, 110});
    EXPECT_EQ(current(), 0);
    EXPECT_TRUE(on([&] { return overlay->manualNext(); }));
    EXPECT_EQ(current(), 1);
}

TEST_F(OverlayWatchers, ThreeSecondsOfScrollingAdvanceOnceAfterItStops) {
    answer({target(1, "List", {100, 100, 300, 300}, Kind::scroll), target(2, "Row", {100, 500, 80, 20}, Kind::click),
            target(3, "Save", {500, 500, 80, 20}, Kind::click)});
    ASSERT_EQ(input->scrollWatches(), 1);
    for (int i = 0; i < 30; ++i) {
        input->send(GuidanceScrollEvent{0, 1, false, {200, 500}});
        advance(0.1);
    }
    EXPECT_EQ(current(), 0) << "still scrolling";
    input->send(GuidanceScrollEvent{0, 0, false, {200, 500}}); // did not move: ignored
    // The last event came 0.1 s ago.
    advance(0.35);
    EXPECT_EQ(current(), 0);
    advance(0.1);
    EXPECT_EQ(current(), 1);
    advance(5, 0.5);
    EXPECT_EQ(current(), 1);
}

// A field whose grey bytes change at a given sample.
struct ScriptedScreen {
    int taken = 0;
    int changesAt = -1;       // the first changed sample (0-based); -1: never
    ScreenRect changed;       // sample pixels that change
    std::vector<ScreenRect> mask; // returned with every sample
    std::optional<GuidanceScreenSample> operator()(int width, int height) {
        const int index = taken++;
        GuidanceScreenSample s{std::vector<std::uint8_t>(std::size_t(width * height), 100), mask};
        if (changesAt >= 0 && index >= changesAt) {
            for (int y = int(changed.minY()); y < int(changed.maxY()); ++y)
                for (int x = int(changed.minX()); x < int(changed.maxX()); ++x) s.grey[std::size_t(y * width + x)] = 220;
        }
        return s;
    }
};

// Seconds from now until the current mark is drawn and the pointer rests.
double untilDrawn(GuidanceTest& t) {
    return t.on([&] {
        const auto& m = *t.overlay->markers();
        if (m.reduceMotion()) return 0.0;
        return std::max(m.choreography().finishTime() - (m.now() - m.origin()), 0.0);
    });
}

TEST_F(OverlayWatchers, AFieldChangeCompletesATypeStep) {
    auto screen = std::make_shared<ScriptedScreen>();
    screen->changesAt = 3;
    // The field at view (100, 100, 200, 40) is about (48, 37, 96, 15) in the 480 × 300 field.
    screen->changed = {50, 38, 90, 12};
    // The change is typed: a key goes down as it shows.
    sampling->next = [this, screen](int w, int h) {
        if (screen->taken == screen->changesAt) sampling->keyAt = now();
        return (*screen)(w, h);
    };
    answer({target(1, "Name", {100, 100, 200, 40}, Kind::type), target(2, "Save", {500, 500, 80, 20}, Kind::click)});
    ASSERT_GT(untilDrawn(*this), 0.5) << "the mark draws itself";
    advance(untilDrawn(*this) + Controller::drawnSettle + 0.4 * 7, 0.1);
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(sampling->samples, 6) << "changed at the 4th sample, settled over 3";
}

// The field's baseline is its settled look after the last click inside it:
// the click's focus frame and caret are not typing, whatever key went down
// before it (a Ctrl press, a word typed in another window), while a change
// of the content against that look completes the step, with a key or
// without one (a paste with the middle button), in a small field as in a
// wide one or a box (a share of the field asked more of a larger one than a
// word). Typing at once after the click counts against the field as it was
// just before the key.
TEST_F(OverlayWatchers, ATypeStepCompletesOnTheFieldsContentNotOnTheClickThatFocusesIt) {
    struct Case {
        const char* name;
        ScreenRect field;   // view
        bool keyBefore;     // a key goes down (elsewhere) before the click
        bool clicked;       // a left click inside the field focuses it
        double typedAfter;  // seconds from the click to the entry
        bool typedWithKey;  // the entry comes with a key press
        ScreenRect typed;   // sample pixels that the entry changes
        bool completes;
    };
    // View to sample pixels: 480 / 1000 across, 300 / 800 down. The typed
    // glyphs: 4 × 3 sample pixels, what "invoice" or a short date changes.
    auto glyphsIn = [](ScreenRect view) {
        return ScreenRect{view.x * 0.48 + 4, view.y * 0.375 + 1, 4, 3};
    };
    const ScreenRect line{100, 100, 300, 26}, wide{100, 100, 600, 50}, box{100, 100, 420, 90};
    const Case cases[] = {
        {"a word in a one-line field", line, false, true, 4, true, glyphsIn(line), true},
        {"a word in a wide field", wide, false, true, 4, true, glyphsIn(wide), true},
        {"a line in a box", box, false, true, 4, true, glyphsIn(box), true},
        {"only the focus: nothing typed", line, false, true, 4, true, {}, false},
        {"a key before the click, nothing typed", line, true, true, 4, false, {}, false},
        {"a key before the click, nothing typed, a wide field", wide, true, true, 4, false, {}, false},
        {"a key before the click, then typed", line, true, true, 4, true, glyphsIn(line), true},
        {"typed at once after the click", line, false, true, 0.15, true, glyphsIn(line), true},
        {"pasted with the middle button, no key", line, false, false, 4, false, glyphsIn(line), true},
        {"a single smoothed dot typed", line, false, true, 4, true, {line.x * 0.48 + 4, line.y * 0.375 + 1, 2, 2},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reduceMotion = true;
        std::optional<double> focusedAt, typedAt;
        sampling->next = [&](int w, int h) {
            GuidanceScreenSample s{std::vector<std::uint8_t>(std::size_t(w * h), 240), {}};
            auto fill = [&](ScreenRect r, std::uint8_t grey) {
                for (int y = int(r.minY()); y < int(std::ceil(r.maxY())); ++y)
                    for (int x = int(r.minX()); x < int(std::ceil(r.maxX())); ++x)
                        s.grey[std::size_t(y * w + x)] = grey;
            };
            if (focusedAt && now() >= *focusedAt) {
                // The focus frame: the field's edges turn blue, and the caret shows.
                const ScreenRect f{c.field.x * 0.48, c.field.y * 0.375, c.field.width * 0.48, c.field.height * 0.375};
                fill({f.minX(), f.minY(), f.width, 1}, 120);
                fill({f.minX(), f.maxY() - 1, f.width, 1}, 120);
                fill({f.minX(), f.minY(), 1, f.height}, 120);
                fill({f.maxX() - 1, f.minY(), 1, f.height}, 120);
                fill({f.minX() + 3, f.minY() + 1, 1, std::min(f.height - 2, 5.0)}, 20);
            }
            if (typedAt && now() >= *typedAt) fill(c.typed, 20);
            return std::optional(s);
        };
        answer({target(1, "Name", c.field, Kind::type), target(2, "Save", {500, 500, 80, 20}, Kind::click)});
        advance(Controller::drawnSettle + 1.2, 0.1);
        if (c.keyBefore) {
            pressKey();
            advance(1, 0.1);
        }
        if (c.clicked) {
            focusedAt = now();
            click({c.field.x + 20, c.field.y + c.field.height / 2});
        }
        advance(c.typedAfter, 0.1);
        EXPECT_EQ(current(), 0) << "the click that focused the field completed the step";
        typedAt = now();
        if (c.typedWithKey) pressKey();
        advance(3, 0.1);
        EXPECT_EQ(current(), c.completes ? 1 : 0);
        on([&] { overlay->clear(); });
        sampling->next = nullptr;
        sampling->keyAt.reset();
        sampling->keyTime.reset();
    }
}

// While a mark draws itself its interior's tint fades in and its line's
// halo grows over the very field the step watches; neither is blacked out
// of the samples (typing must show through them), so the watch compares
// with the screen as it is once the mark is drawn and the pointer rests.
// The field's own change still counts, with motion and without.
TEST_F(OverlayWatchers, OurMarkDrawingItselfOverTheFieldIsNotTyping) {
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced motion" : "motion");
        reduceMotion = reduced;
        // The field's grey: our tint growing while the mark draws itself
        // (the screen showing the finished mark a quarter second late),
        // then the user's typing.
        std::optional<double> typedAt;
        sampling->next = [&](int w, int h) {
            GuidanceScreenSample s{std::vector<std::uint8_t>(std::size_t(w * h), 100), {}};
            const auto& m = *overlay->markers();
            const double drawing = (m.reduceMotion() ? 0 : m.choreography().finishTime()) + 0.25;
            const double shown = std::clamp((now() - m.origin()) / drawing, 0.0, 1.0);
            const auto tint = static_cast<std::uint8_t>(100 + 40 * shown);
            for (int y = 38; y < 50; ++y)
                for (int x = 50; x < 140; ++x)
                    s.grey[std::size_t(y * w + x)] = typedAt && now() >= *typedAt && x < 100 ? 250 : tint;
            return std::optional(s);
        };
        answer({target(1, "Name", {100, 100, 200, 40}, Kind::type), target(2, "Save", {500, 500, 80, 20}, Kind::click)});
        const int before = sampling->samples;
        advance(untilDrawn(*this) + 10, 0.1);
        EXPECT_GT(sampling->samples - before, 20) << "watched all the while";
        EXPECT_EQ(current(), 0) << "our own drawing counted as typing";
        typedAt = now();
        pressKey();
        advance(3, 0.1);
        EXPECT_EQ(current(), 1) << "the typing went unseen";
        on([&] { overlay->clear(); });
        sampling->next = nullptr;
        sampling->keyAt.reset();
    }
}

TEST_F(OverlayWatchers, AnUnchangedFieldStopsBeingWatchedAfter75Samples) {
    sampling->next = [](int w, int h) {
        return GuidanceScreenSample{std::vector<std::uint8_t>(std::size_t(w * h), 90), {}};
    };
    answer({target(1, "Name", {100, 100, 200, 40}, Kind::type), target(2, "Save", {500, 500, 80, 20}, Kind::click)});
    advance(40, 0.2);
    EXPECT_EQ(sampling->samples, 75);
    EXPECT_EQ(current(), 0);
    EXPECT_TRUE(on([&] { return overlay->manualNext(); }));
}

TEST_F(OverlayWatchers, OurOwnDrawingInTheSamplesNeverCountsAsChange) {
    struct Case {
        const char* name;
        bool masked;
        bool completes;
    };
    for (const Case& c : {Case{"masked", true, false}, Case{"unmasked", false, true}}) {
        SCOPED_TRACE(c.name);
        auto screen = std::make_shared<ScriptedScreen>();
        screen->changesAt = 2;
        screen->changed = {200, 100, 40, 40}; // where the pointer glides
        if (c.masked) screen->mask = {ScreenRect{198, 98, 44, 44}};
        sampling->next = [screen](int w, int h) { return (*screen)(w, h); };
        answer({target(1, "Wait", {0, 0, 0, 0}, Kind::wait), target(2, "Save", {500, 500, 80, 20}, Kind::click)});
        advance(Controller::drawnSettle + 0.4 * 8, 0.1);
        EXPECT_EQ(current(), c.completes ? 1 : 0);
        on([&] { overlay->clear(); });
    }
}

TEST_F(OverlayWatchers, AKeyStepCountsOnlyAKeyPressedAfterItBegan) {
    struct Case {
        const char* name;
        std::optional<double> pressedAt; // seconds from the step's start
        bool completes;
    };
    for (const Case& c : {Case{"pressed before", -0.5, false}, Case{"at the start", 0.0, false},
                          Case{"never pressed", std::nullopt, false}, Case{"pressed after", 1.0, true}}) {
        SCOPED_TRACE(c.name);
        sampling->keyAt.reset();
        if (c.pressedAt && *c.pressedAt <= 0) sampling->keyAt = now() + *c.pressedAt;
        answer({target(1, "Enter", {0, 0, 0, 0}, Kind::key), target(2, "Save", {500, 500, 80, 20}, Kind::click)});
        const double start = now();
        advance(1);
        if (c.pressedAt && *c.pressedAt > 0) sampling->keyAt = start + *c.pressedAt;
        // Seen at the next poll (polls are 0.2 s apart), reported 0.45 s later.
        advance(0.4);
        EXPECT_EQ(current(), 0);
        advance(0.4);
        EXPECT_EQ(current(), c.completes ? 1 : 0);
        advance(3);
        EXPECT_EQ(current(), c.completes ? 1 : 0);
        on([&] { overlay->clear(); });
    }
}

TEST_F(OverlayWatchers, HidingStopsEveryWatcherAndShowingStartsThemAgain) {
    answer({target(1, "Enter", {0, 0, 0, 0}, Kind::key), target(2, "Save", {500, 500, 80, 20}, Kind::click)});
    advance(1);
    EXPECT_TRUE(on([&] { return overlay->hideWithOverlay(); }));
    const int samples = sampling->samples;
    sampling->keyAt = now();
    advance(2);
    EXPECT_EQ(sampling->samples, samples);
    EXPECT_EQ(current(), 0);
    on([&] { overlay->showWithOverlay(); });
    // The press before the new watch began does not count; a new one does.
    advance(1);
    EXPECT_EQ(current(), 0);
    sampling->keyAt = now();
    advance(0.8);
    EXPECT_EQ(current(), 1);
}

// The pointer rings where the current step's target was shown: once the
// window under it moves or goes, that place is empty, and the guidance ends.
// Each step watches the window under its own target; key steps point at
// nothing and watch none.
TEST_F(OverlayWatchers, WhenTheTargetsWindowMovesOrGoesThePointerGoes) {
    answer({target(1, "Save", {100, 100, 80, 20}, Kind::click), target(2, "Enter", {0, 0, 0, 0}, Kind::key),
            target(3, "Close", {500, 500, 80, 20}, Kind::click)});
    ASSERT_EQ(input->windowWatches(), 1);
    // View (140, 110) on display 1 (1000 × 800 at the origin, y up).
    EXPECT_EQ(input->windows.back().at, (ScreenPoint{140, 690}));
    click({140, 110});
    ASSERT_EQ(current(), 1);
    EXPECT_EQ(input->windowWatches(), 0) << "a key step watches no window";
    on([&] { EXPECT_TRUE(overlay->manualNext()); });
    ASSERT_EQ(current(), 2);
    ASSERT_EQ(input->windowWatches(), 1);
    EXPECT_EQ(input->windows.back().at, (ScreenPoint{540, 290}));
    ASSERT_TRUE(input->moveWatchedWindow());
    main.runUntilIdle();
    EXPECT_FALSE(armed()) << "the pointer stayed where the target was";
    EXPECT_TRUE(on([&] { return overlay->markers()->items().empty(); }));
}

} // namespace screenpointeroverlaywatcherstest
} // namespace nimbra::guidancetest

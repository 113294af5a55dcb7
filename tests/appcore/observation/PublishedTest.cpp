/*
 * Checks how a change to a published value travels to subscribers: setting it queues an
 * announcement on the main executor, and handlers run in a later turn, reading the new values from
 * the model. Tests subscribe, change the model inside executor turns, and then compare what the
 * handlers recorded. Small models with one signal cover coalescing, equal values, cancellation and
 * destruction. A model with several areas covers signals that pass an announcement on to wider
 * signals, and a merged subscription that listens to several sources at once.
 */
#include "appcore/observation/Published.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "appcore/observation/MergedSubscription.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {
namespace {

// A small model with two published properties, as the UI models are built.
struct CounterModel {
    explicit CounterModel(const MainExecutor& main) : willChange(main) {}
    // Declared before the published values because members are initialised in declaration order
    // and both values are built with this signal.
    ObjectWillChange willChange;
    Published<int> count{willChange, 0};
    Published<std::string> label{willChange, "idle"};
};

// Each test gets its own executor that runs work only when drained, so a test decides exactly when
// handlers get their turn and needs no waiting.
class PublishedTest : public ::testing::Test {
protected:
    // Runs `step` as one turn of the main executor, then everything it posted.
    void onMain(const std::function<void()>& step) {
        // Posting the step, rather than calling it, makes it a turn of its own. It may capture the
        // test's locals by reference because the queue is drained before this helper returns.
        boost::asio::post(main.executor(), step);
        main.runUntilIdle();
    }

    ManualMainExecutor main;
};

TEST_F(PublishedTest, ChangesInOneTurnAreAnnouncedOnceAfterwardsWithTheNewValues) {
    CounterModel model(main);
    std::vector<std::string> seen;
    std::optional<ObjectWillChange::Subscription> subscription;
    onMain([&] {
        subscription = model.willChange.subscribe(
            [&] { seen.push_back(std::to_string(model.count.get()) + ":" + model.label.get()); });
    });

    onMain([&] {
        model.count.set(1);
        model.label.set("recording");
        model.count.set(2);
        EXPECT_TRUE(seen.empty()) << "handlers never run inside the code that changes the model";
    });
    // One entry for three sets: "1:idle" or "1:recording" here would mean a handler ran between
    // two of them.
    EXPECT_EQ(seen, std::vector<std::string>{"2:recording"});

    // modify edits the stored value in place and announces like set does: 2 + 5 gives 7, while the
    // label stays as it was.
    onMain([&] { model.count.modify([](int& value) { value += 5; }); });
    EXPECT_EQ(seen.back(), "7:recording");
    EXPECT_EQ(seen.size(), 2u);
}

// A model with areas: each area's signal also announces on the wider ones
// it names, never on its siblings.
struct AreaModel {
    explicit AreaModel(const MainExecutor& main) : whole(main) {}
    // Must stay the first member: the areas below call its mainExecutor() while they are being
    // constructed.
    ObjectWillChange whole;
    ObjectWillChange meetings{whole.mainExecutor(), {&whole}};
    ObjectWillChange overlay{whole.mainExecutor(), {&whole}};
    // The whole model is reachable from here by two paths, directly and through the overlay, yet
    // it must be woken once per turn.
    ObjectWillChange account{whole.mainExecutor(), {&whole, &overlay}};
    Published<int> segments{meetings, 0};
    Published<bool> visible{overlay, false};
    Published<bool> changing{account, false};
};

TEST_F(PublishedTest, AnAreaWakesItsOwnAndWiderSignalsOnlyOncePerTurn) {
    AreaModel model(main);
    std::map<std::string, int> heard;
    std::vector<ObjectWillChange::Subscription> subscriptions;
    onMain([&] {
        subscriptions.push_back(model.whole.subscribe([&] { ++heard["whole"]; }));
        subscriptions.push_back(model.meetings.subscribe([&] { ++heard["meetings"]; }));
        subscriptions.push_back(model.overlay.subscribe([&] { ++heard["overlay"]; }));
        subscriptions.push_back(model.account.subscribe([&] { ++heard["account"]; }));
    });

    struct Case {
        std::string name;
        std::function<void()> change;
        std::map<std::string, int> heard;
    };
    // Each change is computed from the current value, because the model is shared by the cases and
    // setting an equal value would announce nothing.
    const std::vector<Case> cases = {
        {"a snapshot", [&] { model.segments.set(model.segments.get() + 1); }, {{"meetings", 1}, {"whole", 1}}},
        {"two areas in one turn",
         [&] {
             model.segments.set(model.segments.get() + 1);
             model.visible.set(!model.visible.get());
         },
         {{"meetings", 1}, {"overlay", 1}, {"whole", 1}}},
        {"the account, which the overlay reads",
         [&] { model.changing.set(!model.changing.get()); },
         {{"account", 1}, {"overlay", 1}, {"whole", 1}}},
    };
    for (const Case& c : cases) {
        heard.clear();
        onMain(c.change);
        // Comparing whole maps also catches a signal that should have slept, since it would add a
        // key that the expected map lacks.
        EXPECT_EQ(heard, c.heard) << c.name;
    }
}

TEST_F(PublishedTest, AMergedSubscriptionHearsSeveralAreasOncePerTurnAndNothingOnceCancelled) {
    AreaModel model(main);
    std::vector<std::string> seen;
    MergedSubscription merged;
    onMain([&] {
        merged = MergedSubscription({&model.meetings, &model.overlay}, [&] {
            seen.push_back(std::to_string(model.segments.get()) + (model.visible.get() ? ":shown" : ":hidden"));
        });
    });
    // The account reaches the overlay; a snapshot and the overlay in one turn
    // reach both sources: one call each time, with every new value.
    onMain([&] { model.changing.set(true); });
    // The counter belongs to the class and not to one signal, so the test measures a difference
    // instead of an absolute number.
    const std::uint64_t refreshesBefore = ObjectWillChange::refreshCalls();
    onMain([&] {
        model.segments.set(3);
        model.visible.set(true);
    });
    // "0:hidden" comes from the account change, which the handler does not read but which reaches
    // it through the overlay.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:hidden", "3:shown"}));
    EXPECT_EQ(ObjectWillChange::refreshCalls() - refreshesBefore, 1u)
        << "the merged handler is the one refresh; its sources only forward";

    onMain([&] { merged.cancel(); });
    onMain([&] { model.segments.set(4); });
    EXPECT_EQ(seen.size(), 2u) << "a cancelled merged subscription hears nothing";
}

TEST_F(PublishedTest, SettingAnEqualValueAnnouncesNothing) {
    CounterModel model(main);
    int calls = 0;
    std::optional<ObjectWillChange::Subscription> subscription;
    onMain([&] { subscription = model.willChange.subscribe([&] { ++calls; }); });
    // Both values equal the initial ones in CounterModel, so neither set is a change.
    onMain([&] {
        model.count.set(0);
        model.label.set("idle");
    });
    EXPECT_EQ(calls, 0);
    // A real change shows that the subscription was alive, so the zero above was not the result of
    // a dead handler.
    onMain([&] { model.label.set("paused"); });
    EXPECT_EQ(calls, 1);
}

TEST_F(PublishedTest, CancelledSubscriptionsHearNothingEvenWhenCancelledDuringDelivery) {
    CounterModel model(main);
    std::vector<std::string> calls;
    std::optional<ObjectWillChange::Subscription> first;
    std::optional<ObjectWillChange::Subscription> second;
    std::optional<ObjectWillChange::Subscription> dropped;
    // Subscribing and changing share one turn, so delivery starts only after this step ends. By
    // then the dropped handler is already gone, while the second is still subscribed.
    onMain([&] {
        // The first handler cancels the second before it is reached.
        first = model.willChange.subscribe([&] {
            calls.push_back("first");
            second.reset();
        });
        second = model.willChange.subscribe([&] { calls.push_back("second"); });
        dropped = model.willChange.subscribe([&] { calls.push_back("dropped"); });
        dropped.reset();
        model.count.set(1);
    });
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST_F(PublishedTest, AModelDestroyedWithANotificationQueuedIsNeverTouched) {
    auto model = std::make_unique<CounterModel>(main);
    int calls = 0;
    std::optional<ObjectWillChange::Subscription> subscription;
    onMain([&] { subscription = model->willChange.subscribe([&] { ++calls; }); });
    boost::asio::post(main.executor(), [&] {
        // 3 differs from the initial 0, so an announcement really is queued before the model goes
        // away in the same turn.
        model->count.set(3);
        model.reset(); // the queued notification outlives the model
    });
    main.runUntilIdle();
    EXPECT_EQ(calls, 0);
    subscription.reset(); // outliving the signal is harmless
}

} // namespace
} // namespace nimbra

// The global shortcut service and the overlay focus key over fake backends:
// ids, epochs, held keys and the mailboxes, with the drain run by hand.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "gui/platform/HotKeyRouting.hpp"
#include "gui/platform/NativeGlobalKeyboardShortcutService.hpp"
#include "gui/platform/OverlayFocusShortcutController.hpp"
#include "gui/platform/X11Keymap.hpp"

namespace nimbra::gui::hotkeyservicetest {

using State = KeyboardShortcutRegistrationState;
using A = KeyboardShortcutAction;

// Tasks posted by a routing, run when the test says so.
struct ManualPoster {
    // The queue sits behind a shared_ptr because post() hands out a closure with its own copy of
    // the pointer: the poster and the routing push to and drain the same deque, and the closure
    // stays usable even after the poster is gone.
    std::shared_ptr<std::deque<std::function<void()>>> tasks = std::make_shared<std::deque<std::function<void()>>>();
    HotKeyRouting::Post post() {
        return [tasks = tasks](std::function<void()> task) { tasks->push_back(std::move(task)); };
    }
    // Runs until the queue is empty, so a task posted by a running task is run and counted in the
    // same call. The count lets a test tell one drain per batch from one drain per event.
    std::size_t runAll() {
        std::size_t ran = 0;
        while (!tasks->empty()) {
            // Moved out and popped before it runs: the task may post again, and the deque must not
            // still hold the entry being run.
            auto task = std::move(tasks->front());
            tasks->pop_front();
            task();
            ++ran;
        }
        return ran;
    }
};

// What the fake grabs, shared with the test.
struct FakeGlobalBackendState {
    bool installable = true;
    bool installed = false;
    int installs = 0;
    // Counts every removeHandler call, so a needless second removal would show up here.
    int handlerRemovals = 0;
    std::map<A, State> refusals; // actions whose grab fails
    // Filled only by a registration that succeeded. Tests search it by action to learn the id the
    // service chose.
    std::map<std::uint32_t, A> held;
    std::vector<std::uint32_t> ids; // every id a registration was tried under
    // The callback the service passed to install. Every routed id leads to it, and a test can copy
    // it to imitate a delivery that comes too late.
    HotKeyRouting::Receiver receiver;
};

// Records in the shared state what the service asks for, and adds or removes routes just as grabs
// come and go. The service owns the backend through a unique_ptr, so the test sees and steers it
// only through that state.
class FakeGlobalBackend final : public NativeGlobalHotKeyBackend {
public:
    FakeGlobalBackend(std::shared_ptr<FakeGlobalBackendState> state, HotKeyRouting& routing)
        : state_(std::move(state)), routing_(routing) {}

    bool install(HotKeyRouting::Receiver onEvent) override {
        // A second install without a removeHandler in between is refused, so installs counts
        // accepted calls only.
        if (!state_->installable || state_->installed) return false;
        state_->installed = true;
        ++state_->installs;
        state_->receiver = std::move(onEvent);
        return true;
    }
    State registerBinding(const KeyboardShortcutBinding& binding, std::uint32_t id) override {
        // Noted before any check, so ids also shows attempts that were refused. An empty list
        // proves that no registration was even tried.
        state_->ids.push_back(id);
        if (!state_->installed) return State::unavailable;
        // Returns before held and the routing are touched: a refused action leaves nothing behind
        // to unregister.
        if (auto refused = state_->refusals.find(binding.action); refused != state_->refusals.end()) {
            return refused->second;
        }
        state_->held[id] = binding.action;
        // From here on an event offered under this id reaches the service's receiver when the
        // routing drains. Without the route it would be dropped as unknown.
        routing_.route(id, state_->receiver);
        return State::registered;
    }
    void unregisterBinding(std::uint32_t id) override {
        routing_.unroute(id);
        state_->held.erase(id);
    }
    void removeHandler() override {
        // The routes go first, because held is the only record of which ids have one; clearing it
        // earlier would leave them in place.
        for (const auto& [id, action] : state_->held) routing_.unroute(id);
        state_->held.clear();
        state_->installed = false;
        state_->receiver = nullptr;
        ++state_->handlerRemovals;
    }

private:
    std::shared_ptr<FakeGlobalBackendState> state_;
    // Held by reference, so the routing must outlive the backend and the service that owns it.
    HotKeyRouting& routing_;
};

class GlobalServiceFixture : public ::testing::Test {
protected:
    // Returns all the default bindings and enables just the named actions, so the set keeps its
    // full size and order. An empty list gives a set with everything disabled.
    std::vector<KeyboardShortcutBinding> globals(std::initializer_list<A> actions) const {
        std::vector<KeyboardShortcutBinding> bindings;
        for (const KeyboardShortcutBinding& binding : KeyboardShortcutConfiguration::defaults().bindings) {
            KeyboardShortcutBinding copy = binding;
            copy.enabled = std::find(actions.begin(), actions.end(), binding.action) != actions.end();
            bindings.push_back(copy);
        }
        return bindings;
    }
    // Events land in the events vector only once poster.runAll() has drained the routing, so a
    // test must run the poster before it looks there.
    std::map<A, State> configure(const std::vector<KeyboardShortcutBinding>& bindings, UUID id) {
        return service.configure(bindings, id, [this](GlobalKeyboardShortcutEvent event) { events.push_back(event); });
    }
    // Ids are chosen by the service, so tests look them up after each configure; an id read
    // earlier may be out of date by then. A missing action marks the test failed but does not stop
    // it, and 0 is returned.
    std::uint32_t idOf(A action) const {
        for (const auto& [id, held] : backend->held) {
            if (held == action) return id;
        }
        ADD_FAILURE() << "not held";
        return 0;
    }

    // The declaration order matters: the routing takes its post function from the poster, and the
    // service's backend keeps a reference to the routing. Members are destroyed in reverse, so the
    // service goes before both.
    ManualPoster poster;
    HotKeyRouting routing{HotKeyRouting::WhenFull::dropNewest, poster.post()};
    std::shared_ptr<FakeGlobalBackendState> backend = std::make_shared<FakeGlobalBackendState>();
    NativeGlobalKeyboardShortcutService service{std::make_unique<FakeGlobalBackend>(backend, routing), routing};
    std::vector<GlobalKeyboardShortcutEvent> events;
};

TEST_F(GlobalServiceFixture, RegistersEnabledGlobalsAndReportsEachPressOnce) {
    const UUID id = UUID::random();
    const auto states = configure(KeyboardShortcutConfiguration::defaults().bindings, id);
    // The seven global defaults; the application-scope ones are never grabbed.
    EXPECT_EQ(states.size(), 7u);
    for (const auto& [action, state] : states) EXPECT_EQ(state, State::registered);
    EXPECT_FALSE(states.contains(A::openSettings));
    EXPECT_EQ(backend->held.size(), 7u);

    // Held toggle key: presses without a release are one press; a move repeats.
    const std::uint32_t toggle = idOf(A::toggleOverlay), left = idOf(A::moveLeft);
    // Offering only queues. All eight events below wait in one batch, and nothing is delivered
    // until runAll.
    for (int i = 0; i < 3; ++i) routing.offer({toggle, true, 0});
    for (int i = 0; i < 3; ++i) routing.offer({left, true, 0});
    // The release ends the hold, which is why the next press counts as a new one.
    routing.offer({toggle, false, 0});
    routing.offer({toggle, true, 0});
    EXPECT_EQ(poster.runAll(), 1u); // one drain task for the whole batch
    // Three toggle presses give one event, three moves give three, and the press after the release
    // gives one more: five events, in the order they were offered.
    const std::vector<GlobalKeyboardShortcutEvent> expected{
        {A::toggleOverlay, id}, {A::moveLeft, id}, {A::moveLeft, id}, {A::moveLeft, id}, {A::toggleOverlay, id}};
    EXPECT_EQ(events, expected);
}

TEST_F(GlobalServiceFixture, SecondConfigureDropsEventsQueuedForTheFirst) {
    configure(globals({A::toggleOverlay}), UUID::random());
    const std::uint32_t first = idOf(A::toggleOverlay);
    // Left in the queue on purpose: the second configure has to happen while this press is still
    // undelivered.
    routing.offer({first, true, 0});
    const UUID second = UUID::random();
    configure(globals({A::toggleOverlay}), second);
    const std::uint32_t renewed = idOf(A::toggleOverlay);
    // With a fresh id, a press queued under the old registration can't be mistaken for one under
    // the new.
    EXPECT_NE(renewed, first);
    routing.offer({renewed, true, 0});
    poster.runAll();
    // The comparison includes the UUID, so a late event carrying the first configuration's id
    // would fail here too, not just a surplus one.
    EXPECT_EQ(events, (std::vector<GlobalKeyboardShortcutEvent>{{A::toggleOverlay, second}}));
}

TEST_F(GlobalServiceFixture, UnregisterAllRenewsTheEpochAndRemovesTheHandler) {
    configure(globals({A::toggleOverlay, A::ask}), UUID::random());
    const std::uint32_t toggle = idOf(A::toggleOverlay);
    // A route callback kept from before unregisterAll (as a queued task would).
    const HotKeyRouting::Receiver stale = backend->receiver;
    service.unregisterAll();
    EXPECT_TRUE(backend->held.empty());
    EXPECT_FALSE(backend->installed);
    // Called directly, past the routing, so the missing route can't be what stops it: the service
    // itself has to ignore a press from an earlier registration.
    stale({toggle, true, 0});
    service.unregisterAll(); // twice is fine
    EXPECT_TRUE(events.empty());
    // Still one after two calls: the second unregisterAll finds nothing installed and leaves the
    // backend alone.
    EXPECT_EQ(backend->handlerRemovals, 1);
}

TEST_F(GlobalServiceFixture, ConflictLeavesTheOthersRegistered) {
    // Two different refusals, to show that each action gets its own backend answer and not one
    // shared failure state.
    backend->refusals[A::ask] = State::conflict;
    backend->refusals[A::newQuestion] = State::unavailable;
    const auto states = configure(globals({A::toggleOverlay, A::ask, A::newQuestion}), UUID::random());
    EXPECT_EQ(states, (std::map<A, State>{
                          {A::toggleOverlay, State::registered}, {A::ask, State::conflict},
                          {A::newQuestion, State::unavailable}}));
    EXPECT_EQ(backend->held.size(), 1u);
}

TEST_F(GlobalServiceFixture, EveryGrabFailingRemovesTheHandlerAgain) {
    backend->refusals[A::toggleOverlay] = State::conflict;
    const auto states = configure(globals({A::toggleOverlay}), UUID::random());
    EXPECT_EQ(states.at(A::toggleOverlay), State::conflict);
    // The handler was installed before the grab was tried. With no binding left to serve, the
    // service takes it down again but still reports the conflict.
    EXPECT_FALSE(backend->installed);
    EXPECT_EQ(backend->handlerRemovals, 1);
}

TEST_F(GlobalServiceFixture, FailedInstallOrRefusedSetLeavesEverythingUnavailable) {
    backend->installable = false;
    auto states = configure(globals({A::toggleOverlay, A::ask}), UUID::random());
    EXPECT_EQ(states, (std::map<A, State>{{A::toggleOverlay, State::unavailable}, {A::ask, State::unavailable}}));
    // A failed install ends the attempt before any id is used, and every enabled action is
    // answered with unavailable.
    EXPECT_TRUE(backend->ids.empty());

    backend->installable = true;
    auto duplicate = globals({A::toggleOverlay, A::ask});
    // Only the chord is copied. The two actions stay distinct, so the clash lies in the key and
    // modifiers alone.
    duplicate[1].keyCode = duplicate[0].keyCode; // two enabled bindings on Ctrl+backslash
    duplicate[1].modifiers = duplicate[0].modifiers;
    states = configure(duplicate, UUID::random());
    EXPECT_EQ(states, (std::map<A, State>{{A::toggleOverlay, State::unavailable}, {A::ask, State::unavailable}}));
    // The backend could install now, so zero shows that the whole set was turned down before the
    // backend was asked.
    EXPECT_EQ(backend->installs, 0);

    // All globals disabled: nothing installed, an empty answer.
    EXPECT_TRUE(configure(globals({}), UUID::random()).empty());
    EXPECT_EQ(backend->installs, 0);
}

TEST(HotKeyIdExhaustionTest, BindingsPastTheLastIdStayUnavailable) {
    ManualPoster poster;
    // The third argument is the first id to hand out. Starting one below the limit leaves a single
    // id for the whole set.
    HotKeyRouting routing(HotKeyRouting::WhenFull::dropNewest, poster.post(), HotKeyRouting::idLimit - 1);
    auto backend = std::make_shared<FakeGlobalBackendState>();
    NativeGlobalKeyboardShortcutService service(std::make_unique<FakeGlobalBackend>(backend, routing), routing);
    std::vector<KeyboardShortcutBinding> bindings = KeyboardShortcutConfiguration::defaults().bindings;
    const auto states = service.configure(bindings, UUID::random(), [](GlobalKeyboardShortcutEvent) {});
    EXPECT_EQ(states.at(A::toggleOverlay), State::registered); // took the last id, 2^32 − 1
    // One entry only: once the ids run out, the backend isn't called for the remaining bindings.
    EXPECT_EQ(backend->ids, std::vector<std::uint32_t>{0xffffffffu});
    for (const auto& [action, state] : states) {
        if (action != A::toggleOverlay) {
            EXPECT_EQ(state, State::unavailable);
        }
    }
}

TEST(HotKeyMailboxTest, SixtyFifthEventDropsTheNewestOrTheOldest) {
    // Each row offers 65 events to a mailbox that keeps 64. Dropping the newest loses event 65 and
    // delivers 1 to 64; dropping the oldest loses event 1 and delivers 2 to 65.
    struct Case {
        HotKeyRouting::WhenFull whenFull;
        std::uint32_t firstDelivered;
        std::uint32_t lastDelivered;
    };
    for (const Case c : {Case{HotKeyRouting::WhenFull::dropNewest, 1, 64},
                         Case{HotKeyRouting::WhenFull::dropOldest, 2, 65}}) {
        ManualPoster poster;
        HotKeyRouting routing(c.whenFull, poster.post());
        std::vector<std::uint32_t> times;
        // Routed without a service, so no hold or repeat rule filters the presses. The time field
        // serves as a serial number that shows which events survived.
        routing.route(7, [&](HotKeyEvent event) { times.push_back(event.time); });
        for (std::uint32_t time = 1; time <= 65; ++time) routing.offer({7, true, time});
        EXPECT_EQ(poster.runAll(), 1u); // one drain task for the batch
        ASSERT_EQ(times.size(), 64u);
        EXPECT_EQ(times.front(), c.firstDelivered);
        EXPECT_EQ(times.back(), c.lastDelivered);
        // Dropping an event must not reorder the ones that are kept.
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        // An id without a route is dropped.
        routing.offer({8, true, 99});
        poster.runAll();
        EXPECT_EQ(times.size(), 64u);
    }
}

TEST(HotKeyMailboxTest, GlobalServiceDeliversTheFirstSixtyFourMovesOnly) {
    ManualPoster poster;
    HotKeyRouting routing(HotKeyRouting::WhenFull::dropNewest, poster.post());
    auto backend = std::make_shared<FakeGlobalBackendState>();
    NativeGlobalKeyboardShortcutService service(std::make_unique<FakeGlobalBackend>(backend, routing), routing);
    // Moves are counted because each repeat is an event of its own; a held toggle would give one
    // event however many were queued.
    int moves = 0;
    auto bindings = KeyboardShortcutConfiguration::defaults().bindings;
    service.configure(bindings, UUID::random(), [&](GlobalKeyboardShortcutEvent event) {
        if (event.action == A::moveLeft) ++moves;
    });
    std::uint32_t left = 0;
    for (const auto& [id, action] : backend->held) {
        if (action == A::moveLeft) left = id;
    }
    // No drain runs between the offers, so the 65th meets a full mailbox and is lost.
    for (int i = 0; i < 65; ++i) routing.offer({left, true, 0});
    poster.runAll();
    EXPECT_EQ(moves, 64);
    // The next batch is taken again.
    routing.offer({left, true, 0});
    poster.runAll();
    // The drain emptied the mailbox, so one more offer is accepted: 64 + 1.
    EXPECT_EQ(moves, 65);
}

// ---- The overlay focus key ----

struct FakeFocusBackendState {
    std::deque<State> answers; // next results of start; registered when empty
    // Counts refused starts too, so it shows whether the controller tried again.
    int starts = 0;
    int stops = 0;
    bool active = false;
    // Replaced by every start and kept by stop, so a test can copy an old receiver and use it
    // after a newer registration exists.
    OverlayFocusShortcutBackend::Receiver receiver;
};

class FakeFocusBackend final : public OverlayFocusShortcutBackend {
public:
    explicit FakeFocusBackend(std::shared_ptr<FakeFocusBackendState> state) : state_(std::move(state)) {}
    State start(Receiver onEvent) override {
        ++state_->starts;
        State answer = State::registered;
        if (!state_->answers.empty()) {
            answer = state_->answers.front();
            state_->answers.pop_front();
        }
        state_->active = answer == State::registered;
        // Stored even when the answer is a refusal, so a test can send a press through a
        // registration that failed.
        state_->receiver = std::move(onEvent);
        return answer;
    }
    void stop() override {
        ++state_->stops;
        state_->active = false;
    }

private:
    std::shared_ptr<FakeFocusBackendState> state_;
};

class FocusKeyFixture : public ::testing::Test {
protected:
    std::shared_ptr<FakeFocusBackendState> backend = std::make_shared<FakeFocusBackendState>();
    std::vector<std::uint32_t> actions;
    // Declared last, because its backend is built from the shared state above and its callback
    // writes to actions; it is also destroyed first.
    OverlayFocusShortcutController controller{std::make_unique<FakeFocusBackend>(backend),
                                              [this](std::uint32_t time) { actions.push_back(time); }};
};

TEST_F(FocusKeyFixture, TabIsHeldOnlyWhileEnabledAndThePointerIsOverThePanel) {
    // The steps build on each other: each one runs on the controller as the previous one left it,
    // and starts is a running total.
    struct Step {
        enum { enable, disable, enter, leave } what;
        bool active;
        int starts;
    };
    const Step steps[] = {
        {Step::enable, false, 0},  // shown, pointer elsewhere: Tab stays with the other programs
        {Step::enter, true, 1},
        {Step::enter, true, 1},    // no change, no new registration
        {Step::leave, false, 1},
        {Step::enter, true, 2},    // re-applied on entering again
        {Step::disable, false, 2},
        {Step::enable, true, 3},
    };
    for (const Step& step : steps) {
        switch (step.what) {
        case Step::enable: controller.setEnabled(true); break;
        case Step::disable: controller.setEnabled(false); break;
        case Step::enter: controller.setPointerInside(true); break;
        case Step::leave: controller.setPointerInside(false); break;
        }
        EXPECT_EQ(backend->active, step.active) << int(step.what);
        EXPECT_EQ(backend->starts, step.starts) << int(step.what);
        // The state is empty, not a failure value, whenever the key isn't wanted. Every start
        // succeeds here, so having a state and being active coincide.
        EXPECT_EQ(controller.state().has_value(), step.active) << int(step.what);
    }
}

TEST_F(FocusKeyFixture, HoldingTabActsOnceAndStalePressesAreDropped) {
    controller.setEnabled(true);
    controller.setPointerInside(true);
    // A copy of the first registration's receiver. It goes stale below, when leaving and entering
    // register the key anew.
    auto press = backend->receiver;
    press(true, 10);
    press(true, 11); // repeat while held
    press(false, 12);
    press(true, 13);
    EXPECT_EQ(actions, (std::vector<std::uint32_t>{10, 13}));

    // A press read before a change arrives after it: dropped, even once the
    // key is registered again.
    controller.setPointerInside(false);
    controller.setPointerInside(true);
    // The press at 13 was never released. Releasing first means the press at 15 can't be dropped
    // as a mere repeat, only as stale.
    press(false, 14);
    press(true, 15);
    EXPECT_EQ(actions.size(), 2u);
    // The new registration starts with no key held, so its first press acts although the old hold
    // was never properly ended.
    backend->receiver(true, 16);
    EXPECT_EQ(actions.back(), 16u);
}

TEST_F(FocusKeyFixture, FailedRegistrationStaysUntilTheNextChangeAndShutdownIsFinal) {
    // Only the first start is refused. The queue is empty after that, so the retry further down
    // succeeds.
    backend->answers = {State::conflict};
    controller.setPointerInside(true);
    controller.setEnabled(true);
    EXPECT_EQ(controller.state(), State::conflict);
    EXPECT_FALSE(backend->active);
    controller.setEnabled(true); // no retry without a change
    EXPECT_EQ(backend->starts, 1);
    backend->receiver(true, 1); // a failed registration never acts
    EXPECT_TRUE(actions.empty());
    // Off and on again counts as a change, so the key is tried a second time.
    controller.setEnabled(false);
    controller.setEnabled(true);
    EXPECT_EQ(controller.state(), State::registered);

    controller.shutdown();
    EXPECT_FALSE(backend->active);
    controller.setEnabled(true);
    controller.setPointerInside(false);
    controller.setPointerInside(true);
    // Still the two starts from before shutdown, though both conditions held again afterwards.
    EXPECT_EQ(backend->starts, 2);
    EXPECT_FALSE(controller.state());
}

// Outside an X11 session (these tests run offscreen) nothing can be grabbed.
TEST(HotKeyWithoutX11Test, EveryGlobalBindingAndTheFocusKeyAreUnavailable) {
    // Default-constructed, so it runs on the platform's own backend and routing, not on the fakes.
    NativeGlobalKeyboardShortcutService service;
    const auto states = service.configure(KeyboardShortcutConfiguration::defaults().bindings, UUID::random(),
                                          [](GlobalKeyboardShortcutEvent) {});
    ASSERT_EQ(states.size(), 7u);
    for (const auto& [action, state] : states) EXPECT_EQ(state, State::unavailable);
    EXPECT_EQ(NativeGlobalKeyboardShortcutService::x11RequiredText, "Global shortcuts need an X11 session.");

    OverlayFocusShortcutController focusKey([](std::uint32_t) {});
    focusKey.setPointerInside(true);
    focusKey.setEnabled(true);
    // The key was wanted and could not be had, so the state reads unavailable; it would be empty
    // if nothing had been tried.
    EXPECT_EQ(focusKey.state(), State::unavailable);
}

// A keymap that is not evdev is reached through the US keysyms: here Left,
// "a" and Num Lock sit on other keycodes, Super on Mod3.
TEST(HotKeyKeymapTest, KeymapThatIsNotEvdevIsReachedThroughKeysyms) {
    const std::uint8_t first = 8;
    const std::uint8_t perKeycode = 2;
    // Keycodes 8 to 255 make 248 rows of two keysyms each. Zero means that no keysym is assigned.
    std::vector<std::uint32_t> keysyms(std::size_t{248} * perKeycode, 0);
    auto put = [&](std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
        // Rows count from the first keycode: keycode 100 fills entries (100 − 8) × 2 = 184 and
        // 185.
        keysyms[std::size_t(keycode - first) * perKeycode] = lower;
        keysyms[std::size_t(keycode - first) * perKeycode + 1] = upper;
    };
    put(100, 0xff51, 0);      // Left
    put(113, 0xff53, 0);      // Right, where evdev has Left
    put(38, 'q', 'Q');        // evdev's "a" position holds q
    put(50, 'a', 'A');
    put(77, 0xff7f, 0);       // Num_Lock
    put(133, 0xffeb, 0);      // Super_L
    // Eight modifier rows of two keycodes: Num Lock on Mod2, Super on Mod3.
    std::vector<std::uint8_t> modifiers(16, 0);
    // Rows run Shift, Lock, Control, Mod1, Mod2, Mod3 and so on, two entries each, so row 4 (Mod2)
    // starts at 8 and row 5 (Mod3) at 10.
    modifiers[4 * 2] = 77;
    modifiers[5 * 2] = 133;
    const X11Keymap keymap(first, perKeycode, keysyms, 2, modifiers);
    EXPECT_FALSE(keymap.isEvdev());
    EXPECT_EQ(keymap.keycode(KeyboardShortcutKeyCode::leftArrow), 100);
    EXPECT_EQ(keymap.keycode(KeyboardShortcutKeyCode::rightArrow), 113);
    EXPECT_EQ(keymap.keycode(0), 50);  // A
    EXPECT_EQ(keymap.keycode(12), 38); // Q
    // No keycode carries the comma keysym here, so the answer is empty and not the position evdev
    // would give.
    EXPECT_FALSE(keymap.keycode(KeyboardShortcutKeyCode::comma));
    // Zero is a real stored code, the one for A, so it must not be read as "no key".
    EXPECT_EQ(keymap.storedCode(50), 0u);
    EXPECT_EQ(keymap.storedCode(113), KeyboardShortcutKeyCode::rightArrow);
    EXPECT_EQ(keymap.numLockMask(), XCB_MOD_MASK_2);
    // The stored modifiers change names on X11: command is Control, control is Super (on Mod3 in
    // this map), option is Mod1.
    EXPECT_EQ(keymap.modifierMask(KeyboardShortcutModifiers::command() | KeyboardShortcutModifiers::control() |
                                  KeyboardShortcutModifiers::option() | KeyboardShortcutModifiers::shift()),
              XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_3 | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT);
}

} // namespace nimbra::gui::hotkeyservicetest

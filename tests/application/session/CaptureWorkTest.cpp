// The capture work family on a real gate: setup policy, commands, ownership
// and its credit banks, native runs, store and native operations, direct
// calls, and the values of the ports.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "application/session/CaptureCommands.hpp"
#include "application/session/CaptureOwnership.hpp"
#include "application/session/CaptureSetupPolicy.hpp"
#include "application/session/CaptureStoreOperation.hpp"
#include "application/session/NativeCaptureOperation.hpp"
#include "application/session/SessionClock.hpp"
#include "application/session/SessionPorts.hpp"
#include "application/session/SessionTestSupport.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra::captureworktest {
namespace {

// The defaults are a locale and buffer that pass validation, so a table row can break one field at
// a time and know which one caused the refusal.
CaptureConfiguration configurationOf(std::set<AudioSourceKind> sources, std::string locale = "en-US",
                                     double buffer = 1.0) {
    return CaptureConfiguration{std::move(sources), std::move(locale), buffer};
}

const CaptureConfiguration microphone = configurationOf({AudioSourceKind::microphone});
const CaptureConfiguration both = configurationOf({AudioSourceKind::microphone, AudioSourceKind::systemAudio});

// Turns a call into a comparable string: the description of the thrown Error, or a fixed sentence
// if nothing was thrown. An exception outside the Error family is not caught and fails the test by
// itself.
template <class F>
std::string failureText(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.description();
    }
    // A real sentence is returned instead of an empty string, so a success can't be confused with
    // an error that carries no text.
    return "no failure";
}

using testing::failureOf;

// ---- Values of the ports ----------------------------------------------------------------

TEST(CaptureReadiness, ReadyAndStartableFollowTheSourceRules) {
    using S = ReadinessState;
    const SourceReadiness micReady{AudioSourceKind::microphone, S::ready, ""};
    const SourceReadiness systemAtStart{AudioSourceKind::systemAudio, S::authorizationAtStart, ""};
    const SourceReadiness micAtStart{AudioSourceKind::microphone, S::authorizationAtStart, ""};
    // Ready needs at least one source, every source ready and transcription ready. Startable is
    // looser in one point: system audio may still ask for authorization at start. So microphone
    // ready plus system audio at start gives false and true, while a microphone at start gives
    // false for both.
    struct Row {
        std::vector<SourceReadiness> sources;
        S transcription;
        bool ready;
        bool startable;
    } rows[] = {
        {{}, S::ready, false, false},
        {{micReady}, S::ready, true, true},
        {{micReady, systemAtStart}, S::ready, false, true},
        {{micAtStart}, S::ready, false, false},
        {{micReady}, S::assetsRequired, false, false},
    };
    for (const Row& row : rows) {
        CaptureReadiness readiness{row.sources, row.transcription, ""};
        EXPECT_EQ(readiness.isReady(), row.ready);
        EXPECT_EQ(readiness.canAttemptStart(), row.startable);
    }
    // Equality follows the order of the source list: the same two sources swapped make a different
    // value.
    EXPECT_NE((CaptureReadiness{{micReady, systemAtStart}, S::ready, ""}),
              (CaptureReadiness{{systemAtStart, micReady}, S::ready, ""}));
    // Raw names are matched with exact case and an unknown spelling gives no value, so stored or
    // transmitted names must keep their first letter in lower case.
    EXPECT_EQ(readinessStateFromRaw("assetsRequired"), S::assetsRequired);
    EXPECT_FALSE(readinessStateFromRaw("AssetsRequired"));
    EXPECT_EQ(sourceHealthFromRaw("unavailable"), SourceHealth::unavailable);
    EXPECT_EQ(coordinatorOperationFromRaw("stopping"), CoordinatorOperation::stopping);
    EXPECT_FALSE(coordinatorOperationFromRaw("Stopping"));
    EXPECT_EQ(CaptureFailure("gone"), CaptureFailure("gone"));
    EXPECT_STREQ(CaptureFailure("gone").what(), "gone");
}

TEST(SessionClock, MonotonicMicrosecondsFromHostTimeNeverNegative) {
    // The host clock starts 5000 ns below its origin, which would wrap to a huge number if it were
    // converted to unsigned without a clamp.
    auto clock = std::make_shared<ManualClock>(Date{10}, HostInstant{std::chrono::nanoseconds(-5000)});
    SessionClock session(clock);
    EXPECT_EQ(session.monotonicMicroseconds(), 0u); // below the clock's origin
    // -5000 + 12999 = 7999 ns, which is 7 whole microseconds; rounding to nearest would have given
    // 8.
    clock->advance(std::chrono::nanoseconds(12999));
    EXPECT_EQ(session.monotonicMicroseconds(), 7u); // remainder dropped
    // The date is read from the underlying clock at this moment, so the wrapper must not keep a
    // copy from its construction.
    EXPECT_EQ(session.now(), clock->now());
}

// ---- Setup policy ---------------------------------------------------------------------------

TEST(CaptureSetupPolicy, ConfigurationRules) {
    const std::string unsupported(CaptureSetupPolicy::unsupportedConfigurationText);
    // The limits are tested from both sides and are inclusive: a buffer of 0.25 or 8 passes while
    // 0.24 and 8.01 fail, and a locale of 64 characters passes while 65 fails. NaN needs its own
    // row because it compares false with both bounds, so a test for "too small or too large" would
    // let it through.
    struct Row {
        CaptureConfiguration configuration;
        std::string expected; // empty: passes
    } rows[] = {
        {configurationOf({}), std::string(CaptureSetupPolicy::noSourceText)},
        {configurationOf({AudioSourceKind::microphone}, "en-US", 0.25), ""},
        {configurationOf({AudioSourceKind::microphone}, "en-US", 8), ""},
        {configurationOf({AudioSourceKind::microphone}, "en-US", 0.24), unsupported},
        {configurationOf({AudioSourceKind::microphone}, "en-US", 8.01), unsupported},
        {configurationOf({AudioSourceKind::microphone}, "en-US", std::numeric_limits<double>::infinity()), unsupported},
        {configurationOf({AudioSourceKind::microphone}, "en-US", std::nan("")), unsupported},
        {configurationOf({AudioSourceKind::microphone}, std::string(64, 'a')), ""},
        {configurationOf({AudioSourceKind::microphone}, std::string(65, 'a')), unsupported},
        {configurationOf({AudioSourceKind::microphone}, ""), unsupported},
        {configurationOf({AudioSourceKind::microphone}, " en-US"), unsupported},
        {configurationOf({AudioSourceKind::microphone}, "en-US\n"), unsupported},
        {configurationOf({AudioSourceKind::microphone}, "en\tUS"), unsupported},
        {configurationOf({AudioSourceKind::microphone}, "en-\xE2\x80\xAEUS"), unsupported}, // right-to-left override
    };
    for (const Row& row : rows) {
        const std::string text = failureText([&] { CaptureSetupPolicy::validate(row.configuration); });
        // An empty expectation is mapped to the helper's success sentence. The locale is printed
        // on failure, which tells the locale rows apart but not those that differ only in their
        // buffer.
        EXPECT_EQ(text, row.expected.empty() ? "no failure" : row.expected) << row.configuration.localeIdentifier;
    }
}

TEST(CaptureSetupPolicy, ReadinessRules) {
    using S = ReadinessState;
    const std::string invalid(CaptureSetupPolicy::invalidReadinessText);
    // Defaults describe a ready source without detail, so each row below spells out only what it
    // changes.
    const auto source = [](AudioSourceKind kind, S state = S::ready, std::string detail = "") {
        return SourceReadiness{kind, state, std::move(detail)};
    };
    const auto mic = AudioSourceKind::microphone;
    const auto system = AudioSourceKind::systemAudio;
    // Detail text may hold tabs and line feeds but no carriage return, and 4096 characters are the
    // most for the overall detail. A source's own detail has a lower limit: 2049 is refused there
    // although it would fit the overall one. Waiting for authorization at start is accepted for
    // computer audio alone, not for the microphone or transcription.
    struct Row {
        const char* name;
        CaptureReadiness readiness;
        std::string expected;
    } rows[] = {
        {"valid", {{source(mic), source(system)}, S::ready, ""}, ""},
        {"microphone twice", {{source(mic), source(mic)}, S::ready, ""}, invalid},
        {"missing source", {{source(mic)}, S::ready, ""}, invalid},
        {"tab and line feed allowed", {{source(mic), source(system)}, S::ready, "a\tb\nc"}, ""},
        {"carriage return refused", {{source(mic), source(system)}, S::ready, "a\rb"}, invalid},
        {"microphone at start", {{source(mic, S::authorizationAtStart), source(system)}, S::ready, ""}, invalid},
        {"computer audio at start", {{source(mic), source(system, S::authorizationAtStart)}, S::ready, ""}, ""},
        {"transcription at start", {{source(mic), source(system)}, S::authorizationAtStart, ""}, invalid},
        {"detail 4096", {{source(mic), source(system)}, S::ready, std::string(4096, 'd')}, ""},
        {"detail 4097", {{source(mic), source(system)}, S::ready, std::string(4097, 'd')}, invalid},
        {"source detail 2049", {{source(mic, S::ready, std::string(2049, 'd')), source(system)}, S::ready, ""}, invalid},
    };
    for (const Row& row : rows) {
        // The readiness is judged against a request for both sources. That is why a lone ready
        // microphone fails here as a missing source, and why a duplicate microphone can't stand in
        // for system audio.
        const std::string text = failureText([&] { CaptureSetupPolicy::validate(row.readiness, both); });
        EXPECT_EQ(text, row.expected.empty() ? "no failure" : row.expected) << row.name;
    }
}

// ---- Commands ----------------------------------------------------------------------------------

class CaptureCommands : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with an empty gate and
    // leases can't carry over from one to the next.
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();

    // Leak check for all the tests below: whatever they prepare, claim or borrow must be given
    // back, and every write that ended without acknowledgement must be resolved. This explains the
    // closing calls at the end of each test; leaving one out fails here and not at the place of
    // the leak.
    void TearDown() override {
        const auto snapshot = gate->snapshot();
        EXPECT_TRUE(snapshot.activeLeaseIDs.empty()) << snapshot.activeLeaseIDs.size() << " leases left";
        EXPECT_TRUE(snapshot.unresolvedWrites.empty());
    }
};

TEST_F(CaptureCommands, TitlesAreLimitedBeforeTrimmingAndShortenedAfter) {
    // 200 + 3896 = 4096 characters, exactly the raw limit. After trimming, 200 remain, exactly the
    // length a title may keep.
    const std::string exact = std::string(200, 'x') + std::string(3896, ' ');
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, exact, std::nullopt);
    EXPECT_EQ(command->title(), std::string(200, 'x'));
    EXPECT_EQ(command->action(), CaptureAction::start);
    // Revoking an unclaimed command gives its lease back to the gate, which the check in TearDown
    // depends on.
    EXPECT_EQ(command->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);

    // One more space makes 4097. It is refused although trimming would leave the same 200
    // characters, because the raw size is checked first.
    EXPECT_EQ(failureText([&] { (void)PreparedCaptureCommand::prepareStart(gate, microphone, exact + " ", std::nullopt); }),
              "The meeting title exceeds the local size limit.");
    // Two rules in one command: a title of nothing but whitespace gets the placeholder, and
    // passing an existing session ID turns the start into a recovery.
    auto blank = PreparedCaptureCommand::prepareStart(gate, microphone, " \n \t", SessionID::make());
    EXPECT_EQ(blank->title(), "Untitled meeting");
    EXPECT_EQ(blank->action(), CaptureAction::recovery);
    (void)blank->revokeUnclaimed();
    // Too many characters after trimming are cut without an error: 250 become 200.
    EXPECT_EQ(PreparedCaptureCommand::normalizedTitle(std::string(250, 'y')), std::string(200, 'y'));
}

TEST_F(CaptureCommands, OneExclusiveCaptureButObservationBesideIt) {
    auto start = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    // The first command has not been claimed yet, so exclusivity is taken when a command is
    // prepared and not when its work begins.
    EXPECT_EQ(failureOf<CoordinatorError>([&] { (void)PreparedCaptureCommand::prepareStart(gate, microphone, "B", std::nullopt); }),
              CoordinatorError::busy());
    // A check only observes, so the gate admits it next to the pending start. It comes without a
    // control, unlike a start, whose control makes the stop and pause commands.
    auto check = PreparedCaptureCommand::prepareCheck(gate, microphone);
    EXPECT_FALSE(check->control());
    (void)check->revokeUnclaimed();
    (void)start->revokeUnclaimed();
}

TEST_F(CaptureCommands, ClaimsOnceInItsOwnGate) {
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    auto other = std::make_shared<ApplicationWorkGate>();
    // The refusal must not use up the command: the claim in the right gate just below still
    // succeeds.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)command->claim(other); }),
              CaptureWorkError(CaptureWorkError::Code::incompatibleGate));
    auto call = command->claim(gate);
    // A repeated claim is refused by the gate itself, hence the gate's error type here instead of
    // the capture one.
    EXPECT_EQ(failureOf<ApplicationWorkGateError>([&] { (void)command->claim(gate); })->code(),
              ApplicationWorkGateError::Code::primaryAlreadyClaimed);
    EXPECT_EQ(command->revokeUnclaimed(), PrimaryAdmissionRevocation::alreadyClaimed);
    // Claiming and finishing the call leave the ownership open; it closes only by the explicit
    // call at the end of the test.
    EXPECT_FALSE(command->ownership()->isClosing());
    call->finish();
    call->finish(); // the root lease returns once
    command->ownership()->close();
}

TEST_F(CaptureCommands, ControlsMakeOneStopAtATimeAndNoneOnceClosing) {
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    auto call = command->claim(gate);
    auto control = command->control();
    ASSERT_TRUE(control);
    // The stop is kept unclaimed on purpose. It already blocks a second stop, but the pause below
    // can still be prepared next to it.
    auto stop = control->prepareStop();
    EXPECT_EQ(failureOf<CoordinatorError>([&] { (void)control->prepareStop(); }), CoordinatorError::busy());
    auto pause = control->preparePause();
    // A pause made before a change of the published runtime is stale.
    command->ownership()->updateRuntime(SessionState::recording, std::nullopt, CoordinatorOperation::idle);
    EXPECT_EQ(failureOf<CoordinatorError>([&] { command->ownership()->validateRuntime(*pause); }),
              CoordinatorError::invalidState());
    // The same runtime update leaves the stop valid: stopping must stay possible whatever state
    // the session has moved to in the meantime.
    EXPECT_NO_THROW(command->ownership()->validateRuntime(*stop));
    EXPECT_EQ(stop->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);
    EXPECT_EQ(pause->revokeUnclaimed(), PrimaryAdmissionRevocation::revoked);
    command->ownership()->close();
    // The control outlives the close, so it has to refuse new commands by itself. Both earlier
    // commands were revoked first, which leaves closing as the reason for the refusal.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)control->preparePause(); }),
              CaptureWorkError(CaptureWorkError::Code::retiring));
    call->finish();
}

// ---- Credit banks and native runs ---------------------------------------------------------------

TEST_F(CaptureCommands, BanksLendFreshLeasesAndCloseWhenTheLastComesBack) {
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    auto call = command->claim(gate);
    auto bank = command->ownership()->core();
    std::vector<std::shared_ptr<CaptureCreditScope>> lent;
    // The core bank holds four credits, so these loans empty it and the fifth request fails at
    // once instead of waiting.
    for (int i = 0; i < 4; ++i) lent.push_back(bank->borrow());
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)bank->borrow(); }),
              CaptureWorkError(CaptureWorkError::Code::creditUnavailable));
    // Copied before the return, because the scope is dropped from the list and its lease ID is
    // needed for the comparison.
    const ApplicationWorkLease returnedLease = lent.back()->lease();
    lent.back()->returned();
    lent.back()->returned(); // a second return is ignored
    lent.pop_back();
    auto again = bank->borrow();
    // A returned credit is lent again under a new lease ID, so a late holder of the old lease
    // can't pass for the new borrower.
    EXPECT_NE(again->lease().id(), returnedLease.id());
    // The lease is live but the credit ID is random: validation wants the two to belong together,
    // not just a valid lease.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { bank->validate(UUID::random(), again->lease()); }),
              CaptureWorkError(CaptureWorkError::Code::unavailable));

    // Four credits are out at this point: three in the list and the one borrowed again. Closing
    // does not take them back, it changes what happens when they return.
    bank->close();
    lent.back()->returned(); // idle again, but the bank is closing
    lent.pop_back();
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)bank->borrow(); }),
              CaptureWorkError(CaptureWorkError::Code::retiring));
    // Passing a live credit as parent is the exception to the closing rule. It lets work already
    // under way take one more step, where the plain request just above is refused.
    auto continued = bank->borrow(again.get()); // continuing a live credit
    continued->returned();
    for (auto& credit : lent) credit->returned();
    again->returned();
    // All loans are back and still none is idle: a closing bank ends returned leases in the gate
    // instead of keeping them for the next borrower.
    EXPECT_EQ(bank->idleCount(), 0u); // finished in the gate
    command->ownership()->close();
    call->finish();
}

TEST_F(CaptureCommands, NativeRunsLendRolesAndSettleBeforeTheNextOpens) {
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    auto call = command->claim(gate);
    auto ownership = command->ownership();
    // The run's identity takes its session from the command's own authority; only the generation
    // is made fresh here.
    const CaptureIdentity identity{command->authority()->sessionID, GenerationID::make(), 0};
    EXPECT_EQ(NativeCaptureWorkRole::supportedRoles().size(), 31u);
    auto run = ownership->makeRun(identity);
    EXPECT_EQ(ownership->native()->idleCount(), 0u); // the run holds the whole native bank

    const auto mic = AudioSourceKind::microphone;
    auto results = run->borrow(NativeCaptureWorkRole::speechResults(mic));
    // A role is lent to one holder at a time, and the same role for the same source is refused
    // while the first scope is live.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)run->borrow(NativeCaptureWorkRole::speechResults(mic)); }),
              CaptureWorkError(CaptureWorkError::Code::creditUnavailable));
    // A receiver role can't be had through a plain borrow, whatever credits are free. The stop
    // receiver further down is obtained through claimReceiver for the same run.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)run->borrow(NativeCaptureWorkRole::preparationReceiver()); }),
              CaptureWorkError(CaptureWorkError::Code::invalidPurpose));

    run->retire();
    // Teardown work forks from a live scope while the run retires; start-side work does not.
    auto finalize = results->fork(NativeCaptureWorkRole::speechFinalize(mic));
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)results->fork(NativeCaptureWorkRole::speechPrepare(mic)); }),
              CaptureWorkError(CaptureWorkError::Code::retiring));
    // Retiring alone does not make room for another run: the two scopes still out keep this one
    // unsettled, and the new run is refused until they finish.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)ownership->makeRun(identity); }),
              CaptureWorkError(CaptureWorkError::Code::retiring));
    finalize->finish();
    results->finish();
    // Finishing a scope again has no effect. If it counted twice, a run could settle while another
    // role was still at work.
    results->finish();
    EXPECT_TRUE(run->isSettled());
    // A stop of a settled run claims a bare credit.
    auto receiver = run->claimReceiver(NativeCaptureWorkRole::stopReceiver());
    // The run is over, so the receiver gets no scope in it, just a loan. That loan goes back
    // before the next run is made, because a run takes the whole native bank.
    EXPECT_FALSE(receiver.scope);
    ASSERT_TRUE(receiver.loan);
    receiver.loan->returned();
    auto next = ownership->makeRun(identity);
    next->retire();
    ownership->close();
    call->finish();
}

TEST_F(CaptureCommands, ARetiringRunLendsOnlyTeardownForkedFromLiveWork) {
    const auto mic = AudioSourceKind::microphone;
    // A lapsed parent is an object that still exists but whose role was finished before the run
    // retired; none passes a null pointer. The two are separate because holding a pointer to a
    // parent must not count as live work.
    enum class Parent { live, lapsed, none };
    struct Row {
        const char* name;
        NativeCaptureWorkRole role;
        Parent parent;
        std::optional<CaptureWorkError::Code> expected; // nothing: lent
    };
    const Row rows[] = {
        {"teardown from live work", NativeCaptureWorkRole::speechFinalize(mic), Parent::live, std::nullopt},
        {"start-side from live work", NativeCaptureWorkRole::speechPrepare(mic), Parent::live,
         CaptureWorkError::Code::retiring},
        // The parent gave its role back, so its credit no longer validates:
        // the run is retiring and nothing live continues.
        {"teardown from lapsed work", NativeCaptureWorkRole::speechFinalize(mic), Parent::lapsed,
         CaptureWorkError::Code::retiring},
        {"teardown without parent", NativeCaptureWorkRole::plain(NativeCaptureWorkRole::Kind::halCleanup), Parent::none,
         CaptureWorkError::Code::retiring},
    };
    // The gate is shared by all rows and admits one exclusive capture, so each pass has to finish
    // and close everything or the next start is refused as busy.
    for (const Row& row : rows) {
        auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
        auto call = command->claim(gate);
        auto ownership = command->ownership();
        auto run = ownership->makeRun(CaptureIdentity{command->authority()->sessionID, GenerationID::make(), 0});
        // Needed most in the lapsed row: with the parent already finished, retiring would
        // otherwise settle the run at once and the row would test a settled run instead of a
        // retiring one.
        auto keeper = run->borrow(NativeCaptureWorkRole::stopWorker()); // keeps the run from settling
        auto parent = run->borrow(NativeCaptureWorkRole::speechResults(mic));
        if (row.parent == Parent::lapsed) parent->finish();
        run->retire();
        std::optional<CaptureWorkError::Code> code;
        std::shared_ptr<NativeCaptureWorkScope> lent;
        try {
            // The loan is requested on the run with an explicit parent. This is the same rule that
            // fork applies from a scope, but here the parent can also be lapsed or absent.
            lent = run->borrow(row.role, row.parent == Parent::none ? nullptr : parent.get());
        } catch (const CaptureWorkError& e) {
            // The specific handler has to come before the one for Error, which would otherwise
            // take every failure and lose the code.
            code = e.code();
        } catch (const Error& e) {
            ADD_FAILURE() << row.name << ": " << e.description();
        }
        // One comparison covers both outcomes: no code means the role was lent, so an unexpected
        // refusal and an unexpected loan both fail.
        EXPECT_EQ(code, row.expected) << row.name;
        if (lent) lent->finish();
        // In the lapsed row this is a second finish and does nothing; in the others it returns the
        // parent. The run can settle only after the keeper has followed.
        parent->finish();
        keeper->finish();
        EXPECT_TRUE(run->isSettled()) << row.name;
        ownership->close();
        call->finish();
    }
}

TEST_F(CaptureCommands, ARunReadsSettledOnlyOnceItsCreditsAreBackInTheBank) {
    // The next generation opens as soon as the previous run reads settled,
    // possibly on another thread than the one returning the last role.
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    auto call = command->claim(gate);
    auto ownership = command->ownership();
    const CaptureIdentity identity{command->authority()->sessionID, GenerationID::make(), 0};
    // The window between settling and returning the credits is very short, so one pass would
    // rarely hit it. The rounds reuse one identity, which is allowed once the previous run has
    // settled.
    for (int round = 0; round < 200; ++round) {
        auto run = ownership->makeRun(identity);
        auto last = run->borrow(NativeCaptureWorkRole::stopWorker());
        run->retire();
        std::atomic<bool> ready{false};
        // A plain optional is enough although another thread writes it: the main thread reads it
        // only after join, which orders the two accesses.
        std::optional<std::size_t> idleWhenSettled;
        std::thread watcher([&] {
            ready = true;
            // A run that does not settle would spin forever. After ten seconds the watcher leaves
            // the count empty, and the assertion reports that as a mismatch instead of a hang.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!run->isSettled()) {
                if (std::chrono::steady_clock::now() > giveUp) return;
            }
            // Read directly after the run first looks settled. If settling were published before
            // the last credit was back, this count could come out below 32.
            idleWhenSettled = ownership->native()->idleCount();
        });
        // Waits until the watcher is running, so the last role is returned while it polls and not
        // before it has started.
        while (!ready) {
        }
        last->finish();
        watcher.join();
        // The assertion comes after join because a failing ASSERT leaves the function, and
        // destroying a thread that is still joinable terminates the program.
        ASSERT_EQ(idleWhenSettled, std::optional<std::size_t>(32)) << "round " << round;
    }
    ownership->makeRun(identity)->retire();
    ownership->close();
    call->finish();
}

TEST_F(CaptureCommands, AStopRequestEndsStartSideWorkAndMarksItObserved) {
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    auto call = command->claim(gate);
    auto ownership = command->ownership();
    auto run = ownership->makeRun(CaptureIdentity{command->authority()->sessionID, GenerationID::make(), 0});
    auto start = std::make_shared<NativeCaptureOperation>(NativeCaptureOperation::Kind::start, call,
                                                          run->identity(), run);
    // An operation can be claimed only for its own kind. The refused read does not consume it
    // either, as the check after the cancelled start shows.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)start->claimRead(*gate); }),
              CaptureWorkError(CaptureWorkError::Code::invalidPurpose));
    auto stop = command->control()->prepareStop();
    // Preparing the stop is enough: it is still unclaimed, yet the start is already cancelled.
    // Work that has not begun therefore doesn't wait for the stop to be carried out.
    EXPECT_EQ(failureOf<CoordinatorError>([&] { (void)start->claimStart(*gate); }), CoordinatorError::cancelled());
    EXPECT_FALSE(start->isConsumed());
    // Observed: the stop can no longer be withdrawn.
    EXPECT_EQ(stop->revokeUnclaimed(), PrimaryAdmissionRevocation::alreadyClaimed);
    // The stop request also reaches the run, which refuses a start-side role with the same
    // cancellation. The stop worker below is still lent, or the stop could not do its job.
    EXPECT_EQ(failureOf<CoordinatorError>([&] { (void)run->borrow(NativeCaptureWorkRole::speechPrepare(AudioSourceKind::microphone)); }),
              CoordinatorError::cancelled());
    auto worker = run->borrow(NativeCaptureWorkRole::stopWorker());
    worker->finish();
    // An observed stop can't be revoked, so claiming and finishing it is the way left to give its
    // lease back.
    auto stopCall = stop->claim(gate);
    stopCall->finish();
    run->retire();
    ownership->close();
    call->finish();
}

// ---- Store operations ---------------------------------------------------------------------------

TEST_F(CaptureCommands, StoreWritesEndAcknowledgedNotAcknowledgedOrUnknown) {
    auto command = PreparedCaptureCommand::prepareStart(gate, microphone, "A", std::nullopt);
    auto call = command->claim(gate);
    auto owner = command->ownership();
    // The record uses the session ID of the command's authority, because the owner accepts writes
    // for that session alone.
    SessionRecord record(command->authority()->sessionID, "A", Date{1}, microphone, std::nullopt);
    SessionCheckpoint checkpoint{record, {}, {}, {}, std::nullopt};

    // Differs from the valid checkpoint in nothing but the session ID, so the refusal can have no
    // other cause. The empty list afterwards shows that it came before a write was registered.
    SessionCheckpoint foreign = checkpoint;
    foreign.session.id = SessionID::make();
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)CaptureStoreOperation::checkpoint(foreign, owner); }),
              CaptureWorkError(CaptureWorkError::Code::invalidPurpose));
    EXPECT_TRUE(gate->snapshot().unresolvedWrites.empty());

    auto acknowledged = CaptureStoreOperation::checkpoint(checkpoint, owner);
    auto neverClaimed = CaptureStoreOperation::checkpoint(checkpoint, owner);
    auto unknown = CaptureStoreOperation::checkpoint(checkpoint, owner);
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)CaptureStoreOperation::checkpoint(checkpoint, owner); }),
              CaptureWorkError(CaptureWorkError::Code::creditUnavailable)); // three write slots

    // A checkpoint can't be claimed as a create. The wrong claim leaves the operation usable, as
    // the right one succeeds on the next line.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)acknowledged->claimCreate(*gate); }),
              CaptureWorkError(CaptureWorkError::Code::invalidPurpose));
    auto receipt = acknowledged->claimCheckpoint(*gate);
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { (void)acknowledged->claimCheckpoint(*gate); }),
              CaptureWorkError(CaptureWorkError::Code::alreadyClaimed));
    // Acknowledging belongs between claim and finish and is accepted once. The receipt is finished
    // first and the operation after it; only then is the write expected to be settled.
    receipt->acknowledge();
    EXPECT_THROW(receipt->acknowledge(), ApplicationWorkGateError);
    receipt->finish();
    acknowledged->finish();
    EXPECT_FALSE(acknowledged->issue()->isUnresolved());

    // Finished without a claim, so no receiver ever began this write. That is a definite outcome:
    // not acknowledged, and not unknown.
    neverClaimed->finish();
    auto unknownReceipt = unknown->claimCheckpoint(*gate);
    // This one was claimed but never acknowledged. The receiver may or may not have stored the
    // data, so the outcome has to be recorded as unknown.
    unknownReceipt->finish();
    unknown->finish();
    const auto rows = gate->snapshot().unresolvedWrites;
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Two rows are left, since the acknowledged write is gone from the list. The issue ID
        // tells them apart, so the test doesn't depend on their order.
        const auto expected = row.id == neverClaimed->issue()->id() ? AcceptedWriteState::notAcknowledged
                                                                    : AcceptedWriteState::outcomeUnknown;
        EXPECT_EQ(row.state, expected);
    }
    // An owner can resolve only an issue that is still open; the acknowledged one has nothing left
    // to resolve and refuses.
    EXPECT_EQ(failureOf<CaptureWorkError>([&] {
                  acknowledged->issue()->resolveByOwner(record.id, acknowledged->issue()->id());
              }),
              CaptureWorkError(CaptureWorkError::Code::receiverNotAcknowledged));
    // Resolving takes both the session ID and the issue's own ID. Without these two calls the
    // writes would stay listed in the gate and TearDown would fail.
    neverClaimed->issue()->resolveByOwner(record.id, neverClaimed->issue()->id());
    unknown->issue()->resolveByOwner(record.id, unknown->issue()->id());
    EXPECT_FALSE(neverClaimed->issue()->isUnresolved());

    // Reads are built directly, without a checkpoint. They have no write outcome to report, so
    // acknowledging the receipt is refused while finishing it works as usual.
    auto read = std::make_shared<CaptureStoreOperation>(owner, record.id, std::nullopt, std::nullopt,
                                                        CaptureStoreOperation::Kind::read);
    auto readReceipt = read->claimRead(*gate);
    EXPECT_EQ(failureOf<CaptureWorkError>([&] { readReceipt->acknowledge(); }),
              CaptureWorkError(CaptureWorkError::Code::invalidPurpose));
    readReceipt->finish();
    read->finish();
    owner->close();
    call->finish();
}

TEST_F(CaptureCommands, DirectCallsUndoWhatTheyDidWhenAStepFails) {
    SessionRecord record(SessionID::make(), "A", Date{1}, microphone, std::nullopt);
    // A direct call needs only the checkpoint and the gate: the test prepares no command and
    // claims no ownership, and finishing the call is its only cleanup.
    auto direct = DirectCaptureStoreCall::beginCheckpoint(SessionCheckpoint{record, {}, {}, {}, std::nullopt}, gate);
    auto receipt = direct->operation()->claimCheckpoint(*gate);
    receipt->acknowledge();
    receipt->finish();
    direct->finish();

    auto check = DirectNativeCaptureCall::prepareCheck(gate, microphone);
    // A check is claimed as a read, the same claim that a start operation refuses.
    auto readReceipt = check->operation()->claimRead(*gate);
    readReceipt->finish();
    check->finish();

    // A direct start has two endings: finish ends the call, retire ends the capture. A caller that
    // only finishes it leaves the ownership open, and with it the leases TearDown looks for.
    auto start = DirectNativeCaptureCall::prepareStart(gate, microphone, CaptureIdentity{record.id, GenerationID::make(), 0});
    start->finish(); // the capture it started goes on …
    EXPECT_FALSE(start->call()->command()->ownership()->isClosing());
    start->retire(); // … until it is retired
    EXPECT_TRUE(start->call()->command()->ownership()->isClosing());
}

} // namespace
} // namespace nimbra::captureworktest

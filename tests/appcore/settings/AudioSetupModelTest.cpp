// The audio setup model over the real session coordinator (on the test's
// main executor, so every run is deterministic) with the fake capture
// service scripted per call: a table of calls and scripted results, each
// row ending with its phase, readiness, notice and a gate at rest.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/settings/AudioSetupModel.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../MainTurn.hpp"
#include "application/workgate/CoordinatorError.hpp"
#include "support/session/FakeSessionPeers.hpp"

namespace nimbra {
namespace {

using Phase = AudioSetupPhase;

const CaptureConfiguration microphoneOnly{{AudioSourceKind::microphone}, "en-US", 4.0};
const CaptureConfiguration withComputerAudio{{AudioSourceKind::microphone, AudioSourceKind::systemAudio}, "en-US",
                                             4.0};

CaptureReadiness readinessOf(std::vector<SourceReadiness> sources, ReadinessState transcription) {
    return CaptureReadiness{std::move(sources), transcription, ""};
}

// The coordinator, its fakes, the gate and the model of one row.
struct AudioRun {
    // A reference, so the executor must outlive the run. The members below are built in the order
    // they are written: the gate first, then the fakes on that gate, then the coordinator over
    // them and last the model.
    ManualMainExecutor& main;
    // The fakes, the coordinator and the model share this one gate; a model given a different gate
    // from its coordinator's has no service, as the last test shows.
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<testing::FakeAdmittedMeetingStore> store = std::make_shared<testing::FakeAdmittedMeetingStore>(gate);
    std::shared_ptr<testing::FakeAdmittedCaptureService> capture =
        std::make_shared<testing::FakeAdmittedCaptureService>(gate);
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(Date{800000000.0}, HostInstant{std::chrono::seconds(100)});
    std::shared_ptr<SessionCoordinator> coordinator =
        SessionCoordinator::make(main.executor(), store, capture, SessionClock(clock), gate, std::nullopt);
    std::shared_ptr<AudioSetupModel> model = AudioSetupModel::make(main, coordinator, microphoneOnly, gate);
    std::optional<UpdateReservation> update{};
    bool waited = false;

    void onMain(const std::function<void()>& step) { testing::runOnMain(main, step); }
};

using AudioStep = std::function<void(AudioRun&)>;

// Steps are built with the table and run later, so the lambda copies its arguments; a reference to
// configuration could be gone by then. With recheck the model checks at once, and without it the
// model is enabled but stays idle with no readiness call.
AudioStep enable(const CaptureConfiguration& configuration = microphoneOnly, bool recheck = true) {
    return [=](AudioRun& run) { run.onMain([&] { run.model->update(configuration, true, recheck); }); };
}
AudioStep disable() {
    return [](AudioRun& run) { run.onMain([&] { run.model->update(run.model->configuration(), false, false); }); };
}
// begin(false) asks for a check. It does nothing while the model is disabled or already checking,
// or after it has quit.
AudioStep check() {
    return [](AudioRun& run) { run.onMain([&] { run.model->begin(false); }); };
}
// begin(true) asks for a preparation. The last check has a say in it: the rows with unavailable
// transcription or a denied microphone end without a prepare call.
AudioStep prepare() {
    return [](AudioRun& run) { run.onMain([&] { run.model->begin(true); }); };
}
// During a preparation the phase stays at cancelling until the service call ends, and then the
// cancel text appears. With no worker the earlier notice stays.
AudioStep cancel() {
    return [](AudioRun& run) { run.onMain([&] { run.model->cancel(); }); };
}
// Quitting while a check runs leaves the phase at cancelling until the call is released; the
// result is then dropped and later commands are ignored.
AudioStep quit() {
    return [](AudioRun& run) { run.onMain([&] { run.model->quit(); }); };
}
// Scripts one call of the given kind; a later readiness call without a script returns the reported
// readiness. A row with one hang can therefore have its first check stuck and its second succeed.
AudioStep script(testing::FakeCaptureCall call, testing::FakeCall behaviour) {
    return [=](AudioRun& run) { run.capture->script(call, behaviour); };
}
AudioStep reports(CaptureReadiness readiness) {
    return [=](AudioRun& run) { run.capture->setReadiness(readiness); };
}
AudioStep releaseHung() {
    return [](AudioRun& run) {
        // The executor has to run after the release: the worker then ends, and a check that was
        // pending behind it starts. If that one hangs as well, the row needs a second
        // releaseHung().
        run.capture->releaseHung();
        run.main.runUntilIdle();
    };
}
AudioStep reserveAnUpdate() {
    // The reservation is kept in the run; while it stands, a new command is refused and the model
    // shows its update notice without a readiness call.
    return [](AudioRun& run) { run.update = run.gate->reserveUpdate(UpdateOperationID::make()); };
}
// checkAndWait, run to its end.
AudioStep checkAndWait() {
    return [](AudioRun& run) {
        auto body = [&run]() -> boost::asio::awaitable<void> {
            // Joins the check that is running and the one pending after it, so that row needs two
            // releases before waited is true. During a preparation it returns at once.
            co_await run.model->checkAndWait();
            run.waited = true;
        };
        boost::asio::co_spawn(run.main.executor(), body, boost::asio::detached);
        // This returns when nothing can go on, even if checkAndWait() is still suspended; that is
        // why waited can be false in the next step.
        run.main.runUntilIdle();
    };
}
// The phase at this point of the row.
AudioStep expectPhase(Phase phase) {
    return [=](AudioRun& run) { run.onMain([&] { EXPECT_EQ(run.model->phase(), phase); }); };
}

struct AudioCase {
    const char* name;
    // The steps run in order; the fields after them are what the model and the fake must show at
    // the end. The two counts cover the whole row, so a repeated or skipped check is seen even
    // when the final state is right.
    std::vector<AudioStep> steps;
    Phase phase;
    std::optional<CaptureReadiness> readiness;
    std::optional<std::string> notice;
    std::size_t readinessCalls;
    std::size_t prepareCalls;
};

const CaptureReadiness allReady = readinessOf({{AudioSourceKind::microphone, ReadinessState::ready, ""}},
                                              ReadinessState::ready);
// This one and micDenied rule out a preparation, so their rows expect no prepare call even though
// prepare() is among the steps.
const CaptureReadiness noSpeech = readinessOf({{AudioSourceKind::microphone, ReadinessState::ready, ""}},
                                              ReadinessState::unavailable);
const CaptureReadiness micDenied = readinessOf({{AudioSourceKind::microphone, ReadinessState::permissionDenied, ""}},
                                               ReadinessState::ready);
// Authorization that is left to the start does not stand in the way: a preparation with this
// readiness ends with the full prepared notice.
const CaptureReadiness atStart = readinessOf({{AudioSourceKind::microphone, ReadinessState::ready, ""},
                                              {AudioSourceKind::systemAudio, ReadinessState::authorizationAtStart, ""}},
                                             ReadinessState::ready);
const CaptureReadiness bothReady = readinessOf({{AudioSourceKind::microphone, ReadinessState::ready, ""},
                                               {AudioSourceKind::systemAudio, ReadinessState::ready, ""}},
                                              ReadinessState::ready);
// Missing assets allow a preparation, but readiness that still reports them afterwards gives the
// partly prepared notice.
const CaptureReadiness assetsMissing = readinessOf({{AudioSourceKind::microphone, ReadinessState::ready, ""}},
                                                   ReadinessState::assetsRequired);

class AudioSetupModelTableTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioSetupModelTableTest, EndsInTheExpectedState) {
    const AudioCase& row = GetParam();
    // Declared outside the block because the run refers to it, and so that work posted while the
    // run is destroyed can still be carried out by the last runUntilIdle().
    ManualMainExecutor main;
    {
        AudioRun run{main};
        run.capture->setReadiness(allReady);
        for (const AudioStep& step : row.steps) step(run);
        run.main.runUntilIdle();
        run.onMain([&] {
            EXPECT_EQ(run.model->phase(), row.phase);
            EXPECT_EQ(run.model->readiness(), row.readiness);
            EXPECT_EQ(run.model->notice(), row.notice);
        });
        EXPECT_EQ(run.capture->callCount(testing::FakeCaptureCall::readiness), row.readinessCalls);
        EXPECT_EQ(run.capture->callCount(testing::FakeCaptureCall::prepare), row.prepareCalls);
        // At rest every prepared command ended revoked or finished.
        if (row.phase == Phase::idle) {
            EXPECT_TRUE(run.gate->snapshot().activeLeaseIDs.empty());
            EXPECT_TRUE(run.gate->snapshot().unclaimedPrimaryCommandIDs.empty());
        }
        // The order of the cleanup matters: hung calls are released and the reservation is
        // cancelled, then the model quits, and then the coordinator shuts down, so that no worker
        // is left waiting on a hung call when the run is destroyed.
        run.capture->releaseHung();
        if (run.update) run.gate->cancelBeforeNativeHandoff(*run.update);
        run.onMain([&] { run.model->quit(); });
        auto shutdown = [coordinator = run.coordinator]() -> boost::asio::awaitable<void> {
            co_await coordinator->shutdown();
        };
        boost::asio::co_spawn(main.executor(), shutdown, boost::asio::detached);
        main.runUntilIdle();
    }
    main.runUntilIdle();
}

const std::string cancelled(AudioSetupModel::cancelledNotice);

// The row with a change during a check shows how the steps combine. The first readiness call
// hangs, enable(withComputerAudio) cancels it, and the phase is cancelling until releaseHung();
// then the pending check runs with the new configuration, which makes two readiness calls and
// leaves bothReady with no notice. Disabling instead leaves nothing pending, so that row ends with
// one call and no readiness.
INSTANTIATE_TEST_SUITE_P(
    Rows, AudioSetupModelTableTest,
    ::testing::Values(
        AudioCase{"a new model is disabled", {check(), prepare(), checkAndWait()}, Phase::idle, std::nullopt,
                  std::nullopt, 0, 0},
        AudioCase{"the same configuration and flag change nothing", {[](AudioRun& run) {
                      // Written out because neither enable() nor disable() can express it: enabled
                      // stays false while recheck is true, and still nothing is checked.
                      run.onMain([&] { run.model->update(microphoneOnly, false, true); });
                  }},
                  Phase::idle, std::nullopt, std::nullopt, 0, 0},
        AudioCase{"enabling with a recheck checks at once", {enable()}, Phase::idle, allReady, std::nullopt, 1, 0},
        AudioCase{"enabling without a recheck does not check", {enable(microphoneOnly, false)}, Phase::idle,
                  std::nullopt, std::nullopt, 0, 0},
        AudioCase{"a check while checking changes nothing",
                  {script(testing::FakeCaptureCall::readiness, testing::FakeCall::hang()), enable(), check(),
                   expectPhase(Phase::checking), releaseHung()},
                  Phase::idle, allReady, std::nullopt, 1, 0},
        AudioCase{"a change during a check cancels it and checks the new configuration",
                  {script(testing::FakeCaptureCall::readiness, testing::FakeCall::hang()), enable(),
                   reports(bothReady), enable(withComputerAudio), expectPhase(Phase::cancelling), releaseHung()},
                  Phase::idle, bothReady, std::nullopt, 2, 0},
        AudioCase{"disabling cancels the check and none follows",
                  {script(testing::FakeCaptureCall::readiness, testing::FakeCall::hang()), enable(), disable(),
                   expectPhase(Phase::cancelling), releaseHung()},
                  Phase::idle, std::nullopt, std::nullopt, 1, 0},
        AudioCase{"no preparation after transcription unavailable", {reports(noSpeech), enable(), prepare()},
                  Phase::idle, noSpeech, std::nullopt, 1, 0},
        AudioCase{"no preparation after a denied microphone", {reports(micDenied), enable(), prepare()}, Phase::idle,
                  micDenied, std::nullopt, 1, 0},
        AudioCase{"a preparation that can start", {reports(atStart), enable(withComputerAudio), prepare()},
                  Phase::idle, atStart, std::string(AudioSetupModel::preparedNotice), 1, 1},
        AudioCase{"a preparation that leaves something missing",
                  {reports(assetsMissing), enable(), prepare()}, Phase::idle, assetsMissing,
                  std::string(AudioSetupModel::preparedPartlyNotice), 1, 1},
        AudioCase{"cancel without a worker keeps the notice",
                  {reports(assetsMissing), enable(), prepare(), cancel()}, Phase::idle, assetsMissing,
                  std::string(AudioSetupModel::preparedPartlyNotice), 1, 1},
        AudioCase{"cancel during a preparation shows its text after the worker ends",
                  {enable(), script(testing::FakeCaptureCall::prepare, testing::FakeCall::hang()), prepare(),
                   expectPhase(Phase::preparing), cancel(), expectPhase(Phase::cancelling), releaseHung()},
                  Phase::idle, std::nullopt, cancelled, 1, 1},
        AudioCase{"a coordinator cancellation shows nothing",
                  {script(testing::FakeCaptureCall::readiness, testing::FakeCall::fail(CoordinatorError::cancelled())),
                   enable()},
                  Phase::idle, std::nullopt, std::nullopt, 1, 0},
        AudioCase{"a busy coordinator shows its own text",
                  {script(testing::FakeCaptureCall::readiness, testing::FakeCall::fail(CoordinatorError::busy())), enable()},
                  Phase::idle, std::nullopt, CoordinatorError::busy().description(), 1, 0},
        AudioCase{"a capture failure shows its message",
                  {script(testing::FakeCaptureCall::readiness,
                          testing::FakeCall::fail(CaptureFailure("The microphone is in use by another program."))),
                   enable()},
                  Phase::idle, std::nullopt, std::string("The microphone is in use by another program."), 1, 0},
        AudioCase{"an update reservation refuses the command", {reserveAnUpdate(), enable()}, Phase::idle,
                  std::nullopt, std::string(AudioSetupModel::updateInProgressNotice), 0, 0},
        AudioCase{"quit twice is quit once and nothing is applied after it",
                  {script(testing::FakeCaptureCall::readiness, testing::FakeCall::hang()), enable(), quit(), quit(),
                   expectPhase(Phase::cancelling), releaseHung(), check(), prepare()},
                  Phase::idle, std::nullopt, std::nullopt, 1, 0},
        AudioCase{"checkAndWait while a preparation runs returns at once",
                  {enable(), script(testing::FakeCaptureCall::prepare, testing::FakeCall::hang()), prepare(), checkAndWait(),
                   [](AudioRun& run) { EXPECT_TRUE(run.waited); }, releaseHung()},
                  Phase::idle, allReady, std::string(AudioSetupModel::preparedNotice), 1, 1},
        AudioCase{"checkAndWait joins a check and the pending one after it",
                  {script(testing::FakeCaptureCall::readiness, testing::FakeCall::hang()), enable(),
                   script(testing::FakeCaptureCall::readiness, testing::FakeCall::hang()), reports(bothReady),
                   enable(withComputerAudio), checkAndWait(), [](AudioRun& run) { EXPECT_FALSE(run.waited); },
                   releaseHung(), releaseHung(), [](AudioRun& run) { EXPECT_TRUE(run.waited); }},
                  Phase::idle, bothReady, std::nullopt, 2, 0}),
    [](const ::testing::TestParamInfo<AudioCase>& info) {
        // GoogleTest takes letters, digits and underscores in a parameter name and needs the names
        // to be unique, so two rows must differ in more than their punctuation. "quit twice"
        // becomes "quit_twice". The cast keeps isalnum defined for a negative char.
        std::string name;
        for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(AudioSetupModelServiceTest, AServiceOnAnotherGateIsNoServiceAtAll) {
    ManualMainExecutor main;
    AudioRun run{main};
    const auto otherGate = std::make_shared<ApplicationWorkGate>();
    // The coordinator works on run.gate, so this model cannot use it as its service, but it keeps
    // the gate it was given.
    auto model = AudioSetupModel::make(main, run.coordinator, microphoneOnly, otherGate);
    run.onMain([&] {
        EXPECT_FALSE(model->hasService());
        EXPECT_EQ(model->workGate(), otherGate);
        // On a model with a service this update would check at once; here it and begin() leave the
        // phase idle, and the call count below shows that the capture service was not reached.
        model->update(microphoneOnly, true, true);
        model->begin(false);
        EXPECT_FALSE(model->canPrepare());
        EXPECT_EQ(model->phase(), AudioSetupPhase::idle);
    });
    EXPECT_EQ(run.capture->callCount(testing::FakeCaptureCall::readiness), 0u);
    // Without a gate of its own the model takes the service's.
    auto sharing = AudioSetupModel::make(main, run.coordinator, microphoneOnly, nullptr);
    run.onMain([&] {
        EXPECT_TRUE(sharing->hasService());
        EXPECT_EQ(sharing->workGate(), run.gate);
        model->quit();
        sharing->quit();
        run.model->quit();
    });
    auto shutdown = [coordinator = run.coordinator]() -> boost::asio::awaitable<void> {
        co_await coordinator->shutdown();
    };
    boost::asio::co_spawn(main.executor(), shutdown, boost::asio::detached);
    main.runUntilIdle();
}

} // namespace
} // namespace nimbra

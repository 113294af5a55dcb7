/*
 * Checks how capture readiness follows from the microphone status, the speech check and the
 * selected sources, and when preparation goes on to ask for access or install speech assets. Some
 * tests replace the platform operations with scripted ones whose counters show what was requested,
 * while others call the live ones against the speech model on this machine. Asynchronous work is
 * spawned on a hand-driven executor and pumped until it is done, after which its value or its
 * exception is fetched. Preparation also takes a receipt claimed from a work gate, and that
 * receipt is finished before the call it came from.
 */
#include "adapters/capture/NativeCapturePreparation.hpp"

#include <gtest/gtest.h>

#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "foundation/async/AsyncTestSupport.hpp"

#include <fstream>

namespace nimbra::nativecapturepreparationtest {
namespace {

using testing::spawnRecorded;
using S = ReadinessState;

// The set's order decides the order of the reported sources, so tests below read index 0 as the
// microphone and index 1 as computer audio.
const CaptureConfiguration both{{AudioSourceKind::microphone, AudioSourceKind::systemAudio}, "en-GB", 1.0};

// Pumps the executor on the calling thread until the work is done. An exception thrown by the work
// comes out of get(), so a test that expects one may spawn the work itself and catch it there.
template <class T>
T run(ManualMainExecutor& main, boost::asio::awaitable<T> work) {
    auto result = spawnRecorded(main.executor(), std::move(work));
    EXPECT_TRUE(main.runUntil([&] { return result->done.load(); }));
    return result->get();
}

// Scripted platform operations that count what preparation asked for.
struct Scripted {
    // A raw status number. As the readiness table below shows, 0 still needs permission, 1 is
    // restricted, 2 is denied, 3 is granted, and an unknown value such as 7 counts as unavailable.
    int microphone = 3;
    LocalSpeechReadiness speech{S::ready, "speech"};
    int accessRequests = 0;
    int installs = 0;
    // When empty, an install is counted but the speech state stays as it was. When set, it becomes
    // what the next speech check returns.
    std::optional<LocalSpeechReadiness> afterInstall;

    // The lambdas hold a pointer to this object, so it must outlive the returned dependencies and
    // any coroutine started from them.
    NativeCapturePreparationDependencies dependencies() {
        NativeCapturePreparationDependencies d;
        d.microphoneStatus = [this] { return microphone; };
        d.requestMicrophoneAccess = [this]() -> boost::asio::awaitable<bool> {
            ++accessRequests;
            // Granting access also changes the status, so a check made after the request sees a
            // granted microphone.
            microphone = 3;
            co_return true;
        };
        d.speechReadiness = [this](CaptureConfiguration) -> boost::asio::awaitable<LocalSpeechReadiness> { co_return speech; };
        d.installSpeechAssets = [this](CaptureConfiguration, const NativeCaptureReceipt&) -> boost::asio::awaitable<void> {
            ++installs;
            if (afterInstall) speech = *afterInstall;
            co_return;
        };
        return d;
    }
};

TEST(NativeCapturePreparationTest, SpeechLocalesAreEnglishOnly) {
    // Case is ignored and both hyphen and underscore separate the region, so "EN-au" and "en_GB"
    // both map to "en-US". "eng" is refused, which shows that merely beginning with "en" is not
    // enough.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"en-US", "en-US"}, {"en_GB", "en-US"}, {"en", "en-US"}, {"EN-au", "en-US"}, {"fr-FR", std::nullopt},
        {"", std::nullopt}, {"eng", std::nullopt}};
    for (const auto& [identifier, expected] : rows) EXPECT_EQ(supportedSpeechLocale(identifier), expected) << identifier;
}

TEST(NativeCapturePreparationTest, ReadinessFollowsSourcesAndSpeech) {
    ManualMainExecutor main;
    struct Row {
        std::set<AudioSourceKind> sources;
        int microphone;
        std::vector<S> expectedSources;
        S transcription;
    };
    // The first row has a granted microphone and ready speech, yet no selected source makes
    // transcription unavailable. In the microphone rows transcription stays ready whatever the
    // permission, so the two are judged separately. Computer audio is never plainly ready here: it
    // reports authorizationAtStart.
    const Row rows[] = {
        {{}, 3, {}, S::unavailable},
        {{AudioSourceKind::microphone}, 0, {S::permissionRequired}, S::ready},
        {{AudioSourceKind::microphone}, 1, {S::permissionRestricted}, S::ready},
        {{AudioSourceKind::microphone}, 2, {S::permissionDenied}, S::ready},
        {{AudioSourceKind::microphone}, 7, {S::unavailable}, S::ready},
        {{AudioSourceKind::microphone, AudioSourceKind::systemAudio}, 3, {S::ready, S::authorizationAtStart}, S::ready},
    };
    for (const Row& row : rows) {
        Scripted scripted;
        scripted.microphone = row.microphone;
        // The temporary dependencies live until the end of this full expression, and run() returns
        // only after pumping, so the coroutine does not outlast them when it finishes in time.
        auto readiness = run(main, scripted.dependencies().readiness({row.sources, "en-US", 1.0}));
        std::vector<S> states;
        for (const auto& s : readiness.sources) states.push_back(s.state);
        EXPECT_EQ(states, row.expectedSources);
        EXPECT_EQ(readiness.transcription, row.transcription);
        if (row.sources.empty()) {
            EXPECT_EQ(readiness.detail, "Select at least one audio source.");
        }
    }
    Scripted scripted;
    auto readiness = run(main, scripted.dependencies().readiness(both));
    EXPECT_EQ(readiness.sources[1].detail,
              "Computer audio is checked when you start; no prompt appears. Prepare does not record or verify it. If "
              "it fails, check that the sound server is running and an output device is selected.");
    EXPECT_EQ(readiness.sources[0].detail, "Microphone permission is granted. Device acquisition is checked at Start.");
}

TEST(NativeCapturePreparationTest, LiveSpeechReadinessChecksTheModelWithoutBuildingADecoder) {
    // This test needs the speech model installed in the default directory; without it the first
    // expectation fails.
    const std::string installed = PocketsphinxRecognizer::defaultModelDirectory().string();
    // Readiness is asked at every start: a decoder built only to be dropped
    // would cost each meeting tens of megabytes and a second.
    const std::uint64_t built = PocketsphinxRecognizer::decodersBuiltForTesting();
    EXPECT_EQ(localSpeechReadiness(both, installed),
              (LocalSpeechReadiness{S::ready, "Local speech assets are installed. No audio is sent to a transcription server."}));
    ManualMainExecutor main;
    const auto live = NativeCapturePreparationDependencies::live();
    EXPECT_EQ(run(main, live.readiness({both.sources, "en-US", 1.0})).transcription, S::ready);
    EXPECT_EQ(PocketsphinxRecognizer::decodersBuiltForTesting(), built);
    // A missing directory asks for an install, while the broken directories below, whose files are
    // present but unusable, report unavailable: installing is offered only for the first.
    EXPECT_EQ(localSpeechReadiness(both, "/nonexistent/model"),
              (LocalSpeechReadiness{S::assetsRequired,
                                    "Install the local speech model (package pocketsphinx-en-us) before recording."}));
    // The model is present here, so the refusal can come only from the language.
    EXPECT_EQ(localSpeechReadiness({both.sources, "de-DE", 1.0}, installed).detail,
              "The selected language is unavailable for local transcription.");
    // A model directory whose files exist but cannot start a decoder: the
    // acoustic model is missing, then one of its files cannot be read.
    const auto broken = std::filesystem::temp_directory_path() / "nimbra-broken-model";
    // Clears what an interrupted earlier run may have left under this fixed name.
    std::filesystem::remove_all(broken);
    std::filesystem::create_directories(broken / "en-us");
    std::ofstream(broken / "en-us.lm.bin") << "not a model";
    std::ofstream(broken / "cmudict-en-us.dict") << "not a dictionary";
    EXPECT_EQ(localSpeechReadiness(both, broken.string()),
              (LocalSpeechReadiness{S::unavailable, "This computer cannot run the local speech recognizer."}));
    // Removing the empty directory first makes the copy start from nothing. The two single files
    // still exist as fakes, and copy_file would throw on them without overwrite_existing.
    std::filesystem::remove_all(broken / "en-us");
    std::filesystem::copy(std::filesystem::path(installed) / "en-us", broken / "en-us");
    std::filesystem::copy_file(std::filesystem::path(installed) / "en-us.lm.bin", broken / "en-us.lm.bin",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(std::filesystem::path(installed) / "cmudict-en-us.dict", broken / "cmudict-en-us.dict",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(localSpeechReadiness(both, broken.string()).state, S::ready) << "a whole copy of the model";
    // A directory named "means" satisfies a check for existence but cannot be read as a file.
    // Unlike removed permission bits, this also holds when the test runs as a superuser.
    std::filesystem::remove(broken / "en-us" / "means");
    std::filesystem::create_directory(broken / "en-us" / "means");
    EXPECT_EQ(localSpeechReadiness(both, broken.string()),
              (LocalSpeechReadiness{S::unavailable, "This computer cannot run the local speech recognizer."}));
    // Neither the successful checks nor the failed ones may have built a decoder.
    EXPECT_EQ(PocketsphinxRecognizer::decodersBuiltForTesting(), built);
    std::filesystem::remove_all(broken);
}

// A claimed preparation on a real gate, for the receipt checks.
struct ClaimedPreparation {
    std::shared_ptr<ApplicationWorkGate> gate = std::make_shared<ApplicationWorkGate>();
    std::shared_ptr<DirectNativeCaptureCall> call;
    std::shared_ptr<NativeCaptureReceipt> receipt;
    // The receipt is claimed through the call's operation on the same gate that made the call, so
    // the gate must exist first; its member initializer sees to that.
    explicit ClaimedPreparation(const CaptureConfiguration& configuration) {
        call = DirectNativeCaptureCall::prepareSetup(gate, configuration);
        receipt = call->operation()->claimPrepare(*gate);
    }
    // Finishes in the reverse order of claiming: the receipt first, then the call that produced
    // it.
    ~ClaimedPreparation() {
        receipt->finish();
        call->finish();
    }
};

TEST(NativeCapturePreparationTest, PrepareAsksForAccessAndInstallsOnlyWhenNothingBlocks) {
    ManualMainExecutor main;
    struct Row {
        const char* name;
        int microphone;
        S speech;
        int accessRequests;
        int installs;
    };
    // An undetermined microphone leads to one request and no install, because speech is ready. A
    // denied one causes neither, even with assets missing: no prompt is repeated and nothing is
    // installed for a capture that cannot start.
    const Row rows[] = {
        {"undetermined microphone is asked", 0, S::ready, 1, 0},
        {"missing assets are installed", 3, S::assetsRequired, 0, 1},
        {"a denied microphone blocks the install", 2, S::assetsRequired, 0, 0},
        {"unavailable speech installs nothing", 3, S::unavailable, 0, 0},
    };
    for (const Row& row : rows) {
        ClaimedPreparation claimed(both);
        Scripted scripted;
        scripted.microphone = row.microphone;
        scripted.speech = {row.speech, "speech"};
        // Set for every row but applied only by an install. Seeing "installed" in the result
        // therefore proves that speech was checked again afterwards.
        scripted.afterInstall = LocalSpeechReadiness{S::ready, "installed"};
        auto readiness = run(main, scripted.dependencies().prepare(both, *claimed.receipt, CancellationToken{}));
        EXPECT_EQ(scripted.accessRequests, row.accessRequests) << row.name;
        EXPECT_EQ(scripted.installs, row.installs) << row.name;
        if (row.installs > 0) {
            EXPECT_EQ(readiness.detail, "installed") << row.name;
        }
    }
}

TEST(NativeCapturePreparationTest, LiveInstallNamesThePackageAndCancellationStops) {
    ManualMainExecutor main;
    ClaimedPreparation claimed(both);
    auto live = NativeCapturePreparationDependencies::live();
    // Only the speech check is replaced; the install step stays live. Since the replacement keeps
    // answering assetsRequired, the result below stays assetsRequired even after an install that
    // succeeds.
    live.speechReadiness = [](CaptureConfiguration) -> boost::asio::awaitable<LocalSpeechReadiness> {
        co_return LocalSpeechReadiness{S::assetsRequired, "missing"};
    };
    // With the model installed the install step has nothing to do.
    auto readiness = run(main, live.prepare(both, *claimed.receipt, CancellationToken{}));
    EXPECT_EQ(readiness.transcription, S::assetsRequired);
    // A language without a model fails by its own sentence.
    auto failure = spawnRecorded(main.executor(), live.installSpeechAssets({both.sources, "fr-FR", 1.0}, *claimed.receipt));
    main.runUntil([&] { return failure->done.load(); });
    try {
        failure->get();
        ADD_FAILURE() << "no failure";
    } catch (const CaptureFailure& e) {
        EXPECT_EQ(e.message(), "The local transcription language became unavailable during preparation.");
    }
    CancellationToken cancelled;
    // Cancelled before the work is spawned, so preparation must notice a token that was already
    // cancelled when it began.
    cancelled.cancel();
    auto stopped = spawnRecorded(main.executor(), live.prepare(both, *claimed.receipt, cancelled));
    main.runUntil([&] { return stopped->done.load(); });
    EXPECT_THROW(stopped->get(), CancellationError);
}

} // namespace
} // namespace nimbra::nativecapturepreparationtest

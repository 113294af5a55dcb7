// The audio setup view's decisions: the status of every readiness state,
// blocked permissions and the review need (excluded sources, notices with
// and without a readiness, failed captures), when Home shows its repair
// content and rechecks on activation, the repair texts of both audiences,
// the notices after asking for the sound settings, and the rows of the
// standard and settings presentations.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/settings/AudioSetupModel.hpp"
#include "appcore/settings/AudioSetupViewPolicy.hpp"

namespace nimbra::audiosetupviewpolicytest {
namespace {

using namespace AudioSetupViewPolicy;
using enum ReadinessState;
using Source = AudioSourceKind;

// Each test builds AudioSetupViewInput values with the two helpers, alters copies in the fields a
// row is about, and compares what the policy functions return with literal expected values.
// readiness() makes the per-source and speech states, and input() wraps them with a configuration,
// an idle setup phase and every flag that allows an action switched on, so a row's result follows
// from what it changed. The tests share only the two constant configurations and need no order
// among themselves. The expected strings are the exact wording, so a changed text in the policy
// must be changed here as well.
const CaptureConfiguration both{{Source::microphone, Source::systemAudio}, "en-US", 0.1};
// Leaves systemAudio unselected while readiness() still reports a state for it. That mismatch lets
// a row test whether a function looks at the selection or only at the reported states.
const CaptureConfiguration microphoneOnly{{Source::microphone}, "en-US", 0.1};

// The microphone comes before systemAudio in the result, and the blocked-permission rows rely on
// that order. The detail belongs to speech alone; both sources get an empty one, so tests about
// source details build their items themselves.
CaptureReadiness readiness(ReadinessState microphone, ReadinessState computer, ReadinessState speech = ready,
                           std::string detail = {}) {
    return CaptureReadiness{{{Source::microphone, microphone, ""}, {Source::systemAudio, computer, ""}},
                            speech,
                            std::move(detail)};
}

// An empty optional stands for audio that has not been checked yet. The capture phase, the capture
// operation and both notices keep the type's defaults here, so a test that needs them sets them on
// its own copy.
AudioSetupViewInput input(std::optional<CaptureReadiness> given, CaptureConfiguration configuration = both) {
    AudioSetupViewInput made;
    made.configuration = std::move(configuration);
    made.readiness = std::move(given);
    made.setupPhase = AudioSetupPhase::idle;
    made.canConfigureAudio = true;
    // This flag and canPrepare can each be withdrawn while canConfigureAudio stays on. Later tests
    // clear them separately to show which condition disables what.
    made.acceptsCheck = true;
    made.canPrepare = true;
    return made;
}

TEST(AudioSetupViewPolicyTest, StatusOfEveryReadinessState) {
    struct Row {
        std::optional<ReadinessState> state;
        AudioStatusLook look;
    };
    using enum AudioStatusTone;
    // The empty optional gets a look of its own, so "not checked" is distinct from every reported
    // state. Only denied, unavailable and restricted use the warning tone; states that the user
    // can still move on from stay secondary.
    const std::vector<Row> table{
        {std::nullopt, {"Not checked", "questionmark.circle", secondary}},
        {ready, {"Available", "checkmark.circle", accent}},
        {permissionRequired, {"Permission needed", "info.circle", secondary}},
        {permissionDenied, {"Permission denied", "exclamationmark.circle", warning}},
        {assetsRequired, {"Download needed", "info.circle", secondary}},
        {unavailable, {"Unavailable", "exclamationmark.circle", warning}},
        {permissionRestricted, {"Restricted", "exclamationmark.circle", warning}},
        {authorizationAtStart, {"Checked at Start", "info.circle", secondary}},
    };
    // The rows have no name, so the expected label is streamed to tell which state failed.
    for (const Row& row : table) EXPECT_EQ(status(row.state), row.look) << row.look.label;
    EXPECT_EQ(excludedStatus(), (AudioStatusLook{"Excluded", "minus.circle", secondary}));
}

TEST(AudioSetupViewPolicyTest, BlockedPermissionsAndReviewNeed) {
    struct Row {
        const char* name;
        AudioSetupViewInput input;
        std::vector<Source> blocked;
        bool review;
        bool repairShown;
    };
    // The next two inputs carry the same setup notice and differ only in having a readiness. The
    // notice alone calls for a review, but beside an all-ready readiness it does not.
    auto noticeOnly = input(std::nullopt);
    noticeOnly.setupNotice = "Audio setup could not begin.";
    auto noticeWithReadiness = input(readiness(ready, ready));
    noticeWithReadiness.setupNotice = "Audio setup could not begin.";
    // A failed capture asks for a review without any readiness, here with the notice that explains
    // the failure. The interrupted input below has no notice and expects neither a review nor
    // repair content.
    auto failedCapture = input(std::nullopt);
    failedCapture.capturePhase = CapturePhase::failed;
    failedCapture.appNotice = "The microphone stopped.";
    auto failedWithoutNotice = input(std::nullopt);
    failedWithoutNotice.capturePhase = CapturePhase::interrupted;
    // Being blocked and showing the repair are separate answers: during a recording the denied
    // microphone is still listed by blockedPermissions, while showsRepairContent turns false.
    auto recording = input(readiness(permissionDenied, ready));
    recording.capturePhase = CapturePhase::recording;
    // Here the capture phase is left alone and only the coordinator's operation changes, so the
    // repair has to be hidden by either of the two fields.
    auto preparing = input(readiness(permissionDenied, ready));
    preparing.captureOperation = CoordinatorOperation::preparing;
    // Outside a recording or a start in preparation, repairShown is true exactly when a permission
    // is blocked or a review is needed. Selection matters differently to the two causes: with
    // microphoneOnly, a denied systemAudio is not counted as blocked, yet an unavailable one still
    // needs a review.
    const std::vector<Row> table{
        {"nothing known", input(std::nullopt), {}, false, false},
        {"all ready", input(readiness(ready, ready)), {}, false, false},
        {"microphone denied", input(readiness(permissionDenied, ready)), {Source::microphone}, false, true},
        {"both blocked, in readiness order", input(readiness(permissionRestricted, permissionDenied)),
         {Source::microphone, Source::systemAudio}, false, true},
        {"excluded source denied", input(readiness(ready, permissionDenied), microphoneOnly), {}, false, false},
        {"excluded source unavailable still reviews", input(readiness(ready, unavailable), microphoneOnly), {},
         true, true},
        {"speech unavailable", input(readiness(ready, ready, unavailable)), {}, true, true},
        {"setup notice without readiness", noticeOnly, {}, true, true},
        {"setup notice beside a readiness", noticeWithReadiness, {}, false, false},
        {"failed capture with notice", failedCapture, {}, true, true},
        {"interrupted capture without notice", failedWithoutNotice, {}, false, false},
        {"recording hides the repair", recording, {Source::microphone}, false, false},
        {"a start being prepared hides the repair", preparing, {Source::microphone}, false, false},
    };
    for (const Row& row : table) {
        // Only the sources are collected, in the order returned, so the comparison checks order as
        // well as membership. With a restricted microphone and denied computer audio the list must
        // be microphone, then systemAudio.
        std::vector<Source> blocked;
        for (const auto& item : blockedPermissions(row.input)) blocked.push_back(item.source);
        EXPECT_EQ(blocked, row.blocked) << row.name;
        EXPECT_EQ(needsAudioReview(row.input), row.review) << row.name;
        EXPECT_EQ(showsRepairContent(row.input), row.repairShown) << row.name;
    }
}

// The flag chooses between two sets of wording for the same source and state. For denied
// systemAudio, repairOnly asks the user to check that the sound server is running, while the
// fuller text explains that setup does not check computer audio at all.
TEST(AudioSetupViewPolicyTest, RepairTextsInTableOrder) {
    struct Row {
        bool repairOnly;
        Source source;
        ReadinessState state;
        const char* text;
    };
    const std::vector<Row> table{
        {true, Source::systemAudio, permissionRestricted,
         "Audio access is restricted on this computer. Ask your device administrator to allow it, then return to "
         "Nimbra."},
        {true, Source::microphone, permissionDenied,
         "In your sound settings, choose a microphone input and check that it is not muted, then return here."},
        {true, Source::systemAudio, permissionDenied,
         "In your sound settings, choose an output device and check that the sound server is running, then return "
         "here."},
        {false, Source::microphone, permissionRestricted,
         "Access is restricted by this computer. A device administrator or restriction setting may need to allow "
         "it. Recheck after resolving the restriction."},
        {false, Source::microphone, authorizationAtStart,
         "In your sound settings, check that a microphone input is chosen and not muted. Return here and recheck "
         "after making a change."},
        {false, Source::systemAudio, authorizationAtStart,
         "The sound server provides computer audio when you start a meeting."},
        {false, Source::systemAudio, permissionDenied,
         "In your sound settings, check that an output device is chosen. Setup does not check computer audio; the "
         "sound server provides it at Start."},
    };
    for (const Row& row : table) {
        EXPECT_EQ(repairDescription(row.repairOnly, row.source, row.state), row.text) << row.text;
    }
}

// The second argument decides whether the text may assume that the sound settings are open. When
// it is false both audiences get the same instruction to open them by hand, which is why the loop
// runs over both values of repairOnly.
TEST(AudioSetupViewPolicyTest, SoundSettingsNoticesAndActivationRecheck) {
    EXPECT_EQ(soundSettingsNotice(true, true), "Check the input and output devices and their volume, then return here.");
    EXPECT_EQ(soundSettingsNotice(false, true),
              "Check the audio device shown above in the sound settings. Return here to recheck.");
    for (const bool repairOnly : {true, false}) {
        EXPECT_EQ(soundSettingsNotice(repairOnly, false),
                  "Open your desktop\u2019s sound settings from its system menu and check the audio device shown "
                  "above.");
    }

    // A recheck needs four things together: repairOnly, a blocked permission, acceptsCheck and
    // canConfigureAudio. Each row expecting false takes away one of them.
    struct Row {
        const char* name;
        bool repairOnly;
        AudioSetupViewInput input;
        bool rechecks;
    };
    // The denied microphone is the only input that rechecks; busy and locked are copies with one
    // flag cleared. An unavailable source does not count as blocked, so it triggers no recheck
    // even though it calls for a review elsewhere.
    auto blocked = input(readiness(permissionDenied, ready));
    auto busy = blocked;
    busy.acceptsCheck = false;
    auto locked = blocked;
    locked.canConfigureAudio = false;
    const std::vector<Row> table{
        {"home with a blocked permission", true, blocked, true},
        {"full presentations never", false, blocked, false},
        {"nothing blocked", true, input(readiness(ready, unavailable)), false},
        {"a check or preparation runs", true, busy, false},
        {"audio cannot be configured", true, locked, false},
    };
    for (const Row& row : table) EXPECT_EQ(rechecksOnActivation(row.repairOnly, row.input), row.rechecks) << row.name;
}

TEST(AudioSetupViewPolicyTest, ButtonsAndPhaseTexts) {
    // The two flags interact: the first shortens the title only when the second is true, giving
    // "Recheck" instead of "Recheck availability". With the second false, both audiences read
    // "Check availability".
    EXPECT_EQ(checkTitle(false, false), "Check availability");
    EXPECT_EQ(checkTitle(false, true), "Recheck availability");
    EXPECT_EQ(checkTitle(true, false), "Check availability");
    EXPECT_EQ(checkTitle(true, true), "Recheck");
    EXPECT_EQ(phaseText(AudioSetupPhase::checking), "Checking availability\u2026");
    EXPECT_EQ(phaseText(AudioSetupPhase::preparing), "Preparing audio\u2026");
    EXPECT_EQ(phaseText(AudioSetupPhase::cancelling), "Cancelling setup\u2026");

    auto idle = input(std::nullopt);
    EXPECT_TRUE(checkEnabled(idle));
    EXPECT_TRUE(prepareEnabled(idle));
    // Clears both specific flags while audio stays configurable, so each button must follow its
    // own flag.
    auto checking = idle;
    checking.acceptsCheck = false;
    checking.canPrepare = false;
    EXPECT_FALSE(checkEnabled(checking));
    EXPECT_FALSE(prepareEnabled(checking));
    // The reverse case: acceptsCheck and canPrepare remain true, so canConfigureAudio alone has to
    // disable both buttons.
    auto locked = idle;
    locked.canConfigureAudio = false;
    EXPECT_FALSE(checkEnabled(locked));
    EXPECT_FALSE(prepareEnabled(locked));
}

TEST(AudioSetupViewPolicyTest, StandardRows) {
    // No readiness: the fallbacks, and the repair block only for denied,
    // restricted or checked-at-start sources that are selected.
    const auto none = input(std::nullopt);
    // With no readiness there is no item to take a detail from, so the caller's fallback is
    // returned unchanged.
    EXPECT_EQ(standardSourceDetail(none, Source::microphone, microphoneFallback), "Default microphone input");
    EXPECT_EQ(standardSpeechDetail(none),
              "English (United States). Check whether local speech assets are available.");
    // This readiness lists the microphone only. Its own detail replaces the fallback, and its
    // empty speech detail is deliberately different from having no readiness.
    auto withDetails = input(CaptureReadiness{{{Source::microphone, permissionRequired, "Choose an input."}}, ready, ""});
    EXPECT_EQ(standardSourceDetail(withDetails, Source::microphone, microphoneFallback), "Choose an input.");
    // A readiness's empty detail is its detail: no fallback.
    EXPECT_EQ(standardSpeechDetail(withDetails), "");

    struct Row {
        const char* detail;
        bool excluded;
        std::optional<ReadinessState> state;
        bool shown;
    };
    // A detail appears only when it is not empty, the source is not excluded, and the state is
    // neither ready nor authorizationAtStart. A missing state counts as showable, so the fallback
    // of an unchecked source is seen.
    const std::vector<Row> details{
        {"x", false, std::nullopt, true},      {"x", false, permissionRequired, true},
        {"x", false, ready, false},            {"x", false, authorizationAtStart, false},
        {"x", true, permissionRequired, false}, {"", false, permissionRequired, false},
    };
    for (const Row& row : details) {
        EXPECT_EQ(standardShowsDetail(row.detail, row.excluded, row.state), row.shown) << row.detail << row.excluded;
    }

    EXPECT_EQ(standardRepairState(input(readiness(ready, authorizationAtStart)), Source::systemAudio),
              authorizationAtStart);
    EXPECT_EQ(standardRepairState(input(readiness(permissionRestricted, ready)), Source::microphone),
              permissionRestricted);
    // The source is denied but not selected, so no repair block is offered.
    EXPECT_EQ(standardRepairState(input(readiness(ready, permissionDenied), microphoneOnly), Source::systemAudio),
              std::nullopt);
    // A permission that is merely required opens no repair block; in the settings rows the same
    // microphone state gets the allowAccess accessory instead.
    EXPECT_EQ(standardRepairState(input(readiness(permissionRequired, ready)), Source::microphone), std::nullopt);
}

TEST(AudioSetupViewPolicyTest, SettingsRows) {
    struct Row {
        const char* name;
        Source source;
        bool selected;
        std::optional<SourceReadiness> item;
        std::optional<std::string> detail;
        AudioSettingsAccessory accessory;
    };
    using enum AudioSettingsAccessory;
    // Returns an optional so that an item can stand beside std::nullopt in the same column of the
    // table.
    const auto item = [](Source source, ReadinessState state, std::string detail = {}) {
        return std::optional(SourceReadiness{source, state, std::move(detail)});
    };
    // An empty expected detail means that the row has no detail line, as for a ready source whose
    // own text is dropped. An unchecked source extends its fallback: "Default microphone input"
    // becomes "Default microphone input. Check availability before starting." Inside this test,
    // status means the accessory enumerator, because the local using enum hides the policy
    // function of that name.
    const std::vector<Row> table{
        {"excluded", Source::systemAudio, false, item(Source::systemAudio, ready), "Excluded from new meetings.",
         excludedText},
        {"not checked", Source::microphone, true, std::nullopt,
         "Default microphone input. Check availability before starting.", status},
        {"ready", Source::microphone, true, item(Source::microphone, ready, "ignored"), std::nullopt, status},
        {"microphone permission needed", Source::microphone, true, item(Source::microphone, permissionRequired),
         "Permission needed.", allowAccess},
        {"computer audio permission needed shows a status", Source::systemAudio, true,
         item(Source::systemAudio, permissionRequired, "Own words."), "Own words.", status},
        {"microphone denied", Source::microphone, true, item(Source::microphone, permissionDenied),
         "In your sound settings, check that a microphone input is chosen and not muted. Return here and recheck "
         "after making a change.",
         openSoundSettings},
        {"computer audio at start", Source::systemAudio, true, item(Source::systemAudio, authorizationAtStart),
         "The sound server provides computer audio when you start a meeting.", openSoundSettings},
        {"restricted", Source::systemAudio, true, item(Source::systemAudio, permissionRestricted),
         "Access is restricted by this computer. A device administrator or restriction setting may need to allow "
         "it. Recheck after resolving the restriction.",
         none},
        {"download needed, no full stop", Source::microphone, true, item(Source::microphone, assetsRequired),
         "Download needed", status},
        {"unavailable", Source::microphone, true, item(Source::microphone, unavailable), "Unavailable", status},
    };
    for (const Row& row : table) {
        const std::string_view fallback =
            row.source == Source::microphone ? microphoneFallback : computerAudioFallback;
        EXPECT_EQ(settingsSourceDetail(row.source, row.item, row.selected, fallback), row.detail) << row.name;
        // An excluded or unchecked source passes no state to settingsAccessory. The excluded row's
        // item is ready, yet its accessory must come from the selection flag alone.
        const auto state = row.selected && row.item ? std::optional(row.item->state) : std::nullopt;
        EXPECT_EQ(settingsAccessory(row.source, row.selected, state), row.accessory) << row.name;
    }

    EXPECT_EQ(settingsSpeechDetail(std::nullopt), "Check whether local speech assets are available.");
    // A ready speech state drops its detail, and an empty detail gives no line at all. This
    // differs from standardSpeechDetail, which hands the empty string back.
    EXPECT_EQ(settingsSpeechDetail(readiness(ready, ready, ready, "Loaded.")), std::nullopt);
    EXPECT_EQ(settingsSpeechDetail(readiness(ready, ready, assetsRequired, "Fetch the model.")), "Fetch the model.");
    EXPECT_EQ(settingsSpeechDetail(readiness(ready, ready, unavailable, "")), std::nullopt);
}

} // namespace
} // namespace nimbra::audiosetupviewpolicytest

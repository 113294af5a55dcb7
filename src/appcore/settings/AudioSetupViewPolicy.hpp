#pragma once

// What the audio setup view shows, decided without a display: the status
// of each readiness item, which permissions are blocked, whether the audio
// setup needs a review, the repair texts, the notices after the sound
// settings were (or could not be) opened, the rows of the settings
// presentation and the enablement of every control. The view reads an
// `AudioSetupViewInput` from the two models on each change and asks these
// functions; it decides nothing itself.
//
//     const AudioSetupViewInput input = AudioSetupViewInput::of(capture, navigation, *capture.audioSetup());
//     if (AudioSetupViewPolicy::showsRepairContent(input)) …
//     label->setText(AudioSetupViewPolicy::repairDescription(true, source, state));
//
// Thread-safety: pure functions over values; `of` on the main executor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "application/session/CoordinatorOperation.hpp"
#include "application/session/SessionPorts.hpp"
#include "domain/Meeting.hpp"

namespace nimbra {

class AppCapture;
class AppNavigation;
class AudioSetupModel;
enum class AudioSetupPhase;

// Everything the view reads of the capture and navigation areas and the
// audio setup model, copied once per refresh.
struct AudioSetupViewInput {
    CaptureConfiguration configuration{};
    std::optional<CaptureReadiness> readiness{};
    AudioSetupPhase setupPhase{};
    std::optional<std::string> setupNotice{};
    bool canPrepare = false;
    // The audio setup model would take an availability check now (a
    // service, not quitting, enabled, idle).
    bool acceptsCheck = false;
    CapturePhase capturePhase = CapturePhase::idle;
    CoordinatorOperation captureOperation = CoordinatorOperation::idle;
    bool canConfigureAudio = false;
    bool includeComputerAudio = true;
    std::optional<std::string> appNotice{};

    static AudioSetupViewInput of(const AppCapture& capture, const AppNavigation& navigation,
                                  const AudioSetupModel& setup);
};

// How a status is coloured: the secondary text, the accent, the warning orange.
enum class AudioStatusTone { secondary, accent, warning };

struct AudioStatusLook {
    std::string_view label;
    std::string_view symbol;
    AudioStatusTone tone = AudioStatusTone::secondary;
    bool operator==(const AudioStatusLook&) const = default;
};

// The trailing part of a source row of the settings presentation.
enum class AudioSettingsAccessory { excludedText, allowAccess, openSoundSettings, none, status };

namespace AudioSetupViewPolicy {

// ---- Texts -----------------------------------------------------------------------

inline constexpr std::string_view openSoundSettingsTitle = "Open Sound Settings";
inline constexpr std::string_view openSoundSettingsAccessiblePrefix = "Open Sound Settings for ";
inline constexpr std::string_view reviewAudioSettingsTitle = "Review audio settings";
inline constexpr std::string_view dismissMessageLabel = "Dismiss audio setup message";
inline constexpr std::string_view useMicrophoneOnlyTitle = "Use microphone only";
inline constexpr std::string_view useMicrophoneOnlyHint =
    "Excludes the computer audio source for future meetings. Does not start a meeting.";
inline constexpr std::string_view includeToggleHint =
    "Changes the sources for a new meeting; it does not start audio capture.";
inline constexpr std::string_view prepareTitle = "Prepare audio";
inline constexpr std::string_view prepareHint =
    "May request microphone access or download local speech assets. Does not start a meeting.";
inline constexpr std::string_view checkHint =
    "Checks readiness without requesting permission, downloading assets, or recording audio.";
inline constexpr std::string_view cancelSetupTitle = "Cancel setup";
inline constexpr std::string_view localSpeechTitle = "Local speech";
inline constexpr std::string_view microphoneFallback = "Default microphone input";
inline constexpr std::string_view computerAudioFallback = "Other applications and browsers";

// The standard presentation.
inline constexpr std::string_view includeToggleTitle = "Include computer audio in new meetings";
inline constexpr std::string_view includedCaption =
    "Includes audio playing from other apps and browsers. Use headphones to reduce duplicate microphone pickup.";
inline constexpr std::string_view microphoneOnlyCaption =
    "Microphone only. Turn this on to include other apps and browsers.";
inline constexpr std::string_view standardSpeechFallback =
    "English (United States). Check whether local speech assets are available.";
inline constexpr std::string_view standardActiveMeetingNote = "Stop the active meeting before changing audio setup.";
inline constexpr std::string_view standardPrepareNote =
    "Prepare sets up permissions and local speech. Recording begins only when you start a meeting; the sound server "
    "provides computer audio then.";

// The settings presentation.
inline constexpr std::string_view settingsIncludeTitle = "Include computer audio";
inline constexpr std::string_view settingsIncludeDetail = "For new meetings.";
inline constexpr std::string_view settingsIncludedNote =
    "Includes other apps and browsers. Use headphones to reduce duplicate microphone pickup.";
inline constexpr std::string_view allowAccessTitle = "Allow access";
inline constexpr std::string_view excludedText = "Excluded";
inline constexpr std::string_view excludedDetail = "Excluded from new meetings.";
inline constexpr std::string_view checkBeforeStartingSuffix = ". Check availability before starting.";
inline constexpr std::string_view settingsSpeechFallback = "Check whether local speech assets are available.";
inline constexpr std::string_view settingsPrepareNote =
    "Sets up microphone access and local speech. Recording starts only with a meeting; the sound server provides "
    "computer audio then.";
inline constexpr std::string_view settingsActiveMeetingNote =
    "Stop the active meeting before changing audio setup. Setup status does not show which sources are currently "
    "recording; check the active session.";

// After the sound settings were asked for.
inline constexpr std::string_view soundSettingsOpenedRepairNotice =
    "Check the input and output devices and their volume, then return here.";
inline constexpr std::string_view soundSettingsOpenedNotice =
    "Check the audio device shown above in the sound settings. Return here to recheck.";
inline constexpr std::string_view soundSettingsFailedNotice =
    "Open your desktop\u2019s sound settings from its system menu and check the audio device shown above.";

// ---- Decisions ---------------------------------------------------------------------

// The status of one readiness item; none: not checked.
AudioStatusLook status(std::optional<ReadinessState> state);
// The status of a source the configuration leaves out.
AudioStatusLook excludedStatus();

// The selected sources whose permission is denied or restricted, in the
// readiness's order.
std::vector<SourceReadiness> blockedPermissions(const AudioSetupViewInput& input);
// Something other than a blocked permission needs the user's look.
bool needsAudioReview(const AudioSetupViewInput& input);
// The home page's repair content is shown.
bool showsRepairContent(const AudioSetupViewInput& input);
// The repair text of `source` in `state` (denied, restricted or checked at start).
std::string_view repairDescription(bool repairOnly, AudioSourceKind source, ReadinessState state);
// The notice after asking for the sound settings.
std::string_view soundSettingsNotice(bool repairOnly, bool opened);

// The progress row's text for a phase that is not idle.
std::string_view phaseText(AudioSetupPhase phase);
// "Check availability" before a readiness, "Recheck availability" (standard)
// or "Recheck" (settings) while one is held.
std::string_view checkTitle(bool settingsPresentation, bool hasReadiness);
bool checkEnabled(const AudioSetupViewInput& input);
bool prepareEnabled(const AudioSetupViewInput& input);
// An application that becomes active starts a check: only on the home page,
// with a blocked permission, while audio may be configured and a check is taken.
bool rechecksOnActivation(bool repairOnly, const AudioSetupViewInput& input);

// The first readiness item of `source`, if any.
std::optional<SourceReadiness> item(const AudioSetupViewInput& input, AudioSourceKind source);
bool selected(const AudioSetupViewInput& input, AudioSourceKind source);

// The standard presentation's detail line of a source row (empty: none).
std::string standardSourceDetail(const AudioSetupViewInput& input, AudioSourceKind source, std::string_view fallback);
// Whether a standard readiness row shows its detail line.
bool standardShowsDetail(std::string_view detail, bool excluded, std::optional<ReadinessState> state);
// The standard local speech row's detail.
std::string standardSpeechDetail(const AudioSetupViewInput& input);
// The repair block under a standard source row: the state it is for, if any.
std::optional<ReadinessState> standardRepairState(const AudioSetupViewInput& input, AudioSourceKind source);

// The settings presentation's source row: detail (none: no line) and accessory.
std::optional<std::string> settingsSourceDetail(AudioSourceKind source, const std::optional<SourceReadiness>& item,
                                                bool selected, std::string_view fallback);
AudioSettingsAccessory settingsAccessory(AudioSourceKind source, bool selected, std::optional<ReadinessState> state);
// The state a source row's status shows (none: not checked, or excluded).
std::optional<ReadinessState> settingsSourceState(const AudioSetupViewInput& input, AudioSourceKind source);
std::optional<std::string> settingsSpeechDetail(const std::optional<CaptureReadiness>& readiness);

} // namespace AudioSetupViewPolicy

} // namespace nimbra

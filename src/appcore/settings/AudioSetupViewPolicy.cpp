/*
 * Derives what the audio setup views show, such as status looks, detail texts, repair hints and
 * button states, from the capture, navigation and set-up models. The values are gathered into one
 * input first, and the functions then compute from that input or from plain arguments without
 * changing a model. Blocked permissions and the need for a review are worked out separately and
 * together decide whether repair content appears. Two presentations share the lookups: the
 * standard one falls back to general texts, while the settings one can leave a detail out and
 * picks an accessory for each source.
 */
#include "appcore/settings/AudioSetupViewPolicy.hpp"

#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/settings/AudioSetupModel.hpp"

namespace nimbra {

// canPrepare and acceptsCheck are the model's own answers at the time of this call, so the rules
// for starting work stay in one place. The input has to be gathered again after a model changes.
AudioSetupViewInput AudioSetupViewInput::of(const AppCapture& capture, const AppNavigation& navigation,
                                            const AudioSetupModel& setup) {
    return AudioSetupViewInput{
        .configuration = setup.configuration(),
        .readiness = setup.readiness(),
        .setupPhase = setup.phase(),
        .setupNotice = setup.notice(),
        .canPrepare = setup.canPrepare(),
        .acceptsCheck = setup.acceptsCheck(),
        .capturePhase = capture.phase(),
        .captureOperation = capture.captureOperation(),
        .canConfigureAudio = capture.canConfigureAudio(),
        .includeComputerAudio = capture.includeComputerAudio(),
        .appNotice = navigation.notice(),
    };
}

namespace AudioSetupViewPolicy {

// No state means not checked. The warning tone is kept for denied, restricted and unavailable, the
// same states that stop a preparation; what a preparation or a start can still settle stays
// secondary.
AudioStatusLook status(std::optional<ReadinessState> state) {
    using enum AudioStatusTone;
    if (!state) return {"Not checked", "questionmark.circle", secondary};
    switch (*state) {
    case ReadinessState::ready:
        return {"Available", "checkmark.circle", accent};
    case ReadinessState::permissionRequired:
        return {"Permission needed", "info.circle", secondary};
    case ReadinessState::permissionDenied:
        return {"Permission denied", "exclamationmark.circle", warning};
    case ReadinessState::assetsRequired:
        return {"Download needed", "info.circle", secondary};
    case ReadinessState::unavailable:
        return {"Unavailable", "exclamationmark.circle", warning};
    case ReadinessState::permissionRestricted:
        return {"Restricted", "exclamationmark.circle", warning};
    case ReadinessState::authorizationAtStart:
        return {"Checked at Start", "info.circle", secondary};
    }
    // Reached just for a value outside the named states, since the switch has no default; it is
    // then shown as not checked.
    return {"Not checked", "questionmark.circle", secondary};
}

// Exclusion is a choice in the configuration and not a readiness state, so it has a look of its
// own outside status.
AudioStatusLook excludedStatus() { return {"Excluded", "minus.circle", AudioStatusTone::secondary}; }

bool selected(const AudioSetupViewInput& input, AudioSourceKind source) {
    return input.configuration.sources.contains(source);
}

// Gives nullopt both when nothing has been checked and when the readiness does not list the
// source, so callers cannot tell the two apart. If a source were listed twice, the first entry
// would win.
std::optional<SourceReadiness> item(const AudioSetupViewInput& input, AudioSourceKind source) {
    if (!input.readiness) return std::nullopt;
    for (const SourceReadiness& candidate : input.readiness->sources) {
        if (candidate.source == source) return candidate;
    }
    return std::nullopt;
}

// Keeps the order of the readiness. With the microphone denied, another source restricted and just
// the microphone selected, the result holds the microphone alone. Without a readiness it is empty,
// which means unknown and not permitted.
std::vector<SourceReadiness> blockedPermissions(const AudioSetupViewInput& input) {
    std::vector<SourceReadiness> blocked;
    if (!input.readiness) return blocked;
    for (const SourceReadiness& candidate : input.readiness->sources) {
        // A source the configuration leaves out never counts, whatever its state.
        if (!selected(input, candidate.source)) continue;
        if (candidate.state == ReadinessState::permissionDenied ||
            candidate.state == ReadinessState::permissionRestricted) {
            blocked.push_back(candidate);
        }
    }
    return blocked;
}

// Denied and restricted permissions do not count here; blockedPermissions covers them, and
// showsRepairContent joins the two answers.
bool needsAudioReview(const AudioSetupViewInput& input) {
    if (input.readiness) {
        if (input.readiness->transcription == ReadinessState::unavailable) return true;
        for (const SourceReadiness& candidate : input.readiness->sources) {
            if (candidate.state == ReadinessState::unavailable) return true;
        }
    } else if (input.setupNotice) {
        // A notice counts only while no readiness explains the state.
        return true;
    }
    // A failed or interrupted capture counts only together with an application notice, and this is
    // asked even when the readiness reports nothing unavailable.
    return (input.capturePhase == CapturePhase::failed || input.capturePhase == CapturePhase::interrupted) &&
           input.appNotice.has_value();
}

bool showsRepairContent(const AudioSetupViewInput& input) {
    // An active capture or a coordinator that is preparing hides the repair content, even if a
    // permission is denied.
    if (isActive(input.capturePhase) || input.captureOperation == CoordinatorOperation::preparing) return false;
    return !blockedPermissions(input).empty() || needsAudioReview(input);
}

// The order of the tests decides the text. Restriction comes first, because it needs an
// administrator and not the sound settings; then the microphone, with any other source treated as
// computer audio. For example, a microphone in authorizationAtStart gets the microphone text when
// repairOnly is false, since the source is tested before that state.
std::string_view repairDescription(bool repairOnly, AudioSourceKind source, ReadinessState state) {
    if (repairOnly) {
        if (state == ReadinessState::permissionRestricted) {
            return "Audio access is restricted on this computer. Ask your device administrator to allow it, then "
                   "return to Nimbra.";
        }
        if (source == AudioSourceKind::microphone) {
            return "In your sound settings, choose a microphone input and check that it is not muted, then return "
                   "here.";
        }
        return "In your sound settings, choose an output device and check that the sound server is running, then "
               "return here.";
    }
    if (state == ReadinessState::permissionRestricted) {
        return "Access is restricted by this computer. A device administrator or restriction setting may need to "
               "allow it. Recheck after resolving the restriction.";
    }
    if (source == AudioSourceKind::microphone) {
        return "In your sound settings, check that a microphone input is chosen and not muted. Return here and "
               "recheck after making a change.";
    }
    // Reached for computer audio alone, as the microphone has returned above; there is nothing to
    // repair before the start in this state.
    if (state == ReadinessState::authorizationAtStart) {
        return "The sound server provides computer audio when you start a meeting.";
    }
    return "In your sound settings, check that an output device is chosen. Setup does not check computer audio; the "
           "sound server provides it at Start.";
}

std::string_view soundSettingsNotice(bool repairOnly, bool opened) {
    // A failed opening gives the same notice in both presentations, so repairOnly matters only
    // after success.
    if (!opened) return soundSettingsFailedNotice;
    return repairOnly ? soundSettingsOpenedRepairNotice : soundSettingsOpenedNotice;
}

std::string_view phaseText(AudioSetupPhase phase) {
    switch (phase) {
    case AudioSetupPhase::idle:
        return "Audio setup";
    case AudioSetupPhase::checking:
        return "Checking availability\u2026";
    case AudioSetupPhase::preparing:
        return "Preparing audio\u2026";
    case AudioSetupPhase::cancelling:
        return "Cancelling setup\u2026";
    }
    // A fallback for values outside the named phases, with the same text as idle.
    return "Audio setup";
}

std::string_view checkTitle(bool settingsPresentation, bool hasReadiness) {
    // Before the first result there is nothing to recheck, so both presentations use the same
    // title. Because begin clears the readiness, this title also returns while a new check runs.
    if (!hasReadiness) return "Check availability";
    return settingsPresentation ? "Recheck" : "Recheck availability";
}

// Both sides must agree: the capture has to allow audio configuration and the set-up model has to
// be free to start.
bool checkEnabled(const AudioSetupViewInput& input) { return input.canConfigureAudio && input.acceptsCheck; }

// Stricter than checkEnabled, because canPrepare also looks at the readiness. After a denied
// permission this is false while the check can stay enabled, which leaves a way to pick up a
// changed permission.
bool prepareEnabled(const AudioSetupViewInput& input) { return input.canConfigureAudio && input.canPrepare; }

// Rechecks by itself only in the repair presentation and while a selected source is blocked, as
// the user may be coming back from changing that permission. Once a check finds nothing blocked,
// later activations start none; during a check acceptsCheck is false, so activations do not pile
// up.
bool rechecksOnActivation(bool repairOnly, const AudioSetupViewInput& input) {
    return repairOnly && !blockedPermissions(input).empty() && input.canConfigureAudio && input.acceptsCheck;
}

// The fallback covers three cases: no readiness, a source that is not listed and an empty detail.
std::string standardSourceDetail(const AudioSetupViewInput& input, AudioSourceKind source,
                                 std::string_view fallback) {
    const auto found = item(input, source);
    if (found && !found->detail.empty()) return found->detail;
    return std::string(fallback);
}

bool standardShowsDetail(std::string_view detail, bool excluded, std::optional<ReadinessState> state) {
    if (detail.empty() || excluded) return false;
    // An empty optional differs from both states, so an unchecked source still shows its detail.
    // With the same text, ready gives false and nullopt gives true.
    return state != ReadinessState::ready && state != ReadinessState::authorizationAtStart;
}

std::string standardSpeechDetail(const AudioSetupViewInput& input) {
    // A readiness's own detail wins even when it is empty.
    return input.readiness ? input.readiness->detail : std::string(standardSpeechFallback);
}

// Answers the state only where a repair text is called for. nullopt stands for an excluded source,
// an unchecked one and one that needs no such text.
std::optional<ReadinessState> standardRepairState(const AudioSetupViewInput& input, AudioSourceKind source) {
    if (!selected(input, source)) return std::nullopt;
    const auto found = item(input, source);
    if (!found) return std::nullopt;
    switch (found->state) {
    case ReadinessState::permissionDenied:
    case ReadinessState::permissionRestricted:
    case ReadinessState::authorizationAtStart:
        return found->state;
    default:
        // permissionRequired and assetsRequired end here as well, because a preparation can
        // resolve them without a visit to the sound settings.
        return std::nullopt;
    }
}

// nullopt means that no detail is to be shown. The parameters item and selected hide the functions
// of the same names, so the caller has to look both up beforehand.
std::optional<std::string> settingsSourceDetail(AudioSourceKind source, const std::optional<SourceReadiness>& item,
                                                bool selected, std::string_view fallback) {
    // Exclusion is tested first, so a readiness left from when the source was selected has no
    // effect on the text.
    if (!selected) return std::string(excludedDetail);
    // An unchecked source gets its general text followed directly by the suffix; no separator is
    // added here.
    if (!item) return std::string(fallback) + std::string(checkBeforeStartingSuffix);
    const auto orDefault = [&](std::string_view empty) {
        return item->detail.empty() ? std::string(empty) : item->detail;
    };
    switch (item->state) {
    case ReadinessState::ready:
        return std::nullopt;
    case ReadinessState::permissionRequired:
        return orDefault("Permission needed.");
    case ReadinessState::assetsRequired:
        return orDefault("Download needed");
    case ReadinessState::unavailable:
        return orDefault("Unavailable");
    case ReadinessState::permissionDenied:
    case ReadinessState::permissionRestricted:
    case ReadinessState::authorizationAtStart:
        // For these three states the repair guidance replaces the detail from the readiness, even
        // when that detail is not empty.
        return std::string(repairDescription(false, source, item->state));
    }
    return std::nullopt;
}

// An unchecked source that is selected gets the plain status, because an empty state matches none
// of the comparisons.
AudioSettingsAccessory settingsAccessory(AudioSourceKind source, bool selected, std::optional<ReadinessState> state) {
    if (!selected) return AudioSettingsAccessory::excludedText;
    // The access button is for the microphone alone; another source in permissionRequired falls
    // through to the plain status.
    if (state == ReadinessState::permissionRequired && source == AudioSourceKind::microphone) {
        return AudioSettingsAccessory::allowAccess;
    }
    if (state == ReadinessState::permissionDenied || state == ReadinessState::authorizationAtStart) {
        return AudioSettingsAccessory::openSoundSettings;
    }
    // No button is offered, since a restriction is lifted by an administrator and not in the sound
    // settings.
    if (state == ReadinessState::permissionRestricted) return AudioSettingsAccessory::none;
    return AudioSettingsAccessory::status;
}

// nullopt covers both an excluded and an unchecked source, which is why settingsAccessory takes
// the selection as a separate argument.
std::optional<ReadinessState> settingsSourceState(const AudioSetupViewInput& input, AudioSourceKind source) {
    if (!selected(input, source)) return std::nullopt;
    const auto found = item(input, source);
    return found ? std::optional(found->state) : std::nullopt;
}

// Gives the fallback before the first result and nothing when speech is ready or the detail is
// empty. standardSpeechDetail differs here: it returns the readiness's detail in both of those
// cases.
std::optional<std::string> settingsSpeechDetail(const std::optional<CaptureReadiness>& readiness) {
    if (!readiness) return std::string(settingsSpeechFallback);
    if (readiness->transcription == ReadinessState::ready || readiness->detail.empty()) return std::nullopt;
    return readiness->detail;
}

} // namespace AudioSetupViewPolicy

} // namespace nimbra

/*
 * Turns a snapshot of plain input values into the texts, symbols and enabled flags that the
 * overlay shows. The composer, the control row and the modes menu are computed independently of
 * each other, with no state kept between calls, so a changed input shows only once the functions
 * are called again. Sections that do not apply are left out through empty lists or unset optionals
 * rather than through separate flags.
 */
#include "appcore/assistant/OverlayViewPolicy.hpp"

namespace nimbra::OverlayViewPolicy {

namespace {

std::string onOff(bool on) { return on ? "On" : "Off"; }

// The order of the tests matters: screen follow-up wins over the interactive profile when both are
// set, and without a configuration neither flag counts and the general text is used.
std::string screenAwarenessHelp(const OverlayViewInput& input) {
    const bool on = input.screenAwareness;
    if (input.configured && input.usesScreenFollowUp) {
        return on ? "Screen awareness on. Send a question or press Ctrl+Alt+Enter to read English text from your current "
                    "display. An attached image takes priority when sending."
                  : "Screen awareness off. No new screen capture; earlier screen text can still be used with prior "
                    "exchanges in this chat.";
    }
    if (input.configured && input.interactiveProfile) {
        return on ? "Screen awareness on. Ctrl+Alt+Enter reads English text from your current display for Assist."
                  : "Screen awareness off. Ctrl+Alt+Enter does not include screen context.";
    }
    return on ? "Screen awareness on. Ctrl+Alt+Enter captures your current display for Assist."
              : "Screen awareness off. Ctrl+Alt+Enter does not include screen context.";
}

// Screen awareness outranks the pointer setting. With the screen off and the pointer setting on,
// the control still carries the pointing hand symbol, but it is dimmed, disabled and without
// accent, and its value says that it is unavailable.
OverlayControl guidanceControl(const OverlayViewInput& input) {
    const bool screenOn = input.screenAwareness;
    const bool guidanceOn = input.screenPointerEnabled;
    OverlayControl control;
    control.symbol = guidanceOn ? "hand.point.up.left.fill" : "hand.raised.slash";
    control.accent = guidanceOn && screenOn;
    control.dimmed = !screenOn;
    control.enabled = screenOn;
    control.label = "On-screen guidance";
    if (!screenOn) {
        control.value = "Unavailable while the screen is off";
        control.help = "On-screen guidance needs the screen on. Turn the screen on to use it.";
    } else if (guidanceOn) {
        control.value = "On";
        control.help = "On-screen guidance is on: Nimbra points at things on your screen. Click to turn it off.";
    } else {
        control.value = "Off";
        control.help = "On-screen guidance is off: nothing is pointed at. Click to turn it back on.";
    }
    return control;
}

OverlayControl capturePrivacyControl(const OverlayViewInput& input) {
    OverlayControl control;
    control.symbol = "eye.slash.fill";
    control.label = "Capture privacy";
    if (!input.capturePrivacyAvailable) {
        // This display system cannot hide windows from capture: the switch
        // is not offered as if it worked.
        control.enabled = false;
        control.value = std::string(unavailable);
        control.help = input.capturePrivacyUnavailableText.value_or(std::string());
        // Leaving here keeps the accent off even when the privacy setting itself is still on, so
        // the button cannot look active while it has no effect.
        return control;
    }
    control.accent = input.capturePrivacyEnabled;
    control.value = onOff(input.capturePrivacyEnabled);
    control.help = input.capturePrivacyEnabled
                       ? "Capture privacy on. Compatibility depends on the app and sharing mode."
                       : "Turn on capture privacy. The overlay stays visible to you.";
    return control;
}

} // namespace

// Fills the three parts from separate conditions. The field needs only a target, while sending
// also needs the model's permission and a question in the text, so a user may be able to type
// before being able to send.
OverlayComposer composer(const OverlayViewInput& input) {
    OverlayComposer shown;
    // 1. Test environment lines.
    if (input.testingEnvironment) {
        shown.testLines.push_back({std::string(testEnvironment), true});
        if (input.configured && input.testingAssistantLabel) {
            // The label and the OCR line both depend on a configuration; the environment warning
            // above them does not, and it comes first whenever the test environment is on.
            shown.testLines.push_back({*input.testingAssistantLabel + std::string(testConfigurationSuffix), false});
        }
        if (input.configured && input.interactiveProfile) shown.testLines.push_back({std::string(ocrLine), false});
    }
    // 2. Question row.
    shown.fieldEnabled = input.target.has_value();
    shown.showsProgress = input.conversationPreparing;
    shown.sendEnabled = input.canSubmitAsk && AssistantChatPolicy::hasQuestion(input.question);
    // 3. Status line.
    if (!input.target && !input.conversationPreparing && input.conversationsNotice) {
        // A notice takes the single status line ahead of the settings hint, but only while there
        // is no target and none is being prepared. Otherwise an unready provider gives the hint,
        // and with a ready one the kind stays none.
        shown.status = {OverlayStatusLine::Kind::notice, *input.conversationsNotice};
    } else if (!input.providerReady) {
        shown.status = {OverlayStatusLine::Kind::openSettings, std::string(openSettings)};
    }
    return shown;
}

OverlayControlRow controlRow(const OverlayViewInput& input) {
    OverlayControlRow row;
    row.screenAwareness.symbol = "display";
    row.screenAwareness.accent = input.screenAwareness;
    row.screenAwareness.label = "Screen awareness";
    row.screenAwareness.value = onOff(input.screenAwareness);
    row.screenAwareness.help = screenAwarenessHelp(input);
    // Without a screen pointer the optional stays unset, which differs from a control that is
    // present but disabled.
    if (input.hasScreenPointer) row.guidance = guidanceControl(input);
    row.capturePrivacy = capturePrivacyControl(input);
    row.modes.symbol = "square.grid.2x2";
    row.modes.label = "AI modes";
    row.modes.value = input.target ? input.modeName : std::string(noChatSelected);
    row.modes.help = std::string(modesHelp);
    // Symbol and label describe what a press will do, not the current state: an open response
    // gives the upward chevron and the collapse label.
    row.expand.symbol = input.showResponse ? "chevron.up" : "chevron.down";
    row.expand.label = input.showResponse ? "Collapse chat" : "Expand chat";
    // This flag covers the row as a whole; the enabled flags of the single controls are left as
    // computed, so a view has to honour both.
    row.disabled = input.cloudWorkspaceChanging;
    return row;
}

// The target's kind picks the optional sections: a conversation gets the history switch, a meeting
// gets quick actions and the notes switch, and with no target the mode list is empty too. The new
// chat entry and the meeting list do not depend on the target.
OverlayModesMenu modesMenu(const OverlayModesMenuInput& input) {
    OverlayModesMenu menu;
    if (input.target) {
        menu.modes = AssistantChatPolicy::modeOptions(input.library, input.selectedMode);
        menu.modesEnabled = input.modesUsable;
    }
    menu.newChatEnabled = !input.conversationPreparing && input.canMutateConversations;
    for (const OverlayMeetingEntry& meeting : input.meetings) {
        // Only the title is decorated; the id passes through unchanged to identify the meeting. A
        // meeting titled "Standup" reads "Meeting · Standup".
        menu.context.push_back({meeting.id, std::string(meetingPrefix) + meeting.title});
    }
    if (input.target && input.target->kind() == AssistantOwnerKind::conversation) {
        menu.includeHistory = input.includeHistory;
    }
    if (input.target && input.target->kind() == AssistantOwnerKind::meeting) {
        for (const AssistantAction action : quickActions) {
            // An empty canSubmit is tested first because calling an empty std::function throws;
            // the actions are then listed but disabled.
            menu.quickActions.push_back({action,
                                         std::string(AssistantChatPolicy::actionTitle(action)) +
                                             std::string(textOnlySuffix),
                                         input.canSubmit && input.canSubmit(action)});
        }
        menu.includeNotes = input.includeNotes;
    }
    return menu;
}

} // namespace nimbra::OverlayViewPolicy

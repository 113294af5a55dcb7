// The overlay's composer panel and control row: the test environment lines,
// the field and send button by target and question, the status line, the
// screen awareness help by rollout profile, the guidance button by screen
// and guidance state, capture privacy on, off and unavailable, the AI modes
// value and the menu's entries by target.

#include "appcore/assistant/OverlayViewPolicy.hpp"

#include <gtest/gtest.h>

#include "domain/AssistantFixtures.hpp"

namespace nimbra::overlaypolicytest {
namespace {

using namespace assistanttest;
namespace Policy = OverlayViewPolicy;

// One owner of each kind, because the menu test expects different entries for a chat, for a
// meeting and for no target at all.
const AssistantOwner chat = AssistantOwner::conversation(conversationID);
const AssistantOwner meeting = AssistantOwner::meeting(meetingID);

// Baseline for the tests below that take an OverlayViewInput: a chat target, a ready provider, an
// allowed ask and a question that isn't blank. Unchanged, it must enable the field and send button
// and leave the status empty. Fields not set here keep their defaults, so a test that relies on
// one, such as the testing flag, sets it on its own fresh copy.
OverlayViewInput ready() {
    OverlayViewInput input;
    input.target = chat;
    input.providerReady = true;
    input.canSubmitAsk = true;
    input.question = "Why?";
    input.modeName = "General";
    return input;
}

TEST(OverlayViewPolicyTest, Composer) {
    using Status = OverlayStatusLine::Kind;
    // `change` edits a fresh baseline and the remaining members are what the composer must then
    // return. Empty braces for `status` mean a default OverlayStatusLine, which is how a row says
    // that no status is expected.
    struct Row {
        const char* name;
        std::function<void(OverlayViewInput&)> change;
        std::vector<OverlayTestLine> lines;
        bool field;
        // Separate from `field` because the two can differ. A blank question leaves the field on
        // and turns send off, while a missing target with a chat being prepared turns the field
        // off and still expects send on, since the ask is allowed and the question has text.
        bool send;
        OverlayStatusLine status;
    };
    // Provider readiness alone doesn't block typing or sending: the "provider not ready" row keeps
    // both enabled and only adds the open settings status. The blank question is a space, a line
    // break and a space, so a check for an empty string wouldn't be enough to pass.
    const Row rows[] = {
        {"ready with a question", [](OverlayViewInput&) {}, {}, true, true, {}},
        {"a blank question", [](OverlayViewInput& i) { i.question = " \n "; }, {}, true, false, {}},
        {"the workspace refuses", [](OverlayViewInput& i) { i.canSubmitAsk = false; }, {}, true, false, {}},
        {"no target shows the library's notice",
         [](OverlayViewInput& i) {
             // With no target and no chat on its way, the library's notice must come through word
             // for word as the status.
             i.target = std::nullopt;
             i.canSubmitAsk = false;
             i.conversationsNotice = "Chats are unavailable.";
         },
         {}, false, false, {Status::notice, "Chats are unavailable."}},
        {"no target while a chat is prepared: readiness decides",
         [](OverlayViewInput& i) {
             // The same notice is set here too, but a chat being prepared must keep it off the
             // status line. The provider isn't ready, so the open settings status is expected in
             // its place.
             i.target = std::nullopt;
             i.conversationPreparing = true;
             i.conversationsNotice = "Chats are unavailable.";
             i.providerReady = false;
         },
         {}, false, true, {Status::openSettings, std::string(Policy::openSettings)}},
        {"provider not ready", [](OverlayViewInput& i) { i.providerReady = false; }, {}, true, true,
         {Status::openSettings, std::string(Policy::openSettings)}},
        {"testing, no configuration: one line", [](OverlayViewInput& i) { i.testingEnvironment = true; },
         {{"TEST ENVIRONMENT", true}}, true, true, {}},
        {"testing with a label and the OCR profile",
         [](OverlayViewInput& i) {
             // All three lines appear together and in this order: the fixed heading, the label
             // with " · test configuration" appended, then the profile's sources. The row before
             // sets only the testing flag and gets the heading alone. The flag beside each text is
             // true for the heading and false for the other two.
             i.testingEnvironment = true;
             i.configured = true;
             i.testingAssistantLabel = "Staging Sonnet";
             i.interactiveProfile = true;
         },
         {{"TEST ENVIRONMENT", true},
          {"Staging Sonnet · test configuration", false},
          {"English screen text (OCR) + mic transcript", false}},
         true, true, {}},
        {"a label without testing shows nothing",
         [](OverlayViewInput& i) {
             // A configured label isn't enough to show a line. The testing flag stays at its
             // default here, and the expected list is empty.
             i.configured = true;
             i.testingAssistantLabel = "Staging";
         },
         {}, true, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OverlayViewInput input = ready();
        row.change(input);
        const OverlayComposer shown = Policy::composer(input);
        EXPECT_EQ(shown.testLines, row.lines);
        EXPECT_EQ(shown.fieldEnabled, row.field);
        // Send needs the row's expectation and the workspace's permission together, so a row that
        // expects send but has canSubmitAsk false would still require a disabled button.
        EXPECT_EQ(shown.sendEnabled, row.send && input.canSubmitAsk);
        EXPECT_EQ(shown.status, row.status);
    }
}

TEST(OverlayViewPolicyTest, ScreenAwarenessHelpByProfile) {
    struct Row {
        // The long follow-up wording needs the first three flags together. Clearing only
        // `followUp` gives the "reads English text" sentence for Assist, and clearing `configured`
        // gives the plain "captures your current display" sentence even with the other two set.
        // When awareness is off, two texts remain: one about earlier screen text for the full
        // follow-up case, and one shared by the other off rows.
        bool configured, followUp, interactive, on;
        std::string help;
    };
    const Row rows[] = {
        {true, true, true, true,
         "Screen awareness on. Send a question or press Ctrl+Alt+Enter to read English text from your current display. An "
         "attached image takes priority when sending."},
        {true, true, true, false,
         "Screen awareness off. No new screen capture; earlier screen text can still be used with prior exchanges in "
         "this chat."},
        {true, false, true, true, "Screen awareness on. Ctrl+Alt+Enter reads English text from your current display for Assist."},
        {true, false, true, false, "Screen awareness off. Ctrl+Alt+Enter does not include screen context."},
        {true, false, false, true, "Screen awareness on. Ctrl+Alt+Enter captures your current display for Assist."},
        {false, true, true, true, "Screen awareness on. Ctrl+Alt+Enter captures your current display for Assist."},
        {false, false, false, false, "Screen awareness off. Ctrl+Alt+Enter does not include screen context."},
    };
    for (const Row& row : rows) {
        OverlayViewInput input = ready();
        input.configured = row.configured;
        input.usesScreenFollowUp = row.followUp;
        input.interactiveProfile = row.interactive;
        input.screenAwareness = row.on;
        const OverlayControl shown = Policy::controlRow(input).screenAwareness;
        EXPECT_EQ(shown.help, row.help);
        // Value and accent follow the switch alone, whatever the profile flags say; only the help
        // text varies with them.
        EXPECT_EQ(shown.value, row.on ? "On" : "Off");
        EXPECT_EQ(shown.accent, row.on);
    }
}

TEST(OverlayViewPolicyTest, GuidanceButton) {
    // The four rows cover each combination of screen and guidance. The symbol follows guidance
    // alone, `enabled` follows the screen alone, and `dimmed` is its opposite. The accent needs
    // both: with guidance on but the screen off, the pointing hand is still drawn, yet without
    // accent, dimmed and not clickable.
    struct Row {
        bool screen, guidance;
        std::string symbol;
        bool accent, dimmed, enabled;
        std::string value;
        std::string help;
    };
    const Row rows[] = {
        {true, true, "hand.point.up.left.fill", true, false, true, "On",
         "On-screen guidance is on: Nimbra points at things on your screen. Click to turn it off."},
        {true, false, "hand.raised.slash", false, false, true, "Off",
         "On-screen guidance is off: nothing is pointed at. Click to turn it back on."},
        {false, true, "hand.point.up.left.fill", false, true, false, "Unavailable while the screen is off",
         "On-screen guidance needs the screen on. Turn the screen on to use it."},
        {false, false, "hand.raised.slash", false, true, false, "Unavailable while the screen is off",
         "On-screen guidance needs the screen on. Turn the screen on to use it."},
    };
    for (const Row& row : rows) {
        OverlayViewInput input = ready();
        // The button exists only when a pointer is present, so this is set for each row; otherwise
        // the optional below would be empty.
        input.hasScreenPointer = true;
        input.screenAwareness = row.screen;
        input.screenPointerEnabled = row.guidance;
        const std::optional<OverlayControl> shown = Policy::controlRow(input).guidance;
        // Must be an ASSERT: the lines below dereference the optional, which is undefined
        // behaviour when it is empty. A failure leaves the test at once.
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->symbol, row.symbol);
        EXPECT_EQ(shown->accent, row.accent);
        EXPECT_EQ(shown->dimmed, row.dimmed);
        EXPECT_EQ(shown->enabled, row.enabled);
        EXPECT_EQ(shown->value, row.value);
        EXPECT_EQ(shown->help, row.help);
    }
    OverlayViewInput without = ready();
    // Guidance is switched on but hasScreenPointer keeps its default. The result must be an empty
    // optional, not a disabled button like the one shown while the screen is off.
    without.screenPointerEnabled = true;
    EXPECT_FALSE(Policy::controlRow(without).guidance) << "no guidance controller, no button";
}

TEST(OverlayViewPolicyTest, CapturePrivacyAndTheRestOfTheRow) {
    // `available` takes part in more than the help text: when it is false the button is disabled
    // and its value reads "Unavailable" instead of "Off", although the setting itself is off in
    // both rows.
    struct Row {
        const char* name;
        bool available, enabled;
        bool accent, buttonEnabled;
        std::string value, help;
    };
    const Row rows[] = {
        {"on", true, true, true, true, "On", "Capture privacy on. Compatibility depends on the app and sharing mode."},
        {"off", true, false, false, true, "Off", "Turn on capture privacy. The overlay stays visible to you."},
        {"unavailable on this display system", false, false, false, false, "Unavailable",
         "Hiding Nimbra windows from screen capture and screen sharing is not available on this system."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OverlayViewInput input = ready();
        input.capturePrivacyAvailable = row.available;
        input.capturePrivacyEnabled = row.enabled;
        // Given to every row, not just the unavailable one, so the on and off rows also prove that
        // this text stays hidden while the feature is available.
        input.capturePrivacyUnavailableText =
            "Hiding Nimbra windows from screen capture and screen sharing is not available on this system.";
        const OverlayControl shown = Policy::controlRow(input).capturePrivacy;
        EXPECT_EQ(shown.accent, row.accent);
        EXPECT_EQ(shown.enabled, row.buttonEnabled);
        EXPECT_EQ(shown.value, row.value);
        EXPECT_EQ(shown.help, row.help);
    }
    OverlayViewInput input = ready();
    input.modeName = "Sales call";
    input.showResponse = true;
    // A workspace change must disable the row as a whole, which is the `disabled` flag of the row
    // and not of a single control.
    input.cloudWorkspaceChanging = true;
    OverlayControlRow row = Policy::controlRow(input);
    EXPECT_EQ(row.modes.value, "Sales call");
    EXPECT_EQ(row.modes.help, "Choose an AI mode for this chat or meeting");
    EXPECT_EQ(row.expand.symbol, "chevron.up");
    EXPECT_EQ(row.expand.label, "Collapse chat");
    EXPECT_TRUE(row.disabled);
    // The mode name is still "Sales call" in the input, so this proves that a missing target
    // overrides it with "No chat selected". Clearing showResponse flips the expand label in the
    // same call.
    input.target = std::nullopt;
    input.showResponse = false;
    row = Policy::controlRow(input);
    EXPECT_EQ(row.modes.value, "No chat selected");
    EXPECT_EQ(row.expand.label, "Expand chat");
}

TEST(OverlayViewPolicyTest, ModesMenuByTarget) {
    OverlayModesMenuInput input;
    input.modesUsable = true;
    input.canMutateConversations = true;
    input.meetings = {{meetingID, "Weekly sync"}};
    // History is false and notes are true on purpose. The menu returns both as optionals, and a
    // stored false lets the checks tell an entry that is present but off from one that isn't
    // there.
    input.includeHistory = false;
    input.includeNotes = true;
    std::vector<AssistantAction> asked;
    // Refuses recap alone, so exactly one quick action should come back disabled. The lambda holds
    // a reference to `asked`, which must therefore live as long as `input` is used.
    input.canSubmit = [&](AssistantAction action) {
        asked.push_back(action);
        return action != AssistantAction::recap;
    };

    OverlayModesMenu menu = Policy::modesMenu(input);
    EXPECT_TRUE(menu.modes.empty()) << "no picker without a target";
    EXPECT_TRUE(menu.newChatEnabled);
    EXPECT_EQ(menu.context, (std::vector<OverlayMeetingEntry>{{meetingID, "Meeting · Weekly sync"}}));
    // Tests whether the optional holds a value, not the value itself: without a target there is no
    // history entry at all. Compare the chat case below, which expects an optional containing
    // false.
    EXPECT_FALSE(menu.includeHistory);
    EXPECT_TRUE(menu.quickActions.empty());
    EXPECT_FALSE(menu.includeNotes);

    input.target = chat;
    menu = Policy::modesMenu(input);
    EXPECT_EQ(menu.modes.size(), 1u);
    EXPECT_EQ(menu.includeHistory, std::optional<bool>(false));
    EXPECT_TRUE(menu.quickActions.empty());

    // The same input is reused, so earlier settings persist. canMutateConversations is still true,
    // yet New chat must be off with these changes. A meeting target swaps the history entry for
    // the notes entry and brings the quick actions.
    input.target = meeting;
    input.conversationPreparing = true;
    input.modesUsable = false;
    menu = Policy::modesMenu(input);
    EXPECT_FALSE(menu.modesEnabled);
    EXPECT_FALSE(menu.newChatEnabled);
    EXPECT_FALSE(menu.includeHistory);
    EXPECT_EQ(menu.includeNotes, std::optional<bool>(true));
    // Vector equality checks order as well as content. Each flag is canSubmit's answer for that
    // action, so recap stays listed but disabled instead of disappearing.
    const std::vector<OverlayQuickAction> expected{
        {AssistantAction::assist, "Assist · text only", true},
        {AssistantAction::suggestResponse, "Suggest a response · text only", true},
        {AssistantAction::followUpQuestions, "Follow-up questions · text only", true},
        {AssistantAction::recap, "Recap · text only", false},
    };
    EXPECT_EQ(menu.quickActions, expected);
}

} // namespace
} // namespace nimbra::overlaypolicytest

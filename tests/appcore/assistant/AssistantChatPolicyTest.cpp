// The chat lists: turn order (notes requests left out, equal dates by id
// text), a chat's order kept as given, the bubble's text, whether a meeting
// question may be sent, the two status lines, the empty state and the mode
// picker's entries.

#include "appcore/assistant/AssistantChatPolicy.hpp"

#include <gtest/gtest.h>

#include "domain/AssistantFixtures.hpp"

namespace nimbra::chatpolicytest {
namespace {

using namespace assistanttest;
namespace Chat = AssistantChatPolicy;

// Only the id, date, action and question differ between records; the rest comes from the shared
// meeting snapshot. The action defaults to ask, so a record is a chat turn unless a test passes
// generateNotes.
std::shared_ptr<const AssistantRequestRecord> meetingRecord(unsigned id, double created,
                                                           AssistantAction action = AssistantAction::ask,
                                                           std::string question = "Q") {
    AssistantContextSnapshot context = meetingSnapshot();
    context.requestID = RequestID{idNumber(id)};
    context.createdAt = Date{created};
    context.action = action;
    context.question = AssistantQuestion{std::move(question)};
    return std::make_shared<const AssistantRequestRecord>(std::move(context), modelConfiguration(), std::nullopt,
                                                          std::nullopt);
}

// The counterpart owned by a conversation. It keeps the snapshot's own action and question, since
// only id and date matter to the order.
std::shared_ptr<const AssistantRequestRecord> chatRecord(unsigned id, double created) {
    AssistantContextSnapshot context = conversationSnapshot();
    context.requestID = RequestID{idNumber(id)};
    context.createdAt = Date{created};
    return std::make_shared<const AssistantRequestRecord>(std::move(context), modelConfiguration(), std::nullopt,
                                                          std::nullopt);
}

// Turns records back into the small numbers they were made from, so that an expected order reads
// as a plain list.
std::vector<unsigned> idsOf(const AssistantRecordList& records) {
    std::vector<unsigned> ids;
    for (const auto& record : records) {
        const std::string text = record->context().requestID.description();
        // The last four characters of the id text are parsed as hex: an id ending in 000C gives
        // 12, which is 0xC. Numbers above 0xFFFF would lose their upper digits here.
        ids.push_back(static_cast<unsigned>(std::stoul(text.substr(text.size() - 4), nullptr, 16)));
    }
    return ids;
}

TEST(AssistantChatPolicyTest, ListsAreInTheirOrder) {
    // History comes newest first; 0xB and 0xA share an instant.
    const AssistantRecordList meeting{meetingRecord(0xC, 30), meetingRecord(0xB, 20), meetingRecord(0xA, 20),
                                      meetingRecord(0xD, 10, AssistantAction::generateNotes)};
    // Dates ascend, 20, 20, 30, and the tie at 20 goes to the lower id, so 0xA comes before 0xB.
    // 0xD is the oldest but asks for notes, so it is no turn.
    EXPECT_EQ(idsOf(Chat::meetingTurns(meeting)), (std::vector<unsigned>{0xA, 0xB, 0xC}));
    // The overlay shows a meeting's notes requests too.
    const AssistantOwner meetingOwner = AssistantOwner::meeting(meetingID);
    // The same records with the notes request included: its date of 10 puts 0xD first.
    EXPECT_EQ(idsOf(Chat::overlayRequests(meeting, meetingOwner)), (std::vector<unsigned>{0xD, 0xA, 0xB, 0xC}));
    // A chat keeps its history's order even against the dates.
    const AssistantRecordList chat{chatRecord(0x2, 50), chatRecord(0x1, 10)};
    // Sorting by date would give 1 and then 2, as 10 is before 50. The given order has to survive.
    EXPECT_EQ(idsOf(Chat::overlayRequests(chat, AssistantOwner::conversation(conversationID))),
              (std::vector<unsigned>{0x2, 0x1}));
    // Without an owner nothing is listed, even though records were passed in.
    EXPECT_TRUE(Chat::overlayRequests(chat, std::nullopt).empty());
    // Only notes requests: no turns, the empty state shows.
    EXPECT_TRUE(Chat::meetingTurns({meetingRecord(0xD, 10, AssistantAction::generateNotes)}).empty());
}

TEST(AssistantChatPolicyTest, TheBubbleShowsTheQuestionOrTheActionTitle) {
    struct Row {
        AssistantAction action;
        std::string question;
        std::string shown;
    };
    // A question text is shown as it is, and an empty one gives way to the action's title. The
    // last row has the same action as the first, so the missing text makes the difference, not the
    // action.
    const Row rows[] = {
        {AssistantAction::ask, "Why?", "Why?"},
        {AssistantAction::followUpQuestions, "", "Follow-up questions"},
        {AssistantAction::assist, "", "Assist"},
        {AssistantAction::suggestResponse, "", "Suggest a response"},
        {AssistantAction::recap, "", "Recap"},
        {AssistantAction::ask, "", "Ask"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Chat::turnQuestionText(*meetingRecord(1, 1, row.action, row.question)), row.shown);
    }
}

TEST(AssistantChatPolicyTest, AQuestionIsSentOnlyWithTextAndPermission) {
    // The first argument blocks and the second permits: true comes out only for false and true
    // together.
    EXPECT_TRUE(Chat::canAsk(false, true));
    EXPECT_FALSE(Chat::canAsk(true, true)) << "the title is being generated";
    EXPECT_FALSE(Chat::canAsk(false, false));
    EXPECT_FALSE(Chat::hasQuestion(""));
    // Spaces, tabs and line breaks alone are no question; around a letter, as in the next case,
    // they do no harm.
    EXPECT_FALSE(Chat::hasQuestion(" \n\t \r\n"));
    EXPECT_TRUE(Chat::hasQuestion("  a  "));
}

TEST(AssistantChatPolicyTest, StatusLines) {
    using Kind = MeetingChatStatus::Kind;
    struct Row {
        const char* name;
        MeetingChatStatusInput input;
        MeetingChatStatus shown;
    };
    // Precedence runs from naming over the owner's notice and the global notice to readiness. The
    // first row sets all of them, and later rows take away the winner. In the last row the flag
    // before the text is true, so "Ready" is not shown and the status stays at its default.
    const Row rows[] = {
        {"naming wins over a notice", {true, "Owner", "Global", false, "Not ready"},
         {Kind::naming, std::string(Chat::namingMeeting)}},
        {"the owner's notice first", {false, "Owner", "Global", false, "Not ready"}, {Kind::notice, "Owner"}},
        {"then the global one", {false, std::nullopt, "Global", true, ""}, {Kind::notice, "Global"}},
        {"then readiness", {false, std::nullopt, std::nullopt, false, "Not ready"}, {Kind::readiness, "Not ready"}},
        {"nothing", {false, std::nullopt, std::nullopt, true, "Ready"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Chat::meetingStatus(row.input), row.shown);
    }
    using Overlay = OverlayChatStatus::Kind;
    // A notice is shown whether the last argument is true or false, again the owner's before the
    // global one. Without a notice, false gives the empty line and true gives no status at all.
    EXPECT_EQ(Chat::overlayStatus("Owner", "Global", true), (OverlayChatStatus{Overlay::notice, "Owner"}));
    EXPECT_EQ(Chat::overlayStatus(std::nullopt, "Global", false), (OverlayChatStatus{Overlay::notice, "Global"}));
    EXPECT_EQ(Chat::overlayStatus(std::nullopt, std::nullopt, false),
              (OverlayChatStatus{Overlay::empty, std::string(Chat::overlayEmptyLine)}));
    EXPECT_EQ(Chat::overlayStatus(std::nullopt, std::nullopt, true), OverlayChatStatus{});
}

TEST(AssistantChatPolicyTest, EmptyStateAndModePicker) {
    const MeetingChatEmptyState withTranscript = Chat::meetingEmptyState(true);
    EXPECT_EQ(withTranscript.detail, Chat::emptyDetailWithTranscript);
    // The order of the suggestions counts too, as vectors are compared element by element.
    EXPECT_EQ(withTranscript.suggestions,
              (std::vector<std::string>{"Summarize this meeting", "What were the action items?",
                                        "What decisions were made?", "What questions were left open?"}));
    const MeetingChatEmptyState without = Chat::meetingEmptyState(false);
    EXPECT_EQ(without.detail, Chat::emptyDetailWithoutTranscript);
    // Without a transcript there is nothing to ask about, so only the detail text remains.
    EXPECT_TRUE(without.suggestions.empty());

    AssistantModeLibrary library;
    AssistantModeRecord sales;
    sales.id = idNumber(0x61);
    // Markup and an ampersand in the name, to show that the option carries the name unchanged,
    // neither escaped nor stripped.
    sales.name = "R&D <b>x</b>";
    AssistantModeRecord support;
    support.id = idNumber(0x62);
    support.name = "Support";
    library.modes = {sales, support};
    // The entry without an id comes first, then the modes in library order. The last field marks
    // the selected one, here support, so General is not marked.
    EXPECT_EQ(Chat::modeOptions(library, support.id),
              (std::vector<ModePickerOption>{{std::nullopt, "General", false},
                                             {sales.id, "R&D <b>x</b>", false},
                                             {support.id, "Support", true}}));
    // Without a library the picker still has one entry, and it is selected because no mode id was
    // given.
    EXPECT_EQ(Chat::modeOptions(std::nullopt, std::nullopt),
              (std::vector<ModePickerOption>{{std::nullopt, "General", true}}));
}

} // namespace
} // namespace nimbra::chatpolicytest

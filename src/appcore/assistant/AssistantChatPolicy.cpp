/*
 * Decides what the chat lists and the composer show, purely from the arguments. Lists are taken by
 * value, so filtering and sorting work on the function's own copy of the pointers and leave the
 * caller's order alone. The status functions are priority chains in which the first matching
 * condition wins and an empty status means no line is shown.
 */
#include "appcore/assistant/AssistantChatPolicy.hpp"

#include <algorithm>

namespace nimbra::AssistantChatPolicy {

namespace {

// Oldest first; requests made at the same instant by their id's text, so
// that every surface shows them in one order.
void sortByCreationDate(AssistantRecordList& records) {
    // Every pointer must be non-null, as the comparison dereferences both sides. Two requests with
    // the same date and ids "b" and "a" come out as "a", "b", whatever order they arrived in.
    std::stable_sort(records.begin(), records.end(), [](const auto& left, const auto& right) {
        const AssistantContextSnapshot& a = left->context();
        const AssistantContextSnapshot& b = right->context();
        if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
        return a.requestID.description() < b.requestID.description();
    });
}

// A fixed ASCII set, independent of the locale and well defined for negative char values. The
// bytes of a UTF-8 non-breaking space are not in it, so they count as text.
bool isQuestionSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::vector<std::string> suggestions() {
    return {"Summarize this meeting", "What were the action items?", "What decisions were made?",
            "What questions were left open?"};
}

std::string_view actionTitle(AssistantAction action) noexcept {
    // Without a default case, compilers can warn when a new action has no title here. The return
    // after the switch serves values outside the enumerators.
    switch (action) {
    case AssistantAction::ask: return "Ask";
    case AssistantAction::assist: return "Assist";
    case AssistantAction::suggestResponse: return "Suggest a response";
    case AssistantAction::followUpQuestions: return "Follow-up questions";
    case AssistantAction::recap: return "Recap";
    case AssistantAction::generateNotes: return "Generate notes";
    }
    return "Ask";
}

AssistantRecordList overlayRequests(AssistantRecordList history, const std::optional<AssistantOwner>& owner) {
    if (!owner) return {};
    // Only a meeting's list is sorted; for other owners the incoming order is the display order.
    if (owner->kind() == AssistantOwnerKind::meeting) sortByCreationDate(history);
    return history;
}

OverlayChatStatus overlayStatus(const std::optional<std::string>& ownerNotice,
                                const std::optional<std::string>& globalNotice, bool hasRequests) {
    // Presence decides, not content: an owner notice holding an empty string still hides the
    // global one.
    if (ownerNotice) return {OverlayChatStatus::Kind::notice, *ownerNotice};
    if (globalNotice) return {OverlayChatStatus::Kind::notice, *globalNotice};
    if (!hasRequests) return {OverlayChatStatus::Kind::empty, std::string(overlayEmptyLine)};
    return {};
}

AssistantRecordList meetingTurns(AssistantRecordList history) {
    // Note generation requests share the meeting's history but are not chat turns.
    std::erase_if(history, [](const auto& record) { return record->context().action == AssistantAction::generateNotes; });
    sortByCreationDate(history);
    return history;
}

std::string turnQuestionText(const AssistantRequestRecord& record) {
    const AssistantContextSnapshot& context = record.context();
    // Only a truly empty question falls back to the title; for a recap without a question the
    // bubble reads "Recap".
    if (!context.question.text.empty()) return context.question.text;
    return std::string(actionTitle(context.action));
}

bool canAsk(bool titleGenerating, bool canSubmit) noexcept { return !titleGenerating && canSubmit; }

// For an empty string all_of is true, so the result is false; " \n" also gives false, and " a"
// gives true.
bool hasQuestion(std::string_view question) noexcept { return !std::all_of(question.begin(), question.end(), isQuestionSpace); }

MeetingChatStatus meetingStatus(const MeetingChatStatusInput& input) {
    // Naming comes first because it blocks sending whatever else holds. With both a title in
    // progress and an owner notice, the naming line shows, and the notice appears once naming ends
    // if it is still set.
    if (input.titleGenerating) return {MeetingChatStatus::Kind::naming, std::string(namingMeeting)};
    if (input.ownerNotice) return {MeetingChatStatus::Kind::notice, *input.ownerNotice};
    if (input.globalNotice) return {MeetingChatStatus::Kind::notice, *input.globalNotice};
    if (!input.providerReady) return {MeetingChatStatus::Kind::readiness, input.statusDescription};
    return {};
}

MeetingChatEmptyState meetingEmptyState(bool hasTranscript) {
    MeetingChatEmptyState state;
    state.title = std::string(emptyTitle);
    state.detail = std::string(hasTranscript ? emptyDetailWithTranscript : emptyDetailWithoutTranscript);
    if (hasTranscript) state.suggestions = suggestions();
    return state;
}

std::vector<ModePickerOption> modeOptions(const std::optional<AssistantModeLibrary>& library,
                                          const std::optional<UUID>& selected) {
    std::vector<ModePickerOption> options;
    // General is checked exactly when no mode is selected. It is added outside the library test,
    // so the picker has an entry even before a library exists.
    options.push_back({std::nullopt, std::string(generalModeTitle), !selected});
    if (library) {
        for (const AssistantModeRecord& mode : library->modes) {
            // An empty selection equals no id, so with nothing selected General is the one checked
            // entry.
            options.push_back({mode.id, mode.name, selected == mode.id});
        }
    }
    return options;
}

} // namespace nimbra::AssistantChatPolicy

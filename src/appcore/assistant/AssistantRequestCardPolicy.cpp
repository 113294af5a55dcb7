#include "appcore/assistant/AssistantRequestCardPolicy.hpp"

#include "adapters/guidance/ScreenPointerWalkthrough.hpp"
#include "appcore/reply/GeneratedNotesText.hpp"
#include "application/context/AssistantPortTypes.hpp"

namespace nimbra::AssistantRequestCardPolicy {

RequestCardContent content(const AssistantRequestRecord& record, bool showsQuestion, const Queries& queries) {
    const AssistantContextSnapshot& context = record.context();
    const bool active = isActive(record.state);
    const bool notesAction = context.action == AssistantAction::generateNotes;
    RequestCardContent shown;

    // Question line.
    if (showsQuestion && !context.question.text.empty()) {
        if (std::optional<std::string> line = ScreenPointerWalkthrough::displayLine(context.question.text)) {
            shown.question = RequestCardQuestion{std::move(*line), true};
        } else {
            shown.question = RequestCardQuestion{context.question.text, false};
        }
    }

    // Reply area.
    if (record.generatedNotes && record.state == AssistantRequestState::completed) {
        shown.reply = RequestCardReply::notesSummary;
        shown.replyText = record.generatedNotes->summary.text;
    } else if (notesAction) {
        shown.reply = RequestCardReply::notesStatus;
        shown.replyText = std::string(active ? generatingNotes : notesIncomplete);
    } else if (!record.outputText.empty()) {
        shown.reply = RequestCardReply::reply;
    } else if (refusedBeforeWork(record)) {
        shown.reply = RequestCardReply::none;
    } else if (!active) {
        shown.reply = RequestCardReply::noResponse;
        shown.replyText = std::string(noResponse);
    } else {
        shown.reply = RequestCardReply::waiting;
        const bool waiting = queries.waitingForAdmission && queries.waitingForAdmission();
        shown.replyText = std::string(waiting ? savingMeetingContext : thinking);
    }

    // Failure line.
    if (record.failureCode) {
        std::optional<std::string> storage = queries.storageFailure ? queries.storageFailure() : std::nullopt;
        shown.failure = storage ? std::move(*storage)
                                : failureText(*record.failureCode, record.configuration().provider,
                                              queries.localServices);
    }
    // An outcome never confirmed is said, unless the request was refused before any work.
    shown.completionUnconfirmed = record.outcomeUnknown && !refusedBeforeWork(record);
    // End note: an ended request that did not complete, with nothing
    // else to say about why.
    if (!active && !record.failureCode && record.state != AssistantRequestState::completed && !record.outcomeUnknown) {
        shown.endNote = std::string(record.state == AssistantRequestState::cancelled ? responseStopped
                                                                                    : responseIncomplete);
    }
    // Only a stream that already shows text says it is still responding.
    shown.streamingRow = record.state == AssistantRequestState::streaming && !record.outputText.empty();
    // Actions.
    shown.copy = record.generatedNotes.has_value() || (!record.outputText.empty() && !notesAction);
    shown.cancel = active;
    return shown;
}

std::string failureText(AssistantFailureCode code, AssistantProviderKind provider,
                        const std::optional<LocalServiceFiles>& localServices) {
    // A personal key is the user's own, saved in the keyring, and reaches the
    // provider directly: its texts stand on the local stack too.
    if (localServices && provider == AssistantProviderKind::managedService) {
        switch (code) {
        case AssistantFailureCode::authentication:
            return "The AI provider rejected authentication. Check \"upstreamAPIKey\" in " +
                   localServices->settingsFile + ".";
        // The relay answers an upstream that failed or could not be reached
        // with this code too, so the user's connection is rarely the cause.
        case AssistantFailureCode::network:
            return "The local AI service or its upstream failed. Check \"upstreamResponsesURL\" in " +
                   localServices->settingsFile + "; " + localServices->logFile + " says why it failed.";
        // The stack refuses access only while it has no upstream: the
        // account is fine, the settings file is empty.
        case AssistantFailureCode::accessDenied:
            return "The local AI service has no upstream yet. Put \"upstreamResponsesURL\", \"upstreamAPIKey\" "
                   "and \"upstreamModel\" in " +
                   localServices->settingsFile + ", then restart the local services.";
        default: break;
        }
    }
    return AssistantProviderFailure(code).description();
}

bool refusedBeforeWork(const AssistantRequestRecord& record) {
    if (isActive(record.state) || !record.failureCode || !record.outputText.empty() || record.providerResponseID ||
        record.generatedNotes) {
        return false;
    }
    switch (*record.failureCode) {
    case AssistantFailureCode::notConfigured:
    case AssistantFailureCode::credentialUnavailable:
    case AssistantFailureCode::authentication:
    case AssistantFailureCode::accessDenied:
    case AssistantFailureCode::rateLimited:
    case AssistantFailureCode::dailyLimit:
    case AssistantFailureCode::monthlyLimit:
    case AssistantFailureCode::capacityLimited:
    case AssistantFailureCode::invalidContext:
        return true;
    case AssistantFailureCode::network:
    case AssistantFailureCode::timeout:
    case AssistantFailureCode::incompleteStream:
    case AssistantFailureCode::refused:
    case AssistantFailureCode::invalidResponse:
    case AssistantFailureCode::outputLimit:
    case AssistantFailureCode::storage:
    case AssistantFailureCode::cancelled:
        return false;
    }
    return false;
}

bool showsSameContent(const AssistantRequestRecord& before, const AssistantRequestRecord& after) {
    // One frozen context (so one question and action), compared by object.
    if (&before.context() != &after.context()) return false;
    if (before.state != after.state || before.outputText.empty() != after.outputText.empty()) return false;
    if (before.outcomeUnknown != after.outcomeUnknown) return false;
    // Rows that read more than these fields are built again.
    if (before.failureCode || after.failureCode || before.generatedNotes || after.generatedNotes) return false;
    const bool waiting = isActive(after.state) && after.outputText.empty() &&
                         after.context().action != AssistantAction::generateNotes;
    return !waiting;
}

std::string copyText(const AssistantRequestRecord& record) {
    if (record.generatedNotes) return generatedNotesText(*record.generatedNotes);
    return record.outputText;
}

} // namespace nimbra::AssistantRequestCardPolicy

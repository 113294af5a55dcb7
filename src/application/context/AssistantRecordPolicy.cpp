// The record half of the record policy: the full check of one request
// record, new records, updates, retries, and the checks of a record against
// the meeting or conversation that owns it.

#include "application/context/AssistantRecordPolicy.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "application/context/AssistantRecordPolicyInternal.hpp"
#include "application/context/GeneratedNotesValidator.hpp"
#include "domain/ScreenContext.hpp"
#include "domain/TextEquality.hpp"

namespace nimbra {

int rawValue(AssistantMeetingValidationFailure failure) noexcept { return static_cast<int>(failure); }

std::optional<AssistantMeetingValidationFailure> assistantMeetingValidationFailureFromRaw(int raw) noexcept {
    if (raw < 1 || raw > static_cast<int>(AssistantMeetingValidationFailure::noteProvenanceMismatch)) {
        return std::nullopt;
    }
    return static_cast<AssistantMeetingValidationFailure>(raw);
}

namespace AssistantRecordPolicy {

using internal::isBlank;
using internal::refuse;
using internal::require;

namespace {

bool isFiniteDate(Date date) { return std::isfinite(date.secondsSinceReferenceDate); }

// What each state demands of the outcome fields. Cells not named are free.
void checkStateRules(const AssistantRequestRecord& record) {
    const AssistantAction action = record.context().action;
    switch (record.state) {
    case AssistantRequestState::preparing:
        require(!record.providerResponseID && record.outputText.empty() && !record.usage && !record.failureCode &&
                !record.outcomeUnknown && !record.generatedNotes);
        break;
    case AssistantRequestState::submitted:
    case AssistantRequestState::streaming:
        require(!record.failureCode && !record.generatedNotes && record.notesEdits.empty());
        break;
    case AssistantRequestState::completed:
        require(!record.failureCode && !record.outcomeUnknown);
        require(!isBlank(record.outputText) || record.generatedNotes.has_value());
        require(action != AssistantAction::generateNotes || record.generatedNotes.has_value());
        break;
    case AssistantRequestState::cancelled:
        require(record.failureCode == AssistantFailureCode::cancelled && !record.generatedNotes);
        break;
    case AssistantRequestState::failed:
    case AssistantRequestState::interrupted:
        require(record.failureCode.has_value() && !record.generatedNotes);
        break;
    }
}

// Which next states an active stored state may move to. A preparing or
// submitted record is never saved again in the same state; each streaming
// checkpoint is a streaming → streaming save.
bool transitionAllowed(AssistantRequestState from, AssistantRequestState to) {
    using S = AssistantRequestState;
    const bool ending = to == S::cancelled || to == S::failed || to == S::interrupted;
    switch (from) {
    case S::preparing: return to == S::submitted || ending;
    case S::submitted: return to == S::streaming || to == S::completed || ending;
    case S::streaming: return to == S::streaming || to == S::completed || ending;
    default: return false;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The meeting check reports its first failure before refusing.
class MeetingCheck {
public:
    explicit MeetingCheck(const std::function<void(AssistantMeetingValidationFailure)>& diagnostics)
        : diagnostics_(diagnostics) {}

    void require(bool condition, AssistantMeetingValidationFailure failure) const {
        if (!condition) fail(failure);
    }

    [[noreturn]] void fail(AssistantMeetingValidationFailure failure) const {
        if (diagnostics_) diagnostics_(failure);
        refuse();
    }

    void report(AssistantMeetingValidationFailure failure) const {
        if (diagnostics_) diagnostics_(failure);
    }

private:
    const std::function<void(AssistantMeetingValidationFailure)>& diagnostics_;
};

} // namespace

// ---- Full record check -------------------------------------------------------

void validate(const AssistantRequestRecord& record) {
    const AssistantContextSnapshot& context = record.context();

    // The frozen context stands on its own first.
    validateContext(context);

    // Model configuration.
    const AssistantModelConfiguration& configuration = record.configuration();
    require(configuration.maximumOutputTokens >= 1 && configuration.maximumOutputTokens <= maximumOutputTokens);
    require(std::isfinite(configuration.timeoutSeconds) && configuration.timeoutSeconds >= minimumTimeoutSeconds &&
            configuration.timeoutSeconds <= maximumTimeoutSeconds);
    require(!isBlank(configuration.modelIdentifier) &&
            configuration.modelIdentifier.size() <= maximumModelIdentifierBytes);

    // Dates and sizes of the outcome.
    require(isFiniteDate(record.updatedAt));
    require(record.outputText.size() <= maximumOutputTextBytes);
    require(!record.providerResponseID || (!record.providerResponseID->empty() &&
                                           record.providerResponseID->size() <= maximumProviderResponseIDBytes));
    if (record.usage) {
        require(!record.usage->inputTokens || *record.usage->inputTokens >= 0);
        require(!record.usage->outputTokens || *record.usage->outputTokens >= 0);
    }

    // Notes edits: bounded and distinct.
    require(record.notesEdits.size() <= maximumNotesEdits);
    {
        std::unordered_set<UUID> ids;
        for (const AssistantNotesEdit& edit : record.notesEdits) require(ids.insert(edit.id).second);
    }

    // A request never retries itself.
    require(!record.retryOfRequestID() || *record.retryOfRequestID() != context.requestID);

    // Edits count up from 1 and exist only on completed notes.
    for (std::size_t i = 0; i < record.notesEdits.size(); ++i) {
        const AssistantNotesEdit& edit = record.notesEdits[i];
        require(edit.revision == i + 1);
        require(edit.text.size() <= maximumNotesEditBytes);
        require(isFiniteDate(edit.createdAt));
    }
    if (!record.notesEdits.empty()) {
        require(record.state == AssistantRequestState::completed && context.action == AssistantAction::generateNotes &&
                record.generatedNotes.has_value());
    }

    // State rules.
    checkStateRules(record);

    // Generated notes must cite only what the request was shown.
    if (record.generatedNotes) {
        require(record.state == AssistantRequestState::completed && context.scope.isMeeting());
        try {
            GeneratedNotesValidator::validate(*record.generatedNotes, context);
        } catch (const AssistantProviderFailure&) {
            refuse();
        }
    }

    // A screen image belongs to the same owner, is within the image
    // limits, was captured close to the request, and is never re-sent.
    if (const auto& image = record.imageMetadata()) {
        require(image->owner == record.owner());
        require(ScreenContextLimits::accepts(*image));
        require(context.action != AssistantAction::generateNotes);
        require(!record.retryOfRequestID());
        const double age = context.createdAt.secondsSince(image->capturedAt);
        require(std::isfinite(age) && age >= -maximumImageLeadSeconds && age <= maximumImageAgeSeconds);
    }

    // The whole stored record stays within its size.
    require(encode(record).size() <= maximumRecordBytes);
}

void validateInitial(const AssistantRequestRecord& record) {
    validate(record);
    require(record.revision == 0);
    require(record.state == AssistantRequestState::preparing);
    require(record.updatedAt == record.context().createdAt);
    require(record.notesEdits.empty());
}

void validateInitialSubmission(const AssistantRequestRecord& record) {
    require(record.context().scope.isMeeting());
    require(record.state == AssistantRequestState::submitted);
    AssistantRequestRecord asNew = record;
    asNew.state = AssistantRequestState::preparing;
    validateInitial(asNew);
}

// ---- Updates -------------------------------------------------------------------

void validateTransition(const AssistantRequestRecord& current, const AssistantRequestRecord& next) {
    // The proposed version is a valid record on its own.
    validate(next);

    // Exactly one revision further; the largest revision has no successor.
    require(current.revision != std::numeric_limits<std::uint64_t>::max() && next.revision == current.revision + 1);

    // What was frozen at birth never changes.
    require(next.context() == current.context());
    require(next.configuration() == current.configuration());
    require(next.retryOfRequestID() == current.retryOfRequestID());
    require(next.imageMetadata() == current.imageMetadata());

    if (isActive(current.state)) {
        // Along the state table; the answer only grows (compared as bytes:
        // a streamed delta may begin with a combining mark, which extends the
        // last character without changing one byte of what was saved); a
        // response id, once recorded, stays.
        require(transitionAllowed(current.state, next.state));
        require(startsWith(next.outputText, current.outputText));
        require(next.notesEdits.empty());
        if (current.providerResponseID) require(next.providerResponseID == current.providerResponseID);
        return;
    }

    // A finished record takes only appended edits of its generated notes.
    require(current.state == AssistantRequestState::completed && next.state == AssistantRequestState::completed);
    require(current.context().action == AssistantAction::generateNotes && current.generatedNotes.has_value());
    require(next.outputText == current.outputText && next.generatedNotes == current.generatedNotes &&
            next.providerResponseID == current.providerResponseID && next.usage == current.usage &&
            next.failureCode == current.failureCode && next.outcomeUnknown == current.outcomeUnknown);
    require(next.notesEdits.size() > current.notesEdits.size());
    for (std::size_t i = 0; i < current.notesEdits.size(); ++i) {
        require(next.notesEdits[i] == current.notesEdits[i]);
    }
}

void validateRetry(const AssistantRequestRecord& retry, const AssistantRequestRecord& original) {
    require(retry.retryOfRequestID() && *retry.retryOfRequestID() == original.context().requestID);
    require(retry.owner() == original.owner());
    require(retry.context().requestID != original.context().requestID && !isActive(original.state));
    require(!retry.imageMetadata() && !original.imageMetadata());
    require(retry.configuration() == original.configuration());
    require(retry.context() == original.context().retry(retry.context().requestID, retry.context().createdAt));
}

// ---- Against the owner -----------------------------------------------------------

std::string validatedData(const AssistantRequestRecord& record, const MeetingSnapshot& meeting,
                          const std::function<void(AssistantMeetingValidationFailure)>& diagnostics) {
    using F = AssistantMeetingValidationFailure;
    const MeetingCheck check(diagnostics);

    // The record itself; its own error passes through unchanged.
    try {
        validate(record);
    } catch (...) {
        check.report(F::recordInvalid);
        throw;
    }

    const AssistantContextSnapshot& context = record.context();
    const AssistantMeetingContext* scope = context.meeting();
    const SessionRecord& session = meeting.session;

    // The right meeting, and nothing counted that the meeting lacks.
    check.require(scope != nullptr && scope->sessionID == session.id, F::meetingOwnerMismatch);
    check.require(scope->transcriptRevision <= session.transcriptRevision, F::transcriptRevisionAhead);
    check.require(scope->omissions.totalSegmentCount <= static_cast<std::int64_t>(meeting.segments.size()),
                  F::segmentCountAhead);
    check.require(scope->omissions.totalGapCount <= static_cast<std::int64_t>(meeting.gaps.size()), F::gapCountAhead);

    // Every cited segment is still there, with the cited text.
    for (const AssistantTranscriptContext& cited : scope->segments) {
        const TranscriptSegment* stored = nullptr;
        for (const TranscriptSegment& segment : meeting.segments) {
            if (segment.id == cited.segmentID) {
                stored = &segment;
                break;
            }
        }
        check.require(stored != nullptr, F::segmentMissing);
        check.require(stored->generationID == cited.generationID && stored->source == cited.source &&
                          stored->startOffsetMicroseconds == cited.startOffsetMicroseconds &&
                          stored->endOffsetMicroseconds == cited.endOffsetMicroseconds &&
                          stored->finalizedAt == cited.finalizedAt,
                      F::segmentProvenanceMismatch);
        if (!cited.correctionID || !cited.correctionRevision) {
            check.require(domaintext::same(cited.text, stored->recognizedText), F::segmentTextMismatch);
        } else {
            bool matched = false;
            for (const TranscriptCorrection& correction : stored->corrections) {
                if (correction.id == *cited.correctionID && correction.revision == *cited.correctionRevision &&
                    domaintext::same(correction.text, cited.text)) {
                    matched = true;
                    break;
                }
            }
            check.require(matched, F::segmentCorrectionMismatch);
        }
    }

    // Live entries come from a configured source and a capture run of
    // this meeting that had started by then.
    if (scope->liveTranscript) {
        for (const AssistantLiveTranscriptContext& entry : *scope->liveTranscript) {
            check.require(session.configuration.sources.count(entry.source) != 0, F::liveSourceMismatch);
            bool fits = false;
            for (const CaptureGenerationRecord& generation : meeting.generations) {
                if (generation.id == entry.generationID && generation.sessionID == scope->sessionID &&
                    generation.startOffsetMicroseconds <= entry.startOffsetMicroseconds) {
                    fits = true;
                    break;
                }
            }
            check.require(fits, F::liveGenerationMismatch);
        }
    }

    // Every cited gap is still there. A gap frozen while open matches the
    // same gap after it closed; one frozen closed must keep its end.
    for (const AssistantCoverageGapContext& cited : scope->gaps) {
        const CoverageGap* stored = nullptr;
        for (const CoverageGap& gap : meeting.gaps) {
            if (gap.id == cited.gapID) {
                stored = &gap;
                break;
            }
        }
        check.require(stored != nullptr, F::gapMissing);
        check.require(
            stored->source == cited.source && stored->reason == cited.reason &&
                stored->startOffsetMicroseconds == cited.startOffsetMicroseconds &&
                (!cited.endOffsetMicroseconds || stored->endOffsetMicroseconds == cited.endOffsetMicroseconds),
            F::gapProvenanceMismatch);
    }

    // The cited notes are a saved revision of this meeting's notes.
    if (scope->notes) {
        const AssistantNoteContext& notes = *scope->notes;
        check.require(notes.revision <= session.notesRevision, F::noteRevisionAhead);
        bool saved = false;
        for (const NoteRevision& revision : meeting.notes) {
            if (revision.id == notes.noteID && revision.revision == notes.revision &&
                domaintext::same(revision.text, notes.text) && revision.createdAt == notes.createdAt) {
                saved = true;
                break;
            }
        }
        check.require(saved, F::noteProvenanceMismatch);
    }

    // What the store keeps.
    return encode(record);
}

std::string validatedData(const AssistantRequestRecord& record, const ConversationSnapshot& conversation) {
    validate(record);
    // The requests stored before this one (all of them for a record not yet
    // stored) are the history it was frozen against.
    std::vector<const AssistantRequestRecord*> preceding;
    for (const AssistantRequestRecord& stored : conversation.requests) {
        if (stored.context().requestID == record.context().requestID) break;
        preceding.push_back(&stored);
    }
    internal::validateConversationContext(record, conversation, preceding);
    return encode(record);
}

} // namespace AssistantRecordPolicy

} // namespace nimbra

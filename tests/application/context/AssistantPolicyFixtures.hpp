/*
 * Builds meeting, conversation and request values in memory from small numbered ids and offsets
 * from a base date. A meeting snapshot is filled first, a context is then frozen from it, and a
 * record wraps that context together with a configuration. Fields that a record takes through its
 * constructor are replaced by building a second record and copying the rest over. The conversation
 * side keeps one snapshot and one clock: a new attempt is worked out from the requests already
 * stored, so a turn has to be stored before a later one can cite it. Policy results, including
 * exceptions, come back as words that test tables compare.
 */
#pragma once

// Valid meetings, conversations, contexts and request records for the record
// policy's tests. Each test starts from one of these and changes one thing.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/Conversation.hpp"
#include "domain/Meeting.hpp"
#include "domain/ScreenContext.hpp"

namespace nimbra::policytest {

// Fixture times are offsets from this instant, so results do not depend on the system clock.
inline constexpr Date baseDate{800'000'000};

// The number lands in the last byte, while bytes 6 and 8 carry the version 4 and variant bits.
// uuid(10) therefore prints as 00000000-0000-4000-8000-00000000000A, and equal numbers give equal
// ids.
inline UUID uuid(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return UUID(bytes);
}

// The token count and timeout sit well inside the ranges the validation tests probe (4,096 tokens
// and 1 to 180 seconds are accepted), so a test can push one of them out of range without
// disturbing the other.
inline AssistantModelConfiguration configuration() {
    AssistantModelConfiguration c;
    c.provider = AssistantProviderKind::openAI;
    c.modelIdentifier = "gpt-test";
    c.maximumOutputTokens = 1024;
    c.timeoutSeconds = 30;
    return c;
}

// A finished meeting with two final segments (the second corrected), one
// closed and one open gap, and two saved notes revisions.
struct MeetingFixture {
    // Public and mutable, because tests freeze a context first and then alter the meeting to see
    // which difference is reported.
    MeetingSnapshot meeting;
    // Numbers 1 to 8 and 10 belong to the meeting, 20 to the request of context(), 30 to the image
    // and 40 to the default conversation. A test that needs an unknown id has to pick another
    // number.
    GenerationID generation{uuid(1)};
    SegmentID first{uuid(2)};
    SegmentID second{uuid(3)};
    UUID correction = uuid(4);
    UUID closedGap = uuid(5);
    UUID openGap = uuid(6);
    UUID notes = uuid(7);

    explicit MeetingFixture(SessionState state = SessionState::completed) {
        CaptureConfiguration capture;
        capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
        capture.localeIdentifier = "en_US";
        capture.bufferDurationSeconds = 0.1;
        SessionRecord session(SessionID{uuid(10)}, "Weekly sync", baseDate, capture, std::nullopt);
        session.state = state;
        session.transcriptRevision = 3;
        // Equals the revision of n2 below. Lowering it makes the cited notes look newer than the
        // session.
        session.notesRevision = 2;

        CaptureGenerationRecord run(generation, session.id, 0, 0);
        // A session that is still recording keeps its run open. In other states the run ends at 9
        // s, after the segments and the start of the open gap.
        if (state != SessionState::recording) run.endOffsetMicroseconds = 9'000'000;

        TranscriptSegment a;
        a.id = first;
        a.sessionID = session.id;
        a.generationID = generation;
        a.source = AudioSourceKind::microphone;
        a.startOffsetMicroseconds = 0;
        a.endOffsetMicroseconds = 1'000'000;
        a.recognizedText = "Hello team, see https://example.test/a";
        a.finalizedAt = baseDate.addingSeconds(1);

        // Starting from a copy gives both segments the same session and generation; the lines
        // below replace what differs.
        TranscriptSegment b = a;
        b.id = second;
        b.source = AudioSourceKind::systemAudio;
        b.startOffsetMicroseconds = 1'000'000;
        b.endOffsetMicroseconds = 2'000'000;
        // Spelt differently from the correction below, so recognised and corrected text can be
        // told apart.
        b.recognizedText = "The budjet is aproved";
        b.finalizedAt = baseDate.addingSeconds(2);
        b.corrections = {TranscriptCorrection{correction, "The budget is approved", 1, baseDate.addingSeconds(3)}};

        CoverageGap closed{closedGap, session.id, AudioSourceKind::microphone, 2'000'000, 3'000'000,
                           CoverageGapReason::paused};
        // Has neither a source nor an end, which exercises both optional fields. The closed gap
        // above fills both.
        CoverageGap open{openGap, session.id, std::nullopt, 4'000'000, std::nullopt,
                         CoverageGapReason::sourceUnavailable};

        NoteRevision n1{uuid(8), session.id, 1, "Draft", baseDate.addingSeconds(4)};
        // Must stay last in the list, since context() takes the final element and does not search
        // for the highest revision.
        NoteRevision n2{notes, session.id, 2, "Agenda: budget", baseDate.addingSeconds(5)};

        meeting.session = session;
        // Lists are handed over whole. To change an element later, copy items(), edit the copy and
        // assign a new SharedList, as the meeting tests do.
        meeting.generations = SharedList<CaptureGenerationRecord>({run});
        meeting.segments = SharedList<TranscriptSegment>({a, b});
        meeting.gaps = SharedList<CoverageGap>({closed, open});
        meeting.notes = SharedList<NoteRevision>({n1, n2});
    }

    SessionID sessionID() const { return meeting.session.id; }
    AssistantOwner owner() const { return AssistantOwner::meeting(meeting.session.id); }

    // A context citing everything of the meeting, frozen at baseDate + 10 s.
    AssistantContextSnapshot context(AssistantAction action = AssistantAction::ask,
                                     std::string question = "What was decided?") const {
        std::vector<AssistantTranscriptContext> segments;
        for (const TranscriptSegment& s : meeting.segments) {
            AssistantTranscriptContext c;
            c.segmentID = s.id;
            c.generationID = s.generationID;
            c.source = s.source;
            c.startOffsetMicroseconds = s.startOffsetMicroseconds;
            c.endOffsetMicroseconds = s.endOffsetMicroseconds;
            c.finalizedAt = s.finalizedAt;
            c.text = s.text();
            // The latest correction is the one cited. In this fixture the first segment leaves
            // both correction fields unset and the second cites uuid(4) at revision 1.
            if (!s.corrections.empty()) {
                c.correctionID = s.corrections.back().id;
                c.correctionRevision = s.corrections.back().revision;
            }
            segments.push_back(c);
        }
        std::vector<AssistantCoverageGapContext> gaps;
        for (const CoverageGap& g : meeting.gaps) {
            // An open gap is copied with an empty end, which records that it was still open when
            // the context was frozen.
            gaps.push_back({g.id, g.source, g.reason, g.startOffsetMicroseconds, g.endOffsetMicroseconds});
        }
        // Needs at least one saved note, because the index is the size minus one.
        const NoteRevision& latest = meeting.notes[meeting.notes.size() - 1];
        AssistantNoteContext note{latest.id, latest.revision, latest.createdAt, latest.text};
        AssistantContextOmissions omissions;
        // Totals are read before the lists are moved into the snapshot below. They equal the
        // number of cited entries, 2 and 2, and the omission counters stay at their defaults. A
        // test that drops a citation must raise an omission counter to keep the sums right.
        omissions.totalSegmentCount = static_cast<std::int64_t>(segments.size());
        omissions.totalGapCount = static_cast<std::int64_t>(gaps.size());
        return AssistantContextSnapshot::makeMeeting(
            2, RequestID{uuid(20)}, meeting.session.id, meeting.session.state, baseDate.addingSeconds(10),
            meeting.session.transcriptRevision, note.revision, AssistantQuestion{std::move(question)}, action,
            AssistantContextGrounding::meetingEvidence, meeting.session.title, std::move(segments), std::move(gaps),
            note, omissions, std::nullopt, std::nullopt);
    }
};

// Gives write access to the meeting scope inside a context. A context holding a conversation scope
// makes std::get throw instead of returning.
inline AssistantMeetingContext& meetingOf(AssistantContextSnapshot& context) {
    return std::get<AssistantMeetingContext>(context.scope.value);
}

// The record again with other fixed fields; the changing fields are copied.
inline AssistantRequestRecord rebuilt(const AssistantRequestRecord& r, std::optional<AssistantContextSnapshot> context,
                                      std::optional<AssistantModelConfiguration> config = std::nullopt,
                                      std::optional<std::optional<RequestID>> retryOf = std::nullopt,
                                      std::optional<std::optional<ScreenContextImageMetadata>> image = std::nullopt) {
    // For the last two parameters the outer optional says whether to replace and the inner one is
    // the new value. A plain nullopt keeps what r has, while an empty optional<RequestID> clears
    // the retry link.
    AssistantRequestRecord out(context.value_or(r.context()), config.value_or(r.configuration()),
                               retryOf.value_or(r.retryOfRequestID()), image.value_or(r.imageMetadata()));
    // The constructor takes four fields, so the others are carried over by hand. A new changing
    // field on the record must be added to this list, or rebuilding would drop it without notice.
    out.revision = r.revision;
    out.state = r.state;
    out.updatedAt = r.updatedAt;
    out.outputText = r.outputText;
    out.providerResponseID = r.providerResponseID;
    out.usage = r.usage;
    out.failureCode = r.failureCode;
    out.outcomeUnknown = r.outcomeUnknown;
    out.generatedNotes = r.generatedNotes;
    out.notesEdits = r.notesEdits;
    return out;
}

// Sets no retry link and no image. The test for initial records accepts the result as it stands.
inline AssistantRequestRecord newRecord(AssistantContextSnapshot context) {
    return AssistantRequestRecord(std::move(context), configuration(), std::nullopt, std::nullopt);
}

// A record of `context` moved to `state` with the outcome fields that state
// requires.
inline AssistantRequestRecord recordIn(AssistantRequestState state, AssistantContextSnapshot context,
                                       std::uint64_t revision = 1) {
    AssistantRequestRecord r = newRecord(std::move(context));
    r.state = state;
    // A preparing record gets revision 0 whatever the caller passes: recordIn(preparing, context,
    // 3) still yields 0, while the same call for streaming yields 3.
    r.revision = state == AssistantRequestState::preparing ? 0 : revision;
    // Without a default label, compilers that warn about unhandled enumerators can point here when
    // a state is added.
    switch (state) {
    case AssistantRequestState::preparing:
    case AssistantRequestState::submitted: break;
    case AssistantRequestState::streaming: r.outputText = "The budget"; break;
    // A completed ask needs visible text. Callers that turn the record into a notes request clear
    // this and set generatedNotes.
    case AssistantRequestState::completed: r.outputText = "The budget was approved."; break;
    case AssistantRequestState::cancelled: r.failureCode = AssistantFailureCode::cancelled; break;
    case AssistantRequestState::failed: r.failureCode = AssistantFailureCode::network; break;
    case AssistantRequestState::interrupted: r.failureCode = AssistantFailureCode::incompleteStream; break;
    }
    return r;
}

// Owner and capture time are parameters because the policy compares them with the record that
// carries the image. The remaining values are fixed and acceptable.
inline ScreenContextImageMetadata imageFor(AssistantOwner owner, Date capturedAt) {
    return ScreenContextImageMetadata(2, uuid(30), owner, capturedAt,
                                      ScreenContextSource{ScreenContextSourceKind::display, 1, "Built-in display"},
                                      1280, 720, 50'000, std::string(64, 'a'));
}

// Notes citing both segments and the notes frozen in a context.
inline GeneratedMeetingNotes notesFor(const MeetingFixture& f) {
    // Both references resolve inside f.context(): the second segment and revision 2 of the notes.
    // Validation refuses notes whose evidence lies outside the context, so a test that drops
    // either citation must change these too.
    const AssistantEvidenceReference seg{AssistantEvidenceKind::transcript, f.second.rawValue, std::nullopt};
    const AssistantEvidenceReference note{AssistantEvidenceKind::note, f.notes, 2};
    GeneratedMeetingNotes notes;
    notes.summary = GroundedNoteItem{"The budget was approved.", {seg, note}};
    notes.decisions = {GroundedNoteItem{"Approve the budget", {seg}}};
    notes.actionItems = {GroundedActionItem{"Send the minutes", "Ana", "Friday", {note}}};
    return notes;
}

// ---- Conversations -------------------------------------------------------------

// Grows a conversation the way the application does: first attempts frozen
// against the conversation as it stands, each stored request completed with
// two saves, retries copying the context of the attempt they retry.
class ConversationBuilder {
public:
    explicit ConversationBuilder(std::uint8_t id = 40)
        : snapshot_{ConversationRecord(ConversationID{uuid(id)}, "Interview prep", baseDate), {}} {}

    const ConversationSnapshot& snapshot() const { return snapshot_; }
    ConversationSnapshot& snapshot() { return snapshot_; }
    AssistantOwner owner() const { return AssistantOwner::conversation(snapshot_.conversation.id); }

    // The record of a new first attempt, not stored.
    AssistantRequestRecord firstAttempt(std::string question, bool includeHistory = true) {
        // A first attempt is its own logical root. Retries copy the context and so keep this root,
        // which is how attempts at one question are grouped below.
        const RequestID id{UUID::random()};
        AssistantConversationContext conv;
        conv.conversationID = snapshot_.conversation.id;
        conv.logicalRootRequestID = id;
        // Read but not advanced here. Two first attempts made without storing the first share an
        // ordinal.
        conv.turnOrdinal = snapshot_.conversation.nextTurnOrdinal;
        // History reaches up to the turn before this one: turn 4 has cutoff 3.
        conv.historyCutoffOrdinal = conv.turnOrdinal - 1;
        conv.capturedHistoryRevision = snapshot_.conversation.historyRevision;

        // Points into snapshot_.requests, which must not grow while these pointers are in use;
        // nothing is stored in this method.
        std::vector<const AssistantRequestRecord*> turns;
        std::int64_t completed = 0;
        for (const AssistantRequestRecord& r : snapshot_.requests) {
            if (r.state != AssistantRequestState::completed) continue;
            ++completed;
            bool replaced = false;
            for (auto& t : turns) {
                if (t->context().conversation()->logicalRootRequestID ==
                    r.context().conversation()->logicalRootRequestID) {
                    // A later completed attempt at the same question takes the place of the
                    // earlier one, so a question counts as one turn.
                    t = &r;
                    replaced = true;
                }
            }
            if (!replaced) turns.push_back(&r);
        }
        // Storage order can differ from turn order. If turn 1 fails, turn 2 completes and then a
        // retry of turn 1 completes, the list reads 2, 1 until it is sorted.
        std::stable_sort(turns.begin(), turns.end(), [](auto* a, auto* b) {
            return a->context().conversation()->turnOrdinal < b->context().conversation()->turnOrdinal;
        });
        const auto turnCount = static_cast<std::int64_t>(turns.size());
        auto& om = conv.omissions;
        om.historyRequested = includeHistory;
        om.totalAttemptCount = static_cast<std::int64_t>(snapshot_.requests.size());
        // With one failed attempt and its completed retry stored, the counts are 2 attempts, 1
        // excluded, 0 superseded and 1 eligible turn.
        om.excludedIncompleteAttemptCount = om.totalAttemptCount - completed;
        om.supersededCompletedAttemptCount = completed - turnCount;
        om.totalEligibleTurnCount = turnCount;
        if (includeHistory) {
            // Keeps the six latest turns. With 8 eligible turns, 2 are omitted and the loop starts
            // at index 2.
            om.omittedForTurnLimitCount = turnCount > 6 ? turnCount - 6 : 0;
            for (std::size_t i = static_cast<std::size_t>(om.omittedForTurnLimitCount); i < turns.size(); ++i) {
                conv.priorTurns.push_back(turnFrom(*turns[i]));
            }
        } else {
            // The turns still count as eligible but are booked as left out by the user, and
            // priorTurns stays empty.
            om.omittedByUserCount = turnCount;
        }

        AssistantContextSnapshot context;
        context.schemaVersion = 2;
        context.requestID = id;
        context.scope = AssistantContextScope{conv};
        context.createdAt = nextDate();
        context.question = AssistantQuestion{std::move(question)};
        context.action = AssistantAction::ask;
        context.grounding = AssistantContextGrounding::generalQuestion;
        context.title = snapshot_.conversation.title;
        return newRecord(std::move(context));
    }

    // The record of a retry of `original`, not stored.
    AssistantRequestRecord retryOf(const AssistantRequestRecord& original) {
        // Links to the attempt handed in, which may itself be a retry. The logical root comes
        // along with the copied context.
        return AssistantRequestRecord(original.context().retry(RequestID{UUID::random()}, nextDate()),
                                      original.configuration(), original.context().requestID, std::nullopt);
    }

    // Stores a new record as the store would, then completes it with
    // `answer` (two further saves); an empty answer leaves it failed.
    const AssistantRequestRecord& store(AssistantRequestRecord record, const std::string& answer) {
        auto& c = snapshot_.conversation;
        // A retry belongs to the turn of its original, so it uses up no new ordinal.
        if (!record.retryOfRequestID()) c.nextTurnOrdinal += 1;
        c.historyRevision += 1;
        record.revision = 2;
        // Together with the insertion above, storing one request moves the history revision by 3.
        c.historyRevision += 2;
        // Half a second is well below the 10 s clock step, so a stored request is finished before
        // the next one is created.
        record.updatedAt = record.context().createdAt.addingSeconds(0.5);
        if (answer.empty()) {
            record.state = AssistantRequestState::failed;
            record.failureCode = AssistantFailureCode::network;
        } else {
            record.state = AssistantRequestState::completed;
            record.outputText = answer;
        }
        snapshot_.requests.push_back(std::move(record));
        // The reference points into the growing request list. Use it or copy it before storing
        // another request.
        return snapshot_.requests.back();
    }

    const AssistantRequestRecord& ask(std::string question, const std::string& answer, bool includeHistory = true) {
        return store(firstAttempt(std::move(question), includeHistory), answer);
    }

private:
    static AssistantConversationTurnContext turnFrom(const AssistantRequestRecord& r) {
        AssistantConversationTurnContext t;
        t.logicalRootRequestID = r.context().conversation()->logicalRootRequestID;
        t.sourceRequestID = r.context().requestID;
        t.turnOrdinal = r.context().conversation()->turnOrdinal;
        t.completedRevision = r.revision;
        t.createdAt = r.context().createdAt;
        t.question = r.context().question;
        // Cuts at whole characters within 4,096 bytes. For 5,000 ASCII letters the excerpt has
        // 4,096 bytes and 904 are counted as omitted.
        t.answerExcerpt = AssistantRecordPolicy::graphemePrefix(r.outputText, 4096);
        t.totalAnswerUTF8Bytes = static_cast<std::int64_t>(r.outputText.size());
        t.omittedAnswerUTF8Bytes = t.totalAnswerUTF8Bytes - static_cast<std::int64_t>(t.answerExcerpt.size());
        return t;
    }

    // Advances before returning, so the first date is baseDate + 10 s and the next + 20 s.
    // Attempts that are not stored use up a step as well.
    Date nextDate() {
        date_ = date_.addingSeconds(10);
        return date_;
    }

    ConversationSnapshot snapshot_;
    Date date_ = baseDate;
};

// What a policy check did, as one word a table can name.
inline std::string outcome(const std::function<void()>& check) {
    // Exceptions of other types are not caught, so they reach the test framework and fail the test
    // instead of turning into a word.
    try {
        check();
        return "accepted";
    } catch (const AssistantRepositoryError& e) {
        switch (e.code()) {
        case AssistantRepositoryError::Code::invalidRecord: return "invalidRecord";
        case AssistantRepositoryError::Code::duplicateRequest: return "duplicateRequest";
        case AssistantRepositoryError::Code::revisionConflict: return "revisionConflict";
        default: return "otherRepositoryError";
        }
    } catch (const json::JsonError&) {
        return "encoderError";
    }
}

} // namespace nimbra::policytest

#pragma once

// A save of the user's own notes of a meeting, from its admission to its
// outcome: the prepared command (validated and admitted once in the work
// gate), the write whose cloud outcome is unconfirmed, the failure that
// carries one, and the executed outcome with its editor acknowledgement.
//
//     auto save = PreparedMeetingNotesSave::prepare(gate, id, text, savedRevision, editor, editorRevision,
//                                                   true, {});   // main thread; throws MeetingNotesWorkError…
//     auto execution = co_await coordinator->executeNotesSave(save);
//     if (auto revision = execution->acknowledgeEditor(); !revision) execution->preserveEditorDirty(current);
//     execution->finish();
//
// Thread-safety: every member may be called from any thread. Commands, issues
// and failures never change after creation; the execution's `completed` flag
// has its own lock, released before the gate is called. Nothing suspends.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Meeting.hpp"
#include "domain/WorkGate.hpp"
#include "foundation/Error.hpp"
#include "foundation/Locked.hpp"

namespace nimbra {

enum class MeetingNotesSaveDisposition {
    saved,        // from a notes checkpoint the store acknowledged
    alreadySaved, // the requested notes were stored already; nothing was written
};

// The saved state of one meeting's notes after a save.
struct MeetingNotesProjection {
    SessionID sessionID;
    std::string text;
    std::uint64_t revision = 0; // the session record's notes revision after the save
    std::optional<NoteRevision> note;
    Date lastDurableCheckpoint;
    MeetingNotesSaveDisposition disposition = MeetingNotesSaveDisposition::saved;

    bool operator==(const MeetingNotesProjection&) const = default;
};

// The refusals of a notes save, one text per case.
class MeetingNotesWorkError : public Error {
public:
    enum class Code {
        incompatibleGate,
        invalidCommand,
        invalidPurpose,
        invalidCheckpoint,
        invalidReconciliation,
        operationAlreadyClaimed,
        receiverNotAcknowledged,
        savedRevisionConflict,
    };

    explicit MeetingNotesWorkError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override { return std::string(descriptionOf(code_)); }
    static std::string_view descriptionOf(Code code) noexcept;

    bool operator==(const MeetingNotesWorkError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

inline constexpr MeetingNotesWorkError::Code allMeetingNotesWorkErrorCodes[] = {
    MeetingNotesWorkError::Code::incompatibleGate,        MeetingNotesWorkError::Code::invalidCommand,
    MeetingNotesWorkError::Code::invalidPurpose,          MeetingNotesWorkError::Code::invalidCheckpoint,
    MeetingNotesWorkError::Code::invalidReconciliation,   MeetingNotesWorkError::Code::operationAlreadyClaimed,
    MeetingNotesWorkError::Code::receiverNotAcknowledged, MeetingNotesWorkError::Code::savedRevisionConflict,
};

// One notes write whose cloud outcome is not confirmed. Compared by identity.
class MeetingNotesWriteIssue {
public:
    MeetingNotesWriteIssue(SessionID sessionID, std::string text, std::uint64_t revision,
                           std::shared_ptr<ApplicationWorkGate> gate, AcceptedWrite write)
        : sessionID_(sessionID), text_(std::move(text)), revision_(revision), gate_(std::move(gate)), write_(write) {}

    SessionID sessionID() const noexcept { return sessionID_; }
    const std::string& text() const noexcept { return text_; }
    std::uint64_t revision() const noexcept { return revision_; }
    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const AcceptedWrite& write() const noexcept { return write_; }
    AcceptedWriteID id() const noexcept { return write_.id(); }

    bool matches(SessionID sessionID, std::string_view text) const { return sessionID == sessionID_ && text == text_; }
    bool matches(SessionID sessionID, std::string_view text, std::uint64_t revision) const {
        return matches(sessionID, text) && revision == revision_;
    }
    // Listed among the gate's unresolved writes, in any state.
    bool isUnresolved() const;
    // The store confirmed the write under `lease`; a write settled elsewhere
    // already counts as confirmed.
    void acknowledge(const ApplicationWorkLease& lease) const;
    // "Mark reviewed": receiverNotAcknowledged while the save still runs.
    void resolveByOwner() const;

private:
    std::optional<AcceptedWriteIssue> gateEntry() const;

    SessionID sessionID_;
    std::string text_;
    std::uint64_t revision_;
    std::shared_ptr<ApplicationWorkGate> gate_;
    AcceptedWrite write_;
};

// A notes write whose outcome is unconfirmed; its text is the underlying
// failure's.
class MeetingNotesWriteFailure : public Error {
public:
    MeetingNotesWriteFailure(std::exception_ptr underlying, std::shared_ptr<MeetingNotesWriteIssue> issue)
        : underlying_(std::move(underlying)), issue_(std::move(issue)) {}

    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::shared_ptr<MeetingNotesWriteIssue>& issue() const noexcept { return issue_; }
    std::string description() const override;

private:
    std::exception_ptr underlying_;
    std::shared_ptr<MeetingNotesWriteIssue> issue_;
};

// An admitted notes save, not yet executed. Never changes after creation.
class PreparedMeetingNotesSave {
public:
    static constexpr std::size_t maximumTextBytes = 200'000;

    // Checks, in order: the text's size, the editor pairing, the issues to
    // reconcile; then admits the command. Nothing is admitted on failure.
    static std::shared_ptr<PreparedMeetingNotesSave> prepare(
        std::shared_ptr<ApplicationWorkGate> gate, SessionID sessionID, std::string text,
        std::optional<std::uint64_t> expectedSavedNotesRevision, std::optional<ApplicationEditorRegistration> editor,
        std::optional<std::uint64_t> editorRevision, bool acknowledgesEditor,
        std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciling);

    ApplicationCommandID identity() const noexcept { return admission_.identity(); }
    SessionID sessionID() const noexcept { return sessionID_; }
    const std::string& text() const noexcept { return text_; }
    std::optional<std::uint64_t> expectedSavedNotesRevision() const noexcept { return expectedSavedNotesRevision_; }
    const std::shared_ptr<ApplicationWorkGate>& gate() const noexcept { return gate_; }
    const PrimaryAdmission& admission() const noexcept { return admission_; }
    const std::optional<ApplicationEditorRegistration>& editor() const noexcept { return editor_; }
    std::optional<std::uint64_t> editorRevision() const noexcept { return editorRevision_; }
    bool acknowledgesEditor() const noexcept { return acknowledgesEditor_; }
    const std::vector<std::shared_ptr<MeetingNotesWriteIssue>>& reconciliations() const noexcept {
        return reconciliations_;
    }

    // Settles every reconciled issue as acknowledged, in order; stops at the
    // first failure.
    void reconcile(const ApplicationWorkLease& lease) const;
    PrimaryAdmissionRevocation revokeUnclaimed() const;

    struct Fields {
        SessionID sessionID;
        std::string text;
        std::optional<std::uint64_t> expectedSavedNotesRevision;
        std::shared_ptr<ApplicationWorkGate> gate;
        PrimaryAdmission admission;
        std::optional<ApplicationEditorRegistration> editor;
        std::optional<std::uint64_t> editorRevision;
        bool acknowledgesEditor = false;
        std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciliations;
    };
    explicit PreparedMeetingNotesSave(Fields fields);

private:
    const SessionID sessionID_;
    const std::string text_;
    const std::optional<std::uint64_t> expectedSavedNotesRevision_;
    const std::shared_ptr<ApplicationWorkGate> gate_;
    const PrimaryAdmission admission_;
    const std::optional<ApplicationEditorRegistration> editor_;
    const std::optional<std::uint64_t> editorRevision_;
    const bool acknowledgesEditor_;
    const std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciliations_;
};

// The outcome of one executed notes save.
class MeetingNotesSaveExecution {
public:
    using Result = std::variant<MeetingNotesProjection, std::exception_ptr>;

    MeetingNotesSaveExecution(std::shared_ptr<PreparedMeetingNotesSave> command, ApplicationWorkLease root,
                              Result result, std::shared_ptr<MeetingNotesWriteIssue> issue);

    ApplicationCommandID identity() const noexcept { return identity_; }
    SessionID sessionID() const noexcept { return sessionID_; }
    const Result& result() const noexcept { return result_; }
    const std::shared_ptr<MeetingNotesWriteIssue>& issue() const noexcept { return issue_; }
    const std::shared_ptr<PreparedMeetingNotesSave>& command() const noexcept { return command_; }
    const ApplicationWorkLease& root() const noexcept { return root_; }

    // Marks the draft clean; its new revision, or none when there is nothing
    // to acknowledge or the user typed since (the save's error after a failure).
    std::optional<std::uint64_t> acknowledgeEditor() const;
    // Keeps the draft dirty at `expectedRevision`; none without an editor or
    // after a revision conflict.
    std::optional<std::uint64_t> preserveEditorDirty(std::uint64_t expectedRevision) const;
    // Ends the execution once, returning its root lease.
    void finish();

private:
    std::optional<std::uint64_t> setEditor(bool dirty, std::uint64_t expectedRevision) const;

    ApplicationCommandID identity_;
    SessionID sessionID_;
    Result result_;
    std::shared_ptr<MeetingNotesWriteIssue> issue_;
    std::shared_ptr<PreparedMeetingNotesSave> command_;
    ApplicationWorkLease root_;
    Locked<bool> completed_{false};
};

} // namespace nimbra

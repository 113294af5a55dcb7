#pragma once

// The drafts of the user's own meeting notes, at most one per meeting: the
// only place typed notes live before they reach the cloud workspace. Each
// draft is an editor registered with the work gate (purpose meetingNotes), so
// sign-out, quit and software updates see unsaved notes. The model prepares
// admitted saves, takes back each executed save's outcome, keeps the writes
// whose cloud outcome was not confirmed until they are retried or marked
// reviewed, and holds the short texts the notes editor shows.
//
//     auto notes = MeetingNotesDraftModel::make(main, gate, 32);
//     notes->open(id, savedText, savedRevision);
//     notes->update(std::move(typed), id);            // every keystroke
//     auto save = notes->prepareSave(id);              // throws
//     auto execution = co_await coordinator->executeNotesSave(save);
//     notes->reconcile(*execution, currentText, currentRevision);
//     execution->finish();
//
// The keystroke path touches only the edited draft, in place: per edit the
// only full passes over the text are its comparisons with the draft and with
// the saved text (which stop at once when the lengths differ).
//
// Thread-safety: main executor only. The gate is called synchronously; the
// model never waits for storage except in `waitForPendingSaves`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "appcore/meeting/MeetingNotesIssueResolutionIntent.hpp"
#include "appcore/observation/Published.hpp"
#include "application/session/MeetingNotesSave.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Identity.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

class MeetingNotesDraftModel : public std::enable_shared_from_this<MeetingNotesDraftModel> {
public:
    static constexpr std::size_t maximumTextBytes = PreparedMeetingNotesSave::maximumTextBytes;

    static constexpr std::string_view savedTooLargeNotice = "The saved notes exceed the supported editor limit.";
    static constexpr std::string_view noEvictableDraftNotice =
        "Save or discard notes in another meeting before opening another notes editor.";
    static constexpr std::string_view editorLimitNotice =
        "The notes editor limit was reached. Existing drafts remain available.";
    static constexpr std::string_view openDuringUpdateNotice =
        "Notes are temporarily unavailable during an update. Existing drafts remain available.";
    static constexpr std::string_view openFailedNotice =
        "The notes editor could not open. Existing drafts remain available.";
    static constexpr std::string_view textTooLargeNotice =
        "Notes can contain at most 200,000 UTF-8 bytes. Your previous draft remains available.";
    static constexpr std::string_view editDuringUpdateNotice =
        "Notes are temporarily unavailable during an update. Your previous draft remains available.";
    static constexpr std::string_view editRefusedNotice =
        "The notes edit could not be accepted. Your previous draft remains available.";
    static constexpr std::string_view saveUnconfirmedPrefix =
        "We couldn\u2019t confirm the notes save. Your draft remains available. ";
    static constexpr std::string_view alreadySavedNotice = "These notes were already saved.";
    static constexpr std::string_view earlierValueSavedNotice =
        "The earlier value was saved. Your newer draft remains unsaved.";
    static constexpr std::string_view notAcknowledgedNotice =
        "The notes were saved, but the current editor could not be acknowledged. Your draft remains available.";
    static constexpr std::string_view resolveRefusedNotice =
        "This pending change could not be marked reviewed. Your draft remains available.";

    // The save prepared from a draft and not yet reconciled or revoked.
    struct PendingSave {
        ApplicationCommandID identity;

        bool operator==(const PendingSave&) const = default;
    };

    struct Draft {
        ApplicationEditorRegistration editor;
        std::uint64_t order = 0;    // the model's counter when opened; the lowest clean one is evicted first
        std::uint64_t revision = 0; // the editor's revision in the gate
        std::string text;
        std::string savedText; // what the draft is based on
        std::uint64_t savedRevision = 0;
        std::string observedSavedText; // the newest saved text seen
        std::uint64_t observedSavedRevision = 0;
        bool dirty = false;
        std::optional<PendingSave> pending;
        std::optional<std::string> notice;
    };

    using Drafts = std::unordered_map<SessionID, Draft>;
    using Issues = std::unordered_map<AcceptedWriteID, std::shared_ptr<MeetingNotesWriteIssue>>;

    // `maximumDrafts` must be in 1...64.
    static std::shared_ptr<MeetingNotesDraftModel> make(MainExecutor& main, std::shared_ptr<ApplicationWorkGate> workGate,
                                                        int maximumDrafts);

    ObjectWillChange& objectWillChange() { return willChange_; }

    const std::shared_ptr<ApplicationWorkGate>& workGate() const { return workGate_; }
    int maximumDrafts() const { return maximumDrafts_; }
    const Drafts& drafts() const { return drafts_.get(); }
    const Issues& issues() const { return issues_.get(); }
    const std::optional<std::string>& admissionNotice() const { return admissionNotice_.get(); }
    const std::unordered_map<ApplicationCommandID, std::shared_ptr<PreparedMeetingNotesSave>>& preparedSaves() const {
        return preparedSaves_;
    }

    bool open(const SessionID& owner, const std::string& savedText, std::uint64_t savedRevision);
    bool update(std::string text, const SessionID& owner);
    bool discard(const SessionID& owner);

    // Throw CoordinatorError(busy) / MeetingNotesWorkError(invalidReconciliation)
    // or the preparation's own refusal; the draft does not change then.
    std::shared_ptr<PreparedMeetingNotesSave> prepareSave(const SessionID& owner);
    std::shared_ptr<PreparedMeetingNotesSave> prepareRetry(const SessionID& owner);
    void revoke(const std::shared_ptr<PreparedMeetingNotesSave>& save);
    void reconcile(const MeetingNotesSaveExecution& execution, const std::optional<std::string>& currentSavedText,
                   std::optional<std::uint64_t> currentSavedRevision);

    void deletedOwner(const SessionID& owner);
    void clearAfterAccountDrain();
    // Returns once no draft has a pending save; each waiter is resumed once,
    // by the first revoke or reconcile that leaves nothing pending.
    boost::asio::awaitable<void> waitForPendingSaves();
    void setAccountTransition(bool transitioning) { accountTransitioning_ = transitioning; }
    bool accountTransitioning() const { return accountTransitioning_; }
    void revokeUnclaimedSaves();

    std::optional<MeetingNotesIssueResolutionIntent> resolutionIntent(const SessionID& owner) const;
    bool resolve(const MeetingNotesIssueResolutionIntent& intent);

    // The draft's text; null without a draft.
    const std::string* text(const SessionID& owner) const;
    bool isDirty(const SessionID& owner) const;
    bool isSaving(const SessionID& owner) const;
    // The draft's notice, else the admission notice.
    const std::optional<std::string>& notice(const SessionID& owner) const;
    std::vector<std::shared_ptr<MeetingNotesWriteIssue>> unresolvedIssues(const SessionID& owner) const;
    std::vector<SessionID> dirtyOwners() const;
    bool hasPendingSaves() const;
    bool hasUnresolvedWrites() const;

private:
    MeetingNotesDraftModel(MainExecutor& main, std::shared_ptr<ApplicationWorkGate> workGate, int maximumDrafts);

    const Draft* find(const SessionID& owner) const;
    // Changes one draft in place and announces it.
    template <class Change>
    void change(const SessionID& owner, Change&& change);
    void synchronize(const SessionID& owner, const std::string& savedText, std::uint64_t savedRevision);
    std::shared_ptr<PreparedMeetingNotesSave> prepare(const SessionID& owner, const std::string& text,
                                                      bool acknowledgesEditor);
    void wakeWaiters();

    ObjectWillChange willChange_;
    Published<Drafts> drafts_{willChange_, {}};
    Published<Issues> issues_{willChange_, {}};
    Published<std::optional<std::string>> admissionNotice_{willChange_, std::nullopt};

    // Main executor only:
    std::shared_ptr<ApplicationWorkGate> workGate_;
    const int maximumDrafts_;
    std::uint64_t order_ = 0;
    bool accountTransitioning_ = false;
    std::unordered_map<ApplicationCommandID, std::shared_ptr<PreparedMeetingNotesSave>> preparedSaves_;
    std::vector<OneShot<void>> saveWaiters_;
};

} // namespace nimbra

/*
 * Holds each meeting's editable notes and mirrors their dirty state into the work gate, whose
 * returned revision is stored for the next gate call. Text enters through `open`, changes in
 * `update` and leaves as a prepared save, which keeps the draft pending until `revoke` or
 * `reconcile` settles the same identity. A draft tracks two saved values, the one it is based on
 * and the newest one seen, and a discard moves the first to the second. Unconfirmed writes are
 * kept apart from the drafts and feed retries. Gate calls precede the matching draft change, so a
 * refusal leaves the text as it was.
 */
#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/meeting/MeetingNotesDraftModel.hpp"

#include <algorithm>
#include <cassert>

#include "application/workgate/CoordinatorError.hpp"

namespace nimbra {
namespace {

// Rethrowing is the way to reach the stored exception's type. `error` must not be null, since
// `std::rethrow_exception` requires a non-null pointer.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what(); // an Error's what() is its user text
    } catch (...) {
        return "An unknown error occurred.";
    }
}

} // namespace

std::shared_ptr<MeetingNotesDraftModel> MeetingNotesDraftModel::make(MainExecutor& main,
                                                                     std::shared_ptr<ApplicationWorkGate> workGate,
                                                                     int maximumDrafts) {
    // The constructor is private, so `std::make_shared` cannot be used here. Shared ownership is
    // required because `waitForPendingSaves` calls `shared_from_this`.
    return std::shared_ptr<MeetingNotesDraftModel>(new MeetingNotesDraftModel(main, std::move(workGate), maximumDrafts));
}

// Members are built in declaration order, so `willChange_` exists before the three Published
// members that take it.
MeetingNotesDraftModel::MeetingNotesDraftModel(MainExecutor& main, std::shared_ptr<ApplicationWorkGate> workGate,
                                               int maximumDrafts)
    : willChange_(main), workGate_(std::move(workGate)), maximumDrafts_(maximumDrafts) {
    assert(workGate_);
    assert(maximumDrafts >= 1 && maximumDrafts <= 64);
}

// The pointer leads into the map and is dead once that draft is erased.
const MeetingNotesDraftModel::Draft* MeetingNotesDraftModel::find(const SessionID& owner) const {
    const auto& drafts = drafts_.get();
    const auto found = drafts.find(owner);
    return found == drafts.end() ? nullptr : &found->second;
}

// `at` throws for an unknown owner, so callers establish that the draft exists first.
template <class Change>
void MeetingNotesDraftModel::change(const SessionID& owner, Change&& change) {
    drafts_.modify([&](Drafts& drafts) { std::forward<Change>(change)(drafts.at(owner)); });
}

// --- Opening and editing ----------------------------------------------------

bool MeetingNotesDraftModel::open(const SessionID& owner, const std::string& savedText, std::uint64_t savedRevision) {
    if (accountTransitioning_) {
        return false;
    }
    // The limit counts bytes, so "é" in UTF-8 takes two. The check comes before the lookup, which
    // keeps an oversized saved text out of an existing draft too.
    if (savedText.size() > maximumTextBytes) {
        admissionNotice_.set(std::string(savedTooLargeNotice));
        return false;
    }
    // A second open takes no new slot and keeps typed text. It returns true even when
    // `synchronize` ignores the value as stale.
    if (find(owner)) {
        synchronize(owner, savedText, savedRevision);
        return true;
    }
    try {
        if (drafts_.get().size() >= static_cast<std::size_t>(maximumDrafts_)) {
            // The earliest opened clean draft goes, however recently it was used.
            const SessionID* evicted = nullptr;
            std::uint64_t lowest = 0;
            // The map has no useful order, so the whole of it is scanned for the lowest `order`.
            // With orders 3 (dirty), 5 (clean) and 8 (clean), draft 5 goes. Dirty and pending
            // drafts are never chosen, as their text may exist nowhere else.
            for (const auto& [id, draft] : drafts_.get()) {
                if (!draft.dirty && !draft.pending && (!evicted || draft.order < lowest)) {
                    evicted = &id;
                    lowest = draft.order;
                }
            }
            if (!evicted) {
                admissionNotice_.set(std::string(noEvictableDraftNotice));
                return false;
            }
            const Draft& victim = drafts_.get().at(*evicted);
            // Unregistering comes first: if the gate throws, the draft is still in the map and
            // still matches its registration.
            workGate_->unregisterEditor(victim.editor, victim.revision);
            // `evicted` points at the key inside the entry about to be erased, so the id is copied
            // out.
            const SessionID victimID = *evicted;
            drafts_.modify([&](Drafts& drafts) { drafts.erase(victimID); });
        }
        ApplicationEditorRegistration editor = workGate_->registerEditor(ApplicationEditorPurpose::meetingNotes, false);
        ++order_;
        // The draft starts clean: its text, its base and the observed value are all `savedText`.
        // The 0 is the gate revision that the first `setEditorDirty` call will pass.
        drafts_.modify([&](Drafts& drafts) {
            drafts.emplace(owner, Draft{editor, order_, 0, savedText, savedText, savedRevision, savedText,
                                        savedRevision, false, std::nullopt, std::nullopt});
        });
        // A successful open clears the refusal left by an earlier one.
        admissionNotice_.set(std::nullopt);
        return true;
    } catch (const ApplicationWorkGateError& error) {
        // `capacity()` is tested before it is dereferenced. Running out of a capacity other than
        // editors gets the general text below.
        if (error.code() == ApplicationWorkGateError::Code::capacityExceeded && error.capacity() &&
            *error.capacity() == ApplicationWorkCapacity::editors) {
            admissionNotice_.set(std::string(editorLimitNotice));
        } else if (error.code() == ApplicationWorkGateError::Code::updateInProgress) {
            admissionNotice_.set(std::string(openDuringUpdateNotice));
        } else {
            admissionNotice_.set(std::string(openFailedNotice));
        }
        return false;
    }
}

void MeetingNotesDraftModel::synchronize(const SessionID& owner, const std::string& savedText,
                                         std::uint64_t savedRevision) {
    // The reference stays bound to the stored draft, so the tests further down see what `change`
    // has just written. Take a draft based on revision 4 when revision 6 arrives: if clean, its
    // text and base move to 6; if dirty, only the observed value does.
    const Draft& draft = drafts_.get().at(owner);
    // An equal revision passes, so a different text under the same revision is still recorded.
    if (savedRevision < draft.observedSavedRevision) {
        return; // stale
    }
    // The observed value only moves when it is new: a re-open with what the
    // draft already saw changes nothing and announces nothing.
    if (savedRevision != draft.observedSavedRevision || savedText != draft.observedSavedText) {
        change(owner, [&](Draft& d) {
            d.observedSavedText = savedText;
            d.observedSavedRevision = savedRevision;
        });
    }
    // The user's text stays; the newer value waits for a discard.
    if (draft.dirty || draft.pending) {
        return;
    }
    // The same text under a higher revision goes on, because `prepare` hands `savedRevision` to
    // the save and must not use an outdated one.
    if (savedRevision < draft.savedRevision || (savedText == draft.savedText && savedRevision == draft.savedRevision)) {
        return;
    }
    std::uint64_t revision = 0;
    try {
        revision = workGate_->setEditorDirty(draft.editor, false, draft.revision);
    } catch (const ApplicationWorkGateError&) {
        // The base still differs from the observed value after a refusal, so the next open with
        // this value tries again.
        return;
    }
    change(owner, [&](Draft& d) {
        d.revision = revision;
        d.text = savedText;
        d.savedText = savedText;
        d.savedRevision = savedRevision;
    });
}

bool MeetingNotesDraftModel::update(std::string text, const SessionID& owner) {
    const Draft* draft = accountTransitioning_ ? nullptr : find(owner);
    if (!draft) {
        return false;
    }
    if (text.size() > maximumTextBytes) {
        change(owner, [](Draft& d) { d.notice = std::string(textTooLargeNotice); });
        return false;
    }
    // Unchanged text returns before the gate is called and leaves any notice in place.
    if (text == draft->text) {
        return true;
    }
    // Dirty means different from the base, not merely edited: with "abc" saved, typing "abcd"
    // makes the draft dirty and deleting the "d" makes it clean again.
    const bool dirty = text != draft->savedText;
    std::uint64_t revision = 0;
    try {
        revision = workGate_->setEditorDirty(draft->editor, dirty, draft->revision);
    } catch (const ApplicationWorkGateError& error) {
        const std::string_view notice = error.code() == ApplicationWorkGateError::Code::updateInProgress
                                            ? editDuringUpdateNotice
                                            : editRefusedNotice;
        change(owner, [&](Draft& d) { d.notice = std::string(notice); });
        return false;
    }
    // The text is moved in only after the gate has accepted the edit. Edits are accepted during a
    // pending save too, since the save holds its own copy.
    change(owner, [&](Draft& d) {
        d.text = std::move(text);
        d.dirty = dirty;
        d.revision = revision;
        d.notice.reset();
    });
    return true;
}

bool MeetingNotesDraftModel::discard(const SessionID& owner) {
    const Draft* draft = accountTransitioning_ ? nullptr : find(owner);
    // A pending save blocks the discard, because `reconcile` still has to settle this draft's text
    // and revisions.
    if (!draft || draft->pending) {
        return false;
    }
    std::uint64_t revision = 0;
    try {
        revision = workGate_->setEditorDirty(draft->editor, false, draft->revision);
    } catch (const ApplicationWorkGateError&) {
        return false;
    }
    // The draft returns to the newest value seen, not to the one it started from. Based on
    // revision 4 with 6 observed, it ends with the text of 6.
    change(owner, [&](Draft& d) {
        d.revision = revision;
        d.text = d.observedSavedText;
        d.savedText = d.observedSavedText;
        d.savedRevision = d.observedSavedRevision;
        d.dirty = false;
        d.notice.reset();
    });
    return true;
}

// --- Saves ----------------------------------------------------------------

std::shared_ptr<PreparedMeetingNotesSave> MeetingNotesDraftModel::prepare(const SessionID& owner,
                                                                          const std::string& text,
                                                                          bool acknowledgesEditor) {
    const Draft* draft = find(owner);
    // One draft has at most one save under way. A missing draft is reported as busy as well.
    if (!draft || draft->pending) {
        throw CoordinatorError::busy();
    }
    std::vector<std::shared_ptr<MeetingNotesWriteIssue>> reconciling;
    // Only unconfirmed writes with exactly this text go along with the new save; the others stay
    // open. The loop moves pointers out of a returned copy, so `issues_` keeps its entries.
    for (auto& issue : unresolvedIssues(owner)) {
        if (issue->text() == text) {
            reconciling.push_back(std::move(issue));
        }
    }
    // This may throw, so it runs before the draft is marked pending. It takes two unrelated
    // revisions: `savedRevision` belongs to the stored notes, `revision` to the editor in the
    // gate.
    auto save = PreparedMeetingNotesSave::prepare(workGate_, owner, text, draft->savedRevision, draft->editor,
                                                  draft->revision, acknowledgesEditor, std::move(reconciling));
    change(owner, [&](Draft& d) {
        d.pending = PendingSave{save->identity()};
        d.notice.reset();
    });
    // The key must equal the identity in `pending`, because `revoke` and `reconcile` match a save
    // to its draft by it.
    preparedSaves_.emplace(save->identity(), save);
    return save;
}

std::shared_ptr<PreparedMeetingNotesSave> MeetingNotesDraftModel::prepareSave(const SessionID& owner) {
    const Draft* draft = find(owner);
    // The text is copied: the save must not change while the user types on.
    const std::string text = draft ? draft->text : std::string();
    // Without a draft the empty text is never saved: `prepare` throws busy first.
    return prepare(owner, text, true);
}

std::shared_ptr<PreparedMeetingNotesSave> MeetingNotesDraftModel::prepareRetry(const SessionID& owner) {
    const Draft* draft = find(owner);
    const auto issues = unresolvedIssues(owner);
    if (issues.empty() || !draft || draft->pending) {
        throw MeetingNotesWorkError(MeetingNotesWorkError::Code::invalidReconciliation);
    }
    const std::string text = issues.front()->text();
    // The retry sends the issue's text, not the draft's. If the issue holds "A" and the draft now
    // holds "B", "A" is saved with `acknowledgesEditor` false, so that "B" is not taken for saved.
    return prepare(owner, text, text == draft->text);
}

void MeetingNotesDraftModel::revoke(const std::shared_ptr<PreparedMeetingNotesSave>& save) {
    if (save->revokeUnclaimed() == PrimaryAdmissionRevocation::revoked) {
        preparedSaves_.erase(save->identity());
        const Draft* draft = find(save->sessionID());
        // The identity check keeps a late revoke from clearing the mark of a newer save on the
        // same draft.
        if (draft && draft->pending && draft->pending->identity == save->identity()) {
            change(save->sessionID(), [](Draft& d) { d.pending.reset(); });
        }
    }
    // A claimed save ends in reconcile.
    wakeWaiters();
}

void MeetingNotesDraftModel::reconcile(const MeetingNotesSaveExecution& execution,
                                       const std::optional<std::string>& currentSavedText,
                                       std::optional<std::uint64_t> currentSavedRevision) {
    preparedSaves_.erase(execution.identity());
    // Issues are updated before the draft is looked up, so an unconfirmed write is kept even if
    // its draft is gone. The condition avoids a change announcement when there is nothing to add
    // or remove.
    if (const auto& issue = execution.issue(); issue || !issues_.get().empty()) {
        issues_.modify([&](Issues& issues) {
            if (issue) {
                issues.insert_or_assign(issue->id(), issue);
            }
            // Removes issues resolved in the meantime, including the one just inserted if it no
            // longer counts as unresolved.
            std::erase_if(issues, [](const auto& entry) { return !entry.second->isUnresolved(); });
        });
    }
    const SessionID owner = execution.sessionID();
    const Draft* draft = find(owner);
    // The draft may have been deleted or may wait for another save; this outcome must not touch it
    // then.
    if (!draft || !draft->pending || draft->pending->identity != execution.identity()) {
        wakeWaiters();
        return;
    }

    if (const auto* failure = std::get_if<std::exception_ptr>(&execution.result())) {
        const std::string notice = std::string(saveUnconfirmedPrefix) + errorText(*failure);
        // Text, dirty flag and base stay as they are, so the user can save again.
        change(owner, [&](Draft& d) {
            d.notice = notice;
            d.pending.reset();
        });
        wakeWaiters();
        return;
    }

    const MeetingNotesProjection& projection = std::get<MeetingNotesProjection>(execution.result());
    const std::uint64_t savedRevision = projection.revision;
    // The higher revision wins. If the save produced 7 and the store now reports 9, 9 is used; if
    // the store reports 5 or nothing, 7 is.
    const std::uint64_t effectiveRevision =
        currentSavedRevision && *currentSavedRevision > savedRevision ? *currentSavedRevision : savedRevision;
    const std::string& effectiveText = effectiveRevision == savedRevision || !currentSavedText
                                           ? projection.text
                                           : *currentSavedText;
    // The saved fields only move forward.
    const auto advance = [](Draft& d, const std::string& text, std::uint64_t revision) {
        // The two pairs are tested separately because the observed value can be ahead of the base.
        // With base 4, observed 8 and a save at 7, the base moves to 7 and the observed value
        // stays at 8.
        if (revision >= d.savedRevision) {
            d.savedText = text;
            d.savedRevision = revision;
        }
        if (revision >= d.observedSavedRevision) {
            d.observedSavedText = text;
            d.observedSavedRevision = revision;
        }
    };

    try {
        std::optional<std::uint64_t> acknowledged;
        // The editor is acknowledged as clean only if the saved value is still the newest one.
        // Otherwise `acknowledged` stays empty and the draft is kept dirty.
        if (effectiveRevision == savedRevision) {
            acknowledged = execution.acknowledgeEditor();
        }
        if (acknowledged) {
            const bool already = projection.disposition == MeetingNotesSaveDisposition::alreadySaved;
            change(owner, [&](Draft& d) {
                d.revision = *acknowledged;
                d.dirty = false;
                advance(d, effectiveText, savedRevision);
                d.notice = already ? std::optional<std::string>(std::string(alreadySavedNotice)) : std::nullopt;
                d.pending.reset();
            });
        } else {
            // An earlier value was saved: a newer store value, or the user
            // typed after the save was prepared.
            const std::optional<std::uint64_t> preserved = execution.preserveEditorDirty(draft->revision);
            change(owner, [&](Draft& d) {
                if (preserved) {
                    d.revision = *preserved;
                }
                d.dirty = true;
                // The typed text stays, but its base moves forward, so the next save starts from
                // the newer stored revision.
                advance(d, effectiveText, effectiveRevision);
                d.notice = std::string(earlierValueSavedNotice);
                d.pending.reset();
            });
        }
    } catch (...) {
        // The pending mark must go here too. Otherwise `prepare` would keep throwing busy and the
        // waiters would never resume.
        change(owner, [](Draft& d) {
            d.notice = std::string(notAcknowledgedNotice);
            d.pending.reset();
        });
    }
    wakeWaiters();
}

// --- Owners, issues and the account ----------------------------------------

void MeetingNotesDraftModel::deletedOwner(const SessionID& owner) {
    std::vector<std::shared_ptr<PreparedMeetingNotesSave>> saves;
    // The saves are collected first because `revoke` erases from `preparedSaves_`, which would
    // invalidate this loop's iterator.
    for (const auto& [identity, save] : preparedSaves_) {
        if (save->sessionID() == owner) {
            saves.push_back(save);
        }
    }
    for (const auto& save : saves) {
        revoke(save);
    }
    for (const auto& issue : unresolvedIssues(owner)) {
        // The first refusal ends the deletion with the draft still present. `resolve` may erase
        // from `issues_` during the loop, which runs over a separate vector.
        if (!resolve(MeetingNotesIssueResolutionIntent::of(issue))) {
            return;
        }
    }
    const Draft* draft = find(owner);
    if (!draft) {
        return;
    }
    try {
        // The draft is erased only after the gate has let the editor go, so a refusal leaves both
        // in place.
        workGate_->unregisterEditor(draft->editor, draft->revision);
    } catch (const ApplicationWorkGateError&) {
        return;
    }
    drafts_.modify([&](Drafts& drafts) { drafts.erase(owner); });
}

void MeetingNotesDraftModel::clearAfterAccountDrain() {
    // Nothing is cleared while a save is pending or a write is unconfirmed. A dirty draft alone
    // does not stop it here.
    if (hasPendingSaves() || hasUnresolvedWrites()) {
        return;
    }
    // The ids are copied because `deletedOwner` erases from the map being read.
    std::vector<SessionID> owners;
    for (const auto& [id, draft] : drafts_.get()) {
        owners.push_back(id);
    }
    for (const auto& owner : owners) {
        deletedOwner(owner);
    }
    admissionNotice_.set(std::nullopt);
}

boost::asio::awaitable<void> MeetingNotesDraftModel::waitForPendingSaves() {
    const auto self = shared_from_this(); // the waiter may outlive its caller's reference
    if (!hasPendingSaves()) {
        co_return;
    }
    // There is no suspension between the check above and the registration, so on the main executor
    // no wake-up can fall between them.
    OneShot<void> waiter;
    saveWaiters_.push_back(waiter);
    co_await waiter.wait();
}

void MeetingNotesDraftModel::wakeWaiters() {
    if (hasPendingSaves()) {
        return;
    }
    // The list is emptied before anyone resumes, so a waiter that waits again joins a new list
    // instead of altering the one being walked.
    for (const auto& waiter : std::exchange(saveWaiters_, {})) {
        waiter.resume();
    }
}

void MeetingNotesDraftModel::revokeUnclaimedSaves() {
    std::vector<std::shared_ptr<PreparedMeetingNotesSave>> saves;
    for (const auto& [identity, save] : preparedSaves_) {
        saves.push_back(save);
    }
    for (const auto& save : saves) {
        revoke(save);
    }
}

std::optional<MeetingNotesIssueResolutionIntent> MeetingNotesDraftModel::resolutionIntent(
    const SessionID& owner) const {
    const auto issues = unresolvedIssues(owner);
    if (issues.empty()) {
        return std::nullopt;
    }
    // This is the same issue `prepareRetry` would send, as both take the first in the order of
    // `unresolvedIssues`.
    return MeetingNotesIssueResolutionIntent::of(issues.front());
}

bool MeetingNotesDraftModel::resolve(const MeetingNotesIssueResolutionIntent& intent) {
    const auto found = issues_.get().find(intent.identity);
    // The intent is a snapshot of what the user looked at. It must still name the same issue
    // object with the same owner, text and revision; otherwise nothing changes.
    if (found == issues_.get().end() || found->second != intent.issue ||
        !found->second->matches(intent.owner, intent.text, intent.revision)) {
        return false;
    }
    const bool hasDraft = find(intent.owner) != nullptr;
    try {
        // This may throw, so the issue is erased only afterwards and stays available after a
        // refusal.
        found->second->resolveByOwner();
    } catch (...) {
        if (hasDraft) {
            change(intent.owner, [](Draft& d) { d.notice = std::string(resolveRefusedNotice); });
        }
        return false;
    }
    issues_.modify([&](Issues& issues) { issues.erase(intent.identity); });
    if (hasDraft) {
        change(intent.owner, [](Draft& d) { d.notice.reset(); });
    }
    return true;
}

// --- Queries ----------------------------------------------------------------

const std::string* MeetingNotesDraftModel::text(const SessionID& owner) const {
    const Draft* draft = find(owner);
    return draft ? &draft->text : nullptr;
}

bool MeetingNotesDraftModel::isDirty(const SessionID& owner) const {
    const Draft* draft = find(owner);
    return draft && draft->dirty;
}

bool MeetingNotesDraftModel::isSaving(const SessionID& owner) const {
    const Draft* draft = find(owner);
    return draft && draft->pending;
}

const std::optional<std::string>& MeetingNotesDraftModel::notice(const SessionID& owner) const {
    const Draft* draft = find(owner);
    // The admission notice is stored once for the model, so a refused open shows for every meeting
    // without a notice of its own. The returned reference follows later changes.
    return draft && draft->notice ? draft->notice : admissionNotice_.get();
}

std::vector<std::shared_ptr<MeetingNotesWriteIssue>> MeetingNotesDraftModel::unresolvedIssues(
    const SessionID& owner) const {
    std::vector<std::pair<std::string, std::shared_ptr<MeetingNotesWriteIssue>>> keyed;
    for (const auto& [id, issue] : issues_.get()) {
        if (issue->sessionID() == owner && issue->isUnresolved()) {
            keyed.emplace_back(id.rawValue.uppercaseString(), issue);
        }
    }
    // The map's order is unspecified, so sorting by id text gives callers that take the first
    // issue a repeatable choice. It says nothing about which write came first.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<MeetingNotesWriteIssue>> issues;
    issues.reserve(keyed.size());
    for (auto& entry : keyed) {
        issues.push_back(std::move(entry.second));
    }
    return issues;
}

std::vector<SessionID> MeetingNotesDraftModel::dirtyOwners() const {
    std::vector<SessionID> owners;
    for (const auto& [id, draft] : drafts_.get()) {
        if (draft.dirty) {
            owners.push_back(id);
        }
    }
    return owners;
}

bool MeetingNotesDraftModel::hasPendingSaves() const {
    // Only drafts count: a save whose draft has been erased no longer holds up the waiters.
    return std::any_of(drafts_.get().begin(), drafts_.get().end(),
                       [](const auto& entry) { return entry.second.pending.has_value(); });
}

bool MeetingNotesDraftModel::hasUnresolvedWrites() const {
    // Each entry is asked because a resolved issue can stay in the map until the next `reconcile`
    // removes it.
    return std::any_of(issues_.get().begin(), issues_.get().end(),
                       [](const auto& entry) { return entry.second->isUnresolved(); });
}

} // namespace nimbra

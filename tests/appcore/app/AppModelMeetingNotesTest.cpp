// The user's own notes of saved meetings through the signed-in model, the
// notes draft model, the real coordinator and the real meeting store: a
// confirmed save, a save that finds the notes changed elsewhere, a save
// that outlives its meeting, when notes may be edited at all, and how a
// saved state is folded into the cached meeting.


#include "appcore/app/AppModelRecordsFixture.hpp"
#include "application/session/MeetingNotesSave.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace meetingnotes {


// Takes a meeting's notes from a typed draft to the stored text: the draft is opened and updated,
// a save is prepared from it, and the model runs that save. The store, the cached meeting, the
// draft and the notice are checked apart, because a failed or late save changes some of them and
// must leave the others. A prepared save that is refused or cancelled has to be withdrawn, or the
// draft would count as still saving. The last part skips the store and folds handmade saved states
// straight into the cached meeting, where the revision number decides what is taken.
class AppModelMeetingNotesTest : public AppModelRecordsTest {
protected:
    // Opens the draft, types `text` and prepares its save.
    std::shared_ptr<PreparedMeetingNotesSave> typeAndPrepare(SessionID id, const std::string& text) {
        // The draft has to be open before it takes text, and the save is prepared from the text as
        // it then stands. EXPECT is used because gtest's ASSERT macros need a function that
        // returns void; the result can be null.
        return onMain([&]() -> std::shared_ptr<PreparedMeetingNotesSave> {
            EXPECT_TRUE(model->openMeetingNotesDraft(id));
            EXPECT_TRUE(model->meetingNotesDrafts()->update(text, id));
            return model->prepareNotesDraftSave(id, false);
        });
    }
    // Through the notes editor's own entry, from a task of its own.
    bool save(const std::shared_ptr<PreparedMeetingNotesSave>& prepared, CancellationToken caller = {}) {
        // Only the cancellation test passes a token of its own; the other saves run with a fresh
        // one that nobody cancels.
        return await([&] { return model->saveNotes(prepared, caller); });
    }
    std::string cachedNotes(SessionID id) {
        return onMain([&] {
            // A missing meeting gives "<absent>", which keeps it apart from a meeting whose notes
            // are empty.
            const MeetingPresentation* presentation = model->sessions().find(id);
            return presentation ? presentation->notes : std::string("<absent>");
        });
    }
    std::optional<std::string> draftText(SessionID id) {
        return onMain([&]() -> std::optional<std::string> {
            // The text is copied while still on the main thread, so no pointer into the draft
            // model leaves it. No value means that there is no draft text for the meeting.
            const std::string* text = model->meetingNotesDrafts()->text(id);
            return text ? std::optional(*text) : std::nullopt;
        });
    }
};

TEST_F(AppModelMeetingNotesTest, AConfirmedSaveReachesTheStoreTheCacheAndTheDraft) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto prepared = typeAndPrepare(id, "Follow up with finance.");
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(save(prepared));
    EXPECT_EQ(stored(id)->noteText(), "Follow up with finance.");
    EXPECT_EQ(cachedNotes(id), "Follow up with finance.");
    // The confirmation has to reach the draft model too, or the saved text would still count as
    // unsaved.
    EXPECT_FALSE(onMain([&] { return model->meetingNotesDrafts()->isDirty(id); }));
    EXPECT_EQ(notice(), std::nullopt);
    expectSettled();
}

TEST_F(AppModelMeetingNotesTest, NotesChangedElsewhereRefreshTheHistoryAndKeepTheDraft) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto prepared = typeAndPrepare(id, "My version.");
    ASSERT_TRUE(prepared);
    // Another device saves first.
    const auto coordinator = coordinator_;
    // Saving through the coordinator goes past the draft model. As the save above was prepared
    // first, it still builds on the older notes, and that order is what causes the conflict.
    await([&] { return coordinator->saveNotes(id, "Their version."); });
    EXPECT_FALSE(save(prepared));
    EXPECT_EQ(notice(), "Notes could not be saved. Your draft remains available. These notes changed on another "
                        "device. Your draft is preserved. Discard it to load the saved notes.");
    // The history was reloaded and the draft learned the newer saved notes.
    EXPECT_EQ(cachedNotes(id), "Their version.");
    // The reload may change only what the draft is compared with, not the typed text. The two now
    // differ, so the draft stays dirty.
    EXPECT_EQ(draftText(id), "My version.");
    EXPECT_TRUE(onMain([&] { return model->meetingNotesDrafts()->isDirty(id); }));
    EXPECT_EQ(stored(id)->noteText(), "Their version.");
    // Discarding the draft loads the saved notes.
    onMain([&] { EXPECT_TRUE(model->meetingNotesDrafts()->discard(id)); });
    onMain([&] { EXPECT_TRUE(model->openMeetingNotesDraft(id)); });
    EXPECT_EQ(draftText(id), "Their version.");
    expectSettled();
}

TEST_F(AppModelMeetingNotesTest, ASaveOfAMeetingDeletedWhileItRanLeavesTheCacheAlone) {
    // Not the coordinator's latest meeting, whose snapshots would carry the notes anyway.
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    (void)recordMeeting("Later meeting", {"Another round."});
    const auto prepared = typeAndPrepare(id, "Written too late.");
    // Started without waiting for it, so that the deletion can be marked while the save is under
    // way. Awaited here, the save would finish first and update the cache as usual.
    auto pending = MainThreadHarness::start([&] { return AppModelTestAccess::saveNotes(*model, prepared); });
    // The save is on its way to the store; the meeting's deletion begins.
    onMain([&] { AppModelTestAccess::setDeleting(*model, {id}); });
    ASSERT_TRUE(runUntil([&] { return pending->done; }));
    // The value may be read only when the task is done and has not failed, so both are asserted
    // before it is dereferenced.
    ASSERT_FALSE(pending->failure);
    // Stored, but the meeting is being deleted: its cache is not touched.
    EXPECT_TRUE(*pending->value);
    EXPECT_EQ(stored(id)->noteText(), "Written too late.");
    // The cache still has the empty notes of the recording although the save succeeded, so the
    // deletion mark has to be looked at when the result comes back, not only at the start.
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::snapshots(*model).at(id).noteText(); }), "");
    // No real deletion runs here that would remove the mark, so the test takes it off itself.
    onMain([&] { AppModelTestAccess::setDeleting(*model, {}); });
    expectSettled();
}

TEST_F(AppModelMeetingNotesTest, NotesAreEditableDuringAnAccountChangeOnlyWhileItSavesThem) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    // Prepared before the change begins, because prepareNotesDraftSave returns null once it is on.
    const auto prepared = typeAndPrepare(id, "Saved on the way out.");
    onMain([&] { model->setCloudWorkspaceChanging(true); });
    EXPECT_FALSE(onMain([&] { return model->canEditMeetingNotes(id); }));
    EXPECT_EQ(onMain([&] { return model->prepareNotesDraftSave(id, false); }), nullptr);
    // This second switch opens the exception: with the change alone notes are locked, with both on
    // they can be edited and the save prepared earlier goes through.
    onMain([&] { AppModelTestAccess::setSavingCloudAccountNotes(*model, true); });
    EXPECT_TRUE(onMain([&] { return model->canEditMeetingNotes(id); }));
    EXPECT_TRUE(save(prepared));
    onMain([&] {
        // Switched off in the reverse order, so the saving state is never on without the account
        // change around it.
        AppModelTestAccess::setSavingCloudAccountNotes(*model, false);
        model->setCloudWorkspaceChanging(false);
    });
    EXPECT_EQ(stored(id)->noteText(), "Saved on the way out.");
    expectSettled();
}

TEST_F(AppModelMeetingNotesTest, ARefusedSaveIsRevokedAndWritesNothing) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto prepared = typeAndPrepare(id, "Never written.");
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    // Counted after the quit has begun and just before the save, so an equal count shows that the
    // save sent nothing.
    const std::size_t exchanges = server().exchangeCount();
    EXPECT_FALSE(save(prepared));
    EXPECT_EQ(server().exchangeCount(), exchanges);
    // If the refused save were not revoked, it would stay pending with nothing left to finish it.
    EXPECT_FALSE(onMain([&] { return model->meetingNotesDrafts()->hasPendingSaves(); }));
    EXPECT_EQ(stored(id)->noteText(), "");
    expectSettled();
}

TEST_F(AppModelMeetingNotesTest, ASaveWhoseCallerWasCancelledIsWithdrawnAndTheDraftCanBeSavedAgain) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const auto prepared = typeAndPrepare(id, "Typed, then the editor went away.");
    ASSERT_TRUE(prepared);
    CancellationToken caller;
    // Cancelled before the save is called, so this covers a save turned away at the start, not one
    // interrupted during its write.
    caller.cancel();
    const std::size_t exchanges = server().exchangeCount();
    EXPECT_FALSE(save(prepared, caller));
    EXPECT_EQ(server().exchangeCount(), exchanges) << "nothing reached the store";
    onMain([&] {
        EXPECT_FALSE(model->meetingNotesDrafts()->hasPendingSaves()) << "the prepared save was withdrawn";
        EXPECT_FALSE(model->meetingNotesDrafts()->isSaving(id));
        EXPECT_TRUE(model->meetingNotesDrafts()->isDirty(id)) << "the text is kept";
        // A caller that went away is not a failed save, so the user is shown nothing.
        EXPECT_EQ(model->notice(), std::nullopt);
    });
    EXPECT_EQ(stored(id)->noteText(), "");
    // The same draft saves normally afterwards.
    const auto again = onMain([&] { return model->prepareNotesDraftSave(id, false); });
    // A new save can be prepared from the same draft because the withdrawn one no longer holds it.
    ASSERT_TRUE(again);
    EXPECT_TRUE(save(again));
    EXPECT_EQ(stored(id)->noteText(), "Typed, then the editor went away.");
    EXPECT_FALSE(onMain([&] { return model->meetingNotesDrafts()->isDirty(id); }));
    expectSettled();
}

// ---- The banner of notes that could not be saved ------------------------------------------

// A save of a completed meeting's notes fails while storage is away; the
// banner says so. It goes once those notes are saved, and only then: a save
// of another meeting's notes leaves it.
TEST_F(AppModelMeetingNotesTest, TheNotSavedBannerGoesOnceThoseNotesAreSaved) {
    // savesTheSameMeeting picks whose notes are saved after the failure; bannerStays says whether
    // the notice must outlive that save.
    struct Case {
        const char* what;
        bool savesTheSameMeeting;
        bool bannerStays;
    };
    for (const Case& c : {Case{"the same notes saved again", true, false},
                          Case{"another meeting's notes saved", false, true}}) {
        SCOPED_TRACE(c.what);
        // Both cases run on one model, so a notice left by an earlier round must not pass for the
        // one this round expects.
        onMain([&] { model->setNotice(std::nullopt); });
        const SessionID id = recordMeeting("Weekly sync", {"Status round."});
        const SessionID other = recordMeeting("Design review", {"Colours agreed."});
        const auto prepared = typeAndPrepare(id, "Budget: ask Dana");
        ASSERT_TRUE(prepared);
        std::vector<testing::WorkspaceFault> unavailable;
        // The supply is large so that repeated attempts keep failing until the save gives up;
        // clearFaults then drops what is left.
        for (int i = 0; i < 400; ++i) unavailable.push_back(testing::WorkspaceFault::errorReply("put", 503, "unavailable"));
        server().scriptFaults(std::move(unavailable));
        EXPECT_FALSE(save(prepared));
        server().clearFaults();
        // The whole banner is kept, with the error text after the prefix, so that the second case
        // can check that it is unchanged.
        const std::optional<std::string> banner = notice();
        ASSERT_TRUE(banner && banner->starts_with("Notes could not be saved. Your draft remains available. "))
            << banner.value_or("<no notice>");

        const SessionID saved = c.savesTheSameMeeting ? id : other;
        // The failed draft still has its text, so it needs only a new save. The other meeting has
        // no draft yet and has to be typed first.
        const auto again = c.savesTheSameMeeting ? onMain([&] { return model->prepareNotesDraftSave(id, false); })
                                                 : typeAndPrepare(other, "Pick the blue.");
        ASSERT_TRUE(again);
        EXPECT_TRUE(save(again));
        EXPECT_EQ(stored(saved)->noteText(), c.savesTheSameMeeting ? "Budget: ask Dana" : "Pick the blue.");
        EXPECT_EQ(notice(), c.bannerStays ? banner : std::nullopt);
        expectSettled();
    }
}

// ---- Folding a saved state into the cache -------------------------------------------------

class AppModelNotesProjectionTest : public AppModelMeetingNotesTest {
protected:
    // The note and the projection around it agree in meeting, revision, text and time. The text is
    // copied into the note first and moved into p afterwards; the other way round the note would
    // get a moved-from string. Each call gives the note a new ID, so a replacement can be matched
    // only by its revision number.
    MeetingNotesProjection projection(SessionID id, std::uint64_t revision, std::string text, double at) {
        NoteRevision note;
        note.id = UUID::random();
        note.sessionID = id;
        note.revision = revision;
        note.text = text;
        note.createdAt = Date{at};
        MeetingNotesProjection p;
        p.sessionID = id;
        p.text = std::move(text);
        p.revision = revision;
        p.note = note;
        p.lastDurableCheckpoint = Date{at};
        return p;
    }
    // Returns a copy, so a later projection does not change a snapshot already taken.
    MeetingSnapshot cached(SessionID id) {
        return onMain([&] { return AppModelTestAccess::snapshots(*model).at(id); });
    }
};

TEST_F(AppModelNotesProjectionTest, AProjectionNeverMovesTheNotesBackAndKeepsOneRevisionPerNumber) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    // Times are counted from the recording's own checkpoint. Starting 100 seconds after it makes
    // the first projection newer, whatever the clock reads.
    const double later = cached(id).session.lastDurableCheckpoint.secondsSinceReferenceDate + 100;
    onMain([&] { AppModelTestAccess::applyNotesProjection(*model, projection(id, 5, "fifth", later)); });
    EXPECT_EQ(cached(id).session.notesRevision, 5u);
    EXPECT_EQ(cachedNotes(id), "fifth");
    EXPECT_EQ(cached(id).session.lastDurableCheckpoint, Date{later});

    struct Row {
        std::string name;
        std::uint64_t revision;
        std::string text;
        double at;
        std::uint64_t revisionAfter;
        std::string notesAfter;
        std::size_t noteCount;
    };
    // The rows run in order on one cached meeting at revision 5. Revision 4 is dropped although
    // its time is later; a second 5 replaces the text although its time is 50 seconds earlier; 6
    // is added, which makes two notes. The number decides, not the time.
    const std::vector<Row> rows = {
        {"an older revision changes nothing", 4, "fourth", later + 10, 5, "fifth", 1},
        {"the same revision replaces its note", 5, "fifth, again", later - 50, 5, "fifth, again", 1},
        {"a newer revision is appended", 6, "sixth", later + 20, 6, "sixth", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        onMain([&] {
            AppModelTestAccess::applyNotesProjection(*model, projection(id, row.revision, row.text, row.at));
        });
        const MeetingSnapshot meeting = cached(id);
        EXPECT_EQ(meeting.session.notesRevision, row.revisionAfter);
        EXPECT_EQ(cachedNotes(id), row.notesAfter);
        EXPECT_EQ(meeting.notes.size(), row.noteCount);
    }
    // The checkpoint only moves forward.
    EXPECT_EQ(cached(id).session.lastDurableCheckpoint, Date{later + 20});
    // A meeting being deleted takes no projection.
    onMain([&] { AppModelTestAccess::setDeleting(*model, {id}); });
    onMain([&] { AppModelTestAccess::applyNotesProjection(*model, projection(id, 9, "ninth", later + 30)); });
    // Revision 9 is above 6 and would be taken by its number, so the unchanged 6 shows that the
    // deletion mark kept it out.
    EXPECT_EQ(cached(id).session.notesRevision, 6u);
    onMain([&] { AppModelTestAccess::setDeleting(*model, {}); });
}

} // namespace meetingnotes
} // namespace nimbra::appmodeltest

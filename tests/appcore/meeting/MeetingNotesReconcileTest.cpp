// The notes draft model taking back real executed saves: the session
// coordinator over the cloud meeting store, the workspace client and the
// workspace server, with the server's fault switches for lost replies.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/meeting/MeetingNotesDraftModel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../MainTurn.hpp"
#include "persistence/meetings/SessionNotesSupport.hpp"

namespace nimbra::storetest::notessave {
namespace {

using Model = MeetingNotesDraftModel;

// Drives a notes draft model through typing, preparing, executing and reconciling a save, and
// checks what each outcome leaves in the draft, the work gate and the issue list. Model calls run
// as steps on the main executor, while the save itself executes between two such steps. Scripted
// faults make a write land without its reply, which is how unresolved issues come about. One table
// covers the outcomes of a single save; the later tests follow an issue through review, through
// deletion of its meeting, and through a deletion that overtakes an executing save.
std::vector<WorkspaceFault> lostNotesReply() {
    return {WorkspaceFault::delayed("get", std::chrono::milliseconds(0)), WorkspaceFault::closeAfterApplying("put"),
            WorkspaceFault::closeBeforeApplying("get")};
}

class MeetingNotesReconcileTest : public SessionNotesTest {
protected:
    // The model opens on empty notes at revision 0, so the first save that lands is expected at
    // revision 1. The table test calls this again for each row, so session_, meeting_ and model_
    // have to be assigned anew here and not merely completed.
    void SetUp() override {
        session_ = open();
        meeting_ = plantFinished(session_.store);
        model_ = Model::make(main_, gate_, 32);
        onMain([&] { ASSERT_TRUE(model_->open(meeting_, "", 0)); });
    }

    // Callers capture locals by reference and read them right afterwards, so the step has to be
    // finished when this returns. A failed ASSERT inside a step leaves only that lambda and the
    // test body goes on, which is why results needed later are asserted again outside.
    template <class F>
    void onMain(F step) {
        nimbra::testing::runOnMain(main_, std::move(step));
    }

    std::shared_ptr<MeetingNotesSaveExecution> execute(const std::shared_ptr<PreparedMeetingNotesSave>& save,
                                                       bool loseReply = false) {
        // The faults are scripted just before the write, so that requests made earlier in the save
        // cannot use them up. The put is then applied and its connection closed, and the read
        // scripted after it is closed too, which leaves the save unable to confirm what it stored.
        if (loseReply) session_.probe->beforeNextWrite([this] { server().scriptFaults(lostNotesReply()); });
        return run(session_.coordinator->executeNotesSave(save));
    }

    // Types `text`, saves it and reconciles the outcome with the projection's
    // values, as the application model does.
    std::shared_ptr<MeetingNotesSaveExecution> saveTyped(const std::string& text, bool loseReply = false) {
        std::shared_ptr<PreparedMeetingNotesSave> save;
        onMain([&] {
            ASSERT_TRUE(model_->update(text, meeting_));
            save = model_->prepareSave(meeting_);
        });
        // Executed outside onMain: the model takes part only before the save, in prepareSave, and
        // after it, in reconcile.
        auto execution = execute(save, loseReply);
        reconcile(execution);
        return execution;
    }

    // The two optional values stand for notes and a revision the application already lists; left
    // empty, the model has only the execution to go by. finish() follows once the model has taken
    // in the outcome, and the table test expects no lease to be left after it.
    void reconcile(const std::shared_ptr<MeetingNotesSaveExecution>& execution,
                   std::optional<std::string> currentText = std::nullopt,
                   std::optional<std::uint64_t> currentRevision = std::nullopt) {
        onMain([&] { model_->reconcile(*execution, currentText, currentRevision); });
        execution->finish();
    }

    // Finds the draft's editor in the gate by its id. An editor the gate no longer lists gives
    // nullopt, which keeps a lost editor apart from a clean one. The meeting must still have a
    // draft, as at() throws otherwise.
    std::optional<bool> gateDirty() const {
        for (const auto& editor : gate_->snapshot().editorPresence) {
            if (editor.id == model_->drafts().at(meeting_).editor.id()) return editor.dirty;
        }
        return std::nullopt;
    }

    ManualMainExecutor main_;
    Session session_;
    SessionID meeting_{};
    std::shared_ptr<Model> model_;
};

// One scenario and its result: the fields down to editorGone choose the steps to run, the rest
// describe the draft afterwards. With loseReply set, notice holds only the prefix of the expected
// text.
struct ReconcileRow {
    const char* name;
    bool earlierLostWrite;             // a save of "Agenda" whose reply was lost comes first
    std::optional<std::string> typed;  // typed after that, before the save is prepared
    bool retry;                        // "Retry earlier save" in place of a save of the draft
    std::optional<std::string> typedDuringSave;
    bool loseReply;                    // the save's own reply is lost
    bool storeMovedOn;                 // the application model already lists a newer saved value
    bool editorGone;                   // the gate lost the draft's editor before the acknowledgement
    // Expected afterwards:
    bool dirty;
    std::optional<std::string> notice;
    std::string text;
    std::string savedText;
    std::uint64_t savedRevision;
    // Counts the meeting's issues of whatever origin. The retry rows expect 1 although their own
    // save succeeds, because the issue of the earlier lost write stays until it is resolved.
    std::size_t unresolvedIssues;
};

const std::string earlierSaved(Model::earlierValueSavedNotice);
const std::string alreadySaved(Model::alreadySavedNotice);

TEST_F(MeetingNotesReconcileTest, EachOutcomeLeavesItsDraftNoticeAndSavedFields) {
    const std::vector<ReconcileRow> rows = {
        {"confirmed", false, std::nullopt, false, std::nullopt, false, false, false, false, std::nullopt, "Agenda",
         "Agenda", 1, 0},
        {"typed during the save", false, std::nullopt, false, "Agenda and more", false, false, false, true,
         earlierSaved, "Agenda and more", "Agenda", 1, 0},
        {"the store moved on meanwhile", false, std::nullopt, false, std::nullopt, false, true, false, true,
         earlierSaved, "Agenda", "Elsewhere", 2, 0},
        {"failed with its issue", false, std::nullopt, false, std::nullopt, true, false, false, true,
         std::string(Model::saveUnconfirmedPrefix), "Agenda", "", 0, 1},
        // The lost write did land: the retry finds it stored.
        {"retry equal to the draft", true, std::nullopt, true, std::nullopt, false, false, false, false, alreadySaved,
         "Agenda", "Agenda", 1, 1},
        {"retry older than the draft", true, "Agenda, revised", true, std::nullopt, false, false, false, true,
         earlierSaved, "Agenda, revised", "Agenda", 1, 1},
        {"editor gone before the acknowledgement", false, std::nullopt, false, std::nullopt, false, false, true, true,
         std::string(Model::notAcknowledgedNotice), "Agenda", "", 0, 0},
    };
    for (const ReconcileRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp(); // a fresh meeting, gate and model per row

        if (row.earlierLostWrite) {
            const auto lost = saveTyped("Agenda", true);
            ASSERT_TRUE(lost->issue());
        }
        std::shared_ptr<PreparedMeetingNotesSave> save;
        onMain([&] {
            if (row.typed) {
                ASSERT_TRUE(model_->update(*row.typed, meeting_));
            }
            // After an earlier lost write the draft already reads "Agenda". This update runs after
            // the one for row.typed, so a row that sets typed without earlierLostWrite would end
            // up with "Agenda" again.
            if (!row.earlierLostWrite) {
                ASSERT_TRUE(model_->update("Agenda", meeting_));
            }
            save = row.retry ? model_->prepareRetry(meeting_) : model_->prepareSave(meeting_);
            EXPECT_TRUE(model_->isSaving(meeting_));
            // Typing after the save was prepared changes the draft but not the save. In that row
            // "Agenda" gets stored at revision 1 while the draft reads "Agenda and more", so it
            // stays dirty.
            if (row.typedDuringSave) {
                ASSERT_TRUE(model_->update(*row.typedDuringSave, meeting_));
            }
        });
        ASSERT_TRUE(save);
        const auto execution = execute(save, row.loseReply);
        // The save has executed by now, but without its editor the draft cannot take the result:
        // the row expects it dirty, with an empty savedText, revision 0 and no issue.
        if (row.editorGone) {
            onMain([&] {
                const auto& draft = model_->drafts().at(meeting_);
                gate_->unregisterEditor(draft.editor, draft.revision);
            });
        }
        // The save itself produced revision 1. The listed revision 2 is newer and becomes the
        // saved base, and as "Elsewhere" differs from the draft's "Agenda" the draft stays dirty.
        if (row.storeMovedOn) {
            reconcile(execution, "Elsewhere", 2);
        } else {
            reconcile(execution);
        }

        onMain([&] {
            const auto& draft = model_->drafts().at(meeting_);
            EXPECT_EQ(draft.dirty, row.dirty);
            if (row.loseReply) {
                // The prefix, then the failure's own text.
                ASSERT_TRUE(draft.notice);
                // A backward search from position 0 can match only at position 0, so this tests
                // for a leading prefix without scanning the text.
                EXPECT_EQ(draft.notice->rfind(*row.notice, 0), 0u) << *draft.notice;
                EXPECT_GT(draft.notice->size(), row.notice->size());
            } else {
                EXPECT_EQ(draft.notice, row.notice);
            }
            EXPECT_EQ(draft.text, row.text);
            EXPECT_EQ(draft.savedText, row.savedText);
            EXPECT_EQ(draft.savedRevision, row.savedRevision);
            // The base a draft builds on may lag behind the newest revision seen, but must not run
            // ahead of it.
            EXPECT_LE(draft.savedRevision, draft.observedSavedRevision);
            EXPECT_FALSE(draft.pending);
            EXPECT_FALSE(model_->hasPendingSaves());
            EXPECT_EQ(model_->unresolvedIssues(meeting_).size(), row.unresolvedIssues);
            // With the editor gone gateDirty() is nullopt, which would equal neither true nor
            // false.
            if (!row.editorGone) {
                EXPECT_EQ(gateDirty(), row.dirty);
            }
        });
        EXPECT_TRUE(gate_->snapshot().activeLeaseIDs.empty());
    }
}

TEST_F(MeetingNotesReconcileTest, AReviewedIssueIsForgottenAndTheNextSaveGoesThrough) {
    const auto lost = saveTyped("Agenda", true);
    ASSERT_TRUE(lost->issue());
    std::optional<MeetingNotesIssueResolutionIntent> intent;
    onMain([&] {
        intent = model_->resolutionIntent(meeting_);
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->issue, lost->issue());
        EXPECT_EQ(intent->text, "Agenda");
        EXPECT_EQ(intent->preview(), "Agenda");
        EXPECT_TRUE(model_->hasUnresolvedWrites());

        // A copy naming another issue object, or another text, resolves nothing.
        auto forged = *intent;
        forged.text = "Other";
        EXPECT_FALSE(model_->resolve(forged));
        // Resolving uses the issue up: the same intent is refused the second time, and no new
        // intent is offered.
        EXPECT_TRUE(model_->resolve(*intent));
        EXPECT_FALSE(model_->resolve(*intent));
        EXPECT_FALSE(model_->hasUnresolvedWrites());
        EXPECT_FALSE(model_->resolutionIntent(meeting_));
    });
    // The lost write had landed: the editor opens again on the stored notes
    // and the user drops the draft's stale base before typing on.
    onMain([&] {
        // Revision 1 is what the lost write created. Once the draft rests on it, the next save is
        // expected at revision 2.
        ASSERT_TRUE(model_->open(meeting_, "Agenda", 1));
        ASSERT_TRUE(model_->discard(meeting_));
    });
    saveTyped("Agenda, second");
    onMain([&] {
        EXPECT_FALSE(model_->isDirty(meeting_));
        EXPECT_EQ(model_->drafts().at(meeting_).savedRevision, 2u);
    });
    // Read from the store and not from the model, so the text is known to have arrived there.
    EXPECT_EQ(storedMeeting(meeting_).noteText(), "Agenda, second");
}

TEST_F(MeetingNotesReconcileTest, DeletingAnOwnerWhoseIssueCannotBeReviewedYetKeepsDraftAndIssue) {
    const auto lost = saveTyped("Agenda", true);
    ASSERT_TRUE(lost->issue());
    // Every lease of the gate is taken: marking the write reviewed cannot be admitted.
    std::vector<ApplicationWorkLease> held;
    // admitRoot throwing is the only way out of this loop. The leases are kept because each has to
    // be given back to the gate below.
    for (;;) {
        try {
            held.push_back(gate_->admitRoot(ApplicationActivity::contextRead));
        } catch (const ApplicationWorkGateError&) {
            break;
        }
    }
    // With no lease to be had, the deletion leaves the draft and its issue in place and says so in
    // the notice, so the unconfirmed write is not forgotten unreviewed.
    onMain([&] {
        model_->deletedOwner(meeting_);
        ASSERT_EQ(model_->drafts().count(meeting_), 1u);
        EXPECT_EQ(model_->notice(meeting_), std::string(Model::resolveRefusedNotice));
        EXPECT_EQ(model_->unresolvedIssues(meeting_).size(), 1u);
    });
    // Once the leases are back, the very same call goes through and removes both draft and issue.
    for (const auto& lease : held) gate_->finish(lease);
    onMain([&] {
        model_->deletedOwner(meeting_);
        EXPECT_EQ(model_->drafts().count(meeting_), 0u);
        EXPECT_TRUE(model_->issues().empty());
    });
    // The gate keeps its own record of editors and unresolved writes, so it has to be checked
    // apart from the model.
    EXPECT_TRUE(gate_->snapshot().editorPresence.empty());
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
}

TEST_F(MeetingNotesReconcileTest, ASaveExecutingWhenItsMeetingIsDeletedOnlyRecordsItsIssue) {
    std::shared_ptr<PreparedMeetingNotesSave> save;
    int waited = 0;
    onMain([&] {
        ASSERT_TRUE(model_->update("Agenda", meeting_));
        save = model_->prepareSave(meeting_);
    });
    const auto wait = [&]() -> boost::asio::awaitable<void> {
        co_await model_->waitForPendingSaves();
        ++waited;
    };
    boost::asio::co_spawn(main_.executor(), wait, boost::asio::detached);
    // Lets the coroutine reach its wait first. Otherwise a count of 0 further down could simply
    // mean that it had not started.
    main_.runUntilIdle();
    const auto execution = execute(save, true); // claimed by the coordinator
    onMain([&] {
        // The draft goes at once, but the claimed save stays pending, since its outcome is still
        // to come.
        model_->deletedOwner(meeting_);
        EXPECT_EQ(model_->drafts().count(meeting_), 0u);
    });
    EXPECT_EQ(waited, 0); // only a revoke or reconcile wakes the waiters
    reconcile(execution);
    EXPECT_EQ(waited, 1);
    onMain([&] {
        // The issue is recorded even without a draft, because the write may have reached the
        // store.
        EXPECT_EQ(model_->unresolvedIssues(meeting_).size(), 1u);
        EXPECT_TRUE(model_->preparedSaves().empty());
    });
}

} // namespace
} // namespace nimbra::storetest::notessave

// The account-synced preferences as the model shows them (the edit, accept
// and range rules), the repair commands of the settings page, and the
// refresh of an open workspace when the application becomes active.

#include "appcore/app/AppModelFixture.hpp"

#include <cmath>
#include <limits>

#include "application/context/KeyboardShortcutPolicy.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace {

using nimbra::testing::WorkspaceFault;

// The tests compare up to three places: the value the model shows, the document held by the
// preferences owner, which is reached through AppModelTestAccess, and the requests counted at the
// server. A correct value in one of them does not prove the others.
class AppModelPreferencesTest : public AppModelTest {
protected:
    // Runs until the preferences owner has nothing left to write.
    bool preferencesSettled() {
        // A missing owner counts as unsettled, so this wait suits tests with a workspace open;
        // signed out it has nothing to wait for.
        return runUntil([&] {
            const auto preferences = AppModelTestAccess::inspect(*model).cloudPreferences;
            return preferences && !preferences->hasPendingChanges();
        });
    }
};

// The candidate document brings only the stored opacity into range.
TEST_F(AppModelPreferencesTest, TheCandidateBringsTheStoredOpacityIntoRange) {
    struct Row {
        double stored;
        double offered;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Values that are not finite become 0.65, the opacity a newly opened workspace also has.
    // Finite values are held between 0.2 and 1.0: 0.1 rises to 0.2 and 1.7 falls to 1.0, while
    // 0.2000001 passes unrounded.
    const Row rows[] = {
        {nan, 0.65}, {infinity, 0.65}, {-infinity, 0.65}, {0.1, 0.2}, {0.2, 0.2},
        {0.2000001, 0.2000001}, {0.8, 0.8}, {1.0, 1.0}, {1.7, 1.0},
    };
    // Signed out: every edit holds for this run only, so any value is stored.
    build({.signedIn = false});
    startUp();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        onMain([&] { model->setOverlayBackgroundOpacity(row.stored); });
        const bool stored = onMain([&] {
            const double mirror = model->overlayBackgroundOpacity();
            // NaN does not equal itself, so a kept NaN has to be recognised by isnan; a plain
            // comparison would report it as lost.
            return std::isnan(row.stored) ? std::isnan(mirror) : mirror == row.stored;
        });
        EXPECT_TRUE(stored) << "an edit without a workspace is kept as given";
        const CloudAccountPreferences candidate =
            onMain([&] { return AppModelTestAccess::currentProductPreferences(*model); });
        EXPECT_EQ(candidate.backgroundOpacity, row.offered);
        EXPECT_EQ(candidate.version, 1);
    }
    // Building the candidate writes nothing: after all the rows no put has reached the server.
    EXPECT_EQ(exchangesOf("put", "preferences"), 0u);
}

// With a workspace open an edit is accepted only when the preferences owner
// takes the whole candidate; an equal value offers nothing.
TEST_F(AppModelPreferencesTest, EditsAreWrittenOnlyWhenTheOwnerAcceptsTheCandidate) {
    struct Row {
        const char* name;
        std::function<void(AppModel&)> edit;
        std::function<bool(const AppModel&)> changed; // the mirror shows the edit
        bool accepted;
    };
    // The rows share one model, so their order matters. The first two ask for the values a new
    // workspace already has and must run before an accepted edit changes them. The later edits add
    // up to the document checked at the end.
    const Row rows[] = {
        {"same opacity", [](AppModel& m) { m.setOverlayBackgroundOpacity(0.65); },
         [](const AppModel& m) { return m.overlayBackgroundOpacity() == 0.65; }, false},
        {"same cloud notes", [](AppModel& m) { m.setCloudNotesEnabled(false); },
         [](const AppModel& m) { return !m.cloudNotesEnabled(); }, false},
        {"opacity out of range", [](AppModel& m) { m.setOverlayBackgroundOpacity(0.1); },
         [](const AppModel& m) { return m.overlayBackgroundOpacity() == 0.1; }, false},
        {"opacity", [](AppModel& m) { m.setOverlayBackgroundOpacity(0.9); },
         [](const AppModel& m) { return m.overlayBackgroundOpacity() == 0.9; }, true},
        {"overlay on start", [](AppModel& m) { m.setShowOverlayOnStart(true); },
         [](const AppModel& m) { return m.showOverlayOnStart(); }, true},
        {"cloud notes", [](AppModel& m) { m.setCloudNotesEnabled(true); },
         [](const AppModel& m) { return m.cloudNotesEnabled(); }, true},
        {"notes as context", [](AppModel& m) { m.setNotesContextEnabled(true); },
         [](const AppModel& m) { return m.notesContextEnabled(); }, true},
    };
    build();
    startUp();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted again for each row, so that puts + 1 proves exactly one write for this edit,
        // whatever the earlier rows wrote.
        const std::size_t puts = exchangesOf("put", "preferences");
        onMain([&] { row.edit(*model); });
        ASSERT_TRUE(preferencesSettled());
        const bool mirrored = onMain([&] { return row.changed(*model); });
        if (row.accepted) {
            EXPECT_TRUE(mirrored);
            EXPECT_EQ(exchangesOf("put", "preferences"), puts + 1);
        } else {
            EXPECT_EQ(exchangesOf("put", "preferences"), puts);
            // The equal-value rows show the requested value before and after the edit, so the
            // mirror tells nothing there. Here it must differ from the 0.1 asked for.
            if (std::string(row.name) == "opacity out of range") {
                EXPECT_FALSE(mirrored);
            }
        }
    }
    // The stored document holds every accepted edit.
    const CloudAccountPreferences stored =
        onMain([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->value(); });
    EXPECT_EQ(stored.backgroundOpacity, 0.9);
    EXPECT_TRUE(stored.showOverlayOnStart);
    EXPECT_TRUE(stored.cloudNotesEnabled);
    EXPECT_TRUE(stored.notesContextEnabled);
}

// An edit made signed out is not carried into the account: loading replaces it, and no put uploads
// it. The wait for ready storage and an idle model matters, as the local value is still shown
// before the document is loaded.
TEST_F(AppModelPreferencesTest, AnEditWhileSignedOutIsReplacedByTheAccountsDocument) {
    build({.signedIn = false});
    startUp();
    onMain([&] { model->setShowOverlayOnStart(true); });
    EXPECT_TRUE(onMain([&] { return model->showOverlayOnStart(); }));
    account_->setToken(tokenA, accountA);
    onMain([&] { model->accountWorkspace()->signIn(); });
    ASSERT_TRUE(runUntil([&] { return model->storageReady() && !model->isBusy(); }));
    EXPECT_FALSE(onMain([&] { return model->showOverlayOnStart(); })) << "the account's stored default wins";
    EXPECT_EQ(exchangesOf("put", "preferences"), 0u);
}

TEST_F(AppModelPreferencesTest, AShortcutSavedAfterLoadingOffersTheWholeDocument) {
    build();
    startUp();
    // Gives the document a field that differs from its starting value, so that a shortcut save
    // which sent fresh defaults for the rest would be noticed below.
    onMain([&] { model->setCloudNotesEnabled(true); });
    ASSERT_TRUE(preferencesSettled());
    const std::string encoded = onMain([&] {
        return KeyboardShortcutPolicy::encode(KeyboardShortcutConfiguration::defaults());
    });
    // The shortcut is written to its store and not through a setter of the model, so the model has
    // to notice the save and offer the document by itself.
    onMain([&] { shortcutStore_->write(encoded); });
    ASSERT_TRUE(preferencesSettled());
    const CloudAccountPreferences stored =
        onMain([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->value(); });
    EXPECT_EQ(stored.shortcutConfiguration, encoded);
    EXPECT_TRUE(stored.cloudNotesEnabled) << "the other fields travel with the shortcut bytes";
}

TEST_F(AppModelPreferencesTest, AFailedWriteIsShownAndTheRetryWritesItOnce) {
    build();
    startUp();
    // A scripted fault is used up by one put. The second failure below therefore needs its own,
    // and the last retry finds none and succeeds.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    onMain([&] { model->setNotesContextEnabled(true); });
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->failed(); }));
    const std::optional<std::string> shown = onMain([&] { return model->cloudWorkspaceNotice(); });
    ASSERT_TRUE(shown);
    // Tests for a prefix: the notice must begin with the fixed text but may go on with details.
    EXPECT_EQ(shown->rfind(CloudAccountPreferencesModel::failureNotice, 0), 0u) << *shown;

    // A retry that fails again shows the owner's notice.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    const std::size_t puts = exchangesOf("put", "preferences");
    onMain([&] { model->retryCloudPreferences(); });
    // The owner is already marked failed from the first write, so failed() alone would hold before
    // the retry had done anything. The raised put count shows that the retry reached the server.
    ASSERT_TRUE(runUntil([&] { return exchangesOf("put", "preferences") == puts + 1 &&
                                      AppModelTestAccess::inspect(*model).cloudPreferences->failed(); }));
    onMain([&] {
        EXPECT_EQ(model->cloudWorkspaceNotice(), AppModelTestAccess::inspect(*model).cloudPreferences->notice());
    });

    // The next retry goes through.
    onMain([&] { model->retryCloudPreferences(); });
    ASSERT_TRUE(preferencesSettled());
    // One put for each of the two retries; the edit is not sent a second time after it succeeds.
    EXPECT_EQ(exchangesOf("put", "preferences"), puts + 2);
    onMain([&] {
        EXPECT_FALSE(model->cloudWorkspaceNotice());
        EXPECT_TRUE(AppModelTestAccess::inspect(*model).cloudPreferences->value().notesContextEnabled);
    });
}

// A settings control that asked for a change the model refused (an update
// holds its reservation) already shows the new value: the refusal is
// announced on the signal of the preference it kept, so the control reads
// the kept value again.
TEST_F(AppModelPreferencesTest, ARefusedEditAnnouncesTheValueItKept) {
    build();
    startUp();
    ASSERT_TRUE(preferencesSettled());
    std::optional<UpdateReservation> reservation;
    // Reserving throws while the model cannot be reserved yet, so the exception is swallowed and
    // the attempt repeated until it succeeds or the wait runs out.
    ASSERT_TRUE(runUntil([&] {
        try {
            reservation = model->reserveSoftwareUpdate();
        } catch (const std::exception&) {
        }
        return reservation.has_value();
    })) << "no update could reserve the model";
    struct Edit {
        const char* name;
        // Switches are read as 0 or 1, so that they and the opacity can share one comparison.
        std::function<double(const AppModel&)> read;
        std::function<void(AppModel&)> ask;
        ObjectWillChange& (AppModel::*signal)();
    };
    // Each request is computed from the current value so that it asks for a real change: a switch
    // is flipped, and the opacity goes to 0.5 from 0.9 and to 0.9 from anything else. Asking for
    // the value already held would prove no refusal. Computer audio is announced on the capture
    // signal, the others on the preferences signal.
    const std::vector<Edit> edits{
        {"notes as context", [](const AppModel& m) { return double(m.notesContextEnabled()); },
         [](AppModel& m) { m.setNotesContextEnabled(!m.notesContextEnabled()); }, &AppModel::preferencesWillChange},
        {"cloud notes", [](const AppModel& m) { return double(m.cloudNotesEnabled()); },
         [](AppModel& m) { m.setCloudNotesEnabled(!m.cloudNotesEnabled()); }, &AppModel::preferencesWillChange},
        {"overlay at start", [](const AppModel& m) { return double(m.showOverlayOnStart()); },
         [](AppModel& m) { m.setShowOverlayOnStart(!m.showOverlayOnStart()); }, &AppModel::preferencesWillChange},
        {"opacity", [](const AppModel& m) { return m.overlayBackgroundOpacity(); },
         [](AppModel& m) { m.setOverlayBackgroundOpacity(m.overlayBackgroundOpacity() == 0.9 ? 0.5 : 0.9); },
         &AppModel::preferencesWillChange},
        {"computer audio", [](const AppModel& m) { return double(m.includeComputerAudio()); },
         [](AppModel& m) { m.setIncludeComputerAudio(!m.includeComputerAudio()); }, &AppModel::captureWillChange},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        int announced = 0;
        const double before = onMain([&] { return edit.read(*model); });
        // Declared after the counter its callback captures by reference, so it is destroyed before
        // the counter. It must be in place before the edit is asked for, or the announcement would
        // be missed.
        const ObjectWillChange::Subscription heard =
            onMain([&] { return (model.get()->*edit.signal)().subscribe([&] { ++announced; }); });
        onMain([&] { edit.ask(*model); });
        // Lets an announcement queued for a later turn arrive before the counter is read.
        main.runUntilIdle();
        EXPECT_EQ(onMain([&] { return edit.read(*model); }), before) << "the edit was not refused";
        // One announcement is enough to make the control read again; more do no harm, so the count
        // has no upper limit.
        EXPECT_GE(announced, 1) << "the refusal was not announced";
    }
    // The reservation is held through all the edits, since it is what makes the model refuse them,
    // and given back at the end.
    onMain([&] { model->cancelSoftwareUpdate(*reservation); });
}

// "Retry settings save" is hidden while a write runs: the retry announces on
// the account's signal as it starts writing, though the notice stays.
TEST_F(AppModelPreferencesTest, ARetryAnnouncesOnTheAccountAsItStartsWriting) {
    build();
    startUp();
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    onMain([&] { model->setNotesContextEnabled(true); });
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->failed(); }));
    // Delivers what the failed write still has to announce before the subscription exists, so that
    // it is not taken for the retry's announcement.
    main.runUntilIdle();

    // The delay keeps the retry's write running long enough for its state to be observed; an
    // immediate reply could end it between two looks.
    server().scriptFaults({WorkspaceFault::delayed("put", std::chrono::milliseconds(1500))});
    bool announcedWhileWriting = false;
    const ObjectWillChange::Subscription heard = onMain([&] {
        return model->accountWillChange().subscribe([&] {
            const auto preferences = AppModelTestAccess::inspect(*model).cloudPreferences;
            // Once seen, the result stays true, so later announcements cannot undo it. An
            // announcement counts only if the owner is already writing and no longer failed at
            // that moment; one sent too early would let the page read the old state.
            announcedWhileWriting = announcedWhileWriting || (preferences->isWriting() && !preferences->failed());
        });
    });
    onMain([&] { model->retryCloudPreferences(); });
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->isWriting(); }));
    main.runUntilIdle();
    EXPECT_TRUE(announcedWhileWriting) << "the retry began writing without a word to the account page";
    ASSERT_TRUE(preferencesSettled());
}

TEST_F(AppModelPreferencesTest, AReloadDiscardsTheEditAndShowsTheStoredDocument) {
    build();
    startUp();
    // A conflict leads to requiresReload, where the test discards the edit by reloading instead of
    // retrying the write.
    server().scriptFaults({WorkspaceFault::errorReply("put", 409, "conflict")});
    onMain([&] { model->setShowOverlayOnStart(true); });
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->requiresReload(); }));
    onMain([&] { model->reloadCloudPreferencesDiscardingChanges(); });
    ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::inspect(*model).cloudPreferences->hasPendingChanges(); }));
    onMain([&] {
        EXPECT_FALSE(model->showOverlayOnStart()) << "the stored value is shown again";
        EXPECT_FALSE(model->cloudWorkspaceNotice());
    });
    // Discarding must also clear the write from the gate; the restored value on its own would not
    // show a leftover entry there.
    EXPECT_TRUE(gate_->snapshot().unresolvedWrites.empty());
}

TEST_F(AppModelPreferencesTest, RefreshesWithIncrementalHistoryRunAtMostEveryTwentySeconds) {
    build({.profile = ManagedNativeOptimizationProfile::latencyFlowV1});
    startUp();
    const std::size_t lists = exchangesOf("list", "sessions");
    // Reports that the application became active, then waits until no account work is open.
    // Without the wait, a refresh still under way would look like no refresh at all.
    auto activate = [&] {
        onMain([&] { activation_->notifyBecameActive(); });
        main.runUntilIdle();
        return runUntil([&] { return !AppModelTestAccess::inspect(*model).openAccountWork.size(); });
    };
    // Within 20 s of the workspace opening: nothing is reloaded.
    ASSERT_TRUE(activate());
    EXPECT_EQ(exchangesOf("list", "sessions"), lists);
    // The limit itself is enough: at exactly 20 seconds the refresh runs.
    clock_.advance(std::chrono::seconds(20));
    ASSERT_TRUE(activate());
    ASSERT_TRUE(runUntil([&] { return exchangesOf("list", "sessions") > lists; }));
    // One read when the workspace opened and one from this refresh.
    ASSERT_TRUE(runUntil([&] { return exchangesOf("get", "preferences") == 2; }));
    const std::size_t afterFirst = exchangesOf("list", "sessions");
    // The refresh set the reference again.
    clock_.advance(std::chrono::seconds(19));
    // This is 39 seconds after the opening but 19 after the last refresh. If the time were still
    // measured from the opening, the sessions would be listed again here.
    ASSERT_TRUE(activate());
    EXPECT_EQ(exchangesOf("list", "sessions"), afterFirst);
}

TEST_F(AppModelPreferencesTest, ARefreshLeavesPendingPreferenceEditsAlone) {
    build();
    startUp();
    const std::size_t reads = exchangesOf("get", "preferences");
    // The edit's write is held, so the edit is still pending when the
    // application becomes active.
    server().scriptFaults({WorkspaceFault::delayed("put", std::chrono::milliseconds(1500))});
    onMain([&] { model->setCloudNotesEnabled(true); });
    // The edit must be pending before the activation is reported, or the refresh would be free to
    // read the document and the test would prove nothing.
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).cloudPreferences->hasPendingChanges(); }));
    onMain([&] { activation_->notifyBecameActive(); });
    ASSERT_TRUE(preferencesSettled());
    // The write and the refresh end independently, so both are waited for. Counting reads after
    // the write alone could miss one that the refresh makes later.
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::inspect(*model).openAccountWork.empty(); }));
    main.runUntilIdle();
    EXPECT_EQ(exchangesOf("get", "preferences"), reads) << "the stored document was not read over the edit";
    EXPECT_TRUE(onMain([&] { return model->cloudNotesEnabled(); }));
}

} // namespace
} // namespace nimbra::appmodeltest

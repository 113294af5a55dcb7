// The keyboard Assist: which presses key-down refuses (silently, as busy, as
// not ready, a typed one) and whether they count; a run that goes stale
// during the capture; a press without a target making its chat (and
// deleting it again when the overlay went away meanwhile); a press while
// recording; the failure texts of each press kind; and the guidance
// hand-off of the captured display.

#include "appcore/app/AppModelAssistFixture.hpp"

#include "application/session/SessionCoordinator.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace keyboardassisttest {

using Code = ScreenContextFailure::Code;

// Adds nothing to its base; the name groups the tests. They share one pattern: open the model,
// press or prepare an Assist, hold it at a chosen point (a prepared intent, a pending display
// capture or held actors), change something, then read the result from the notice, the recap lines
// and the chat history. Model calls go through onMain, and a prepared intent that is not run
// further is cancelled by its ID so that it cannot make the next press busy.
class AppModelKeyboardAssistTest : public AppModelAssistTest {};

// A coordinator snapshot of `meeting` recording with one provisional line;
// with `recording` false, one of the same revision order with no meeting.
CoordinatorSnapshot recordingSnapshot(const SessionID& meeting, std::uint64_t revision, Date startedAt,
                                      bool recording = true) {
    CoordinatorSnapshot snapshot;
    snapshot.revision = revision;
    // Without a meeting the snapshot still carries its revision, so a test can send it after a
    // recording one as the next step in the order, with no active meeting and no provisional
    // lines.
    if (!recording) return snapshot;
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    capture.localeIdentifier = "en-US";
    capture.bufferDurationSeconds = 4;
    MeetingSnapshot active;
    active.session = SessionRecord(meeting, "Weekly sync", startedAt, capture, std::nullopt);
    active.session.state = SessionState::recording;
    // One generation ID goes into both the capture record and the identity of the line below,
    // which ties the provisional line to the capture of the active meeting.
    const GenerationID generation{UUID::random()};
    active.generations = {CaptureGenerationRecord(generation, meeting, 1, 0)};
    snapshot.active = active;
    TranscriptUpdate line;
    line.id = SegmentID{UUID::random()};
    line.identity = CaptureIdentity{meeting, generation, 0};
    line.source = AudioSourceKind::systemAudio;
    line.startOffsetMicroseconds = 0;
    line.endOffsetMicroseconds = 1'000'000;
    line.text = "we should ship on Friday";
    snapshot.provisional = {line};
    return snapshot;
}

TEST_F(AppModelKeyboardAssistTest, KeyDownRefusesSilentlyBusyNotReadyOrTyped) {
    open();
    const AssistantOwner chat = *target();

    // One refusal. An empty `notice` means that none may appear, and the word "status" stands for
    // the status text read in the same turn, which is not known when the table is built.
    struct Row {
        const char* name;
        std::function<void()> before; // in the press's turn, before it
        std::optional<AssistantOwner> typedOwner;
        std::optional<std::string> notice; // the notice after the refusal
        bool counted;                       // one key-down line was written
        std::function<void()> after;
    };
    // The press that a busy row gets accepted before the refused one. The table's lambdas capture
    // it by reference, so it is declared before them and emptied after each row.
    std::optional<AppModel::OverlayAssistIntent> running;
    const std::string busy(AppModel::assistBusyNotice);
    const Row rows[] = {
        {"overlay hidden", [&] { model->hideOverlay(); }, std::nullopt, std::nullopt, false,
         [&] { model->showOverlay(); }},
        {"a shortcut is being recorded", [&] { model->setShortcutRecording(true); }, std::nullopt, std::nullopt, false,
         [&] { model->setShortcutRecording(false); }},
        {"the cloud workspace is changing", [&] { model->setCloudWorkspaceChanging(true); }, std::nullopt,
         std::nullopt, false, [&] { model->setCloudWorkspaceChanging(false); }},
        // The press already running wrote its own line; the refused one none.
        {"a second key press while one runs", [&] { running = model->prepareOverlayAssist(std::nullopt); },
         std::nullopt, busy, true, [] {}},
        {"a typed press while one runs", [&] { running = model->prepareOverlayAssist(std::nullopt); }, chat,
         std::nullopt, true, [] {}},
        {"the assistant is not ready",
         [&] {
             // Choosing the provider that is already chosen is how this row makes the assistant
             // not ready. The press must follow in the same turn, since the workspace becomes
             // ready again by itself, which the end of the loop waits for.
             const auto& workspace = model->assistantWorkspace();
             workspace->setSelectedProvider(workspace->selectedProvider());
         },
         std::nullopt, std::string("status"), true, [] {}},
        {"a typed press of an empty draft",
         [&] { (void)model->assistantWorkspace()->drafts()->updateQuestion("  \n ", chat); }, chat,
         std::string(AssistantSubmissionError::intentCancelledText), true, [] {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Press lines pile up over the rows, so the check below compares with the number from
        // before this row and not with zero.
        const std::size_t pressLines = recapLines("assist_press").size();
        std::optional<std::string> status;
        // Clearing the notice, the row's change, the status and the press share one main-thread
        // turn, so no other main-thread work comes between them. The status is read after the
        // change, because the change may alter it.
        const bool refused = onMain([&] {
            model->setAssistantNotice(std::nullopt);
            row.before();
            status = model->assistantStatusDescription();
            return !model->prepareOverlayAssist(row.typedOwner).has_value();
        });
        EXPECT_TRUE(refused);
        const std::optional<std::string> expected = row.notice == std::string("status") ? status : row.notice;
        EXPECT_EQ(notice(), expected);
        // In the two busy rows the single added line belongs to the press accepted in `before`. In
        // the not-ready and empty-draft rows it belongs to the refused press itself.
        EXPECT_EQ(recapLines("assist_press").size(), pressLines + (row.counted ? 1 : 0));
        // This looks at the whole test so far, so cancelling the accepted presses of the busy rows
        // must not write an outcome either.
        EXPECT_TRUE(recapLines("assist_press_outcome").empty()) << "a refused press ends nothing";
        onMain([&] {
            row.after();
            if (running) AppModelTestAccess::cancelOverlayAssistPreparation(*model, running->id);
            running.reset();
        });
        // The next row has to be refused for its own reason, so the loop goes on only once the
        // assistant is ready again.
        ASSERT_TRUE(runUntil([&] { return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready; }));
        EXPECT_FALSE(flightExists());
    }

    // The refused presses that counted moved the counter: the next press
    // is number 5 (two busy rows accepted one each, two refusals counted).
    const std::optional<AppModel::OverlayAssistIntent> next =
        onMain([&] { return model->prepareOverlayAssist(std::nullopt); });
    ASSERT_TRUE(next);
    // The first three rows count nothing. The busy rows use numbers 1 and 2 for their accepted
    // presses, the not-ready row takes 3 and the empty draft 4, which leaves 5 here. Adding,
    // removing or changing a counted row moves this number and the recap line below.
    EXPECT_EQ(next->pressNumber, 5);
    EXPECT_EQ(recapLines("assist_press").back(), "assist_press press=5 recap_in_flight=0");
    onMain([&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, next->id); });
    // Cancelling must also take the press out of the work gate's unclaimed primary commands, not
    // just out of the model.
    EXPECT_FALSE(gate_->snapshot().unclaimedPrimaryCommandIDs.contains(next->id));
}

TEST_F(AppModelKeyboardAssistTest, WithoutTranscriptFreshnessASecondPressIsRefusedSilently) {
    open(std::nullopt);
    const std::optional<AppModel::OverlayAssistIntent> first =
        onMain([&] { return model->prepareOverlayAssist(std::nullopt); });
    ASSERT_TRUE(first);
    // The first press is still prepared here. With the fixture's default profile the same
    // situation gives the busy notice; opened without a profile, it gives none.
    EXPECT_FALSE(onMain([&] { return model->prepareOverlayAssist(std::nullopt).has_value(); }));
    EXPECT_EQ(notice(), std::nullopt);
    onMain([&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, first->id); });
}

TEST_F(AppModelKeyboardAssistTest, ARunThatGoesStaleDuringTheCaptureEndsWithoutANotice) {
    open();
    // With the screen on, a press waits for a display capture that the test answers itself. That
    // wait is the window in which each row makes its change.
    screenOn();
    const AssistantOwner chat = *target();
    const std::optional<ConversationID> other =
        await([&] { return model->conversations()->create("Planning"); });
    ASSERT_TRUE(other);

    // `change` makes the running press stale, and `restore` brings back what the next row starts
    // from: a shown overlay, the first chat as its target and a ready assistant.
    struct Row {
        const char* name;
        std::function<void()> change;  // while the display is being captured
        std::function<void()> restore; // before the next press
    };
    const SessionID meeting{UUID::random()};
    std::uint64_t revision = 0;
    // Some changes end where they began: toggling twice leaves the overlay shown again, yet the
    // run must still end. Comparing just the visible state before and after the capture would miss
    // that.
    const Row rows[] = {
        {"the overlay is hidden", [&] { model->hideOverlay(); }, [&] { model->showOverlay(); }},
        {"the overlay is shown anew", [&] { model->toggleOverlay(); model->toggleOverlay(); }, [] {}},
        {"the cloud workspace changes", [&] { model->setCloudWorkspaceChanging(true); },
         [&] { model->setCloudWorkspaceChanging(false); }},
        {"the shortcuts are applied again",
         [&] { ASSERT_TRUE(model->applyShortcuts(KeyboardShortcutConfiguration::defaults())); }, [] {}},
        {"the overlay turns to another chat", [&] { model->useInOverlay(AssistantOwner::conversation(*other)); },
         [&] { model->useInOverlay(chat); }},
        {"screen awareness is turned off", [&] { model->setOverlayScreenAwarenessEnabled(false); },
         [&] { model->setOverlayScreenAwarenessEnabled(true); }},
        {"the press is cancelled",
         [&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, std::nullopt); }, [] {}},
        {"a key is being recorded", [&] { model->setShortcutRecording(true); },
         [&] { model->setShortcutRecording(false); }},
        {"a meeting starts recording",
         [&] { AppModelTestAccess::receive(*model, recordingSnapshot(meeting, ++revision, clock_.now())); },
         [&] {
             // The snapshot that ends the meeting takes the next revision, 2 after 1, so the two
             // arrive in order. The chat is chosen again because the loop waits until it is the
             // overlay's target.
             AppModelTestAccess::receive(*model, recordingSnapshot(meeting, ++revision, clock_.now(), false));
             model->useInOverlay(chat);
         }},
        {"the assistant's provider changes",
         [&] { model->assistantWorkspace()->setSelectedProvider(AssistantProviderKind::openAI); },
         [&] { model->assistantWorkspace()->setSelectedProvider(AssistantProviderKind::managedService); }},
    };
    int calls = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        onMain([&] { model->setAssistantNotice(std::nullopt); });
        pressAssist();
        // The change may come only once the capture is under way; made earlier, it would test a
        // refusal at key-down instead. `calls` goes up by one per press, so a capture from an
        // earlier row does not count.
        ASSERT_TRUE(capturing(++calls));
        onMain([&] { row.change(); });
        // A port that answers anyway is not heard.
        if (screen_->pending) answerCapture(chat);
        ASSERT_TRUE(settled());
        EXPECT_EQ(notice(), std::nullopt);
        // Runs that go stale in these tests end with reason 1, while those that get asked end with
        // 0 and those whose capture fails with 3.
        EXPECT_EQ(lastReason(), 1);
        // The spaces on both sides make the search match the whole field, not the end of a longer
        // name or the start of a longer value.
        EXPECT_NE(recapLines("assist_press_outcome").back().find(" started=0 "), std::string::npos);
        EXPECT_TRUE(onMain([&] { return model->assistantWorkspace()->history(chat).empty(); }));
        onMain([&] { row.restore(); });
        // Both conditions matter: the provider row disturbs the readiness, and the rows that move
        // the overlay disturb its target. A press before either is back could be refused or go to
        // another owner.
        ASSERT_TRUE(runUntil([&] {
            return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready &&
                   model->assistantWorkspace()->overlayTarget() == chat;
        }));
        // The next press is accepted.
        const std::optional<AppModel::OverlayAssistIntent> next =
            onMain([&] { return model->prepareOverlayAssist(std::nullopt); });
        ASSERT_TRUE(next) << notice().value_or("");
        onMain([&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, next->id); });
        // Drops any capture request that is left, so that the pending check in the next row sees
        // that row's own request.
        screen_->pending.reset();
    }
    EXPECT_TRUE(preferencesWritten());

    // Quit begins during the capture: the run ends quietly, and no press
    // counts any more.
    pressAssist();
    ASSERT_TRUE(capturing(++calls));
    // This comes after the table because nothing here undoes a termination, and the presses of the
    // rows need a model that still accepts them.
    onMain([&] { AppModelTestAccess::beginTermination(*model); });
    answerCapture(chat);
    ASSERT_TRUE(settled());
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_EQ(lastReason(), 1);
    EXPECT_TRUE(onMain([&] { return model->assistantWorkspace()->history(chat).empty(); }));
    EXPECT_FALSE(onMain([&] { return model->prepareOverlayAssist(std::nullopt); }));
}

TEST_F(AppModelKeyboardAssistTest, APressWithoutATargetMakesItsChat) {
    open();
    onMain([&] { model->useInOverlay(std::nullopt); });
    pressAssist();
    ASSERT_TRUE(settled());
    const std::optional<AssistantOwner> made = target();
    // The new target must be a conversation; a meeting as owner would have no conversation ID.
    ASSERT_TRUE(made && made->conversationID());
    // A failed ASSERT in here leaves just this lambda, not the test. The size check therefore
    // protects the calls to front() below it, while the reason check after the lambda still runs.
    onMain([&] {
        const std::vector<ConversationRecord> all = model->conversations()->conversations();
        ASSERT_EQ(all.size(), 1u) << "the other temporary chats are discarded";
        EXPECT_EQ(AssistantOwner::conversation(all.front().id), *made);
        EXPECT_EQ(all.front().title, AppModel::newConversationTitle);
        EXPECT_EQ(model->assistantWorkspace()->history(*made).size(), 1u) << "the Assist was asked in it";
        const auto& event = model->overlayKeyboardAskEvent();
        ASSERT_TRUE(event && event->identity);
        EXPECT_EQ(event->owner, made);
    });
    EXPECT_EQ(lastReason(), 0);
}

TEST_F(AppModelKeyboardAssistTest, AChatMadeForAPressThatWentStaleIsDeletedAgain) {
    open();
    onMain([&] { model->useInOverlay(std::nullopt); });
    // Counted after the target is cleared and before the press, so the chat made for the press is
    // the difference that must be gone again at the end.
    const std::size_t before = conversationCount();
    // The chat is being created when the overlay goes away.
    const auto release = holdActors();
    pressAssist();
    // Shows that the press is really waiting for its chat. The overlay must be hidden before the
    // actors are released, or the chat could be finished and asked first.
    ASSERT_TRUE(onMain([&] { return model->overlayConversationPreparing(); }));
    onMain([&] { model->hideOverlay(); });
    release->set_value();
    ASSERT_TRUE(settled());
    EXPECT_EQ(conversationCount(), before) << "no empty chat is left behind";
    EXPECT_EQ(target(), std::nullopt);
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_EQ(lastReason(), 1);
}

TEST_F(AppModelKeyboardAssistTest, APressWhileRecordingAsksTheMeetingWithItsProvisionalLines) {
    // Without transcript freshness the lines of the last snapshot are frozen.
    open(std::nullopt);
    const SessionID meeting{UUID::random()};
    // The meeting exists as a snapshot handed to the model, with no capture running, so the single
    // provisional line is known exactly.
    onMain([&] { AppModelTestAccess::receive(*model, recordingSnapshot(meeting, 1, clock_.now())); });
    ASSERT_EQ(onMain([&] { return model->activeSessionID(); }), meeting);

    const std::optional<AppModel::OverlayAssistIntent> press =
        onMain([&] { return model->prepareOverlayAssist(std::nullopt); });
    ASSERT_TRUE(press) << notice().value_or("");
    EXPECT_EQ(press->owner, AssistantOwner::meeting(meeting));
    EXPECT_EQ(target(), AssistantOwner::meeting(meeting)) << "the overlay talks to the meeting";
    ASSERT_TRUE(press->frozen);
    // A key press has no typed text, so its question is the fixed word "Assist". The frozen copy
    // also holds the snapshot's one line, taken at key-down.
    EXPECT_EQ(press->frozen->question, "Assist");
    ASSERT_EQ(press->frozen->liveTranscript.size(), 1u);
    EXPECT_EQ(press->frozen->liveTranscript.front().text, "we should ship on Friday");
    onMain([&] { AppModelTestAccess::cancelOverlayAssistPreparation(*model, press->id); });
}

TEST_F(AppModelKeyboardAssistTest, CaptureFailuresShowTheTextOfThePressKind) {
    open();
    screenOn();
    const AssistantOwner chat = *target();
    struct Row {
        bool typed;
        Code code;
        std::string_view text;
    };
    const Row rows[] = {
        {false, Code::permissionUnavailable, AppModel::screenPermissionPressNotice},
        {false, Code::sourceUnavailable, AppModel::screenFailurePressNotice},
        {true, Code::permissionUnavailable, AppModel::screenPermissionTypedNotice},
        {true, Code::sourceUnavailable, AppModel::screenFailureTypedNotice},
    };
    int calls = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        // The typed route needs a draft first, as an empty one is refused before any capture. Both
        // routes then reach the same capture, and just the notice text tells them apart.
        if (row.typed) {
            onMain([&] {
                ASSERT_TRUE(model->assistantWorkspace()->drafts()->updateQuestion("What is on screen?", chat));
                EXPECT_TRUE(model->dispatchOverlaySubmission(AssistantAction::ask)) << "the typed Assist route";
            });
        } else {
            pressAssist();
        }
        ASSERT_TRUE(capturing(++calls));
        failCapture(row.code);
        ASSERT_TRUE(settled());
        EXPECT_EQ(notice(), std::string(row.text));
        EXPECT_EQ(lastReason(), 3);
        if (row.typed) {
            // A failed capture must not use up the typed question, so the user can send it again.
            EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->drafts()->question(chat); }),
                      "What is on screen?")
                << "the draft remains unsent";
        }
        screen_->pending.reset();
    }
}

TEST_F(AppModelKeyboardAssistTest, TheCapturedDisplayIsHandedToGuidanceAroundThePointer) {
    open(ManagedNativeOptimizationProfile::latencyFlowV8);
    ASSERT_TRUE(guidance_);
    screenOn();
    const AssistantOwner chat = *target();
    const std::shared_ptr<ScreenPointerChannel> channel = inspect().screenPointerChannel;
    ASSERT_TRUE(channel);

    // `crop` is the expected centre as a fraction of the captured display's width and height, not
    // a point on the desktop.
    struct Row {
        const char* name;
        std::uint32_t display;          // the captured display
        std::optional<ScreenPoint> pointer;
        std::optional<ScreenPoint> crop; // none: the crop is not set
    };
    // Display 7 starts at x 1920 and is 1280 by 1024. The pointer at (2240, 768) gives (2240 -
    // 1920) / 1280 = 0.25 and 768 / 1024 = 0.75. The point (100, 100) lies left of the display, so
    // the crop falls back to the middle, 0.5 and 0.5.
    locator_->frames[7] = ScreenRect{1920, 0, 1280, 1024};
    const Row rows[] = {
        {"pointer on the captured display", 7, ScreenPoint{2240, 768}, ScreenPoint{0.25, 0.75}},
        {"pointer on another display", 7, ScreenPoint{100, 100}, ScreenPoint{0.5, 0.5}},
        {"no pointer", 7, std::nullopt, ScreenPoint{0.5, 0.5}},
        {"a display the locator does not know", 9, ScreenPoint{2240, 768}, std::nullopt},
    };
    int calls = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, or the unknown display, which must leave the crop unset, would
        // show the centre of the row before.
        channel->setCropCenter(std::nullopt);
        locator_->pointerAt = row.pointer;
        guidance_->armed.clear();
        pressAssist();
        ASSERT_TRUE(capturing(++calls));
        answerCapture(chat, ScreenContextSourceKind::display, row.display);
        ASSERT_TRUE(settled());
        EXPECT_EQ(lastReason(), 0) << "notice: " << notice().value_or("none") << " / "
                                   << onMain([&] { return model->assistantWorkspace()->notice(chat).value_or("none"); });
        EXPECT_EQ(channel->cropCenter(), row.crop);
        // Guidance is armed once even for the display without a known frame; just the crop depends
        // on the locator.
        ASSERT_EQ(guidance_->armed.size(), 1u);
        EXPECT_EQ(guidance_->armed.front().displayID, row.display);
        EXPECT_EQ(guidance_->armed.front().goal, "Assist");
        EXPECT_FALSE(guidance_->armed.front().continuing);
        // These presses really ask the assistant, so the request has to end and the assistant be
        // idle before the next row presses.
        ASSERT_TRUE(requestsEnded(chat));
        ASSERT_TRUE(assistantIdle());
        screen_->pending.reset();
    }

    // A window image is not handed over.
    guidance_->armed.clear();
    pressAssist();
    ASSERT_TRUE(capturing(++calls));
    // The press still captures and settles as before; the source kind alone differs, and it keeps
    // guidance from being armed.
    answerCapture(chat, ScreenContextSourceKind::window, 42);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(guidance_->armed.empty());
}

// A new chat, by its key or its button, and closing the overlay (its close
// button, which Escape in the overlay presses) end the guidance pointer of
// the chat before: nothing it points at belongs to what comes next.
TEST_F(AppModelKeyboardAssistTest, ANewChatOrClosingTheOverlayEndsTheGuidancePointer) {
    struct Row {
        const char* name;
        std::function<void(AppModel&)> act;
    };
    const Row rows[] = {
        {"the new chat key", [this](AppModel&) { globalPress(KeyboardShortcutAction::newQuestion); }},
        {"the new chat button", [](AppModel& m) { m.newChat(); }},
        {"closing the overlay", [](AppModel& m) { m.hideOverlay(); }},
    };
    // In this order: the keys need the overlay shown. The profile with guidance.
    ASSERT_NO_FATAL_FAILURE(open(ManagedNativeOptimizationProfile::latencyFlowV8));
    ASSERT_TRUE(guidance_);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter runs on over the rows, and one action may clear more than once, so the check
        // asks for more than before and not for an exact number.
        const int before = guidance_->clears;
        onMain([&] { row.act(*model); });
        ASSERT_TRUE(settled());
        EXPECT_GT(guidance_->clears, before) << "the pointer stayed";
    }
}

} // namespace keyboardassisttest
} // namespace nimbra::appmodeltest

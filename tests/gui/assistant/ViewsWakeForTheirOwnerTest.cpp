// Which views a change inside the assistant workspace wakes, over the real
// signed-in model with two recorded meetings (A and B) and a standalone chat:
// a keystroke in the overlay's chat, a streamed reply of that chat, a
// keystroke in meeting A's chat, a streamed reply and a notice of meeting A.
// Meeting B's chat and AI notes, the Modes page, the AI settings page and
// the tray sleep through all of them; meeting A's chat and AI notes wake for
// what they show and show the new value.

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>

#include "appcore/assistant/AssistantChatCommands.hpp"
#include "appcore/assistant/AssistantDraftModel.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantChatRow.hpp"
#include "gui/assistant/GeneratedNotesTestFixture.hpp"
#include "gui/assistant/MeetingChatView.hpp"
#include "gui/modes/ModesView.hpp"
#include "gui/settings/SettingsAIPage.hpp"
#include "gui/shell/ShellTray.hpp"

namespace nimbra::gui::viewswaketest {
namespace {

using generatednotestest::GeneratedNotesTest;
using testing::ScriptedHold;
using testing::StreamScript;

// The views open at once, each with its read passes so far.
enum View { chatA, notesA, chatB, notesB, modes, aiSettings, tray, viewCount };
// Indexed by View, so the order must match the enumerators. The array has viewCount entries: a
// view added to the enum without a name here would leave a null pointer at the end, which the
// failure messages would then print.
constexpr const char* viewNames[viewCount] = {"meeting A's chat", "meeting A's AI notes", "meeting B's chat",
                                               "meeting B's AI notes", "the Modes page", "the AI settings page",
                                               "the tray"};

// Keeps seven views open at once over one model and counts their passes. A test takes a snapshot
// with passes(), makes one change, lets main run until idle and takes another; the difference
// tells which views woke.
class ViewsWakeForTheirOwnerTest : public GeneratedNotesTest {
protected:
    // The base fixture goes first because it supplies the model and the first meeting. Both
    // meetings and the chat exist before any view is made, and the last idle run lets the views
    // finish their opening passes, so a test starts from counts at rest.
    void SetUp() override {
        GeneratedNotesTest::SetUp();
        meetingA = meetingID;
        meetingB = recordMeeting("Design review", {"The mock-ups ship on Friday."});
        // The workspace must report a ready provider before a test asks a question through it.
        ASSERT_TRUE(runUntil([&] {
            return model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready;
        }));
        const std::optional<ConversationID> made =
            await([&] { return model->conversations()->create("Travel plans"); });
        ASSERT_TRUE(made);
        chat = AssistantOwner::conversation(*made);
        // The fixture's notes area is meeting A's.
        makeArea();
        onMain([&] {
            const AppAreas areas = model->areas();
            // The result of find is dereferenced at once, so both meetings must already be among
            // the model's sessions here.
            chats[0] = std::make_unique<MeetingChatView>(areas, *model->sessions().find(meetingA));
            chats[1] = std::make_unique<MeetingChatView>(areas, *model->sessions().find(meetingB));
            notesOfB = std::make_unique<GeneratedNotesView>(areas, *model->sessions().find(meetingB), nullptr,
                                                            TitleDateFormat::fixed("en_US", "UTC"));
            modesView = std::make_unique<ModesView>(areas.assistant, main);
            ai = std::make_unique<SettingsAIPage>(areas.assistant, areas.preferences, areas.account, areas.navigation);
            // The tray is made like the others but is not in the list of widgets resized and shown
            // below; its reads are followed without that.
            trayView = std::make_unique<ShellTray>(model, ShellActions{});
            for (QWidget* shown : std::initializer_list<QWidget*>{chats[0].get(), chats[1].get(), notesOfB.get(),
                                                                  modesView.get(), ai.get()}) {
                shown->resize(800, 700);
                shown->show();
            }
        });
        main.runUntilIdle();
    }

    // The views read the model, so they are destroyed on the main thread before the base fixture
    // takes its own parts down.
    void TearDown() override {
        onMain([&] {
            chats[0].reset();
            chats[1].reset();
            notesOfB.reset();
            modesView.reset();
            ai.reset();
            trayView.reset();
        });
        GeneratedNotesTest::TearDown();
    }

    // Maps a View to the reads of the widget behind it; meeting A's notes are the fixture's own
    // `area`. The tray is answered after the switch so that each path returns a value. viewCount
    // would give the tray's reads too, but the loops stop before it. Call it on the main thread,
    // as passes() does.
    const FollowedReads& reads(View view) const {
        switch (view) {
        case chatA: return chats[0]->readsForTesting();
        case notesA: return area->readsForTesting();
        case chatB: return chats[1]->readsForTesting();
        case notesB: return notesOfB->readsForTesting();
        case modes: return modesView->page()->readsForTesting();
        case aiSettings: return ai->readsForTesting();
        case tray:
        case viewCount: break;
        }
        return trayView->readsForTesting();
    }
    // Reads all seven counters in one visit to the main thread, so no refresh can run between two
    // of them. The values are running totals: only the difference between two snapshots says
    // anything.
    std::array<std::uint64_t, viewCount> passes() {
        return onMain([&] {
            std::array<std::uint64_t, viewCount> counts{};
            for (int v = 0; v < viewCount; ++v) counts[v] = reads(View(v)).passesForTesting();
            return counts;
        });
    }

    // Asks `question` in `owner` through the workspace, streaming "First"
    // and then holding until `next` is released, and waits for "First".
    AssistantRequestIdentity askHeld(const AssistantOwner& owner, const std::string& question,
                                     const std::shared_ptr<ScriptedHold>& next,
                                     const std::shared_ptr<ScriptedHold>& last) {
        // The script is set before the question is submitted, so that it is there when the request
        // reaches the provider. It has two stops: releasing `next` turns "First" into "First and
        // second", and `last` keeps the completion back, so that finishing the reply does not
        // disturb a count taken in between.
        provider_->scriptStream(
            StreamScript().started().delta("First").pause(next).delta(" and second").pause(last).completed());
        onMain([&] {
            const auto& workspace = model->assistantWorkspace();
            const AssistantSubmissionIntent intent =
                workspace->captureIntent(owner, AssistantAction::ask, question, false, std::nullopt, false, {});
            model->runAssistantCommand(workspace->prepareSubmission(intent));
        });
        std::optional<AssistantRequestIdentity> asked;
        EXPECT_TRUE(runUntil([&] {
            // Submitting gives no identity back here, so the record is found in the owner's
            // history by its question. Requiring exactly "First" also means that the stream has
            // reached its first hold.
            for (const auto& record : model->assistantWorkspace()->history(owner)) {
                if (record->context().question.text == question && record->outputText == "First") {
                    asked = record->identity();
                }
            }
            // The record alone is not enough: the owner must also have no pending request left, or
            // its clearing could still wake views after the counting has begun.
            return asked && model->assistantWorkspace()->pendingRequest(owner, std::nullopt) == std::nullopt;
        })) << "the reply never began";
        main.runUntilIdle();
        // An ASSERT cannot be used in a function that returns a value, so a failed wait is only
        // noted above and a random identity is returned. It matches no record, and a later
        // streamed() on it ends in false.
        return asked.value_or(AssistantRequestIdentity(owner, RequestID{UUID::random()}));
    }
    // Waits until the whole output equals `text`, not just the last delta. The record is looked up
    // anew at each try, and a missing one counts as not there yet.
    bool streamed(const AssistantRequestIdentity& identity, const std::string& text) {
        return runUntil([&] {
            const AssistantRequestRecord* record = model->assistantWorkspace()->record(identity);
            return record && record->outputText == text;
        });
    }

    SessionID meetingA;
    SessionID meetingB;
    // Holds a random meeting's owner only until SetUp puts the standalone chat in its place.
    AssistantOwner chat = AssistantOwner::meeting(SessionID{UUID::random()});
    // Index 0 is meeting A's chat and index 1 meeting B's.
    std::unique_ptr<MeetingChatView> chats[2];
    std::unique_ptr<GeneratedNotesView> notesOfB;
    std::unique_ptr<ModesView> modesView;
    std::unique_ptr<SettingsAIPage> ai;
    std::unique_ptr<ShellTray> trayView;
};

// Runs a table of changes one after another on the same model, so their order matters: each row
// starts from what the earlier ones left. For every row all seven views are checked, those that
// must wake and those that must sleep.
TEST_F(ViewsWakeForTheirOwnerTest, AChangeWakesOnlyTheViewsThatShowItsOwner) {
    const AssistantOwner ownerA = AssistantOwner::meeting(meetingA);
    auto chatNext = std::make_shared<ScriptedHold>();
    auto chatLast = std::make_shared<ScriptedHold>();
    // Asked before the table is run, so that the start of this request is in no row's count; only
    // its second delta is measured.
    const AssistantRequestIdentity chatRequest = askHeld(chat, "Which train?", chatNext, chatLast);
    auto meetingNext = std::make_shared<ScriptedHold>();
    auto meetingLast = std::make_shared<ScriptedHold>();
    // A random identity stands here until the row on meeting A's reply asks its question. The
    // row's lambdas capture this variable by reference, so they see the identity assigned then.
    AssistantRequestIdentity meetingRequest(ownerA, RequestID{UUID::random()});

    struct Row {
        const char* change;
        std::function<void()> make;
        // The views that must wake; every other must not.
        std::vector<View> wake;
        // What meeting A's views show afterwards (none: nothing to check).
        std::function<void()> shows;
        // Done before the views' passes are counted.
        std::function<void()> prepare = {};
    };
    const std::string notice = "This owner's assistant history could not be loaded. Try again.";
    const Row rows[] = {
        {"a keystroke in the overlay's chat",
         [&] { onMain([&] { EXPECT_TRUE(AssistantChatCommands::writeQuestion(*model, chat, "Is the 8:15")); }); },
         {},
         {}},
        {"a streamed delta of the standalone chat",
         [&] {
             // Releasing the hold only lets the delta go. The wait that follows makes sure the
             // workspace has it before the second snapshot is taken; a snapshot taken too soon
             // would show every view asleep.
             chatNext->release();
             EXPECT_TRUE(streamed(chatRequest, "First and second"));
         },
         {},
         {}},
        {"a keystroke in meeting A's chat",
         [&] {
             onMain([&] { EXPECT_TRUE(AssistantChatCommands::writeQuestion(*model, ownerA, "And the timeline?")); });
         },
         {chatA},
         [&] { EXPECT_EQ(chats[0]->questionField()->toPlainText(), QStringLiteral("And the timeline?")); }},
        {"a streamed delta of meeting A",
         [&] {
             meetingNext->release();
             EXPECT_TRUE(streamed(meetingRequest, "First and second"));
         },
         {chatA, notesA},
         [&] {
             chats[0]->list()->settleLayout();
             const AssistantChatRow* row = chats[0]->list()->rowFor(meetingRequest);
             ASSERT_NE(row, nullptr);
             ASSERT_NE(row->record(), nullptr);
             EXPECT_EQ(row->record()->outputText, "First and second") << "meeting A's chat shows an old reply";
         },
         // Asked only now: a streamed reply is written to the store a while
         // after it shows, and each write is a change of meeting A's record
         // that rightly wakes its views, whichever row it lands in. Rows
         // before this one would see meeting A's views wake for it.
         [&] { meetingRequest = askHeld(ownerA, "Who owns the budget?", meetingNext, meetingLast); }},
        {"a notice of meeting A",
         [&] { onMain([&] { model->assistantWorkspace()->setOwnerNotice(ownerA, notice); }); },
         {chatA, notesA},
         [&] {
             EXPECT_EQ(chats[0]->statusLabel()->text().toStdString(), notice) << "meeting A's chat shows no notice";
             EXPECT_TRUE(visible("notesOwnerNotice")) << "meeting A's AI notes show no notice";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        if (row.prepare) row.prepare();
        // Whatever `prepare` set off must be finished before the first snapshot, or its passes
        // would be charged to the change itself.
        main.runUntilIdle();
        const std::array<std::uint64_t, viewCount> before = passes();
        row.make();
        // The change may only have queued the views' refreshes, so they are let run before the
        // second snapshot.
        main.runUntilIdle();
        const std::array<std::uint64_t, viewCount> after = passes();
        onMain([&] {
            for (int v = 0; v < viewCount; ++v) {
                // Any rise counts as one wake, however many passes it took: 12 to 13 and 12 to 15
                // are the same here.
                const bool woke = after[v] > before[v];
                // The check works both ways. In the row on meeting A's delta, wake holds chatA and
                // notesA: if chatA stays at 12 it is reported as having slept, and if chatB goes
                // from 12 to 13 it is reported as having woken.
                const bool shouldWake = std::find(row.wake.begin(), row.wake.end(), View(v)) != row.wake.end();
                EXPECT_EQ(woke, shouldWake) << viewNames[v] << (shouldWake ? " slept" : " woke");
            }
            // Called on the main thread already, so the `shows` lambdas touch widgets directly,
            // whereas `make` enters onMain itself because some rows also have to wait. An ASSERT
            // in `shows` ends that lambda only, and the next row still runs.
            if (row.shows) row.shows();
        });
    }

    // Both replies are still held before their completion. They are let go and awaited here so
    // that no request is left open when the fixture is taken down.
    chatLast->release();
    meetingLast->release();
    EXPECT_TRUE(runUntil([&] {
        return model->assistantWorkspace()->record(chatRequest)->state == AssistantRequestState::completed &&
               model->assistantWorkspace()->record(meetingRequest)->state == AssistantRequestState::completed;
    }));
}

// Checks the same separation by what is followed instead of by counted passes, so it also covers
// changes that the table does not make.
TEST_F(ViewsWakeForTheirOwnerTest, AMeetingsViewsFollowThatMeetingAndNotTheWholeWorkspace) {
    onMain([&] {
        const AssistantWorkspaceModel& workspace = *model->assistantWorkspace();
        const AssistantOwner ownerB = AssistantOwner::meeting(meetingB);
        // Meeting B's views are the ones asked: the signal of their own owner must be followed,
        // while those of meeting A, the standalone chat and the workspace as a whole must not.
        for (View view : {chatB, notesB}) {
            SCOPED_TRACE(viewNames[view]);
            EXPECT_TRUE(reads(view).follows(workspace.ownerWillChange().signalOf(ownerB)));
            EXPECT_FALSE(reads(view).follows(workspace.ownerWillChange().signalOf(AssistantOwner::meeting(meetingA))));
            EXPECT_FALSE(reads(view).follows(workspace.ownerWillChange().signalOf(chat)));
            EXPECT_FALSE(reads(view).follows(model->assistantWorkspace()->objectWillChange()));
            EXPECT_FALSE(reads(view).follows(model->assistantWorkspace()->drafts()->objectWillChange()))
                << "every keystroke in any draft";
        }
        // Drafts have a signal per owner besides the one for them all. The chat must follow the
        // former, or its question field would miss a draft written elsewhere; the notes are not
        // asked about it.
        EXPECT_TRUE(reads(chatB).follows(workspace.drafts()->ownerWillChange().signalOf(ownerB)))
            << "the chat shows its own question draft";
    });
}

} // namespace
} // namespace nimbra::gui::viewswaketest

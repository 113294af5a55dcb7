// Edits and exports of saved meetings across a real account switch: account
// A signs out through the model (its workspace drained and taken apart, the
// cloud epoch renewed) and account B signs in, over the real coordinator,
// meeting store and workspace server. The switch waits for every edit and
// export of A still running; none of them reaches B, and what ran for A is
// in A's documents.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "application/assistant/AssistantCoordinatorSnapshot.hpp"
#include "domain/AssistantFixtures.hpp"
#include "foundation/async/OneShot.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace recordsaccountswitch {

using namespace std::chrono_literals;
using testing::WorkspaceFault;

constexpr std::string_view discardedNotice = "The originating meeting is unavailable. Export was discarded.";

class AppModelRecordsAccountSwitchTest : public AppModelRecordsTest {
protected:
    // The records fixture's model, with an export panel that stays open until
    // the test answers it, and the real writer.
    void SetUp() override {
        AppModel::Environment e = environment(ModelOptions{});
        e.cloudAssistantProvider = background_;
        e.exportDestinationChooser = [this](std::string, std::string fileName,
                                            bool) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
            const OneShot<std::optional<std::filesystem::path>> answer;
            panels.push_back(Panel{std::move(fileName), answer});
            co_return co_await answer.wait();
        };
        e.exportFileWriter = atomicExportFileWriter();
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        coordinator_ = inspect().coordinator;
        ASSERT_TRUE(coordinator_);
        ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
        exports_ = folder_ / "exports";
        std::filesystem::create_directories(exports_);
    }

    std::shared_ptr<PreparedSessionMutation> prepare(SessionID id, PreparedSessionMutation::Change change) {
        return onMain([&] { return model->prepareSessionMutation(id, std::move(change)); });
    }

    // A's sign-out through the model; returns once the signed-out skeleton stands.
    void waitForSignOut() {
        ASSERT_TRUE(runUntil([&] {
            return !model->accountWorkspace()->state().isSignedIn() && !model->accountWorkspace()->isBusy();
        }, 30s)) << "the sign-out never ended";
    }
    void signInAsB() {
        account_->setToken(tokenB, accountB);
        onMain([&] { model->accountWorkspace()->signIn(); });
        ASSERT_TRUE(runUntil([&] {
            return model->storageReady() && !AppModelTestAccess::inspect(*model).cloudTransitionTaskRunning;
        }, 30s)) << "B's workspace never opened";
        ASSERT_EQ(inspect().cloudSubject, accountB);
    }

    // A's stored meeting document, as the server keeps it.
    std::optional<testing::StoredWorkspaceDocument> documentOfA(SessionID id) {
        return server().storedDocument(accountA, "sessions", id.rawValue.lowercaseString());
    }

    // A completed notes request of a meeting, as the assistant workspace lists it.
    AssistantRequestIdentity publishNotes() {
        AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
        context.title = "Board review";
        auto record = std::make_shared<AssistantRequestRecord>(context, assistanttest::modelConfiguration(),
                                                               std::nullopt, std::nullopt);
        record->state = AssistantRequestState::completed;
        record->generatedNotes = assistanttest::generatedNotes();
        AssistantCoordinatorSnapshot snapshot;
        snapshot.revision = 1'000'000;
        snapshot.records = {record};
        onMain([&] { model->assistantWorkspace()->receiveForTesting(snapshot); });
        return record->identity();
    }

    struct Panel {
        std::string fileName;
        OneShot<std::optional<std::filesystem::path>> answer;
    };
    std::vector<Panel> panels;
    std::filesystem::path exports_;
};

TEST_F(AppModelRecordsAccountSwitchTest, TheSwitchWaitsForEditsInFlightAndNoneOfThemReachesTheNextAccount) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const SessionID doomed = recordMeeting("Doomed", {"To be deleted."});
    const UUID epochOfA = inspect().cloudEpoch;
    rememberRepository();
    // Prepared and never executed before the switch begins.
    const auto stale = prepare(id, MeetingRenameIntent{id, "Never stored"}.change());
    const auto rename = prepare(id, MeetingRenameIntent{id, "Budget sync"}.change());
    const auto deletion = prepare(doomed, PreparedSessionMutation::Delete{});

    // The rename and the delete are on their way to the store (the server
    // holds their writes) when A signs out.
    server().scriptFaults({WorkspaceFault::delayed("put", 1500ms), WorkspaceFault::delayed("delete", 1500ms)});
    const auto renamed = MainThreadHarness::start([&] { return model->executeSessionMutation(rename); });
    const auto deleted = MainThreadHarness::start([&] { return model->executeSessionMutation(deletion); });
    onMain([&] { model->signOutAccount(); });
    ASSERT_FALSE(renamed->done);
    ASSERT_FALSE(deleted->done);
    // Both finish under A while the switch waits; the stale edit is all the
    // switch still waits for.
    ASSERT_TRUE(runUntil([&] {
        return renamed->done && deleted->done && model->cloudWorkspaceChanging() &&
               AppModelTestAccess::openAccountWork(*model).size() == 1;
    }, 30s)) << AccountMutationTracking::describe(onMain([&] { return AppModelTestAccess::openAccountWork(*model); }));
    EXPECT_TRUE(renamed->value.value_or(false));
    EXPECT_TRUE(deleted->value.value_or(false));
    EXPECT_EQ(inspect().cloudEpoch, epochOfA) << "the epoch moved while edits of A ran";
    // Run now, the stale edit is refused and writes nothing.
    const std::size_t exchanges = server().exchangeCount();
    EXPECT_FALSE(await([&] { return model->executeSessionMutation(stale); }));
    waitForSignOut();
    EXPECT_NE(inspect().cloudEpoch, epochOfA);

    // A's documents hold what ran for A, and only that.
    const auto kept = documentOfA(id);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->data.find("Budget sync"), std::string::npos);
    EXPECT_EQ(kept->data.find("Never stored"), std::string::npos);
    const auto gone = documentOfA(doomed);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->deleted);

    // B's workspace opens without any of it, and no edit of A runs there.
    signInAsB();
    onMain([&] {
        EXPECT_EQ(model->sessions().find(id), nullptr);
        EXPECT_EQ(model->sessions().find(doomed), nullptr);
        EXPECT_TRUE(model->sessionMutationIssues().empty());
        EXPECT_EQ(model->notice(), std::nullopt);
    });
    const std::size_t afterSwitch = server().exchangeCount();
    for (const auto& command : {stale, rename, deletion}) {
        EXPECT_FALSE(await([&] { return model->executeSessionMutation(command); }));
    }
    EXPECT_EQ(server().exchangeCount(), afterSwitch) << "an edit of A reached the workspace of B";
    EXPECT_GE(afterSwitch, exchanges);
    expectSettled();
}

TEST_F(AppModelRecordsAccountSwitchTest, AnExportWhosePanelIsOpenWhenTheAccountSwitchesWritesNothing) {
    const SessionID id = recordMeeting("Weekly sync", {"Status round."});
    const AssistantRequestIdentity notes = publishNotes();
    const UUID epochOfA = inspect().cloudEpoch;
    rememberRepository();
    const std::size_t editorsBefore = gate_->snapshot().editorPresence.size();
    onMain([&] {
        model->exportMeeting(id, true, true, true);
        model->exportGeneratedNotes(notes, true);
    });
    ASSERT_TRUE(runUntil([&] { return panels.size() == 2; })) << "the export panels never opened";
    // An edit left prepared holds the switch after the exports end, so that
    // what they say can be read before the signed-out skeleton replaces it.
    const auto holding = prepare(id, MeetingRenameIntent{id, "Held"}.change());
    onMain([&] { model->signOutAccount(); });
    ASSERT_TRUE(runUntil([&] { return model->cloudWorkspaceChanging(); }));

    // The user picks a file in each panel.
    panels[0].answer.resume(exports_ / panels[0].fileName);
    panels[1].answer.resume(exports_ / panels[1].fileName);
    ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::openAccountWork(*model).size() == 1; }));
    onMain([&] {
        EXPECT_EQ(model->notice(), std::optional<std::string>(discardedNotice));
        EXPECT_EQ(model->assistantNotice(), std::optional<std::string>(discardedNotice));
    });
    EXPECT_TRUE(std::filesystem::is_empty(exports_)) << "an export of A was written during the switch";
    EXPECT_EQ(gate_->snapshot().editorPresence.size(), editorsBefore) << "an export's panel editor stayed";

    EXPECT_FALSE(await([&] { return model->executeSessionMutation(holding); }));
    waitForSignOut();
    EXPECT_NE(inspect().cloudEpoch, epochOfA);
    signInAsB();
    EXPECT_TRUE(std::filesystem::is_empty(exports_));
    expectSettled();
}

} // namespace recordsaccountswitch
} // namespace nimbra::appmodeltest

// Meeting and AI-notes export through the model: a session coordinator over
// a scripted meeting store, the recording export chooser, and the real
// atomic writer into a temporary folder. Every case ends with the export's
// lease, editor and work id given back.

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "appcore/app/AppModelRecapFixture.hpp"
#include "application/assistant/AssistantCoordinatorSnapshot.hpp"
#include "application/notes/MeetingExporter.hpp"
#include "appcore/reply/AssistantNotesExport.hpp"
#include "application/session/SessionClock.hpp"
#include "domain/AssistantFixtures.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace meetingexport {

// Drives exports from the model's calls through to the bytes on disk, and compares those with what
// the exporters return for the same input. SetUp seeds one completed meeting, starts a signed-out
// model over a local coordinator and sets the chooser's answer; a test then varies that answer, or
// uses whilePanelOpen to change the model while the chooser is up. The export helpers start the
// work on the main executor and run until the model lists no open account work, so notices and
// files can be read straight afterwards. The title holds a colon and a slash to exercise the
// suggested file name.
MeetingSnapshot stored(SessionID id, std::string title) {
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone};
    capture.localeIdentifier = "en-US";
    capture.bufferDurationSeconds = 4;
    MeetingSnapshot snapshot;
    snapshot.session = SessionRecord(id, std::move(title), Date{1000.0}, capture, std::nullopt);
    snapshot.session.state = SessionState::completed;
    TranscriptSegment segment;
    segment.id = SegmentID::make();
    segment.sessionID = id;
    // Offsets are in microseconds: the segment runs from second 2 to second 4 of the meeting.
    segment.startOffsetMicroseconds = 2'000'000;
    segment.endOffsetMicroseconds = 4'000'000;
    segment.recognizedText = "We ship the *beta* on Friday.";
    snapshot.segments = std::vector<TranscriptSegment>{segment};
    return snapshot;
}

// A file that cannot be opened gives none, while an empty one gives an empty string, so a missing
// export and an empty export compare differently. Binary mode keeps the bytes exact.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class AppModelExportTest : public AppModelRecapTest {
protected:
    void SetUp() override {
        store_->seed(meeting_);
        // The coordinator shares the gate that expectReleased() inspects, so leases taken through
        // either the coordinator or the model show up there.
        coordinator_ =
            SessionCoordinator::make(executor(), store_, capture_, SessionClock(sharedClock()), gate_, std::nullopt);
        // The export writer in AppModelTest's environment completes without writing a file, so the
        // real one has to be chosen before the model is built.
        realWriter = true;
        buildRecap(std::nullopt,
                   {.signedIn = false, .configured = false, .accountService = false, .localCoordinator = coordinator_});
        startUp();
        exports_ = folder_ / "exports";
        std::filesystem::create_directories(exports_);
        chooserAnswer = exports_ / "chosen.md";
    }

    void TearDown() override {
        // The failed-write test takes the write permission off this folder. It is given back here,
        // before the fixture's destructor removes the whole tree.
        std::filesystem::permissions(exports_, std::filesystem::perms::owner_all);
    }

    void exportMeeting(bool markdown = true) {
        onMain([&] { model->exportMeeting(id_, true, true, markdown); });
        // The call above merely starts the export; an empty list of open work marks its end. A
        // failed ASSERT leaves this helper but not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }));
    }
    void exportNotes(const AssistantRequestIdentity& identity, bool markdown = false) {
        onMain([&] { model->exportGeneratedNotes(identity, markdown); });
        ASSERT_TRUE(runUntil([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }));
    }
    std::optional<std::string> notice() {
        return onMain([&] { return model->notice(); });
    }
    std::optional<std::string> assistantNotice() {
        return onMain([&] { return model->assistantNotice(); });
    }
    // No lease, editor or work id of an export is left.
    void expectReleased() {
        // The gate tracks leases and editors, the model tracks work ids. Both are checked because
        // an export that ends early could give back one and keep another.
        const ApplicationWorkGateSnapshot gate = gate_->snapshot();
        EXPECT_TRUE(gate.activeLeaseIDs.empty());
        EXPECT_TRUE(gate.editorPresence.empty());
        EXPECT_TRUE(onMain([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }));
    }

    // A notes request of a meeting, as the assistant workspace lists it.
    AssistantRequestIdentity publish(AssistantRequestState state, bool withNotes,
                                     std::optional<std::string> title = std::string("Board: Q3/Q4")) {
        AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
        context.title = std::move(title);
        auto record = std::make_shared<AssistantRequestRecord>(context, assistanttest::modelConfiguration(),
                                                               std::nullopt, std::nullopt);
        record->state = state;
        if (withNotes) record->generatedNotes = assistanttest::generatedNotes();
        AssistantCoordinatorSnapshot snapshot;
        // The first call gives 1'000'001, the next 1'000'002, so every published snapshot has a
        // higher revision than the one before. It lists just the new record, not those published
        // earlier.
        snapshot.revision = 1'000'000 + ++published_;
        snapshot.records = {record};
        onMain([&] { model->assistantWorkspace()->receiveForTesting(snapshot); });
        return record->identity();
    }

    // Must stay declared before meeting_, whose initializer reads it. One table row replaces it
    // later, while meeting_ keeps the first id.
    SessionID id_ = SessionID::make();
    MeetingSnapshot meeting_ = stored(id_, "Board: Q3/Q4");
    std::shared_ptr<testing::FakeMeetingStore> store_ = std::make_shared<testing::FakeMeetingStore>();
    std::shared_ptr<SessionCoordinator> coordinator_;
    std::filesystem::path exports_;
    std::uint64_t published_ = 0;
};

TEST_F(AppModelExportTest, AMeetingIsWrittenWhereTheUserChose) {
    exportMeeting(true);
    ASSERT_EQ(chooserCalls.size(), 1u);
    EXPECT_EQ(chooserCalls[0].title, "Export meeting");
    // The colon and the slash of "Board: Q3/Q4" each become a hyphen. The name is a suggestion to
    // the chooser; the file goes to the chooser's answer, chosen.md.
    EXPECT_EQ(chooserCalls[0].fileName, "Board- Q3-Q4.md");
    EXPECT_TRUE(chooserCalls[0].markdown);
    EXPECT_EQ(readFile(exports_ / "chosen.md"),
              MeetingExporter::exportMeeting(meeting_, MeetingExportFormat::markdown, true, true));
    EXPECT_EQ(notice(), std::nullopt);
    expectReleased();

    // Plain text replaces the file whole.
    exportMeeting(false);
    // The suggested extension follows the format, but the answer is still chosen.md, so plain text
    // lands under that name.
    EXPECT_EQ(chooserCalls.back().fileName, "Board- Q3-Q4.txt");
    EXPECT_EQ(readFile(exports_ / "chosen.md"),
              MeetingExporter::exportMeeting(meeting_, MeetingExportFormat::plainText, true, true));
}

TEST_F(AppModelExportTest, AReservedUpdateRefusesTheExport) {
    const UpdateReservation reservation = gate_->reserveUpdate(UpdateOperationID::make());
    // Called directly and not through the waiting helper: the notice must be there as soon as the
    // call returns, before a chooser opens.
    onMain([&] { model->exportMeeting(id_, true, true, true); });
    EXPECT_EQ(notice(), "Export cannot start while an update is preparing.");
    const auto identity = publish(AssistantRequestState::completed, true);
    onMain([&] { model->exportGeneratedNotes(identity, true); });
    EXPECT_EQ(assistantNotice(), "Export cannot start while an update is preparing.");
    EXPECT_TRUE(chooserCalls.empty());
    gate_->cancelBeforeNativeHandoff(reservation);
    expectReleased();
}

TEST_F(AppModelExportTest, WhatEndsAnExportWithoutAFile) {
    struct Row {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> notice;
        std::size_t panels;
    };
    // The panel count shows how far an export got: the meeting is loaded before the chooser opens,
    // so both store failures expect 0. A cancelled panel is the user's choice and leaves no
    // notice. The last row replaces id_ and nothing restores it, so a row added after it would ask
    // for a meeting the store does not have.
    const std::vector<Row> rows = {
        {"the panel is cancelled", [&] { chooserAnswer.reset(); }, std::nullopt, 1},
        {"the meeting is deleted while the panel is open",
         [&] { whilePanelOpen = [&] { AppModelTestAccess::setDeleting(*model, {id_}); }; },
         "The originating meeting is unavailable. Export was discarded.", 1},
        {"the account starts changing while the panel is open",
         [&] { whilePanelOpen = [&] { model->setCloudWorkspaceChanging(true); }; },
         "The originating meeting is unavailable. Export was discarded.", 1},
        {"the meeting cannot be loaded",
         [&] {
             // The exception's own text is expected at the end of the notice, after the fixed
             // first sentence.
             store_->script(testing::FakeStoreCall::load,
                            testing::FakeCall::fail(std::runtime_error("The meeting store is offline.")));
         },
         "Export could not be completed. The meeting store is offline.", 0},
        {"the meeting is gone from the store",
         [&] { id_ = SessionID::make(); },
         "This meeting is no longer available for export.", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chooserCalls.clear();
        chooserAnswer = exports_ / "chosen.md";
        whilePanelOpen = nullptr;
        // Deletion marks and the account change outlive the row that set them, and would make the
        // following rows fail for the wrong reason.
        onMain([&] {
            model->setNotice(std::nullopt);
            AppModelTestAccess::setDeleting(*model, {});
            model->setCloudWorkspaceChanging(false);
        });
        row.arrange();
        exportMeeting();
        EXPECT_EQ(notice(), row.notice);
        EXPECT_EQ(chooserCalls.size(), row.panels);
        EXPECT_FALSE(std::filesystem::exists(exports_ / "chosen.md"));
        expectReleased();
    }
    onMain([&] {
        AppModelTestAccess::setDeleting(*model, {});
        model->setCloudWorkspaceChanging(false);
    });
}

TEST_F(AppModelExportTest, AFailedWriteIsReportedAndLeavesNoFile) {
    // Root writes into a read-only folder anyway; /proc refuses every new file.
    const bool root = ::geteuid() == 0;
    std::filesystem::path folder = exports_;
    if (root) {
        std::cout << "running as root: a folder no new file can enter (/proc) stands in for a read-only one\n";
        folder = "/proc";
    } else {
        // Read and execute let the folder be listed and entered, but without write permission no
        // file can be created in it.
        std::filesystem::permissions(exports_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    chooserAnswer = folder / "Board- Q3-Q4.md";
    exportMeeting();
    const std::optional<std::string> shown = notice();
    ASSERT_TRUE(shown);
    // The writer's own reason follows the sentence, naming where it failed.
    EXPECT_EQ(shown->rfind("Export could not be completed. ", 0), 0u) << *shown;
    // Matches the opening quote and the folder only, so the check does not depend on which file
    // name the writer reports inside it.
    EXPECT_NE(shown->find("“" + folder.string()), std::string::npos) << *shown;
    EXPECT_FALSE(std::filesystem::exists(folder / "Board- Q3-Q4.md"));
    expectReleased();

    const auto identity = publish(AssistantRequestState::completed, true);
    exportNotes(identity);
    // The notes export reports a fixed sentence without the writer's reason, unlike the meeting
    // export above.
    EXPECT_EQ(assistantNotice(), "AI notes export could not be completed.");
    expectReleased();
}

TEST_F(AppModelExportTest, OnlyTheNotesOfACompletedRequestAreExported) {
    // Published without a title, so the suggested name falls back to "Meeting - AI notes.txt".
    const auto completed = publish(AssistantRequestState::completed, true, std::nullopt);
    chooserAnswer = exports_ / "notes.txt";
    exportNotes(completed, false);
    ASSERT_EQ(chooserCalls.size(), 1u);
    EXPECT_EQ(chooserCalls[0].title, "Export AI notes with frozen evidence");
    EXPECT_EQ(chooserCalls[0].fileName, "Meeting - AI notes.txt");
    // Copies the record on the main executor, so the expected text is made from the very request
    // that was exported.
    const AssistantRequestRecord record = onMain([&] { return *model->assistantWorkspace()->record(completed); });
    EXPECT_EQ(readFile(exports_ / "notes.txt"), assistantNotesExport(record, false));
    EXPECT_EQ(assistantNotice(), std::nullopt);
    expectReleased();

    // Streaming, or completed without notes: nothing, not even a panel.
    for (const auto& [state, notes] : {std::pair{AssistantRequestState::streaming, true},
                                       std::pair{AssistantRequestState::completed, false}}) {
        const auto identity = publish(state, notes);
        exportNotes(identity, true);
        // Still the one call from the export above; a panel opened for either of these requests
        // would make it 2.
        EXPECT_EQ(chooserCalls.size(), 1u);
        EXPECT_EQ(assistantNotice(), std::nullopt);
        expectReleased();
    }

    // The meeting starts changing accounts while the panel is open.
    const auto again = publish(AssistantRequestState::completed, true);
    // The first export left this file behind, and the check that a discarded export writes nothing
    // would otherwise find it.
    std::filesystem::remove(exports_ / "notes.txt");
    whilePanelOpen = [&] { model->setCloudWorkspaceChanging(true); };
    exportNotes(again, true);
    EXPECT_EQ(assistantNotice(), "The originating meeting is unavailable. Export was discarded.");
    EXPECT_FALSE(std::filesystem::exists(exports_ / "notes.txt"));
    onMain([&] { model->setCloudWorkspaceChanging(false); });
    expectReleased();
}

} // namespace meetingexport
} // namespace nimbra::appmodeltest

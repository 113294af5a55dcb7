#pragma once

// A signed-in model with one stopped meeting recorded through the real
// capture path, and notes for it generated through the real assistant
// workspace and coordinator, the scripted provider answering with notes
// that cite the meeting's first transcript line.
//
//     const AssistantRequestIdentity notes = generateNotes();
//     auto* area = makeArea();

#include <memory>
#include <string>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "appcore/assistant/AssistantNotesCommands.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "foundation/json/Json.hpp"
#include "gui/assistant/GeneratedNotesView.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::gui::generatednotestest {

using namespace std::chrono_literals;

class GeneratedNotesTest : public appmodeltest::AppModelRecordsTest {
protected:
    void SetUp() override {
        AppModelRecordsTest::SetUp();
        meetingID = recordMeeting("Weekly sync", {"We agreed on the budget.", "Dana tells support."});
    }

    void TearDown() override {
        onMain([&] { area.reset(); });
        AppModelRecordsTest::TearDown();
    }

    AssistantOwner owner() const { return AssistantOwner::meeting(meetingID); }

    MeetingPresentation meeting() {
        return onMain([&] { return *model->sessions().find(meetingID); });
    }

    GeneratedNotesView* makeArea() {
        const MeetingPresentation shown = meeting();
        onMain([&] {
            area = std::make_unique<GeneratedNotesView>(model->areas(), shown, nullptr, TitleDateFormat::fixed("en_US", "UTC"));
            area->resize(720, 900);
            area->show();
        });
        return area.get();
    }

    // The notes reply the provider streams: a summary and a topic citing
    // the meeting's first line, and a decision with `decision` as its text.
    std::string notesReply(const std::string& summary = "Budget agreed.") {
        const SegmentID first =
            onMain([&] { return AppModelTestAccess::snapshots(*model).at(meetingID).segments.front().id; });
        const AssistantEvidenceReference cited{AssistantEvidenceKind::transcript, first.rawValue, std::nullopt};
        GeneratedMeetingNotes notes;
        notes.summary = GroundedNoteItem{summary, {cited}};
        notes.topics = {GroundedNoteItem{"Budget", {cited}}};
        return json::write(notes.toJSON());
    }

    // The notes requests of the meeting, newest first.
    std::vector<AssistantWorkspaceModel::RecordPointer> generations() {
        return onMain([&] {
            std::vector<AssistantWorkspaceModel::RecordPointer> found;
            for (const auto& record : model->assistantWorkspace()->history(owner())) {
                if (record->context().action == AssistantAction::generateNotes) found.push_back(record);
            }
            return found;
        });
    }

    // Generates notes through the area's command and waits for them.
    AssistantRequestIdentity generateNotes(const std::string& summary = "Budget agreed.") {
        provider_->scriptStream(testing::StreamScript().started().delta(notesReply(summary)).completed());
        const std::size_t before = generations().size();
        EXPECT_TRUE(onMain([&] { return AssistantNotesCommands::generateNotes(*model, *model, *model, meetingID); }));
        EXPECT_TRUE(runUntil([&] {
            const auto records = model->assistantWorkspace()->history(owner());
            std::size_t count = 0;
            for (const auto& r : records) count += r->context().action == AssistantAction::generateNotes ? 1 : 0;
            return count > before && records.front()->state == AssistantRequestState::completed &&
                   model->assistantWorkspace()->pendingRequest(owner(), std::nullopt) == std::nullopt;
        }, 30s)) << "the notes never completed";
        return generations().front()->identity();
    }

    template <class W = QWidget>
    W* find(const QWidget* in, const char* name) {
        return in->findChild<W*>(QLatin1String(name));
    }
    // The visible widgets named `name` under `in`.
    template <class W = QWidget>
    std::vector<W*> shown(const QWidget* in, const char* name) {
        std::vector<W*> found;
        for (W* widget : in->findChildren<W*>(QLatin1String(name))) {
            if (widget->isVisibleTo(area.get())) found.push_back(widget);
        }
        return found;
    }
    bool visible(const char* name) {
        const QWidget* widget = find(area.get(), name);
        return widget && widget->isVisibleTo(area.get());
    }
    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        onMain([&] { button->click(); });
    }

    SessionID meetingID;
    std::unique_ptr<GeneratedNotesView> area;
};

} // namespace nimbra::gui::generatednotestest

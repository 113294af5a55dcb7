// The evidence sheet over the real application model: opened from an item
// of the notes, it shows the cited excerpt; once the request's owner goes
// it shows "Context unavailable" and keeps its Close. Stored text is shown
// literally.

#include <gtest/gtest.h>

#include <algorithm>

#include <QtCore/QPointer>
#include <QtTest/QTest>

#include "domain/AssistantFixtures.hpp"
#include "gui/assistant/AssistantEvidenceSheet.hpp"
#include "gui/assistant/AssistantNotesWidgets.hpp"
#include "gui/assistant/GeneratedNotesTestFixture.hpp"
#include "gui/assistant/GroundedNotesContent.hpp"
#include "gui/look/EmptyState.hpp"

namespace nimbra::gui::evidencesheettest {
namespace {

using generatednotestest::GeneratedNotesTest;

// Checks the evidence sheet in two ways. The first test takes the user's path, from generated
// notes through the area's evidence button to the sheet, then begins deleting the meeting
// underneath it. The second hands the workspace a ready-made snapshot and builds the sheet itself,
// so the stored text can hold characters that generated notes would not. Both read the result
// through labelTexts, and they go to the workspace through onMain.
class EvidenceSheetTest : public GeneratedNotesTest {};

// Visibility is judged relative to the given widget, so labels count even when that widget was
// never shown itself, as with the notes content in the second test.
std::vector<std::string> labelTexts(const QWidget* in) {
    std::vector<std::string> texts;
    for (const QLabel* label : in->findChildren<QLabel*>()) {
        if (label->isVisibleTo(in)) texts.push_back(label->text().toStdString());
    }
    return texts;
}

// Compares whole label texts: a line that is only part of a longer label is not found.
bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(EvidenceSheetTest, AnItemsEvidenceShowsUntilItsOwnerGoes) {
    const AssistantRequestIdentity notes = generateNotes();
    GeneratedNotesView* view = makeArea();
    const auto content = shown<GroundedNotesContent>(view, "groundedNotes");
    ASSERT_EQ(content.size(), 1u);
    // The generated summary and topic both cite the meeting's first line alone, so whichever
    // button comes first leads to the same single excerpt.
    click(shown<QPushButton>(view, "evidenceButton").front());
    // Closing may delete the sheet, so it is held by a QPointer, which then turns null instead of
    // dangling.
    QPointer<AssistantEvidenceSheet> sheet = content[0]->openSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    const std::vector<std::string> texts = labelTexts(sheet);
    EXPECT_TRUE(has(texts, "Source evidence"));
    EXPECT_TRUE(has(texts, "Weekly sync"));
    EXPECT_TRUE(has(texts, "We agreed on the budget.")) << "the cited line";
    EXPECT_FALSE(has(texts, "Dana tells support.")) << "a line the item does not cite";
    EXPECT_EQ(sheet->findChildren<QWidget*>(QStringLiteral("evidenceExcerpt")).size(), 1u);

    // The meeting is being deleted: the request is gone from the sheet.
    await([&] { return model->assistantWorkspace()->beginDeletion(owner()); });
    // The sheet follows the workspace in its own time, so this polls. The empty state may not
    // exist yet, hence the null check before its visibility is read.
    ASSERT_TRUE(runUntil([&] {
        const auto* empty = sheet->findChild<EmptyState*>(QStringLiteral("evidenceUnavailable"));
        return empty && empty->isVisibleTo(sheet);
    })) << "record still held: " << onMain([&] { return model->assistantWorkspace()->record(notes) != nullptr; });
    const auto* empty = sheet->findChild<EmptyState*>(QStringLiteral("evidenceUnavailable"));
    EXPECT_EQ(empty->title().toStdString(), "Context unavailable");
    EXPECT_EQ(empty->detail().toStdString(), "The request or its originating owner is no longer available.");
    QPushButton* close = sheet->findChild<QPushButton*>(QStringLiteral("evidenceClose"));
    ASSERT_NE(close, nullptr);
    click(close);
    // Lets work queued by the click finish before looking. A deleted sheet and a hidden one both
    // count as closed.
    main.runUntilIdle();
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
    // Ends the deletion begun above, so the workspace is not left in the middle of it when the
    // fixture is torn down.
    await([&] { return model->assistantWorkspace()->endDeletion(owner(), false); });
}

TEST_F(EvidenceSheetTest, StoredTextWithMarkupAndAmpersandsIsShownLiterally) {
    // Holds both things Qt may interpret: "&" marks a mnemonic in button titles, and the tags
    // would make a label with automatic format detection render rich text.
    const std::string stored = "R&D <b>x</b>";
    // A notes request of the meeting with that title and that notes text.
    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    // Moves the ready-made snapshot to the meeting the fixture recorded, so the request belongs to
    // an owner the model knows.
    std::get<AssistantMeetingContext>(context.scope.value).sessionID = meetingID;
    context.action = AssistantAction::generateNotes;
    context.mode = std::nullopt;
    context.title = stored;
    auto record = std::make_shared<AssistantRequestRecord>(context, assistanttest::modelConfiguration(), std::nullopt,
                                                           std::nullopt);
    record->state = AssistantRequestState::completed;
    record->generatedNotes = assistanttest::generatedNotes();
    record->generatedNotes->summary.text = stored;
    AssistantCoordinatorSnapshot snapshot;
    snapshot.revision = 1'000'000;
    snapshot.records = {record};
    onMain([&] { model->assistantWorkspace()->receiveForTesting(snapshot); });

    std::unique_ptr<AssistantEvidenceSheet> sheet;
    onMain([&] {
        sheet = std::make_unique<AssistantEvidenceSheet>(model, record->identity(), record->generatedNotes->summary.evidence,
                                                         nullptr);
        sheet->show();
    });
    const QLabel* headline = sheet->findChild<QLabel*>(QStringLiteral("evidenceHeadline"));
    ASSERT_NE(headline, nullptr);
    EXPECT_EQ(headline->textFormat(), Qt::PlainText);
    EXPECT_EQ(headline->text().toStdString(), stored);

    // In the notes themselves too, and as a button title the "&" stays.
    GroundedNotesContent notes(model, *record, *record->generatedNotes);
    const auto texts = labelTexts(&notes);
    EXPECT_TRUE(has(texts, stored));
    // The check above already requires a label with this text, so the loop cannot pass merely by
    // matching nothing.
    for (const QLabel* label : notes.findChildren<QLabel*>()) {
        if (label->text().toStdString() == stored) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    // Qt draws "&&" in a button title as one "&", so "R&D" has to become "R&&D". The tags stay as
    // they are, because button titles are plain text.
    EXPECT_EQ(AssistantNotesWidgets::literalTitle(stored).toStdString(), "R&&D <b>x</b>");
    // Destroys the sheet on the main executor, where it was built, instead of leaving it to the
    // end of the scope.
    onMain([&] { sheet.reset(); });
}

} // namespace
} // namespace nimbra::gui::evidencesheettest

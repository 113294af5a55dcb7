/*
 * Pins the fixed vocabularies of the work gate: the strings its enum cases are written as, the
 * parsing back from them, and the rules that sort those cases. One helper walks a whole case list
 * and shows that strings and cases pair off one to one; the literal lists then fix spelling and
 * order, which a round trip cannot see. The remaining tests cover which activities hold up an
 * update reservation, which stage a settlement leads to, and that identifier types do not convert
 * into one another.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "domain/SoftwareUpdate.hpp"
#include "domain/WorkGate.hpp"

namespace nimbra {
namespace {

// Every raw value reads back as its own case and as nothing else.
template <class E, std::size_t N, class FromRaw>
void expectRoundTrip(const std::array<E, N>& cases, FromRaw fromRaw) {
    for (E e : cases) {
        std::string raw(rawValue(e));
        // A failed ASSERT returns from this helper only, so the rest of this list is dropped while
        // the calling test goes on to its next list.
        ASSERT_EQ(fromRaw(raw), e) << raw;
        // For 11 cases this makes 110 comparisons. The test for inequality also passes over a case
        // listed twice, so a repeated entry shows up in the size and spelling checks instead.
        for (E other : cases) {
            if (other != e) {
                EXPECT_NE(rawValue(other), raw);
            }
        }
    }
}

TEST(WorkGateVocabulary, RawValuesRoundTripAndAreDistinct) {
    expectRoundTrip(allApplicationActivities, applicationActivityFromRaw);
    expectRoundTrip(allApplicationEditorPurposes, applicationEditorPurposeFromRaw);
    expectRoundTrip(allAcceptedWriteStates, acceptedWriteStateFromRaw);
    expectRoundTrip(allUpdateReservationStages, updateReservationStageFromRaw);
    // The round trip covers just what the lists contain, so a case dropped from a list would go
    // unnoticed without these counts.
    EXPECT_EQ(allApplicationActivities.size(), 11u);
    EXPECT_EQ(allApplicationEditorPurposes.size(), 11u);
    EXPECT_EQ(allUpdateReservationStages.size(), 7u);
}

// The raw strings are shown in the gate's snapshot and its logs; a round trip
// alone would not notice a misspelt one, so each is listed here in declared
// order.
TEST(WorkGateVocabulary, RawValuesAreSpelledInDeclaredOrder) {
    // The parameter is generic because each list is an array of a different enum type and length.
    const auto spelled = [](const auto& cases) {
        std::vector<std::string> raws;
        for (auto e : cases) raws.emplace_back(rawValue(e));
        return raws;
    };
    EXPECT_EQ(spelled(allApplicationActivities),
              (std::vector<std::string>{"captureAuthority", "capturePreparation", "nativeCaptureTeardown", "assistant",
                                        "storageMutation", "contextRead", "screenContext", "modeImport",
                                        "credentialAccess", "export", "settings"}));
    EXPECT_EQ(spelled(allApplicationEditorPurposes),
              (std::vector<std::string>{"meetingTitle", "meetingNotes", "transcriptCorrection", "generatedNotes",
                                        "conversationTitle", "mode", "shortcuts", "assistantDraft", "credentialDraft",
                                        "picker", "preferences"}));
    EXPECT_EQ(spelled(allAcceptedWriteStates),
              (std::vector<std::string>{"pending", "notAcknowledged", "outcomeUnknown"}));
    EXPECT_EQ(spelled(allUpdateReservationStages),
              (std::vector<std::string>{"reserved", "authorized", "handedOff", "staged", "installing", "outcomeUnknown",
                                        "replacementCompleted"}));
}

TEST(WorkGateVocabulary, RawStringsAreExact) {
    struct Row {
        const char* raw;
        std::optional<ApplicationActivity> expected;
    };
    // Lookup is by exact match: no case folding and no trimming. The string for exportFile is
    // "export", so the enumerator's own name is refused.
    const Row rows[] = {
        {"captureAuthority", ApplicationActivity::captureAuthority},
        {"export", ApplicationActivity::exportFile},
        {"settings", ApplicationActivity::settings},
        {"CaptureAuthority", std::nullopt},
        {"captureauthority", std::nullopt},
        {" captureAuthority", std::nullopt},
        {"captureAuthority ", std::nullopt},
        {"exportFile", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(applicationActivityFromRaw(row.raw), row.expected) << '"' << row.raw << '"';

    // The other three parsers get one accepted string each and one near miss: a wrong capital, a
    // trailing newline, a lost inner capital.
    EXPECT_EQ(applicationEditorPurposeFromRaw("credentialDraft"), ApplicationEditorPurpose::credentialDraft);
    EXPECT_EQ(applicationEditorPurposeFromRaw("Picker"), std::nullopt);
    EXPECT_EQ(acceptedWriteStateFromRaw("outcomeUnknown"), AcceptedWriteState::outcomeUnknown);
    EXPECT_EQ(acceptedWriteStateFromRaw("pending\n"), std::nullopt);
    EXPECT_EQ(updateReservationStageFromRaw("handedOff"), UpdateReservationStage::handedOff);
    EXPECT_EQ(updateReservationStageFromRaw("handedoff"), std::nullopt);
}

TEST(WorkGateVocabulary, OnlyCaptureWorkBlocksAnUpdateReservation) {
    int blocking = 0;
    for (ApplicationActivity activity : allApplicationActivities) {
        const bool expected = activity == ApplicationActivity::captureAuthority ||
                              activity == ApplicationActivity::capturePreparation ||
                              activity == ApplicationActivity::nativeCaptureTeardown;
        EXPECT_EQ(blocksUpdateReservation(activity), expected) << rawValue(activity);
        // Counted separately because the loop sees only listed activities: if a capture activity
        // fell out of the list, no comparison would fail, but the count would be 2.
        blocking += blocksUpdateReservation(activity) ? 1 : 0;
    }
    EXPECT_EQ(blocking, 3);
}

TEST(WorkGateVocabulary, SettlementsLeadToTheirNamesakeStage) {
    struct Row {
        NativeUpdateSettlement settlement;
        // Empty for a settlement that has no stage of the same name, as with the two unstaged
        // ones.
        std::optional<UpdateReservationStage> stage;
    };
    const Row rows[] = {
        {NativeUpdateSettlement::cancelledUnstaged, std::nullopt},
        {NativeUpdateSettlement::failedUnstaged, std::nullopt},
        {NativeUpdateSettlement::staged, UpdateReservationStage::staged},
        {NativeUpdateSettlement::installing, UpdateReservationStage::installing},
        {NativeUpdateSettlement::outcomeUnknown, UpdateReservationStage::outcomeUnknown},
        {NativeUpdateSettlement::replacementCompleted, UpdateReservationStage::replacementCompleted},
    };
    // A settlement added to the enum's list without a row here stops the test before the table is
    // trusted to be complete.
    ASSERT_EQ(std::size(rows), allNativeUpdateSettlements.size());
    for (const Row& row : rows) EXPECT_EQ(stageNamesake(row.settlement), row.stage);
}

TEST(WorkGateVocabulary, IdentifierKindsAreDistinctTypes) {
    const UUID raw = UUID::random();
    const ApplicationWorkID work{raw};
    const AcceptedWriteID write{raw};
    // These are settled at compile time, so a break stops the build. The conversion checks concern
    // implicit conversion; building an identifier explicitly from a UUID, as above, stays
    // possible.
    static_assert(!std::is_same_v<decltype(work), decltype(write)>);
    static_assert(!std::is_convertible_v<ApplicationWorkID, AcceptedWriteID>);
    static_assert(!std::is_convertible_v<UpdateOperationID, UpdateCandidateID>);
    static_assert(!std::is_convertible_v<ApplicationCommandID, ApplicationEditorID>);
    // Same UUID, same hash: the kind only exists at compile time.
    EXPECT_EQ(std::hash<ApplicationWorkID>{}(work), std::hash<AcceptedWriteID>{}(write));
    EXPECT_EQ(work.rawValue, write.rawValue);
}

} // namespace
} // namespace nimbra

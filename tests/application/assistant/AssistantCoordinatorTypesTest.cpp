/*
 * Pins the wording and the value semantics of the assistant's error, failure, report and status
 * types without running any assistance operation. Texts are compared through description(), what()
 * and userText(), so a changed sentence fails here. Equality is checked alongside: by code or
 * case, and by owner kind where one is carried. Some loops and size checks use the types' own case
 * lists, which ties those lists to the tables written here. Each test builds its own values and
 * shares no state with the others.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "application/assistant/AssistantPorts.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/workgate/AssistantCoordinatorError.hpp"

namespace nimbra::assistantcoordinatortypestest {
namespace {

TEST(AssistantCoordinatorError, EveryCaseHasItsText) {
    using C = AssistantCoordinatorError::Code;
    // The rows stand in declaration order, because the loop compares row i with allCodes[i]. A new
    // code needs its row at the same position.
    const std::pair<C, const char*> rows[] = {
        {C::busy, "Another assistance operation is active. Wait or cancel it, then try again."},
        {C::notInitialized, "AI history is not ready. Please try again shortly."},
        {C::sessionUnavailable, "This assistant history is unavailable."},
        {C::requestUnavailable, "This request cannot be retried or edited."},
        {C::invalidInput, "The assistance request exceeds a limit or has inconsistent context."},
        {C::editLimit, "This generated result has reached its edit limit. Export the notes or generate a new result."},
    };
    // Stops the test on a mismatch, since the loop indexes allCodes by the number of rows and
    // would read past its end if that list were shorter.
    ASSERT_EQ(std::size(rows), AssistantCoordinatorError::allCodes.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& [code, text] = rows[i];
        EXPECT_EQ(AssistantCoordinatorError::allCodes[i], code) << "declaration order";
        EXPECT_EQ(AssistantCoordinatorError(code).description(), text);
        // what() gives a C string, so the characters are compared; a plain equality check would
        // compare pointers.
        EXPECT_STREQ(AssistantCoordinatorError(code).what(), text);
    }
    // The named factory and the constructor must give equal errors, since equality goes by code
    // and not by how the value was made.
    EXPECT_EQ(AssistantCoordinatorError::busy(), AssistantCoordinatorError(C::busy));
    EXPECT_NE(AssistantCoordinatorError::busy(), AssistantCoordinatorError::editLimit());
}

TEST(AssistantProviderFailure, OneTextPerCode) {
    // This table pins the exact wording. Its size is not compared with the case list, so a new
    // code without a row here gets just the general checks of the second loop.
    const std::pair<AssistantFailureCode, const char*> fixed[] = {
        {AssistantFailureCode::notConfigured, "Configure an AI provider before requesting assistance."},
        {AssistantFailureCode::credentialUnavailable,
         "The AI credential is unavailable. Check keyring access and provider settings."},
        {AssistantFailureCode::authentication, "The AI provider rejected authentication. Check the saved credential."},
        {AssistantFailureCode::rateLimited, "AI requests are temporarily limited. Please try again shortly."},
        {AssistantFailureCode::network, "The AI connection failed. Check your connection and try again."},
        {AssistantFailureCode::timeout, "The AI request exceeded its time limit."},
        {AssistantFailureCode::incompleteStream, "The response ended without a successful completion."},
        {AssistantFailureCode::refused, "The AI provider declined this request."},
        {AssistantFailureCode::invalidResponse, "The AI response could not be validated."},
        {AssistantFailureCode::outputLimit, "The AI response exceeded its output limit."},
        {AssistantFailureCode::invalidContext, "The selected AI context is invalid or unavailable."},
        {AssistantFailureCode::storage, "The AI result could not be saved."},
        {AssistantFailureCode::cancelled,
         "The AI request was cancelled locally. Uploaded content cannot be recalled."},
    };
    for (const auto& [code, text] : fixed) {
        EXPECT_EQ(AssistantProviderFailure(code).description(), text) << rawValue(code);
    }
    // Every code has a sentence of its own kind: not empty, ending in a full stop.
    for (AssistantFailureCode code : allAssistantFailureCodeCases) {
        const std::string text = AssistantProviderFailure(code).description();
        EXPECT_FALSE(text.empty()) << rawValue(code);
        EXPECT_EQ(text.back(), '.') << rawValue(code);
        // The texts speak of the keyring, as the one for credentialUnavailable does, so the Apple
        // term must not slip in.
        EXPECT_EQ(text.find("Keychain"), std::string::npos) << rawValue(code);
        // userText() and description() must agree, so that a code reads the same whichever of the
        // two is shown.
        EXPECT_EQ(userText(code), text);
    }
    EXPECT_EQ(AssistantProviderFailure(AssistantFailureCode::timeout),
              AssistantProviderFailure(AssistantFailureCode::timeout));
    EXPECT_NE(AssistantProviderFailure(AssistantFailureCode::timeout),
              AssistantProviderFailure(AssistantFailureCode::network));
}

TEST(AssistantRepositoryError, EqualByCaseAndOwnerKind) {
    using E = AssistantRepositoryError;
    EXPECT_EQ(E::backendUnavailable(AssistantOwnerKind::meeting), E::backendUnavailable(AssistantOwnerKind::meeting));
    EXPECT_NE(E::backendUnavailable(AssistantOwnerKind::meeting),
              E::backendUnavailable(AssistantOwnerKind::conversation));
    EXPECT_EQ(E::backendUnavailable(AssistantOwnerKind::conversation).kind(), AssistantOwnerKind::conversation);
    // Only an error about a certain owner kind carries one; here the kind is absent rather than
    // some default value.
    EXPECT_EQ(E::invalidRecord().kind(), std::nullopt);
    const E all[] = {E::backendUnavailable(AssistantOwnerKind::meeting), E::parentMissing(), E::requestMissing(),
                     E::duplicateRequest(), E::revisionConflict(), E::invalidRecord()};
    std::set<std::string> descriptions;
    for (std::size_t i = 0; i < std::size(all); ++i) {
        // Compares each pair in both directions, 6 by 6 or 36 checks, and expects equality on the
        // diagonal alone. An equality that ignored the case would fail here.
        for (std::size_t j = 0; j < std::size(all); ++j) EXPECT_EQ(all[i] == all[j], i == j) << i << "," << j;
        descriptions.insert(all[i].description());
    }
    // A set drops duplicates, so two cases sharing one text would leave 5 entries instead of 6.
    EXPECT_EQ(descriptions.size(), std::size(all)) << "each case reads differently in logs";
}

TEST(AssistantMeetingContextPending, Text) {
    EXPECT_EQ(AssistantMeetingContextPending().description(),
              "The meeting is still saving. Please try Assist again shortly.");
}

TEST(AssistantRepositoryRecoveryReport, TotalsAndEquality) {
    AssistantRepositoryRecoveryReport empty;
    EXPECT_EQ(empty.recoveredCount(), 0);

    AssistantRepositoryRecoveryReport report{
        {{AssistantOwnerKind::meeting, 3}, {AssistantOwnerKind::conversation, 4}}, {}};
    EXPECT_EQ(report.recoveredCount(), 7);

    AssistantRepositoryRecoveryReport unavailable = report;
    unavailable.unavailableKinds.insert(AssistantOwnerKind::conversation);
    // The counts are the same in both reports, so the difference comes from the set of unavailable
    // kinds alone.
    EXPECT_NE(report, unavailable);
    EXPECT_EQ(unavailable,
              (AssistantRepositoryRecoveryReport{report.recoveredCounts, {AssistantOwnerKind::conversation}}));

    // The maximum plus 1 does not fit a signed 64-bit integer, and signed overflow is undefined in
    // C++. The total must therefore stop at the maximum instead of being added up plainly.
    AssistantRepositoryRecoveryReport huge{{{AssistantOwnerKind::meeting, std::numeric_limits<std::int64_t>::max()},
                                            {AssistantOwnerKind::conversation, 1}},
                                           {}};
    EXPECT_EQ(huge.recoveredCount(), std::numeric_limits<std::int64_t>::max());
}

TEST(AssistantStatusValues, CasesInDeclaredOrder) {
    // Pins the length and both ends of each list; the middle case, index 1, is not checked by
    // name.
    EXPECT_EQ(allAssistantProviderReadinessCases.size(), 3u);
    EXPECT_EQ(allAssistantProviderReadinessCases[0], AssistantProviderReadiness::ready);
    EXPECT_EQ(allAssistantProviderReadinessCases[2], AssistantProviderReadiness::credentialUnavailable);
    EXPECT_EQ(allAssistantCredentialStatusCases.size(), 3u);
    EXPECT_EQ(allAssistantCredentialStatusCases[0], AssistantCredentialStatus::available);
    EXPECT_EQ(allAssistantCredentialStatusCases[2], AssistantCredentialStatus::unavailable);
}

} // namespace
} // namespace nimbra::assistantcoordinatortypestest

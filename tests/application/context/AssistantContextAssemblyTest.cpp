/*
 * Pins down what a context assembly rests on: how the byte budget follows from the mode and the
 * maximum, which limits are valid, what payload a snapshot becomes and what the errors say. Budget
 * and limits are checked through tables of boundary values. The assembly test sends one snapshot
 * through encoding and parsing and back, then alters copies by hand to see what equality and
 * encoding react to.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/context/AssistantContextAssembly.hpp"
#include "application/context/AssistantRecordPolicy.hpp"

namespace nimbra::assistantcontextassemblytest {
namespace {

using namespace policytest;

// A mode whose canonical encoding is exactly `bytes` long.
AssistantModeContextSnapshot modeOfEncodedSize(std::size_t bytes) {
    AssistantModeContextSnapshot mode{uuid(70), 1, "Interview", "", {}};
    // Measured with empty instructions, then padded: a plain 'i' takes one byte in the JSON, so
    // bytes - base letters land on the size exactly. bytes must be at least base, because the
    // unsigned subtraction would wrap.
    const std::size_t base = AssistantRecordPolicy::encode(mode).size();
    mode.instructions.assign(bytes - base, 'i');
    return mode;
}

TEST(AssistantContextLimits, BudgetGrowsWithLargeModesUpToTheMaximum) {
    struct Row {
        std::optional<std::size_t> modeBytes;
        std::int64_t maximum;
        std::int64_t expected;
    };
    // The expected budget is 49,152 plus the mode's bytes above 24,576, capped by the maximum.
    // 30,000 gives 49,152 + 5,424 = 54,576, while 80,000 would give 104,576 and stops at 98,304.
    const Row rows[] = {
        {std::nullopt, 98'304, 49'152}, {std::nullopt, 12'288, 12'288}, {24'576, 98'304, 49'152},
        {24'577, 98'304, 49'153},       {30'000, 98'304, 54'576},       {30'000, 49'152, 49'152},
        {73'728, 98'304, 98'304},       {80'000, 98'304, 98'304},
    };
    for (const Row& row : rows) {
        std::optional<AssistantModeContextSnapshot> mode;
        if (row.modeBytes) {
            mode = modeOfEncodedSize(*row.modeBytes);
            ASSERT_EQ(AssistantRecordPolicy::encode(*mode).size(), *row.modeBytes);
        }
        EXPECT_EQ(AssistantContextLimits::encodedBudget(mode, row.maximum), row.expected)
            << row.modeBytes.value_or(0) << " / " << row.maximum;
    }
}

TEST(AssistantContextLimits, SupportedRanges) {
    struct Row {
        AssistantContextLimits limits;
        bool valid;
    };
    // Zero segments or gaps are valid, zero bytes are not; each upper bound is itself allowed and
    // refused one above.
    const Row rows[] = {
        {{0, 100, 20}, false},     {{98'305, 100, 20}, false}, {{1, 101, 0}, false},
        {{1, 0, 21}, false},       {{1, -1, 0}, false},        {{1, 0, -1}, false},
        {{1, 0, 0}, true},         {{98'304, 100, 20}, true},  {{49'152, 100, 20}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.limits.isValid(), row.valid)
            << row.limits.maximumEncodedBytes << "," << row.limits.maximumSegments << "," << row.limits.maximumGaps;
    }
    EXPECT_EQ(AssistantContextLimits{}, (AssistantContextLimits{49'152, 100, 20}));
}

TEST(AssistantContextAssembly, PayloadIsTheSnapshotsCanonicalEncoding) {
    const MeetingFixture f;
    const AssistantContextAssembly assembly = AssistantContextAssembly::make(f.context());
    EXPECT_EQ(assembly.encodedPayload, AssistantRecordPolicy::encode(f.context()));
    EXPECT_EQ(AssistantContextSnapshot::fromJSON(json::parse(assembly.encodedPayload)), f.context());
    // The URL in the first segment keeps its slashes unescaped.
    EXPECT_NE(assembly.encodedPayload.find("https://example.test/a"), std::string::npos);

    // A trailing space leaves the snapshot as it was, so the inequality shows that the payload
    // takes part in the comparison.
    AssistantContextAssembly tampered = assembly;
    tampered.encodedPayload.push_back(' ');
    EXPECT_NE(tampered, assembly);

    AssistantContextSnapshot broken = f.context();
    // JSON has no infinity, so the encoder's error comes out of make; the builder reports such a
    // date as invalidMeeting instead.
    broken.createdAt = Date{INFINITY};
    EXPECT_THROW((void)AssistantContextAssembly::make(broken), json::JsonError);
}

TEST(AssistantContextError, EveryCaseHasItsText) {
    using C = AssistantContextError::Code;
    const std::pair<C, const char*> rows[] = {
        {C::invalidLimits, "The context limits are outside the supported range."},
        {C::questionTooLarge, "The question exceeds the 4 KiB text limit."},
        {C::questionRequired, "Type a question before preparing Ask context."},
        {C::invalidMeeting, "The selected meeting has inconsistent context ownership or provenance."},
        {C::emptyContext, "This action needs selected finalized transcript or saved notes."},
        {C::payloadBudgetTooSmall, "The required question and provenance do not fit the context byte limit."},
        {C::invalidMode, "The selected mode context is invalid or cannot be used for meeting notes."},
        {C::invalidConversation, "The selected conversation has inconsistent history or provenance."},
    };
    // Ties the table to allCodes: a code added there without a row here fails before the texts are
    // compared.
    ASSERT_EQ(std::size(rows), AssistantContextError::allCodes.size());
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(AssistantContextError(code).description(), text);
        EXPECT_STREQ(AssistantContextError(code).what(), text);
    }
    EXPECT_EQ(AssistantContextError(C::emptyContext), AssistantContextError(C::emptyContext));
    EXPECT_NE(AssistantContextError(C::emptyContext), AssistantContextError(C::invalidMode));
}

} // namespace
} // namespace nimbra::assistantcontextassemblytest

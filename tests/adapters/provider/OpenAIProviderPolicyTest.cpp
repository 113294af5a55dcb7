// The provider's pure rules as tables: the failure code of every response
// status for both provider kinds, the code of every error a request can end
// with (and which test wins when an error is of two kinds), and which
// content types open an event stream.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "adapters/provider/OpenAIProviderPolicy.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra::openaiproviderpolicytest {
namespace {

using Code = AssistantFailureCode;
using AccountCode = AccountAuthFailure::Code;

// One response status with the code expected for a user's own key and for the managed service,
// which differ for some statuses.
struct StatusRow {
    int status;
    Code personalKey;
    Code managed;
};

TEST(OpenAIProviderPolicyTest, StatusTableOfBothProviderKinds) {
    // Statuses are matched one by one, not by class: 413 and 415 are context errors for the
    // managed service, while their neighbours 414 and 422 stay network failures. The rows 0 and -1
    // show that values which are no HTTP status get an answer too.
    const std::vector<StatusRow> rows{
        {400, Code::network, Code::invalidContext},  {409, Code::network, Code::invalidContext},
        {413, Code::network, Code::invalidContext},  {415, Code::network, Code::invalidContext},
        {401, Code::authentication, Code::authentication},
        {403, Code::authentication, Code::accessDenied},
        {408, Code::network, Code::timeout},         {504, Code::network, Code::timeout},
        {429, Code::rateLimited, Code::rateLimited},
        // Every other status is a network failure for both.
        {0, Code::network, Code::network},           {100, Code::network, Code::network},
        {201, Code::network, Code::network},         {204, Code::network, Code::network},
        {301, Code::network, Code::network},         {302, Code::network, Code::network},
        {402, Code::network, Code::network},         {404, Code::network, Code::network},
        {405, Code::network, Code::network},         {410, Code::network, Code::network},
        {414, Code::network, Code::network},         {422, Code::network, Code::network},
        {428, Code::network, Code::network},         {431, Code::network, Code::network},
        {500, Code::network, Code::network},         {502, Code::network, Code::network},
        {503, Code::network, Code::network},         {505, Code::network, Code::network},
        {599, Code::network, Code::network},         {-1, Code::network, Code::network},
    };
    for (const StatusRow& row : rows) {
        SCOPED_TRACE("status " + std::to_string(row.status));
        EXPECT_EQ(OpenAIProviderPolicy::statusFailure(row.status, AssistantProviderKind::openAI), row.personalKey);
        EXPECT_EQ(OpenAIProviderPolicy::statusFailure(row.status, AssistantProviderKind::managedService), row.managed);
    }
}

TEST(OpenAIProviderPolicyTest, EveryAccountFailureHasItsCode) {
    // Several account codes share one result, for example signedOut, invalidCallback and
    // authentication, so the mapping cannot be reversed. The list is written by hand: a new
    // account code is not tested until it gets a row.
    const std::vector<std::pair<AccountCode, Code>> rows{
        {AccountCode::notConfigured, Code::notConfigured},
        {AccountCode::invalidConfiguration, Code::notConfigured},
        {AccountCode::busy, Code::rateLimited},
        {AccountCode::cancelled, Code::cancelled},
        {AccountCode::signedOut, Code::authentication},
        {AccountCode::invalidCallback, Code::authentication},
        {AccountCode::authentication, Code::authentication},
        {AccountCode::invalidResponse, Code::invalidResponse},
        {AccountCode::network, Code::network},
        {AccountCode::storageUnavailable, Code::credentialUnavailable},
        {AccountCode::browserUnavailable, Code::notConfigured},
    };
    for (const auto& [account, expected] : rows) {
        SCOPED_TRACE("account failure " + std::to_string(static_cast<int>(account)));
        EXPECT_EQ(OpenAIProviderPolicy::accountFailure(account), expected);
        // Thrown, it maps through the same table.
        EXPECT_EQ(OpenAIProviderPolicy::failureCode(std::make_exception_ptr(AccountAuthFailure(account))), expected);
    }
}

// Errors of two kinds at once show which test comes first.
struct ProviderAndAccountFailure : AssistantProviderFailure, AccountAuthFailure {
    // Struct bases are public by default, so this error can be caught as either kind. The two
    // bases carry codes with different results, refused against rateLimited for busy, so the
    // outcome tells which test matched first.
    ProviderAndAccountFailure() : AssistantProviderFailure(AssistantFailureCode::refused), AccountAuthFailure(AccountCode::busy) {}
};
// The account side would give credentialUnavailable and the other side cancelled, which keeps the
// two outcomes apart.
struct AccountAndCancellation : AccountAuthFailure, CancellationError {
    AccountAndCancellation() : AccountAuthFailure(AccountCode::storageUnavailable) {}
};
// CancellationError is the first base here although the provider's code is expected to win, so the
// order of the bases does not decide the result.
struct ProviderAndCancellation : CancellationError, AssistantProviderFailure {
    ProviderAndCancellation() : AssistantProviderFailure(AssistantFailureCode::outputLimit) {}
};
// A work error alone gives network, so a result of cancelled can come only from the cancellation
// base.
struct WorkAndCancellation : AssistantWorkError, CancellationError {
    WorkAndCancellation() : AssistantWorkError(AssistantWorkError::Code::retiring) {}
};

TEST(OpenAIProviderPolicyTest, FailureMappingTestsInItsOrder) {
    // The error is taken by value under its own type, because make_exception_ptr stores the static
    // type. Through a reference to one base, the other base would be cut off and the order could
    // not be tested.
    const auto code = [](auto error) { return OpenAIProviderPolicy::failureCode(std::make_exception_ptr(error)); };
    // Each kind alone.
    for (Code own : allAssistantFailureCodeCases) {
        SCOPED_TRACE(std::string(rawValue(own)));
        // The provider's own codes must come back unchanged, whichever code it is.
        EXPECT_EQ(code(AssistantProviderFailure(own)), own);
    }
    EXPECT_EQ(code(CancellationError()), Code::cancelled);
    // Anything else is a network failure, work-gate errors included.
    EXPECT_EQ(code(AssistantWorkError(AssistantWorkError::Code::incompatibleGate)), Code::network);
    EXPECT_EQ(code(AssistantWorkError(AssistantWorkError::Code::retiring)), Code::network);
    EXPECT_EQ(code(ApplicationWorkGateError(ApplicationWorkGateError::Code::invalidLease)), Code::network);
    EXPECT_EQ(code(std::runtime_error("socket closed")), Code::network);
    // An int has no exception base class, so only a catch-all can deal with it.
    EXPECT_EQ(code(42), Code::network);
    // Rethrowing a null exception_ptr is undefined behaviour, so null needs its answer before any
    // rethrow.
    EXPECT_EQ(OpenAIProviderPolicy::failureCode(nullptr), Code::network);
    // The provider's own code before the account table, the account table
    // before cancellation, cancellation before everything else.
    EXPECT_EQ(code(ProviderAndAccountFailure()), Code::refused);
    EXPECT_EQ(code(ProviderAndCancellation()), Code::outputLimit);
    EXPECT_EQ(code(AccountAndCancellation()), Code::credentialUnavailable);
    EXPECT_EQ(code(WorkAndCancellation()), Code::cancelled);
}

TEST(OpenAIProviderPolicyTest, OnlyTheEventStreamMediaTypeOpensAStream) {
    // The rows fix the order of the steps: split at semicolons, drop empty parts, take the first
    // one left, trim spaces and tabs, then compare without regard to case. Thus
    // ";text/event-stream" passes because its first part is empty and dropped, but "
    // ;text/event-stream" fails: the first part is a space, which is kept and only then trimmed to
    // nothing.
    const std::vector<std::pair<std::optional<std::string>, bool>> rows{
        {"text/event-stream", true},
        {"TEXT/Event-Stream", true},
        {"text/event-stream; charset=utf-8", true},
        {"Text/Event-Stream;charset=UTF-8;q=1", true},
        {" \ttext/event-stream\t ", true},
        {"\ttext/event-stream ; charset=utf-8", true},
        // Empty parts before the media type are dropped.
        {";text/event-stream", true},
        {";;text/event-stream;charset=utf-8", true},
        // Line breaks are not white space to trim.
        {"text/event-stream\r\n", false},
        {"\ntext/event-stream", false},
        {"application/json", false},
        {"application/json; charset=utf-8", false},
        {"text/plain", false},
        {"text/event-stream-x", false},
        {"text/event", false},
        {"text / event-stream", false},
        {"text/event-stream,text/plain", false},
        // A parameter alone is not the media type.
        {"charset=utf-8;text/event-stream", false},
        {" ;text/event-stream", false},
        {"", false},
        {";", false},
        {"   ", false},
        {std::nullopt, false},
    };
    for (const auto& [contentType, expected] : rows) {
        // The quotes make leading and trailing white space visible in a failure message, and the
        // optional is dereferenced only when it holds a value.
        SCOPED_TRACE(contentType ? "\"" + *contentType + "\"" : std::string("missing"));
        EXPECT_EQ(OpenAIProviderPolicy::isEventStream(contentType), expected);
    }
}

// An unavailable credential store is kept apart from a key that was never set up, so the two must
// not be merged into one readiness.
TEST(OpenAIProviderPolicyTest, ReadinessOfEveryCredentialStatus) {
    EXPECT_EQ(OpenAIProviderPolicy::readiness(AssistantCredentialStatus::available), AssistantProviderReadiness::ready);
    EXPECT_EQ(OpenAIProviderPolicy::readiness(AssistantCredentialStatus::notConfigured),
              AssistantProviderReadiness::notConfigured);
    EXPECT_EQ(OpenAIProviderPolicy::readiness(AssistantCredentialStatus::unavailable),
              AssistantProviderReadiness::credentialUnavailable);
}

} // namespace
} // namespace nimbra::openaiproviderpolicytest

// Which failures of a request's durable creation prove that the store refused it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "application/assistant/AssistantAdmissionPolicy.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/ConversationRepository.hpp"
#include "application/workspace/CloudWorkspaceError.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra::assistantadmissionpolicytest {
namespace {

// A definite refusal means that nothing was created. Where the answer is false the record may
// exist, so a caller must not treat the request as refused.
TEST(AssistantAdmissionPolicyTest, OnlyTheNamedRefusalsAreDefinite) {
    using W = CloudWorkspaceError::Code;
    struct Row {
        std::string what;
        std::exception_ptr error;
        bool definite;
    };
    // Wraps the error without throwing it, as the policy takes an exception pointer.
    auto workspace = [](W code) { return std::make_exception_ptr(CloudWorkspaceError(code)); };
    // Of the workspace codes, unavailable, outcomeUnknown and temporarilyLimited leave the result
    // open; the other eight are definite. Of the repository errors, an unavailable backend of
    // either kind and duplicateRequest are not definite: a duplicate means that a record with this
    // identity may already be stored. Errors of other types count as open, which is the cautious
    // default.
    const std::vector<Row> rows{
        {"signedOut", workspace(W::signedOut), true},
        {"accountChanged", workspace(W::accountChanged), true},
        {"conflict", workspace(W::conflict), true},
        {"missing", workspace(W::missing), true},
        {"busy", workspace(W::busy), true},
        {"invalid", workspace(W::invalid), true},
        {"unavailable", workspace(W::unavailable), false},
        {"limit", workspace(W::limit), true},
        {"outcomeUnknown", workspace(W::outcomeUnknown), false},
        {"parentChanged", workspace(W::parentChanged), true},
        {"temporarilyLimited", workspace(W::temporarilyLimited), false},
        {"parentMissing", std::make_exception_ptr(AssistantRepositoryError::parentMissing()), true},
        {"requestMissing", std::make_exception_ptr(AssistantRepositoryError::requestMissing()), true},
        {"revisionConflict", std::make_exception_ptr(AssistantRepositoryError::revisionConflict()), true},
        {"invalidRecord", std::make_exception_ptr(AssistantRepositoryError::invalidRecord()), true},
        {"backendUnavailable(meeting)",
         std::make_exception_ptr(AssistantRepositoryError::backendUnavailable(AssistantOwnerKind::meeting)), false},
        {"backendUnavailable(conversation)",
         std::make_exception_ptr(AssistantRepositoryError::backendUnavailable(AssistantOwnerKind::conversation)),
         false},
        {"duplicateRequest", std::make_exception_ptr(AssistantRepositoryError::duplicateRequest()), false},
        // Any other error, even a store's own definite-sounding one.
        {"a conversation store's capacity",
         std::make_exception_ptr(ConversationRepositoryError(ConversationRepositoryError::Code::capacityExceeded)),
         false},
        {"cancellation", std::make_exception_ptr(CancellationError()), false},
        {"a foreign exception", std::make_exception_ptr(std::runtime_error("x")), false},
        {"no error", nullptr, false},
    };
    for (const Row& row : rows) {
        // The last row passes a null pointer. Rethrowing null is undefined behaviour, so the
        // policy has to answer false for it before it looks at the type.
        EXPECT_EQ(AssistantAdmissionPolicy::definiteAdmissionRefusal(row.error), row.definite) << row.what;
    }
}

} // namespace
} // namespace nimbra::assistantadmissionpolicytest

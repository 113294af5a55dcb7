// Where a transport may send a request: the checks before anything goes on
// the wire, on the provider's and on the managed service's destination.

#include "adapters/account/BoundedAccountHTTP.hpp"
#include "adapters/provider/OpenAIHTTPTransport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "application/context/AssistantPortTypes.hpp"

namespace nimbra::assistanthttpdestinationtest {
namespace {

// Both the managed rows of the table and the comparison of the two destinations' limits build on
// this address.
const URL managedEndpoint = *URL::parse("https://assistant.example.com/v1/assistant/requests");

// Each row takes a request that would be accepted and applies one change, so a refusal has a
// single possible cause. The managed flag picks the destination that supplies the URL and the
// limits.
struct DestinationCase {
    const char* name;
    bool managed;
    std::function<void(AssistantHTTPRequest&)> change;
    bool accepted;
};

// Builds a request that passes on either destination, since it takes the URL from the one given.
// The method is left at its default, which the "valid" row shows to be acceptable. The two headers
// count towards the header limit, and the table's 16 and 17 rows rely on there being exactly two.
AssistantHTTPRequest validRequest(const AssistantHTTPDestination& destination) {
    AssistantHTTPRequest request;
    request.url = destination.url;
    request.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
    request.body = "{}";
    request.timeoutInterval = 60;
    return request;
}

class AssistantHTTPDestinationCheck : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(AssistantHTTPDestinationCheck, RefusesWithInvalidContext) {
    const auto& row = GetParam();
    const auto destination =
        row.managed ? AssistantHTTPDestination::managed(managedEndpoint) : AssistantHTTPDestination::openAI();
    auto request = validRequest(destination);
    // The change comes after the valid values are filled in, so it overrides them.
    row.change(request);
    // Stays empty when validate returns normally, which is how acceptance shows.
    std::optional<AssistantFailureCode> failure;
    try {
        destination.validate(request);
    } catch (const AssistantProviderFailure& error) {
        failure = error.code();
    }
    // Comparing the code, and not just the fact of a throw, pins the reason as well: a refused row
    // must fail with invalidContext. An exception of another type is not caught above and fails
    // the test by itself.
    EXPECT_EQ(failure, row.accepted ? std::nullopt : std::optional(AssistantFailureCode::invalidContext));
}

// Appends without replacing, so each call raises the header count by one and the two original
// headers stay.
void setHeader(AssistantHTTPRequest& request, std::string name, std::string value) {
    request.headers.push_back({std::move(name), std::move(value)});
}

// The limits are tested in pairs, the last accepted value beside the first refused one, and all of
// them are inclusive. The body may hold 2 x 1,024 x 1,024 = 2,097,152 bytes and not one more, and
// the time-out may run from 1 to 180 seconds. A header value may be 2,048 bytes for the provider
// but 8,192 for the managed service, so those rows appear once for each destination.
INSTANTIATE_TEST_SUITE_P(
    Table, AssistantHTTPDestinationCheck,
    ::testing::Values(
        DestinationCase{"valid", false, [](auto&) {}, true},
        DestinationCase{"another URL", false, [](auto& r) { r.url = *URL::parse("https://api.openai.com/v1/chat"); },
                        false},
        DestinationCase{"http scheme", false,
                        [](auto& r) { r.url = *URL::parse("http://api.openai.com/v1/responses"); }, false},
        DestinationCase{"GET", false, [](auto& r) { r.method = "GET"; }, false},
        DestinationCase{"no body", false, [](auto& r) { r.body.reset(); }, true},
        DestinationCase{"half a second", false, [](auto& r) { r.timeoutInterval = 0.5; }, false},
        DestinationCase{"one second", false, [](auto& r) { r.timeoutInterval = 1; }, true},
        DestinationCase{"180 seconds", false, [](auto& r) { r.timeoutInterval = 180; }, true},
        DestinationCase{"181 seconds", false, [](auto& r) { r.timeoutInterval = 181; }, false},
        DestinationCase{"endless", false, [](auto& r) { r.timeoutInterval = std::numeric_limits<double>::infinity(); },
                        false},
        DestinationCase{"body of 2 MiB", false, [](auto& r) { r.body = std::string(2'097'152, 'x'); }, true},
        DestinationCase{"body over 2 MiB", false, [](auto& r) { r.body = std::string(2'097'153, 'x'); }, false},
        DestinationCase{"16 headers", false,
                        [](auto& r) {
                            // 14 extra headers and the 2 already present make 16, the most
                            // allowed.
                            for (int i = 0; i < 14; ++i) setHeader(r, "X-Extra-" + std::to_string(i), "v");
                        },
                        true},
        DestinationCase{"17 headers", false,
                        [](auto& r) {
                            // 15 extra and 2 present make 17, one too many.
                            for (int i = 0; i < 15; ++i) setHeader(r, "X-Extra-" + std::to_string(i), "v");
                        },
                        false},
        DestinationCase{"128-byte name", false, [](auto& r) { setHeader(r, std::string(128, 'N'), "v"); }, true},
        DestinationCase{"129-byte name", false, [](auto& r) { setHeader(r, std::string(129, 'N'), "v"); }, false},
        DestinationCase{"2,048-byte value", false, [](auto& r) { setHeader(r, "X-Value", std::string(2'048, 'v')); },
                        true},
        DestinationCase{"2,049-byte value", false, [](auto& r) { setHeader(r, "X-Value", std::string(2'049, 'v')); },
                        false},
        DestinationCase{"8,192-byte value on the managed service", true,
                        [](auto& r) { setHeader(r, "X-Value", std::string(8'192, 'v')); }, true},
        DestinationCase{"8,193-byte value on the managed service", true,
                        [](auto& r) { setHeader(r, "X-Value", std::string(8'193, 'v')); }, false},
        DestinationCase{"a value forging a header line", false,
                        [](auto& r) { setHeader(r, "X-Value", "a\r\nX-Injected: 1"); }, false},
        DestinationCase{"a name that is not a token", false, [](auto& r) { setHeader(r, "X Value:", "v"); }, false},
        DestinationCase{"the provider's URL on the managed destination", true,
                        [](auto& r) { r.url = OpenAIDestination::url(); }, false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so
        // "2,048-byte value" becomes 2_048_byte_value. Names must stay distinct after this, so two
        // rows may not differ in punctuation alone.
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(AssistantHTTPDestination, TheProvidersDestinationIsTheResponsesEndpoint) {
    const auto destination = AssistantHTTPDestination::openAI();
    EXPECT_EQ(destination.url.string(), "https://api.openai.com/v1/responses");
    EXPECT_EQ(destination.maximumHeaderBytes, 2'048u);
    EXPECT_FALSE(destination.requestsRemoteCancellation);
    EXPECT_TRUE(destination.accepts(OpenAIDestination::url()));
    // A missing URL is refused, not treated as a match.
    EXPECT_FALSE(destination.accepts(std::nullopt));
    const auto managed = AssistantHTTPDestination::managed(managedEndpoint);
    EXPECT_EQ(managed.maximumHeaderBytes, 8'192u);
    EXPECT_TRUE(managed.requestsRemoteCancellation);
    // Only a loopback https server may stand in for the provider.
    EXPECT_NO_THROW(AssistantHTTPDestination::openAIForTesting(*URL::parse("https://localhost:4433/v1/responses")));
    // This address is https but not loopback, and the next is loopback but not https, so each
    // breaks just one of the two conditions.
    EXPECT_THROW(AssistantHTTPDestination::openAIForTesting(*URL::parse("https://example.com/v1/responses")),
                 std::invalid_argument);
    EXPECT_THROW(AssistantHTTPDestination::openAIForTesting(*URL::parse("http://localhost:4433/v1/responses")),
                 std::invalid_argument);
}

// The remote cancel goes through the account subsystem's bounded sender:
// only its two sizes of limits are accepted.
TEST(BoundedAccountHTTP, AdmitsOnlyItsBounds) {
    using namespace std::chrono_literals;
    // The one request that is admitted. Each variant below starts as a copy of it, so what the
    // variant changes is what gets it refused.
    const AccountOAuthRequest cancel{
        .method = "POST",
        .url = *URL::parse("https://assistant.example.com/v1/assistant/requests/ID/cancel"),
        .headers = {{"Authorization", "Bearer t"}, {"Accept", "application/json"}},
        .body = {},
        .timeout = 5s,
    };
    EXPECT_TRUE(BoundedAccountHTTP::admits(cancel, 4'096, 5s));
    EXPECT_FALSE(BoundedAccountHTTP::admits(cancel, 4'096, 30s)); // not the request's own time-out
    // The request is unchanged here; the size limit of 8,192 does not go with a five-second
    // time-out.
    EXPECT_FALSE(BoundedAccountHTTP::admits(cancel, 8'192, 5s));
    auto plain = cancel;
    plain.url = *URL::parse("http://assistant.example.com/v1/assistant/requests/ID/cancel");
    EXPECT_FALSE(BoundedAccountHTTP::admits(plain, 4'096, 5s));
    // Still https and still a POST, but a URL with a query is not admitted.
    auto withQuery = cancel;
    withQuery.url = *URL::parse("https://assistant.example.com/cancel?x=1");
    EXPECT_FALSE(BoundedAccountHTTP::admits(withQuery, 4'096, 5s));
    auto put = cancel;
    put.method = "PUT";
    EXPECT_FALSE(BoundedAccountHTTP::admits(put, 4'096, 5s));
    // The request's time-out and the limit passed in agree this time, unlike in the 30-second case
    // above. It is refused because ten seconds is not one of the accepted limits, so agreement
    // alone is not enough.
    auto slow = cancel;
    slow.timeout = 10s;
    EXPECT_FALSE(BoundedAccountHTTP::admits(slow, 4'096, 10s));
}

} // namespace
} // namespace nimbra::assistanthttpdestinationtest

/*
 * Tests how credentials backed by a signed-in account report their status and hand out a key. A
 * fake account and a counting access check go in, run() drives the returned coroutine to its end,
 * and the counters then show what was called. Both operations must run the access check before and
 * again after consulting the account, and a failure of the check or of the account must reach the
 * caller unchanged.
 */
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/FakeAccountAuthenticating.hpp"
#include "adapters/provider/ManagedAccountCredentials.hpp"
#include "domain/Account.hpp"

namespace nimbra::managedcredentialstest {
namespace {

using testing::FakeAccountAuthenticating;

// A type of its own, so EXPECT_THROW can tell a failed access check from other runtime errors.
struct AuthorityLost : std::runtime_error {
    AuthorityLost() : std::runtime_error("authority lost") {}
};

template <class T>
T run(boost::asio::awaitable<T> work) {
    // Nothing else drives this private context, so run() has to come before get(): waiting on the
    // future first would block forever. get() also rethrows what the coroutine threw, which the
    // EXPECT_THROW checks rely on.
    boost::asio::io_context context;
    std::future<T> result = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    context.run();
    return result.get();
}

// An access whose check fails on the given call (1-based; 0: never) and
// counts every call.
struct CountingAccess {
    // The counter is shared, so calls made through the returned access show up here although the
    // lambda holds copies of both fields.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    int failOn = 0;

    OpenAICredentialAccess make() const {
        return OpenAICredentialAccess([calls = calls, failOn = failOn] {
            // The count is raised before the comparison, so the first call sees 1 and failOn = 0
            // never matches.
            if (++*calls == failOn) throw AuthorityLost();
        });
    }
};

TEST(ManagedAccountCredentialsTest, StatusFollowsTheSignInStateWithoutAskingForAToken) {
    struct Row {
        const char* name;
        std::optional<std::string> subject;
        AssistantCredentialStatus expected;
    };
    const Row rows[] = {
        {"signed in", "subject-a", AssistantCredentialStatus::available},
        {"signed out", std::nullopt, AssistantCredentialStatus::notConfigured},
    };
    for (const Row& row : rows) {
        auto account = std::make_shared<FakeAccountAuthenticating>("token-a", row.subject);
        ManagedAccountCredentials credentials(account);
        const CountingAccess access;
        EXPECT_EQ(run(credentials.status(access.make())), row.expected) << row.name;
        EXPECT_EQ(*access.calls, 2) << row.name << ": checked before and after the account";
        EXPECT_EQ(account->freshAccessTokenCalls(), 0u) << row.name;
    }
}

TEST(ManagedAccountCredentialsTest, ReadGivesTheFreshAccessToken) {
    auto account = std::make_shared<FakeAccountAuthenticating>("eyJ.token-a_1", "subject-a");
    ManagedAccountCredentials credentials(account);
    const CountingAccess access;
    const std::optional<AssistantPersonalKey> key = run(credentials.readOpenAIKey(access.make()));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->reveal(), "eyJ.token-a_1");
    EXPECT_EQ(*access.calls, 2);
    EXPECT_EQ(account->freshAccessTokenCalls(), 1u);
}

TEST(ManagedAccountCredentialsTest, ChecksAndAccountFailuresPassThrough) {
    // The first check fails: the account is never asked.
    {
        auto account = std::make_shared<FakeAccountAuthenticating>("token-a", "subject-a");
        ManagedAccountCredentials credentials(account);
        const CountingAccess access{.failOn = 1};
        EXPECT_THROW(run(credentials.readOpenAIKey(access.make())), AuthorityLost);
        EXPECT_EQ(account->freshAccessTokenCalls(), 0u);
        EXPECT_THROW(run(credentials.status(CountingAccess{.failOn = 1}.make())), AuthorityLost);
    }
    // The authority ends while the account answers: the token is dropped.
    {
        auto account = std::make_shared<FakeAccountAuthenticating>("token-a", "subject-a");
        ManagedAccountCredentials credentials(account);
        EXPECT_THROW(run(credentials.readOpenAIKey(CountingAccess{.failOn = 2}.make())), AuthorityLost);
        // One call shows that the token had been fetched when the second check threw, so it was
        // withheld rather than never requested.
        EXPECT_EQ(account->freshAccessTokenCalls(), 1u);
        EXPECT_THROW(run(credentials.status(CountingAccess{.failOn = 2}.make())), AuthorityLost);
    }
    // The account's own failure.
    {
        auto account = std::make_shared<FakeAccountAuthenticating>("token-a", "subject-a");
        account->failWith(std::make_exception_ptr(AccountAuthFailure(AccountAuthFailure::Code::signedOut)));
        ManagedAccountCredentials credentials(account);
        // Caught by hand rather than with EXPECT_THROW because the code inside the failure is
        // checked too.
        try {
            (void)run(credentials.readOpenAIKey(CountingAccess{}.make()));
            ADD_FAILURE() << "no failure";
        } catch (const AccountAuthFailure& failure) {
            EXPECT_EQ(failure.code(), AccountAuthFailure::Code::signedOut);
        }
    }
}

} // namespace
} // namespace nimbra::managedcredentialstest

#include "adapters/provider/ManagedAccountCredentials.hpp"

#include <string>
#include <utility>

#include "application/account/AccountPorts.hpp"
#include "domain/Account.hpp"

namespace nimbra {

ManagedAccountCredentials::ManagedAccountCredentials(std::shared_ptr<AccountAuthenticating> account)
    : account_(std::move(account)) {}

boost::asio::awaitable<AssistantCredentialStatus> ManagedAccountCredentials::status(OpenAICredentialAccess access) {
    // The account is held by this frame, so the call survives the caller
    // dropping the credentials while it waits.
    const std::shared_ptr<AccountAuthenticating> account = account_;
    access.validate();
    const AccountState state = co_await account->restore(access.cancellation());
    // The authority may have ended while the account was restored.
    access.validate();
    co_return state.kind() == AccountState::Kind::signedIn ? AssistantCredentialStatus::available
                                                           : AssistantCredentialStatus::notConfigured;
}

boost::asio::awaitable<std::optional<AssistantPersonalKey>> ManagedAccountCredentials::readOpenAIKey(
    OpenAICredentialAccess access) {
    const std::shared_ptr<AccountAuthenticating> account = account_;
    access.validate();
    const AccountAccessToken token = co_await account->freshAccessToken(access.cancellation());
    // Into the wiping type at once: when the second check fails, the copy
    // this frame made is wiped as the error leaves.
    AssistantPersonalKey key{std::string(token.value())};
    access.validate();
    co_return std::optional<AssistantPersonalKey>(std::move(key));
}

} // namespace nimbra

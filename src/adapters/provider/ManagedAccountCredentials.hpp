#pragma once

// The managed service's credential: the signed-in account's access token,
// served through the same credential road as the personal key. Its status
// follows the account's sign-in state; its "key" is a fresh access token.
//
//     auto credentials = std::make_shared<ManagedAccountCredentials>(account);
//     OpenAIProviderCredentialReceiver receiver{gate, credentials};
//
// The token is never logged or stored here; it leaves only inside the
// AssistantPersonalKey it is read into, and is dropped when the access check
// fails after the account answered.
//
// Thread-safety: an immutable value; its operations may run on any executor
// at once (the account port serialises itself). It must outlive its calls
// (hold the shared_ptr).

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider/OpenAICredentials.hpp"

namespace nimbra {

class AccountAuthenticating;

class ManagedAccountCredentials final : public OpenAICredentials {
public:
    explicit ManagedAccountCredentials(std::shared_ptr<AccountAuthenticating> account);

    const std::shared_ptr<AccountAuthenticating>& account() const noexcept { return account_; }

    // Checks the access, restores the account, checks again: `available` when
    // signed in, `notConfigured` when not configured or signed out. Never asks
    // for a token. Errors of the check or of the account pass through.
    boost::asio::awaitable<AssistantCredentialStatus> status(OpenAICredentialAccess access) override;
    // Checks the access, takes a fresh access token, checks again. Errors of
    // the check or of the account pass through.
    boost::asio::awaitable<std::optional<AssistantPersonalKey>> readOpenAIKey(OpenAICredentialAccess access) override;

private:
    std::shared_ptr<AccountAuthenticating> account_;
};

} // namespace nimbra

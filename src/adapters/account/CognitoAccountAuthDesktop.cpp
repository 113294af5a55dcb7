/*
 * Wires the account service to its desktop parts: the keyring session store, a curl transport and
 * the browser step the caller passes in. The clock, the PKCE source and the two join callbacks
 * stay unset here, which leaves the service on its defaults for them.
 */
#include "adapters/account/CognitoAccountAuthDesktop.hpp"

#include "adapters/account/CurlAccountOAuthTransport.hpp"
#include "adapters/account/SecretServiceAccountSessionStore.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/keyring/SecretServiceKeyring.hpp"

namespace nimbra {

std::shared_ptr<CognitoAccountAuth> makeDesktopAccountAuth(const boost::asio::any_io_executor& executor,
                                                           std::optional<ManagedServiceConfiguration> configuration,
                                                           std::shared_ptr<AccountWebAuthenticating> browser) {
    CurlAccountOAuthTransport::Options options;
    // Without a configuration the origin stays empty, and the transport then refuses every request
    // with `invalidConfiguration`. This must come before the configuration is moved into `make`
    // below.
    if (configuration) options.origin = configuration->cognitoOrigin();
    CognitoAccountAuth::Collaborators collaborators;
    collaborators.store = std::make_shared<SecretServiceAccountSessionStore>(keyring::SecretServiceKeyring::start());
    // No connection is kept: each request opens its own.
    collaborators.transport = std::make_shared<CurlAccountOAuthTransport>(
        http::CurlEngine::make(executor, {.connectionsKept = 0}), std::move(options));
    collaborators.browser = std::move(browser);
    return CognitoAccountAuth::make(executor, std::move(configuration), std::move(collaborators));
}

} // namespace nimbra

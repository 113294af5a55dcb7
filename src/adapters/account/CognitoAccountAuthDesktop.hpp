#pragma once

// The sign-in service as the program builds it: the session in the desktop
// keyring, requests on a curl engine of their own, the browser step through
// xdg-open and the instance channel.
//
//     auto browser = NativeAccountWebAuthentication::make();
//     auto auth = makeDesktopAccountAuth(executor, readBundleConfiguration(), browser);

#include <memory>
#include <optional>

#include "adapters/account/CognitoAccountAuth.hpp"
#include "adapters/account/NativeAccountWebAuthentication.hpp"

namespace nimbra {

std::shared_ptr<CognitoAccountAuth> makeDesktopAccountAuth(const boost::asio::any_io_executor& executor,
                                                           std::optional<ManagedServiceConfiguration> configuration,
                                                           std::shared_ptr<AccountWebAuthenticating> browser);

} // namespace nimbra

// The model's account and quit work, kept by its `AccountMutationTracking`:
// registrations labelled with their operation, ended by id or by their guard.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"

namespace nimbra {

AccountMutationTracking::Registration AppModel::beginAccountMutation(std::string_view operation,
                                                                    AccountMutationTracking::Scope scope) {
    return accountMutations_.begin(operation, scope);
}

void AppModel::endAccountMutation(const UUID& id) { accountMutations_.endAccountMutation(id); }

boost::asio::awaitable<void> AppModel::waitForAccountMutations() {
    auto self = shared_from_this();
    co_await accountMutations_.waitForAccountMutations();
}

boost::asio::awaitable<void> AppModel::waitForOrdinaryQuitMutations() {
    auto self = shared_from_this();
    co_await accountMutations_.waitForOrdinaryQuitMutations();
}

} // namespace nimbra
